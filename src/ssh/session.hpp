// SSH terminal sessions: connect (transport, handshake, host-key check, authentication, pty and shell), the
// session's command queue and its I/O loop.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "core/host.hpp"
#include "core/proxy.hpp"
#include "core/terminal_session.hpp"
#include "core/uuid.hpp"
#include "runtime/runtime.hpp"
#include "ssh/connection.hpp"
#include "ssh/event.hpp"
#include "ssh/known_hosts.hpp"
#include "ssh/transport.hpp"

namespace corvane {

inline constexpr uint16_t DEFAULT_SSH_PORT = 22;
inline constexpr size_t SESSION_COMMAND_QUEUE_CAPACITY = 64;
inline constexpr const char* SSH_TERM_TYPE = "xterm-256color";
inline constexpr size_t SESSION_WRITE_CHUNK = 8192;
// Bound on handshake plus authentication, so that a server that stalls cannot hold a connect forever.
inline constexpr std::chrono::seconds SSH_LOGIN_TIMEOUT{120};

using EventSender = runtime::Channel<SshEvent>::Sender;

struct ConnectParams {
  std::string host;
  uint16_t port = DEFAULT_SSH_PORT;
  std::string username;
  AuthSpec auth;
  std::optional<ProxyMode> proxy;
  uint64_t connect_timeout_secs = SSH_CONNECT_TIMEOUT_SECS;
};

struct SessionCommand {
  enum class Kind { Data, Resize, Close };
  Kind kind = Kind::Data;
  std::vector<uint8_t> data;  // Data
  uint16_t cols = 0, rows = 0;  // Resize
};

// A session's bounded command queue. Senders wait while it is full and fail once the I/O loop is done; the
// loop sees it closed once every sender is gone, and is woken through the queue's notify callback.
using CommandQueue = runtime::Channel<SessionCommand>;

// What a successful connect gives: the id, the I/O loop's command queue and the shared client.
struct SshConnection {
  Uuid id;
  CommandQueue::Sender command_tx;
  std::shared_ptr<ssh::Connection> client;
};

// The SSH kind of terminal session's carrier: typed bytes, resizes and the close go to the shell channel's
// I/O loop through its command queue. `st` ends a send that waits on a full queue.
class ShellChannelIo final : public TerminalIo {
 public:
  ShellChannelIo(CommandQueue::Sender commands, std::stop_token st)
      : commands_(std::move(commands)), st_(std::move(st)) {}
  // "会话已关闭" once the I/O loop has ended.
  void write(std::vector<uint8_t> bytes, WriteDone done) override;
  Result<void> resize(uint16_t cols, uint16_t rows) override;
  // Asks the loop to close the channel; nothing when it has already ended.
  void close() override;

 private:
  CommandQueue::Sender commands_;
  std::stop_token st_;
};

// Decides on the server's key (SSH wire form); an error refuses it with its message as the cause.
using HostKeyCheck = std::function<Result<void>(std::span<const uint8_t> key_blob)>;

// Handshake, host-key check (before any credential is sent) and authentication over an already connected
// socket; the socket is the connection's from here on and closed exactly once. `limit` bounds the whole.
Result<std::shared_ptr<ssh::Connection>> ssh_login(Socket sock, const std::string& username, const AuthSpec& auth,
                                                   const HostKeyCheck& check,
                                                   std::chrono::milliseconds limit = SSH_LOGIN_TIMEOUT,
                                                   std::stop_token st = {});

// Login, session channel (its open bounded by ssh::CHANNEL_OPEN_LIMIT), pty and shell requests (handed over,
// not awaited), command queue and I/O loop (spawned on `pool`), over a connected socket.
Result<SshConnection> start_session(Socket sock, const ConnectParams& params, const HostKeyCheck& check,
                                    EventSender event_tx, uint16_t cols, uint16_t rows, runtime::WorkerPool& pool,
                                    std::chrono::milliseconds login_limit = SSH_LOGIN_TIMEOUT);

// The whole connect: the proxy choice and transport, then start_session with the known-hosts check.
Result<SshConnection> connect_session(const ConnectParams& params, std::shared_ptr<KnownHostsStore> known_hosts,
                                      EventSender event_tx, const std::optional<ProxyConfig>& global_proxy,
                                      uint16_t cols, uint16_t rows, HostKeyPolicy policy, runtime::WorkerPool& pool);

// Moves commands onto the shell channel and channel messages onto the event channel until the session ends,
// then sends its one Closed event.
void session_io_loop(Uuid id, std::shared_ptr<ssh::Channel> channel, CommandQueue::Receiver commands,
                     EventSender events, std::stop_token st);

}  // namespace corvane
