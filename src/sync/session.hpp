// Joining the sync account: registration with a first sync, sign-in with the open vault's credential,
// the account and its devices, and the sign-in of a new device from the cloud copy and the master password.
// The network calls run on clients made for the call; the shared state's locks are taken one at a time
// for short sections and never across a request.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "platform/files.hpp"
#include "vault/merge.hpp"
#include "sync/account.hpp"
#include "sync/core.hpp"

namespace corvane {

// A client of the context's endpoint without token or fingerprint.
Result<SyncClient> fresh_sync_client(const SyncContext& ctx);

// The open vault's verifier, or the coded "VAULT_LOCKED" / "请先解锁 Vault".
Result<std::string> unlocked_vault_verifier(SyncContext& ctx);

// Stores the signed-in client and writes server, e-mail, token and fingerprint to the settings (a failed
// save of sync.json is ignored: the session holds for this run). Settings lock before client lock.
void adopt_sync_session(SyncContext& ctx, const std::string& email, SyncClient client);

struct Registration {
  AccountView account;
  std::string recovery_code;
  bool recovery_pushed = false;  // the cloud copy now carries the new recovery kit
};
// Endpoint check, the vault's credential, register, sign-in, a new recovery code, a first sync.
// A failure after the sign-in leaves the device signed in.
Result<Registration> register_device(SyncContext& ctx, const std::string& email, const std::string& email_code);
// The same without a code, recovery code or sync.
Result<AccountView> login_device(SyncContext& ctx, const std::string& email);

// The signed-in account ("NOT_LOGGED_IN" when there is none).
Result<AccountView> signed_in_account(SyncContext& ctx);
// Removes a device from the account; removing this device's own key signs this device out.
Result<void> unbind_device(SyncContext& ctx, const std::string& device_key);

enum class NewDeviceMode : uint8_t { Overwrite, Merge, Incremental };
// Lower-cased, then one of "overwrite", "merge", "incremental"; anything else (or none) is Overwrite.
NewDeviceMode parse_new_device_mode(const std::optional<std::string>& text);
const char* new_device_mode_name(NewDeviceMode m);

struct NewDeviceSignIn {
  AccountView account;
  NewDeviceMode mode_used = NewDeviceMode::Overwrite;
  std::optional<MergeReport> merge_report;
  bool skipped = false;
  // Where the replaced vault.json was kept, when the cloud copy replaced one.
  std::optional<std::filesystem::path> backup;
};
// Joins an account that keeps a cloud copy: the copy is fetched with an e-mail code, opened with the master
// password and, by the mode, replaces vault.json, is merged into it, or is skipped when unchanged since the
// last sync; the result becomes the open vault and the device signs in with its credential. vault.json is
// written only after the sign-in succeeded, under its lock (install_vault): a merge is made into the file
// as it then stands, and a file replaced whole is first kept byte for byte as "vault.json.bak-<unix ms>".
Result<NewDeviceSignIn> sign_in_new_device(SyncContext& ctx, const std::string& email, const std::string& email_code,
                                           const std::string& master, NewDeviceMode mode);

// The file a prepared vault is written to beside vault.json before it is moved in.
std::filesystem::path staging_path(const std::filesystem::path& vault_path, uint64_t now);
void drop_staged(const std::filesystem::path& staged);
// Removes the staged files in `dir` that flows cut off before their end left ("vault.staged-<ms>.json");
// a live flow holds its own, which stays.
void remove_left_staged_vaults(const std::filesystem::path& dir);

// What a flow puts in place of vault.json at its end. Whatever it prepared earlier (network waits and key
// derivations lie between), the content is decided under vault.json's lock from the file as it then stands.
struct VaultInstall {
  UnlockedVault vault;  // becomes the open vault, for vault.json
  // A replacement on purpose: this prepared file is moved over vault.json whole (stage_vault), held until
  // the flow ends.
  std::optional<std::filesystem::path> staged;
  std::optional<platform::FileHold> staged_hold;
  // A merge instead: this cloud copy is merged into vault.json as it stands under the lock. `vault` holds
  // the file as read when the flow began (its stamp), and its keys; a file saved since with the same keys
  // is merged into instead, one under other keys refuses with VAULT_CHANGED.
  std::optional<std::string> merge_cloud;
  // Where vault.json was last kept, and the stamp of the file copied: a copy of the very file replaced is
  // not made twice. Filled in by back_up_vault_file and install_vault.
  std::optional<std::filesystem::path> backup;
  std::optional<platform::FileStamp> backup_of;
  std::optional<MergeReport> merge_report;  // the merge install_vault made
};

// Writes `vault` to `staged` as the replacement that install_vault moves in; the save's error.
Result<VaultInstall> stage_vault(UnlockedVault vault, const std::filesystem::path& staged);

// Keeps vault.json as "vault.json.bak-<ms>" when it exists, under its lock; nothing without a file.
// "备份本地 Vault 失败，未做任何更改: {}" (coded UNKNOWN) when the copy cannot be made.
Result<void> back_up_vault_file(VaultInstall& in, uint64_t now);

// Under the vault lock and vault.json's lock: makes the merge, or keeps the file that the staged copy is
// about to replace (unless `backup_of` already is that file) and moves the staged copy in; then `vault`
// becomes the open vault in place of the old one, which is dropped first so nothing saves the old keys over
// the new file. A failure leaves the old vault open and vault.json as it was.
Result<void> install_vault(SyncContext& ctx, VaultInstall& in, uint64_t now);

}  // namespace corvane
