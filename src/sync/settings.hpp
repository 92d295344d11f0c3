// sync.json: what the program remembers of the sync account, and this installation's identity.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "app/error.hpp"

namespace corvane {

struct SyncSettings {
  std::string server;
  std::string email;
  std::string token;
  std::string device_key;
  std::string device_name;
  std::string fingerprint;
  uint32_t interval_minutes = 15;
  bool auto_sync = true;
  uint64_t last_sync_at = 0;
  bool operator==(const SyncSettings&) const = default;

  bool signed_in() const { return !server.empty() && !token.empty(); }
};

}  // namespace corvane

namespace corvane {

std::filesystem::path sync_settings_path();
SyncSettings default_sync_settings();
// Never fails: a missing file gives saved defaults, an unreadable or corrupt one unsaved defaults.
SyncSettings load_sync_settings();
Result<void> save_sync_settings(const SyncSettings& s);
std::string device_name();
std::string device_fingerprint();

}  // namespace corvane
