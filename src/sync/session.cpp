#include "sync/session.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "vault/backup.hpp"
#include "vault/recovery.hpp"
#include "platform/files.hpp"
#include "sync/settings.hpp"

namespace corvane {

namespace fs = std::filesystem;

Result<SyncClient> fresh_sync_client(const SyncContext& ctx) { return SyncClient::create(ctx.endpoint, ctx.stop); }

Result<std::string> unlocked_vault_verifier(SyncContext& ctx) {
  std::lock_guard lk(ctx.vault_mu);
  if (!ctx.vault) return std::unexpected(sync_error_from_code("VAULT_LOCKED", "请先解锁 Vault"));
  return compute_verifier(ctx.vault->keys);
}

void adopt_sync_session(SyncContext& ctx, const std::string& email, SyncClient client) {
  std::lock_guard sl(ctx.settings_mu);
  (void)ctx.update_settings(ctx.settings, [&](SyncSettings& s) {
    s.server = client.base_url();
    s.email = email;
    s.token = client.token().value_or("");
    s.fingerprint = client.fingerprint().value_or("");
  });
  std::shared_ptr<SyncClient> dropped;
  {
    std::lock_guard cl(ctx.client_mu);
    dropped = std::exchange(ctx.client, std::make_shared<SyncClient>(std::move(client)));
  }
}

namespace {

struct Identity {
  std::string name, key;
};
Identity device_identity(SyncContext& ctx) {
  std::lock_guard lk(ctx.settings_mu);
  return {ctx.settings.device_name, ctx.settings.device_key};
}

// The identity a sign-in registers: the device key in sync.json when another window wrote one first
// (written there now when there is none), so that every window signs in as this one computer.
Identity pinned_device_identity(SyncContext& ctx) {
  {
    std::lock_guard lk(ctx.settings_mu);
    (void)ctx.update_settings(ctx.settings, [](SyncSettings&) {});
  }
  return device_identity(ctx);
}

// Endpoint check, credential, fresh client, then register (with a code) or sign in.
Result<AccountView> sign_in(SyncContext& ctx, const std::string& email, const std::string* email_code) {
  if (auto c = check_sync_endpoint(ctx.endpoint); !c) return std::unexpected(std::move(c).error());
  auto verifier = unlocked_vault_verifier(ctx);
  if (!verifier) return std::unexpected(std::move(verifier).error());
  Identity id = pinned_device_identity(ctx);
  auto client = fresh_sync_client(ctx);
  if (!client) return std::unexpected(std::move(client).error());
  DeviceCredential cred{email, *verifier, id.name, id.key, device_fingerprint()};
  auto auth = email_code ? register_account(*client, cred, *email_code) : login(*client, cred);
  if (!auth) return std::unexpected(std::move(auth).error());
  AccountView account = account_from_auth(email, std::move(*auth));
  adopt_sync_session(ctx, email, std::move(*client));
  return account;
}

}  // namespace

Result<Registration> register_device(SyncContext& ctx, const std::string& email, const std::string& email_code) {
  auto account = sign_in(ctx, email, &email_code);
  if (!account) return std::unexpected(std::move(account).error());
  Registration reg;
  reg.account = std::move(*account);
  {
    std::lock_guard lk(ctx.vault_mu);
    if (!ctx.vault) return std::unexpected(sync_error_from_code("VAULT_LOCKED", "请先解锁 Vault"));
    auto code = new_recovery_code(*ctx.vault);
    if (!code) return std::unexpected(std::move(code).error());
    reg.recovery_code = std::move(*code);
  }
  // Only a push that went through puts the new kit in the cloud; a run skipped as a concurrent sync did not.
  auto report = run_sync(ctx, SyncJoin::Own);
  reg.recovery_pushed = report && report->pushed;
  return reg;
}

Result<AccountView> login_device(SyncContext& ctx, const std::string& email) { return sign_in(ctx, email, nullptr); }

Result<AccountView> signed_in_account(SyncContext& ctx) {
  if (auto c = check_sync_endpoint(ctx.endpoint); !c) return std::unexpected(std::move(c).error());
  auto client = require_sync_client(ctx);
  if (!client) return std::unexpected(std::move(client).error());
  auto info = fetch_account(*client);
  if (!info) return std::unexpected(std::move(info).error());
  return AccountView{std::move(info->email), info->device_count, std::move(info->devices)};
}

Result<void> unbind_device(SyncContext& ctx, const std::string& device_key) {
  if (auto c = check_sync_endpoint(ctx.endpoint); !c) return std::unexpected(std::move(c).error());
  auto client = require_sync_client(ctx);
  if (!client) return std::unexpected(std::move(client).error());
  if (auto r = remove_device(*client, device_key); !r) return r;
  std::string own = device_identity(ctx).key;
  if (device_key == own) clear_sync_session(ctx);
  return {};
}

// ---- sign-in from a new device ----

NewDeviceMode parse_new_device_mode(const std::optional<std::string>& text) {
  if (!text) return NewDeviceMode::Overwrite;
  // Only ASCII letters can lower-case into these words, so ASCII lower-casing decides as Unicode's would.
  std::string m = *text;
  for (char& c : m)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (m == "merge") return NewDeviceMode::Merge;
  if (m == "incremental") return NewDeviceMode::Incremental;
  return NewDeviceMode::Overwrite;
}

const char* new_device_mode_name(NewDeviceMode m) {
  switch (m) {
    case NewDeviceMode::Merge: return "merge";
    case NewDeviceMode::Incremental: return "incremental";
    default: return "overwrite";
  }
}

namespace {

// Opens the cloud copy with the master password: the vault it holds for `path`, not yet saved anywhere.
Result<UnlockedVault> open_cloud_copy(const std::string& master, const std::string& blob, const fs::path& path) {
  auto file = parse_vault_file(blob);
  if (!file) return std::unexpected(std::move(file).error());
  auto keys = derive_keys(master, file->kdf);
  if (!keys) return std::unexpected(std::move(keys).error());
  if (!verifiers_equal(compute_verifier(*keys), file->verifier)) return fail("主密码错误");
  return new_unlocked_vault(path, std::move(*file), std::move(*keys));
}

Error wrong_password() { return sync_error_from_code("WRONG_PASSWORD", "主密码错误或云端数据损坏"); }

Result<void> fsync_dir(const fs::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(Error::os(errno));
  ::fsync(fd);  // some file systems refuse it on a folder, which changes nothing
  ::close(fd);
  return {};
}

}  // namespace

fs::path staging_path(const fs::path& vault_path, uint64_t now) {
  return vault_path.parent_path() / ("vault.staged-" + std::to_string(now) + ".json");
}

void drop_staged(const fs::path& staged) { ::unlink(staged.c_str()); }

Result<std::optional<fs::path>> back_up_vault_file(uint64_t now) {
  const fs::path path = vault_file_path();
  if (!platform::file_exists(path)) return std::optional<fs::path>{};
  auto kept = keep_vault_backup(path, now);
  if (!kept) return std::unexpected(sync_error_from_code("UNKNOWN", "备份本地 Vault 失败，未做任何更改: " + kept.error().message()));
  return std::optional<fs::path>(std::move(*kept));
}

Result<void> install_staged(SyncContext& ctx, const std::optional<fs::path>& staged, UnlockedVault vault) {
  const fs::path target = vault_file_path();
  auto opened = std::make_shared<UnlockedVault>(std::move(vault));
  opened->path = target;
  std::shared_ptr<UnlockedVault> dropped;
  std::lock_guard lk(ctx.vault_mu);
  // The new vault replaces the file whole; the lock keeps the move from crossing another window's save.
  auto file_lock = platform::SettingsLock::acquire(target);
  if (!file_lock) return std::unexpected(std::move(file_lock).error().context("写入 Vault 失败"));
  dropped = std::exchange(ctx.vault, nullptr);
  if (staged) {
    if (::rename(staged->c_str(), target.c_str()) != 0) {
      int err = errno;
      // The staged copy could not be moved; write the same vault straight over vault.json instead.
      if (auto saved = save_vault_file(*opened); !saved) {
        ctx.vault = std::move(dropped);
        return std::unexpected(Error::os(err).context("写入 Vault 失败"));
      }
      drop_staged(*staged);
    } else {
      (void)fsync_dir(target.parent_path());
      opened->stamp = platform::file_stamp(target);
    }
  }
  ctx.vault = std::move(opened);
  return {};
}

Result<NewDeviceSignIn> sign_in_new_device(SyncContext& ctx, const std::string& email, const std::string& email_code,
                                           const std::string& master, NewDeviceMode mode) {
  if (auto c = check_sync_endpoint(ctx.endpoint); !c) return std::unexpected(std::move(c).error());
  NewDeviceSignIn out;
  out.mode_used = mode;

  auto rc = fresh_sync_client(ctx);
  if (!rc) return std::unexpected(std::move(rc).error());
  // Before the e-mail code is spent: the merge below compares times of other devices with ours.
  if (auto clock = probe_service_clock(*rc); !clock) return std::unexpected(std::move(clock).error());
  if (auto v = recover_verify(*rc, email, email_code); !v) return std::unexpected(std::move(v).error());
  auto pulled = recover_pull(*rc);
  if (!pulled) return std::unexpected(std::move(pulled).error());
  if (!*pulled) return std::unexpected(sync_error_from_code("NO_VAULT", "云端暂无数据，请先在原设备同步"));
  const PullResponse& cloud = **pulled;

  // Whatever becomes the new vault.json is written to a staged file first and moved in only once the
  // sign-in has succeeded: a refused sign-in leaves vault.json as it was.
  const uint64_t now = ctx.now();
  const fs::path path = vault_file_path();
  const fs::path staged = staging_path(path, now);
  std::optional<fs::path> staged_written;
  std::optional<UnlockedVault> result;
  if (mode != NewDeviceMode::Overwrite) {
    // The local file as it stands on disk; any failure of it means the cloud copy takes its place.
    auto local = unlock_vault_file(path, master);
    if (local) {
      uint64_t last = 0;
      if (mode == NewDeviceMode::Incremental) {
        std::lock_guard lk(ctx.settings_mu);
        last = ctx.settings.last_sync_at;
      }
      if (mode == NewDeviceMode::Incremental && (cloud.updated_at < 0 || static_cast<uint64_t>(cloud.updated_at) <= last)) {
        out.skipped = true;
        result.emplace(std::move(*local));
      } else {
        local->path = staged;
        if (auto m = merge_cloud_vault(*local, cloud.vault_blob); m) {
          out.merge_report = *m;
          if (m->applied_remote > 0 || m->redated > 0) staged_written = staged;
          result.emplace(std::move(*local));
        } else {
          drop_staged(staged);
        }
      }
    }
    if (!result) out.mode_used = NewDeviceMode::Overwrite;
  }
  if (!result) {
    auto vault = open_cloud_copy(master, cloud.vault_blob, staged);
    if (!vault) return std::unexpected(wrong_password());
    if (auto saved = save_vault_file(*vault); !saved) {
      drop_staged(staged);
      return std::unexpected(wrong_password());
    }
    staged_written = staged;
    result.emplace(std::move(*vault));
  }
  if (staged_written) {
    auto kept = back_up_vault_file(now);
    if (!kept) {
      drop_staged(staged);
      return std::unexpected(std::move(kept).error());
    }
    out.backup = std::move(*kept);
  }

  std::string verifier = compute_verifier(result->keys);
  Identity id = pinned_device_identity(ctx);
  auto client = fresh_sync_client(ctx);
  Result<AuthResponse> auth = client ? login(*client, DeviceCredential{email, verifier, id.name, id.key, device_fingerprint()})
                                     : Result<AuthResponse>(std::unexpected(client.error()));
  if (!auth) {
    if (staged_written) drop_staged(staged);
    return std::unexpected(std::move(auth).error());
  }
  if (auto in = install_staged(ctx, staged_written, std::move(*result)); !in) {
    if (staged_written) drop_staged(staged);
    return std::unexpected(std::move(in).error());
  }
  out.account = account_from_auth(email, std::move(*auth));
  adopt_sync_session(ctx, email, std::move(*client));
  return out;
}

}  // namespace corvane
