// An open SSH terminal session as AppState.ssh_sessions holds it.
#pragma once

#include <memory>

#include "core/block.hpp"
#include "monitor/sampler.hpp"
#include "ssh/session.hpp"

namespace corvane {

struct AppState;
struct SftpClientRef;  // the session's SFTP client, opened on first use by the file manager

struct SshSession {
  SshConnection connection;
  std::shared_ptr<MonitorStop> monitor_stop;  // empty until the monitor starts
  std::shared_ptr<SftpClientRef> sftp;        // empty until the file manager's first command
  BlocksHandle blocks = std::make_shared<SharedBlocks>();
  LineHandle input_line = std::make_shared<SharedLine>();

  SshSession() = default;
  SshSession(const SshSession&) = delete;
  SshSession& operator=(const SshSession&) = delete;
  // Released in declaration order: the connection (its command queue closes) first.
  ~SshSession() {
    connection = SshConnection{};
    monitor_stop.reset();
    sftp.reset();
    blocks.reset();
    input_line.reset();
  }
};

// The session's block store, or nothing when no such session is open. Takes ssh_mu for the lookup only.
BlocksHandle find_ssh_blocks(AppState& state, const Uuid& id);

// The event pump's bookkeeping: a "data" chunk that is valid UTF-8 as a whole goes into the session's open
// block; "closed" ends that block with the exit status (0 without one). Other kinds are not recorded.
void record_ssh_event(AppState& state, const SshEvent& ev);

}  // namespace corvane
