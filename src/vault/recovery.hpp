// The recovery code and the recovery kit: the vault's enc_key sealed under keys of a random code.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "vault/vault.hpp"

namespace corvane {

// Keeps 0-9, a-f, A-F (lower-cased) and drops everything else.
std::string normalize_recovery_code(std::string_view code);

// A kit for `code` (normalised here) sealing `key`, under fresh parameters. Changes nothing.
// Errors: the derivation's, "随机数生成失败", "包裹主密钥失败".
Result<RecoveryKit> create_recovery_kit(std::string_view code, std::span<const uint8_t, 32> key);

// A new code ("xxxx-xxxx-...", 39 characters) whose kit replaces the vault's, then saves.
// On a failed save the previous kit is put back, so a kit whose code nobody saw is never written.
Result<std::string> new_recovery_code(UnlockedVault& vault);

// The key sealed in the kit, as the enc_key of the result (auth_key is zero).
// Errors in order: "KDF 失败: {}", "恢复码错误", "恢复套件 nonce 损坏", "恢复套件密文损坏",
// "恢复码错误或套件损坏", "恢复套件数据损坏".
Result<DerivedKeys> open_recovery_kit(const RecoveryKit& kit, std::string_view code);

}  // namespace corvane
