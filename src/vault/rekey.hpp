// Re-keying: every sealed record of the vault moved under keys of a new master password.
#pragma once

#include <string_view>

#include "base/error.hpp"
#include "vault/vault.hpp"

namespace corvane {

// Opens every entry and the profile with the current cipher, derives new keys under fresh parameters,
// reseals (ids and updated_at kept), makes a new kit for `recovery_code`, then swaps all of it in and saves.
// A failure before the swap leaves the vault untouched; a failed save leaves it re-keyed in memory.
Result<void> rekey_vault(UnlockedVault& vault, std::string_view new_master, std::string_view recovery_code);

}  // namespace corvane
