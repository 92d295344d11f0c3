// Host keys trusted on first use, kept in known_hosts.json by "host:port".
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace corvane {

struct KnownHosts {
  // "host:port" (host as catalogued, port as connected) -> "SHA256:..." fingerprint.
  std::map<std::string, std::string> entries;
  bool operator==(const KnownHosts&) const = default;
};

enum class HostKeyPolicy : uint8_t { TrustOnFirstUse = 0, KnownOnly = 1, AcceptAny = 2 };

// One connection attempt's store: loaded when the attempt starts, used only by that connection's check.
struct KnownHostsStore {
  std::mutex mu;
  KnownHosts hosts;
  // Where accepted keys are saved; empty when the profile folder is unknown (saves are skipped).
  std::optional<std::filesystem::path> path;
};

struct HostKeyVerdict {
  enum Kind { Accepted, Unknown, Changed };
  Kind kind = Accepted;
  // Changed: the mismatch text naming both fingerprints. Unknown (KnownOnly): empty.
  std::string message;
  bool accepted() const { return kind == Accepted; }
};

// "SHA256:" + unpadded standard base64 of the SHA-256 of the key in SSH wire form: 50 characters.
std::string host_key_fingerprint(std::span<const uint8_t> key_blob);

// The store's key for a host and port: "host:port".
std::string known_hosts_key(std::string_view host, uint16_t port);

// <settings folder>/known_hosts.json; "无法定位用户主目录" when the profile folder is unknown.
Result<std::filesystem::path> known_hosts_path();

// Reads the file's text: {"entries": {...}} (other outer keys skipped, a repeated entry keeps its last value)
// or the one-element array form [{...}]. The error is the JSON reader's text.
std::expected<KnownHosts, std::string> parse_known_hosts(std::string_view text);
// The file's exact written form: pretty JSON with two-space indents, no final line break.
std::string known_hosts_to_json(const KnownHosts& hosts);

// The store for one attempt. A missing file (or profile folder) gives an empty store; a file that exists but
// cannot be read or parsed fails with "读取 known_hosts 失败: {path}" so its pins are never dropped or overwritten.
Result<std::shared_ptr<KnownHostsStore>> load_known_hosts();
Result<std::shared_ptr<KnownHostsStore>> load_known_hosts(const std::optional<std::filesystem::path>& path);

// The host-key check run during the handshake. AcceptAny accepts at once; otherwise a known "host:port" must
// present the same fingerprint, and an unknown one is recorded and saved (TrustOnFirstUse) or refused
// (KnownOnly). Every accepted key is saved: the file is re-read and the one key added, under a lock held
// across processes, so concurrent first connections (of any window) keep each other's keys; a pin another
// connection saved meanwhile counts as known. Save failures are dropped.
HostKeyVerdict verify_host_key(const std::string& host, uint16_t port, KnownHostsStore& store, HostKeyPolicy policy,
                               std::span<const uint8_t> key_blob);

}  // namespace corvane
