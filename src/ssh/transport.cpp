/*
 * Opens the byte stream under an SSH connection: a direct TCP connection, or a tunnel through a
 * SOCKS5 or HTTP CONNECT proxy. Every step runs on a non-blocking socket and waits in poll()
 * against one Deadline, so a name lookup, a connect or a proxy reply that stalls ends as an
 * IoError of kind Timeout. Name lookups run on their own thread because getaddrinfo cannot be
 * bounded. tcp_connect underlies all three paths, and each public entry turns IoError into a
 * Result with its own message. finish() then puts the socket back into blocking mode before it is
 * handed over.
 */
#include "ssh/transport.hpp"
#include "base/utf8.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>


#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "crypto/base64.hpp"

namespace corvane {

// Move assignment closes the descriptor it held before taking the other's. Without the self check,
// `a = std::move(a)` would close the descriptor and then keep the dead number.
Socket& Socket::operator=(Socket&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.release();
  }
  return *this;
}

Socket::~Socket() {
  if (fd_ >= 0) ::close(fd_);
}

namespace {

using Clock = std::chrono::steady_clock;
// Empty: no bound.
using Deadline = std::optional<Clock::time_point>;

// A request of 10 seconds gives now + 10s. Any value above 86400 is cut to one day.
Deadline deadline_after(uint64_t secs) {
  // Far-off bounds would overflow the clock; a day is as good as forever here.
  return Clock::now() + std::chrono::seconds(std::min<uint64_t>(secs, 86400));
}

// Milliseconds left for poll(): -1 without a bound, 0 once passed.
int poll_timeout(const Deadline& d) {
  if (!d) return -1;
  // Rounding up keeps a deadline 0.4 ms away at 1 ms rather than 0. A 0 would make poll() return
  // at once and report a timeout before the deadline has passed.
  auto left = std::chrono::ceil<std::chrono::milliseconds>(*d - Clock::now()).count();
  if (left <= 0) return 0;
  return left > INT32_MAX ? INT32_MAX : static_cast<int>(left);
}

// Failure of one low-level step. `err` holds the errno only for Os, and `text` is used only for
// Other.
struct IoError {
  enum Kind { Timeout, Os, Eof, Other } kind;
  int err = 0;
  std::string text;  // Other: the reason

  std::string describe() const {
    switch (kind) {
      case Timeout: return "timed out";
      case Os: return os_error_text(err);
      case Eof: return "unexpected end of stream";
      case Other: return text;
    }
    // Reached only if `kind` holds a value outside the enum.
    return text;
  }
};

template <class T>
using IoResult = std::expected<T, IoError>;

IoError os_err(int e) { return IoError{IoError::Os, e, {}}; }
IoError other_err(std::string text) { return IoError{IoError::Other, 0, std::move(text)}; }
// Shared by every timeout, since a timeout carries no detail.
const IoError kTimeout{IoError::Timeout, 0, {}};

// Waits for `events` on fd until the deadline.
IoResult<void> wait_fd(int fd, short events, const Deadline& d) {
  for (;;) {
    pollfd p{fd, events, 0};
    int rc = ::poll(&p, 1, poll_timeout(d));
    if (rc > 0) return {};
    if (rc == 0) return std::unexpected(kTimeout);
    // A signal interrupting poll() restarts the wait with the time that is left, recomputed from
    // the same deadline.
    if (errno != EINTR) return std::unexpected(os_err(errno));
  }
}

IoResult<void> write_all(int fd, const void* data, size_t len, const Deadline& d) {
  auto p = static_cast<const uint8_t*>(data);
  while (len > 0) {
    // MSG_NOSIGNAL makes a peer that has closed give EPIPE instead of raising SIGPIPE in the
    // process.
    ssize_t n = ::send(fd, p, len, MSG_NOSIGNAL);
    if (n > 0) {
      p += n;
      len -= static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // A full send buffer waits for room under the same deadline, so the whole write shares one
    // bound.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (auto w = wait_fd(fd, POLLOUT, d); !w) return w;
      continue;
    }
    // send() returning 0 with bytes still left is reported as EPIPE.
    return std::unexpected(os_err(n < 0 ? errno : EPIPE));
  }
  return {};
}

IoResult<void> read_exact(int fd, void* out, size_t len, const Deadline& d) {
  auto p = static_cast<uint8_t*>(out);
  while (len > 0) {
    // The wait comes before each recv, so the non-blocking socket never spins. EAGAIN after a
    // wakeup just loops back to wait again.
    if (auto w = wait_fd(fd, POLLIN, d); !w) return w;
    ssize_t n = ::recv(fd, p, len, 0);
    if (n > 0) {
      p += n;
      len -= static_cast<size_t>(n);
    } else if (n == 0) {
      // The peer closed before `len` bytes came, which is distinct from an OS error.
      return std::unexpected(IoError{IoError::Eof, 0, {}});
    } else if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
      return std::unexpected(os_err(errno));
    }
  }
  return {};
}

// ---- name resolution, bounded ----

struct Addr {
  sockaddr_storage sa{};
  socklen_t len = 0;
  int family = 0;
};

std::vector<Addr> collect(const addrinfo* res) {
  std::vector<Addr> out;
  for (auto* ai = res; ai; ai = ai->ai_next) {
    // An entry too large for sockaddr_storage is skipped rather than copied past the buffer.
    if (ai->ai_addrlen > sizeof(sockaddr_storage)) continue;
    Addr a;
    std::memcpy(&a.sa, ai->ai_addr, ai->ai_addrlen);
    a.len = ai->ai_addrlen;
    a.family = ai->ai_family;
    out.push_back(a);
  }
  return out;
}

std::string gai_text(int rc, int err) {
  // With EAI_SYSTEM the cause is in errno, which the worker saves right after the call.
  std::string cause = rc == EAI_SYSTEM ? os_error_text(err) : std::string(gai_strerror(rc));
  return "failed to lookup address information: " + cause;
}

// getaddrinfo cannot be cancelled, so a name lookup runs on a thread of its own; when the bound passes first
// the thread is left to finish on its own and only frees its own result.
struct Lookup {
  // Every field is guarded by `mu`. The worker fills them once and sets `done`.
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  int rc = 0;
  int err = 0;
  addrinfo* res = nullptr;
  // The Lookup is shared between the waiter and the worker. Whichever drops it last frees the
  // result, so an abandoned lookup still releases its addrinfo.
  ~Lookup() {
    if (res) freeaddrinfo(res);
  }
};

IoResult<std::vector<Addr>> resolve(const std::string& host, uint16_t port, const Deadline& d) {
  const std::string service = std::to_string(port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;

  // Address literals need no lookup.
  {
    addrinfo h = hints;
    h.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    addrinfo* res = nullptr;
    if (::getaddrinfo(host.c_str(), service.c_str(), &h, &res) == 0) {
      auto out = collect(res);
      freeaddrinfo(res);
      return out;
    }
  }

  auto lk = std::make_shared<Lookup>();
  // The worker captures copies of the host, service and hints, so it never touches the caller's
  // stack after a detach.
  std::thread worker([lk, host, service, hints] {
    addrinfo* res = nullptr;
    addrinfo h = hints;
    h.ai_flags = AI_NUMERICSERV;
    int rc = ::getaddrinfo(host.c_str(), service.c_str(), &h, &res);
    int err = errno;
    std::lock_guard g(lk->mu);
    lk->rc = rc;
    lk->err = err;
    lk->res = res;
    lk->done = true;
    lk->cv.notify_all();
  });
  std::unique_lock g(lk->mu);
  // With no deadline the wait is unbounded and `done` is taken as true.
  bool done = d ? lk->cv.wait_until(g, *d, [&] { return lk->done; }) : (lk->cv.wait(g, [&] { return lk->done; }), true);
  g.unlock();
  if (!done) {
    // On timeout the thread is detached, and its late result is freed through the shared Lookup.
    worker.detach();
    return std::unexpected(kTimeout);
  }
  worker.join();
  if (lk->rc != 0) return std::unexpected(other_err(gai_text(lk->rc, lk->err)));
  auto out = collect(lk->res);
  if (out.empty()) return std::unexpected(other_err("could not resolve to any address"));
  return out;
}

// ---- TCP ----

IoResult<Socket> connect_one(const Addr& a, const Deadline& d) {
  // SOCK_NONBLOCK lets connect() return EINPROGRESS, so the connect can be bounded by poll().
  Socket s(::socket(a.family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP));
  if (!s) return std::unexpected(os_err(errno));
  if (::connect(s.fd(), reinterpret_cast<const sockaddr*>(&a.sa), a.len) == 0) return s;
  // EINTR is treated like EINPROGRESS: the connect goes on in the background and is awaited the
  // same way.
  if (errno != EINPROGRESS && errno != EINTR) return std::unexpected(os_err(errno));
  if (auto w = wait_fd(s.fd(), POLLOUT, d); !w) return std::unexpected(w.error());
  int soerr = 0;
  socklen_t sl = sizeof soerr;
  // Writability only says the attempt ended. SO_ERROR tells whether it succeeded, for example
  // ECONNREFUSED.
  if (::getsockopt(s.fd(), SOL_SOCKET, SO_ERROR, &soerr, &sl) != 0) return std::unexpected(os_err(errno));
  if (soerr != 0) return std::unexpected(os_err(soerr));
  return s;
}

// Resolves and tries each address in turn until one connects; the last failure is reported.
IoResult<Socket> tcp_connect(const std::string& host, uint16_t port, const Deadline& d) {
  auto addrs = resolve(host, port, d);
  if (!addrs) return std::unexpected(addrs.error());
  IoError last = other_err("could not resolve to any address");
  for (const auto& a : *addrs) {
    auto s = connect_one(a, d);
    if (s) return s;
    // All addresses share one deadline, so once it has passed, trying the next address could only
    // time out too.
    if (s.error().kind == IoError::Timeout) return s;
    last = s.error();
  }
  return std::unexpected(last);
}

// The stream as handed to the SSH library: blocking, Nagle off (keystrokes go out at once).
Socket finish(Socket s) {
  // The SSH library expects a blocking socket, so O_NONBLOCK from connect_one is cleared here.
  int flags = ::fcntl(s.fd(), F_GETFL);
  if (flags >= 0) ::fcntl(s.fd(), F_SETFL, flags & ~O_NONBLOCK);
  int one = 1;
  ::setsockopt(s.fd(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return s;
}

std::string secs_text(uint64_t secs) { return std::to_string(secs) + "s"; }

bool is_ipv6_literal(const std::string& h) {
  in6_addr a;
  return ::inet_pton(AF_INET6, h.c_str(), &a) == 1;
}

// "HTTP/1.x 2xx", then the end of the line or a space.
bool status_accepts(std::string_view line) {
  if (line.size() < 12 || line.substr(0, 7) != "HTTP/1." || !std::isdigit(static_cast<unsigned char>(line[7])) ||
      line[8] != ' ' || line[9] != '2' || !std::isdigit(static_cast<unsigned char>(line[10])) ||
      !std::isdigit(static_cast<unsigned char>(line[11])))
    return false;
  return line.size() == 12 || line[12] == ' ';
}

std::string first_line(std::string_view bytes) {
  // Proxy bytes may not be valid UTF-8, so they are decoded lossily to put into an error message.
  std::string text = utf8_lossy(bytes);
  auto nl = text.find('\n');
  if (nl == std::string::npos) return text;
  text.resize(nl);
  if (!text.empty() && text.back() == '\r') text.pop_back();
  return text;
}

bool has_space_or_control(std::string_view s) {
  for (unsigned char c : s)
    if (c <= 0x20 || c == 0x7F) return true;
  return false;
}

// ---- SOCKS5 ----

std::string socks_reply_text(uint8_t rep) {
  switch (rep) {
    case 1: return "general SOCKS server failure";
    case 2: return "connection not allowed by ruleset";
    case 3: return "network unreachable";
    case 4: return "host unreachable";
    case 5: return "connection refused";
    case 6: return "TTL expired";
    case 7: return "command not supported";
    case 8: return "address type not supported";
    default: return "unknown reply code " + std::to_string(rep);
  }
}

// Builds the CONNECT request first, so a bad target fails before any network I/O. The exchange is
// then the method greeting, optional sub-negotiation, request and reply, all under `d`.
IoResult<Socket> socks5_connect(const std::string& proxy_host, uint16_t proxy_port, const std::string& host,
                                uint16_t port, const std::optional<std::string>& user,
                                const std::optional<std::string>& pass, const Deadline& d) {
  // Credentials are used only when both user and password are set. Each field's length must fit
  // the single length byte that precedes it.
  const bool auth = user && pass;
  if (auth && (user->empty() || user->size() > 255 || pass->empty() || pass->size() > 255))
    return std::unexpected(other_err("invalid username or password length (1 to 255 bytes)"));

  // The request starts with version 5, command CONNECT and a reserved zero byte, followed by the
  // address type and address.
  std::vector<uint8_t> connect_req{0x05, 0x01, 0x00};
  if (in_addr a4; ::inet_pton(AF_INET, host.c_str(), &a4) == 1) {
    connect_req.push_back(0x01);
    auto p = reinterpret_cast<const uint8_t*>(&a4);
    connect_req.insert(connect_req.end(), p, p + 4);
  } else if (in6_addr a6; ::inet_pton(AF_INET6, host.c_str(), &a6) == 1) {
    connect_req.push_back(0x04);
    auto p = reinterpret_cast<const uint8_t*>(&a6);
    connect_req.insert(connect_req.end(), p, p + 16);
  } else {
    // A host name goes to the proxy unresolved, with a one-byte length prefix, so it must be 1 to
    // 255 bytes.
    if (host.empty() || host.size() > 255)
      return std::unexpected(other_err("invalid domain name length (1 to 255 bytes)"));
    connect_req.push_back(0x03);
    connect_req.push_back(static_cast<uint8_t>(host.size()));
    connect_req.insert(connect_req.end(), host.begin(), host.end());
  }
  // Port in network order: 2222 (0x08AE) becomes 0x08 then 0xAE.
  connect_req.push_back(static_cast<uint8_t>(port >> 8));
  connect_req.push_back(static_cast<uint8_t>(port & 0xFF));

  auto sock = tcp_connect(proxy_host, proxy_port, d);
  if (!sock) return sock;
  const int fd = sock->fd();

  // With credentials both "no auth" (0x00) and user/password (0x02) are offered, and without them
  // only 0x00.
  const std::vector<uint8_t> greeting = auth ? std::vector<uint8_t>{0x05, 0x02, 0x00, 0x02}
                                             : std::vector<uint8_t>{0x05, 0x01, 0x00};
  if (auto r = write_all(fd, greeting.data(), greeting.size(), d); !r) return std::unexpected(r.error());
  uint8_t sel[2];
  if (auto r = read_exact(fd, sel, 2, d); !r) return std::unexpected(r.error());
  if (sel[0] != 0x05) return std::unexpected(other_err("invalid response version"));
  if (sel[1] == 0xFF) return std::unexpected(other_err("no acceptable authentication methods"));
  // A choice of 0x02 with no credentials falls through to the next branch and fails there as not
  // offered.
  if (sel[1] == 0x02 && auth) {
    std::vector<uint8_t> req{0x01, static_cast<uint8_t>(user->size())};
    req.insert(req.end(), user->begin(), user->end());
    req.push_back(static_cast<uint8_t>(pass->size()));
    req.insert(req.end(), pass->begin(), pass->end());
    if (auto r = write_all(fd, req.data(), req.size(), d); !r) return std::unexpected(r.error());
    uint8_t st[2];
    if (auto r = read_exact(fd, st, 2, d); !r) return std::unexpected(r.error());
    if (st[0] != 0x01) return std::unexpected(other_err("invalid authentication response version"));
    if (st[1] != 0x00)
      return std::unexpected(other_err("username/password authentication failed, code " + std::to_string(st[1])));
  } else if (sel[1] != 0x00) {
    return std::unexpected(other_err("proxy chose an authentication method that was not offered"));
  }

  if (auto r = write_all(fd, connect_req.data(), connect_req.size(), d); !r) return std::unexpected(r.error());
  uint8_t head[4];
  if (auto r = read_exact(fd, head, 4, d); !r) return std::unexpected(r.error());
  if (head[0] != 0x05) return std::unexpected(other_err("invalid response version"));
  if (head[1] != 0x00) return std::unexpected(other_err(socks_reply_text(head[1])));
  // The bound address is read whole so nothing of SOCKS stays in the stream.
  size_t rest = 0;
  // The reply's address type decides how many bytes follow, each ending in a two-byte port. A
  // domain is preceded by one length byte, so at most 255 + 2 = 257 bytes are read into `bound`.
  switch (head[3]) {
    case 0x01: rest = 4 + 2; break;
    case 0x04: rest = 16 + 2; break;
    case 0x03: {
      uint8_t n;
      if (auto r = read_exact(fd, &n, 1, d); !r) return std::unexpected(r.error());
      rest = n + 2u;
      break;
    }
    default: return std::unexpected(other_err("unknown address type in reply"));
  }
  uint8_t bound[258];
  if (auto r = read_exact(fd, bound, rest, d); !r) return std::unexpected(r.error());
  return sock;
}

}  // namespace

std::optional<ProxyConfig> choose_proxy(const std::optional<ProxyMode>& mode, const std::optional<ProxyConfig>& global) {
  // Direct gives no proxy. A Custom config that is disabled also gives none and never falls back
  // to the global proxy.
  if (mode && std::holds_alternative<proxy_mode::Direct>(*mode)) return std::nullopt;
  if (mode && std::holds_alternative<proxy_mode::Custom>(*mode)) {
    const auto& custom = std::get<proxy_mode::Custom>(*mode).config;
    if (custom.enabled) return custom;
    return std::nullopt;
  }
  if (global && global->enabled) return global;
  return std::nullopt;
}

std::string http_connect_request(const std::string& host, uint16_t port, const std::optional<std::string>& username,
                                 const std::optional<std::string>& password) {
  // An IPv6 literal is bracketed so its colons are not read as the port separator: "::1" and 22
  // give "[::1]:22".
  std::string target = (is_ipv6_literal(host) ? "[" + host + "]" : host) + ":" + std::to_string(port);
  std::string req = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n";
  // The Basic credential is base64 of "user:password".
  if (username && password) req += "Proxy-Authorization: Basic " + b64::encode(*username + ":" + *password) + "\r\n";
  req += "\r\n";
  return req;
}

Result<Socket> connect_direct(const std::string& host, uint16_t port, uint64_t timeout_secs) {
  auto s = tcp_connect(host, port, deadline_after(timeout_secs));
  if (!s) {
    // A timeout gets its own message with the bound, for example "连接超时 (15s)". Other failures keep
    // the OS or resolver text as the cause.
    if (s.error().kind == IoError::Timeout) return fail("连接超时 (" + secs_text(timeout_secs) + ")");
    return std::unexpected(Error(s.error().describe()).context("建立 TCP 连接失败"));
  }
  return finish(std::move(*s));
}

Result<Socket> connect_via_socks5(const ProxyConfig& proxy, const std::string& host, uint16_t port,
                                  uint64_t timeout_secs) {
  auto s = socks5_connect(proxy.host, proxy.port, host, port, proxy.username, proxy.password,
                          deadline_after(timeout_secs));
  if (!s) {
    if (s.error().kind == IoError::Timeout) return fail("代理连接超时 (" + secs_text(timeout_secs) + ")");
    return fail("SOCKS5 代理连接失败: " + s.error().describe());
  }
  return finish(std::move(*s));
}

Result<Socket> connect_via_http_proxy(const ProxyConfig& proxy, const std::string& host, uint16_t port,
                                      uint64_t timeout_secs) {
  // The target goes into the request line verbatim; whitespace or control bytes would forge the request.
  if (has_space_or_control(host)) return fail("目标主机地址无效: 含有空白或控制字符");

  auto s = tcp_connect(proxy.host, proxy.port, deadline_after(timeout_secs));
  if (!s) {
    if (s.error().kind == IoError::Timeout) return fail("代理连接超时 (" + secs_text(timeout_secs) + ")");
    return std::unexpected(Error(s.error().describe()).context("连接 HTTP 代理失败"));
  }
  const int fd = s->fd();

  const std::string req = http_connect_request(host, port, proxy.username, proxy.password);
  if (auto r = write_all(fd, req.data(), req.size(), std::nullopt); !r) return fail(r.error().describe());

  // Read up to the end of the reply header and no further: the SSH banner may follow in the same segment.
  // Peeked bytes without the full terminator all belong to the header, so they are consumed as they come.
  const Deadline d = deadline_after(timeout_secs);
  std::string header;
  header.reserve(PROXY_REPLY_BUFFER_SIZE);
  bool complete = false, eof = false;
  char buf[PROXY_REPLY_BUFFER_SIZE];
  while (!complete && header.size() < PROXY_REPLY_BUFFER_SIZE) {
    if (auto w = wait_fd(fd, POLLIN, d); !w) {
      if (w.error().kind == IoError::Timeout) return fail("代理响应超时 (" + secs_text(timeout_secs) + ")");
      return fail("读取代理响应失败: " + w.error().describe());
    }
    // The peek is capped at the room left, so `header` never grows past PROXY_REPLY_BUFFER_SIZE
    // and always fits `buf`.
    ssize_t n = ::recv(fd, buf, PROXY_REPLY_BUFFER_SIZE - header.size(), MSG_PEEK);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return fail("读取代理响应失败: " + os_error_text(errno));
    }
    if (n == 0) {
      eof = true;
      break;
    }
    const size_t old = header.size();
    header.append(buf, static_cast<size_t>(n));
    size_t take = static_cast<size_t>(n);
    // The terminator may straddle two reads, so the search starts up to 3 bytes back. With old =
    // 10 it begins at 7.
    auto end = header.find("\r\n\r\n", old >= 3 ? old - 3 : 0);
    if (end != std::string::npos) {
      // The header is cut right after "\r\n\r\n", and only the bytes up to it are consumed.
      // Anything after them stays queued for SSH.
      header.resize(end + 4);
      take = header.size() - old;
      complete = true;
    }
    // These bytes are already queued, so this recv returns them at once.
    if (auto r = read_exact(fd, buf, take, d); !r) {
      if (r.error().kind == IoError::Timeout) return fail("代理响应超时 (" + secs_text(timeout_secs) + ")");
      return fail("读取代理响应失败: " + r.error().describe());
    }
  }

  const std::string line = first_line(header);
  // The status is checked before completeness, so a refusal shows the proxy's own status line even
  // when the header was cut short.
  if (!status_accepts(line)) return fail("HTTP 代理拒绝连接: " + line);
  if (!complete) {
    if (eof) return fail("读取代理响应失败: 代理在响应头结束前关闭了连接");
    return fail("读取代理响应失败: 响应头超过 " + std::to_string(PROXY_REPLY_BUFFER_SIZE) + " 字节");
  }
  return finish(std::move(*s));
}

Result<Socket> open_transport(const std::string& host, uint16_t port, const std::optional<ProxyConfig>& proxy,
                              uint64_t timeout_secs) {
  if (!proxy) return connect_direct(host, port, timeout_secs);
  // An empty proxy host is rejected before any connect is tried.
  if (proxy->host.empty()) return fail("代理服务器地址为空");
  // Every proxy type other than Http takes the SOCKS5 path.
  if (proxy->proxy_type == ProxyType::Http) return connect_via_http_proxy(*proxy, host, port, timeout_secs);
  return connect_via_socks5(*proxy, host, port, timeout_secs);
}

}  // namespace corvane
