// The frozen-session rule: while vault.json exists and the vault is locked, session commands refuse.
// Every session command asks first, before it reads any session id.
#pragma once

#include <optional>
#include <string>

namespace corvane {

struct App;

enum class FrozenAction {
  PtySpawn,      // pty_spawn
  Write,         // pty_write, ssh_write
  Close,         // pty_kill, ssh_close
  MonitorStart,  // ssh_monitor_start
  Monitor,       // the other monitor commands except ssh_monitor_stop
  Sftp,          // every sftp_ command
};

bool is_session_frozen(App& app);

// The refusal text when sessions are frozen; nothing when the command may go on.
std::optional<std::string> frozen_refusal(App& app, FrozenAction action);

}  // namespace corvane
