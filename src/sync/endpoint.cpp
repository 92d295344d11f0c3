/*
 * Checks, before anything is sent, whether the sync host is redirected on this computer. The hosts
 * file is read within a size cap and the first line naming the host becomes a "HOSTS_HIJACKED"
 * refusal. Otherwise the host is resolved through the endpoint's resolver, and any loopback,
 * unspecified, link-local or broadcast answers become "DNS_HIJACKED". An unreadable hosts file, no
 * resolver or a failed resolution lets the check pass.
 */
#include "sync/endpoint.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "base/utf8.hpp"
#include "sync/error.hpp"
#include "sync/text.hpp"

namespace corvane {

namespace {

// 4 << 20 is 4194304 bytes, the largest hosts file that is read.
constexpr size_t kHostsFileCap = 4u << 20;

// The file's bytes, or nothing when it is not a readable regular file within the cap.
std::optional<std::string> read_small_file(const std::filesystem::path& path) {
  // O_NONBLOCK keeps a FIFO or device at this path from blocking the open; the S_ISREG test then
  // refuses it.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  struct stat st{};
  std::optional<std::string> out;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) <= kHostsFileCap) {
    std::string data;
    char buf[65536];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      // A read cut short by a signal is retried; any other read error leaves `out` empty, so the
      // file counts as unreadable.
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) break;
      if (n == 0) {
        out = std::move(data);
        break;
      }
      data.append(buf, static_cast<size_t>(n));
      // A file that grew past the cap after fstat is dropped whole rather than read in part.
      if (data.size() > kHostsFileCap) break;
    }
  }
  ::close(fd);
  return out;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The first token of the first line that names the host, if any.
std::optional<std::string> hosts_file_finding(std::string_view text, const std::string& host) {
  // Read lossily: one stray byte (a comment in another code page) must not switch the check off.
  std::string t = utf8_lossy(text);
  std::string_view s = t;
  while (s.starts_with("\xef\xbb\xbf")) s.remove_prefix(3);
  while (!s.empty()) {
    size_t nl = s.find('\n');
    std::string_view line = s.substr(0, nl);
    s = nl == std::string_view::npos ? std::string_view{} : s.substr(nl + 1);
    line = line.substr(0, line.find('#'));
    auto tokens = sync_text::split_white(line);
    for (size_t i = 1; i < tokens.size(); ++i)
      if (ascii_lower(tokens[i]) == host) return std::string(tokens[0]);
  }
  return std::nullopt;
}

}  // namespace

Result<std::vector<std::string>> system_resolve(const std::string& host, uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res);
  if (rc != 0) return fail(gai_strerror(rc));
  std::vector<std::string> out;
  // Entries of any family other than IPv4 or IPv6 are skipped; an empty result passes the check.
  for (addrinfo* a = res; a; a = a->ai_next) {
    char buf[INET6_ADDRSTRLEN] = {};
    if (a->ai_family == AF_INET)
      ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr, buf, sizeof buf);
    else if (a->ai_family == AF_INET6)
      ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr, buf, sizeof buf);
    else
      continue;
    out.emplace_back(buf);
  }
  ::freeaddrinfo(res);
  return out;
}

bool is_suspicious_address(const std::string& addr) {
  auto v4 = [](const uint8_t* b) {
    // These are 127/8, 0/8, 169.254/16 and the limited broadcast 255.255.255.255.
    return b[0] == 127 || b[0] == 0 || (b[0] == 169 && b[1] == 254) ||
           (b[0] == 255 && b[1] == 255 && b[2] == 255 && b[3] == 255);
  };
  in_addr a4{};
  // A dotted quad is parsed as IPv4 first; IPv6 parsing is reached only when that fails.
  if (::inet_pton(AF_INET, addr.c_str(), &a4) == 1) return v4(reinterpret_cast<const uint8_t*>(&a4));
  in6_addr a6{};
  if (::inet_pton(AF_INET6, addr.c_str(), &a6) != 1) return false;
  const uint8_t* b = a6.s6_addr;
  static const uint8_t zero[16] = {};
  if (std::memcmp(b, zero, 16) == 0) return true;                          // ::
  if (std::memcmp(b, zero, 15) == 0 && b[15] == 1) return true;            // ::1
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return true;                  // fe80::/10
  static const uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(b, mapped, 12) == 0) return v4(b + 12);                  // ::ffff:a.b.c.d
  return false;
}

std::filesystem::path hosts_file_path(const SyncEndpoint& ep) { return ep.hosts_file; }

Result<void> check_sync_endpoint(const SyncEndpoint& ep) {
  if (auto text = read_small_file(hosts_file_path(ep))) {
    if (auto first = hosts_file_finding(*text, ep.host)) {
      return std::unexpected(sync_error_from_code(
          "HOSTS_HIJACKED", "检测到 hosts 劫持：" + hosts_file_path(ep).string() + " 中「" + ep.host + "」被指向 " +
                                *first + "，已阻止同步。\n如非本人操作，请检查系统安全并删除该条目。"));
    }
  }
  if (!ep.resolve) return {};
  auto addrs = ep.resolve(ep.host, 443);
  // A resolution error is not a finding, so sync proceeds on the hosts-file result alone.
  if (!addrs) return {};
  std::string bad;
  for (const auto& a : *addrs) {
    if (!is_suspicious_address(a)) continue;
    if (!bad.empty()) bad += ", ";
    bad += a;
  }
  if (bad.empty()) return {};
  return std::unexpected(
      sync_error_from_code("DNS_HIJACKED", "检测到可疑 DNS 解析：" + ep.host + " → " + bad + "（环回/链路本地地址），已阻止同步。"));
}

}  // namespace corvane
