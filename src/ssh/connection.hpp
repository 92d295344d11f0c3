// One SSH connection and its channels. libssh is not thread-safe per session, so each connection has one
// owner thread that alone calls libssh for it once authentication is done. Other threads post work to it and
// wait on futures; channel output reaches them through a per-channel message queue.
//
// Each channel is throttled on its own: while its consumer lags, the owner leaves the channel's data unread
// in libssh, which then stops widening that channel's SSH window; other channels keep flowing. The owner never
// blocks on a consumer.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <libssh/libssh.h>

#include "base/error.hpp"

namespace corvane::ssh {

// One message of a channel, in the order the server sent them.
struct ChannelMessage {
  enum class Kind { Data, Extended, Eof, Close, ExitStatus, ExitSignal, Success, Failure };
  Kind kind = Kind::Data;
  std::vector<uint8_t> data;  // Data, Extended
  uint32_t code = 0;          // Extended: the data type code (1 = standard error); ExitStatus: the status
  std::string signal;         // ExitSignal: the signal name without "SIG"
  bool core_dumped = false;   // ExitSignal
};

// Bytes of unread channel output kept per channel before the owner stops reading it, and the level the
// consumer must bring it back to before reading resumes.
inline constexpr size_t CHANNEL_QUEUE_BUDGET = 1 << 20;
inline constexpr size_t CHANNEL_QUEUE_RESUME = CHANNEL_QUEUE_BUDGET / 2;
// Largest Data/Extended message handed to a consumer.
inline constexpr size_t CHANNEL_MESSAGE_MAX = 64 * 1024;
// After an exec command's exit status, how long its channel may stay quiet before it is closed: a child that
// keeps the output open must not hold the caller.
inline constexpr std::chrono::milliseconds EXEC_EXIT_DRAIN{2000};
// Longest a channel open waits for the server's confirmation, as long as an SFTP request waits for its
// answer: a frozen server must not hold a terminal's connect, the SFTP client, the archive or the monitor
// without end.
inline constexpr std::chrono::milliseconds CHANNEL_OPEN_LIMIT{10000};
// The error of an open whose deadline passed before the server confirmed it.
inline constexpr const char* CHANNEL_OPEN_TIMED_OUT = "channel open timed out";

namespace detail {
struct ConnCore;
struct ChanCore;
}  // namespace detail

class Connection;

// A session channel. Operations are queued in order and carried out by the owner thread; requests are sent
// one at a time (libssh keeps one outstanding reply per channel) and answered later by a Success or Failure
// message, which the consumer sees before any output that follows it. Dropping the handle closes and frees
// the channel on the owner thread.
//
// Each direction has its own state (ssh/channel_state.hpp): an EOF either way still lets requests and the
// close through; once either side has closed or the connection is lost, every operation fails with
// "channel is closed" or the loss's text.
class Channel {
 public:
  ~Channel();
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Each returns once the request is queued, or an error when the channel or connection is gone.
  Result<void> request_pty(std::string term, uint16_t cols, uint16_t rows);
  Result<void> request_shell();
  Result<void> request_exec(std::string command);
  Result<void> request_subsystem(std::string name);
  // Window-change request (no reply).
  Result<void> window_change(uint16_t cols, uint16_t rows);
  // Done once every byte has been handed to libssh; waits while the peer's window is closed.
  std::future<Result<void>> write(std::vector<uint8_t> bytes);
  // Keeps the window of what the server may send at `bytes` instead of libssh's 1.25 MB, so a consumer
  // that keeps up can fill a link with a long round trip. It grows only while the consumer has room.
  Result<void> widen_window(uint32_t bytes);
  // Sends EOF (no more data from us); once only.
  Result<void> send_eof();
  // Sends the channel's close message.
  Result<void> close();

  // The next message; waits. Empty once the stream has ended (closed channel or connection) and is drained,
  // or on stop, or once `deadline` has passed.
  std::optional<ChannelMessage> recv(std::stop_token st = {});
  // Every queued message, taken once the stream has ended, at least CHANNEL_QUEUE_RESUME bytes wait, or on
  // stop or `deadline` (whatever is queued then): a consumer that wants the whole output wakes once, not per
  // message. Empty once the stream has ended and is drained.
  std::vector<ChannelMessage> recv_batch(std::stop_token st, std::chrono::steady_clock::time_point deadline);
  // The same, giving up (empty) at `deadline`; finished() tells the end of the stream from the deadline.
  std::optional<ChannelMessage> recv_until(std::chrono::steady_clock::time_point deadline, std::stop_token st = {});
  // The next message if one is queued.
  std::optional<ChannelMessage> try_recv();
  // True once the stream has ended and every message has been taken.
  bool finished() const;
  // Why the stream ended early (connection lost), else empty.
  std::string end_error() const;
  // Called on the owner thread whenever a message is queued or the stream ends. Keep it short; it must not
  // call back into this channel.
  void set_notify(std::function<void()> fn);

  const std::shared_ptr<Connection>& connection() const { return conn_; }

 private:
  friend class Connection;
  Channel(std::shared_ptr<Connection> conn, std::shared_ptr<detail::ChanCore> core);
  Result<void> post_op(std::function<void(detail::ChanCore&)> op, std::function<void()> dropped = {});

  std::shared_ptr<Connection> conn_;
  std::shared_ptr<detail::ChanCore> core_;
};

// The shared handle of a connected, authenticated SSH client. The connection stays open while this handle or
// one of its channels is held; the last holder's release stops the owner thread, which frees every libssh
// object and closes the socket.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  // Takes over a connected, authenticated session and its socket `fd`, and starts the owner thread. libssh
  // closes a given socket only when the peer drops it; the owner closes it otherwise, so it is closed once.
  // On failure both have been released.
  static Result<std::shared_ptr<Connection>> adopt(ssh_session session, int fd);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Opens a session channel and waits for the server's confirmation until a stop request or `deadline`
  // (none by default). The error is libssh's text, or CHANNEL_OPEN_TIMED_OUT once `deadline` has passed. An
  // open given up on is closed as soon as the server confirms it.
  Result<std::shared_ptr<Channel>> open_channel(std::stop_token st = {},
                                                std::optional<std::chrono::steady_clock::time_point> deadline = {});
  // A new session channel with an exec or subsystem request queued on it: the request's answer is the
  // channel's first Success or Failure message, ahead of the command's output. Many may be open at once.
  Result<std::shared_ptr<Channel>> open_exec(std::string command, std::stop_token st = {},
                                             std::optional<std::chrono::steady_clock::time_point> deadline = {});
  Result<std::shared_ptr<Channel>> open_subsystem(std::string name, std::stop_token st = {});
  // False once the connection has been lost.
  bool alive() const;
  // libssh's text for the loss of the connection, or empty.
  std::string error() const;

 private:
  friend class Channel;
  Connection() = default;
  bool post(std::function<void()> fn);
  Result<std::shared_ptr<Channel>> open_with(std::function<void(detail::ChanCore&)> first, std::stop_token st,
                                             std::optional<std::chrono::steady_clock::time_point> deadline);

  std::shared_ptr<detail::ConnCore> core_;
  std::thread owner_;
};

}  // namespace corvane::ssh
