// The ways back into a vault through the sync service: a new recovery code for the open vault, a new
// master password through the recovery code, and the wipe-and-start-over when both are lost.
//
// The recovery and the reset prepare the new vault.json beside the old one and move it in only after
// every cloud step has succeeded, with the old open vault closed first so it cannot save its keys over
// the new file. A failed cloud step is undone where it can be (the previous cloud copy put back), so a
// failure leaves local and cloud both old or both new; the error's message says which.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "sync/core.hpp"

namespace corvane {

struct RecoveryCodeReset {
  std::string recovery_code;
  bool pushed = false;  // the cloud copy now carries the new kit
};
// Endpoint check, signed in, a new kit in the open vault (saved), then one sync.
Result<RecoveryCodeReset> reset_recovery_code(SyncContext& ctx);

// Signs in with the new credential; false (and signed out locally) when that fails.
bool relogin_after_recovery(SyncContext& ctx, const std::string& email, const std::string& verifier);

struct MasterRecovery {
  bool logged_in = false;
  std::optional<std::filesystem::path> backup;  // where the replaced vault.json was kept
};
// The cloud copy opened with the recovery code and re-keyed under `new_master`; it becomes vault.json, the
// cloud copy, the account's credential and the open vault.
Result<MasterRecovery> recover_master_password(SyncContext& ctx, const std::string& email, const std::string& email_code,
                                     const std::string& recovery_code, const std::string& new_master);

struct CloudReset {
  std::string recovery_code;
  bool logged_in = false;
  std::optional<std::filesystem::path> backup;  // where the replaced vault.json was kept
  std::optional<std::string> note;              // said when the old cloud copy could not be read
};
// A new empty vault under `new_master` with a new recovery code replaces the cloud copy, the account's
// credential, vault.json and the open vault. An old cloud copy that cannot be read does not stop it.
Result<CloudReset> reset_cloud_vault(SyncContext& ctx, const std::string& email, const std::string& email_code,
                                     const std::string& new_master);

}  // namespace corvane
