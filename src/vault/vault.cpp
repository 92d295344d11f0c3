/*
 * Seals and opens the vault's records through the open vault's GcmCipher. encrypt_entry draws a
 * fresh random nonce for each record and stores nonce and ciphertext as base64 with the sealing
 * time, and open_entry reverses that for any cipher. Host entries and the profile sit on top of
 * these as JSON text: encrypt_host and seal_profile serialise and then seal, while decrypt_host
 * and open_profile open and then read. put_host changes memory only; upsert_host runs it inside
 * change_vault, so the change is made under the lock over the caught-up file and then saved.
 */
#include "vault/vault.hpp"

#include <algorithm>

#include "crypto/base64.hpp"

namespace corvane {

// The cipher is keyed from keys.enc_key before keys is moved into the vault. stamp starts empty,
// so the vault's first catch_up_vault reloads the file unless the caller sets a stamp, as
// unlock_vault_file does.
UnlockedVault new_unlocked_vault(std::filesystem::path path, VaultFile file, DerivedKeys keys) {
  GcmCipher cipher(keys.enc_key);
  return UnlockedVault{std::move(path), std::move(keys), std::move(cipher), std::move(file), std::nullopt, 0};
}

Result<EncryptedEntry> encrypt_entry(const UnlockedVault& vault, const Uuid& id, std::span<const uint8_t> plaintext) {
  std::array<uint8_t, kNonceLen> nonce{};
  // A nonce that cannot be drawn fails the seal, so the zero-filled array is never used as a
  // nonce.
  if (!fill_random(nonce)) return fail("加密条目失败");
  auto sealed = vault.cipher.seal(nonce, plaintext);
  if (!sealed) return fail("加密条目失败");
  // updated_at is the time of sealing, so every reseal moves it forward.
  return EncryptedEntry{id, b64::encode(nonce), b64::encode(*sealed), unix_time_ms()};
}

Result<SecretBytes> decrypt_entry(const UnlockedVault& vault, const EncryptedEntry& entry) {
  return open_entry(vault.cipher, entry);
}

Result<SecretBytes> open_entry(const GcmCipher& cipher, const EncryptedEntry& entry) {
  auto nonce = b64::decode(entry.nonce);
  // Each decoding failure keeps the decoder's own error and adds the record's id as context.
  if (!nonce) return std::unexpected(Error(nonce.error()).context("nonce 解码失败: " + entry.id.to_string()));
  auto ct = b64::decode(entry.ct);
  if (!ct) return std::unexpected(Error(ct.error()).context("密文解码失败: " + entry.id.to_string()));
  // The fixed-extent span below needs exactly kNonceLen bytes, so any other decoded length is
  // refused first.
  if (nonce->size() != kNonceLen) {
    return std::unexpected(Error("invalid nonce length " + std::to_string(nonce->size()))
                               .context("nonce 解码失败: " + entry.id.to_string()));
  }
  auto plain = cipher.open(std::span<const uint8_t, kNonceLen>(nonce->data(), kNonceLen), *ct);
  // A wrong key and damaged data give the same error; the caller cannot tell them apart.
  if (!plain) return fail("解密失败（密钥不匹配或数据损坏）");
  return std::move(*plain);
}

namespace {

// Views the string's bytes without copying, so the span is valid only while the string lives.
std::span<const uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Serialised plaintext holds secrets; zero it once sealed.
struct WipedText {
  std::string text;
  ~WipedText() {
    wipe_text(text);
  }
};

}  // namespace

Result<EncryptedEntry> encrypt_host(const UnlockedVault& vault, const HostEntry& entry) {
  // The serialised text is wiped on every return path, including a failed seal.
  WipedText plain{host_entry_to_json(entry)};
  return encrypt_entry(vault, entry.id, as_bytes(plain.text));
}

Result<HostEntry> decrypt_host(const UnlockedVault& vault, const EncryptedEntry& entry) {
  auto plain = decrypt_entry(vault, entry);
  if (!plain) return std::unexpected(std::move(plain.error()));
  auto host = read_host_entry(plain->view());
  if (!host) return fail(std::move(host.error()));
  // A record moved under another entry's id must not open as that entry.
  if (host->id != entry.id) return fail("条目 ID 不匹配: " + entry.id.to_string());
  // The record's updated_at, set by encrypt_entry, replaces whatever the plaintext carried.
  host->updated_at = entry.updated_at;
  return std::move(*host);
}

Result<HostEntry> get_host(const UnlockedVault& vault, const Uuid& id) {
  // Linear scan: if ids are duplicated, only the first record is ever returned.
  for (const auto& e : vault.file.entries) {
    if (e.id == id) return decrypt_host(vault, e);
  }
  return fail("条目不存在: " + id.to_string());
}

Result<void> put_host(UnlockedVault& vault, HostEntry entry) {
  entry.updated_at = unix_time_ms();
  auto sealed = encrypt_host(vault, entry);
  if (!sealed) return std::unexpected(std::move(sealed.error()));
  auto& entries = vault.file.entries;
  // Matching is by id only, and a replaced entry keeps its position in the array.
  auto it = std::find_if(entries.begin(), entries.end(), [&](const EncryptedEntry& e) { return e.id == entry.id; });
  if (it != entries.end()) {
    *it = std::move(*sealed);
  } else {
    entries.push_back(std::move(*sealed));
  }
  return {};
}

Result<void> upsert_host(UnlockedVault& vault, HostEntry entry) {
  // entry is moved into put_host from inside the callback, which change_vault calls at most once.
  return change_vault(vault, [&](UnlockedVault& v) { return put_host(v, std::move(entry)); });
}

Result<void> seal_profile(UnlockedVault& vault, const Profile& profile) {
  auto sealed = encrypt_entry(vault, Uuid::nil(), as_bytes(profile_to_json(profile)));
  if (!sealed) return std::unexpected(std::move(sealed.error()));
  vault.file.profile = std::move(*sealed);
  return {};
}

Profile open_profile(const UnlockedVault& vault) {
  // A missing profile, a record that will not open, and text that will not read all fall back to
  // default_profile, so no profile error ever reaches the caller.
  if (!vault.file.profile) return default_profile();
  auto plain = decrypt_entry(vault, *vault.file.profile);
  if (!plain) return default_profile();
  auto p = read_profile(plain->view());
  return p ? std::move(*p) : default_profile();
}

}  // namespace corvane
