#include "sync/recovery_flow.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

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

// A staging file beside vault.json that the prepared vault is written to first.
fs::path staging_path(const fs::path& vault_path, uint64_t now) {
  return vault_path.parent_path() / ("vault.staged-" + std::to_string(now) + ".json");
}

Result<void> fsync_dir(const fs::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(Error::os(errno));
  ::fsync(fd);  // some file systems refuse it on a folder, which changes nothing
  ::close(fd);
  return {};
}

// Closes the open vault and moves the staged file over vault.json; on success the new vault is opened.
// The old vault is dropped first, under the vault lock, so nothing saves the old keys over the new file.
Result<void> install_staged(SyncContext& ctx, const fs::path& staged, UnlockedVault vault) {
  const fs::path target = vault_file_path();
  auto opened = std::make_shared<UnlockedVault>(std::move(vault));
  opened->path = target;
  std::shared_ptr<UnlockedVault> dropped;
  std::lock_guard lk(ctx.vault_mu);
  dropped = std::exchange(ctx.vault, nullptr);
  if (::rename(staged.c_str(), target.c_str()) != 0) {
    int err = errno;
    // The staged copy could not be moved; write the same vault straight over vault.json instead.
    if (auto saved = save_vault_file(*opened); !saved) return std::unexpected(Error::os(err).context("写入 Vault 失败"));
    ::unlink(staged.c_str());
  } else {
    (void)fsync_dir(target.parent_path());
  }
  ctx.vault = std::move(opened);
  return {};
}

void drop_staged(const fs::path& staged) { ::unlink(staged.c_str()); }

// A client holding a recovery token for the e-mail code.
Result<SyncClient> recovery_client(SyncContext& ctx, const std::string& email, const std::string& email_code) {
  auto client = fresh_sync_client(ctx);
  if (!client) return std::unexpected(std::move(client).error());
  if (auto v = recover_verify(*client, email, email_code); !v) return std::unexpected(std::move(v).error());
  return client;
}

// Puts the vault into the cloud and sets the credential. When setting the credential fails, the cloud copy
// is put back as it was (`previous`, or none). Errors say what they left.
Result<void> replace_cloud(const SyncClient& client, const UnlockedVault& vault, const std::optional<PullResponse>& previous,
                           bool& cloud_is_new, uint64_t now) {
  cloud_is_new = false;
  if (auto p = recover_push(client, vault_file_to_json(vault), now); !p)
    return std::unexpected(noting(std::move(p).error(), kBothOld));
  auto set = recover_set_verifier(client, compute_verifier(vault.keys));
  if (set) {
    cloud_is_new = true;
    return {};
  }
  Result<void> undo = previous ? recover_push(client, previous->vault_blob, static_cast<uint64_t>(std::max<int64_t>(previous->updated_at, 0)))
                               : recover_delete(client);
  if (undo) return std::unexpected(noting(std::move(set).error(), kBothOld));
  cloud_is_new = true;
  return std::unexpected(noting(std::move(set).error(), kBothNewOldLogin));
}

}  // namespace

Result<RecoveryCodeReset> reset_recovery_code(SyncContext& ctx) {
  if (auto c = check_sync_endpoint(ctx.endpoint); !c) return std::unexpected(std::move(c).error());
  if (auto c = require_sync_client(ctx); !c) return std::unexpected(std::move(c).error());
  RecoveryCodeReset out;
  {
    std::lock_guard lk(ctx.vault_mu);
    if (!ctx.vault) return std::unexpected(coded("VAULT_LOCKED", "请先解锁 Vault"));
    auto code = new_recovery_code(*ctx.vault);
    if (!code) return std::unexpected(std::move(code).error());
    out.recovery_code = std::move(*code);
  }
  // Only a push that went through puts the new kit in the cloud; a run skipped as a concurrent sync did not.
  auto report = run_sync(ctx);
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

Result<bool> recover_master_password(SyncContext& ctx, const std::string& email, const std::string& email_code,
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
  if (auto s = save_vault_file(*vault); !s) return std::unexpected(std::move(s).error().context("写入 Vault 失败"));

  bool cloud_is_new = false;
  auto cloud = replace_cloud(*client, *vault, *pulled, cloud_is_new, now);
  if (!cloud && !cloud_is_new) {
    drop_staged(staged);
    return std::unexpected(std::move(cloud).error());
  }
  std::string verifier = compute_verifier(vault->keys);
  if (auto in = install_staged(ctx, staged, std::move(*vault)); !in) {
    drop_staged(staged);
    return std::unexpected(noting(std::move(in).error(), kCloudNewLocalFailed));
  }
  if (!cloud) return std::unexpected(std::move(cloud).error());  // local now matches the cloud copy
  return relogin_after_recovery(ctx, email, verifier);
}

Result<CloudReset> reset_cloud_vault(SyncContext& ctx, const std::string& email, const std::string& email_code,
                                     const std::string& new_master) {
  if (auto c = check_sync_endpoint(ctx.endpoint); !c) return std::unexpected(std::move(c).error());
  if (auto w = check_new_master(new_master); !w) return std::unexpected(std::move(w).error());
  auto client = recovery_client(ctx, email, email_code);
  if (!client) return std::unexpected(std::move(client).error());
  // The copy that stands now, to put back should the new credential be refused.
  auto previous = recover_pull(*client);
  if (!previous) return std::unexpected(std::move(previous).error());

  const uint64_t now = ctx.now();
  const fs::path staged = staging_path(vault_file_path(), now);
  auto vault = create_vault(new_master, staged);
  if (!vault) return std::unexpected(std::move(vault).error());
  CloudReset out;
  auto code = new_recovery_code(*vault);
  if (!code) {
    drop_staged(staged);
    return std::unexpected(std::move(code).error());
  }
  out.recovery_code = std::move(*code);

  // The new copy replaces the old one in a single request, so the cloud is never left without one.
  bool cloud_is_new = false;
  auto cloud = replace_cloud(*client, *vault, *previous, cloud_is_new, now);
  if (!cloud && !cloud_is_new) {
    drop_staged(staged);
    return std::unexpected(std::move(cloud).error());
  }
  std::string verifier = compute_verifier(vault->keys);
  if (auto in = install_staged(ctx, staged, std::move(*vault)); !in) {
    drop_staged(staged);
    return std::unexpected(noting(std::move(in).error(), kCloudNewLocalFailed));
  }
  if (!cloud) return std::unexpected(std::move(cloud).error());
  out.logged_in = relogin_after_recovery(ctx, email, verifier);
  return out;
}

}  // namespace corvane
