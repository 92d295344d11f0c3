// open_transport against real proxies (microsocks, tinyproxy, ssh -D) and a real sshd on loopback, and against
// scripted fake proxies for exact bytes, refusals, silence and split replies.
#include <gtest/gtest.h>

#include <netinet/tcp.h>

#include "../support/net_fixtures.hpp"
#include "ssh/known_hosts.hpp"
#include "ssh/transport.hpp"

namespace corvane {
namespace {

using namespace testnet;
using namespace std::chrono_literals;

ProxyConfig proxy_at(ProxyType type, uint16_t port, std::optional<std::string> user = std::nullopt,
                     std::optional<std::string> pass = std::nullopt) {
  ProxyConfig p;
  p.enabled = true;
  p.proxy_type = type;
  p.host = "127.0.0.1";
  p.port = port;
  p.username = std::move(user);
  p.password = std::move(pass);
  return p;
}

std::string full(const Result<Socket>& r) { return r ? std::string("<connected>") : r.error().full(); }

// The tunnel leads to the banner server: its greeting arrives intact and what we send comes back.
void expect_reaches_banner(Result<Socket>& r, const BannerServer& target) {
  ASSERT_TRUE(r) << r.error().full();
  EXPECT_EQ(read_some(r->fd(), target.banner().size()), target.banner());
  write_str(r->fd(), "ping\n");
  EXPECT_EQ(read_some(r->fd(), 5), "ping\n");
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// ---- proxy choice ----

TEST(ProxyChoice, FollowsModeAndEnabledFlags) {
  ProxyConfig on = proxy_at(ProxyType::Socks5, 1080);
  ProxyConfig off = on;
  off.enabled = false;
  ProxyConfig custom_on = proxy_at(ProxyType::Http, 3128);
  ProxyConfig custom_off = custom_on;
  custom_off.enabled = false;

  using proxy_mode::Custom, proxy_mode::Direct, proxy_mode::Global;
  struct Case {
    std::optional<ProxyMode> mode;
    std::optional<ProxyConfig> global;
    std::optional<ProxyConfig> want;
  } cases[] = {
      {std::nullopt, on, on},
      {std::nullopt, off, std::nullopt},
      {std::nullopt, std::nullopt, std::nullopt},
      {Global{}, on, on},
      {Global{}, off, std::nullopt},
      {Direct{}, on, std::nullopt},
      {Custom{custom_on}, on, custom_on},
      {Custom{custom_on}, std::nullopt, custom_on},
      // A disabled custom proxy means no proxy, even with the global one enabled.
      {Custom{custom_off}, on, std::nullopt},
  };
  for (size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(choose_proxy(cases[i].mode, cases[i].global), cases[i].want) << "case " << i;
}

TEST(OpenTransport, EnabledProxyWithEmptyHostFailsBeforeAnyTraffic) {
  for (auto type : {ProxyType::Socks5, ProxyType::Http}) {
    Listener target;
    ProxyConfig p = proxy_at(type, target.port());
    p.host = "";
    auto r = open_transport("127.0.0.1", target.port(), p, 1);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().full(), "代理服务器地址为空");
    EXPECT_EQ(target.accept_one(50ms), -1);
  }
  // Whitespace is a host text like any other: it is not trimmed into emptiness.
  ProxyConfig p = proxy_at(ProxyType::Http, 9);
  p.host = " ";
  auto r = open_transport("127.0.0.1", 22, p, 1);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message(), "代理服务器地址为空");
}

// ---- direct TCP ----

TEST(DirectTcp, ConnectsByAddressAndByNameWithNodelayAndCloexec) {
  BannerServer target;
  for (const char* host : {"127.0.0.1", "localhost"}) {
    auto r = open_transport(host, target.port(), std::nullopt, 1);
    expect_reaches_banner(r, target);
    int v = 0;
    socklen_t len = sizeof v;
    ASSERT_EQ(getsockopt(r->fd(), IPPROTO_TCP, TCP_NODELAY, &v, &len), 0);
    EXPECT_NE(v, 0);
    EXPECT_TRUE(fcntl(r->fd(), F_GETFD) & FD_CLOEXEC);
    EXPECT_FALSE(fcntl(r->fd(), F_GETFL) & O_NONBLOCK);
  }
}

TEST(DirectTcp, RefusedConnectionCarriesTheNetworkError) {
  uint16_t port = free_port();
  auto r = open_transport("127.0.0.1", port, std::nullopt, 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "建立 TCP 连接失败");
  EXPECT_EQ(r.error().full(), "建立 TCP 连接失败: Connection refused (os error 111)");
}

// A listener whose accept queue is full drops further SYNs, so a connect to it hangs: a loopback black hole.
struct BlackHole {
  Listener l{0};
  std::vector<Socket> fillers;
  BlackHole() {
    for (int i = 0; i < 4; ++i) {
      auto r = connect_direct("127.0.0.1", l.port(), 1);
      if (!r) break;
      fillers.push_back(std::move(*r));
    }
  }
};

TEST(DirectTcp, SilentServerHitsTheBound) {
  BlackHole hole;
  auto t0 = std::chrono::steady_clock::now();
  auto r = open_transport("127.0.0.1", hole.l.port(), std::nullopt, 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full(), "连接超时 (1s)");
  // The 1 s connect bound fires, alone: with two stacked the wait would pass the slack.
  EXPECT_GE(seconds_since(t0), 0.9);
  EXPECT_LT(seconds_since(t0), 3.0);
}

// ---- HTTP CONNECT against a scripted proxy ----

TEST(HttpConnectRequest, ExactText) {
  EXPECT_EQ(http_connect_request("example.org", 22, std::nullopt, std::nullopt),
            "CONNECT example.org:22 HTTP/1.1\r\nHost: example.org:22\r\n\r\n");
  EXPECT_EQ(http_connect_request("Srv.Example", 2222, "alice", "s3cret:x"),
            "CONNECT Srv.Example:2222 HTTP/1.1\r\nHost: Srv.Example:2222\r\n"
            "Proxy-Authorization: Basic YWxpY2U6czNjcmV0Ong=\r\n\r\n");
  // Present but empty counts as present.
  EXPECT_EQ(http_connect_request("h", 1, "", ""), "CONNECT h:1 HTTP/1.1\r\nHost: h:1\r\nProxy-Authorization: Basic Og==\r\n\r\n");
  // Either credential alone sends no header.
  EXPECT_EQ(http_connect_request("h", 1, "u", std::nullopt), "CONNECT h:1 HTTP/1.1\r\nHost: h:1\r\n\r\n");
  EXPECT_EQ(http_connect_request("h", 1, std::nullopt, "p"), "CONNECT h:1 HTTP/1.1\r\nHost: h:1\r\n\r\n");
  EXPECT_EQ(http_connect_request("::1", 22, std::nullopt, std::nullopt),
            "CONNECT [::1]:22 HTTP/1.1\r\nHost: [::1]:22\r\n\r\n");
  EXPECT_EQ(http_connect_request("fe80::1:2", 8022, std::nullopt, std::nullopt),
            "CONNECT [fe80::1:2]:8022 HTTP/1.1\r\nHost: [fe80::1:2]:8022\r\n\r\n");
}

TEST(HttpProxy, SendsExactRequestAndKeepsBannerInSameSegment) {
  std::string seen;
  FakePeer proxy([&](int fd) {
    seen = read_until(fd, "\r\n\r\n");
    write_str(fd, "HTTP/1.1 200 Connection established\r\nVia: fake\r\n\r\nSSH-2.0-Tunnelled\r\n");
    wait_peer_close(fd);
  });
  auto r = open_transport("db.internal", 2200, proxy_at(ProxyType::Http, proxy.port(), "u", "p"), 1);
  ASSERT_TRUE(r) << r.error().full();
  EXPECT_EQ(read_some(r->fd(), 19), "SSH-2.0-Tunnelled\r\n");
  r = Result<Socket>(Socket());
  proxy.join();
  EXPECT_EQ(seen, "CONNECT db.internal:2200 HTTP/1.1\r\nHost: db.internal:2200\r\nProxy-Authorization: Basic dTpw\r\n\r\n");
}

TEST(HttpProxy, ReplySplitAcrossWrites) {
  std::string seen;
  FakePeer proxy([&](int fd) {
    seen = read_until(fd, "\r\n\r\n");
    for (const char* part : {"HTTP/1.0 2", "00 OK\r\nX-A: 1\r", "\n\r", "\nSSH-2.0-After\r\n"}) {
      write_str(fd, part);
      std::this_thread::sleep_for(60ms);
    }
    wait_peer_close(fd);
  });
  auto r = open_transport("::1", 22, proxy_at(ProxyType::Http, proxy.port()), 2);
  ASSERT_TRUE(r) << r.error().full();
  EXPECT_EQ(read_some(r->fd(), 15), "SSH-2.0-After\r\n");
  r = Result<Socket>(Socket());
  proxy.join();
  EXPECT_EQ(seen, "CONNECT [::1]:22 HTTP/1.1\r\nHost: [::1]:22\r\n\r\n");
}

TEST(HttpProxy, RefusalsNameTheStatusLine) {
  struct Case {
    std::string reply;
    std::string want;
  } cases[] = {
      {"HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"x\"\r\n\r\n",
       "HTTP 代理拒绝连接: HTTP/1.1 407 Proxy Authentication Required"},
      {"HTTP/1.1 403 Forbidden 200\r\n\r\n", "HTTP 代理拒绝连接: HTTP/1.1 403 Forbidden 200"},
      {"HTTP/1.1 2000 Odd\r\n\r\n", "HTTP 代理拒绝连接: HTTP/1.1 2000 Odd"},
      {"SSH-2.0-200\r\n\r\n", "HTTP 代理拒绝连接: SSH-2.0-200"},
      {"HTTP/1.1 502 Bad \xff Gateway\n\n", "HTTP 代理拒绝连接: HTTP/1.1 502 Bad \xEF\xBF\xBD Gateway"},
      {"", "HTTP 代理拒绝连接: "},  // closed without a reply
  };
  for (const auto& c : cases) {
    FakePeer proxy([&](int fd) {
      read_until(fd, "\r\n\r\n");
      write_str(fd, c.reply);
    });
    auto r = open_transport("target", 22, proxy_at(ProxyType::Http, proxy.port()), 2);
    EXPECT_EQ(full(r), c.want);
  }
}

TEST(HttpProxy, SilentProxyHitsTheReplyBound) {
  FakePeer proxy([&](int fd) { wait_peer_close(fd); });
  auto t0 = std::chrono::steady_clock::now();
  auto r = open_transport("target", 22, proxy_at(ProxyType::Http, proxy.port()), 1);
  EXPECT_EQ(full(r), "代理响应超时 (1s)");
  // The 1 s reply bound fires, alone.
  EXPECT_GE(seconds_since(t0), 0.9);
  EXPECT_LT(seconds_since(t0), 3.0);
}

TEST(HttpProxy, HeaderWithoutEndIsNotATunnel) {
  FakePeer overlong([&](int fd) {
    read_until(fd, "\r\n\r\n");
    write_str(fd, "HTTP/1.1 200 OK\r\nX: " + std::string(5000, 'a'));
    wait_peer_close(fd);
  });
  auto r = open_transport("target", 22, proxy_at(ProxyType::Http, overlong.port()), 2);
  EXPECT_EQ(full(r), "读取代理响应失败: 响应头超过 4096 字节");

  FakePeer cut([&](int fd) {
    read_until(fd, "\r\n\r\n");
    write_str(fd, "HTTP/1.1 200 OK\r\n");
  });
  r = open_transport("target", 22, proxy_at(ProxyType::Http, cut.port()), 2);
  EXPECT_EQ(full(r), "读取代理响应失败: 代理在响应头结束前关闭了连接");
}

TEST(HttpProxy, TargetWithSpacesOrControlsIsRefusedBeforeTraffic) {
  Listener proxy;
  for (std::string host : {"evil.com:22 HTTP/1.1\r\nX-Injected: 1\r\n\r\n", "a b", "tab\there", "nul\x7f"}) {
    auto r = open_transport(host, 22, proxy_at(ProxyType::Http, proxy.port()), 1);
    EXPECT_EQ(full(r), "目标主机地址无效: 含有空白或控制字符");
  }
  EXPECT_EQ(proxy.accept_one(50ms), -1);
}

TEST(HttpProxy, UnreachableProxyAndSilentTcp) {
  auto r = open_transport("target", 22, proxy_at(ProxyType::Http, free_port()), 1);
  EXPECT_EQ(full(r), "连接 HTTP 代理失败: Connection refused (os error 111)");

  BlackHole hole;
  auto t0 = std::chrono::steady_clock::now();
  r = open_transport("target", 22, proxy_at(ProxyType::Http, hole.l.port()), 1);
  EXPECT_EQ(full(r), "代理连接超时 (1s)");
  // The 1 s connect bound fires, alone.
  EXPECT_LT(seconds_since(t0), 3.0);
}

// ---- SOCKS5 against a scripted proxy ----

std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s += static_cast<char>(c);
  return s;
}

TEST(Socks5Fake, NoAuthDomainTargetSentUnresolvedAndBannerKept) {
  std::string greeting, request;
  FakePeer proxy([&](int fd) {
    greeting = read_some(fd, 3);
    write_str(fd, bytes({5, 0}));
    request = read_some(fd, 5 + 9 + 2);
    // Bound address as a domain, then the server's banner in the same write.
    write_str(fd, bytes({5, 0, 0, 3, 4}) + "bind" + bytes({0x1f, 0x90}) + "SSH-2.0-Socks\r\n");
    wait_peer_close(fd);
  });
  auto r = open_transport("localhost", 8022, proxy_at(ProxyType::Socks5, proxy.port()), 1);
  ASSERT_TRUE(r) << r.error().full();
  EXPECT_EQ(read_some(r->fd(), 15), "SSH-2.0-Socks\r\n");
  r = Result<Socket>(Socket());
  proxy.join();
  EXPECT_EQ(greeting, bytes({5, 1, 0}));
  EXPECT_EQ(request, bytes({5, 1, 0, 3, 9}) + "localhost" + bytes({0x1f, 0x56}));
}

TEST(Socks5Fake, UserPasswordAndAddressTargets) {
  struct Case {
    std::string host;
    std::string addr;  // ATYP and address as sent
  } cases[] = {
      {"10.1.2.3", bytes({1, 10, 1, 2, 3})},
      {"::1", bytes({4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1})},
  };
  for (const auto& c : cases) {
    std::string greeting, auth, request;
    FakePeer proxy([&](int fd) {
      greeting = read_some(fd, 4);
      write_str(fd, bytes({5, 2}));
      auth = read_some(fd, 3 + 5 + 3);
      write_str(fd, bytes({1, 0}));
      request = read_some(fd, 3 + c.addr.size() + 2);
      write_str(fd, bytes({5, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
      wait_peer_close(fd, 200ms);
    });
    auto r = open_transport(c.host, 22, proxy_at(ProxyType::Socks5, proxy.port(), "alice", "pwd"), 1);
    ASSERT_TRUE(r) << r.error().full();
    r = Result<Socket>(Socket());
    proxy.join();
    EXPECT_EQ(greeting, bytes({5, 2, 0, 2}));
    EXPECT_EQ(auth, bytes({1, 5}) + "alice" + bytes({3}) + "pwd");
    EXPECT_EQ(request, bytes({5, 1, 0}) + c.addr + bytes({0, 22}));
  }
}

TEST(Socks5Fake, OneCredentialAloneOffersOnlyNoAuth) {
  std::string greeting;
  FakePeer proxy([&](int fd) {
    greeting = read_some(fd, 3);
    write_str(fd, bytes({5, 0xff}));
  });
  auto r = open_transport("h", 22, proxy_at(ProxyType::Socks5, proxy.port(), "alice", std::nullopt), 1);
  EXPECT_EQ(full(r), "SOCKS5 代理连接失败: no acceptable authentication methods");
  proxy.join();
  EXPECT_EQ(greeting, bytes({5, 1, 0}));
}

TEST(Socks5Fake, Refusals) {
  struct Case {
    std::function<void(int)> script;
    std::string want;
  } cases[] = {
      {[](int fd) {
         read_some(fd, 4);
         write_str(fd, bytes({5, 2}));
         read_some(fd, 3 + 5 + 3);
         write_str(fd, bytes({1, 1}));
       },
       "SOCKS5 代理连接失败: username/password authentication failed, code 1"},
      {[](int fd) {
         read_some(fd, 4);
         write_str(fd, bytes({5, 0}));
         read_some(fd, 3 + 2 + 1 + 2);
         write_str(fd, bytes({5, 5, 0, 1, 0, 0, 0, 0, 0, 0}));
       },
       "SOCKS5 代理连接失败: connection refused"},
      {[](int fd) {
         read_some(fd, 4);
         write_str(fd, bytes({4, 0}));
       },
       "SOCKS5 代理连接失败: invalid response version"},
      {[](int fd) {
         read_some(fd, 4);
         write_str(fd, bytes({5, 1}));  // GSSAPI was never offered
       },
       "SOCKS5 代理连接失败: proxy chose an authentication method that was not offered"},
      {[](int fd) { read_some(fd, 4); },  // closes mid-negotiation
       "SOCKS5 代理连接失败: unexpected end of stream"},
  };
  for (const auto& c : cases) {
    FakePeer proxy(c.script);
    auto r = open_transport("h", 22, proxy_at(ProxyType::Socks5, proxy.port(), "alice", "pwd"), 2);
    EXPECT_EQ(full(r), c.want);
  }
}

TEST(Socks5Fake, OverlongOrEmptyFieldsRefusedBeforeTraffic) {
  Listener proxy;
  const std::string long_text(256, 'x');
  struct Case {
    std::string host;
    std::optional<std::string> user, pass;
    std::string want;
  } cases[] = {
      {long_text, std::nullopt, std::nullopt, "SOCKS5 代理连接失败: invalid domain name length (1 to 255 bytes)"},
      {"", std::nullopt, std::nullopt, "SOCKS5 代理连接失败: invalid domain name length (1 to 255 bytes)"},
      {"h", long_text, "p", "SOCKS5 代理连接失败: invalid username or password length (1 to 255 bytes)"},
      {"h", "u", long_text, "SOCKS5 代理连接失败: invalid username or password length (1 to 255 bytes)"},
      {"h", "", "p", "SOCKS5 代理连接失败: invalid username or password length (1 to 255 bytes)"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(full(open_transport(c.host, 22, proxy_at(ProxyType::Socks5, proxy.port(), c.user, c.pass), 1)), c.want);
  EXPECT_EQ(proxy.accept_one(50ms), -1);
}

TEST(Socks5Fake, OneBoundForTheWholeNegotiation) {
  // Each step alone is well inside the bound; together they are not.
  FakePeer slow([&](int fd) {
    read_some(fd, 3);
    std::this_thread::sleep_for(600ms);
    write_str(fd, bytes({5, 0}));
    read_some(fd, 3 + 2 + 1 + 2);
    std::this_thread::sleep_for(600ms);
    write_str(fd, bytes({5, 0, 0, 1, 0, 0, 0, 0, 0, 0}));
    wait_peer_close(fd, 1s);
  });
  auto t0 = std::chrono::steady_clock::now();
  auto r = open_transport("h", 22, proxy_at(ProxyType::Socks5, slow.port()), 1);
  EXPECT_EQ(full(r), "代理连接超时 (1s)");
  EXPECT_LT(seconds_since(t0), 2.0);

  FakePeer silent([&](int fd) { wait_peer_close(fd); });
  r = open_transport("h", 22, proxy_at(ProxyType::Socks5, silent.port()), 1);
  EXPECT_EQ(full(r), "代理连接超时 (1s)");

  r = open_transport("h", 22, proxy_at(ProxyType::Socks5, free_port()), 1);
  EXPECT_EQ(full(r), "SOCKS5 代理连接失败: Connection refused (os error 111)");
}

// ---- real proxies and a real sshd ----

class RealProxies : public ::testing::Test {
 protected:
  TempDir tmp;
  BannerServer target;
};

// Another server took the port between its pick and the proxy's bind: that server is not the proxy.
TEST_F(RealProxies, ADaemonThatLostItsPortHasNotStarted) {
  Listener other;
  Daemon proxy;
  EXPECT_FALSE(proxy.start({"/bin/bash", (support_dir() / "start-proxy.sh").string(), "microsocks",
                            (tmp.path() / "ms").string(), std::to_string(other.port())},
                           other.port(), tmp.path() / "ms.out"));
}

TEST_F(RealProxies, MicrosocksWithoutAndWithPassword) {
  Proxy open, locked;
  ASSERT_TRUE(open.start("microsocks", tmp.path() / "ms-open"));
  ASSERT_TRUE(locked.start("microsocks", tmp.path() / "ms-auth", "corvane", "tunnel-pw"));

  for (const char* host : {"127.0.0.1", "localhost"}) {
    auto r = open_transport(host, target.port(), proxy_at(ProxyType::Socks5, open.port), 5);
    expect_reaches_banner(r, target);
  }
  auto r = open_transport("127.0.0.1", target.port(), proxy_at(ProxyType::Socks5, locked.port, "corvane", "tunnel-pw"), 5);
  expect_reaches_banner(r, target);

  r = open_transport("127.0.0.1", target.port(), proxy_at(ProxyType::Socks5, locked.port, "corvane", "wrong"), 5);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().full().starts_with("SOCKS5 代理连接失败: ")) << r.error().full();
  // Without credentials the password-only proxy has no method to offer.
  r = open_transport("127.0.0.1", target.port(), proxy_at(ProxyType::Socks5, locked.port), 5);
  EXPECT_EQ(full(r), "SOCKS5 代理连接失败: no acceptable authentication methods");
  // A closed target port is the proxy's refusal.
  r = open_transport("127.0.0.1", free_port(), proxy_at(ProxyType::Socks5, open.port), 5);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().full().starts_with("SOCKS5 代理连接失败: ")) << r.error().full();
}

TEST_F(RealProxies, TinyproxyWithoutAndWithBasicAuth) {
  Proxy open, locked;
  ASSERT_TRUE(open.start("tinyproxy", tmp.path() / "tp-open"));
  ASSERT_TRUE(locked.start("tinyproxy", tmp.path() / "tp-auth", "corvane", "tunnel-pw"));

  auto r = open_transport("127.0.0.1", target.port(), proxy_at(ProxyType::Http, open.port), 5);
  expect_reaches_banner(r, target);
  r = open_transport("localhost", target.port(), proxy_at(ProxyType::Http, locked.port, "corvane", "tunnel-pw"), 5);
  expect_reaches_banner(r, target);

  // tinyproxy answers wrong credentials with 401 and missing ones with 407.
  r = open_transport("127.0.0.1", target.port(), proxy_at(ProxyType::Http, locked.port, "corvane", "wrong"), 5);
  EXPECT_EQ(full(r), "HTTP 代理拒绝连接: HTTP/1.0 401 Unauthorized");
  r = open_transport("127.0.0.1", target.port(), proxy_at(ProxyType::Http, locked.port), 5);
  EXPECT_EQ(full(r), "HTTP 代理拒绝连接: HTTP/1.0 407 Proxy Authentication Required");
}

TEST_F(RealProxies, SshdReachedDirectlyAndThroughEveryProxy) {
  SshServer sshd;
  ASSERT_TRUE(sshd.start(tmp.path() / "sshd"));
  Proxy socks, socks_auth, http, http_auth;
  ASSERT_TRUE(socks.start("microsocks", tmp.path() / "ms"));
  ASSERT_TRUE(socks_auth.start("microsocks", tmp.path() / "ms-auth", "corvane", "pw"));
  ASSERT_TRUE(http.start("tinyproxy", tmp.path() / "tp"));
  ASSERT_TRUE(http_auth.start("tinyproxy", tmp.path() / "tp-auth", "corvane", "pw"));

  // OpenSSH's own dynamic forwarding as a plain SOCKS5 proxy.
  Daemon ssh_d;
  uint16_t dport = free_port();
  ASSERT_TRUE(ssh_d.start({"/usr/bin/ssh", "-F", "/dev/null", "-N", "-o", "BatchMode=yes", "-o",
                           "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null", "-o",
                           "ExitOnForwardFailure=yes", "-i", (sshd.dir / "client_key").string(), "-p",
                           std::to_string(sshd.port), "-D", "127.0.0.1:" + std::to_string(dport), sshd.user + "@127.0.0.1"},
                          dport, tmp.path() / "ssh-D.log"));

  const std::string want = sshd.keygen_fingerprint();
  ASSERT_TRUE(want.starts_with("SHA256:"));
  std::optional<ProxyConfig> routes[] = {
      std::nullopt,
      proxy_at(ProxyType::Socks5, socks.port),
      proxy_at(ProxyType::Socks5, socks_auth.port, "corvane", "pw"),
      proxy_at(ProxyType::Socks5, dport),
      proxy_at(ProxyType::Http, http.port),
      proxy_at(ProxyType::Http, http_auth.port, "corvane", "pw"),
  };
  for (size_t i = 0; i < std::size(routes); ++i) {
    auto r = open_transport("127.0.0.1", sshd.port, routes[i], 5);
    ASSERT_TRUE(r) << "route " << i << ": " << r.error().full();
    std::string err;
    auto blob = server_key_blob(std::move(*r), &err);
    ASSERT_FALSE(blob.empty()) << "route " << i << ": " << err;
    EXPECT_EQ(host_key_fingerprint(blob), want) << "route " << i;
  }
}

}  // namespace
}  // namespace corvane
