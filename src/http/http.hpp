// One HTTPS exchange on libcurl, for every client of an outside service (sync, updates, AI providers).
//
// Rules every caller gets for free:
//   - https only; plain http only when the caller allows it: to loopback (a local Ollama), or to any host
//     for a caller that sends no secret (an Ollama server elsewhere on the LAN).
//     The same rule holds for every redirect hop (at most 5); a hop to another origin carries none of the
//     caller's headers, so a bearer token or device fingerprint never leaves the origin it was meant for,
//     and a hop that would carry the body there fails instead ("重定向到其他来源，未转发请求内容").
//   - peer verification always on; `ca_file` names a PEM bundle of CAs to trust
//     (tests); nothing turns verification off.
//   - one deadline for the whole exchange, redirects included; `stop` ends it at shutdown; `idle_timeout`
//     (when set) ends it once no byte of the body arrived for that long.
//   - the body is capped (`max_body`); environment proxies are ignored (the SSH proxy settings are not for HTTP).
// fetch() fails only when no HTTP answer arrived; any status code is a Response. Error texts: "Timeout was reached"
// when the deadline passed, kIdleTimeout when the body stalled, "已取消" when stopped or aborted by a callback,
// "响应过大" over `max_body`, "只允许 HTTPS 地址: {url}" for a refused address (a redirect's target cut to
// kServiceTextLimit code points: it is the server's text), "重定向次数过多", else curl's own description.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"

namespace corvane::http {

inline constexpr const char* kIdleTimeout = "长时间没有收到数据";

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

struct Response {
  long status = 0;
  std::string body;
  std::string content_type;
  std::string effective_url;
  // The reply's Date header in seconds since 1970; none when it has none or it does not parse.
  std::optional<int64_t> date;
};

struct Options {
  std::chrono::milliseconds timeout{20000};
  std::chrono::milliseconds connect_timeout{10000};
  std::chrono::milliseconds idle_timeout{0};  // 0: no limit but `timeout`
  std::string ca_file;
  bool allow_loopback_http = false;
  bool allow_plain_http = false;  // to any host: for callers that send nothing secret (a keyless AI server)
  bool follow_redirects = true;
  uint64_t max_body = 16ull << 20;
  // received and total bytes of the body (total 0 = unknown); returning false aborts.
  std::function<bool(uint64_t received, uint64_t total)> on_progress;
  // When set, body bytes go here instead of Response::body; returning false aborts.
  std::function<bool(std::string_view chunk)> sink;
  std::stop_token stop;
};

Result<Response> fetch(const Request& request, const Options& options);

// 127.0.0.0/8, ::1 (also bracketed), "localhost".
bool is_loopback_host(std::string_view host);

// RFC 3986: unreserved characters kept, every other byte as %XX.
std::string percent_encode(std::string_view text);

}  // namespace corvane::http
