#include "vault/merge.hpp"

#include <unordered_map>

#include "crypto/base64.hpp"
#include "platform/files.hpp"
#include "vault/backup.hpp"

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

bool opens_as_profile(const UnlockedVault& vault, const EncryptedEntry& e) {
  if (!e.id.is_nil()) return false;
  auto plain = decrypt_entry(vault, e);
  return plain && read_profile(plain->view()).has_value();
}

// A kit is sealed under the recovery code's keys, so all that can be checked here is its form.
bool well_formed_kit(const RecoveryKit& k) {
  if (k.version != 1 || k.kdf.m_cost > kMaxMCost || k.kdf.t_cost > kMaxTCost || k.kdf.p_cost < 1 ||
      k.kdf.p_cost > kMaxPCost)
    return false;
  auto verifier = b64::decode(k.verifier);
  auto nonce = b64::decode(k.nonce);
  auto wrapped = b64::decode(k.wrapped_key);
  return verifier && verifier->size() == 32 && nonce && nonce->size() == kNonceLen && wrapped &&
         wrapped->size() == 32 + kTagLen;
}

bool far_ahead(uint64_t t, uint64_t now_ms) { return t > now_ms && t - now_ms > kMaxClockAheadMs; }

uint64_t redate_records(std::vector<EncryptedEntry>& entries, std::optional<EncryptedEntry>& profile,
                        std::optional<RecoveryKit>& recovery, uint64_t now_ms) {
  uint64_t n = 0;
  auto redate = [&](uint64_t& t) {
    if (far_ahead(t, now_ms)) {
      t = now_ms;
      ++n;
    }
  };
  for (auto& e : entries) redate(e.updated_at);
  if (profile) redate(profile->updated_at);
  if (recovery) redate(recovery->updated_at);
  return n;
}

}  // namespace

Result<uint64_t> redate_far_ahead(UnlockedVault& vault, uint64_t now_ms) {
  VaultFile file = vault.file;
  uint64_t n = redate_records(file.entries, file.profile, file.recovery, now_ms);
  if (n == 0) return n;
  std::swap(vault.file, file);
  if (auto saved = save_vault_file(vault); !saved) {
    std::swap(vault.file, file);
    return std::unexpected(std::move(saved.error()).context("保存 Vault 失败"));
  }
  return n;
}

Result<MergeReport> merge_cloud_vault(UnlockedVault& vault, std::string_view cloud_text, uint64_t now_ms,
                                      MergeWrite write) {
  auto cloud = parse_vault_file(cloud_text);
  if (!cloud) return std::unexpected(std::move(cloud.error()).context("云端 Vault 数据损坏"));
  if (!verifiers_equal(cloud->verifier, vault.file.verifier)) {
    return fail("云端 Vault 由其他主密码加密，无法合并（需使用创建它的主密码）");
  }
  // A time far ahead of our clock says nothing about which change came later. On the cloud side it is a
  // replayed copy re-dated, or a device whose clock ran fast: it never replaces a record we hold. On our
  // side it is an edit made here under a fast clock: it counts as made now, and is stored so (below).
  auto later = [&](uint64_t cloud_t, uint64_t local_t) {
    return !far_ahead(cloud_t, now_ms) && cloud_t > (far_ahead(local_t, now_ms) ? now_ms : local_t);
  };

  // Everything is decided on copies first, so a refusal leaves the open vault as it was.
  MergeReport report;
  const VaultFile& local = vault.file;
  std::vector<EncryptedEntry> merged = local.entries;
  merged.reserve(std::max(local.entries.size(), cloud->entries.size()));
  std::unordered_map<Uuid, size_t, KeyedUuidHash> index(0, make_hash());
  index.reserve(local.entries.size() + cloud->entries.size());
  for (size_t i = 0; i < merged.size(); ++i) index[merged[i].id] = i;  // the last local entry with an id is compared
  for (auto& e : cloud->entries) {
    auto it = index.find(e.id);
    if (it != index.end() && !later(e.updated_at, merged[it->second].updated_at)) {
      ++report.kept_local;
      continue;
    }
    if (!decrypt_host(vault, e)) {
      ++report.skipped_remote;
      continue;
    }
    if (it == index.end()) {
      if (far_ahead(e.updated_at, now_ms)) e.updated_at = now_ms;
      index.emplace(e.id, merged.size());
      merged.push_back(std::move(e));
    } else {
      merged[it->second] = std::move(e);
    }
    ++report.applied_remote;
  }

  std::optional<EncryptedEntry> profile = local.profile;
  if (cloud->profile) {
    if (profile && !later(cloud->profile->updated_at, profile->updated_at)) {
      ++report.kept_local;
    } else if (!opens_as_profile(vault, *cloud->profile)) {
      ++report.skipped_remote;
    } else {
      if (!profile && far_ahead(cloud->profile->updated_at, now_ms)) cloud->profile->updated_at = now_ms;
      profile = std::move(cloud->profile);
      ++report.applied_remote;
    }
  } else if (profile) {
    ++report.kept_local;
  }

  std::optional<RecoveryKit> recovery = local.recovery;
  if (cloud->recovery && (!recovery || later(cloud->recovery->updated_at, recovery->updated_at))) {
    if (well_formed_kit(*cloud->recovery)) {
      if (!recovery && far_ahead(cloud->recovery->updated_at, now_ms)) cloud->recovery->updated_at = now_ms;
      recovery = std::move(cloud->recovery);
    } else {
      ++report.skipped_remote;
    }
  }

  // Our own records still dated far ahead (kept, or untouched by the copy) go on dated now, so that other
  // devices rank them as the recent edits they are. Records just taken are dated now or honestly already.
  report.redated = redate_records(merged, profile, recovery, now_ms);

  if (write == MergeWrite::BackUpAndSave && report.applied_remote > 0 && platform::file_exists(vault.path)) {
    if (auto kept = keep_vault_backup(vault.path, now_ms); !kept)
      return std::unexpected(std::move(kept.error()).context("备份本地 Vault 失败"));
  }
  vault.file.entries = std::move(merged);
  vault.file.profile = std::move(profile);
  vault.file.recovery = std::move(recovery);
  if (write == MergeWrite::BackUpAndSave && (report.applied_remote > 0 || report.redated > 0)) {
    if (auto saved = save_vault_file(vault); !saved) {
      return std::unexpected(std::move(saved.error()).context("保存合并结果失败"));
    }
  }
  report.total = vault.file.entries.size();
  return report;
}

}  // namespace corvane
