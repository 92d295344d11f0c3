// The file manager's commands: every sftp_ command runs in one frame (frozen check, session id, the
// session's SFTP client opened on first use, its lock held while the command talks to the server).
#pragma once

#include <expected>
#include <stop_token>
#include <string>

#include "app/request.hpp"
#include "core/uuid.hpp"
#include "sftp/handle.hpp"
#include "sftp/progress.hpp"

namespace corvane {

struct App;

// The session's SFTP client, opened on the first call: a new session channel with the "sftp" subsystem.
// A client whose channel later failed stays in the session until it is closed. The error is the reply text.
// `stop` ends the opening (the program's stop by default).
std::expected<SftpHandle, std::string> get_sftp_session(App& app, const Uuid& id, std::stop_token stop);
std::expected<SftpHandle, std::string> get_sftp_session(App& app, const Uuid& id);

// Emits one "sftp-progress" event.
void emit_sftp_progress(App& app, const sftp::Progress& p);

void cmd_sftp_list(App&, Request&);
void cmd_sftp_stat(App&, Request&);
void cmd_sftp_mkdir(App&, Request&);
void cmd_sftp_rename(App&, Request&);
void cmd_sftp_remove(App&, Request&);
void cmd_sftp_remove_dir_recursive(App&, Request&);
void cmd_sftp_download(App&, Request&);
void cmd_sftp_upload(App&, Request&);
void cmd_sftp_upload_folder(App&, Request&);
void cmd_sftp_upload_paths(App&, Request&);
void cmd_sftp_upload_bytes(App&, Request&);
void cmd_sftp_download_dir(App&, Request&);
void cmd_sftp_download_tar(App&, Request&);
void cmd_sftp_read_text(App&, Request&);
void cmd_sftp_write_text(App&, Request&);

// Uploads one local file under the handle's lock, with its progress and final events; `follow_link` for a
// path the user picked or dropped. `stop` ends the wait for the lock and the transfer. The error is the
// reply text (the outermost message).
std::expected<void, std::string> upload_local_file(App& app, const SftpHandle& handle, const std::string& session_id,
                                                   const std::string& local_path, const std::string& name,
                                                   const std::string& remote_path, std::stop_token stop,
                                                   bool follow_link);

}  // namespace corvane
