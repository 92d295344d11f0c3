// The byte stream under an SSH connection: direct TCP, or a tunnel through a SOCKS5 or HTTP CONNECT proxy.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "core/host.hpp"
#include "core/proxy.hpp"

namespace corvane {

inline constexpr uint64_t SSH_CONNECT_TIMEOUT_SECS = 15;
inline constexpr size_t PROXY_REPLY_BUFFER_SIZE = 4096;

// An owned socket descriptor (close-on-exec, blocking mode, TCP_NODELAY set).
class Socket {
 public:
  Socket() = default;
  explicit Socket(int fd) : fd_(fd) {}
  Socket(Socket&& o) noexcept : fd_(o.release()) {}
  Socket& operator=(Socket&& o) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket();

  int fd() const { return fd_; }
  // Hands the descriptor over (to the SSH library); this object no longer closes it.
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// The proxy to use, if any: Global (also for an entry without a choice) takes the global proxy when it is
// enabled; Direct takes none; Custom takes its own config when that is enabled and never looks at the global one.
std::optional<ProxyConfig> choose_proxy(const std::optional<ProxyMode>& mode, const std::optional<ProxyConfig>& global);

// Connects to host:port, through `proxy` when given (already chosen, so enabled). `timeout_secs` bounds each
// step of reaching the server (see the tunnel functions).
Result<Socket> open_transport(const std::string& host, uint16_t port, const std::optional<ProxyConfig>& proxy,
                              uint64_t timeout_secs = SSH_CONNECT_TIMEOUT_SECS);

// Direct TCP: name resolution and every resolved address tried in turn, all within one bound.
Result<Socket> connect_direct(const std::string& host, uint16_t port, uint64_t timeout_secs);

// SOCKS5 (RFC 1928, user/password per RFC 1929 when both are set); the target is sent as given, unresolved.
// The whole exchange, proxy resolution and TCP included, is bounded once.
Result<Socket> connect_via_socks5(const ProxyConfig& proxy, const std::string& host, uint16_t port,
                                  uint64_t timeout_secs);

// HTTP CONNECT with Basic credentials when both are set. The TCP connection to the proxy and the wait for its
// reply header are bounded separately; exactly the reply header is consumed, so bytes after it stay for SSH.
Result<Socket> connect_via_http_proxy(const ProxyConfig& proxy, const std::string& host, uint16_t port,
                                      uint64_t timeout_secs);

// The CONNECT request text for a target (an IPv6 literal goes in brackets).
std::string http_connect_request(const std::string& host, uint16_t port, const std::optional<std::string>& username,
                                 const std::optional<std::string>& password);

}  // namespace corvane
