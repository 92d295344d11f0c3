// A Shell for tests: records events, keeps a clipboard in memory, answers dialogs from a queue.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "app/app.hpp"
#include "app/commands.hpp"
#include "app/shell.hpp"

namespace corvane::test {

class FakeShell : public Shell {
 public:
  struct Event {
    std::string name;
    Json payload;
  };

  void emit(std::string_view name, Json payload) override {
    std::lock_guard lk(mu);
    events.push_back({std::string(name), std::move(payload)});
    cv.notify_all();
  }
  void request_restart() override {
    std::lock_guard lk(mu);
    restarts++;
    cv.notify_all();
  }
  Result<std::string> clipboard_read() override {
    std::lock_guard lk(mu);
    if (!clipboard) return std::unexpected(Error("The clipboard contents were not available in the requested format or the clipboard is empty."));
    return *clipboard;
  }
  Result<void> clipboard_write(const std::string& t) override {
    std::lock_guard lk(mu);
    clipboard = t;
    return {};
  }
  Result<void> open_url(const std::string& url) override {
    std::lock_guard lk(mu);
    opened.push_back(url);
    if (url == "fail:") return std::unexpected(Error("no handler"));
    return {};
  }
  std::optional<std::vector<std::string>> pick_files(const std::string&) override { return files_answer; }
  std::optional<std::string> pick_folder(const std::string&) override { return folder_answer; }
  std::optional<std::string> save_file(const std::string&, const std::string&) override { return folder_answer; }

  // Waits until an event matching pred arrives (or the timeout passes); returns it.
  template <class Pred>
  std::optional<Event> wait_event(Pred pred, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lk(mu);
    std::optional<Event> found;
    cv.wait_for(lk, timeout, [&] {
      for (auto& e : events)
        if (pred(e)) {
          found = e;
          return true;
        }
      return false;
    });
    return found;
  }

  // Waits until at least n restarts were asked for (or the timeout passes); returns the count. A handler
  // replies first and asks for the restart after, so the count can lag the reply.
  int wait_restarts(int n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lk(mu);
    cv.wait_for(lk, timeout, [&] { return restarts >= n; });
    return restarts;
  }

  std::mutex mu;
  std::condition_variable cv;
  std::vector<Event> events;
  std::optional<std::string> clipboard;
  std::vector<std::string> opened;
  std::optional<std::vector<std::string>> files_answer;
  std::optional<std::string> folder_answer;
  std::atomic<int> restarts{0};
};

struct Reply {
  bool ok = false;
  Json value;
};

// Calls a command as the page would and waits for its answer. An unrouted name answers like the shell does.
inline Reply call(App& app, const std::string& name, Json args = Json::object(),
                  std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
  auto p = std::make_shared<std::promise<Reply>>();
  auto f = p->get_future();
  Request req(name, std::move(args), [p](bool ok, Json v) { p->set_value({ok, std::move(v)}); });
  if (!dispatch_command(app, std::move(req))) req.reject(command_not_found(name));
  if (f.wait_for(timeout) != std::future_status::ready) return {false, "timeout"};
  return f.get();
}

}  // namespace corvane::test
