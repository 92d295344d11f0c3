// Commands of the application shell: app info, clipboard, proxy and AI settings, open-URL.
#pragma once

#include "app/request.hpp"

namespace corvane {

struct App;

void cmd_app_info(App& app, Request& req);
void cmd_clipboard_read_text(App& app, Request& req);
void cmd_clipboard_write_text(App& app, Request& req);
void cmd_proxy_config_get(App& app, Request& req);
void cmd_proxy_config_set(App& app, Request& req);
void cmd_open_url(App& app, Request& req);
void cmd_app_relaunch(App& app, Request& req);
void cmd_ai_config_get(App& app, Request& req);
void cmd_ai_config_set(App& app, Request& req);
void cmd_ai_status(App& app, Request& req);

}  // namespace corvane
