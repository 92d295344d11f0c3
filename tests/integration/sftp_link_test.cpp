// SFTP over a real sshd behind a relay of our own on loopback that carries a few hundred kB/s or freezes:
// a transfer that queues far more than the answer limit's worth of bytes completes while the link moves,
// and a link that stops delivering fails the waiting request with "Timeout" soon after the limit.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <random>
#include <thread>

#include "sftp/transfer.hpp"
#include "ssh/session.hpp"
#include "ssh/transport.hpp"
#include "../support/ssh_login_fixture.hpp"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// Forwards one connection to a loopback port at most `rate` bytes per second each way; freeze() stops
// both directions without closing anything, as a server that hangs.
class ThrottleRelay {
 public:
  ThrottleRelay(uint16_t target, size_t rate) : target_(target), rate_(rate) {
    accept_ = std::jthread([this](std::stop_token st) { serve(st); });
  }
  ~ThrottleRelay() {
    accept_ = {};  // stopped and joined before the pumps it starts
    pumps_.clear();
    for (int fd : fds_) ::close(fd);
  }
  uint16_t port() const { return listener_.port(); }
  void freeze() { frozen_ = true; }

 private:
  void serve(std::stop_token st) {
    int a = -1;
    while (!st.stop_requested() && a < 0) a = listener_.accept_one(100ms);
    if (a < 0) return;
    int b = testnet::connect_to(target_);
    if (b < 0) {
      ::close(a);
      return;
    }
    fds_ = {a, b};
    pumps_.emplace_back([this, a, b](std::stop_token s) { pump(s, a, b); });
    pumps_.emplace_back([this, a, b](std::stop_token s) { pump(s, b, a); });
  }
  void pump(std::stop_token st, int from, int to) {
    std::vector<char> buf(8192);
    while (!st.stop_requested()) {
      if (frozen_) {
        std::this_thread::sleep_for(20ms);
        continue;
      }
      pollfd p{from, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      ssize_t n = ::read(from, buf.data(), buf.size());
      if (n <= 0) {
        ::shutdown(to, SHUT_WR);
        return;
      }
      for (ssize_t off = 0; off < n;) {
        ssize_t w = ::write(to, buf.data() + off, size_t(n - off));
        if (w <= 0) return;
        off += w;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(uint64_t(n) * 1000000 / rate_));
    }
  }

  testnet::Listener listener_;
  uint16_t target_;
  size_t rate_;
  std::atomic<bool> frozen_{false};
  std::vector<int> fds_;
  std::vector<std::jthread> pumps_;
  std::jthread accept_;
};

class SftpLinkTest : public testnet::LoginServerSuite {
 protected:
  struct Session {
    std::shared_ptr<ssh::Connection> conn;
    std::unique_ptr<sftp::Client> client;
  };
  // An SFTP client through `relay` whose requests give up after `limit` of silence.
  static Result<Session> open(const ThrottleRelay& relay, std::chrono::milliseconds limit) {
    auto sock = connect_direct("127.0.0.1", relay.port(), 15);
    if (!sock) return std::unexpected(sock.error());
    auto conn = ssh_login(std::move(*sock), server_->user, auth::Password{testnet::LoginServer::kPassword},
                          [](std::span<const uint8_t>) -> Result<void> { return {}; });
    if (!conn) return std::unexpected(conn.error());
    auto ch = (*conn)->open_subsystem("sftp");
    if (!ch) return std::unexpected(ch.error());
    auto c = sftp::Client::start(sftp::make_channel_stream(std::move(*ch)), sftp::Client::Options{limit});
    if (!c) return std::unexpected(c.error());
    return Session{std::move(*conn), std::move(*c)};
  }
  // A folder the test user may write into, holding a file of `bytes` random bytes.
  static fs::path folder_with_file(uint64_t bytes) {
    fs::path d = server_->shared_dir() / ("link-" + std::to_string(++serial_));
    fs::create_directories(d);
    ::chmod(d.c_str(), 0777);
    std::vector<char> data(bytes);
    std::mt19937 rng(11);
    for (auto& ch : data) ch = char(rng());
    std::ofstream(d / "file.bin", std::ios::binary).write(data.data(), std::streamsize(data.size()));
    ::chmod((d / "file.bin").c_str(), 0644);
    return d;
  }
  static std::string content(const fs::path& p) { return testnet::LoginServer::read_file(p); }
  static inline int serial_ = 0;
};

void no_progress(uint64_t, uint64_t) {}

// 1.5 MiB at 300 kB/s takes about five seconds, twice the answer limit: every request but the first waits
// longer than that behind the ones queued before it, and all succeed.
TEST_F(SftpLinkTest, SlowButMovingLinkCompletesBothWays) {
  const fs::path dir = folder_with_file(1536 * 1024);
  ThrottleRelay relay(server_->port, 300 * 1000);
  auto s = open(relay, 2500ms);
  ASSERT_TRUE(s) << s.error().full();
  struct Case {
    const char* what;
    std::function<Result<uint64_t>()> run;
    fs::path result;
  } cases[] = {
      {"download",
       [&] { return sftp::download_file(*s->client, (dir / "file.bin").string(), dir / "down.bin", no_progress); },
       dir / "down.bin"},
      {"upload",
       [&]() -> Result<uint64_t> {
         auto src = sftp::open_local_source(dir / "file.bin");
         if (!src) return std::unexpected(src.error());
         return sftp::upload_file(*s->client, std::move(*src), (dir / "up.bin").string(), no_progress);
       },
       dir / "up.bin"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = c.run();
    ASSERT_TRUE(r) << r.error().full();
    EXPECT_EQ(*r, 1536u * 1024);
    EXPECT_TRUE(content(c.result) == content(dir / "file.bin"));
  }
}

// A link that stops delivering in the middle of a download fails it with "Timeout" within a few answer
// limits, and nothing half-written stays behind.
TEST_F(SftpLinkTest, FrozenLinkFailsTheTransferSoon) {
  const fs::path dir = folder_with_file(8 << 20);
  ThrottleRelay relay(server_->port, 2 * 1000 * 1000);
  auto s = open(relay, 1000ms);
  ASSERT_TRUE(s) << s.error().full();
  Clock::time_point frozen_at{};
  std::atomic<bool> frozen{false};
  auto r = sftp::download_file(*s->client, (dir / "file.bin").string(), dir / "down.bin",
                               [&](uint64_t done, uint64_t) {
                                 if (done >= (1u << 20) && !frozen.exchange(true)) {
                                   relay.freeze();
                                   frozen_at = Clock::now();
                                 }
                               });
  ASSERT_TRUE(frozen.load());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full(), "读取远程文件失败: Timeout");
  // The 1 s answer limit fires, with slack for a machine that gives the suite half its share.
  EXPECT_LT(Clock::now() - frozen_at, 8s);
  EXPECT_FALSE(fs::exists(dir / "down.bin"));
}

}  // namespace
}  // namespace corvane
