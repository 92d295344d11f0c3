// A catalogued server: the plain record sealed in each vault entry.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app/settings.hpp"
#include "core/uuid.hpp"

namespace corvane {

namespace auth {
struct Password {
  std::string password;
  bool operator==(const Password&) const = default;
};
struct KeyFile {
  std::string path;
  std::optional<std::string> passphrase;
  bool operator==(const KeyFile&) const = default;
};
struct Agent {
  bool operator==(const Agent&) const = default;
};
}  // namespace auth

// Tagged by "kind": "password", "key_file", "agent".
using AuthSpec = std::variant<auth::Password, auth::KeyFile, auth::Agent>;

namespace proxy_mode {
struct Global {
  bool operator==(const Global&) const = default;
};
struct Direct {
  bool operator==(const Direct&) const = default;
};
struct Custom {
  ProxyConfig config;
  bool operator==(const Custom&) const = default;
};
}  // namespace proxy_mode

// Tagged by "mode": "global", "direct", "custom". No choice behaves like Global.
using ProxyMode = std::variant<proxy_mode::Global, proxy_mode::Direct, proxy_mode::Custom>;

struct HostEntry {
  Uuid id;
  std::string label;
  std::string host;
  uint16_t port = 22;
  std::string username;
  AuthSpec auth;
  std::optional<std::string> group;
  std::vector<std::string> tags;
  std::string notes;
  std::optional<ProxyMode> proxy;
  uint64_t updated_at = 0;
  bool operator==(const HostEntry&) const = default;
};

// The refusal text when the host, the user name or the key file path holds a NUL or another control
// character (C0, DEL): C code downstream would cut such a text at the NUL, so the connection would use a
// different host or user than the one pinned and shown. Empty when the entry is fine.
std::string connection_field_fault(const HostEntry& entry);

// Compact JSON, all eleven members in order; group/proxy/passphrase/username/password as null when absent.
std::string host_entry_to_json(const HostEntry& entry);

// Strict reader of a sealed entry's plaintext. Errors are the JSON reader's texts with " at line L column C".
std::expected<HostEntry, std::string> read_host_entry(std::string_view text);

}  // namespace corvane

namespace corvane::json {
class Deserializer;
struct ReadError;
}  // namespace corvane::json

namespace corvane {

// The value readers of a host entry; each reads one value at the reader's place.
// A UUID in any of its four text forms; a bad text fails with the UUID reader's text and its position.
std::expected<Uuid, json::ReadError> read_uuid(json::Deserializer& d);
std::expected<HostEntry, json::ReadError> read_host_entry(json::Deserializer& d);
std::expected<AuthSpec, json::ReadError> read_auth_spec(json::Deserializer& d);
// null reads as none.
std::expected<std::optional<ProxyMode>, json::ReadError> read_proxy_mode(json::Deserializer& d);

}  // namespace corvane
