// A loopback stand-in for the chat services the assistant talks to (an OpenAI-compatible
// /chat/completions, an Ollama /api/chat): records every request exactly as it arrived and answers each
// with what the test scripted: a status, headers and body, silence, or a status line followed by silence.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "net_fixtures.hpp"

namespace corvane::test {

// One background thread accepts and serves connections one at a time, so a held connection delays
// the next one. Each request is recorded before the script is asked for its answer, so seen()
// lists it even when the answer never comes.
class FakeChat {
 public:
  struct Seen {
    std::string method;
    std::string path;
    std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased
    std::string body;
    // The names match exactly and were stored lower-cased, so callers must pass a lower-case name.
    // This returns the first match, or nullptr when absent.
    const std::string* header(std::string_view name) const {
      for (const auto& [k, v] : headers)
        if (k == name) return &v;
      return nullptr;
    }
  };
  struct Answer {
    int status = 200;
    std::string body;
    // Silent sends nothing and holds the socket. StallBody sends the headers and body but claims
    // 100 more bytes than it sends, then holds.
    enum class Mode { Reply, Silent, StallBody } mode = Mode::Reply;
    std::vector<std::pair<std::string, std::string>> headers;  // sent besides the content headers
  };
  using Script = std::function<Answer(const Seen&)>;

  // thread_ is declared last, so the listener and script are already built when run() starts using
  // them.
  explicit FakeChat(Script script) : script_(std::move(script)) { thread_ = std::thread([this] { run(); }); }
  // An OpenAI-compatible reply whose first choice says `content`.
  static Answer openai(const std::string& content) {
    nlohmann::json j = {{"id", "x"}, {"choices", {{{"index", 0}, {"message", {{"role", "assistant"}, {"content", content}}}}}}};
    return {200, j.dump()};
  }
  static Answer ollama(const std::string& content) {
    nlohmann::json j = {{"model", "m"}, {"message", {{"role", "assistant"}, {"content", content}}}, {"done", true}};
    return {200, j.dump()};
  }

  // run() and hold() re-check stop_ every 50 ms, but a serve() still reading may take up to its 5
  // s timeouts before the join returns.
  ~FakeChat() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  FakeChat(const FakeChat&) = delete;
  FakeChat& operator=(const FakeChat&) = delete;

  std::string base() const { return "http://127.0.0.1:" + std::to_string(listener_.port()); }
  // This returns a copy under the lock, because the server thread may append at the same time.
  std::vector<Seen> seen() {
    std::lock_guard lk(mu_);
    return seen_;
  }

 private:
  void run() {
    using namespace std::chrono_literals;
    while (!stop_) {
      // The 50 ms timeout lets the loop notice stop_ even when no client connects.
      int fd = listener_.accept_one(50ms);
      if (fd < 0) continue;
      serve(fd);
      ::close(fd);
    }
  }

  void serve(int fd) {
    using namespace std::chrono_literals;
    std::string head = testnet::read_until(fd, "\r\n\r\n", 5000ms);
    // If the header does not complete within 5 s, the connection is dropped unrecorded and
    // unanswered.
    if (head.find("\r\n\r\n") == std::string::npos) return;
    Seen s;
    size_t eol = head.find("\r\n");
    std::string line = head.substr(0, eol);
    // For "POST /v1/chat/completions HTTP/1.1", sp1=4 and sp2=25, so the path is substr(5, 20).
    size_t sp1 = line.find(' '), sp2 = line.rfind(' ');
    s.method = line.substr(0, sp1);
    s.path = line.substr(sp1 + 1, sp2 - sp1 - 1);
    size_t length = 0;
    for (size_t pos = eol + 2; pos < head.size() - 2;) {
      size_t e = head.find("\r\n", pos);
      std::string h = head.substr(pos, e - pos);
      pos = e + 2;
      size_t colon = h.find(':');
      if (colon == std::string::npos) continue;
      std::string name = h.substr(0, colon);
      for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      std::string value = h.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      // Without Content-Length the length stays 0 and no body is read.
      if (name == "content-length") length = std::stoul(value);
      s.headers.emplace_back(std::move(name), std::move(value));
    }
    s.body = testnet::read_some(fd, length, 5000ms);
    {
      std::lock_guard lk(mu_);
      seen_.push_back(s);
    }
    Answer a = script_(s);
    if (a.mode == Answer::Mode::Silent) return hold(fd);
    std::string reply = "HTTP/1.1 " + std::to_string(a.status) + " X\r\nContent-Type: application/json\r\n";
    for (const auto& [k, v] : a.headers) reply += k + ": " + v + "\r\n";
    if (a.mode == Answer::Mode::StallBody) {
      // Example: a 10-byte body is announced as 110, so the client waits for bytes that never
      // arrive.
      testnet::write_str(fd, reply + "Content-Length: " + std::to_string(a.body.size() + 100) + "\r\n\r\n" + a.body);
      return hold(fd);
    }
    // The socket is closed by run() once serve() returns.
    testnet::write_str(fd, reply + "Content-Length: " + std::to_string(a.body.size()) + "\r\nConnection: close\r\n\r\n" + a.body);
  }

  // Keeps the connection open without a word until the client gives up or the fake ends.
  void hold(int fd) {
    using namespace std::chrono_literals;
    while (!stop_) {
      pollfd p{fd, POLLIN, 0};
      // A recv of 0 or less means the client closed or failed, which ends the hold.
      if (::poll(&p, 1, 50) > 0) {
        char buf[256];
        if (::recv(fd, buf, sizeof buf, 0) <= 0) return;
      }
    }
  }

  testnet::Listener listener_;
  Script script_;
  std::mutex mu_;
  std::vector<Seen> seen_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace corvane::test
