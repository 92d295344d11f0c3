/*
 * Builds and opens recovery kits: a 32-byte key sealed with GCM under keys derived from a
 * normalised recovery code, stored beside a verifier of those keys and the KDF parameters used.
 * Opening derives again under the kit's stored parameters, compares verifiers, then unseals.
 * new_recovery_code makes a random code and its kit and stores the kit in the vault.
 */
#include "vault/recovery.hpp"

#include "crypto/base64.hpp"

namespace corvane {

std::string normalize_recovery_code(std::string_view code) {
  std::string out;
  out.reserve(32);
  // So "AB12-cd34" and "ab12cd34" derive the same keys; any other character, dashes and spaces
  // included, is dropped.
  for (char c : code) {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) out += c;
    else if (c >= 'A' && c <= 'F') out += static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

Result<RecoveryKit> create_recovery_kit(std::string_view code, std::span<const uint8_t, 32> key) {
  auto params = new_kdf_params();
  if (!params) return std::unexpected(std::move(params.error()));
  auto code_keys = derive_keys(normalize_recovery_code(code), *params);
  if (!code_keys) return std::unexpected(std::move(code_keys.error()));
  std::array<uint8_t, kNonceLen> nonce{};
  if (!fill_random(nonce)) return fail("包裹主密钥失败");
  GcmCipher cipher(code_keys->enc_key);
  auto sealed = cipher.seal(nonce, key);
  if (!sealed) return fail("包裹主密钥失败");
  RecoveryKit kit;
  kit.version = 1;
  kit.kdf = *params;
  kit.verifier = compute_verifier(*code_keys);
  kit.nonce = b64::encode(nonce);
  kit.wrapped_key = b64::encode(*sealed);
  kit.updated_at = unix_time_ms();
  return kit;  // code_keys are zeroed as they go out of scope
}

Result<std::string> new_recovery_code(UnlockedVault& vault) {
  std::array<uint8_t, 16> raw{};
  if (!fill_random(raw)) return fail("随机数生成失败");
  static const char* hex = "0123456789abcdef";
  std::string code;
  for (size_t i = 0; i < raw.size(); ++i) {
    // A dash goes before each even byte index after 0, so every two bytes (four hex digits) form a
    // group; normalisation removes the dashes again before derivation.
    if (i > 0 && i % 2 == 0) code += '-';
    code += hex[raw[i] >> 4];
    code += hex[raw[i] & 15];
  }
  // The kit's derivation takes a while: done before the file is locked.
  auto kit = create_recovery_kit(code, vault.keys.enc_key);
  if (!kit) return std::unexpected(std::move(kit.error()));
  auto lock = lock_vault_file(vault);
  if (!lock) return std::unexpected(std::move(lock).error());
  auto previous = std::exchange(vault.file.recovery, std::move(*kit));
  if (auto saved = save_vault_file(vault); !saved) {
    vault.file.recovery = std::move(previous);
    return std::unexpected(std::move(saved.error()));
  }
  return code;
}

Result<DerivedKeys> open_recovery_kit(const RecoveryKit& kit, std::string_view code) {
  auto code_keys = derive_keys(normalize_recovery_code(code), kit.kdf);
  if (!code_keys) return std::unexpected(std::move(code_keys.error()));
  // The verifier is checked first, so a wrong code is reported without decoding or unsealing
  // anything.
  if (!verifiers_equal(compute_verifier(*code_keys), kit.verifier)) return fail("恢复码错误");
  auto nonce = b64::decode(kit.nonce);
  if (!nonce) return std::unexpected(Error(nonce.error()).context("恢复套件 nonce 损坏"));
  auto wrapped = b64::decode(kit.wrapped_key);
  if (!wrapped) return std::unexpected(Error(wrapped.error()).context("恢复套件密文损坏"));
  // The fixed-extent span below needs exactly kNonceLen bytes, so a decoded nonce of any other
  // length is refused here.
  if (nonce->size() != kNonceLen) return fail("恢复套件 nonce 损坏");
  GcmCipher cipher(code_keys->enc_key);
  auto plain = cipher.open(std::span<const uint8_t, kNonceLen>(nonce->data(), kNonceLen), *wrapped);
  if (!plain) return fail("恢复码错误或套件损坏");
  // Only a payload of exactly 32 bytes is copied into enc_key.
  if (plain->size() != 32) return fail("恢复套件数据损坏");
  DerivedKeys out;
  std::copy(plain->data(), plain->data() + 32, out.enc_key.begin());
  return out;
}

}  // namespace corvane
