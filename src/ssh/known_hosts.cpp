#include "ssh/known_hosts.hpp"

#include <openssl/evp.h>

#include "crypto/base64.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "platform/files.hpp"
#include "platform/paths.hpp"

namespace corvane {

namespace {

// Serialises every read-modify-write of known_hosts.json in this process.
std::mutex& file_mutex() {
  static std::mutex mu;
  return mu;
}

enum class FileState { Missing, Read, Broken };

struct FileRead {
  FileState state = FileState::Missing;
  KnownHosts hosts;
  std::optional<Error> error;
};

FileRead read_file(const std::filesystem::path& path) {
  FileRead out;
  // Nothing there (its metadata cannot be read): no pins yet.
  if (!platform::file_exists(path)) return out;
  auto text = read_text_file(path);
  if (!text) {
    out.state = FileState::Broken;
    out.error = std::move(text).error();
    return out;
  }
  auto parsed = parse_known_hosts(*text);
  if (!parsed) {
    out.state = FileState::Broken;
    out.error = Error(parsed.error());
    return out;
  }
  out.state = FileState::Read;
  out.hosts = std::move(*parsed);
  return out;
}

// Adds the one key to the file's current content and writes it back. A file that has become unreadable is
// left alone. Answers the fingerprint the file already pinned for the key when it differs.
std::optional<std::string> save_one(const std::filesystem::path& path, const std::string& key, const std::string& fp) {
  std::lock_guard g(file_mutex());
  // Another window may trust a new host at the same moment: its pin must survive ours.
  auto lock = platform::SettingsLock::acquire(path);
  if (!lock) return std::nullopt;
  FileRead cur = read_file(path);
  if (cur.state == FileState::Broken) return std::nullopt;
  auto [it, added] = cur.hosts.entries.try_emplace(key, fp);
  if (!added && it->second != fp) return it->second;
  (void)write_settings_file(path, known_hosts_to_json(cur.hosts), WriteMode::Replace);
  return std::nullopt;
}

std::string mismatch_text(const std::string& known, const std::string& current) {
  return "主机指纹已改变（可能存在中间人攻击）\n  已知: " + known + "\n  当前: " + current;
}

}  // namespace

std::string host_key_fingerprint(std::span<const uint8_t> key_blob) {
  uint8_t digest[32];
  unsigned int len = 0;
  EVP_Digest(key_blob.data(), key_blob.size(), digest, &len, EVP_sha256(), nullptr);
  return "SHA256:" + b64::encode_unpadded(std::span<const uint8_t>(digest, len));
}

std::string known_hosts_key(std::string_view host, uint16_t port) {
  return std::string(host) + ":" + std::to_string(port);
}

Result<std::filesystem::path> known_hosts_path() {
  auto dir = known_hosts_dir();
  if (!dir) return std::unexpected(std::move(dir).error());
  return *dir / "known_hosts.json";
}

std::expected<KnownHosts, std::string> parse_known_hosts(std::string_view text) {
  static constexpr json::FieldSpec kFields[] = {{"entries", json::Absent::Required}};
  auto r = json::parse_text(text, [](json::Deserializer& d) -> json::Res<KnownHosts> {
    KnownHosts out;
    auto rec = json::read_record(d, "struct KnownHosts", kFields, [&](size_t, json::Deserializer& v) -> json::Res<void> {
      // A repeated entry keeps its last value.
      out.entries.clear();
      return v.read_map("a map", [&](json::MapAccess& m) -> json::Res<void> {
        for (;;) {
          auto k = m.next_key();
          if (!k) return std::unexpected(std::move(k).error());
          if (!*k) return {};
          auto vd = m.next_value();
          if (!vd) return std::unexpected(std::move(vd).error());
          auto s = (*vd)->read_string();
          if (!s) return std::unexpected(std::move(s).error());
          out.entries.insert_or_assign(std::move(**k), std::move(*s));
        }
      });
    });
    if (!rec) return std::unexpected(std::move(rec).error());
    return out;
  });
  if (!r) return std::unexpected(r.error().text());
  return std::move(*r);
}

std::string known_hosts_to_json(const KnownHosts& hosts) {
  Json entries = Json::object();
  for (const auto& [k, v] : hosts.entries) entries[k] = v;
  Json root = Json::object();
  root["entries"] = std::move(entries);
  return json::pretty(root);
}

Result<std::shared_ptr<KnownHostsStore>> load_known_hosts(const std::optional<std::filesystem::path>& path) {
  auto store = std::make_shared<KnownHostsStore>();
  store->path = path;
  if (!path) return store;
  FileRead cur = read_file(*path);
  if (cur.state == FileState::Broken)
    return std::unexpected(std::move(*cur.error).context("读取 known_hosts 失败: " + path->string()));
  store->hosts = std::move(cur.hosts);
  return store;
}

Result<std::shared_ptr<KnownHostsStore>> load_known_hosts() {
  auto path = known_hosts_path();
  // Without a profile folder there is nothing to read and nowhere to save: every key is new.
  return load_known_hosts(path ? std::optional(std::move(*path)) : std::nullopt);
}

HostKeyVerdict verify_host_key(const std::string& host, uint16_t port, KnownHostsStore& store, HostKeyPolicy policy,
                               std::span<const uint8_t> key_blob) {
  if (policy == HostKeyPolicy::AcceptAny) return {};
  std::lock_guard g(store.mu);
  const std::string key = known_hosts_key(host, port);
  auto it = store.hosts.entries.find(key);
  if (policy == HostKeyPolicy::KnownOnly && it == store.hosts.entries.end()) return {HostKeyVerdict::Unknown, {}};

  const std::string fp = host_key_fingerprint(key_blob);
  if (it != store.hosts.entries.end() && it->second != fp) return {HostKeyVerdict::Changed, mismatch_text(it->second, fp)};

  if (store.path) {
    // Another connection may have pinned this host since our store was loaded; its pin counts.
    if (auto pinned = save_one(*store.path, key, fp)) {
      store.hosts.entries.insert_or_assign(key, *pinned);
      return {HostKeyVerdict::Changed, mismatch_text(*pinned, fp)};
    }
  }
  store.hosts.entries.insert_or_assign(key, fp);
  return {};
}

}  // namespace corvane
