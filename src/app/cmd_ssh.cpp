/*
 * Runs the SSH terminal commands and keeps the map of live sessions in AppState, keyed by
 * connection id and guarded by ssh_mu. Connect copies a host entry out of the unlocked vault,
 * checks its fields and the known hosts, builds connect parameters, wipes every copy of the
 * credentials, then stores a new SshSession. Write, resize and close find a session by id.
 * Record_ssh_event feeds Data and Closed events into the terminal's blocks. Each lookup copies the
 * shared pointer under ssh_mu and uses it after the lock is released.
 */
#include "app/cmd_ssh.hpp"

#include "app/app.hpp"
#include "app/frozen.hpp"
#include "app/ssh_session.hpp"
#include "base/utf8.hpp"
#include "crypto/base64.hpp"
#include "crypto/keys.hpp"
#include "vault/vault.hpp"

namespace corvane {

namespace {

// Credentials of a decrypted entry are wiped once the connect is done with them.
void wipe(std::string& s) {
  // The text is overwritten before it is emptied, so the secret does not stay in the buffer.
  wipe_text(s);
  s.clear();
}
void wipe(AuthSpec& auth) {
  // Only the password and the key passphrase are wiped; other auth kinds have nothing to clear.
  if (auto* p = std::get_if<auth::Password>(&auth)) wipe(p->password);
  if (auto* k = std::get_if<auth::KeyFile>(&auth); k && k->passphrase) wipe(*k->passphrase);
}

}  // namespace

// The terminal's io takes connection.command_tx by move, so connection must be declared before
// terminal in SshSession for it to be built first.
SshSession::SshSession(SshConnection conn, std::stop_token st)
    : connection(std::move(conn)),
      terminal(std::make_shared<TerminalSession>(
          std::make_shared<ShellChannelIo>(std::move(connection.command_tx), std::move(st)))) {}

std::stop_token ssh_session_closing(AppState& st, const Uuid& id) {
  std::lock_guard lk(st.ssh_mu);
  auto it = st.ssh_sessions.find(id);
  // An unknown id yields a default stop_token, which can never be stopped.
  return it == st.ssh_sessions.end() ? std::stop_token() : it->second->closing.get_token();
}

std::shared_ptr<TerminalSession> find_ssh_terminal(AppState& st, const Uuid& id) {
  std::lock_guard lk(st.ssh_mu);
  auto it = st.ssh_sessions.find(id);
  return it == st.ssh_sessions.end() ? nullptr : it->second->terminal;
}

void record_ssh_event(AppState& st, const SshEvent& ev) {
  // Every other event type leaves the terminal's blocks unchanged.
  if (ev.type != SshEvent::Type::Data && ev.type != SshEvent::Type::Closed) return;
  auto terminal = find_ssh_terminal(st, ev.id);
  if (!terminal) return;
  if (ev.type == SshEvent::Type::Data)
    terminal->blocks().record_output(ev.data);
  else
    terminal->blocks().record_end(static_cast<int32_t>(ev.exit_code.value_or(0)));
}

void cmd_ssh_connect(App& app, Request& req) {
  auto entry_text = req.arg<std::string>("entryId");
  if (!entry_text) return;
  auto cols = req.arg<uint16_t>("cols");
  if (!cols) return;
  auto rows = req.arg<uint16_t>("rows");
  if (!rows) return;
  auto entry_id = Uuid::read(*entry_text);
  if (!entry_id) return req.reject(entry_id.error());
  AppState& st = *app.state;

  HostEntry entry;
  {
    std::lock_guard lk(st.vault_mu);
    // A locked vault refuses the connect before any entry is read.
    if (!st.vault) return req.reject("Vault 未解锁");
    // A server another window added or edited connects as that window saved it.
    if (auto r = catch_up_vault(*st.vault); !r) return req.reject(r.error());
    auto found = get_host(*st.vault, *entry_id);
    if (!found) return req.reject(found.error());
    entry = std::move(*found);
  }
  // An entry stored before such texts were refused is refused here, before any name leaves the machine.
  if (auto fault = connection_field_fault(entry); !fault.empty()) {
    wipe(entry.auth);
    return req.reject(fault);
  }

  // A known_hosts.json that exists but cannot be read refuses the connect, so its pins are never overwritten.
  auto known_hosts = load_known_hosts();
  if (!known_hosts) {
    wipe(entry.auth);
    return req.reject(known_hosts.error());
  }

  ProxyConfig global_proxy;
  {
    std::lock_guard lk(st.proxy_config_mu);
    global_proxy = st.proxy_config;
  }

  ConnectParams params;
  params.host = entry.host;
  // A stored port of 0 means the default SSH port.
  params.port = entry.port == 0 ? DEFAULT_SSH_PORT : entry.port;
  params.username = entry.username;
  params.auth = entry.auth;
  params.proxy = entry.proxy;
  params.connect_timeout_secs = SSH_CONNECT_TIMEOUT_SECS;
  // The entry's copy is wiped as soon as params holds its own.
  wipe(entry.auth);

  EventSender events = st.event_tx;
  auto conn = connect_session(params, std::move(*known_hosts), std::move(events), global_proxy, *cols, *rows,
                              HostKeyPolicy::TrustOnFirstUse, app.pool);
  // Params is wiped whether the connect succeeded or failed.
  wipe(params.auth);
  if (!conn) return req.reject(Json(conn.error().full()));

  Uuid id = conn->id;
  auto session = std::make_shared<SshSession>(std::move(*conn), app.pool.stop_token());
  std::shared_ptr<SshSession> replaced;
  {
    std::lock_guard lk(st.ssh_mu);
    // operator[] creates the slot for a new id; an existing session under the same id is moved out
    // and replaced.
    auto& slot = st.ssh_sessions[id];
    replaced = std::move(slot);
    slot = std::move(session);
  }
  // The replaced session is destroyed after ssh_mu is released, so its teardown never runs under
  // the lock.
  replaced.reset();
  req.resolve(id.to_string());
}

void cmd_ssh_write(App& app, Request& req) {
  auto id_text = req.arg<std::string>("sessionId");
  if (!id_text) return;
  auto data = req.arg<std::string>("data");
  if (!data) return;
  // The frozen check runs only after both arguments are present and before the id is parsed.
  if (auto refusal = frozen_refusal(app, FrozenAction::Write)) return req.reject(*refusal);
  auto id = Uuid::read(*id_text);
  if (!id) return req.reject(id.error());
  auto terminal = find_ssh_terminal(*app.state, *id);
  if (!terminal) return req.reject("SSH 会话不存在");
  auto bytes = b64::decode(*data);
  if (!bytes) return req.reject(bytes.error());
  // The request moves into the callback, so the reply comes when the write completes, not when
  // this function returns.
  terminal->write(std::move(*bytes), [req = std::move(req)](Result<void> r) mutable {
    if (r)
      req.resolve(nullptr);
    else
      req.reject(r.error());
  });
}

void cmd_ssh_resize(App& app, Request& req) {
  auto id_text = req.arg<std::string>("sessionId");
  if (!id_text) return;
  auto cols = req.arg<uint16_t>("cols");
  if (!cols) return;
  auto rows = req.arg<uint16_t>("rows");
  if (!rows) return;
  auto id = Uuid::read(*id_text);
  if (!id) return req.reject(id.error());
  auto terminal = find_ssh_terminal(*app.state, *id);
  if (!terminal) return req.reject("SSH 会话不存在");
  if (auto r = terminal->resize(*cols, *rows); !r) return req.reject(r.error());
  req.resolve(nullptr);
}

void cmd_ssh_close(App& app, Request& req) {
  auto id_text = req.arg<std::string>("sessionId");
  if (!id_text) return;
  if (auto refusal = frozen_refusal(app, FrozenAction::Close)) return req.reject(*refusal);
  auto id = Uuid::read(*id_text);
  if (!id) return req.reject(id.error());
  AppState& st = *app.state;
  std::shared_ptr<SshSession> session;
  {
    std::lock_guard lk(st.ssh_mu);
    auto it = st.ssh_sessions.find(*id);
    // Closing an id that is not in the map still resolves, so a repeated close succeeds.
    if (it == st.ssh_sessions.end()) return req.resolve(nullptr);
    session = std::move(it->second);
    st.ssh_sessions.erase(it);
  }
  // Transfers and remote commands still running on the session end now, not at their own bounds.
  session->closing.request_stop();
  // Order: running work is stopped first, then the monitor, the SFTP client and the terminal are
  // torn down.
  session->monitor_stop.reset();
  session->sftp.reset();
  session->terminal->close();
  session.reset();
  req.resolve(nullptr);
}

}  // namespace corvane
