#include "vault/backup.hpp"

#include <algorithm>
#include <charconv>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/files.hpp"

namespace corvane {

namespace fs = std::filesystem;

namespace {

// The copies of `file` in its folder, oldest first by the time in their names.
std::vector<std::pair<uint64_t, fs::path>> backups_of(const fs::path& file) {
  const std::string prefix = file.filename().string() + ".bak-";
  std::vector<std::pair<uint64_t, fs::path>> out;
  std::error_code ec;
  for (fs::directory_iterator it(file.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (!name.starts_with(prefix) || name.size() == prefix.size()) continue;
    uint64_t ms = 0;
    const char* first = name.data() + prefix.size();
    const char* last = name.data() + name.size();
    auto [p, err] = std::from_chars(first, last, ms);
    if (err != std::errc() || p != last) continue;
    out.emplace_back(ms, it->path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

Result<fs::path> keep_vault_backup(const fs::path& file, uint64_t now_ms, platform::FileStamp* stamp) {
  // A copy is written once under its own name, so its temps left by a cut-off copy go with the next one.
  platform::remove_left_temps(file.parent_path(), file.filename().string() + ".bak-");
  auto bytes = platform::read_regular_file(file, platform::kMaxSettingsFileBytes, stamp);
  if (!bytes) return std::unexpected(std::move(bytes).error());
  fs::path bak;
  for (uint64_t ms = now_ms;; ++ms) {
    bak = file;
    bak += ".bak-" + std::to_string(ms);
    if (!platform::file_exists(bak)) break;
  }
  if (auto w = platform::write_settings_file(bak, *bytes, platform::Replace::Atomic); !w)
    return std::unexpected(std::move(w).error());
  auto all = backups_of(file);
  for (size_t i = 0; i + kVaultBackupsKept < all.size(); ++i) {
    if (all[i].second == bak) continue;
    std::error_code ec;
    fs::remove(all[i].second, ec);  // a copy that cannot go stays; the new one is kept either way
  }
  return bak;
}

}  // namespace corvane
