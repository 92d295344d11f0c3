// Vault lifecycle, host catalogue and appearance profile commands.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "app/request.hpp"
#include "core/host.hpp"

namespace corvane {

struct App;

// Trims Unicode white space from each "/"-separated segment and drops empty ones; nothing left = no group.
std::optional<std::string> normalize_group_path(const std::optional<std::string>& path);
// "key" gives a key file (secret = its path); anything else a password.
AuthSpec auth_spec_from_args(const std::string& kind, const std::string& secret, const std::optional<std::string>& passphrase);

void cmd_vault_exists(App&, Request&);
void cmd_vault_status(App&, Request&);
void cmd_vault_create(App&, Request&);
void cmd_vault_unlock(App&, Request&);
void cmd_vault_lock(App&, Request&);
void cmd_vault_has_recovery(App&, Request&);
void cmd_vault_list(App&, Request&);
// How many saves of other windows the open vault has taken in (it takes in any waiting first): the page
// redraws its list on focus only when the number moved.
void cmd_vault_outside_changes(App&, Request&);
void cmd_vault_add(App&, Request&);
void cmd_vault_update(App&, Request&);
void cmd_vault_remove(App&, Request&);
void cmd_vault_entry_move(App&, Request&);
void cmd_vault_profile_get(App&, Request&);
void cmd_vault_profile_set(App&, Request&);

}  // namespace corvane
