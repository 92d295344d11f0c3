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
  uint64_t redated = 0;         // our own records dated far ahead, now dated at the merge
  bool operator==(const MergeReport&) const = default;
};

// A time more than this far ahead of the local clock says nothing about which change came later: the
// updated_at beside a sealed record is not covered by the seal, so a copy re-dated into the future would
// otherwise win every merge, and a device whose clock ran fast dates its edits there.
inline constexpr uint64_t kMaxClockAheadMs = 24ull * 3600 * 1000;

// A cloud entry is taken only when it opens with the vault key as a host entry sealed under its own id; the
// profile only when it opens as a profile under the nil id; a kit only when it is well formed (it is sealed
// under the recovery code, which we do not hold). Times are judged against `now_ms`:
//   - a cloud record dated more than kMaxClockAheadMs after it never replaces a record the vault holds; one
//     that fills a gap is stored dated `now_ms`;
//   - a local record so dated is an edit made here under a fast clock: it counts as made at `now_ms`, and is
//     re-dated to `now_ms` (counted in `redated`) so that it reaches the cloud dated now.
// Other taken records keep their updated_at as they came.
// Before vault.json is rewritten with anything taken, the file as it stood is kept as "vault.json.bak-<ms>"
// (last five kept). Saves when applied_remote > 0 or redated > 0.
// Errors: "云端 Vault 数据损坏", "云端 Vault 由其他主密码加密，无法合并（需使用创建它的主密码）" (vault unchanged),
// "备份本地 Vault 失败" (vault unchanged), "保存合并结果失败" (merged in memory, vault.json not rewritten).
// With MergeWrite::MemoryOnly the merge is made in memory only: no copy, no save.
enum class MergeWrite : uint8_t { BackUpAndSave, MemoryOnly };
Result<MergeReport> merge_cloud_vault(UnlockedVault& vault, std::string_view cloud_text, uint64_t now_ms = unix_time_ms(),
                                      MergeWrite write = MergeWrite::BackUpAndSave);

// The re-dating of the merge alone, for a vault pushed without a cloud copy to merge: the number of records
// re-dated, saved when above 0. "保存 Vault 失败" leaves the vault as it was.
Result<uint64_t> redate_far_ahead(UnlockedVault& vault, uint64_t now_ms = unix_time_ms());

}  // namespace corvane
