#include "monitor/runner.hpp"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

#include "base/utf8.hpp"
#include "monitor/text.hpp"

namespace corvane::monitor {
namespace {

using Clock = std::chrono::steady_clock;

// Detail channels in use per connection. An entry lives only while a run holds the connection, so its
// address cannot be reused meanwhile.
struct SlotTable {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unordered_map<const ssh::Connection*, size_t> used;
};

SlotTable& slots() {
  static SlotTable t;
  return t;
}

class DetailSlot {
 public:
  // False when the deadline or a stop came first.
  bool acquire(const ssh::Connection* conn, Clock::time_point deadline, std::stop_token st) {
    auto& t = slots();
    std::unique_lock lk(t.mu);
    if (!t.cv.wait_until(lk, st, deadline, [&] { return t.used[conn] < MAX_DETAIL_COMMANDS_PER_CONNECTION; })) {
      if (t.used[conn] == 0) t.used.erase(conn);
      return false;
    }
    ++t.used[conn];
    conn_ = conn;
    return true;
  }
  ~DetailSlot() {
    if (!conn_) return;
    auto& t = slots();
    {
      std::lock_guard lk(t.mu);
      if (--t.used[conn_] == 0) t.used.erase(conn_);
    }
    t.cv.notify_all();
  }

 private:
  const ssh::Connection* conn_ = nullptr;
};

// Requests stop on `source` when the deadline passes, unless dismissed first (on destruction).
class Watchdog {
 public:
  Watchdog(std::stop_source source, Clock::time_point deadline)
      : thread_([this, source, deadline](std::stop_token own) mutable {
          std::mutex m;
          std::condition_variable_any cv;
          std::unique_lock lk(m);
          if (!cv.wait_until(lk, own, deadline, [] { return false; }) && !own.stop_requested()) {
            fired_ = true;
            source.request_stop();
          }
        }) {}
  bool fired() const { return fired_; }

 private:
  std::atomic<bool> fired_{false};
  std::jthread thread_;  // last: joined before fired_ goes away
};

}  // namespace

std::string timeout_text(std::chrono::milliseconds timeout) {
  return "命令执行超时（" + std::to_string(std::chrono::duration_cast<std::chrono::seconds>(timeout).count()) + " 秒）";
}

Result<std::string> exec_remote_command(const std::shared_ptr<ssh::Connection>& client, std::string_view command,
                                        const ExecLimits& limits, std::stop_token stop) {
  const auto deadline = Clock::now() + limits.timeout;
  std::stop_source local;
  std::stop_callback forward(stop, [&local] { local.request_stop(); });
  const std::stop_token tok = local.get_token();
  auto ended_early = [&]() -> Error {
    return Error(stop.stop_requested() ? COMMAND_STOPPED : timeout_text(limits.timeout));
  };

  DetailSlot slot;
  if (limits.detail_slot && !slot.acquire(client.get(), deadline, tok)) return std::unexpected(ended_early());

  Watchdog watchdog(local, deadline);
  auto channel = client->open_channel(tok);
  if (!channel) {
    if (tok.stop_requested()) return std::unexpected(ended_early());
    return std::unexpected(std::move(channel.error()).context(OPEN_CHANNEL_FAILED));
  }
  if (auto r = (*channel)->request_exec(std::string(command)); !r)
    return std::unexpected(std::move(r.error()).context(EXEC_FAILED));

  // Dropping the channel on any return below closes it on the server.
  // The exit status ends the command: what follows it is drained until the output ends or the channel stays
  // quiet for EXEC_EXIT_DRAIN (a child left running may hold the channel open).
  std::string out;
  bool exited = false, output_ended = false;
  for (;;) {
    if (exited && output_ended) break;
    auto m = exited ? (*channel)->recv_until(Clock::now() + ssh::EXEC_EXIT_DRAIN, tok) : (*channel)->recv(tok);
    if (!m) break;
    if (m->kind == ssh::ChannelMessage::Kind::Data) {
      if (m->data.size() > limits.max_output - out.size()) return fail(OUTPUT_TOO_LARGE);
      out.append(reinterpret_cast<const char*>(m->data.data()), m->data.size());
    } else if (m->kind == ssh::ChannelMessage::Kind::ExitStatus || m->kind == ssh::ChannelMessage::Kind::ExitSignal) {
      exited = true;
    } else if (m->kind == ssh::ChannelMessage::Kind::Eof) {
      output_ended = true;
    } else if (m->kind == ssh::ChannelMessage::Kind::Close) {
      break;
    }
  }
  if (tok.stop_requested()) return std::unexpected(ended_early());
  if (out.empty()) return fail(EMPTY_OUTPUT);
  return utf8_lossy(out);
}

Result<std::string> run_detail_command(const std::shared_ptr<ssh::Connection>& client, std::string_view command,
                                       std::stop_token stop) {
  ExecLimits limits;
  limits.detail_slot = true;
  return exec_remote_command(client, command, limits, stop);
}

}  // namespace corvane::monitor
