#include "monitor/runner.hpp"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "base/time.hpp"
#include "base/utf8.hpp"
#include "monitor/text.hpp"

namespace corvane::monitor {
namespace {

using Clock = std::chrono::steady_clock;

// Detail channels in use per connection, and the latest run of each view. An entry lives only while a run
// holds the connection, so its address cannot be reused meanwhile.
struct SlotTable {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unordered_map<const ssh::Connection*, size_t> used;
  std::map<std::pair<const ssh::Connection*, DetailView>, std::shared_ptr<std::stop_source>> latest;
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

// Makes this run the latest of its view on the connection: the one before it is stopped.
class LatestRun {
 public:
  LatestRun(const ssh::Connection* conn, DetailView view, std::stop_token caller)
      : key_(conn, view), own_(std::make_shared<std::stop_source>()), forward_(caller, Forward{own_.get()}) {
    auto& t = slots();
    std::lock_guard lk(t.mu);
    auto& slot = t.latest[key_];
    if (slot) slot->request_stop();
    slot = own_;
  }
  ~LatestRun() {
    auto& t = slots();
    std::lock_guard lk(t.mu);
    if (auto it = t.latest.find(key_); it != t.latest.end() && it->second == own_) t.latest.erase(it);
  }
  std::stop_token token() const { return own_->get_token(); }

 private:
  struct Forward {
    std::stop_source* to;
    void operator()() const { to->request_stop(); }
  };
  std::pair<const ssh::Connection*, DetailView> key_;
  std::shared_ptr<std::stop_source> own_;
  std::stop_callback<Forward> forward_;
};

}  // namespace

std::string timeout_text(std::chrono::milliseconds timeout) {
  return corvane::timeout_text("命令执行", timeout);
}

std::string open_timeout_text(std::chrono::milliseconds open) {
  return corvane::timeout_text("打开 channel ", open);
}

Result<std::string> exec_remote_command(const std::shared_ptr<ssh::Connection>& client, std::string_view command,
                                        const ExecLimits& limits, std::stop_token stop, bool* timed_out) {
  // Every wait below ends at the deadline, so no timer of its own is needed.
  const auto deadline = Clock::now() + limits.timeout;
  if (timed_out) *timed_out = false;
  auto ended_early = [&]() -> Error {
    if (stop.stop_requested()) return Error(COMMAND_STOPPED);
    if (timed_out) *timed_out = true;
    return Error(timeout_text(limits.timeout));
  };

  DetailSlot slot;
  if (limits.detail_slot && !slot.acquire(client.get(), deadline, stop)) return std::unexpected(ended_early());

  const auto open_deadline = std::min(deadline, Clock::now() + limits.open);
  auto channel = client->open_exec(std::string(command), stop, open_deadline);
  if (!channel) {
    if (stop.stop_requested() || Clock::now() >= deadline) return std::unexpected(ended_early());
    if (channel.error().message() == ssh::CHANNEL_OPEN_TIMED_OUT) {
      if (timed_out) *timed_out = true;
      return std::unexpected(Error(open_timeout_text(limits.open)));
    }
    return std::unexpected(std::move(channel.error()).context(OPEN_CHANNEL_FAILED));
  }

  // Dropping the channel on any return below closes it on the server.
  // Taken in batches: the thread wakes once for a short output rather than once per message. The exit status
  // ends the command: what follows it is drained until the output ends or EXEC_EXIT_DRAIN passes without more
  // (a child left running may hold the channel open).
  std::string out;
  bool closed = false, exited = false, output_ended = false;
  auto drain_end = Clock::time_point::max();
  while (!closed && !(exited && output_ended)) {
    auto batch = (*channel)->recv_batch(stop, std::min(deadline, exited ? drain_end : Clock::now() + ssh::EXEC_EXIT_DRAIN));
    for (auto& m : batch) {
      if (m.kind == ssh::ChannelMessage::Kind::Data) {
        if (m.data.size() > limits.max_output - out.size()) return fail(OUTPUT_TOO_LARGE);
        out.append(reinterpret_cast<const char*>(m.data.data()), m.data.size());
        if (exited) drain_end = Clock::now() + ssh::EXEC_EXIT_DRAIN;
      } else if (m.kind == ssh::ChannelMessage::Kind::ExitStatus || m.kind == ssh::ChannelMessage::Kind::ExitSignal) {
        exited = true;
        drain_end = Clock::now() + ssh::EXEC_EXIT_DRAIN;
      } else if (m.kind == ssh::ChannelMessage::Kind::Eof) {
        output_ended = true;
      } else if (m.kind == ssh::ChannelMessage::Kind::Close) {
        closed = true;
      }
    }
    if (stop.stop_requested() || Clock::now() >= deadline) break;
    if (exited && Clock::now() >= drain_end) break;
    if (batch.empty() && (*channel)->finished()) break;
  }
  if (stop.stop_requested() || (!closed && !exited && !(*channel)->finished())) return std::unexpected(ended_early());
  // The connection went before the command printed anything: it could not run.
  if (std::string lost = (*channel)->end_error(); out.empty() && !closed && !exited && !lost.empty())
    return std::unexpected(Error(std::move(lost)).context(EXEC_FAILED));
  if (out.empty()) return fail(EMPTY_OUTPUT);
  return utf8_lossy(out);
}

Result<std::string> run_detail_command(const std::shared_ptr<ssh::Connection>& client, std::string_view command,
                                       std::stop_token stop, DetailView view) {
  ExecLimits limits;
  limits.detail_slot = true;
  if (view == DetailView::None) return exec_remote_command(client, command, limits, stop);
  LatestRun latest(client.get(), view, stop);
  return exec_remote_command(client, command, limits, latest.token());
}

}  // namespace corvane::monitor
