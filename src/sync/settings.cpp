/*
 * Reads, writes and reconciles sync.json, and derives this computer's name and fingerprint.
 * load_sync_settings creates a missing file under its SettingsLock, so windows starting at the
 * same moment share one device key. update_sync_settings applies a change to the window's copy,
 * then applies it again to the file as re-read under that lock, so fields other windows wrote are
 * kept. The reader maps JSON keys to fields by their index in a key table, and the writer emits
 * the same nine keys.
 */
#include "sync/settings.hpp"

#include <openssl/evp.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>

#include "base/utf8.hpp"
#include "core/uuid.hpp"
#include "json/writer.hpp"
#include "platform/files.hpp"
#include "platform/paths.hpp"

namespace corvane {

namespace {

// An environment variable that is set and valid UTF-8.
std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  // A variable that is set but not valid UTF-8 counts as unset, so the name falls through to the
  // next source.
  if (!v || !utf8_valid(v)) return std::nullopt;
  return std::string(v);
}

std::optional<std::string> host_name() {
  char buf[HOST_NAME_MAX + 1] = {};
  // The size passed leaves one byte spare, which keeps a zero at the end of the buffer even if the
  // name is cut short. An empty or non-UTF-8 name yields none.
  if (::gethostname(buf, sizeof buf - 1) != 0 || !buf[0] || !utf8_valid(buf)) return std::nullopt;
  return std::string(buf);
}

std::string computer_name(const char* fallback) {
  if (auto v = env_text("COMPUTERNAME")) return *v;
  if (auto v = env_text("HOSTNAME")) return *v;
  if (auto v = host_name()) return *v;
  return fallback;
}

std::string machine_guid() {
  auto text = platform::read_text_file("/etc/machine-id");
  if (!text) return {};
  std::string_view s = *text;
  // Only the first line is kept, then trimmed. For example, " abc\r\n" gives "abc". A missing file
  // gives an empty string, which still goes into the fingerprint.
  s = s.substr(0, s.find('\n'));
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  return std::string(s);
}

std::string sha256_hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // A failed digest zeroes the length, so the result is an empty string instead of an error. Each
  // byte otherwise becomes two lower-case hex digits, high half first (0x3a gives "3a"), so
  // SHA-256 gives 64 characters.
  if (EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr) != 1) len = 0;
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    out += hex[md[i] >> 4];
    out += hex[md[i] & 15];
  }
  return out;
}

}  // namespace

json::Res<SyncSettings> read_sync_settings(json::Deserializer& d) {
  // Each entry's position in this table is the case number the callback switches on, so the table
  // and the switch must be changed together.
  static constexpr json::FieldSpec kFields[] = {
      {"server", json::Absent::Default},           {"email", json::Absent::Default},
      {"token", json::Absent::Default},            {"device_key", json::Absent::Default},
      {"device_name", json::Absent::Default},      {"fingerprint", json::Absent::Default},
      {"interval_minutes", json::Absent::Default}, {"auto_sync", json::Absent::Default},
      {"last_sync_at", json::Absent::Default},
  };
  SyncSettings s;
  auto r = json::read_record(d, "struct SyncSettings", kFields, [&](size_t i, json::Deserializer& v) -> json::Res<void> {
    switch (i) {
      case 0: return json::store(s.server, v.read_string());
      case 1: return json::store(s.email, v.read_string());
      case 2: return json::store(s.token, v.read_string());
      case 3: return json::store(s.device_key, v.read_string());
      case 4: return json::store(s.device_name, v.read_string());
      case 5: return json::store(s.fingerprint, v.read_string());
      case 6: return json::store(s.interval_minutes, v.read_unsigned(UINT32_MAX, "u32"));
      case 7: return json::store(s.auto_sync, v.read_bool());
      // The default branch is index 8, last_sync_at. No other index can reach it.
      default: return json::store(s.last_sync_at, v.read_unsigned(UINT64_MAX, "u64"));
    }
  });
  if (!r) return std::unexpected(std::move(r).error());
  return s;
}

Result<SyncSettings> read_sync_settings_json(std::string_view text) {
  auto r = json::parse_text(text, read_sync_settings);
  if (!r) return fail(r.error().text());
  return std::move(*r);
}

Json write_sync_settings_json(const SyncSettings& s) {
  Json j = Json::object();
  j["server"] = s.server;
  j["email"] = s.email;
  j["token"] = s.token;
  j["device_key"] = s.device_key;
  j["device_name"] = s.device_name;
  j["fingerprint"] = s.fingerprint;
  j["interval_minutes"] = s.interval_minutes;
  j["auto_sync"] = s.auto_sync;
  j["last_sync_at"] = s.last_sync_at;
  return j;
}

std::filesystem::path sync_settings_path() { return platform::settings_file("sync.json"); }

std::string new_device_key() {
  try {
    return Uuid::new_v4().to_string();
  } catch (const std::exception&) {
    // An empty key is replaced by a new one when load_sync_settings reads the file again.
    return {};  // no random generator: left empty, filled in at a later start
  }
}

SyncSettings default_sync_settings() {
  SyncSettings s;
  s.device_key = new_device_key();
  s.device_name = device_name();
  return s;
}

namespace {

// sync.json as it stands: none when it is missing, unreadable or damaged.
std::optional<SyncSettings> read_sync_settings_file(const std::filesystem::path& path) {
  auto text = platform::read_text_file(path);
  if (!text) return std::nullopt;
  auto s = read_sync_settings_json(*text);
  if (!s) return std::nullopt;
  return std::move(*s);
}

}  // namespace

SyncSettings load_sync_settings() {
  auto path = sync_settings_path();
  if (!platform::file_exists(path)) {
    // Another window starting at once may write the file first: its device key is then this computer's.
    auto lock = platform::SettingsLock::acquire(path);
    if (!lock) return default_sync_settings();
    // The check is repeated under the lock: if another window wrote the file while this one
    // waited, the code falls through and reads that window's device key.
    if (!platform::file_exists(path)) {
      SyncSettings s = default_sync_settings();
      if (save_sync_settings(s)) return s;
      return default_sync_settings();
    }
  }
  auto s = read_sync_settings_file(path);
  if (!s) return default_sync_settings();
  // These fills are made in memory only. A later update_sync_settings writes them when the file
  // lacks them.
  if (s->device_key.empty()) s->device_key = new_device_key();
  if (s->device_name.empty()) s->device_name = device_name();
  return std::move(*s);
}

Result<void> update_sync_settings(SyncSettings& mine, const std::function<void(SyncSettings&)>& change) {
  // The change reaches `mine` before the lock is tried, so `mine` is changed even when the lock or
  // the save fails.
  change(mine);
  const auto path = sync_settings_path();
  auto lock = platform::SettingsLock::acquire(path);
  if (!lock) return std::unexpected(std::move(lock).error());
  auto disk = read_sync_settings_file(path);
  // The disk key wins. For example, if `mine` holds key A and the file holds B, `mine` becomes B.
  if (disk && !disk->device_key.empty()) mine.device_key = disk->device_key;
  if (!disk) return save_sync_settings(mine);
  SyncSettings next = *disk;
  // The change is applied a second time, to the file's copy, so fields it leaves alone keep the
  // values another window saved.
  change(next);
  if (next.device_key.empty()) next.device_key = mine.device_key;
  if (next.device_name.empty()) next.device_name = mine.device_name;
  // An empty change, as pinned_device_identity passes, therefore writes only when the file lacks a
  // device key or name.
  if (next == *disk) return {};
  return save_sync_settings(next);
}

Result<void> save_sync_settings(const SyncSettings& s) {
  return platform::write_settings_file(sync_settings_path(), json::pretty(write_sync_settings_json(s)),
                                       platform::Replace::Atomic);
}

std::string device_name() { return computer_name("unknown-device"); }

std::string device_fingerprint() {
  // The machine id and the computer name are joined with "|" before hashing.
  return sha256_hex(machine_guid() + "|" + computer_name("unknown") + "|windows");
}

}  // namespace corvane
