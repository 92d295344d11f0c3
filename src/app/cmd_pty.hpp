// Local terminal commands: pty_spawn, pty_write, pty_resize, pty_kill.
#pragma once

#include "app/request.hpp"

namespace corvane {

struct App;

void cmd_pty_spawn(App& app, Request& req);
void cmd_pty_write(App& app, Request& req);
void cmd_pty_resize(App& app, Request& req);
void cmd_pty_kill(App& app, Request& req);

}  // namespace corvane
