// The sync service's client: every request goes through one frame (bearer token, device fingerprint on
// the vault requests, compact JSON bodies, the 20-second limit, HTTPS only) and one status check that
// turns a refusal into a coded SyncError or a plain text with the status and the start of the body.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "http/http.hpp"
#include "sync/endpoint.hpp"
#include "sync/error.hpp"

namespace corvane {

class SyncClient {
 public:
  using Json = nlohmann::ordered_json;
  enum class Auth : uint8_t { None, Token };
  enum class Fp : uint8_t { No, WhenHeld };

  // A client of the endpoint's service, without token or fingerprint. "同步端点仅允许 HTTPS：{}" for a
  // base address that is not https. `stop` ends a request at shutdown.
  static Result<SyncClient> create(const SyncEndpoint& ep, std::stop_token stop = {});

  SyncClient with_token(std::string token) const;
  SyncClient with_fingerprint(std::optional<std::string> fp) const;

  const std::string& base_url() const { return cfg_->base; }
  const std::optional<std::string>& token() const { return token_; }
  const std::optional<std::string>& fingerprint() const { return fingerprint_; }

  // One request in the frame. `path` starts with "/api/" (a query may follow); path parameters must
  // already be percent-encoded. Auth::Token without a token fails with not_logged_in_error() before
  // anything is sent, and with a token that is not valid_sync_token() with "登录令牌无效，请重新登录".
  // No redirect is followed: a 3xx is the service's answer like any other refusal. A failure to get an
  // answer fails with `context` over the HTTP error.
  Result<http::Response> request(std::string_view method, std::string_view path, const Json* body, Auth auth, Fp fp,
                                 std::string_view context) const;

 private:
  struct Config {
    std::string base;
    std::string ca_file;
    std::stop_token stop;
    std::chrono::milliseconds limit;
  };
  explicit SyncClient(std::shared_ptr<const Config> cfg) : cfg_(std::move(cfg)) {}

  std::shared_ptr<const Config> cfg_;
  std::optional<std::string> token_;
  std::optional<std::string> fingerprint_;
};

inline constexpr auto kSyncRequestLimit = std::chrono::seconds(20);

// "未登录：请先 register/login 或 with_token"
Error not_logged_in_error();

// A token as the service may issue it: 1 to 4096 visible ASCII characters. Anything else (line breaks
// would inject headers into later requests) is refused where it arrives and never stored.
bool valid_sync_token(std::string_view token);
// "服务端返回的令牌无效"
Error invalid_token_error();

// Nothing for 200-299. Otherwise a body {"error": non-empty, "message"} gives the SyncError {error,
// message or "服务端返回 {status}", status}; any other body the plain "服务端返回 {status}：{first 200
// characters}". The status reads "404 Not Found". Code and message are cut to 200 code points. A code the
// client raises itself (HOSTS_HIJACKED, DNS_HIJACKED, NOT_LOGGED_IN, VAULT_LOCKED, CLOCK_SKEW) stays ours: from the
// service it becomes the plain "服务端返回 {status}：{message}".
Result<void> check_sync_response(const http::Response& r);
// Times from the service or another device are compared with ours only while the clocks agree this well:
// two devices that both pass are within twice this of each other, far inside the merge's kMaxClockAheadMs.
inline constexpr uint64_t kMaxClockSkewMs = 3600ull * 1000;
// Nothing when the reply carries no Date, or one within kMaxClockSkewMs of `local_ms`; otherwise the coded
// "CLOCK_SKEW" / "本机时钟与同步服务相差 {n} {分钟|小时|天}，请校准系统时间后再同步" (n rounded; minutes below
// two hours, hours below two days).
Result<void> check_service_clock(const http::Response& r, uint64_t local_ms);
// The same against our clock on a reply of its own: GET /api/health, no credential sent. A service that
// cannot be reached passes (the request that follows meets the same failure and says so).
Result<void> probe_service_clock(const SyncClient& c);

// As above, but a 404 whose body's error is exactly "NO_VAULT" is "no cloud copy" (false), and any other
// 404 is the SyncError {"NO_VAULT", "云端暂无数据", 404}. True for 200-299.
Result<bool> check_sync_response_or_no_vault(const http::Response& r);

}  // namespace corvane
