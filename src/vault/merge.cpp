#include "vault/merge.hpp"

#include <unordered_map>

namespace corvane {
namespace {

uint64_t mix(uint64_t x) {
  x += 0x9e3779b97f4a7c15ull;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
  return x ^ (x >> 31);
}

// Keyed per merge, so a crafted cloud copy cannot force collisions.
struct KeyedUuidHash {
  uint64_t k0, k1;
  size_t operator()(const Uuid& u) const noexcept {
    uint64_t a = 0, b = 0;
    for (int i = 0; i < 8; ++i) a = a << 8 | u.bytes[i];
    for (int i = 8; i < 16; ++i) b = b << 8 | u.bytes[i];
    return static_cast<size_t>(mix(mix(a ^ k0) ^ b ^ k1));
  }
};

KeyedUuidHash make_hash() {
  std::array<uint8_t, 16> key{};
  if (!fill_random(key)) {
    // Fall back to a key from the clock and an address; only collision resistance suffers.
    uint64_t t = unix_time_ms() ^ reinterpret_cast<uintptr_t>(&key);
    return {mix(t), mix(t + 1)};
  }
  uint64_t a = 0, b = 0;
  for (int i = 0; i < 8; ++i) a = a << 8 | key[i];
  for (int i = 8; i < 16; ++i) b = b << 8 | key[i];
  return {a, b};
}

}  // namespace

Result<MergeReport> merge_cloud_vault(UnlockedVault& vault, std::string_view cloud_text) {
  auto cloud = parse_vault_file(cloud_text);
  if (!cloud) return std::unexpected(std::move(cloud.error()).context("云端 Vault 数据损坏"));
  if (!verifiers_equal(cloud->verifier, vault.file.verifier)) {
    return fail("云端 Vault 由其他主密码加密，无法合并（需使用创建它的主密码）");
  }

  MergeReport report;
  VaultFile& local = vault.file;
  std::vector<EncryptedEntry> merged;
  merged.reserve(std::max(local.entries.size(), cloud->entries.size()));
  std::unordered_map<Uuid, size_t, KeyedUuidHash> index(0, make_hash());
  index.reserve(local.entries.size() + cloud->entries.size());
  for (auto& e : local.entries) {
    index[e.id] = merged.size();  // the last local entry with an id is the one compared
    merged.push_back(std::move(e));
  }
  for (auto& e : cloud->entries) {
    auto it = index.find(e.id);
    if (it == index.end()) {
      index.emplace(e.id, merged.size());
      merged.push_back(std::move(e));
      ++report.applied_remote;
    } else if (e.updated_at > merged[it->second].updated_at) {
      merged[it->second] = std::move(e);
      ++report.applied_remote;
    } else {
      ++report.kept_local;
    }
  }
  local.entries = std::move(merged);

  if (cloud->profile) {
    if (!local.profile || cloud->profile->updated_at > local.profile->updated_at) {
      local.profile = std::move(cloud->profile);
      ++report.applied_remote;
    } else {
      ++report.kept_local;
    }
  } else if (local.profile) {
    ++report.kept_local;
  }

  if (cloud->recovery && (!local.recovery || cloud->recovery->updated_at > local.recovery->updated_at)) {
    local.recovery = std::move(cloud->recovery);
  }

  if (report.applied_remote > 0) {
    if (auto saved = save_vault_file(vault); !saved) {
      return std::unexpected(std::move(saved.error()).context("保存合并结果失败"));
    }
  }
  report.total = local.entries.size();
  return report;
}

}  // namespace corvane
