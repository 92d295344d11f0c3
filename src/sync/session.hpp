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
// last sync; the result becomes the open vault and the device signs in with its credential. The new
// vault.json is staged and moved in only after the sign-in succeeded; the file it replaces is first kept
// byte for byte as "vault.json.bak-<unix ms>" beside it.
Result<NewDeviceSignIn> sign_in_new_device(SyncContext& ctx, const std::string& email, const std::string& email_code,
                                           const std::string& master, NewDeviceMode mode);

// The file a prepared vault is written to beside vault.json before it is moved in.
std::filesystem::path staging_path(const std::filesystem::path& vault_path, uint64_t now);
void drop_staged(const std::filesystem::path& staged);
// Keeps vault.json as "vault.json.bak-<ms>" when it exists; the copy's path, none without a file.
// "备份本地 Vault 失败，未做任何更改: {}" (coded UNKNOWN) when the copy cannot be made.
Result<std::optional<std::filesystem::path>> back_up_vault_file(uint64_t now);
// Closes the open vault and moves the staged file (when there is one) over vault.json, then opens `vault`
// for vault.json. The old vault is dropped first, under the vault lock, so nothing saves the old keys over
// the new file; a failed move leaves the old vault open and vault.json as it was.
Result<void> install_staged(SyncContext& ctx, const std::optional<std::filesystem::path>& staged, UnlockedVault vault);

}  // namespace corvane
