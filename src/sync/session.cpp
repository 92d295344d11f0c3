#include "sync/session.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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

void remove_left_staged_vaults(const fs::path& dir) {
  platform::remove_unheld_files(dir, [](std::string_view name) {
    constexpr std::string_view head = "vault.staged-", tail = ".json";
    if (name.size() <= head.size() + tail.size() || !name.starts_with(head) || !name.ends_with(tail)) return false;
    std::string_view ms = name.substr(head.size(), name.size() - head.size() - tail.size());
    return std::all_of(ms.begin(), ms.end(), [](char c) { return c >= '0' && c <= '9'; });
  });
}

Result<VaultInstall> stage_vault(UnlockedVault vault, const fs::path& staged) {
  vault.path = staged;
  if (auto saved = save_vault_file(vault); !saved) return std::unexpected(std::move(saved).error());
  VaultInstall in{std::move(vault)};
  in.staged = staged;
  // Held from here on, so another window's sweep at start passes it by. Should that sweep have taken it
  // just before, the move finds no file and writes the same vault from memory instead.
  if (auto hold = platform::FileHold::take(staged)) in.staged_hold = std::move(*hold);
  return in;
}

namespace {

Error backup_failed(std::string_view what, const Error& e) {
  return sync_error_from_code("UNKNOWN", std::string(what) + e.message());
}

// Keeps vault.json (held locked by the caller) unless `in` already holds a copy of this very file.
Result<void> keep_current_file(VaultInstall& in, const fs::path& path, uint64_t now, std::string_view what) {
  auto current = platform::file_stamp(path);
  if (!current || (in.backup_of && *in.backup_of == *current)) return {};
  platform::FileStamp copied;
  auto kept = keep_vault_backup(path, now, &copied);
  if (!kept) return std::unexpected(backup_failed(what, kept.error()));
  in.backup = std::move(*kept);
  in.backup_of = copied;
  return {};
}

// The merge of `in.merge_cloud` into vault.json as it stands (the caller holds its lock), written when it
// takes anything; `vault` becomes that merged vault.
Result<void> merge_into_file(VaultInstall& in, UnlockedVault& vault, uint64_t now) {
  const fs::path path = vault.path;
  auto current = platform::file_stamp(path);
  if (current && current != vault.stamp) {
    // Another window saved since the flow read the file: the merge starts from what it saved.
    platform::FileStamp stamp;
    auto file = load_vault_file(path, &stamp);
    if (!file) return std::unexpected(std::move(file).error());
    if (!verifiers_equal(file->verifier, vault.file.verifier))
      return std::unexpected(sync_error_from_code(kVaultChangedCode, kVaultChangedText));
    vault.file = std::move(*file);
    vault.stamp = stamp;
  }
  auto m = merge_cloud_vault(vault, *in.merge_cloud, now, MergeWrite::MemoryOnly);
  if (!m) return std::unexpected(std::move(m).error());
  in.merge_report = *m;
  if (m->applied_remote == 0 && m->redated == 0) return {};
  if (auto kept = keep_current_file(in, path, now, "备份本地 Vault 失败: "); !kept) return kept;
  if (auto saved = save_vault_file(vault); !saved) return std::unexpected(std::move(saved).error().context("保存合并结果失败"));
  return {};
}

}  // namespace

Result<void> back_up_vault_file(VaultInstall& in, uint64_t now) {
  const fs::path path = vault_file_path();
  auto lock = platform::SettingsLock::acquire(path);
  if (!lock) return std::unexpected(backup_failed("备份本地 Vault 失败，未做任何更改: ", lock.error()));
  return keep_current_file(in, path, now, "备份本地 Vault 失败，未做任何更改: ");
}

Result<void> install_vault(SyncContext& ctx, VaultInstall& in, uint64_t now) {
  const fs::path target = vault_file_path();
  auto opened = std::make_shared<UnlockedVault>(std::move(in.vault));
  opened->path = target;
  std::shared_ptr<UnlockedVault> dropped;
  std::lock_guard lk(ctx.vault_mu);
  // What replaces the file is decided and moved in under its lock, so no other window's save falls between.
  auto file_lock = platform::SettingsLock::acquire(target);
  if (!file_lock) return std::unexpected(std::move(file_lock).error().context("写入 Vault 失败"));
  if (in.merge_cloud) {
    if (auto r = merge_into_file(in, *opened, now); !r) return r;
  } else if (in.staged) {
    if (auto kept = keep_current_file(in, target, now, "备份本地 Vault 失败: "); !kept) return kept;
    if (::rename(in.staged->c_str(), target.c_str()) != 0) {
      int err = errno;
      // The staged copy could not be moved; write the same vault straight over vault.json instead.
      if (auto saved = save_vault_file(*opened); !saved) return std::unexpected(Error::os(err).context("写入 Vault 失败"));
      drop_staged(*in.staged);
    } else {
      (void)fsync_dir(target.parent_path());
      opened->stamp = platform::file_stamp(target);
    }
  }
  dropped = std::exchange(ctx.vault, std::move(opened));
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

  // What the sign-in needs is decided here, outside every lock: which vault results (its keys make the
  // credential). vault.json itself is written only once the sign-in has succeeded, under its lock.
  const uint64_t now = ctx.now();
  const fs::path path = vault_file_path();
  std::optional<VaultInstall> install;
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
        install.emplace(VaultInstall{std::move(*local)});
      } else {
        // Whether the copy merges at all; the merge that counts is made under the lock.
        VaultFile as_read = local->file;
        auto m = merge_cloud_vault(*local, cloud.vault_blob, now, MergeWrite::MemoryOnly);
        local->file = std::move(as_read);
        if (m) {
          install.emplace(VaultInstall{std::move(*local)});
          install->merge_cloud = cloud.vault_blob;
        }
      }
    }
    if (!install) out.mode_used = NewDeviceMode::Overwrite;
  }
  if (!install) {
    const fs::path staged = staging_path(path, now);
    auto vault = open_cloud_copy(master, cloud.vault_blob, staged);
    if (!vault) return std::unexpected(wrong_password());
    auto prepared = stage_vault(std::move(*vault), staged);
    if (!prepared) {
      drop_staged(staged);
      return std::unexpected(wrong_password());
    }
    install.emplace(std::move(*prepared));
  }

  std::string verifier = compute_verifier(install->vault.keys);
  Identity id = pinned_device_identity(ctx);
  auto client = fresh_sync_client(ctx);
  Result<AuthResponse> auth = client ? login(*client, DeviceCredential{email, verifier, id.name, id.key, device_fingerprint()})
                                     : Result<AuthResponse>(std::unexpected(client.error()));
  if (!auth) {
    if (install->staged) drop_staged(*install->staged);
    return std::unexpected(std::move(auth).error());
  }
  if (auto in = install_vault(ctx, *install, ctx.now()); !in) {
    if (install->staged) drop_staged(*install->staged);
    return std::unexpected(std::move(in).error());
  }
  out.merge_report = install->merge_report;
  out.backup = install->backup;
  out.account = account_from_auth(email, std::move(*auth));
  adopt_sync_session(ctx, email, std::move(*client));
  return out;
}

}  // namespace corvane
