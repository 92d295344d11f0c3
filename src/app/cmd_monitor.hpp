// The server monitor's commands: ssh_monitor_start, ssh_monitor_stop and the detail commands
// (processes, connections, disk detail, process path, kill).
#pragma once

#include "app/request.hpp"

namespace corvane {

struct App;

void cmd_ssh_monitor_start(App&, Request&);
void cmd_ssh_monitor_stop(App&, Request&);
void cmd_ssh_monitor_processes(App&, Request&);
void cmd_ssh_monitor_connections(App&, Request&);
void cmd_ssh_monitor_disk_detail(App&, Request&);
void cmd_ssh_process_path(App&, Request&);
void cmd_ssh_kill_process(App&, Request&);

}  // namespace corvane
