// The sync client's status check and the endpoint check, without a network.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <optional>

#include "sync/client.hpp"
#include "sync/endpoint.hpp"
#include "base/utf8.hpp"
#include "sync/text.hpp"
#include "crypto_support.hpp"

namespace corvane {
namespace {

// Builds a reply with only status and body filled; the two trailing strings are left empty.
http::Response reply(long status, std::string body) { return http::Response{status, std::move(body), "", ""}; }

// Any 2xx passes whatever the body. Otherwise a JSON body with a non-empty error string gives a
// coded error, whose message is the body's message or, lacking one, a status line. Any other body,
// including an empty code or duplicate keys, gives a plain error that quotes the status text and
// the body, with invalid UTF-8 replaced by U+FFFD.
TEST(SyncResponse, StatusCheckTable) {
  // 300 copies of a three-byte character make 900 bytes. The expected message keeps the first 600
  // bytes, exactly 200 whole characters, so the quoted body is cut to a bounded length.
  std::string chinese300;
  for (int i = 0; i < 300; ++i) chinese300 += "错";
  struct Case {
    long status;
    std::string body;
    bool ok;
    std::string code;  // empty: a plain error
    std::string message;
  } cases[] = {
      {200, "ignored", true, "", ""},
      {299, "", true, "", ""},
      {409, R"({"error":"VAULT_STALE"})", false, "VAULT_STALE", "服务端返回 409 Conflict"},
      {429, R"({"error":"CODE_COOLDOWN","message":"稍后再试","extra":1})", false, "CODE_COOLDOWN", "稍后再试"},
      {400, R"({"error":"","message":"m"})", false, "", "服务端返回 400 Bad Request：{\"error\":\"\",\"message\":\"m\"}"},
      {502, "", false, "", "服务端返回 502 Bad Gateway："},
      {500, chinese300, false, "", "服务端返回 500 Internal Server Error：" + chinese300.substr(0, 600)},
      {500, "a\xff" "b", false, "", "服务端返回 500 Internal Server Error：a\xef\xbf\xbd" "b"},
      {599, "", false, "", "服务端返回 599 <unknown status code>："},
      {401, R"({"error":"BAD_TOKEN","error":"X"})", false, "", "服务端返回 401 Unauthorized：{\"error\":\"BAD_TOKEN\",\"error\":\"X\"}"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.status);
    auto r = check_sync_response(reply(c.status, c.body));
    ASSERT_EQ(static_cast<bool>(r), c.ok);
    if (c.ok) continue;
    EXPECT_EQ(r.error().message(), c.message);
    // A plain error has no coded part, so its code compares as empty.
    EXPECT_EQ(r.error().coded() ? r.error().coded()->code : "", c.code);
    if (r.error().coded()) {
      // A coded error carries the HTTP status of the reply it came from.
      EXPECT_EQ(r.error().coded()->status, c.status);
    }
  }
}

// A 404 means "no copy on the service" (a false value) only when the body's error is exactly
// NO_VAULT. Any other 404 body, even a lower-case no_vault, becomes a coded NO_VAULT error with
// status 404 and a fixed message. A 2xx reply gives true.
TEST(SyncResponse, NotFoundTellsNoCopyFromAnError) {
  auto none = check_sync_response_or_no_vault(reply(404, R"({"error":"NO_VAULT","message":"x"})"));
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  for (std::string body : {"", "<html>", R"({"error":"NOT_FOUND"})", R"({"error":"no_vault"})"}) {
    auto r = check_sync_response_or_no_vault(reply(404, body));
    ASSERT_FALSE(r) << body;
    ASSERT_TRUE(r.error().coded());
    EXPECT_EQ(r.error().coded()->code, "NO_VAULT");
    EXPECT_EQ(r.error().coded()->message, "云端暂无数据");
    EXPECT_EQ(r.error().coded()->status, 404);
  }
  auto ok = check_sync_response_or_no_vault(reply(200, "{}"));
  ASSERT_TRUE(ok);
  EXPECT_TRUE(*ok);
}

// The service's Date against our clock: within the hour either way passes, beyond it the difference is named
// in the unit that fits, rounded; a reply without Date is not refused for it.
TEST(SyncResponse, ServiceClockCheck) {
  // Our clock in seconds; check_service_clock takes milliseconds, hence the multiplication by 1000
  // below.
  constexpr int64_t kNowS = 1'800'000'000;
  constexpr int64_t kMin = 60, kHour = 3600, kDay = 24 * kHour;
  const std::string tail = "，请校准系统时间后再同步";
  // Worked rows: 2h−31s is 7169 s, or 119.48 minutes, which rounds to 119 minutes. 5h30m rounds up
  // to 6 hours. 2 days minus an hour is still named in hours (47), and 3 days minus 5 s rounds to
  // 3 days.
  struct Case {
    std::optional<int64_t> date;  // seconds relative to our clock; none: no Date header
    std::string difference;       // empty: passes
  } cases[] = {
      {std::nullopt, ""},
      {0, ""},
      {kHour, ""},
      {-kHour, ""},
      {kHour + 1, "60 分钟"},
      {-90 * kMin, "90 分钟"},
      {2 * kHour - 31, "119 分钟"},
      {2 * kHour, "2 小时"},
      {-(5 * kHour + 29 * kMin), "5 小时"},
      {5 * kHour + 30 * kMin, "6 小时"},
      {2 * kDay - kHour, "47 小时"},
      {3 * kDay, "3 天"},
      {-3 * kDay + 5, "3 天"},
      {400 * kDay, "400 天"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.date ? std::to_string(*c.date) : "none");
    http::Response r = reply(200, "");
    // Only rows with a date set r.date; the others keep what reply() gives it, which must pass.
    if (c.date) r.date = kNowS + *c.date;
    auto checked = check_service_clock(r, static_cast<uint64_t>(kNowS) * 1000);
    if (c.difference.empty()) {
      EXPECT_TRUE(checked);
      continue;
    }
    ASSERT_FALSE(checked);
    ASSERT_TRUE(checked.error().coded());
    EXPECT_EQ(checked.error().coded()->code, "CLOCK_SKEW");
    EXPECT_EQ(checked.error().coded()->message, "本机时钟与同步服务相差 " + c.difference + tail);
  }
  // Dates no clock shows are refused, not overflowed.
  for (int64_t odd : {INT64_MAX, INT64_MIN, int64_t{0}}) {
    // INT64_MAX and INT64_MIN would overflow if subtracted from our clock, and 0 is far from it.
    // All three must come back as CLOCK_SKEW.
    http::Response r = reply(200, "");
    r.date = odd;
    auto checked = check_service_clock(r, static_cast<uint64_t>(kNowS) * 1000);
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().coded()->code, "CLOCK_SKEW");
  }
}

// Trailing slashes are stripped from the base URL. A Token request made without a token fails with
// the login hint before any connection is tried. The built-in URL and host are pinned at 27 and 19
// bytes.
TEST(SyncClient, TokenIsNeededBeforeAnythingIsSent) {
  SyncEndpoint ep;
  ep.base_url = "https://127.0.0.1:1///";
  auto c = SyncClient::create(ep);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->base_url(), "https://127.0.0.1:1");
  auto r = c->request("GET", "/api/vault", nullptr, SyncClient::Auth::Token, SyncClient::Fp::WhenHeld, "拉取请求失败");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "未登录：请先 register/login 或 with_token");
  EXPECT_EQ(std::string(kSyncBaseUrl).size(), 27u);
  EXPECT_EQ(std::string(kSyncHost).size(), 19u);
}

// A hosts line counts only when a whole name field equals the sync host, ignoring ASCII case. A
// BOM, non-UTF-8 bytes elsewhere and a Unicode space as separator still match, while a comment, a
// trailing dot, a longer name or a line without an address do not. Resolved addresses are refused
// when any is loopback, link-local, unspecified or broadcast, with IPv4-mapped ones judged as
// IPv4. Every refused address is listed in the order given, duplicates kept.
TEST(SyncEndpointCheck, HostsFileAndResolverFindings) {
  crypto_test::TempDir dir;
  const std::string host = kSyncHost;
  struct Case {
    std::string name;
    std::string hosts;
    std::vector<std::string> resolved;
    std::string code;
    std::string detail;  // the first token (hosts) or the listed addresses (DNS)
  } cases[] = {
      {"mapped", "127.0.0.1 " + host + "\n", {"8.8.8.8"}, "HOSTS_HIJACKED", "127.0.0.1"},
      {"upper case, second name", "# x\n\n  10.0.0.1\tfoo  API.SYNC.CORVANE.IO # c\n", {}, "HOSTS_HIJACKED", "10.0.0.1"},
      {"bom first line", "\xef\xbb\xbf" "1.2.3.4 " + host + "\r\n", {}, "HOSTS_HIJACKED", "1.2.3.4"},
      {"not UTF-8 elsewhere", "# caf\xe9\n5.6.7.8 " + host + "\n", {}, "HOSTS_HIJACKED", "5.6.7.8"},
      {"unicode white space", "9.9.9.9\xe3\x80\x80" + host + "\n", {}, "HOSTS_HIJACKED", "9.9.9.9"},
      {"trailing dot", "1.1.1.1 " + host + ".\n", {"8.8.8.8"}, "", ""},
      {"longer name", "1.1.1.1 x" + host + " " + host + "x\n", {"8.8.8.8"}, "", ""},
      {"commented", "#1.1.1.1 " + host + "\n1.1.1.1 a # " + host + "\n", {"8.8.8.8"}, "", ""},
      {"name alone is the address", host + "\n", {"8.8.8.8"}, "", ""},
      {"loopback among others", "", {"10.0.0.5", "127.0.0.1"}, "DNS_HIJACKED", "127.0.0.1"},
      {"two in order", "", {"::1", "8.8.8.8", "127.0.0.1", "::1"}, "DNS_HIJACKED", "::1, 127.0.0.1, ::1"},
      {"mapped IPv4 judged as IPv4", "", {"::ffff:127.0.0.1"}, "DNS_HIJACKED", "::ffff:127.0.0.1"},
      {"link-local, unspecified, broadcast", "", {"169.254.1.1", "fe80::1", "0.0.0.0", "::", "255.255.255.255"},
       "DNS_HIJACKED", "169.254.1.1, fe80::1, 0.0.0.0, ::, 255.255.255.255"},
      {"public", "", {"203.0.113.7", "2001:db8::1", "::ffff:8.8.8.8", "169.253.0.1", "fec0::1"}, "", ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    SyncEndpoint ep;
    ep.hosts_file = dir.path / "hosts";
    // Binary mode writes the \r\n endings and raw bytes exactly as given.
    std::ofstream(ep.hosts_file, std::ios::binary | std::ios::trunc) << c.hosts;
    // The stub also checks that the sync host and port 443 are what gets resolved.
    ep.resolve = [&](const std::string& h, uint16_t port) -> Result<std::vector<std::string>> {
      EXPECT_EQ(h, host);
      EXPECT_EQ(port, 443);
      return c.resolved;
    };
    auto r = check_sync_endpoint(ep);
    if (c.code.empty()) {
      EXPECT_TRUE(r) << r.error().message();
      continue;
    }
    ASSERT_FALSE(r);
    ASSERT_TRUE(r.error().coded());
    EXPECT_EQ(r.error().coded()->code, c.code);
    // Endpoint findings have no reply behind them, so their status is 0.
    EXPECT_EQ(r.error().coded()->status, 0);
    std::string want = c.code == "HOSTS_HIJACKED"
                           ? "检测到 hosts 劫持：" + ep.hosts_file.string() + " 中「" + host + "」被指向 " + c.detail +
                                 "，已阻止同步。\n如非本人操作，请检查系统安全并删除该条目。"
                           : "检测到可疑 DNS 解析：" + host + " → " + c.detail + "（环回/链路本地地址），已阻止同步。";
    EXPECT_EQ(r.error().coded()->message, want);
  }
}

// A missing hosts file, a hosts path that is a directory and a failing resolver all let the check
// pass rather than block sync.
TEST(SyncEndpointCheck, MissingFileAndFailedResolutionPass) {
  SyncEndpoint ep;
  ep.hosts_file = "/nonexistent/hosts";
  ep.resolve = [](const std::string&, uint16_t) -> Result<std::vector<std::string>> { return fail("no network"); };
  EXPECT_TRUE(check_sync_endpoint(ep));
  ep.hosts_file = "/";  // not a regular file
  EXPECT_TRUE(check_sync_endpoint(ep));
}

// Known codes get their reason phrase and unknown ones a placeholder; utf8_first_code_points
// counts characters, not bytes, so "a错b" cut at 2 keeps the whole 错.
TEST(SyncText, StatusTextsAndCodePoints) {
  EXPECT_EQ(sync_text::status_text(404), "404 Not Found");
  EXPECT_EQ(sync_text::status_text(418), "418 I'm a teapot");
  EXPECT_EQ(sync_text::status_text(299), "299 <unknown status code>");
  EXPECT_EQ(utf8_first_code_points("a错b", 2), "a错");
}

}  // namespace
}  // namespace corvane
