// Re-keying: every sealed record of the vault moved under keys of a new master password.
#pragma once

#include <filesystem>
#include <string_view>

#include "base/error.hpp"
#include "vault/vault.hpp"

namespace corvane {

// Derives new keys under fresh parameters and a new kit for `recovery_code` (before vault.json is locked),
// then, locked and caught up with the file, opens every entry and the profile with the current cipher,
// reseals them (ids and updated_at kept), swaps all of it in and saves.
// A failure before the swap leaves the vault untouched; a failed save leaves it re-keyed in memory.
Result<void> rekey_vault(UnlockedVault& vault, std::string_view new_master, std::string_view recovery_code);

// A vault file opened with the key its recovery kit seals. It holds a cipher only: the key from a kit is
// no credential, so no verifier can be made from it.
struct KitOpenedVault {
  VaultFile file;
  GcmCipher cipher;
};

// Opens the file's kit with the code. Errors: "云端数据未包含恢复套件" when there is none, else those
// of open_recovery_kit.
Result<KitOpenedVault> open_with_recovery_code(VaultFile file, std::string_view code);

// The same re-key on a kit-opened vault: a new open vault for `path` under keys of `new_master`, with a
// new kit for `recovery_code`. Nothing is saved.
Result<UnlockedVault> rekey_kit_opened(const KitOpenedVault& vault, std::filesystem::path path,
                                       std::string_view new_master, std::string_view recovery_code);

}  // namespace corvane
