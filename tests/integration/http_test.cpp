// The shared HTTPS layer against real TLS servers on loopback.
#ifndef CPPHTTPLIB_OPENSSL_SUPPORT
#define CPPHTTPLIB_OPENSSL_SUPPORT
#endif
#include <httplib.h>

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "http/http.hpp"
#include "../support/test_tls.hpp"

namespace corvane::http {
namespace {

using namespace std::chrono_literals;

// An httplib server on a free loopback port, run on its own thread for the life of the object.
template <class S>
struct Running {
  // Holds a reference, so the server must outlive this object. The destructor stops the server
  // before joining; otherwise join would wait on a listen that never returns.
  S& server;
  int port;
  std::thread thread;
  // Binding in the initializer fixes the port before the listening thread starts, so tests can
  // build URLs at once. The loop then waits at most 200 × 10 ms = 2 s for is_running and goes on
  // either way.
  explicit Running(S& s) : server(s), port(s.bind_to_any_port("127.0.0.1")) {
    thread = std::thread([this] { server.listen_after_bind(); });
    for (int i = 0; i < 200 && !server.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ~Running() {
    server.stop();
    thread.join();
  }
};

// Each test gets the CA and server certificate from TestTls; SetUp fails the test if they were not
// made. trusted() returns Options that trust that CA with a 5 s timeout, and each test copies and
// adjusts them.
class HttpTest : public ::testing::Test {
 protected:
  test::TestTls tls;
  void SetUp() override { ASSERT_TRUE(tls.ok); }
  Options trusted() {
    Options o;
    o.ca_file = tls.ca_cert.string();
    o.timeout = 5s;
    return o;
  }
};

TEST_F(HttpTest, HttpsWithTheTestCaAndRefusalsWithout) {
  httplib::SSLServer s(tls.cert.c_str(), tls.key.c_str());
  s.Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(req.get_header_value("Authorization") + "|" + req.body, "application/json");
  });
  Running run(s);
  std::string base = "https://127.0.0.1:" + std::to_string(run.port);

  // The handler echoes Authorization and the body joined by "|", showing both arrive unchanged
  // over TLS.
  auto r = fetch({"POST", base + "/echo", {{"Authorization", "Bearer t"}}, "{\"a\":1}"}, trusted());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "Bearer t|{\"a\":1}");
  EXPECT_EQ(r->content_type, "application/json");

  // No ca_file is set, so the test CA is unknown and the handshake must fail rather than go
  // unchecked.
  Options untrusted;
  untrusted.timeout = 5s;
  EXPECT_FALSE(fetch({"GET", base + "/echo"}, untrusted)) << "verification must stay on without the test CA";
}

TEST_F(HttpTest, PlainHttpOnlyToLoopbackAndOnlyWhenAllowed) {
  httplib::Server s;
  s.Get("/x", [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); });
  Running run(s);
  std::string url = "http://127.0.0.1:" + std::to_string(run.port) + "/x";

  auto refused = fetch({"GET", url}, trusted());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "只允许 HTTPS 地址: " + url);

  Options o = trusted();
  o.allow_loopback_http = true;
  auto ok = fetch({"GET", url}, o);
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->body, "ok");
  EXPECT_TRUE(fetch({"GET", "http://localhost:" + std::to_string(run.port) + "/x"}, o));

  // Not loopback: refused before any connection is tried.
  for (const char* u : {"http://example.invalid/", "http://10.0.0.1/", "http://127.0.0.1.example.com/", "ftp://127.0.0.1/"}) {
    auto r = fetch({"GET", u}, o);
    ASSERT_FALSE(r) << u;
    EXPECT_EQ(r.error().message(), std::string("只允许 HTTPS 地址: ") + u);
  }
}

TEST_F(HttpTest, RedirectsKeepHeadersOnlyWithinTheOrigin) {
  httplib::SSLServer other(tls.cert.c_str(), tls.key.c_str());
  other.Get("/seen", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content("auth=" + req.get_header_value("Authorization") + ";fp=" + req.get_header_value("X-Device-FP"),
                    "text/plain");
  });
  Running run_other(other);

  httplib::SSLServer s(tls.cert.c_str(), tls.key.c_str());
  int other_port = run_other.port;
  s.Get("/same", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/seen-here", 302); });
  s.Get("/seen-here", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content("auth=" + req.get_header_value("Authorization"), "text/plain");
  });
  s.Get("/away", [other_port](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("https://127.0.0.1:" + std::to_string(other_port) + "/seen", 307);
  });
  s.Get("/plain", [](const httplib::Request&, httplib::Response& res) {
    // trusted() lacks allow_loopback_http, so this hop is refused even though its target is
    // loopback, and the refusal names that target.
    res.set_redirect("http://127.0.0.1:9/x", 302);
  });
  s.Get("/loop", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/loop", 302); });
  Running run(s);
  std::string base = "https://127.0.0.1:" + std::to_string(run.port);
  std::vector<std::pair<std::string, std::string>> secrets{{"Authorization", "Bearer t"}, {"X-Device-FP", "fp"}};

  auto same = fetch({"GET", base + "/same", secrets}, trusted());
  ASSERT_TRUE(same) << same.error().message();
  EXPECT_EQ(same->body, "auth=Bearer t");
  // effective_url reports where the redirect chain ended, not the URL first asked for.
  EXPECT_EQ(same->effective_url, base + "/seen-here");

  auto away = fetch({"GET", base + "/away", secrets}, trusted());
  ASSERT_TRUE(away) << away.error().message();
  EXPECT_EQ(away->body, "auth=;fp=") << "a hop to another origin carries none of the caller's headers";

  auto plain = fetch({"GET", base + "/plain"}, trusted());
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().message(), "只允许 HTTPS 地址: http://127.0.0.1:9/x");

  auto loop = fetch({"GET", base + "/loop"}, trusted());
  ASSERT_FALSE(loop);
  // A self-redirect ends in the too-many-redirects error rather than looping.
  EXPECT_EQ(loop.error().message(), "重定向次数过多");

  // With follow_redirects off, the 302 itself comes back as a successful result carrying that
  // status.
  Options no_follow = trusted();
  no_follow.follow_redirects = false;
  auto kept = fetch({"GET", base + "/same"}, no_follow);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->status, 302);
}

// A body (a credential, a pushed vault, a prompt) never goes on to another origin: the second origin logs
// what it receives.
TEST_F(HttpTest, RedirectsNeverCarryABodyToAnotherOrigin) {
  // Handlers run on the server's threads, so the log and the test's reads share this mutex.
  std::mutex mu;
  std::vector<std::string> seen;  // "METHOD body" at the other origin
  httplib::SSLServer other(tls.cert.c_str(), tls.key.c_str());
  auto log = [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lk(mu);
    seen.push_back(req.method + " " + req.body);
    res.set_content("other", "text/plain");
  };
  other.Get("/in", log);
  other.Post("/in", log);
  other.Put("/in", log);
  Running run_other(other);
  const std::string there = "https://127.0.0.1:" + std::to_string(run_other.port) + "/in";

  httplib::SSLServer s(tls.cert.c_str(), tls.key.c_str());
  // Builds a handler that redirects to url with the given status; both are copied into the
  // closure, so the temporaries may go away.
  auto to = [](std::string url, int status) {
    return [url, status](const httplib::Request&, httplib::Response& res) { res.set_redirect(url, status); };
  };
  // Each status gets a cross-origin POST route and PUT route, plus a same-origin POST route to
  // /echo.
  for (int status : {301, 302, 303, 307, 308}) {
    s.Post("/away-" + std::to_string(status), to(there, status));
    s.Put("/away-" + std::to_string(status), to(there, status));
    s.Post("/here-" + std::to_string(status), to("/echo", status));
  }
  s.Post("/echo", [](const httplib::Request& req, httplib::Response& res) { res.set_content("here " + req.body, "text/plain"); });
  Running run(s);
  const std::string base = "https://127.0.0.1:" + std::to_string(run.port);

  struct Case {
    std::string method, path;
    std::string result;  // the reply's body, or the error text
    std::vector<std::string> other_saw;
  };
  const std::string refused = "重定向到其他来源，未转发请求内容";
  // 307 and 308 keep method and body, so a cross-origin hop is refused. PUT is also refused under
  // 301 and 302. POST under 301 or 302, and any method under 303, becomes a bodyless GET, which
  // may cross.
  const Case cases[] = {
      {"POST", "/away-307", refused, {}},
      {"POST", "/away-308", refused, {}},
      {"PUT", "/away-307", refused, {}},
      {"PUT", "/away-301", refused, {}},
      {"PUT", "/away-302", refused, {}},
      // These hops become a GET without the body, which may go on.
      {"POST", "/away-301", "other", {"GET "}},
      {"POST", "/away-302", "other", {"GET "}},
      {"POST", "/away-303", "other", {"GET "}},
      {"PUT", "/away-303", "other", {"GET "}},
      // Within the origin the body follows a 307 or 308.
      {"POST", "/here-307", "here secret", {}},
      {"POST", "/here-308", "here secret", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    {
      // Cleared under the same lock the handlers take, so the other server's log starts empty for
      // each case.
      std::lock_guard lk(mu);
      seen.clear();
    }
    // Every case sends the body "secret", so a forwarded body would show up in the other server's
    // log.
    auto r = fetch({c.method, base + c.path, {{"Content-Type", "application/json"}}, "secret"}, trusted());
    // On success the reply's body is compared, on failure the error text, both against result.
    EXPECT_EQ(r ? r->body : r.error().message(), c.result);
    std::lock_guard lk(mu);
    EXPECT_EQ(seen, c.other_saw);
  }
}

TEST_F(HttpTest, PlainHttpToAnyHostOnlyWhenTheCallerSaysSo) {
  httplib::Server s;
  s.Get("/x", [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); });
  Running run(s);
  // 0.0.0.0 is no loopback name, yet a connection to it stays on this machine.
  const std::string url = "http://0.0.0.0:" + std::to_string(run.port) + "/x";
  Options loopback_only = trusted();
  loopback_only.allow_loopback_http = true;
  auto refused = fetch({"GET", url}, loopback_only);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "只允许 HTTPS 地址: " + url);
  Options any = trusted();
  any.allow_plain_http = true;
  auto r = fetch({"GET", url}, any);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->body, "ok");
}

TEST_F(HttpTest, BodyCapSinkProgressTimeoutAndStop) {
  httplib::SSLServer s(tls.cert.c_str(), tls.key.c_str());
  const std::string big(300000, 'x');
  s.Get("/big", [&big](const httplib::Request&, httplib::Response& res) { res.set_content(big, "application/octet-stream"); });
  s.Get("/slow", [](const httplib::Request&, httplib::Response& res) {
    std::this_thread::sleep_for(3s);
    res.set_content("late", "text/plain");
  });
  Running run(s);
  std::string base = "https://127.0.0.1:" + std::to_string(run.port);

  Options capped = trusted();
  capped.max_body = 1000;
  // 300000 bytes far exceeds the 1000-byte cap and gives the size error instead of a truncated
  // body.
  auto r = fetch({"GET", base + "/big"}, capped);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "响应过大");

  Options streaming = trusted();
  std::string got;
  uint64_t last = 0, total = 0;
  // With a sink, the data goes to the sink and body stays empty. The last progress call reports
  // received and total both as 300000.
  streaming.sink = [&](std::string_view chunk) { got.append(chunk); return true; };
  streaming.on_progress = [&](uint64_t now, uint64_t all) { last = now; total = all; return true; };
  auto streamed = fetch({"GET", base + "/big"}, streaming);
  ASSERT_TRUE(streamed) << streamed.error().message();
  EXPECT_TRUE(streamed->body.empty());
  EXPECT_EQ(got, big);
  EXPECT_EQ(last, big.size());
  EXPECT_EQ(total, big.size());

  Options refusing = trusted();
  refusing.sink = [](std::string_view) { return false; };
  // A sink returning false aborts the transfer, and the fetch fails.
  EXPECT_FALSE(fetch({"GET", base + "/big"}, refusing));

  Options quick = trusted();
  // The handler sleeps 3 s, so the 500 ms limit expires first.
  quick.timeout = 500ms;
  auto timed = fetch({"GET", base + "/slow"}, quick);
  ASSERT_FALSE(timed);
  EXPECT_EQ(timed.error().message(), "Timeout was reached");

  // Another thread requests a stop after 300 ms. fetch watches the token while it waits and
  // returns the cancelled error.
  std::stop_source stop;
  Options stoppable = trusted();
  stoppable.stop = stop.get_token();
  std::thread stopper([&] {
    std::this_thread::sleep_for(300ms);
    stop.request_stop();
  });
  auto t0 = std::chrono::steady_clock::now();
  auto stopped = fetch({"GET", base + "/slow"}, stoppable);
  stopper.join();
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().message(), "已取消");
  // A promise of an end at once: the answer would come only after 3 s.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2500ms);
}

TEST(HttpHelpers, LoopbackHostsAndPercentEncoding) {
  struct Case { const char* host; bool loopback; };
  for (auto c : {Case{"127.0.0.1", true}, Case{"127.1.2.3", true}, Case{"localhost", true}, Case{"::1", true},
                 Case{"[::1]", true}, Case{"128.0.0.1", false}, Case{"127.0.0", false}, Case{"127.0.0.1.x", false},
                 Case{"127.0.0.256", false}, Case{"", false}, Case{"0x7f.0.0.1", false}, Case{"localhost.", false}})
    EXPECT_EQ(is_loopback_host(c.host), c.loopback) << c.host;
  // Unreserved characters pass through. '/' and space are encoded, and each byte of a multibyte
  // UTF-8 character is encoded on its own in uppercase hex.
  EXPECT_EQ(percent_encode("a-b_c.d~e"), "a-b_c.d~e");
  EXPECT_EQ(percent_encode("../vault"), "..%2Fvault");
  EXPECT_EQ(percent_encode("a b/\xe4\xb8\xad"), "a%20b%2F%E4%B8%AD");
}

}  // namespace
}  // namespace corvane::http
