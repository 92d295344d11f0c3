/*
 * Serves the vault commands. The open vault is a shared_ptr in AppState guarded by vault_mu. Reads
 * take the lock and call open_and_current, so saves of other windows are taken in first. Writes
 * run inside change_vault under the same lock, either directly or through edit_host. Creating and
 * unlocking do the key work before the lock is taken and only swap the pointer in through
 * put_open_vault, while locking moves it out; a dropped vault is destroyed after the lock is
 * released.
 */
#include "app/cmd_vault.hpp"

#include <sys/stat.h>

#include <algorithm>

#include "app/app.hpp"
#include "crypto/keys.hpp"
#include "json/reader.hpp"
#include "vault/vault.hpp"

namespace corvane {

namespace {

// The `proxy` argument: null or absent = no choice; otherwise a stored proxy choice's reading rules.
struct ProxyArg {
  // Once the argument is given, this mode is copied into the entry even when empty, which clears a
  // stored proxy; an absent or null argument leaves the entry's proxy untouched.
  std::optional<ProxyMode> mode;
};

}  // namespace

}  // namespace corvane

namespace corvane::json {
template <>
struct FromValue<ProxyArg> {
  // Lets req.arg read a ProxyArg: read_proxy_mode does the parsing, and any failure becomes its
  // error text.
  static std::expected<ProxyArg, std::string> read(const Json& v) {
    auto r = parse_value(v, read_proxy_mode);
    if (!r) return std::unexpected(r.error().text());
    return ProxyArg{std::move(*r)};
  }
};
}  // namespace corvane::json

namespace corvane {

namespace {

// Unicode White_Space, as UTF-8 sequences.
size_t white_space_len(std::string_view s, size_t i) {
  // Returns the byte length of the white-space sequence starting at i, or 0 when none starts
  // there; both callers keep i below s.size().
  unsigned char c = s[i];
  if (c == ' ' || (c >= 0x09 && c <= 0x0d)) return 1;
  // Matches seq exactly at i; substr clamps at the end of s, so a sequence cut short by the end
  // gives 0.
  auto at = [&](std::string_view seq) { return s.substr(i, seq.size()) == seq ? seq.size() : 0; };
  if (c == 0xc2) return std::max(at("\xc2\x85"), at("\xc2\xa0"));
  if (c == 0xe1) return at("\xe1\x9a\x80");
  if (c == 0xe2) {
    // After this lead byte and a 0x80 second byte, a set of third bytes is accepted with length 3;
    // anything else is tried against the one remaining sequence.
    if (i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80) {
      unsigned char d = s[i + 2];
      if ((d >= 0x80 && d <= 0x8a) || d == 0xa8 || d == 0xa9 || d == 0xaf) return 3;
    }
    return at("\xe2\x81\x9f");
  }
  if (c == 0xe3) return at("\xe3\x80\x80");
  return 0;
}

std::string_view trim_white(std::string_view s) {
  // Leading white space is skipped one sequence at a time; b then marks the first byte kept.
  size_t b = 0;
  while (b < s.size()) {
    size_t n = white_space_len(s, b);
    if (!n) break;
    b += n;
  }
  size_t e = s.size();
  // Scan from the start so multi-byte sequences are recognised; remember where trailing white space begins.
  size_t last_non_ws_end = b;
  for (size_t i = b; i < e;) {
    size_t n = white_space_len(s, i);
    if (n) {
      i += n;
    } else {
      unsigned char c = s[i];
      // A non-white byte is stepped over by the length its lead byte implies, clamped at the end.
      // For "  a b ", b is 2, last_non_ws_end ends at 5, and the result is "a b".
      size_t len = c < 0x80 ? 1 : c < 0xe0 ? 2 : c < 0xf0 ? 3 : 4;
      i = std::min(e, i + len);
      last_non_ws_end = i;
    }
  }
  return s.substr(b, last_non_ws_end - b);
}

Json summary_json(const HostEntry& e) {
  Json o = Json::object();
  // Only display and connection fields are written and the entry's auth is left out, so the list
  // sends no secrets to the page.
  o["id"] = e.id.to_string();
  o["label"] = e.label;
  o["host"] = e.host;
  o["port"] = e.port;
  o["username"] = e.username;
  o["group"] = e.group ? Json(*e.group) : Json(nullptr);
  o["tags"] = e.tags;
  // With no stored proxy the key is absent rather than null.
  if (e.proxy) {
    std::visit(
        [&](const auto& m) {
          using M = std::decay_t<decltype(m)>;
          if constexpr (std::is_same_v<M, proxy_mode::Global>) o["proxy"] = {{"mode", "global"}};
          else if constexpr (std::is_same_v<M, proxy_mode::Direct>) o["proxy"] = {{"mode", "direct"}};
          else o["proxy"] = {{"mode", "custom"}, {"config", write_proxy_config_json(m.config)}};
        },
        *e.proxy);
  }
  return o;
}

// Plain-text refusal shared by the commands that need an open vault; cmd_vault_has_recovery uses a
// coded error instead.
constexpr const char* kLocked = "Vault 未解锁";

// Opens one entry, applies `change` and stores it back (stamped, sealed, saved) under the vault lock, over
// what another window saved. A non-empty text from `change` refuses the edit and nothing is stored.
template <class F>
void edit_host(App& app, Request& req, const Uuid& id, F&& change) {
  std::lock_guard lk(app.state->vault_mu);
  if (!app.state->vault) return req.reject(kLocked);
  auto r = change_vault(*app.state->vault, [&](UnlockedVault& v) -> Result<void> {
    auto e = get_host(v, id);
    if (!e) return std::unexpected(std::move(e).error());
    // An empty string from change accepts the edit; a fault returns an error from the lambda, so
    // put_host is not reached.
    if (std::string fault = change(*e); !fault.empty()) return fail(fault);
    return put_host(v, std::move(*e));
  });
  if (!r) return req.reject(r.error());
  req.resolve();
}

// For a command that reads the open vault (the caller holds the vault lock): true when it is open and has
// taken in what another window saved; otherwise the request is refused.
bool open_and_current(App& app, Request& req) {
  if (!app.state->vault) {
    req.reject(kLocked);
    return false;
  }
  // A failure to take in outside saves refuses the request instead of answering from a stale copy.
  if (auto r = catch_up_vault(*app.state->vault); !r) {
    req.reject(r.error());
    return false;
  }
  return true;
}

// Replaces the open vault; the one it replaces is dropped (keys wiped) after the lock is released.
void put_open_vault(App& app, UnlockedVault vault) {
  auto fresh = std::make_shared<UnlockedVault>(std::move(vault));
  // The new vault is built before the lock is taken, and old is declared before the lock guard, so
  // it is destroyed after the guard releases vault_mu; teardown of the replaced vault runs
  // unlocked.
  std::shared_ptr<UnlockedVault> old;
  std::lock_guard lk(app.state->vault_mu);
  old = std::exchange(app.state->vault, std::move(fresh));
}

}  // namespace

std::optional<std::string> normalize_group_path(const std::optional<std::string>& path) {
  if (!path) return std::nullopt;
  std::string out;
  std::string_view rest = *path;
  // Splits on every slash and keeps trimmed, non-empty segments: " a / /b c/ " yields "a/b c",
  // while "/" or "" yields no group.
  for (;;) {
    size_t slash = rest.find('/');
    std::string_view seg = trim_white(rest.substr(0, slash));
    if (!seg.empty()) {
      if (!out.empty()) out += '/';
      out += seg;
    }
    if (slash == std::string_view::npos) break;
    rest = rest.substr(slash + 1);
  }
  if (out.empty()) return std::nullopt;
  return out;
}

AuthSpec auth_spec_from_args(const std::string& kind, const std::string& secret, const std::optional<std::string>& passphrase) {
  if (kind == "key") return auth::KeyFile{secret, passphrase};
  return auth::Password{secret};
}

void cmd_vault_exists(App&, Request& req) {
  struct stat st;
  // Any stat failure, not only a missing file, reports false; vault_mu is not taken.
  req.resolve(::stat(vault_file_path().c_str(), &st) == 0);
}

void cmd_vault_status(App& app, Request& req) {
  std::lock_guard lk(app.state->vault_mu);
  // Reports only whether a vault is open; no catch-up is made.
  req.resolve(app.state->vault != nullptr);
}

// Derivation and file work happen outside the vault lock; the lock is taken only for the swap.
void cmd_vault_create(App& app, Request& req) {
  auto master = req.arg<std::string>("master");
  if (!master) return;
  // A page whose create form was shown for a folder with no vault asks for one only while there still is none.
  auto only_if_absent = req.arg<std::optional<bool>>("onlyIfAbsent");
  if (!only_if_absent) return;
  auto vault = new_vault(*master, vault_file_path());
  // Wiped before the result is checked, so the text is cleared on both paths.
  wipe_text(*master);
  if (!vault) return req.reject(vault.error());
  {
    // The file is replaced whole under its lock, held for the write alone, so that it never lands inside
    // another window's change; whether one exists is asked there too.
    auto lock = platform::SettingsLock::acquire(vault_file_path());
    if (!lock) return req.reject(lock.error());
    // onlyIfAbsent null or absent counts as false, and then an existing file is overwritten by the
    // save.
    if (only_if_absent->value_or(false) && platform::file_exists(vault_file_path())) return req.reject(kVaultExistsText);
    if (auto saved = save_vault_file(*vault); !saved) return req.reject(saved.error());
  }
  // The vault is put in place only after the save succeeded, so a failed save leaves the previous
  // vault open.
  put_open_vault(app, std::move(*vault));
  req.resolve();
}

void cmd_vault_unlock(App& app, Request& req) {
  auto master = req.arg<std::string>("master");
  if (!master) return;
  auto vault = unlock_vault_file(vault_file_path(), *master);
  wipe_text(*master);
  if (!vault) return req.reject(vault.error());
  put_open_vault(app, std::move(*vault));
  req.resolve();
}

void cmd_vault_lock(App& app, Request& req) {
  std::shared_ptr<UnlockedVault> old;
  {
    std::lock_guard lk(app.state->vault_mu);
    // Moving out leaves the slot null; old dies at the end of the function, after the lock scope,
    // so key wiping happens unlocked. Locking an already locked vault still resolves.
    old = std::move(app.state->vault);
  }
  req.resolve();
}

void cmd_vault_has_recovery(App& app, Request& req) {
  std::lock_guard lk(app.state->vault_mu);
  // Uses coded CmdError refusals instead of open_and_current, whose refusals are plain text.
  if (!app.state->vault) return req.reject(CmdError::make("VAULT_LOCKED", "请先解锁 Vault"));
  if (auto r = catch_up_vault(*app.state->vault); !r) return req.reject(CmdError::from(std::move(r).error()));
  req.resolve(app.state->vault->file.recovery.has_value());
}

void cmd_vault_outside_changes(App& app, Request& req) {
  std::lock_guard lk(app.state->vault_mu);
  if (!open_and_current(app, req)) return;
  req.resolve(app.state->vault->outside_changes);
}

void cmd_vault_list(App& app, Request& req) {
  Json list = Json::array();
  {
    std::lock_guard lk(app.state->vault_mu);
    if (!open_and_current(app, req)) return;
    const UnlockedVault& v = *app.state->vault;
    for (const auto& sealed : v.file.entries) {
      auto entry = decrypt_host(v, sealed);
      if (entry) list.push_back(summary_json(*entry));  // entries under another key stay hidden
    }
  }
  req.resolve(std::move(list));
}

void cmd_vault_add(App& app, Request& req) {
  auto label = req.arg<std::string>("label");
  if (!label) return;
  auto host = req.arg<std::string>("host");
  if (!host) return;
  auto port = req.arg<uint16_t>("port");
  if (!port) return;
  auto username = req.arg<std::string>("username");
  if (!username) return;
  auto kind = req.arg<std::string>("authKind");
  if (!kind) return;
  auto secret = req.arg<std::string>("secret");
  if (!secret) return;
  auto passphrase = req.arg<std::optional<std::string>>("passphrase");
  if (!passphrase) return;
  auto group = req.arg<std::optional<std::string>>("group");
  if (!group) return;
  auto tags = req.arg<std::optional<std::vector<std::string>>>("tags");
  if (!tags) return;
  auto proxy = req.arg<std::optional<ProxyArg>>("proxy");
  if (!proxy) return;

  HostEntry e;
  e.auth = auth_spec_from_args(*kind, *secret, *passphrase);
  e.id = Uuid::new_v4();
  e.label = std::move(*label);
  e.host = std::move(*host);
  e.port = *port == 0 ? 22 : *port;
  e.username = std::move(*username);
  e.group = normalize_group_path(*group);
  if (*proxy) e.proxy = std::move((*proxy)->mode);
  // Field checks run before the vault lock is taken, so a bad entry is refused without touching
  // the vault.
  if (auto fault = connection_field_fault(e); !fault.empty()) return req.reject(fault);

  std::lock_guard lk(app.state->vault_mu);
  if (!app.state->vault) return req.reject(kLocked);
  // The change stays in the open vault even when the save fails; the next save writes it.
  auto r = change_vault(*app.state->vault, [&](UnlockedVault& v) -> Result<void> {
    // The timestamp is set inside the change, just before sealing, so the sealed copy carries it;
    // e stays in scope to give the new id to the reply.
    e.updated_at = unix_time_ms();
    auto sealed = encrypt_host(v, e);
    if (!sealed) return std::unexpected(std::move(sealed).error());
    v.file.entries.push_back(std::move(*sealed));
    return {};
  });
  if (!r) return req.reject(r.error());
  req.resolve(e.id.to_string());
}

void cmd_vault_update(App& app, Request& req) {
  auto entry_id = req.arg<std::string>("entryId");
  if (!entry_id) return;
  auto label = req.arg<std::string>("label");
  if (!label) return;
  auto host = req.arg<std::string>("host");
  if (!host) return;
  auto port = req.arg<uint16_t>("port");
  if (!port) return;
  auto username = req.arg<std::string>("username");
  if (!username) return;
  auto group = req.arg<std::optional<std::string>>("group");
  if (!group) return;
  auto kind = req.arg<std::optional<std::string>>("authKind");
  if (!kind) return;
  auto secret = req.arg<std::optional<std::string>>("secret");
  if (!secret) return;
  auto passphrase = req.arg<std::optional<std::string>>("passphrase");
  if (!passphrase) return;
  auto proxy = req.arg<std::optional<ProxyArg>>("proxy");
  if (!proxy) return;

  auto id = Uuid::read(*entry_id);
  if (!id) return req.reject(id.error());

  edit_host(app, req, *id, [&](HostEntry& e) {
    e.label = std::move(*label);
    e.host = std::move(*host);
    // Port 0 is stored as 22, as in cmd_vault_add.
    e.port = *port == 0 ? 22 : *port;
    e.username = std::move(*username);
    e.group = normalize_group_path(*group);
    // The stored auth is replaced only when kind and secret are both given and non-empty;
    // otherwise the entry keeps its credentials, and a passphrase alone changes nothing.
    if (*kind && *secret && !(*kind)->empty() && !(*secret)->empty()) e.auth = auth_spec_from_args(**kind, **secret, *passphrase);
    if (*proxy) e.proxy = std::move((*proxy)->mode);
    return connection_field_fault(e);
  });
}

void cmd_vault_entry_move(App& app, Request& req) {
  auto entry_id = req.arg<std::string>("entryId");
  if (!entry_id) return;
  auto group = req.arg<std::optional<std::string>>("group");
  if (!group) return;
  auto id = Uuid::read(*entry_id);
  if (!id) return req.reject(id.error());

  edit_host(app, req, *id, [&](HostEntry& e) {
    e.group = normalize_group_path(*group);
    // No check: the move is accepted whenever the entry is found.
    return std::string();
  });
}

void cmd_vault_remove(App& app, Request& req) {
  auto entry_id = req.arg<std::string>("entryId");
  if (!entry_id) return;
  auto id = Uuid::read(*entry_id);
  if (!id) return req.reject(id.error());

  std::lock_guard lk(app.state->vault_mu);
  if (!app.state->vault) return req.reject(kLocked);
  auto r = change_vault(*app.state->vault, [&](UnlockedVault& v) -> Result<void> {
    // An id matching no entry erases nothing, and the command still resolves when change_vault
    // succeeds.
    std::erase_if(v.file.entries, [&](const EncryptedEntry& e) { return e.id == *id; });
    return {};
  });
  if (!r) return req.reject(r.error());
  req.resolve();
}

void cmd_vault_profile_get(App& app, Request& req) {
  Profile p;
  {
    std::lock_guard lk(app.state->vault_mu);
    if (!open_and_current(app, req)) return;
    p = open_profile(*app.state->vault);
  }
  // The profile passes through its JSON text form, so the reply has the shape profile_to_json
  // writes.
  req.resolve(Json::parse(profile_to_json(p)));
}

void cmd_vault_profile_set(App& app, Request& req) {
  auto profile = req.arg<Profile>("profile");
  if (!profile) return;
  std::lock_guard lk(app.state->vault_mu);
  if (!app.state->vault) return req.reject(kLocked);
  auto r = change_vault(*app.state->vault, [&](UnlockedVault& v) { return seal_profile(v, *profile); });
  if (!r) return req.reject(r.error());
  req.resolve();
}

}  // namespace corvane
