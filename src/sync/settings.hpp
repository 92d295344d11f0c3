// sync.json: what the program remembers of the sync account, and this installation's identity.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "base/error.hpp"
#include "json/json.hpp"
#include "json/reader.hpp"
#include "json/value.hpp"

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

// The read form: any key may be missing (texts empty, interval 15, auto_sync true, last_sync_at 0);
// unknown keys ignored; a key twice, a wrong type (null included) or trailing text is an error.
json::Res<SyncSettings> read_sync_settings(json::Deserializer& d);
Result<SyncSettings> read_sync_settings_json(std::string_view text);
// The nine keys in field order.
Json write_sync_settings_json(const SyncSettings& s);

std::filesystem::path sync_settings_path();
// A new device key: version-4 UUID, hyphenated lower case.
std::string new_device_key();
// Empty texts, a new device key, this computer's name, interval 15, auto-sync on, never synced.
SyncSettings default_sync_settings();
// sync.json; a missing file gets the defaults, saved (under the file's lock, so two windows starting at
// once keep one device key); an unreadable or damaged one the defaults, not saved. An empty device key or
// name is filled in (in memory only). Never fails.
SyncSettings load_sync_settings();
// Pretty JSON through a temp file of its own, renamed over sync.json; the I/O error of the failing step.
Result<void> save_sync_settings(const SyncSettings& s);
// One change of the settings, made to this window's copy `mine` and to sync.json as it stands, with the
// file locked against other processes: what another window saved in the fields `change` leaves alone (its
// sign-in or sign-out, say) stays. The device key on disk is this computer's and `mine` takes it; a file
// without one gets `mine`'s. A missing or damaged file is written from `mine`; a file the change leaves as
// it was is not written. The lock's or the save's error (`mine` is changed all the same).
Result<void> update_sync_settings(SyncSettings& mine, const std::function<void(SyncSettings&)>& change);

// COMPUTERNAME, else HOSTNAME, else the host name, else "unknown-device".
std::string device_name();
// SHA-256 hex of "<machine id>|<computer name>|windows"; the machine id is /etc/machine-id (empty when
// unreadable), the name COMPUTERNAME, else HOSTNAME, else the host name, else "unknown". Never fails.
std::string device_fingerprint();

}  // namespace corvane
