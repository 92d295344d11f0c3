// The command table and the dispatcher.
#pragma once

#include <span>
#include <string_view>

#include "app/request.hpp"

namespace corvane {

struct App;

enum class Mode { Inline, Sync, Spawned };
using Handler = void (*)(App&, Request&);

struct CommandInfo {
  std::string_view name;
  int subsystem;
  Mode mode;
  bool needs_state;
  bool coded;
  Handler handler;  // null while that family is not built: the name is then not routed
};

std::span<const CommandInfo> command_table();
const CommandInfo* find_command(std::string_view name);

// True when the name is routed: the request is then answered (now, or later by its task).
// False leaves the request untouched; the caller rejects it with "Command {} not found".
bool dispatch_command(App& app, Request&& req);

// The shell's text for a name that is not routed.
inline std::string command_not_found(std::string_view name) { return "Command " + std::string(name) + " not found"; }

}  // namespace corvane
