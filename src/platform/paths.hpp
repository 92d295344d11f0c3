// Where the program keeps its files: the profile folder, the temporary folder and the settings folder.
// Paths are worked out afresh on every call; nothing here touches the disk.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "base/error.hpp"

namespace corvane::platform {

// $HOME when set and non-empty, else the home folder of the passwd entry; empty when neither exists.
std::optional<std::filesystem::path> profile_dir();
// $TMPDIR when set and non-empty, else /tmp.
std::filesystem::path temp_dir();
// <profile>/.tarnel-gui, or <temp>/.tarnel-gui when the profile folder cannot be found.
std::filesystem::path settings_dir();
// A file in the settings folder ("proxy.json", "vault.json", ...).
std::filesystem::path settings_file(std::string_view name);
// <profile>/.tarnel-gui without the temp fallback (known_hosts.json): "无法定位用户主目录" otherwise.
Result<std::filesystem::path> known_hosts_dir();

}  // namespace corvane::platform

namespace corvane {
using platform::known_hosts_dir;
using platform::settings_dir;
}  // namespace corvane
