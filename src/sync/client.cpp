/*
 * Sends each sync request through one client frame and turns replies into results. request() adds
 * the bearer token, JSON body and fingerprint headers, then fetches with no redirects.
 * check_sync_response() maps a non-2xx reply to a coded SyncError when its body names an error
 * code, and to plain text otherwise. check_service_clock() compares the reply's Date with the
 * local clock. Copies of a SyncClient share one immutable Config, so with_token and
 * with_fingerprint change only the copy they return.
 */
#include "sync/client.hpp"

#include <algorithm>
#include <utility>

#include "base/time.hpp"
#include "base/utf8.hpp"
#include "json/reader.hpp"
#include "sync/text.hpp"

namespace corvane {

namespace {

struct ErrorResponse {
  std::string error;
  std::string message;
};

// Both fields default to empty when absent. A body of another shape fails the read, and
// parse_error_response turns that into none.
json::Res<ErrorResponse> read_error_response(json::Deserializer& d) {
  static constexpr json::FieldSpec kFields[] = {{"error", json::Absent::Default}, {"message", json::Absent::Default}};
  ErrorResponse e;
  auto r = json::read_record(d, "struct ErrorResponse", kFields, [&](size_t i, json::Deserializer& v) -> json::Res<void> {
    return i == 0 ? json::store(e.error, v.read_string()) : json::store(e.message, v.read_string());
  });
  if (!r) return std::unexpected(std::move(r).error());
  return e;
}

std::optional<ErrorResponse> parse_error_response(const std::string& text) {
  auto r = json::parse_text(text, read_error_response);
  if (!r) return std::nullopt;
  return std::move(*r);
}

// Codes the client raises itself; the page shows its own warnings for them, never a service's words.
bool is_client_code(std::string_view code) {
  return code == "HOSTS_HIJACKED" || code == "DNS_HIJACKED" || code == "NOT_LOGGED_IN" || code == "VAULT_LOCKED" ||
         code == "CLOCK_SKEW";
}

}  // namespace

Error not_logged_in_error() { return Error("未登录：请先 register/login 或 with_token"); }

// Only bytes 0x21 to 0x7e pass. Space, control bytes and every byte at or above 0x7f fail, whether
// char is signed or not.
bool valid_sync_token(std::string_view token) {
  return !token.empty() && token.size() <= 4096 &&
         std::all_of(token.begin(), token.end(), [](char c) { return c > 0x20 && c < 0x7f; });
}

Error invalid_token_error() { return Error("服务端返回的令牌无效"); }

Result<SyncClient> SyncClient::create(const SyncEndpoint& ep, std::stop_token stop) {
  std::string base = ep.base_url;
  while (base.ends_with('/')) base.pop_back();
  if (!base.starts_with("https://")) return fail("同步端点仅允许 HTTPS：" + base);
  return SyncClient(std::make_shared<const Config>(Config{std::move(base), ep.ca_file, std::move(stop), ep.request_limit}));
}

SyncClient SyncClient::with_token(std::string token) const {
  SyncClient c = *this;
  c.token_ = std::move(token);
  return c;
}

SyncClient SyncClient::with_fingerprint(std::optional<std::string> fp) const {
  SyncClient c = *this;
  c.fingerprint_ = std::move(fp);
  return c;
}

Result<http::Response> SyncClient::request(std::string_view method, std::string_view path, const Json* body, Auth auth,
                                           Fp fp, std::string_view context) const {
  http::Request req;
  req.method = std::string(method);
  req.url = cfg_->base + std::string(path);
  if (auth == Auth::Token) {
    if (!token_) return std::unexpected(not_logged_in_error());
    if (!valid_sync_token(*token_)) return fail("登录令牌无效，请重新登录");
    req.headers.emplace_back("Authorization", "Bearer " + *token_);
  }
  if (body) {
    // Compact output. Invalid UTF-8 in a string is replaced instead of making dump throw.
    req.body = body->dump(-1, ' ', false, Json::error_handler_t::replace);
    req.headers.emplace_back("Content-Type", "application/json");
  }
  if (fp == Fp::WhenHeld && fingerprint_) req.headers.emplace_back("X-Device-FP", *fingerprint_);
  http::Options opt;
  opt.timeout = cfg_->limit;
  opt.connect_timeout = cfg_->limit;  // one limit on the whole exchange, connecting included
  opt.follow_redirects = false;       // a credential or a vault is never handed on to another address
  opt.ca_file = cfg_->ca_file;
  opt.stop = cfg_->stop;
  auto r = http::fetch(req, opt);
  if (!r) return std::unexpected(std::move(r).error().context(std::string(context)));
  return r;
}

Result<void> check_sync_response(const http::Response& r) {
  if (r.status >= 200 && r.status <= 299) return {};
  std::string text = utf8_lossy(r.body);
  std::string status = sync_text::status_text(r.status);
  // Only a non-empty error field makes the refusal coded; an empty or unreadable one falls to the
  // plain text at the end.
  if (auto e = parse_error_response(text); e && !e->error.empty()) {
    std::string msg = utf8_first_code_points(e->message, kServiceTextLimit);
    if (is_client_code(e->error)) return fail("服务端返回 " + status + "：" + msg);
    if (msg.empty()) msg = "服务端返回 " + status;
    return std::unexpected(sync_error_from_code(utf8_first_code_points(e->error, kServiceTextLimit), std::move(msg),
                                                static_cast<int>(r.status)));
  }
  return fail("服务端返回 " + status + "：" + utf8_first_code_points(text, kServiceTextLimit));
}

Result<void> check_service_clock(const http::Response& r, uint64_t local_ms) {
  if (!r.date) return {};
  // Far beyond any clock, far inside int64 as milliseconds: no Date a service sends can overflow below.
  constexpr int64_t kLimitS = 10'000'000'000'000;
  // Date is in seconds. Clamping to 1e13 s keeps the milliseconds near 1e16, far inside int64. The
  // local time is capped the same way, so the subtraction cannot overflow.
  const int64_t service_ms = std::clamp(*r.date, -kLimitS, kLimitS) * 1000;
  const int64_t local = static_cast<int64_t>(std::min<uint64_t>(local_ms, kLimitS * 1000));
  const uint64_t skew = service_ms > local ? static_cast<uint64_t>(service_ms - local) : static_cast<uint64_t>(local - service_ms);
  if (skew <= kMaxClockSkewMs) return {};
  constexpr uint64_t kMinute = 60'000, kHour = 60 * kMinute, kDay = 24 * kHour;
  // With a 95-minute skew (5700000 ms, below two hours), minutes are used: (5700000 + 30000) /
  // 60000 = 95. A 30-hour skew is below two days, so it reads 30 hours.
  const auto [unit, name] = skew < 2 * kHour ? std::pair{kMinute, "分钟"}
                            : skew < 2 * kDay ? std::pair{kHour, "小时"}
                                              : std::pair{kDay, "天"};
  const uint64_t n = (skew + unit / 2) / unit;
  return std::unexpected(sync_error_from_code(
      "CLOCK_SKEW", "本机时钟与同步服务相差 " + std::to_string(n) + " " + name + "，请校准系统时间后再同步"));
}

Result<void> probe_service_clock(const SyncClient& c) {
  auto r = c.request("GET", "/api/health", nullptr, SyncClient::Auth::None, SyncClient::Fp::No, "健康检查请求失败");
  // Only a reply's Date is checked, whatever its status.
  if (!r) return {};
  return check_service_clock(*r, unix_time_ms());
}

Result<bool> check_sync_response_or_no_vault(const http::Response& r) {
  if (r.status != 404) {
    auto c = check_sync_response(r);
    if (!c) return std::unexpected(std::move(c).error());
    return true;
  }
  auto e = parse_error_response(utf8_lossy(r.body));
  // Only the exact code NO_VAULT means there is no cloud copy. Any other 404, such as a path the
  // service lacks, stays an error and is never read as an empty cloud.
  if (e && e->error == "NO_VAULT") return false;
  return std::unexpected(sync_error_from_code("NO_VAULT", "云端暂无数据", 404));
}

}  // namespace corvane
