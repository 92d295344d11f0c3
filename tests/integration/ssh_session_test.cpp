// SSH terminal sessions against a real sshd: login kinds and their texts, the host-key check before any
// credential, the shell's I/O loop (exit status, kill, close, resize, standard error), 64 MiB through a slow
// event consumer, and the user's ~/.ssh/config left alone.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <random>
#include <thread>

#include "ssh/session.hpp"
#include "../support/ssh_login_fixture.hpp"

namespace corvane {
namespace {

using namespace std::chrono_literals;

// Collects what the I/O loops send, optionally slowly.
class EventSink {
 public:
  // Creates a channel with 256 slots and a thread that drains it until recv yields nothing, which
  // happens when a stop is requested or every sender is gone. When delay_us is nonzero, each event
  // is held that long before it is recorded. The channel then fills, so the I/O loop meets a slow
  // consumer on its sends.
  EventSink() {
    auto [tx, rx] = runtime::Channel<SshEvent>::make(256);
    tx_ = std::move(tx);
    rx_ = std::move(rx);
    thread_ = std::jthread([this](std::stop_token st) {
      while (auto ev = rx_.recv(st)) {
        if (int us = delay_us.load()) std::this_thread::sleep_for(std::chrono::microseconds(us));
        std::lock_guard lk(mu_);
        // Once any event carries an id other than the expected one, ids_ok_ stays false for good.
        // While id_ is still nil every id passes, so events that arrive before expect_id are not
        // counted against it.
        ids_ok_ = ids_ok_ && (id_.is_nil() || ev->id == id_);
        switch (ev->type) {
          case SshEvent::Type::Data:
            data_.append(ev->data.begin(), ev->data.end());
            break;
          case SshEvent::Type::Extended:
            extended_.append(ev->data.begin(), ev->data.end());
            break;
          case SshEvent::Type::Closed:
            // The count lets a test prove that exactly one Closed event came; closed_ keeps the
            // most recent one.
            ++closed_count_;
            closed_ = *ev;
            break;
          default:
            break;
        }
      }
    });
  }
  // Returns a copy of the sender; the channel stays open while tx_ or any copy of it lives.
  EventSender sender() { return tx_; }
  void expect_id(Uuid id) {
    std::lock_guard lk(mu_);
    id_ = id;
  }
  std::string data() {
    std::lock_guard lk(mu_);
    return data_;
  }
  size_t data_size() {
    std::lock_guard lk(mu_);
    return data_.size();
  }
  std::string extended() {
    std::lock_guard lk(mu_);
    return extended_;
  }
  // Searching from `from` skips output already on screen, so an answer printed earlier cannot
  // satisfy a later wait.
  bool wait_data(const std::string& needle, std::chrono::milliseconds wait = 20s, size_t from = 0) {
    return testnet::eventually([&] { return data().find(needle, from) != std::string::npos; }, wait);
  }
  // The result of eventually is ignored: closed_ itself decides, so this returns nullopt when no
  // Closed event came within wait.
  std::optional<SshEvent> wait_closed(std::chrono::milliseconds wait = 20s) {
    testnet::eventually([&] { return closed_count() > 0; }, wait);
    std::lock_guard lk(mu_);
    return closed_;
  }
  int closed_count() {
    std::lock_guard lk(mu_);
    return closed_count_;
  }
  bool ids_ok() {
    std::lock_guard lk(mu_);
    return ids_ok_;
  }

  // Microseconds the consumer thread sleeps per event; zero means no delay. It is atomic because
  // tests change it while the thread reads it.
  std::atomic<int> delay_us{0};

 private:
  EventSender tx_;
  // Only the consumer thread reads this; tx_ is what the sessions are given.
  runtime::Channel<SshEvent>::Receiver rx_;
  std::mutex mu_;
  // Nil until expect_id is called, which makes every event's id acceptable.
  Uuid id_;
  bool ids_ok_ = true;
  std::string data_, extended_;
  std::optional<SshEvent> closed_;
  int closed_count_ = 0;
  // Declared last, so it is destroyed first: the jthread requests stop and joins before the mutex
  // and buffers it touches go away.
  std::jthread thread_;
};

class SshSessionTest : public testnet::LoginServerSuite {
 protected:
  // Targets the fixture's sshd over a direct connection; only the authentication varies between
  // callers.
  ConnectParams params(AuthSpec auth) const {
    ConnectParams p;
    p.host = "127.0.0.1";
    p.port = server_->port;
    p.username = server_->user;
    p.auth = std::move(auth);
    p.proxy = proxy_mode::Direct{};
    return p;
  }

  // Opens TCP and runs start_session with a host-key check that counts its calls into key_checks
  // and refuses only an empty blob. On success the sink learns the session id, so any stray id is
  // flagged. A TCP failure is returned unchanged.
  Result<SshConnection> start(EventSink& sink, AuthSpec auth = auth::Password{testnet::LoginServer::kPassword},
                              int* key_checks = nullptr) {
    auto sock = connect_direct("127.0.0.1", server_->port, 15);
    if (!sock) return std::unexpected(std::move(sock.error()));
    auto r = start_session(std::move(*sock), params(std::move(auth)),
                           [key_checks](std::span<const uint8_t> blob) -> Result<void> {
                             if (key_checks) ++*key_checks;
                             if (blob.empty()) return fail("empty key");
                             return {};
                           },
                           sink.sender(), 80, 24, pool_);
    if (r) sink.expect_id(r->id);
    return r;
  }

  // Sends a command with only its data set; a refused send fails the calling test.
  static void type(SshConnection& c, const std::string& text) {
    SessionCommand cmd;
    cmd.data.assign(text.begin(), text.end());
    ASSERT_TRUE(c.command_tx.send(std::move(cmd)));
  }

  // The search restarts one byte past each hit, so overlapping matches count: "aaa" in "aaaa"
  // gives 2.
  static size_t count(const std::string& hay, const std::string& needle) {
    size_t n = 0;
    for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) ++n;
    return n;
  }

  // The worker pool that start_session and connect_session are given.
  runtime::WorkerPool pool_;
};


TEST_F(SshSessionTest, LoginKinds) {
  using L = testnet::LoginServer;
  struct Case {
    const char* name;
    AuthSpec auth;
    std::string error;    // empty: accepted; else the whole error chain's start
    bool sends_auth;      // an authentication request reaches the server
  };
  // sends_auth is false for the cases that fail on the client before any authentication request: a
  // bad or missing key file, and the agent.
  std::vector<Case> cases{
      {"password", auth::Password{L::kPassword}, "", true},
      {"wrong password", auth::Password{"not-it"}, "认证失败：服务器拒绝了提供的凭据", true},
      {"ed25519", auth::KeyFile{server_->key_plain.string(), std::nullopt}, "", true},
      {"ed25519 encrypted", auth::KeyFile{server_->key_encrypted.string(), L::kPassphrase}, "", true},
      {"ed25519 wrong passphrase", auth::KeyFile{server_->key_encrypted.string(), "wrong"}, "加载私钥失败: ", false},
      {"ed25519 no passphrase", auth::KeyFile{server_->key_encrypted.string(), std::nullopt}, "加载私钥失败: ", false},
      {"rsa pem", auth::KeyFile{server_->key_rsa_pem.string(), std::nullopt}, "", true},
      {"missing key file", auth::KeyFile{(server_->dir / "nope").string(), std::nullopt},
       "加载私钥失败: No such file or directory (os error 2)", false},
      {"agent", auth::Agent{}, "ssh-agent 认证暂未实现，请使用密码或密钥文件", false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    EventSink sink;
    // The sshd log grows across cases, so only the difference from this count belongs to the
    // current case.
    size_t requests_before = count(server_->log(), "userauth-request");
    int checks = 0;
    auto r = start(sink, c.auth, &checks);
    EXPECT_EQ(checks, 1);  // the server's key was judged in every case, before any credential
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().full();
      EXPECT_TRUE(sink.wait_data("$ "));
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().full().rfind(c.error, 0), 0u) << r.error().full();
      // A single link in the chain: the failure is reported as it is, without extra wrapping
      // layers.
      EXPECT_EQ(r.error().chain().size(), 1u) << r.error().full();
    }
    // Give sshd a moment to log what it got.
    std::this_thread::sleep_for(150ms);
    // The 150 ms pause above gives sshd time to write these lines before they are counted.
    size_t requests = count(server_->log(), "userauth-request") - requests_before;
    if (c.sends_auth)
      EXPECT_GT(requests, 0u);
    else
      EXPECT_EQ(requests, 0u);
  }
}

// The host-key callback refuses every key. The refusal must surface with the SSH prefix, and the
// sshd log must show no authentication request.
TEST_F(SshSessionTest, RefusedHostKeySendsNoCredential) {
  EventSink sink;
  size_t before = count(server_->log(), "userauth-request");
  auto sock = connect_direct("127.0.0.1", server_->port, 15);
  ASSERT_TRUE(sock);
  auto r = start_session(std::move(*sock), params(auth::Password{testnet::LoginServer::kPassword}),
                         [](std::span<const uint8_t>) -> Result<void> { return fail("主机指纹已改变"); },
                         sink.sender(), 80, 24, pool_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full(), "建立 SSH 连接失败: 主机指纹已改变");
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(count(server_->log(), "userauth-request"), before);
}

// Each case ends the shell a different way: by typed input, by a queued command, or by dropping
// the queue's sender. Each must produce exactly one Closed event with the expected reason and exit
// code.
TEST_F(SshSessionTest, ShellEndings) {
  struct Case {
    const char* name;
    std::string input;  // typed; empty: the command queue is used instead
    std::optional<SessionCommand::Kind> command;
    bool drop_senders;
    std::optional<uint32_t> exit_code;
    std::string reason;
  };
  std::vector<Case> cases{
      {"exit 3", "exit 3\n", std::nullopt, false, 3u, "远端关闭连接"},
      {"killed shell", "kill -9 $$\n", std::nullopt, false, std::nullopt, "远端关闭连接"},
      {"close command", "", SessionCommand::Kind::Close, false, std::nullopt, "用户关闭会话"},
      {"queue dropped", "", std::nullopt, true, std::nullopt, "用户关闭会话"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    EventSink sink;
    auto s = start(sink);
    ASSERT_TRUE(s) << s.error().full();
    ASSERT_TRUE(sink.wait_data("$ "));
    if (!c.input.empty()) type(*s, c.input);
    if (c.command) {
      SessionCommand cmd;
      cmd.kind = *c.command;
      ASSERT_TRUE(s->command_tx.send(std::move(cmd)));
    }
    // Assigning an empty Sender drops the only sender. Per the case table, the loop reports this
    // with the same reason as a user close.
    if (c.drop_senders) s->command_tx = CommandQueue::Sender();
    auto closed = sink.wait_closed();
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->id, s->id);
    EXPECT_EQ(closed->text, c.reason);
    EXPECT_EQ(closed->exit_code, c.exit_code);
    // Exactly one, and the queue is closed behind it.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(sink.closed_count(), 1);
    // In the dropped-queue case command_tx is empty, so there is nothing to send on.
    if (!c.drop_senders) {
      SessionCommand more;
      more.data = {'x'};
      EXPECT_FALSE(s->command_tx.send(std::move(more)));
    }
    EXPECT_TRUE(sink.ids_ok());
  }
}

TEST_F(SshSessionTest, ResizeReachesTheTerminal) {
  EventSink sink;
  auto s = start(sink);
  ASSERT_TRUE(s) << s.error().full();
  ASSERT_TRUE(sink.wait_data("$ "));
  type(*s, "stty size\n");
  EXPECT_TRUE(sink.wait_data("24 80"));
  SessionCommand resize;
  resize.kind = SessionCommand::Kind::Resize;
  resize.cols = 100;
  resize.rows = 30;
  ASSERT_TRUE(s->command_tx.send(std::move(resize)));
  // Marks where the screen stood after the resize, so only the second stty's answer can match.
  size_t from = sink.data_size();
  type(*s, "stty size\n");
  EXPECT_TRUE(sink.wait_data("30 100", 20s, from));
}

TEST_F(SshSessionTest, StandardErrorArrivesAsExtended) {
  // A pty merges the streams, so the loop is run over an exec channel of the same kind of connection.
  auto sock = connect_direct("127.0.0.1", server_->port, 15);
  ASSERT_TRUE(sock);
  auto conn = ssh_login(std::move(*sock), server_->user, auth::Password{testnet::LoginServer::kPassword},
                        [](std::span<const uint8_t>) -> Result<void> { return {}; });
  ASSERT_TRUE(conn) << conn.error().full();
  auto ch = (*conn)->open_channel();
  ASSERT_TRUE(ch);
  ASSERT_TRUE((*ch)->request_exec("echo out; echo err >&2"));
  EventSink sink;
  auto id = Uuid::new_v4();
  sink.expect_id(id);
  // tx stays alive in this scope until the test ends, so the loop never sees its senders vanish.
  // It gets the receiver and ends on the exit status instead.
  auto [tx, rx] = CommandQueue::make(SESSION_COMMAND_QUEUE_CAPACITY);
  // The lambda takes its own copy of the channel pointer. When the jthread is destroyed at scope
  // end it requests a stop and joins the loop.
  std::jthread loop([&, ch = *ch, rx = std::move(rx)](std::stop_token st) mutable {
    session_io_loop(id, std::move(ch), std::move(rx), sink.sender(), st);
  });
  auto closed = sink.wait_closed();
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->exit_code, 0u);
  EXPECT_EQ(closed->text, "远端关闭连接");
  EXPECT_EQ(sink.data(), "out\n");
  EXPECT_EQ(sink.extended(), "err\n");
}

TEST_F(SshSessionTest, BulkOutputThroughASlowConsumer) {
  // 64 MiB of known text, read by the shell while the event consumer lags; an exec channel on the same
  // connection must answer meanwhile.
  constexpr size_t kSize = 64u << 20;
  auto file = server_->shared_dir() / "bulk.txt";
  std::string content;
  content.reserve(kSize);
  std::mt19937 rng(42);
  while (content.size() < kSize) content.push_back(content.size() % 64 == 63 ? '\n' : static_cast<char>('a' + rng() % 26));
  std::ofstream(file, std::ios::binary) << content;
  ::chmod(file.c_str(), 0644);

  EventSink sink;
  auto s = start(sink);
  ASSERT_TRUE(s) << s.error().full();
  ASSERT_TRUE(sink.wait_data("$ "));
  // With a 1 ms sleep per event, the 256-slot channel fills and the session's sends block behind
  // the consumer.
  sink.delay_us = 1000;
  // raw -echo passes the file's bytes unchanged and keeps the typed line out of the output. exit
  // then ends the shell with status 0 after cat.
  type(*s, "stty raw -echo; cat " + file.string() + "; exit\n");
  // Waiting for more than 1 MiB ensures the bulk stream is mid-flight when the side channel opens.
  ASSERT_TRUE(testnet::eventually([&] { return sink.data_size() > (1u << 20); }, 30s));

  // The side channel uses the same client connection as the stalled session.
  auto ch = s->client->open_channel();
  ASSERT_TRUE(ch) << ch.error().full();
  ASSERT_TRUE((*ch)->request_exec("echo side-channel"));
  std::string side;
  while (auto m = (*ch)->recv())
    if (m->kind == ssh::ChannelMessage::Kind::Data) side.append(m->data.begin(), m->data.end());
  EXPECT_EQ(side, "side-channel\n");
  // Proves the side channel was answered while the bulk stream was still running, not after it
  // ended.
  EXPECT_EQ(sink.closed_count(), 0) << "the bulk stream had already ended";

  sink.delay_us = 0;
  auto closed = sink.wait_closed(120s);
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->exit_code, 0u);
  std::string out = sink.data();
  // Locating the first 256 bytes skips the prompt and anything else printed before the file. From
  // there, kSize bytes must equal the content.
  size_t at = out.find(content.substr(0, 256));
  ASSERT_NE(at, std::string::npos);
  ASSERT_GE(out.size() - at, kSize);
  EXPECT_TRUE(out.compare(at, kSize, content) == 0);
}

TEST_F(SshSessionTest, UserSshConfigHasNoEffect) {
  testnet::TempDir home;
  auto marker = home.path() / "proxy-command-ran";
  std::filesystem::create_directories(home.path() / ".ssh");
  // If this config were honored, ProxyCommand would create the marker file and the login would go
  // to port 1 as nobody.
  std::ofstream(home.path() / ".ssh" / "config")
      << "Host *\n  ProxyCommand /bin/sh -c 'touch " << marker.string() << "; exit 1'\n  Port 1\n  User nobody\n";
  const char* old_home = std::getenv("HOME");
  std::string saved = old_home ? old_home : "";
  ::setenv("HOME", home.path().c_str(), 1);

  auto store = std::make_shared<KnownHostsStore>();
  // Known hosts are kept under the temporary home, away from the real one.
  store->path = home.path() / ".tarnel-gui" / "known_hosts.json";
  EventSink sink;
  auto r = connect_session(params(auth::Password{testnet::LoginServer::kPassword}), store, sink.sender(),
                           std::nullopt, 80, 24, HostKeyPolicy::TrustOnFirstUse, pool_);
  // HOME is restored right after the connect, before any assertion can end the test with it still
  // changed.
  if (old_home)
    ::setenv("HOME", saved.c_str(), 1);
  else
    ::unsetenv("HOME");
  ASSERT_TRUE(r) << r.error().full();
  EXPECT_TRUE(sink.wait_data("$ "));
  EXPECT_FALSE(std::filesystem::exists(marker));
  // The first contact's key was recorded under host:port.
  EXPECT_EQ(store->hosts.entries.count("127.0.0.1:" + std::to_string(server_->port)), 1u);

  // A changed key is refused with both fingerprints named.
  store->hosts.entries["127.0.0.1:" + std::to_string(server_->port)] = "SHA256:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
  store->path.reset();
  // The pin for host:port now differs from the server's key, so TrustOnFirstUse must refuse the
  // connect, and the error must start with the changed-fingerprint text.
  auto again = connect_session(params(auth::Password{testnet::LoginServer::kPassword}), store, sink.sender(),
                               std::nullopt, 80, 24, HostKeyPolicy::TrustOnFirstUse, pool_);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().full().rfind("建立 SSH 连接失败: 主机指纹已改变", 0), 0u) << again.error().full();
}

}  // namespace
}  // namespace corvane
