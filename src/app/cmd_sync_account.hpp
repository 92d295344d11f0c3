// Cloud sync commands of the account: captcha and e-mail codes, registration and sign-in, account and
// devices, sign-in from a new device.
#pragma once

#include "app/request.hpp"

namespace corvane {

struct App;

void cmd_sync_get_captcha(App&, Request&);
void cmd_sync_send_code(App&, Request&);
void cmd_sync_register(App&, Request&);
void cmd_sync_login(App&, Request&);
void cmd_sync_account(App&, Request&);
void cmd_sync_remove_device(App&, Request&);
void cmd_sync_login_new_device(App&, Request&);

}  // namespace corvane
