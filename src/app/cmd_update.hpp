// Commands of the updater and the service's update check.
#pragma once

#include "app/request.hpp"

namespace corvane {

struct App;

void cmd_updater_check(App& app, Request& req);
void cmd_updater_download_install(App& app, Request& req);
void cmd_check_update(App& app, Request& req);

}  // namespace corvane
