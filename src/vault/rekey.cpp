#include "vault/rekey.hpp"

#include "crypto/base64.hpp"
#include "vault/recovery.hpp"

namespace corvane {
namespace {

std::optional<EncryptedEntry> reseal(const GcmCipher& cipher, const EncryptedEntry& old, const SecretBytes& plain) {
  std::array<uint8_t, kNonceLen> nonce{};
  if (!fill_random(nonce)) return std::nullopt;
  auto sealed = cipher.seal(nonce, plain.span());
  if (!sealed) return std::nullopt;
  return EncryptedEntry{old.id, b64::encode(nonce), b64::encode(*sealed), old.updated_at};
}

}  // namespace

Result<void> rekey_vault(UnlockedVault& vault, std::string_view new_master, std::string_view recovery_code) {
  std::vector<SecretBytes> plains;
  plains.reserve(vault.file.entries.size());
  for (const auto& e : vault.file.entries) {
    auto p = decrypt_entry(vault, e);
    if (!p) return std::unexpected(std::move(p.error()));
    plains.push_back(std::move(*p));
  }
  std::optional<SecretBytes> profile_plain;
  if (vault.file.profile) {
    auto p = decrypt_entry(vault, *vault.file.profile);
    if (!p) return std::unexpected(std::move(p.error()));
    profile_plain = std::move(*p);
  }

  auto params = new_kdf_params();
  if (!params) return std::unexpected(std::move(params.error()));
  auto keys = derive_keys(new_master, *params);
  if (!keys) return std::unexpected(std::move(keys.error()));
  GcmCipher cipher(keys->enc_key);

  std::vector<EncryptedEntry> entries;
  entries.reserve(plains.size());
  for (size_t i = 0; i < plains.size(); ++i) {
    auto e = reseal(cipher, vault.file.entries[i], plains[i]);
    if (!e) return fail("重加密条目失败");
    entries.push_back(std::move(*e));
  }
  std::optional<EncryptedEntry> profile;
  if (profile_plain) {
    EncryptedEntry old = *vault.file.profile;
    old.id = Uuid::nil();
    profile = reseal(cipher, old, *profile_plain);
    if (!profile) return fail("重加密偏好档案失败");
  }
  auto kit = create_recovery_kit(recovery_code, keys->enc_key);
  if (!kit) return std::unexpected(std::move(kit.error()));

  vault.file.kdf = *params;
  vault.file.verifier = compute_verifier(*keys);
  vault.file.entries = std::move(entries);
  vault.file.profile = std::move(profile);
  vault.file.recovery = std::move(*kit);
  vault.keys = std::move(*keys);  // the old keys are overwritten; the moved-from ones zeroed
  vault.cipher = std::move(cipher);
  return save_vault_file(vault);
}

}  // namespace corvane
