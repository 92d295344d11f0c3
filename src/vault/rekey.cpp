/*
 * Re-encrypts a vault under a new master password. derive_new_keys does the slow work first: fresh
 * KDF parameters, keys from the new password, and a recovery kit sealing the new enc_key under the
 * given code. rekey_records opens every entry and the profile with the old cipher and reseals them
 * into a copy. rekey_vault applies this to an unlocked vault under the file lock and saves;
 * open_with_recovery_code and rekey_kit_opened serve a vault opened only by its recovery code.
 */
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
  // Each record gets a fresh random nonce but keeps its id and updated_at, so resealing does not
  // change the later-wins comparison of a merge.
  return EncryptedEntry{old.id, b64::encode(nonce), b64::encode(*sealed), old.updated_at};
}

struct Rekeyed {
  VaultFile file;
  DerivedKeys keys;
};

// The new keys and kit: the two key derivations (seconds), done before anything is locked.
struct NewKeys {
  KdfParams params;
  DerivedKeys keys;
  RecoveryKit kit;
};
Result<NewKeys> derive_new_keys(std::string_view new_master, std::string_view recovery_code) {
  auto params = new_kdf_params();
  if (!params) return std::unexpected(std::move(params.error()));
  auto keys = derive_keys(new_master, *params);
  if (!keys) return std::unexpected(std::move(keys.error()));
  auto kit = create_recovery_kit(recovery_code, keys->enc_key);
  if (!kit) return std::unexpected(std::move(kit.error()));
  return NewKeys{*params, std::move(*keys), std::move(*kit)};
}

// The file's records opened with `old_cipher` and resealed under the new keys; the input is not changed.
Result<Rekeyed> rekey_records(const VaultFile& src, const GcmCipher& old_cipher, NewKeys fresh) {
  std::vector<SecretBytes> plains;
  plains.reserve(src.entries.size());
  // Every record is opened before any is sealed: one that fails to open ends the rekey with its
  // error and nothing sealed.
  for (const auto& e : src.entries) {
    auto p = open_entry(old_cipher, e);
    if (!p) return std::unexpected(std::move(p.error()));
    plains.push_back(std::move(*p));
  }
  std::optional<SecretBytes> profile_plain;
  if (src.profile) {
    auto p = open_entry(old_cipher, *src.profile);
    if (!p) return std::unexpected(std::move(p.error()));
    profile_plain = std::move(*p);
  }

  GcmCipher cipher(fresh.keys.enc_key);
  Rekeyed out;
  // The copy carries the file's other fields over; entries, profile, kdf, verifier and recovery
  // are then replaced.
  out.file = src;
  out.file.entries.clear();
  out.file.entries.reserve(plains.size());
  for (size_t i = 0; i < plains.size(); ++i) {
    auto e = reseal(cipher, src.entries[i], plains[i]);
    if (!e) return fail("重加密条目失败");
    out.file.entries.push_back(std::move(*e));
  }
  out.file.profile.reset();
  if (profile_plain) {
    EncryptedEntry old = *src.profile;
    // The profile goes back under the nil id, the id a merge requires of a profile.
    old.id = Uuid::nil();
    out.file.profile = reseal(cipher, old, *profile_plain);
    if (!out.file.profile) return fail("重加密偏好档案失败");
  }
  out.file.kdf = fresh.params;
  out.file.verifier = compute_verifier(fresh.keys);
  out.file.recovery = std::move(fresh.kit);
  out.keys = std::move(fresh.keys);
  return out;
}

}  // namespace

Result<void> rekey_vault(UnlockedVault& vault, std::string_view new_master, std::string_view recovery_code) {
  auto fresh = derive_new_keys(new_master, recovery_code);
  if (!fresh) return std::unexpected(std::move(fresh.error()));
  // The records are resealed from the file as it stands under the lock.
  auto lock = lock_vault_file(vault);
  if (!lock) return std::unexpected(std::move(lock).error());
  auto r = rekey_records(vault.file, vault.cipher, std::move(*fresh));
  if (!r) return std::unexpected(std::move(r.error()));
  // The vault is changed only after rekey_records succeeds, so a failed derivation, lock or reseal
  // leaves it as it was.
  vault.file = std::move(r->file);
  vault.cipher = GcmCipher(r->keys.enc_key);
  vault.keys = std::move(r->keys);  // the old keys are overwritten; the moved-from ones zeroed
  return save_vault_file(vault);
}

Result<KitOpenedVault> open_with_recovery_code(VaultFile file, std::string_view code) {
  if (!file.recovery) return fail("云端数据未包含恢复套件");
  auto keys = open_recovery_kit(*file.recovery, code);
  if (!keys) return std::unexpected(std::move(keys.error()));
  GcmCipher cipher(keys->enc_key);  // the pair is dropped (and wiped) here: only the cipher goes on
  return KitOpenedVault{std::move(file), std::move(cipher)};
}

// Unlike rekey_vault, no lock is taken and the kit-opened vault is not changed; the result is
// built by new_unlocked_vault from the resealed copy.
Result<UnlockedVault> rekey_kit_opened(const KitOpenedVault& vault, std::filesystem::path path,
                                       std::string_view new_master, std::string_view recovery_code) {
  auto fresh = derive_new_keys(new_master, recovery_code);
  if (!fresh) return std::unexpected(std::move(fresh.error()));
  auto r = rekey_records(vault.file, vault.cipher, std::move(*fresh));
  if (!r) return std::unexpected(std::move(r.error()));
  return new_unlocked_vault(std::move(path), std::move(r->file), std::move(r->keys));
}

}  // namespace corvane
