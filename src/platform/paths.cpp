/*
 * Resolves the user's profile, temporary and settings folders from the environment and the passwd
 * database. settings_dir and settings_file fall back to the temporary folder when no profile
 * folder is found, while known_hosts_dir fails instead.
 */
#include "platform/paths.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace corvane::platform {

namespace fs = std::filesystem;

// Folder name shared by settings_dir and known_hosts_dir, so both resolve to the same place when a
// profile folder exists.
static constexpr const char* kSettingsFolder = ".tarnel-gui";

std::optional<fs::path> profile_dir() {
  if (const char* home = std::getenv("HOME"); home && *home) return fs::path(home);
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  struct passwd pw {};
  struct passwd* found = nullptr;
  // getpwuid_r returns ERANGE when the buffer is too small; the buffer doubles until the entry
  // fits or reaches 1 MiB.
  while (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == ERANGE && buf.size() < (1u << 20))
    buf.resize(buf.size() * 2);
  if (found && found->pw_dir && *found->pw_dir) return fs::path(found->pw_dir);
  return std::nullopt;
}

fs::path temp_dir() {
  if (const char* tmp = std::getenv("TMPDIR"); tmp && *tmp) return fs::path(tmp);
  return fs::path("/tmp");
}

fs::path settings_dir() {
  if (auto home = profile_dir()) return *home / kSettingsFolder;
  return temp_dir() / kSettingsFolder;
}

fs::path settings_file(std::string_view name) { return settings_dir() / fs::path(name); }

Result<fs::path> known_hosts_dir() {
  // Fails rather than falling back, so the host list never lands in a temporary folder.
  if (auto home = profile_dir()) return *home / kSettingsFolder;
  return fail("无法定位用户主目录");
}

}  // namespace corvane::platform
