// The connection owner against a real sshd: ordered channel messages, requests and their replies, writes
// and EOF, per-channel throttling, loss of the connection and the socket's single close.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <thread>

#include "ssh/connection.hpp"
#include "ssh/session.hpp"
#include "ssh/transport.hpp"
#include "../support/ssh_login_fixture.hpp"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using ssh::ChannelMessage;
using Kind = ssh::ChannelMessage::Kind;

class SshConnectionTest : public testnet::LoginServerSuite {
 protected:
  std::shared_ptr<ssh::Connection> login(int* fd_out = nullptr) {
    auto sock = connect_direct("127.0.0.1", server_->port, 15);
    EXPECT_TRUE(sock.has_value());
    if (!sock) return nullptr;
    if (fd_out) *fd_out = sock->fd();
    auto conn = ssh_login(std::move(*sock), server_->user, auth::Password{testnet::LoginServer::kPassword},
                          [](std::span<const uint8_t>) -> Result<void> { return {}; });
    EXPECT_TRUE(conn.has_value()) << (conn ? "" : conn.error().full());
    return conn ? *conn : nullptr;
  }

  // Every message until the stream ends.
  static std::vector<ChannelMessage> drain(ssh::Channel& ch) {
    std::vector<ChannelMessage> out;
    std::stop_source timeout;
    std::jthread guard([&](std::stop_token st) {
      if (!runtime::sleep_for(st, 30000ms)) return;
      timeout.request_stop();
    });
    while (auto m = ch.recv(timeout.get_token())) out.push_back(std::move(*m));
    return out;
  }

  static std::string bytes_of(const std::vector<ChannelMessage>& ms, Kind kind) {
    std::string s;
    for (auto& m : ms)
      if (m.kind == kind) s.append(m.data.begin(), m.data.end());
    return s;
  }

};


TEST_F(SshConnectionTest, ExecMessagesArriveInOrder) {
  auto conn = login();
  ASSERT_TRUE(conn);
  auto ch = conn->open_channel();
  ASSERT_TRUE(ch) << ch.error().full();
  ASSERT_TRUE((*ch)->request_exec("printf abc; printf err >&2; sleep 0.2; printf def; exit 7"));
  auto ms = drain(**ch);
  ASSERT_FALSE(ms.empty());
  EXPECT_EQ(ms.front().kind, Kind::Success);
  EXPECT_EQ(ms.back().kind, Kind::Close);
  EXPECT_EQ(bytes_of(ms, Kind::Data), "abcdef");
  EXPECT_EQ(bytes_of(ms, Kind::Extended), "err");
  size_t eof = ms.size(), status = ms.size(), last_data = 0;
  for (size_t i = 0; i < ms.size(); ++i) {
    if (ms[i].kind == Kind::Eof) eof = i;
    if (ms[i].kind == Kind::ExitStatus) {
      status = i;
      EXPECT_EQ(ms[i].code, 7u);
    }
    if (ms[i].kind == Kind::Data || ms[i].kind == Kind::Extended) {
      last_data = i;
      if (ms[i].kind == Kind::Extended) {
        EXPECT_EQ(ms[i].code, 1u);
      }
    }
  }
  EXPECT_LT(status, ms.size());
  EXPECT_LT(last_data, eof);
  EXPECT_TRUE((*ch)->finished());
}

TEST_F(SshConnectionTest, RequestRepliesFollowRequestOrder) {
  auto conn = login();
  ASSERT_TRUE(conn);
  auto a = conn->open_channel();
  auto b = conn->open_channel();
  ASSERT_TRUE(a && b);
  ASSERT_TRUE((*a)->request_subsystem("no-such-subsystem"));
  ASSERT_TRUE((*b)->request_subsystem("sftp"));
  auto first_reply = [](ssh::Channel& ch) {
    for (;;) {
      auto m = ch.recv();
      if (!m) return Kind::Close;
      if (m->kind == Kind::Success || m->kind == Kind::Failure) return m->kind;
    }
  };
  EXPECT_EQ(first_reply(**a), Kind::Failure);
  EXPECT_EQ(first_reply(**b), Kind::Success);
  // A refused request leaves the channel usable for the next one.
  ASSERT_TRUE((*a)->request_exec("echo again"));
  auto ms = drain(**a);
  EXPECT_EQ(bytes_of(ms, Kind::Data), "again\n");
}

TEST_F(SshConnectionTest, WritesAndEofRoundTrip) {
  auto conn = login();
  ASSERT_TRUE(conn);
  auto ch = conn->open_channel();
  ASSERT_TRUE(ch);
  ASSERT_TRUE((*ch)->request_exec("cat"));
  std::vector<uint8_t> payload(3 * 1024 * 1024 + 17);
  std::mt19937 rng(7);
  for (auto& b : payload) b = static_cast<uint8_t>(rng());
  // Written in pieces without waiting, as a busy producer would; the order must hold.
  std::vector<std::future<Result<void>>> writes;
  for (size_t off = 0; off < payload.size(); off += 100000)
    writes.push_back((*ch)->write(std::vector<uint8_t>(payload.begin() + static_cast<long>(off),
                                                       payload.begin() + static_cast<long>(std::min(payload.size(), off + 100000)))));
  std::string got;
  std::jthread reader([&] {
    for (auto& m : drain(**ch))
      if (m.kind == Kind::Data) got.append(m.data.begin(), m.data.end());
  });
  for (auto& w : writes) {
    auto r = w.get();
    EXPECT_TRUE(r) << (r ? "" : r.error().full());
  }
  ASSERT_TRUE((*ch)->send_eof());
  reader.join();
  ASSERT_EQ(got.size(), payload.size());
  EXPECT_TRUE(got == std::string(payload.begin(), payload.end()));
}

TEST_F(SshConnectionTest, ExecAndSubsystemChannelsSideBySide) {
  auto conn = login();
  ASSERT_TRUE(conn);
  std::vector<std::shared_ptr<ssh::Channel>> execs;
  for (int i = 0; i < 4; ++i) {
    auto ch = conn->open_exec("echo " + std::to_string(i));
    ASSERT_TRUE(ch) << ch.error().full();
    execs.push_back(*ch);
  }
  auto sftp = conn->open_subsystem("sftp");
  ASSERT_TRUE(sftp) << sftp.error().full();
  auto none = conn->open_subsystem("no-such-subsystem");
  ASSERT_TRUE(none) << none.error().full();

  for (int i = 0; i < 4; ++i) {
    auto ms = drain(*execs[i]);
    ASSERT_FALSE(ms.empty());
    EXPECT_EQ(ms.front().kind, Kind::Success);
    EXPECT_EQ(bytes_of(ms, Kind::Data), std::to_string(i) + "\n");
    EXPECT_EQ(ms.back().kind, Kind::Close);
    // The server closed its side: nothing more goes out on the channel.
    auto again = execs[i]->request_exec("true");
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().full(), "channel is closed");
  }
  auto refused = (*none)->recv();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->kind, Kind::Failure);

  // EOF ends the SFTP server; a second EOF is not sent and does no harm.
  auto eof = (*sftp)->send_eof();
  if (!eof) {
    // Why the server's side had ended already, and what it sent.
    std::string kinds;
    for (auto& m : drain(**sftp)) kinds += std::to_string(static_cast<int>(m.kind)) + " ";
    FAIL() << eof.error().full() << "; messages: " << kinds;
  }
  // The server may have closed its side by now, which refuses the second one up front.
  if (auto again = (*sftp)->send_eof(); !again) EXPECT_EQ(again.error().full(), "channel is closed");
  auto ms = drain(**sftp);
  ASSERT_FALSE(ms.empty());
  EXPECT_EQ(ms.front().kind, Kind::Success);
  EXPECT_EQ(ms.back().kind, Kind::Close);
  auto late = (*sftp)->write({1, 2, 3}).get();
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().full(), "channel is closed");
}

TEST_F(SshConnectionTest, OurCloseEndsTheChannel) {
  auto conn = login();
  ASSERT_TRUE(conn);
  auto ch = conn->open_exec("cat");
  ASSERT_TRUE(ch);
  ASSERT_TRUE((*ch)->close());
  // Queued behind the close: refused by the owner, or up front once the close has gone.
  auto w = (*ch)->write({'x'}).get();
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().full(), "channel is closed");
  auto ms = drain(**ch);
  ASSERT_FALSE(ms.empty());
  EXPECT_EQ(ms.back().kind, Kind::Close);
  EXPECT_FALSE((*ch)->close());
}

TEST_F(SshConnectionTest, AStalledChannelDoesNotHoldUpAnother) {
  std::string want;
  for (int i = 1; i <= 2000000; ++i) want += std::to_string(i) + "\n";
  // A channel with libssh's window and one widened beyond it: held back alike while nobody reads.
  for (uint32_t window : {0u, 8u << 20}) {
    SCOPED_TRACE(window);
    auto conn = login();
    ASSERT_TRUE(conn);
    auto flood = conn->open_channel();
    ASSERT_TRUE(flood);
    if (window) { ASSERT_TRUE((*flood)->widen_window(window)); }
    ASSERT_TRUE((*flood)->request_exec("seq 1 2000000"));
    // Nobody reads the flood for a while; the other channel must still get through.
    std::this_thread::sleep_for(300ms);
    auto quick = conn->open_channel();
    ASSERT_TRUE(quick) << quick.error().full();
    ASSERT_TRUE((*quick)->request_exec("echo quick"));
    EXPECT_EQ(bytes_of(drain(**quick), Kind::Data), "quick\n");
    // Then the flood is taken in full and in order.
    EXPECT_TRUE(bytes_of(drain(**flood), Kind::Data) == want);
  }
}

TEST_F(SshConnectionTest, LostConnectionEndsEveryStream) {
  int fd = -1;
  auto conn = login(&fd);
  ASSERT_TRUE(conn);
  auto idle = conn->open_channel();
  auto killer = conn->open_channel();
  ASSERT_TRUE(idle && killer);
  // Idle until its input ends, which the session process's end brings: nothing of it outlives the test.
  ASSERT_TRUE((*idle)->request_exec("cat"));
  // The server-side session process goes away without a goodbye.
  ASSERT_TRUE((*killer)->request_exec("kill -9 $PPID"));
  drain(**idle);
  EXPECT_TRUE((*idle)->finished());
  EXPECT_TRUE(testnet::eventually([&] { return !conn->alive(); }, 10s));
  EXPECT_FALSE(conn->error().empty());
  EXPECT_FALSE((*idle)->request_exec("true"));
  auto w = (*idle)->write({'x'});
  EXPECT_FALSE(w.get());
  EXPECT_FALSE(conn->open_channel());
  // The socket is closed exactly once: when libssh already closed it on the drop, a file that now reuses
  // its number must survive the release of the connection.
  int reused = -1;
  if (::fcntl(fd, F_GETFD) == -1) reused = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  idle->reset();
  killer->reset();
  conn.reset();
  if (reused == fd) {
    EXPECT_NE(::fcntl(fd, F_GETFD), -1);
  } else {
    EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
  }
  if (reused >= 0) ::close(reused);
}

TEST_F(SshConnectionTest, SocketIsClosedWhenTheConnectionGoes) {
  int fd = -1;
  {
    auto conn = login(&fd);
    ASSERT_TRUE(conn);
    ASSERT_GE(fd, 0);
    EXPECT_NE(::fcntl(fd, F_GETFD), -1);
    auto ch = conn->open_channel();
    ASSERT_TRUE(ch);
  }
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1);

  // A refused login closes it too.
  auto sock = connect_direct("127.0.0.1", server_->port, 15);
  ASSERT_TRUE(sock);
  fd = sock->fd();
  auto conn = ssh_login(std::move(*sock), server_->user, auth::Password{"wrong"},
                        [](std::span<const uint8_t>) -> Result<void> { return {}; });
  ASSERT_FALSE(conn);
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
}

// A server that accepts TCP but never speaks SSH cannot hold a login past its bound.
TEST(SshLoginBound, SilentServer) {
  testnet::Listener silent;
  auto sock = connect_direct("127.0.0.1", silent.port(), 15);
  ASSERT_TRUE(sock);
  auto t0 = std::chrono::steady_clock::now();
  auto conn = ssh_login(std::move(*sock), "nobody", auth::Password{"x"},
                        [](std::span<const uint8_t>) -> Result<void> { return {}; }, 1500ms);
  auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().full(), "建立 SSH 连接失败: SSH 握手与认证超时 (1s)");
  // The login's own 1.5 s fires, with slack for a machine that gives the suite half its share.
  EXPECT_GE(took, 1400ms);
  EXPECT_LT(took, 1500ms + 8s);
}

}  // namespace
}  // namespace corvane
