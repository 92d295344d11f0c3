#include "sync/recovery_flow.hpp"

#include "vault/recovery.hpp"
#include "vault/rekey.hpp"
#include "platform/files.hpp"
#include "sync/account.hpp"
#include "sync/session.hpp"
#include "sync/settings.hpp"

namespace corvane {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kBothOld = "（本地与云端均未改变）";
constexpr std::string_view kBothNewOldLogin = "（本地与云端已换用新主密码，但登录凭证未更新，请重新找回）";
constexpr std::string_view kCloudNewLocalFailed = "（云端已换用新主密码，本地 Vault 写入失败，请重新找回）";
constexpr std::string_view kLocalOldCloudUnknown = "（本地未改变；上传没有得到答复，云端是否已换用新数据未知，请稍后重新找回）";
constexpr std::string_view kPriorUnreadable = "云端原有数据无法读取，已直接重置";

// The error with a note on what it left, its code kept.
Error noting(Error e, std::string_view state) {
  if (const auto& c = e.coded()) return sync_error_from_code(c->code, c->message + std::string(state), c->status);
  return Error(e.message() + std::string(state));
}

Error coded(std::string code, std::string message) { return sync_error_from_code(std::move(code), std::move(message)); }

size_t code_points(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

Result<void> check_new_master(const std::string& new_master) {
  if (code_points(new_master) < 8) return std::unexpected(coded("WEAK_PASSWORD", "新主密码至少需要 8 个字符"));
  return {};
}

// A client holding a recovery token for the e-mail code.
Result<SyncClient> recovery_client(SyncContext& ctx, const std::string& email, const std::string& email_code) {
  auto client = fresh_sync_client(ctx);
  if (!client) return std::unexpected(std::move(client).error());
  // Before the e-mail code is spent: a device whose clock is off changes nothing.
  if (auto clock = probe_service_clock(*client); !clock) return std::unexpected(std::move(clock).error());
  if (auto v = recover_verify(*client, email, email_code); !v) return std::unexpected(std::move(v).error());
  return client;
}

// The cloud copy as it stood before a recovery step, to put back should a later step fail.
struct PriorCloud {
  bool readable = true;               // false: nothing that could be put back
  std::optional<PullResponse> copy;   // none: there was no copy
};

Result<void> restore_cloud(const SyncClient& client, const PriorCloud& prior) {
  if (!prior.readable) return fail("云端原有数据无法读取，无从恢复");
  if (prior.copy)
    return recover_push(client, prior.copy->vault_blob, static_cast<uint64_t>(std::max<int64_t>(prior.copy->updated_at, 0)));
  return recover_delete(client);
}

// Puts the vault into the cloud and sets the credential. When setting the credential fails, the cloud copy
// is put back as it was where it can be. A push that got no answer may have been stored: the cloud copy is
// read again before anything is said about it. Errors say what they left.
Result<void> replace_cloud(const SyncClient& client, const std::string& text, const std::string& verifier,
                           const PriorCloud& prior, bool& cloud_is_new, uint64_t now) {
  cloud_is_new = false;
  bool answered = true;
  if (auto p = recover_push(client, text, now, &answered); !p) {
    if (answered) return std::unexpected(noting(std::move(p).error(), kBothOld));
    auto again = recover_pull(client);
    if (!again) return std::unexpected(noting(std::move(p).error(), kLocalOldCloudUnknown));
    if (!*again || (*again)->vault_blob != text) return std::unexpected(noting(std::move(p).error(), kBothOld));
    // It was stored: carry on as if the answer had come.
  }
  auto set = recover_set_verifier(client, verifier);
  if (set) {
    cloud_is_new = true;
    return {};
  }
  if (restore_cloud(client, prior)) return std::unexpected(noting(std::move(set).error(), kBothOld));
  cloud_is_new = true;
  return std::unexpected(noting(std::move(set).error(), kBothNewOldLogin));
}

}  // namespace

Result<RecoveryCodeReset> reset_recovery_code(SyncContext& ctx) {
  if (auto c = check_sync_endpoint(ctx.endpoint); !c) return std::unexpected(std::move(c).error());
  auto client = require_sync_client(ctx);
  if (!client) return std::unexpected(std::move(client).error());
  // A kit dated by a clock that is off would lose to the kit it replaces, or outrank a later one.
  if (auto clock = probe_service_clock(*client); !clock) return std::unexpected(std::move(clock).error());
  RecoveryCodeReset out;
  {
    std::lock_guard lk(ctx.vault_mu);
    if (!ctx.vault) return std::unexpected(coded("VAULT_LOCKED", "请先解锁 Vault"));
    auto code = new_recovery_code(*ctx.vault);
    if (!code) return std::unexpected(std::move(code).error());
    out.recovery_code = std::move(*code);
  }
  // Only a push that went through puts the new kit in the cloud; a run skipped as a concurrent sync did not.
  auto report = run_sync(ctx, SyncJoin::Own);
  out.pushed = report && report->pushed;
  return out;
}

bool relogin_after_recovery(SyncContext& ctx, const std::string& email, const std::string& verifier) {
  std::string name, key;
  {
    std::lock_guard lk(ctx.settings_mu);
    name = ctx.settings.device_name;
    key = ctx.settings.device_key;
  }
  auto client = fresh_sync_client(ctx);
  if (client) {
    if (auto auth = login(*client, DeviceCredential{email, verifier, name, key, device_fingerprint()}); auth) {
      adopt_sync_session(ctx, email, std::move(*client));
      return true;
    }
  }
  clear_sync_session(ctx);
  return false;
}

Result<MasterRecovery> recover_master_password(SyncContext& ctx, const std::string& email, const std::string& email_code,
                                     const std::string& recovery_code, const std::string& new_master) {
  if (auto c = check_sync_endpoint(ctx.endpoint); !c) return std::unexpected(std::move(c).error());
  if (auto w = check_new_master(new_master); !w) return std::unexpected(std::move(w).error());
  auto client = recovery_client(ctx, email, email_code);
  if (!client) return std::unexpected(std::move(client).error());
  auto pulled = recover_pull(*client);
  if (!pulled) return std::unexpected(std::move(pulled).error());
  if (!*pulled) return std::unexpected(coded("NO_VAULT", "云端暂无数据，无需找回"));

  auto file = parse_vault_file((*pulled)->vault_blob);
  if (!file || !file->recovery)
    return std::unexpected(coded("NO_RECOVERY_KIT", "云端数据未包含恢复套件（旧版本注册的账号），只能清空重置"));
  auto opened = open_with_recovery_code(std::move(*file), recovery_code);
  if (!opened) return std::unexpected(coded("RECOVERY_CODE_INVALID", "恢复码错误，请核对后重试"));
  if (!opened->file.entries.empty() && !open_entry(opened->cipher, opened->file.entries.front()))
    return std::unexpected(coded("UNKNOWN", "恢复套件与云端数据不匹配"));

  const uint64_t now = ctx.now();
  const fs::path staged = staging_path(vault_file_path(), now);
  auto vault = rekey_kit_opened(*opened, staged, new_master, recovery_code);
  if (!vault) return std::unexpected(std::move(vault).error());
  const std::string text = vault_file_to_json(*vault);
  const std::string verifier = compute_verifier(vault->keys);
  auto prepared = stage_vault(std::move(*vault), staged);
  if (!prepared) {
    drop_staged(staged);
    return std::unexpected(std::move(prepared).error().context("写入 Vault 失败"));
  }
  VaultInstall& install = *prepared;
  // Kept now, so a copy that cannot be made changes nothing; kept again at the move when another window
  // saved in between.
  if (auto kept = back_up_vault_file(install, now); !kept) {
    drop_staged(staged);
    return std::unexpected(std::move(kept).error());
  }

  bool cloud_is_new = false;
  auto cloud = replace_cloud(*client, text, verifier, PriorCloud{true, *pulled}, cloud_is_new, now);
  if (!cloud && !cloud_is_new) {
    drop_staged(staged);
    return std::unexpected(std::move(cloud).error());
  }
  if (auto in = install_vault(ctx, install, ctx.now()); !in) {
    drop_staged(staged);
    return std::unexpected(noting(std::move(in).error(), kCloudNewLocalFailed));
  }
  MasterRecovery out;
  out.backup = install.backup;
  if (!cloud) return std::unexpected(std::move(cloud).error());  // local now matches the cloud copy
  out.logged_in = relogin_after_recovery(ctx, email, verifier);
  return out;
}

Result<CloudReset> reset_cloud_vault(SyncContext& ctx, const std::string& email, const std::string& email_code,
                                     const std::string& new_master) {
  if (auto c = check_sync_endpoint(ctx.endpoint); !c) return std::unexpected(std::move(c).error());
  if (auto w = check_new_master(new_master); !w) return std::unexpected(std::move(w).error());
  auto client = recovery_client(ctx, email, email_code);
  if (!client) return std::unexpected(std::move(client).error());
  // The copy that stands now, to put back should the new credential be refused. A copy that cannot be
  // read must not block the one way out left to a user who lost both password and code.
  CloudReset out;
  PriorCloud prior;
  if (auto previous = recover_pull(*client); previous) {
    prior.copy = std::move(*previous);
  } else if (has_sync_code(previous.error(), "CLOCK_SKEW")) {
    return std::unexpected(std::move(previous).error());
  } else {
    prior.readable = false;
    out.note = std::string(kPriorUnreadable);
  }

  const uint64_t now = ctx.now();
  const fs::path staged = staging_path(vault_file_path(), now);
  auto vault = new_vault(new_master, staged);
  if (!vault) return std::unexpected(std::move(vault).error());
  auto code = new_recovery_code(*vault);
  if (!code) {
    drop_staged(staged);
    return std::unexpected(std::move(code).error());
  }
  out.recovery_code = std::move(*code);
  const std::string text = vault_file_to_json(*vault);
  const std::string verifier = compute_verifier(vault->keys);
  auto prepared = stage_vault(std::move(*vault), staged);
  if (!prepared) {
    drop_staged(staged);
    return std::unexpected(std::move(prepared).error());
  }
  VaultInstall& install = *prepared;
  if (auto kept = back_up_vault_file(install, now); !kept) {
    drop_staged(staged);
    return std::unexpected(std::move(kept).error());
  }

  // The new copy replaces the old one in a single request, so the cloud is never left without one.
  bool cloud_is_new = false;
  auto cloud = replace_cloud(*client, text, verifier, prior, cloud_is_new, now);
  if (!cloud && !cloud_is_new) {
    drop_staged(staged);
    return std::unexpected(std::move(cloud).error());
  }
  if (auto in = install_vault(ctx, install, ctx.now()); !in) {
    drop_staged(staged);
    return std::unexpected(noting(std::move(in).error(), kCloudNewLocalFailed));
  }
  out.backup = install.backup;
  if (!cloud) return std::unexpected(std::move(cloud).error());
  out.logged_in = relogin_after_recovery(ctx, email, verifier);
  return out;
}

}  // namespace corvane
