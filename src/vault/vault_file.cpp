// vault.json: the two layouts, saving and loading.
#include <nlohmann/json.hpp>

#include "json/writer.hpp"
#include "platform/files.hpp"
#include "platform/paths.hpp"
#include "vault/records.hpp"
#include "vault/vault.hpp"

namespace corvane {

using json::Absent;
using json::Deserializer;
using json::FieldSpec;
using json::Res;

namespace {

// The UINT32_MAX bound given to the reader is what keeps the narrowing cast below from dropping
// bits.
Res<uint32_t> read_u32(Deserializer& d) {
  auto v = d.read_unsigned(UINT32_MAX, "u32");
  if (!v) return std::unexpected(std::move(v).error());
  return static_cast<uint32_t>(*v);
}

Res<uint64_t> read_u64(Deserializer& d) { return d.read_unsigned(UINT64_MAX, "u64"); }

// Exactly 32 elements are read, each bounded to a byte. An array of 31 elements runs out at n = 31
// and fails with the invalid-length text for that index.
Res<std::array<uint8_t, 32>> read_salt(Deserializer& d) {
  std::array<uint8_t, 32> salt{};
  auto r = d.read_seq("an array of length 32", [&](json::SeqAccess& s) -> Res<void> {
    for (size_t n = 0; n < salt.size(); ++n) {
      auto e = s.next_element();
      if (!e) return std::unexpected(std::move(e).error());
      if (!*e) return json::read_fail(json::invalid_length_text(n, "an array of length 32"));
      auto b = (*e)->read_unsigned(UINT8_MAX, "u8");
      if (!b) return std::unexpected(std::move(b).error());
      salt[n] = static_cast<uint8_t>(*b);
    }
    return {};
  });
  if (!r) return std::unexpected(std::move(r).error());
  return salt;
}

// The salt is written as an array of byte numbers, the form read_salt reads back.
Json kdf_json(const KdfParams& k) {
  Json salt = Json::array();
  for (uint8_t b : k.salt) salt.push_back(b);
  return Json{{"salt", std::move(salt)}, {"m_cost", k.m_cost}, {"t_cost", k.t_cost}, {"p_cost", k.p_cost}};
}

Json entry_json(const EncryptedEntry& e) {
  return Json{{"id", e.id.to_string()}, {"nonce", e.nonce}, {"ct", e.ct}, {"updated_at", e.updated_at}};
}

// profile and recovery are left out when empty. read_vault_file accepts their absence through
// Absent::Default, so both layouts read back to an equal VaultFile.
Json vault_json(const VaultFile& f) {
  Json entries = Json::array();
  for (const auto& e : f.entries) entries.push_back(entry_json(e));
  Json j{{"version", f.version}, {"kdf", kdf_json(f.kdf)}, {"verifier", f.verifier}, {"entries", std::move(entries)}};
  if (f.profile) j["profile"] = entry_json(*f.profile);
  if (f.recovery) {
    const auto& r = *f.recovery;
    j["recovery"] = Json{{"version", r.version}, {"kdf", kdf_json(r.kdf)}, {"verifier", r.verifier},
                         {"nonce", r.nonce}, {"wrapped_key", r.wrapped_key}, {"updated_at", r.updated_at}};
  }
  return j;
}

}  // namespace

Res<KdfParams> read_kdf_params(Deserializer& d) {
  // The order of this table fixes the index i given to the callback: 0 is salt and 3 is p_cost,
  // which the switch reaches through default.
  static constexpr FieldSpec kFields[] = {{"salt"}, {"m_cost"}, {"t_cost"}, {"p_cost"}};
  KdfParams k;
  auto r = json::read_record(d, "struct KdfParams", kFields, [&](size_t i, Deserializer& v) -> Res<void> {
    switch (i) {
      case 0: return json::store(k.salt, read_salt(v));
      case 1: return json::store(k.m_cost, read_u32(v));
      case 2: return json::store(k.t_cost, read_u32(v));
      // default covers index 3 only, as the table has four fields.
      default: return json::store(k.p_cost, read_u32(v));
    }
  });
  if (!r) return std::unexpected(std::move(r).error());
  return k;
}

Res<EncryptedEntry> read_encrypted_entry(Deserializer& d) {
  // Index 3 (updated_at) falls to default, so the four cases match the four fields.
  static constexpr FieldSpec kFields[] = {{"id"}, {"nonce"}, {"ct"}, {"updated_at"}};
  EncryptedEntry e;
  auto r = json::read_record(d, "struct EncryptedEntry", kFields, [&](size_t i, Deserializer& v) -> Res<void> {
    switch (i) {
      case 0: return json::store(e.id, read_uuid(v));
      case 1: return json::store(e.nonce, v.read_string());
      case 2: return json::store(e.ct, v.read_string());
      default: return json::store(e.updated_at, read_u64(v));
    }
  });
  if (!r) return std::unexpected(std::move(r).error());
  return e;
}

Res<RecoveryKit> read_recovery_kit(Deserializer& d) {
  // Indices 0 to 5 follow this order; index 5 (updated_at) is the switch's default.
  static constexpr FieldSpec kFields[] = {{"version"}, {"kdf"},         {"verifier"},
                                          {"nonce"},   {"wrapped_key"}, {"updated_at"}};
  RecoveryKit k;
  auto r = json::read_record(d, "struct RecoveryKit", kFields, [&](size_t i, Deserializer& v) -> Res<void> {
    switch (i) {
      case 0: return json::store(k.version, read_u32(v));
      case 1: return json::store(k.kdf, read_kdf_params(v));
      case 2: return json::store(k.verifier, v.read_string());
      case 3: return json::store(k.nonce, v.read_string());
      case 4: return json::store(k.wrapped_key, v.read_string());
      default: return json::store(k.updated_at, read_u64(v));
    }
  });
  if (!r) return std::unexpected(std::move(r).error());
  return k;
}

Res<VaultFile> read_vault_file(Deserializer& d) {
  // profile and recovery may be missing, null, or left off the end of the array form.
  static constexpr FieldSpec kFields[] = {{"version"}, {"kdf"}, {"verifier"}, {"entries"},
                                          {"profile", Absent::Default}, {"recovery", Absent::Default}};
  VaultFile f;
  auto r = json::read_record(d, "struct VaultFile", kFields, [&](size_t i, Deserializer& v) -> Res<void> {
    switch (i) {
      case 0: return json::store(f.version, read_u32(v));
      case 1: return json::store(f.kdf, read_kdf_params(v));
      case 2: return json::store(f.verifier, v.read_string());
      // Each element of entries goes through read_encrypted_entry; an error in any element fails
      // the whole file.
      case 3: return json::store(f.entries, json::read_vec<EncryptedEntry>(v, [](Deserializer& x) { return read_encrypted_entry(x); }));
      // Absent, null or present: only the present form is run through read_encrypted_entry.
      case 4: return json::store(f.profile, json::read_optional<EncryptedEntry>(v, [](Deserializer& x) { return read_encrypted_entry(x); }));
      default: return json::store(f.recovery, json::read_optional<RecoveryKit>(v, [](Deserializer& x) { return read_recovery_kit(x); }));
    }
  });
  if (!r) return std::unexpected(std::move(r).error());
  return f;
}

// Only the error's text is kept; per the header, the reader's position is already part of it.
Result<VaultFile> parse_vault_file(std::string_view text) {
  auto r = json::parse_text(text, [](Deserializer& d) { return read_vault_file(d); });
  if (!r) return fail(r.error().text());
  return std::move(*r);
}

// Both layouts come from the same vault_json tree, so they differ only in whitespace.
std::string vault_file_to_pretty(const VaultFile& file) {
  return json::pretty(vault_json(file));
}

std::string vault_file_to_compact(const VaultFile& file) {
  return json::compact(vault_json(file));
}

std::filesystem::path vault_file_path() { return platform::settings_file("vault.json"); }

Result<void> save_vault_file(UnlockedVault& vault) {
  // Saves the pretty layout. The stamp is refreshed only after a successful write, so after a
  // failed save the vault keeps the stamp of the file it last read or wrote.
  auto r = platform::write_settings_file(vault.path, vault_file_to_pretty(vault.file), platform::Replace::Atomic);
  // If the metadata cannot be read, stamp becomes empty, and the next catch_up_vault reloads the
  // file this save just wrote.
  if (r) vault.stamp = platform::file_stamp(vault.path);
  return r;
}

Result<VaultFile> load_vault_file(const std::filesystem::path& path, platform::FileStamp* stamp) {
  // The read is capped at kMaxSettingsFileBytes, and stamp is filled by the same read, so it
  // describes the bytes that are parsed.
  auto text = platform::read_text_file(path, platform::kMaxSettingsFileBytes, stamp);
  if (!text) return std::unexpected(std::move(text.error()).context("读取 Vault 失败: " + path.string()));
  auto file = parse_vault_file(*text);
  if (!file) return std::unexpected(std::move(file.error()).context("Vault 文件格式损坏"));
  return file;
}

Result<UnlockedVault> new_vault(std::string_view master, const std::filesystem::path& path) {
  // Each new vault gets fresh KDF parameters; the verifier is computed from the derived keys, so a
  // later unlock can check a password against it.
  auto params = new_kdf_params();
  if (!params) return std::unexpected(std::move(params.error()));
  auto keys = derive_keys(master, *params);
  if (!keys) return std::unexpected(std::move(keys.error()));
  VaultFile file;
  file.version = 1;
  file.kdf = *params;
  file.verifier = compute_verifier(*keys);
  return new_unlocked_vault(path, std::move(file), std::move(*keys));
}

Result<UnlockedVault> create_vault(std::string_view master, const std::filesystem::path& path) {
  auto vault = new_vault(master, path);
  if (!vault) return vault;
  // If the save fails, the new in-memory vault is dropped and only the save's error is returned.
  if (auto saved = save_vault_file(*vault); !saved) return std::unexpected(std::move(saved.error()));
  return vault;
}

Result<UnlockedVault> unlock_vault_file(const std::filesystem::path& path, std::string_view master) {
  platform::FileStamp stamp;
  // The stamp comes from this read, so the first catch-up sees no outside change until another
  // process writes.
  auto file = load_vault_file(path, &stamp);
  if (!file) return std::unexpected(std::move(file.error()));
  auto keys = derive_keys(master, file->kdf);
  if (!keys) return std::unexpected(std::move(keys.error()));
  // The verifier check is the only test of the password; a wrong one fails before any record is
  // opened.
  if (!verifiers_equal(compute_verifier(*keys), file->verifier)) return fail("主密码错误");
  auto vault = new_unlocked_vault(path, std::move(*file), std::move(*keys));
  vault.stamp = stamp;
  return vault;
}

Result<void> catch_up_vault(UnlockedVault& vault) {
  auto now = platform::file_stamp(vault.path);
  // Unreadable metadata or an unchanged stamp returns at once and touches nothing. An empty vault
  // stamp never equals a present one, so it always forces a reload.
  if (!now || now == vault.stamp) return {};
  platform::FileStamp stamp;
  auto file = load_vault_file(vault.path, &stamp);
  if (!file) return std::unexpected(std::move(file).error());
  // Other keys are detected by the verifier alone. On a mismatch, neither the file nor the stamp
  // of the vault changes.
  if (!verifiers_equal(file->verifier, vault.file.verifier))
    return std::unexpected(Error::from_coded(CodedError{kVaultChangedCode, kVaultChangedText, 0}));
  // The file on disk replaces the whole in-memory file, so any change made since the last save is
  // dropped. This is why change_vault catches up before it applies the change.
  vault.file = std::move(*file);
  vault.stamp = stamp;
  // Counts only reloads that pass the verifier check.
  ++vault.outside_changes;
  return {};
}

namespace {

// One lock serves every vault file of a folder: vault.json and the staged copies that replace it.
Result<platform::SettingsLock> lock_vault_folder(const std::filesystem::path& path) {
  // The lock name is built from the folder, not from path's file name: a vault at /x/staged.json
  // still locks /x/vault.json.
  return platform::SettingsLock::acquire(path.parent_path() / "vault.json");
}

}  // namespace

Result<platform::SettingsLock> lock_vault_file(UnlockedVault& vault) {
  auto lock = lock_vault_folder(vault.path);
  if (!lock) return lock;
  // If the catch-up fails, its error is returned and the lock is dropped with this scope.
  if (auto r = catch_up_vault(vault); !r) return std::unexpected(std::move(r).error());
  return lock;
}

Result<void> change_vault(UnlockedVault& vault, const std::function<Result<void>(UnlockedVault&)>& change) {
  auto lock = lock_vault_folder(vault.path);
  // Errors that is_settings_lock_refusal marks (for example a busy lock) stop before any change.
  // Other lock errors fall through, and the change is still made in memory.
  if (!lock && platform::is_settings_lock_refusal(lock.error())) return std::unexpected(std::move(lock).error());
  // Catch-up happens only under the lock. Without a lock, the change is applied to the vault as it
  // stands in memory.
  if (lock) {
    if (auto r = catch_up_vault(vault); !r) return r;
  }
  // An error from change returns before the save, with the vault left as change left it.
  if (auto r = change(vault); !r) return r;
  // A lock file that could not be made: the save could not be made either.
  if (!lock) return std::unexpected(std::move(lock).error());
  return save_vault_file(vault);
}

}  // namespace corvane
