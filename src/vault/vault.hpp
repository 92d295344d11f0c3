// The vault file and the open vault: records, reading, writing, saving, sealing and host entries.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "core/host.hpp"
#include "core/profile.hpp"
#include "core/uuid.hpp"
#include "crypto/keys.hpp"
#include "crypto/sealing.hpp"
#include "platform/files.hpp"

namespace corvane {

// One sealed record: a host entry under its own id, or the profile under the nil UUID.
struct EncryptedEntry {
  Uuid id;
  std::string nonce;  // padded base64 of the 12-byte nonce
  std::string ct;     // padded base64 of ciphertext + 16-byte tag
  uint64_t updated_at = 0;
  bool operator==(const EncryptedEntry&) const = default;
};

// The vault's enc_key sealed under keys of the recovery code.
struct RecoveryKit {
  uint32_t version = 1;
  KdfParams kdf;
  std::string verifier;
  std::string nonce;
  std::string wrapped_key;
  uint64_t updated_at = 0;
  bool operator==(const RecoveryKit&) const = default;
};

// The content of vault.json and of the cloud copy.
struct VaultFile {
  uint32_t version = 1;
  KdfParams kdf;
  std::string verifier;
  std::vector<EncryptedEntry> entries;
  std::optional<EncryptedEntry> profile;
  std::optional<RecoveryKit> recovery;
  bool operator==(const VaultFile&) const = default;
};

// The open vault. Its keys are zeroed when it is dropped.
struct UnlockedVault {
  std::filesystem::path path;
  DerivedKeys keys;
  GcmCipher cipher;
  VaultFile file;
  // The file as this vault last read or wrote it; another window's save leaves the file on disk unlike it.
  std::optional<platform::FileStamp> stamp;
  // How many saves of other processes this vault has taken in since it was opened.
  uint64_t outside_changes = 0;
};

// ---- keys and sealing ----

// Keys the cipher with keys.enc_key; looks at nothing in the file.
UnlockedVault new_unlocked_vault(std::filesystem::path path, VaultFile file, DerivedKeys keys);

// Seals under a fresh nonce, updated_at = now. Error: "加密条目失败".
Result<EncryptedEntry> encrypt_entry(const UnlockedVault& vault, const Uuid& id, std::span<const uint8_t> plaintext);
// Errors: "nonce 解码失败: {id}", "密文解码失败: {id}" (decoder error below), "解密失败（密钥不匹配或数据损坏）".
Result<SecretBytes> decrypt_entry(const UnlockedVault& vault, const EncryptedEntry& entry);
// The same with any cipher.
Result<SecretBytes> open_entry(const GcmCipher& cipher, const EncryptedEntry& entry);

// ---- the file ----

// settings_dir()/vault.json
std::filesystem::path vault_file_path();

// Strict reader of vault.json or a cloud copy. The error is the JSON reader's text with its position.
Result<VaultFile> parse_vault_file(std::string_view text);

// Pretty layout of vault.json (two-space indent, no final line feed) and the compact cloud copy.
std::string vault_file_to_pretty(const VaultFile& file);
std::string vault_file_to_compact(const VaultFile& file);
inline std::string vault_file_to_json(const UnlockedVault& vault) { return vault_file_to_compact(vault.file); }

// Replaces vault.json through a temp file of its own (0600, fsync, rename, fsync of the folder) and notes
// the new file's stamp. Error: the OS error text.
Result<void> save_vault_file(UnlockedVault& vault);

// Reads vault.json whole and parses it: "读取 Vault 失败: {path}" or "Vault 文件格式损坏". `stamp`, when given,
// receives the stamp of the file that was read.
Result<VaultFile> load_vault_file(const std::filesystem::path& path, platform::FileStamp* stamp = nullptr);

// A new empty vault for `master` (the key derivation, seconds), for `path` but not saved.
Result<UnlockedVault> new_vault(std::string_view master, const std::filesystem::path& path);
// new_vault, saved at `path`: the derivation's or the save's error.
Result<UnlockedVault> create_vault(std::string_view master, const std::filesystem::path& path);

// ---- another window on the same settings folder ----

// The refusal when vault.json no longer opens with the open vault's keys (another window re-keyed or
// re-created it): nothing is written until the vault is locked and unlocked again.
inline constexpr const char* kVaultChangedCode = "VAULT_CHANGED";
inline constexpr const char* kVaultChangedText = "Vault 已在另一个窗口中更改，请锁定后重新解锁";

// The refusal of a creation that was asked for only while no vault.json exists, when another window made one.
inline constexpr const char* kVaultExistsText = "另一个窗口已创建 Vault，请用它的主密码解锁";

// Takes in vault.json when another process saved it since this vault last read or wrote it (its stamp
// decides, so an unchanged file costs one stat). A file whose metadata cannot be read leaves the vault as
// it is (the next save writes it again); one that cannot be read or parsed fails with its load error; one
// under other keys with VAULT_CHANGED. Writes nothing.
Result<void> catch_up_vault(UnlockedVault& vault);

// vault.json locked against every other writer ("vault.json.lock" in the vault's folder, which also covers
// the staged copies there), and the vault caught up with it: hold the lock across a change and its save,
// so that the change is made over the file as it stands.
Result<platform::SettingsLock> lock_vault_file(UnlockedVault& vault);

// One change of the open vault, saved: lock, catch up, `change` (memory only; an error from it leaves the
// vault as it was and writes nothing), save. A lock that stays busy, or a file that cannot be caught up
// with, refuses before any change, as does a lock file that cannot be opened or locked. When the lock
// file cannot even be made, neither can the save: the change stays in memory as after a failed save, and
// that error is returned.
Result<void> change_vault(UnlockedVault& vault, const std::function<Result<void>(UnlockedVault&)>& change);

// load_vault_file, then derive with the file's kdf ("KDF 失败: {}") and compare verifiers ("主密码错误").
Result<UnlockedVault> unlock_vault_file(const std::filesystem::path& path, std::string_view master);

// ---- host entries ----

// Compact JSON of the entry sealed under entry.id. Error: "加密条目失败".
Result<EncryptedEntry> encrypt_host(const UnlockedVault& vault, const HostEntry& entry);
// Opens and reads one entry; the result carries the sealed record's updated_at. The inner id must match
// the record's ("条目 ID 不匹配: {id}"); reading errors are the JSON reader's texts unchanged.
Result<HostEntry> decrypt_host(const UnlockedVault& vault, const EncryptedEntry& entry);
// First entry with that id: "条目不存在: {id}".
Result<HostEntry> get_host(const UnlockedVault& vault, const Uuid& id);
// Stamps updated_at, seals, replaces the first entry with that id (or appends); memory only.
Result<void> put_host(UnlockedVault& vault, HostEntry entry);
// put_host as one change_vault.
Result<void> upsert_host(UnlockedVault& vault, HostEntry entry);

// ---- the appearance profile, sealed under the nil UUID ----

// Seals the profile's compact text into file.profile (not saved). Error: "加密条目失败".
Result<void> seal_profile(UnlockedVault& vault, const Profile& profile);
// The stored profile, or the default one when there is none or it cannot be opened or read.
Profile open_profile(const UnlockedVault& vault);

}  // namespace corvane
