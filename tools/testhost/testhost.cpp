// Loopback test host: serves the embedded page and the real backend over HTTP on 127.0.0.1, so headless
// Chromium can drive the real page against the real backend. A test tool, not part of the product.
//
//   GET  /<path>                     embedded page files (index.html gets the HTTP bridge script)
//   POST /invoke/<command>           JSON args -> {"ok":true,"value":V} | {"ok":false,"error":E}
//   GET  /events?after=SEQ&wait=MS   long-poll -> [{"seq":n,"event":name,"payload":P}, ...]
//   POST /testhost/dialog            JSON answer queued for the next native dialog (null = cancel)
//   POST /testhost/clipboard         JSON string put on the fake clipboard
//   GET  /testhost/opened            URLs handed to open_url so far
//   POST /testhost/event             {"event":name,"payload":P} sent as the window's own events
//                                    (the native file drag: drag-enter, drag-over, drag-leave, drag-drop)
//
// Options: --port N; the sync service it talks to (the product has only its built-in one):
//   --sync-url URL     base address, https only (default https://127.0.0.1:1, which refuses at once)
//   --sync-ca FILE     PEM of the CAs that sign the fake service's certificate
//   --hosts-file FILE  the hosts file the endpoint check reads (default /etc/hosts)
//   --resolve-as ADDR  what the endpoint check's resolver answers for the URL's host (default 192.0.2.1,
//                      a documentation address, so the check passes for a loopback fake)
// The same service serves the update manifest and the update check, trusted through the same CAs:
//   --update-pubkey FILE  minisign public key file that updates must be signed with
//   --update-target FILE  the file an update replaces (default a path that does not exist: the test host
//                         never replaces itself); stale temporary files of updates beside it go at start
//   --update-idle-ms N    how long a download may receive nothing before it ends (default 30000)
#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <functional>
#include <future>
#include <iostream>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "app/app.hpp"
#include "app/commands.hpp"
#include "json/parse.hpp"
#include "platform/files.hpp"
#include "shell/assets.hpp"

namespace corvane {
namespace {

class TestShell : public Shell {
 public:
  void emit(std::string_view event, Json payload) override {
    std::lock_guard lk(mu_);
    events_.push_back({++seq_, std::string(event), std::move(payload)});
    // Room for a whole burst of terminal output (64 MiB is some 16000 events) while the page catches up.
    while (events_.size() > 100000) events_.pop_front();
    cv_.notify_all();
  }
  void request_restart() override {
    std::lock_guard lk(mu_);
    restart_requested_ = true;
  }
  Result<std::string> clipboard_read() override {
    std::lock_guard lk(mu_);
    if (!clipboard_) return std::unexpected(Error("The clipboard contents were not available in the requested format or the clipboard is empty."));
    return *clipboard_;
  }
  Result<void> clipboard_write(const std::string& text) override {
    std::lock_guard lk(mu_);
    clipboard_ = text;
    return {};
  }
  Result<void> open_url(const std::string& url) override {
    std::lock_guard lk(mu_);
    opened_.push_back(url);
    return {};
  }
  std::optional<std::vector<std::string>> pick_files(const std::string&) override {
    Json a = next_dialog();
    if (!a.is_array()) return std::nullopt;
    std::vector<std::string> out;
    for (auto& p : a)
      if (p.is_string()) out.push_back(p.get<std::string>());
    return out;
  }
  std::optional<std::string> pick_folder(const std::string&) override {
    Json a = next_dialog();
    if (!a.is_string()) return std::nullopt;
    return a.get<std::string>();
  }
  std::optional<std::string> save_file(const std::string&, const std::string&) override { return pick_folder(""); }

  Json events_after(int64_t after, int wait_ms) {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, std::chrono::milliseconds(wait_ms), [&] { return seq_ > after || stopping_; });
    Json out = Json::array();
    for (auto& e : events_) {
      if (e.seq <= after) continue;
      out.push_back({{"seq", e.seq}, {"event", e.name}, {"payload", e.payload}});
      if (out.size() >= 200) break;  // small batches: a long poll's parse must not stall the page
    }
    return out;
  }
  // At shutdown a long poll answers at once instead of holding the server until its wait runs out.
  void stop_waits() {
    std::lock_guard lk(mu_);
    stopping_ = true;
    cv_.notify_all();
  }
  int64_t seq() {
    std::lock_guard lk(mu_);
    return seq_;
  }
  void push_dialog(Json answer) {
    std::lock_guard lk(mu_);
    dialogs_.push_back(std::move(answer));
  }
  void set_clipboard(std::string text) {
    std::lock_guard lk(mu_);
    clipboard_ = std::move(text);
  }
  Json opened() {
    std::lock_guard lk(mu_);
    return opened_;
  }

 private:
  Json next_dialog() {
    std::lock_guard lk(mu_);
    if (dialogs_.empty()) return nullptr;
    Json a = std::move(dialogs_.front());
    dialogs_.pop_front();
    return a;
  }
  struct Event {
    int64_t seq;
    std::string name;
    Json payload;
  };
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Event> events_;
  int64_t seq_ = 0;
  bool stopping_ = false;
  bool restart_requested_ = false;
  std::optional<std::string> clipboard_;
  std::deque<Json> dialogs_;
  std::vector<std::string> opened_;
};

// The page's connections, kept as the window's scheme keeps its loads: none is closed under the page.
// httplib serves each connection on one thread, from accept to close; its own pool of a fixed size would
// leave a new connection waiting behind kept-alive idle ones, so each gets a thread of its own.
// httplib's stop() only closes the listening socket: a thread waiting for a connection's next request goes
// on polling it until the keep-alive timeout, and the server waits for every thread. So at shutdown the host
// shuts the reading side of each connection that is not in a request: the wait then sees the end of the
// stream and the thread ends. A connection in a request is left to send its reply whole, then ends.
class Connections {
 public:
  struct Threads : httplib::TaskQueue {
    explicit Threads(Connections& c) : c(c) {}
    void enqueue(std::function<void()> fn) override { c.start(std::move(fn)); }
    void shutdown() override { c.wait_all(); }
    Connections& c;
  };

  // From the pre-routing handler until the reply is written (the logger), or the connection ends.
  void in_request(int peer_port) {
    std::lock_guard lk(mu_);
    in_request_[std::this_thread::get_id()] = peer_port;
  }
  void out_of_request() {
    std::lock_guard lk(mu_);
    in_request_.erase(std::this_thread::get_id());
  }

  // Called after stop(): a thread that has not yet begun to wait for its next request sees the stop and ends
  // by itself; one already waiting, or still reading a request, is woken here.
  void end_idle(int listen_port) {
    std::set<int> busy;
    {
      std::lock_guard lk(mu_);
      for (auto& [id, port] : in_request_) busy.insert(port);
    }
    std::error_code ec;
    for (auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
      int fd = -1;
      auto name = entry.path().filename().string();
      std::from_chars(name.data(), name.data() + name.size(), fd);
      sockaddr_in local{}, peer{};
      socklen_t n = sizeof local;
      if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &n) != 0 || local.sin_family != AF_INET ||
          ntohs(local.sin_port) != listen_port)
        continue;
      n = sizeof peer;
      if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &n) != 0 || busy.contains(ntohs(peer.sin_port))) continue;
      ::shutdown(fd, SHUT_RD);
    }
  }

 private:
  void start(std::function<void()> serve) {
    {
      std::lock_guard lk(mu_);
      ++live_;
    }
    std::thread([this, serve = std::move(serve)] {
      serve();
      std::lock_guard lk(mu_);
      in_request_.erase(std::this_thread::get_id());
      if (--live_ == 0) done_.notify_all();
    }).detach();
  }
  void wait_all() {
    std::unique_lock lk(mu_);
    done_.wait(lk, [&] { return live_ == 0; });
  }

  std::mutex mu_;
  std::condition_variable done_;
  int live_ = 0;
  std::map<std::thread::id, int> in_request_;
};

// httplib Brotli-compresses text and JSON bodies at its slowest quality whenever the browser accepts it:
// about half a second for app.js, and seconds for a large reply. It leaves alone a type it does not list
// word for word ("application/json; charset=utf-8"), and a body sent with its length through a provider,
// which is how the page files go, as the window's own scheme hands them over. Replies do not go that way:
// a provider stops writing once the server is stopping, which would cut an answer given at shutdown.
constexpr const char* kJson = "application/json; charset=utf-8";
void set_plain(httplib::Response& res, std::string body, std::string type) {
  auto b = std::make_shared<std::string>(std::move(body));
  res.set_content_provider(b->size(), std::move(type), [b](size_t off, size_t len, httplib::DataSink& sink) {
    return sink.write(b->data() + off, len);
  });
}

// The same page API as the window's injected glue, over HTTP.
const char* kBridge = R"JS(
(() => {
  const handlers = new Map();
  let after = __START_SEQ__;
  window.corvane = {
    async invoke(cmd, args) {
      const r = await fetch('/invoke/' + encodeURIComponent(cmd), {
        method: 'POST', headers: {'content-type': 'application/json'}, body: JSON.stringify(args ?? {}),
      });
      const body = await r.json();
      if (body.ok) return body.value;
      throw body.error;
    },
    async listen(event, handler) {
      if (!handlers.has(event)) handlers.set(event, new Set());
      handlers.get(event).add(handler);
      return () => handlers.get(event)?.delete(handler);
    },
  };
  // As the window does: no more events while the page holds a lot of output it has not shown.
  const busy = () => {
    try { return (window.__corvane_backlog?.() ?? 0) > (8 << 20); } catch (_) { return false; }
  };
  async function poll() {
    for (;;) {
      while (busy()) await new Promise(res => setTimeout(res, 10));
      try {
        const r = await fetch('/events?after=' + after + '&wait=25000');
        const list = await r.json();
        for (const e of list) {
          after = Math.max(after, e.seq);
          for (const h of handlers.get(e.event) ?? []) {
            try { h({event: e.event, payload: e.payload}); } catch (err) { console.error(err); }
          }
        }
      } catch (err) {
        await new Promise(res => setTimeout(res, 500));
      }
    }
  }
  poll();
})();
)JS";

}  // namespace
}  // namespace corvane

int main(int argc, char** argv) {
  using namespace corvane;
  int port = 0;
  SyncEndpoint sync;
  sync.base_url = "https://127.0.0.1:1";
  std::string resolve_as = "192.0.2.1";
  std::string update_pubkey_file, update_target;
  int update_idle_ms = 0;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (i + 1 >= argc) break;
    if (a == "--port") port = std::atoi(argv[++i]);
    else if (a == "--sync-url") sync.base_url = argv[++i];
    else if (a == "--sync-ca") sync.ca_file = argv[++i];
    else if (a == "--hosts-file") sync.hosts_file = argv[++i];
    else if (a == "--resolve-as") resolve_as = argv[++i];
    else if (a == "--update-pubkey") update_pubkey_file = argv[++i];
    else if (a == "--update-target") update_target = argv[++i];
    else if (a == "--update-idle-ms") update_idle_ms = std::atoi(argv[++i]);
  }
  {
    // The check looks for the URL's own host (lower case, without brackets or port).
    std::string rest = sync.base_url.substr(std::min(sync.base_url.size(), sync.base_url.find("://") + 3));
    rest = rest.substr(0, rest.find('/'));
    std::string host = rest.starts_with('[') ? rest.substr(1, rest.find(']') - 1) : rest.substr(0, rest.rfind(':') == std::string::npos ? rest.size() : rest.rfind(':'));
    for (char& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    sync.host = host;
    sync.resolve = [resolve_as](const std::string&, uint16_t) -> Result<std::vector<std::string>> {
      return std::vector<std::string>{resolve_as};
    };
  }
  std::signal(SIGPIPE, SIG_IGN);
  // Every thread inherits the blocked set; one thread waits for the stop signal.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  TestShell shell;
  App app(shell);
  app.sync_endpoint = std::move(sync);
  if (!update_pubkey_file.empty()) {
    auto key = read_text_file(update_pubkey_file);
    if (!key) {
      std::fprintf(stderr, "testhost: --update-pubkey: %s\n", key.error().message().c_str());
      return 2;
    }
    app.update_public_key = *key;
  }
  app.update_target = update_target.empty() ? std::filesystem::path("/nonexistent/corvane-update-target")
                                            : std::filesystem::path(update_target);
  if (update_idle_ms > 0) app.update_idle_limit = std::chrono::milliseconds(update_idle_ms);
  setup_app(app);
  std::mutex main_mu;  // inline and synchronous commands run one at a time, as on the window's main thread

  httplib::Server srv;
  Connections conns;
  srv.new_task_queue = [&] { return new Connections::Threads(conns); };
  // The host never closes a connection on its own, as the window's scheme has none to close. A starved
  // browser may open a socket and send its first request many seconds later, or stop reading a reply for a
  // while, and it does not retry a load that fails on a fresh socket. So no limit on a connection's requests,
  // and a day for each wait (for the next request, within one, for the peer to read): longer than any test,
  // and under the 24 days that poll()'s int milliseconds hold. A silent or stuck peer is ended at shutdown
  // instead (Connections::end_idle, and the exit that bounds the whole shutdown).
  constexpr time_t kDay = 24 * 60 * 60;
  srv.set_keep_alive_max_count(std::numeric_limits<size_t>::max());
  srv.set_keep_alive_timeout(kDay);
  srv.set_read_timeout(kDay);
  srv.set_write_timeout(kDay);
  srv.set_pre_routing_handler([&](const httplib::Request& hreq, httplib::Response&) {
    conns.in_request(hreq.remote_port);
    return httplib::Server::HandlerResponse::Unhandled;
  });
  srv.set_logger([&](const httplib::Request&, const httplib::Response&) { conns.out_of_request(); });
  // Without it every other reply on a kept-alive connection waits for the page's delayed ACK (some 40 ms).
  srv.set_tcp_nodelay(true);

  srv.Post(R"(/invoke/(.+))", [&](const httplib::Request& hreq, httplib::Response& res) {
    std::string name = httplib::detail::decode_url(hreq.matches[1], false);
    Json args = Json::object();
    if (!hreq.body.empty()) {
      auto parsed = json::parse_bounded(hreq.body);
      if (!parsed) {
        res.status = 400;
        res.set_content("bad JSON body: " + parsed.error(), "text/plain; charset=utf-8");
        return;
      }
      args = std::move(*parsed);
    }
    auto promise = std::make_shared<std::promise<Json>>();
    auto fut = promise->get_future();
    Request req(name, std::move(args), [promise](bool ok, Json v) {
      promise->set_value(ok ? Json{{"ok", true}, {"value", std::move(v)}} : Json{{"ok", false}, {"error", std::move(v)}});
    });
    bool routed;
    {
      std::lock_guard lk(main_mu);
      routed = dispatch_command(app, std::move(req));
    }
    if (!routed) req.reject(command_not_found(name));
    res.set_content(fut.get().dump(-1, ' ', false, Json::error_handler_t::replace), kJson);
  });

  srv.Get("/events", [&](const httplib::Request& hreq, httplib::Response& res) {
    auto number = [&](const char* key) -> std::optional<int64_t> {
      if (!hreq.has_param(key)) return 0;
      std::string v = hreq.get_param_value(key);
      int64_t n = 0;
      auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
      if (ec != std::errc() || end != v.data() + v.size()) return std::nullopt;
      return n;
    };
    auto after = number("after"), wait = number("wait");
    if (!after || !wait) {
      res.status = 400;
      res.set_content("after and wait must be decimal integers", "text/plain; charset=utf-8");
      return;
    }
    res.set_content(shell.events_after(*after, static_cast<int>(std::clamp<int64_t>(*wait, 0, 60000))).dump(-1, ' ', false, Json::error_handler_t::replace),
                    kJson);
  });

  srv.Post("/testhost/dialog", [&](const httplib::Request& hreq, httplib::Response& res) {
    auto v = json::parse_bounded(hreq.body);
    if (!v) {
      res.status = 400;
      res.set_content("bad JSON body: " + v.error(), "text/plain; charset=utf-8");
      return;
    }
    shell.push_dialog(std::move(*v));
    res.set_content("null", "application/json");
  });
  srv.Post("/testhost/clipboard", [&](const httplib::Request& hreq, httplib::Response& res) {
    auto v = json::parse_bounded(hreq.body);
    shell.set_clipboard(v && v->is_string() ? v->get<std::string>() : "");
    res.set_content("null", "application/json");
  });
  srv.Post("/testhost/event", [&](const httplib::Request& hreq, httplib::Response& res) {
    auto v = json::parse_bounded(hreq.body);
    if (!v || !v->is_object() || !v->contains("event") || !(*v)["event"].is_string()) {
      res.status = 400;
      res.set_content("body must be {\"event\": name, \"payload\": value}", "text/plain; charset=utf-8");
      return;
    }
    shell.emit((*v)["event"].get<std::string>(), v->value("payload", Json()));
    res.set_content("null", "application/json");
  });
  srv.Get("/testhost/opened", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(shell.opened().dump(), "application/json");
  });

  srv.Get(R"(/.*)", [&](const httplib::Request& hreq, httplib::Response& res) {
    const Asset* a = find_asset(hreq.path);
    auto body = a ? decompress(*a) : std::nullopt;
    if (!body) {
      res.status = 404;
      res.set_content("not found", "text/plain");
      return;
    }
    if (a->path == "/index.html") {
      std::string bridge = kBridge;
      bridge.replace(bridge.find("__START_SEQ__"), 13, std::to_string(shell.seq()));
      std::string tag = "<script>" + bridge + "</script>";
      auto head = body->find("<head>");
      body->insert(head == std::string::npos ? 0 : head + 6, tag);
    }
    res.set_header("Cache-Control", "no-store");
    set_plain(res, std::move(*body), std::string(a->mime));
  });

  if (port == 0) {
    port = srv.bind_to_any_port("127.0.0.1");
  } else if (!srv.bind_to_port("127.0.0.1", port)) {
    port = -1;
  }
  if (port <= 0) {
    std::cerr << "corvane-testhost: cannot bind 127.0.0.1\n";
    return 1;
  }
  std::thread stopper([&] {
    int sig = 0;
    sigwait(&stop_signals, &sig);
    // A request whose command never answers would keep the server's workers, and so the process, alive.
    std::thread([] {
      std::this_thread::sleep_for(2 * corvane::App::kShutdownBound);
      std::fputs("corvane-testhost: shutdown did not finish in time; exiting\n", stderr);
      std::_Exit(1);
    }).detach();
    // Stop the tasks first: a request waiting on one (a stalled download, say) is then answered, and
    // only then can the server's workers, and so the server, end.
    app.pool.stop();
    shell.stop_waits();
    srv.stop();
    conns.end_idle(port);
  });
  std::printf("listening on %d\n", port);
  std::fflush(stdout);
  srv.listen_after_bind();
  app.shutdown();
  pthread_kill(stopper.native_handle(), SIGTERM);
  stopper.join();
  return 0;
}
