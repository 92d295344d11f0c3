// Merging a pulled cloud copy into the open vault: later change wins, nothing is deleted.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/error.hpp"
#include "vault/vault.hpp"

namespace corvane {

struct MergeReport {
  uint64_t applied_remote = 0;
  uint64_t kept_local = 0;
  uint64_t total = 0;
  bool operator==(const MergeReport&) const = default;
};

// Errors: "云端 Vault 数据损坏", "云端 Vault 由其他主密码加密，无法合并（需使用创建它的主密码）" (vault unchanged),
// "保存合并结果失败" (merged in memory, vault.json not rewritten). Saves only when applied_remote > 0.
Result<MergeReport> merge_cloud_vault(UnlockedVault& vault, std::string_view cloud_text);

}  // namespace corvane
