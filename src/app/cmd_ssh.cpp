#include "app/cmd_ssh.hpp"

#include <openssl/crypto.h>

#include "app/app.hpp"
#include "app/frozen.hpp"
#include "app/ssh_session.hpp"
#include "base/utf8.hpp"
#include "crypto/base64.hpp"
#include "vault/vault.hpp"

namespace corvane {

namespace {

// Credentials of a decrypted entry are wiped once the connect is done with them.
void wipe(std::string& s) {
  if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
  s.clear();
}
void wipe(AuthSpec& auth) {
  if (auto* p = std::get_if<auth::Password>(&auth)) wipe(p->password);
  if (auto* k = std::get_if<auth::KeyFile>(&auth); k && k->passphrase) wipe(*k->passphrase);
}

struct SessionRefs {
  CommandQueue::Sender tx;
  BlocksHandle blocks;
  LineHandle line;
};

std::optional<SessionRefs> find_session(AppState& st, const Uuid& id) {
  std::lock_guard lk(st.ssh_mu);
  auto it = st.ssh_sessions.find(id);
  if (it == st.ssh_sessions.end()) return std::nullopt;
  return SessionRefs{it->second->connection.command_tx, it->second->blocks, it->second->input_line};
}

}  // namespace

BlocksHandle find_ssh_blocks(AppState& st, const Uuid& id) {
  std::lock_guard lk(st.ssh_mu);
  auto it = st.ssh_sessions.find(id);
  return it == st.ssh_sessions.end() ? nullptr : it->second->blocks;
}

void record_ssh_event(AppState& st, const SshEvent& ev) {
  if (ev.type == SshEvent::Type::Data) {
    if (!utf8_valid(ev.data)) return;
    BlocksHandle blocks = find_ssh_blocks(st, ev.id);
    if (!blocks) return;
    std::lock_guard lk(blocks->mu);
    append_block_output(blocks->store,
                        std::string_view(reinterpret_cast<const char*>(ev.data.data()), ev.data.size()));
  } else if (ev.type == SshEvent::Type::Closed) {
    BlocksHandle blocks = find_ssh_blocks(st, ev.id);
    if (!blocks) return;
    std::lock_guard lk(blocks->mu);
    finish_current_block(blocks->store, static_cast<int32_t>(ev.exit_code.value_or(0)));
  }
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
    if (!st.vault) return req.reject("Vault 未解锁");
    auto found = get_host(*st.vault, *entry_id);
    if (!found) return req.reject(found.error());
    entry = std::move(*found);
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
  params.port = entry.port == 0 ? DEFAULT_SSH_PORT : entry.port;
  params.username = entry.username;
  params.auth = entry.auth;
  params.proxy = entry.proxy;
  params.connect_timeout_secs = SSH_CONNECT_TIMEOUT_SECS;
  wipe(entry.auth);

  EventSender events = st.event_tx;
  auto conn = connect_session(params, std::move(*known_hosts), std::move(events), global_proxy, *cols, *rows,
                              HostKeyPolicy::TrustOnFirstUse, app.pool);
  wipe(params.auth);
  if (!conn) return req.reject(Json(conn.error().full()));

  auto session = std::make_shared<SshSession>();
  Uuid id = conn->id;
  session->connection = std::move(*conn);
  std::shared_ptr<SshSession> replaced;
  {
    std::lock_guard lk(st.ssh_mu);
    auto& slot = st.ssh_sessions[id];
    replaced = std::move(slot);
    slot = std::move(session);
  }
  replaced.reset();
  req.resolve(id.to_string());
}

void cmd_ssh_write(App& app, Request& req) {
  auto id_text = req.arg<std::string>("sessionId");
  if (!id_text) return;
  auto data = req.arg<std::string>("data");
  if (!data) return;
  if (auto refusal = frozen_refusal(app, FrozenAction::Write)) return req.reject(*refusal);
  auto id = Uuid::read(*id_text);
  if (!id) return req.reject(id.error());
  auto refs = find_session(*app.state, *id);
  if (!refs) return req.reject("SSH 会话不存在");
  auto bytes = b64::decode(*data);
  if (!bytes) return req.reject(bytes.error());
  // Typed input is recorded before the send, so it counts even when the session has ended.
  track_typed_input(*refs->line, *refs->blocks, *bytes);
  SessionCommand cmd;
  cmd.kind = SessionCommand::Kind::Data;
  cmd.data = std::move(*bytes);
  if (!refs->tx.send(std::move(cmd), app.pool.stop_token())) return req.reject("会话已关闭");
  req.resolve(nullptr);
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
  auto refs = find_session(*app.state, *id);
  if (!refs) return req.reject("SSH 会话不存在");
  SessionCommand cmd;
  cmd.kind = SessionCommand::Kind::Resize;
  cmd.cols = *cols;
  cmd.rows = *rows;
  if (!refs->tx.send(std::move(cmd), app.pool.stop_token())) return req.reject("会话已关闭");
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
    if (it == st.ssh_sessions.end()) return req.resolve(nullptr);
    session = std::move(it->second);
    st.ssh_sessions.erase(it);
  }
  {
    std::lock_guard lk(session->blocks->mu);
    finish_current_block(session->blocks->store, 0);
  }
  session->monitor_stop.reset();
  session->sftp.reset();
  SessionCommand close;
  close.kind = SessionCommand::Kind::Close;
  (void)session->connection.command_tx.send(std::move(close), app.pool.stop_token());
  session.reset();
  req.resolve(nullptr);
}

}  // namespace corvane
