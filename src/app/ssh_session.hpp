// An open SSH terminal session as AppState.ssh_sessions holds it: the connection and the terminal session
// on its shell channel.
#pragma once

#include <memory>
#include <stop_token>

#include "core/terminal_session.hpp"
#include "ssh/session.hpp"

namespace corvane {

struct AppState;
struct MonitorStop;    // the monitor sampler's stop handle: dropping it ends the sampler
struct SftpClientRef;  // the session's SFTP client, opened on first use by the file manager

struct SshSession {
  SshConnection connection;                    // its command queue now belongs to `terminal`
  std::shared_ptr<TerminalSession> terminal;   // blocks, typed line, write/resize/close
  std::shared_ptr<MonitorStop> monitor_stop;  // empty until the monitor starts
  std::shared_ptr<SftpClientRef> sftp;        // empty until the file manager's first command

  // Takes the connection's command queue into the terminal; `st` ends a send that waits on a full queue.
  SshSession(SshConnection conn, std::stop_token st);
  SshSession(const SshSession&) = delete;
  SshSession& operator=(const SshSession&) = delete;
  // The terminal (its command queue closes) first.
  ~SshSession() {
    terminal.reset();
    connection = SshConnection{};
    monitor_stop.reset();
    sftp.reset();
  }
};

// The session's terminal, or nothing when no such session is open. Takes ssh_mu for the lookup only.
std::shared_ptr<TerminalSession> find_ssh_terminal(AppState& state, const Uuid& id);

// The event pump's bookkeeping: a "data" chunk that is valid UTF-8 as a whole goes into the session's open
// block; "closed" ends that block with the exit status (0 without one). Other kinds are not recorded.
void record_ssh_event(AppState& state, const SshEvent& ev);

}  // namespace corvane
