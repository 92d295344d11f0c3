// Merging a pulled cloud copy into the open vault: later change wins, nothing is deleted, and only what
// opens with the vault's key is taken. The plain parts of a copy (verifier, ids, updated_at) are not covered
// by the encryption, so a service could forge them; a forged record is skipped and counted, never taken.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/error.hpp"
#include "base/time.hpp"
#include "vault/vault.hpp"

namespace corvane {

struct MergeReport {
  uint64_t applied_remote = 0;
  uint64_t kept_local = 0;
  uint64_t total = 0;
  uint64_t skipped_remote = 0;  // cloud records that would have been taken but do not open as what they claim
  bool operator==(const MergeReport&) const = default;
};

// A time more than this far ahead of the local clock ranks below every other time: the updated_at beside a
// sealed record is not covered by the seal, so a copy re-dated into the future would otherwise win every merge.
inline constexpr uint64_t kMaxClockAheadMs = 24ull * 3600 * 1000;

// A cloud entry is taken only when it opens with the vault key as a host entry sealed under its own id; the
// profile only when it opens as a profile under the nil id; a kit only when it is well formed (it is sealed
// under the recovery code, which we do not hold). A cloud record dated more than kMaxClockAheadMs after
// `now_ms` can add what the vault lacks but never replaces a record it holds; a local record so dated loses
// to any cloud record that is not. Taken records keep their updated_at as they came.
// Before vault.json is rewritten, the file as it stood is kept as "vault.json.bak-<ms>" (last five kept).
// Errors: "云端 Vault 数据损坏", "云端 Vault 由其他主密码加密，无法合并（需使用创建它的主密码）" (vault unchanged),
// "备份本地 Vault 失败" (vault unchanged), "保存合并结果失败" (merged in memory, vault.json not rewritten).
// Saves only when applied_remote > 0.
Result<MergeReport> merge_cloud_vault(UnlockedVault& vault, std::string_view cloud_text, uint64_t now_ms = unix_time_ms());

}  // namespace corvane
