// Copies of vault.json kept before cloud data is written over it, so a bad cloud copy can cost a sync but
// never the saved servers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>

#include "base/error.hpp"
#include "platform/files.hpp"

namespace corvane {

inline constexpr size_t kVaultBackupsKept = 5;

// Copies the file byte for byte to "<name>.bak-<unix ms>" in its folder (a later free millisecond when that
// name is taken), then removes the oldest such copies beyond the last kVaultBackupsKept. The copy's path.
// Refuses anything but a regular file within the settings cap. `stamp`, when given, receives the stamp of
// the very file copied. Temps that cut-off copies left are removed first. Call it holding the file's lock:
// two copies made at once could pick one name.
Result<std::filesystem::path> keep_vault_backup(const std::filesystem::path& file, uint64_t now_ms,
                                                platform::FileStamp* stamp = nullptr);

}  // namespace corvane
