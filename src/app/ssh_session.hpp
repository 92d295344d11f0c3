// An open SSH terminal session as AppState.ssh_sessions holds it: the connection and the terminal session
// on its shell channel.
#pragma once

#include <memory>
#include <stop_token>

#include "core/terminal_session.hpp"
#include "monitor/sampler.hpp"
#include "ssh/session.hpp"

namespace corvane {

struct AppState;
struct SftpClientRef;  // the session's SFTP client, opened on first use by the file manager

struct SshSession {
  SshConnection connection;                    // its command queue now belongs to `terminal`
  std::shared_ptr<TerminalSession> terminal;   // blocks, typed line, write/resize/close
  std::shared_ptr<MonitorStop> monitor_stop;  // empty until the monitor starts
  std::shared_ptr<SftpClientRef> sftp;        // empty until the file manager's first command
  // Stopped when the session closes: the file manager's and the monitor's running commands end with it.
  std::stop_source closing;

  // Takes the connection's command queue into the terminal; `st` ends a send that waits on a full queue.
  SshSession(SshConnection conn, std::stop_token st);
  SshSession(const SshSession&) = delete;
  SshSession& operator=(const SshSession&) = delete;
  // The terminal (its command queue closes) first.
  ~SshSession() {
    closing.request_stop();
    terminal.reset();
    connection = SshConnection{};
    monitor_stop.reset();
    sftp.reset();
  }
};

// The stop token of the session's close; a token that never stops when no such session is open.
std::stop_token ssh_session_closing(AppState& state, const Uuid& id);

// The session's terminal, or nothing when no such session is open. Takes ssh_mu for the lookup only.
std::shared_ptr<TerminalSession> find_ssh_terminal(AppState& state, const Uuid& id);

// The event pump's bookkeeping: a "data" chunk that is valid UTF-8 as a whole goes into the session's open
// block; "closed" ends that block with the exit status (0 without one). Other kinds are not recorded.
void record_ssh_event(AppState& state, const SshEvent& ev);

}  // namespace corvane
