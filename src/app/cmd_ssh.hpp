// The SSH terminal commands: ssh_connect, ssh_write, ssh_resize, ssh_close.
#pragma once

#include "app/request.hpp"

namespace corvane {

struct App;

void cmd_ssh_connect(App&, Request&);
void cmd_ssh_write(App&, Request&);
void cmd_ssh_resize(App&, Request&);
void cmd_ssh_close(App&, Request&);

}  // namespace corvane
