/*
 * Performs one HTTP exchange with libcurl, following redirects itself one hop at a time instead of
 * letting curl do it, so that every hop's address passes check_url and the origin rules. Each hop
 * builds a fresh easy handle and a Transfer record, which the write and progress callbacks share
 * through their user pointer. The callbacks end a transfer by setting a flag (too_large, aborted,
 * idle) and returning a value curl treats as failure. fetch reads those flags before curl's own
 * return code. One deadline, fixed before the first hop, bounds every hop's curl timeout.
 */
#include "http/http.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <mutex>

#include "base/utf8.hpp"

namespace corvane::http {
namespace {

// fetch fails once hop + 1 exceeds this, so at most five redirects are followed (six requests in
// all).
constexpr int kMaxRedirects = 5;
// Used both when the deadline has already passed before a hop and when curl reports
// CURLE_OPERATION_TIMEDOUT, so both cases give the caller one text.
constexpr const char* kTimeout = "Timeout was reached";
constexpr const char* kBodyElsewhere = "重定向到其他来源，未转发请求内容";

// std::call_once runs curl_global_init a single time, even when fetch is entered from several
// threads at once.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct UrlParts {
  std::string scheme;
  std::string host;
  std::string port;
};

// `shown` is the address as an error text names it.
Result<UrlParts> parse_url(const std::string& url, std::string_view shown) {
  // The deleter frees the CURLU handle on every return path, including both failure returns.
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK)
    return fail("无效的地址: " + std::string(shown));
  UrlParts parts;
  // Copies the string libcurl allocated, then releases it with curl_free; false when the part is
  // absent or unreadable.
  auto get = [&](CURLUPart part, std::string& out, unsigned flags) {
    char* v = nullptr;
    if (curl_url_get(u.get(), part, &v, flags) != CURLUE_OK) return false;
    out = v;
    curl_free(v);
    return true;
  };
  if (!get(CURLUPART_SCHEME, parts.scheme, 0) || !get(CURLUPART_HOST, parts.host, 0) ||
      !get(CURLUPART_PORT, parts.port, CURLU_DEFAULT_PORT))
    return fail("无效的地址: " + std::string(shown));
  // Lower-casing here lets check_url compare against "https"/"http" and lets same_origin compare
  // hosts regardless of how the server spelled them.
  std::transform(parts.scheme.begin(), parts.scheme.end(), parts.scheme.begin(), ::tolower);
  std::transform(parts.host.begin(), parts.host.end(), parts.host.begin(), ::tolower);
  return parts;
}

// https is always accepted; http only under allow_plain_http, or under allow_loopback_http for a
// loopback host; every other scheme is refused, naming `shown`.
Result<UrlParts> check_url(const std::string& url, const Options& o, std::string_view shown) {
  auto parts = parse_url(url, shown);
  if (!parts) return parts;
  if (parts->scheme == "https") return parts;
  if (parts->scheme == "http" && (o.allow_plain_http || (o.allow_loopback_http && is_loopback_host(parts->host))))
    return parts;
  return fail("只允许 HTTPS 地址: " + std::string(shown));
}

bool same_origin(const UrlParts& a, const UrlParts& b) {
  return a.scheme == b.scheme && a.host == b.host && a.port == b.port;
}

// Per-hop state handed to both callbacks; fetch inspects too_large, aborted and idle after
// curl_easy_perform returns.
struct Transfer {
  CURL* curl = nullptr;
  const Options* options = nullptr;
  std::string body;
  uint64_t received = 0;
  bool too_large = false;
  bool aborted = false;
  bool idle = false;
  uint64_t last_now = 0;  // body bytes at the last progress call
  std::chrono::steady_clock::time_point last_byte = std::chrono::steady_clock::now();
  bool redirect_body = false;  // a 3xx we are about to follow: its body is nobody's business

  // Asks curl for the status of the response being received; it uses the same five codes fetch
  // treats as redirects.
  bool is_redirect() const {
    if (!options->follow_redirects) return false;
    long code = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
    return code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
  }
};

// Returning anything other than n makes curl stop with a write error. The flags set here let fetch
// report the real reason instead of curl's text.
size_t on_write(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  // The body of a redirect that will be followed is dropped uncounted, so it neither counts toward
  // max_body nor reaches the sink.
  if (t->is_redirect()) return n;
  t->received += n;
  // The running total is checked before the chunk is kept: with max_body 100 and 90 received, a
  // 20-byte chunk makes 110 and ends the transfer, dropping that chunk.
  if (t->received > t->options->max_body) {
    t->too_large = true;
    return 0;
  }
  // With a sink set, t->body stays empty, so Response::body comes back empty.
  if (t->options->sink) {
    if (!t->options->sink(std::string_view(data, n))) {
      t->aborted = true;
      return 0;
    }
  } else {
    t->body.append(data, n);
  }
  return n;
}

// A nonzero return aborts the transfer; the stop request is checked first, so shutdown wins over
// the other reasons.
int on_progress(void* user, curl_off_t dltotal, curl_off_t dlnow, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  if (t->options->stop.stop_requested()) {
    t->aborted = true;
    return 1;
  }
  // curl calls this at least once a second while it waits, so a stalled body is noticed in time.
  if (t->options->idle_timeout.count() > 0) {
    auto now = std::chrono::steady_clock::now();
    // Any change in dlnow resets the idle clock. last_byte starts when the Transfer is built and
    // dlnow begins at 0, so waiting for the first body byte counts as idle too. Example: with a 30
    // s limit and dlnow stuck at 4096 from 10 s to 40 s, the transfer ends at 40 s.
    if (static_cast<uint64_t>(dlnow) != t->last_now) {
      t->last_now = static_cast<uint64_t>(dlnow);
      t->last_byte = now;
    } else if (now - t->last_byte >= t->options->idle_timeout) {
      t->idle = true;
      return 1;
    }
  }
  // The caller's callback sees only the final response's bytes, never a followed redirect's, and
  // only once some byte arrived.
  if (t->options->on_progress && !t->is_redirect() && dlnow > 0) {
    if (!t->options->on_progress(static_cast<uint64_t>(dlnow), dltotal > 0 ? static_cast<uint64_t>(dltotal) : 0)) {
      t->aborted = true;
      return 1;
    }
  }
  return 0;
}

}  // namespace

// Only "localhost", "::1" (bare or in brackets) and dotted IPv4 addresses starting with 127 count
// as loopback.
bool is_loopback_host(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host == "localhost" || host == "::1") return true;
  // 127.0.0.0/8 in dotted form only: four decimal parts, the first 127.
  int parts = 0;
  size_t i = 0;
  while (i <= host.size()) {
    size_t dot = host.find('.', i);
    if (dot == std::string_view::npos) dot = host.size();
    auto part = host.substr(i, dot - i);
    if (part.empty() || part.size() > 3 || !std::all_of(part.begin(), part.end(), ::isdigit)) return false;
    int v = std::stoi(std::string(part));
    if (v > 255 || (parts == 0 && v != 127)) return false;
    ++parts;
    i = dot + 1;
    if (dot == host.size()) break;
  }
  return parts == 4;
}

// Each byte outside the unreserved set becomes %XX with upper-case hex, e.g. a space gives "%20"
// and the UTF-8 bytes of "é" give "%C3%A9".
std::string percent_encode(std::string_view text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

Result<Response> fetch(const Request& request, const Options& options) {
  global_init();
  auto origin = check_url(request.url, options, request.url);
  if (!origin) return std::unexpected(origin.error());

  // One deadline covers every hop; each hop gets only the time that remains.
  auto deadline = std::chrono::steady_clock::now() + options.timeout;
  // Working copies: a redirect may change the URL and method, clear the body and drop the headers.
  std::string url = request.url;
  std::string method = request.method;
  std::string body = request.body;
  auto headers = request.headers;

  for (int hop = 0;; ++hop) {
    auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Checked before each hop, so a chain of redirects cannot run past the deadline.
    if (remaining.count() <= 0) return fail(kTimeout);
    if (options.stop.stop_requested()) return fail("已取消");

    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
    if (!curl) return fail("初始化 HTTP 客户端失败");
    CURL* h = curl.get();
    Transfer t;
    t.curl = h;
    t.options = &options;
    char errbuf[CURL_ERROR_SIZE] = {};

    curl_slist* list = nullptr;
    for (const auto& [k, v] : headers) list = curl_slist_append(list, (k + ": " + v).c_str());
    // A header with an empty value removes curl's default "Expect: 100-continue" on requests with
    // a body.
    list = curl_slist_append(list, "Expect:");
    // The list must stay alive until curl_easy_perform returns; the guard frees it when this hop's
    // iteration ends.
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> list_guard(list, curl_slist_free_all);

    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    // Restricts the schemes curl itself will use, a second bound beside check_url.
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, options.allow_loopback_http || options.allow_plain_http ? "http,https" : "https");
    // Redirects are handled by this loop so each hop passes check_url and the origin rules.
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    // Keeps curl from using signals for its timeouts, which matters when fetch runs off the main
    // thread.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    // "*" exempts every host from proxying, so proxy settings from the environment are not used.
    curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!options.ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, options.ca_file.c_str());
    // The connect timeout is the smaller of the remaining time and connect_timeout, so neither
    // exceeds the deadline.
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(remaining.count()));
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(std::min(remaining, options.connect_timeout).count()));
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);
    curl_easy_setopt(h, CURLOPT_USERAGENT, "Corvane");
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_write);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
    // HEAD sends no body; GET without a body is a plain GET. Anything else sends `body` with an
    // explicit size, and CUSTOMREQUEST renames the method for PUT, PATCH, or even GET with a body.
    if (method == "HEAD") {
      curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else if (method == "GET" && body.empty()) {
      curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else {
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
      if (method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
    }

    // The callback flags are checked before rc because those aborts reach here as curl errors
    // whose text would hide the reason.
    CURLcode rc = curl_easy_perform(h);
    if (t.too_large) return fail("响应过大");
    if (t.aborted) return fail("已取消");
    if (t.idle) return fail(kIdleTimeout);
    if (rc == CURLE_OPERATION_TIMEDOUT) return fail(kTimeout);
    if (rc != CURLE_OK) return fail(errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc)));

    Response r;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &r.status);
    char* ctype = nullptr;
    if (curl_easy_getinfo(h, CURLINFO_CONTENT_TYPE, &ctype) == CURLE_OK && ctype) r.content_type = ctype;
    // The URL of the last hop, as this loop tracked it.
    r.effective_url = url;
    curl_header* date = nullptr;
    // Header index 0 with request -1 takes the first Date header of the last response;
    // curl_getdate yields -1 for text it cannot parse.
    if (curl_easy_header(h, "Date", 0, CURLH_HEADER, -1, &date) == CURLHE_OK && date && date->value) {
      time_t at = curl_getdate(date->value, nullptr);
      if (at != -1) r.date = static_cast<int64_t>(at);
    }

    char* next = nullptr;
    // A redirect status without a Location target is returned as an ordinary response.
    bool redirect = options.follow_redirects &&
                    (r.status == 301 || r.status == 302 || r.status == 303 || r.status == 307 || r.status == 308) &&
                    curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &next) == CURLE_OK && next;
    if (!redirect) {
      r.body = std::move(t.body);
      return r;
    }
    if (hop + 1 > kMaxRedirects) return fail("重定向次数过多");
    std::string target = next;
    // The current URL already passed check_url, so this parse only supplies its origin for the
    // comparison.
    auto from = parse_url(url, url);
    // The target is the server's text, named in a refusal only cut short.
    auto to = check_url(target, options, utf8_first_code_points(utf8_lossy(target), kServiceTextLimit));
    if (!to) return std::unexpected(to.error());
    // 303 always turns into a bodiless GET (HEAD stays HEAD); 301 and 302 do so only for POST; 307
    // and 308 keep method and body.
    if (r.status == 303 || ((r.status == 301 || r.status == 302) && method == "POST")) {
      if (method != "HEAD") method = "GET";
      body.clear();
    }
    // The body is cleared above before this check, so a POST answered with a 303 to another origin
    // is still followed, as a GET without headers.
    if (!from || !same_origin(*from, *to)) {
      // What the caller sent was meant for the first origin only: its headers are dropped, and a body
      // (a credential, a vault, a prompt) is never sent on.
      if (!body.empty()) return fail(kBodyElsewhere);
      headers.clear();
    }
    // The next iteration checks the deadline and the stop request again before sending.
    url = std::move(target);
  }
}

}  // namespace corvane::http
