// Cloud sync commands of recovery: a new recovery code, a new master password through the recovery code,
// and the cloud reset.
#pragma once

#include "app/request.hpp"

namespace corvane {

struct App;

void cmd_sync_reset_recovery_code(App&, Request&);
void cmd_vault_recovery_start(App&, Request&);
void cmd_vault_reset_start(App&, Request&);

}  // namespace corvane
