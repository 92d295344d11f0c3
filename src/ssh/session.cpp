/*
 * Runs the SSH side of a terminal session from login to close. `ssh_login` drives libssh in
 * non-blocking mode against one deadline: it connects, hands the server's key blob to the caller's
 * check before any credential is sent, then authenticates by password or key file. On success it
 * hands the session and socket to `ssh::Connection`. `start_session` opens a channel, queues PTY
 * and shell requests, and spawns `session_io_loop` on the worker pool. That loop moves page
 * commands into the channel and channel output into events until either side ends, then sends one
 * Closed event.
 */
#include "ssh/session.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <future>
#include <condition_variable>
#include <random>

#include <libssh/callbacks.h>

#include "base/time.hpp"
#include "crypto/base64.hpp"
#include "platform/files.hpp"

namespace corvane {

// ---- terminal carrier ----

void ShellChannelIo::write(std::vector<uint8_t> bytes, WriteDone done) {
  // Success only means the command was queued; `session_io_loop` writes the bytes to the channel
  // later, and a failed channel write there ends the session instead of reaching `done`.
  SessionCommand cmd;
  cmd.kind = SessionCommand::Kind::Data;
  cmd.data = std::move(bytes);
  if (!commands_.send(std::move(cmd), st_)) return done(fail("会话已关闭"));
  done({});
}

// Like write: the window change is only queued here, and its result on the channel is ignored by
// the loop.
Result<void> ShellChannelIo::resize(uint16_t cols, uint16_t rows) {
  SessionCommand cmd;
  cmd.kind = SessionCommand::Kind::Resize;
  cmd.cols = cols;
  cmd.rows = rows;
  if (!commands_.send(std::move(cmd), st_)) return fail("会话已关闭");
  return {};
}

// A send refused because the queue is closed or stop was requested is dropped: the session is
// already ending.
void ShellChannelIo::close() {
  SessionCommand cmd;
  cmd.kind = SessionCommand::Kind::Close;
  (void)commands_.send(std::move(cmd), st_);
}

// ---- login ----

namespace {

using Clock = std::chrono::steady_clock;

// The socket is closed once: libssh closes a socket it was given only when the peer drops it, so it is ours
// to close unless libssh already has.
struct SessionGuard {
  // Owns the socket until login succeeds; `s` is cleared when the session is handed over, which
  // makes the destructor do nothing.
  Socket sock;
  ssh_session s = nullptr;
  bool attached = false;  // libssh has taken the socket up
  // Called after every `ssh_connect` step, because libssh may take up the socket in any of them.
  void note_attached() {
    if (s && sock && ssh_get_fd(s) == sock.fd()) attached = true;
  }
  ~SessionGuard() {
    if (!s) return;
    // Read before disconnecting and freeing the session, which can no longer be asked afterwards.
    // If libssh took the socket and no longer reports its fd, it has closed it, so the Socket is
    // released rather than closed a second time.
    bool still_open = !attached || ssh_get_fd(s) == sock.fd();
    ssh_disconnect(s);
    ssh_free(s);
    if (!still_open) sock.release();
  }
};

// Whole seconds, truncated: a 15500 ms limit reads "15s".
std::string limit_text(std::chrono::milliseconds limit) {
  return "SSH 握手与认证超时 (" + std::to_string(limit.count() / 1000) + "s)";
}

// Waits until the socket can make progress for libssh. False when the deadline passed or stop was requested.
bool wait_socket(ssh_session s, int fd, Clock::time_point deadline, std::stop_token st) {
  for (;;) {
    if (st.stop_requested()) return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    short events = POLLIN;
    // POLLOUT is asked for only while libssh has output waiting, or an always-writable socket
    // would make this spin.
    if (ssh_get_poll_flags(s) & SSH_WRITE_PENDING) events |= POLLOUT;
    pollfd p{fd, events, 0};
    // Polls for at most 200 ms at a time, so stop and the deadline are rechecked at least that
    // often.
    int r = ::poll(&p, 1, static_cast<int>(std::min<long>(left, 200)));
    // A poll error other than EINTR also returns true, so the next libssh call runs and reports
    // the fault; a timeout or EINTR loops back.
    if (r > 0 || (r < 0 && errno != EINTR)) return true;
  }
}

// The last warning libssh logged on this thread while `fn` ran (its key reader reports faults only there).
thread_local std::string t_last_log;
// Lower priority numbers are more severe, so this keeps warnings and worse.
void capture_log(int priority, const char*, const char* buffer, void*) {
  if (priority <= SSH_LOG_WARN && buffer) t_last_log = buffer;
}

std::string strip_function_prefix(std::string text) {
  // libssh writes "function_name: message".
  auto colon = text.find(": ");
  // Strips only a one-word prefix, when the first space comes after the colon: "pki_import: bad
  // key" becomes "bad key", while "could not read: x" stays as it is.
  if (colon != std::string::npos && text.find(' ') > colon) text.erase(0, colon + 2);
  return text;
}

constexpr uint64_t kMaxKeyFileBytes = 1u << 20;

Result<ssh_key> load_private_key(const auth::KeyFile& kf) {
  auto read = platform::read_regular_file(kf.path, kMaxKeyFileBytes);
  if (!read) return std::unexpected(Error("加载私钥失败: " + read.error().message()));
  std::string body = std::move(*read);

  // The log callback and level are swapped only around the import and restored right after it, so
  // `t_last_log` holds what the key reader reported.
  auto old_cb = ssh_get_log_callback();
  int old_level = ssh_get_log_level();
  t_last_log.clear();
  ssh_set_log_callback(capture_log);
  ssh_set_log_level(SSH_LOG_WARN);
  ssh_key key = nullptr;
  int rc = ssh_pki_import_privkey_base64(body.c_str(), kf.passphrase ? kf.passphrase->c_str() : nullptr, nullptr,
                                         nullptr, &key);
  ssh_set_log_level(old_level);
  ssh_set_log_callback(old_cb);
  // Overwrites this copy of the key text once it has been imported.
  std::fill(body.begin(), body.end(), '\0');
  if (rc != SSH_OK || !key) {
    std::string why = strip_function_prefix(t_last_log);
    if (why.empty()) why = "the key could not be decoded (wrong passphrase or unsupported format)";
    return std::unexpected(Error("加载私钥失败: " + why));
  }
  return key;
}

Error lib_error(ssh_session s, std::string context) {
  const char* e = ssh_get_error(s);
  return Error(e && *e ? e : "unknown error").context(std::move(context));
}

}  // namespace

Result<std::shared_ptr<ssh::Connection>> ssh_login(Socket sock, const std::string& username, const AuthSpec& auth,
                                                   const HostKeyCheck& check, std::chrono::milliseconds limit,
                                                   std::stop_token st) {
  // `ssh_init` runs once per process, however many logins run at once.
  static std::once_flag init_once;
  std::call_once(init_once, [] { ssh_init(); });
  // One deadline covers the handshake and every authentication step together.
  const auto deadline = Clock::now() + limit;

  SessionGuard g;
  g.sock = std::move(sock);
  g.s = ssh_new();
  if (!g.s) return std::unexpected(Error("out of memory").context("建立 SSH 连接失败"));
  int fd = g.sock.fd();
  // No ~/.ssh/config, no known_hosts files: the host key is checked by our own store only.
  int no = 0;
  ssh_options_set(g.s, SSH_OPTIONS_PROCESS_CONFIG, &no);
  ssh_options_set(g.s, SSH_OPTIONS_KNOWNHOSTS, "/dev/null");
  ssh_options_set(g.s, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null");
  ssh_options_set(g.s, SSH_OPTIONS_USER, username.c_str());
  // libssh uses the socket opened by the caller, which may already go through a proxy, instead of
  // connecting by itself.
  ssh_options_set(g.s, SSH_OPTIONS_FD, &fd);
  // Non-blocking, so each call returns SSH_AGAIN instead of hanging, and `wait_socket` enforces
  // the deadline and stop between calls.
  ssh_set_blocking(g.s, 0);

  int rc;
  for (;;) {
    rc = ssh_connect(g.s);
    g.note_attached();
    if (rc != SSH_AGAIN) break;
    if (!wait_socket(g.s, fd, deadline, st))
      return std::unexpected(Error(limit_text(limit)).context("建立 SSH 连接失败"));
  }
  if (rc != SSH_OK) return std::unexpected(lib_error(g.s, "建立 SSH 连接失败"));

  // The server's key is judged before any credential leaves.
  {
    ssh_key key = nullptr;
    // The key is exported as base64 and decoded back to its wire form, the blob that
    // `host_key_fingerprint` hashes.
    if (ssh_get_server_publickey(g.s, &key) != SSH_OK || !key)
      return std::unexpected(lib_error(g.s, "建立 SSH 连接失败"));
    char* b64 = nullptr;
    int er = ssh_pki_export_pubkey_base64(key, &b64);
    ssh_key_free(key);
    if (er != SSH_OK || !b64) return std::unexpected(Error("cannot export the server key").context("建立 SSH 连接失败"));
    auto blob = b64::decode(b64);
    ssh_string_free_char(b64);
    if (!blob) return std::unexpected(Error(blob.error()).context("建立 SSH 连接失败"));
    if (auto ok = check(*blob); !ok) return std::unexpected(std::move(ok.error()).context("建立 SSH 连接失败"));
  }

  // Anything other than success, error or "again" (denied, or only partly accepted) reads as the
  // server refusing the credentials.
  auto run_auth = [&](auto&& attempt, const char* context) -> Result<void> {
    int r;
    for (;;) {
      r = attempt();
      if (r != SSH_AUTH_AGAIN) break;
      if (!wait_socket(g.s, fd, deadline, st)) return std::unexpected(Error(limit_text(limit)).context(context));
    }
    if (r == SSH_AUTH_SUCCESS) return {};
    if (r == SSH_AUTH_ERROR) return std::unexpected(lib_error(g.s, context));
    return fail("认证失败：服务器拒绝了提供的凭据");
  };

  Result<void> authed;
  if (auto* pw = std::get_if<auth::Password>(&auth)) {
    authed = run_auth([&] { return ssh_userauth_password(g.s, username.c_str(), pw->password.c_str()); },
                      "密码认证请求失败");
  } else if (auto* kf = std::get_if<auth::KeyFile>(&auth)) {
    auto key = load_private_key(*kf);
    if (!key) return std::unexpected(std::move(key.error()));
    authed = run_auth([&] { return ssh_userauth_publickey(g.s, username.c_str(), *key); }, "公钥认证请求失败");
    // Freed after the attempt, whatever its result.
    ssh_key_free(*key);
  } else {
    return fail("ssh-agent 认证暂未实现，请使用密码或密钥文件");
  }
  if (!authed) return std::unexpected(std::move(authed.error()));
  // Clearing `g.s` stops the guard from disconnecting; the session and the released socket now
  // belong to `adopt`, which frees both if it fails.
  ssh_session s = g.s;
  g.s = nullptr;
  return ssh::Connection::adopt(s, g.sock.release());
}

// ---- session start ----

Result<SshConnection> start_session(Socket sock, const ConnectParams& params, const HostKeyCheck& check,
                                    EventSender event_tx, uint16_t cols, uint16_t rows, runtime::WorkerPool& pool,
                                    std::chrono::milliseconds login_limit) {
  Uuid id = Uuid::new_v4();
  auto conn = ssh_login(std::move(sock), params.username, params.auth, check, login_limit, pool.stop_token());
  if (!conn) return std::unexpected(std::move(conn.error()));
  // A server that took the login and then never answers the open must not hold the connect: the page has no
  // session id to close yet, so this bound is the only end. Dropping the connection on the way out ends its
  // owner thread and closes the pending open with it.
  auto channel = (*conn)->open_channel(pool.stop_token(), Clock::now() + ssh::CHANNEL_OPEN_LIMIT);
  // A timed-out open is recognised only by its exact error text and gets its own message.
  if (!channel && channel.error().message() == ssh::CHANNEL_OPEN_TIMED_OUT)
    return std::unexpected(Error(timeout_text("打开 SSH channel ", ssh::CHANNEL_OPEN_LIMIT)));
  if (!channel) return std::unexpected(std::move(channel.error()).context("打开 SSH channel 失败"));
  // Each request returns once queued; its reply comes later as a Success or Failure message, which
  // the I/O loop skips.
  if (auto r = (*channel)->request_pty(SSH_TERM_TYPE, cols, rows); !r)
    return std::unexpected(std::move(r.error()).context("请求 PTY 失败"));
  if (auto r = (*channel)->request_shell(); !r) return std::unexpected(std::move(r.error()).context("请求 shell 失败"));

  // The sender side goes back to the caller in `SshConnection`; the receiver moves into the loop.
  auto [tx, rx] = CommandQueue::make(SESSION_COMMAND_QUEUE_CAPACITY);
  bool spawned = pool.spawn([id, ch = *channel, rx = std::move(rx), ev = std::move(event_tx)](std::stop_token st) mutable {
    session_io_loop(id, std::move(ch), std::move(rx), std::move(ev), st);
  });
  if (!spawned) return fail("run time is stopping");
  return SshConnection{id, std::move(tx), std::move(*conn)};
}

Result<SshConnection> connect_session(const ConnectParams& params, std::shared_ptr<KnownHostsStore> known_hosts,
                                      EventSender event_tx, const std::optional<ProxyConfig>& global_proxy,
                                      uint16_t cols, uint16_t rows, HostKeyPolicy policy, runtime::WorkerPool& pool) {
  auto sock = open_transport(params.host, params.port, choose_proxy(params.proxy, global_proxy),
                             params.connect_timeout_secs);
  if (!sock) return std::unexpected(std::move(sock.error()));

  // The check owns the store and copies the host and port, so it stays valid for the whole login.
  HostKeyCheck check = [store = std::move(known_hosts), host = params.host, port = params.port,
                        policy](std::span<const uint8_t> blob) -> Result<void> {
    auto v = verify_host_key(host, port, *store, policy, blob);
    if (v.accepted()) return {};
    // A KnownOnly refusal of an unknown host has no message, so a fixed text stands in for it.
    return fail(v.message.empty() ? std::string("the server's host key is not known") : v.message);
  };
  return start_session(std::move(*sock), params, check, std::move(event_tx), cols, rows, pool);
}

// ---- I/O loop ----

void session_io_loop(Uuid id, std::shared_ptr<ssh::Channel> channel, CommandQueue::Receiver commands,
                     EventSender events, std::stop_token st) {
  struct Signal {
    std::mutex mu;
    std::condition_variable_any cv;
    bool flag = false;
  };
  auto sig = std::make_shared<Signal>();
  // Called from the channel's owner thread or from a command sender. The flag is set under the
  // lock, so a wake that comes before the loop waits is kept, not lost.
  auto poke = [sig] {
    {
      std::lock_guard lk(sig->mu);
      sig->flag = true;
    }
    sig->cv.notify_one();
  };
  channel->set_notify(poke);
  commands.set_notify(poke);

  std::optional<uint32_t> exit_code;
  std::string reason = "远端关闭连接";
  std::minstd_rand rng(std::random_device{}());

  auto emit = [&](SshEvent::Type type, std::vector<uint8_t> data) {
    SshEvent ev;
    ev.type = type;
    ev.id = id;
    ev.data = std::move(data);
    events.send(std::move(ev), st);
  };

  for (bool done = false; !done;) {
    if (st.stop_requested()) return;
    enum { None, Cmd, CmdClosed, Msg, ChanEnded } got = None;
    std::optional<SessionCommand> cmd;
    std::optional<ssh::ChannelMessage> msg;
    // A random order on each pass keeps a busy source from starving the other one.
    bool commands_first = (rng() & 1) != 0;
    for (int k = 0; k < 2 && got == None; ++k) {
      if ((k == 0) == commands_first) {
        // Closed is reported only when nothing is queued, so commands sent before the close still
        // run.
        if ((cmd = commands.try_recv()))
          got = Cmd;
        else if (commands.closed())
          got = CmdClosed;
      } else {
        // `finished` is true only once every message has been taken, so output is drained before
        // the end.
        if ((msg = channel->try_recv()))
          got = Msg;
        else if (channel->finished())
          got = ChanEnded;
      }
    }

    switch (got) {
      case None: {
        std::unique_lock lk(sig->mu);
        // Also returns on stop; the check at the top of the loop then exits without sending
        // Closed.
        sig->cv.wait(lk, st, [&] { return sig->flag; });
        sig->flag = false;
        break;
      }
      case Cmd:
        if (cmd->kind == SessionCommand::Kind::Data) {
          std::vector<std::future<Result<void>>> writes;
          // Every chunk is queued before any is waited on, so they keep their order and the owner
          // thread does not stall between them.
          for (size_t off = 0; off < cmd->data.size(); off += SESSION_WRITE_CHUNK) {
            size_t n = std::min(SESSION_WRITE_CHUNK, cmd->data.size() - off);
            writes.push_back(channel->write(std::vector<uint8_t>(cmd->data.begin() + static_cast<long>(off),
                                                                 cmd->data.begin() + static_cast<long>(off + n))));
          }
          for (auto& w : writes) {
            // Waits in 50 ms steps so a stop request is not held up by a closed peer window.
            while (w.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready)
              if (st.stop_requested()) return;
            // The first failed write ends the session; the remaining futures are left unread.
            if (!w.get()) {
              reason = "写入失败";
              done = true;
              break;
            }
          }
        } else if (cmd->kind == SessionCommand::Kind::Resize) {
          (void)channel->window_change(cmd->cols, cmd->rows);
        } else {
          reason = "用户关闭会话";
          (void)channel->close();
          done = true;
        }
        break;
      case CmdClosed:
        reason = "用户关闭会话";
        (void)channel->close();
        done = true;
        break;
      case Msg:
        switch (msg->kind) {
          case ssh::ChannelMessage::Kind::Data:
            emit(SshEvent::Type::Data, std::move(msg->data));
            break;
          case ssh::ChannelMessage::Kind::Extended:
            emit(SshEvent::Type::Extended, std::move(msg->data));
            break;
          case ssh::ChannelMessage::Kind::ExitStatus:
            // The exit status does not end the loop: output and the Close message that follow it
            // are still handled.
            exit_code = msg->code;
            (void)channel->send_eof();
            break;
          case ssh::ChannelMessage::Kind::Close:
            done = true;
            break;
          default:
            break;  // EOF, exit signal, request replies
        }
        break;
      case ChanEnded:
        done = true;
        break;
    }
  }

  // Refuse further input before the page hears of the end, so a write after "closed" is never taken.
  commands.close();
  // Carries the last reason set and the exit status, if one came.
  SshEvent closed;
  closed.type = SshEvent::Type::Closed;
  closed.id = id;
  closed.text = reason;
  closed.exit_code = exit_code;
  events.send(std::move(closed), st);
}

}  // namespace corvane
