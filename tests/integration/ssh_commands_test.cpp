// The SSH commands through the dispatcher, the event pump and the command blocks, against a real sshd:
// directly and through SOCKS5 and HTTP CONNECT proxies; and a connect to a server that is slow to open the
// terminal's channel, or never does.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>

#include "../support/fake_shell.hpp"
#include "../support/ssh_login_fixture.hpp"
#include "../support/temp_home.hpp"
#include "base/time.hpp"
#include "crypto/base64.hpp"
#include "ssh/connection.hpp"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using test::call;

class SshCommandsTest : public testnet::LoginServerSuite {
 protected:
  void SetUp() override {
    LoginServerSuite::SetUp();
    if (IsSkipped()) return;
    setup_app(app);
  }

  Json ok(const std::string& cmd, Json args = Json::object()) {
    auto r = call(app, cmd, std::move(args));
    EXPECT_TRUE(r.ok) << cmd << ": " << r.value.dump();
    return r.value;
  }
  Json err(const std::string& cmd, Json args = Json::object()) {
    auto r = call(app, cmd, std::move(args));
    EXPECT_FALSE(r.ok) << cmd << ": " << r.value.dump();
    return r.value;
  }
  std::string add_entry(uint16_t port, Json proxy = {{"mode", "direct"}}) {
    return ok("vault_add", {{"label", "t"}, {"host", "127.0.0.1"}, {"port", port}, {"username", server_->user},
                            {"authKind", "password"}, {"secret", testnet::LoginServer::kPassword},
                            {"proxy", std::move(proxy)}})
        .get<std::string>();
  }
  static std::string b64(const std::string& s) { return b64::encode(s); }

  // Every "data" byte the page got for a session.
  std::string screen(const std::string& id) {
    std::lock_guard lk(shell.mu);
    std::string out;
    for (auto& e : shell.events)
      if (e.name == "ssh-event" && e.payload["id"] == id && e.payload["type"] == "data") {
        auto bytes = b64::decode(e.payload["data"].get<std::string>());
        if (bytes) out.append(bytes->begin(), bytes->end());
      }
    return out;
  }
  bool wait_screen(const std::string& id, const std::string& needle, size_t from = 0) {
    return testnet::eventually([&] { return screen(id).find(needle, from) != std::string::npos; });
  }
  std::optional<Json> wait_closed(const std::string& id) {
    auto ev = shell.wait_event(
        [&](const test::FakeShell::Event& e) {
          return e.name == "ssh-event" && e.payload["id"] == id && e.payload["type"] == "closed";
        },
        20s);
    if (!ev) return std::nullopt;
    return ev->payload;
  }

  test::TempHome home;
  test::FakeShell shell;
  App app{shell};
};


TEST_F(SshCommandsTest, TabLifecycle) {
  EXPECT_EQ(err("ssh_connect", {{"entryId", "7d9f2c1e-0000-4000-8000-000000000001"}, {"cols", 80}, {"rows", 24}}),
            Json("Vault 未解锁"));
  ok("vault_create", {{"master", "correct horse"}});
  std::string entry = add_entry(server_->port);

  Json id_json = ok("ssh_connect", {{"entryId", entry}, {"cols", 80}, {"rows", 24}});
  ASSERT_TRUE(id_json.is_string());
  std::string id = id_json.get<std::string>();
  EXPECT_EQ(id, Uuid::parse(id)->to_string());
  ASSERT_TRUE(wait_screen(id, "$ "));
  // First contact: the server's key is pinned under host:port.
  {
    std::ifstream in(home.settings() / "known_hosts.json");
    std::string text{std::istreambuf_iterator<char>(in), {}};
    EXPECT_NE(text.find("\"127.0.0.1:" + std::to_string(server_->port) + "\": \"SHA256:"), std::string::npos) << text;
  }

  // Typed commands become blocks with their output.
  EXPECT_EQ(ok("ssh_write", {{"sessionId", id}, {"data", b64("echo block-$((6*7))\r")}}), Json(nullptr));
  ASSERT_TRUE(wait_screen(id, "block-42"));
  ASSERT_TRUE(testnet::eventually([&] {
    Json cur = ok("block_current", {{"sessionId", id}});
    return cur.is_object() && cur["command"] == "echo block-$((6*7))" && cur["output"].dump().find("block-42") != std::string::npos;
  }));

  EXPECT_EQ(ok("ssh_resize", {{"sessionId", id}, {"cols", 100}, {"rows", 30}}), Json(nullptr));
  size_t from = screen(id).size();
  ok("ssh_write", {{"sessionId", id}, {"data", b64("stty size\r")}});
  EXPECT_TRUE(wait_screen(id, "30 100", from));

  EXPECT_EQ(ok("ssh_close", {{"sessionId", id}}), Json(nullptr));
  auto closed = wait_closed(id);
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->dump(), R"({"type":"closed","id":")" + id + R"(","exit_code":null,"reason":"用户关闭会话"})");
  // The open block was finished by the close; the session is gone.
  EXPECT_EQ(ok("ssh_close", {{"sessionId", id}}), Json(nullptr));
  EXPECT_EQ(err("ssh_write", {{"sessionId", id}, {"data", b64("x")}}), Json("SSH 会话不存在"));
  EXPECT_EQ(err("ssh_resize", {{"sessionId", id}, {"cols", 1}, {"rows", 1}}), Json("SSH 会话不存在"));
  EXPECT_EQ(err("block_list", {{"sessionId", id}}), Json("SSH 会话不存在"));
}

TEST_F(SshCommandsTest, EndedSessionsAndRefusals) {
  ok("vault_create", {{"master", "correct horse"}});
  std::string entry = add_entry(server_->port);
  EXPECT_FALSE(err("ssh_connect", {{"entryId", "not-a-uuid"}, {"cols", 80}, {"rows", 24}}).get<std::string>().empty());
  std::string missing = "7d9f2c1e-0000-4000-8000-000000000001";
  EXPECT_EQ(err("ssh_connect", {{"entryId", missing}, {"cols", 80}, {"rows", 24}}), Json("条目不存在: " + missing));
  // A failed transport is answered with the whole chain.
  std::string dead = add_entry(testnet::free_port());
  std::string why = err("ssh_connect", {{"entryId", dead}, {"cols", 80}, {"rows", 24}}).get<std::string>();
  EXPECT_EQ(why.rfind("建立 TCP 连接失败: ", 0), 0u) << why;

  std::string id = ok("ssh_connect", {{"entryId", entry}, {"cols", 80}, {"rows", 24}}).get<std::string>();
  ASSERT_TRUE(wait_screen(id, "$ "));
  EXPECT_FALSE(err("ssh_write", {{"sessionId", id}, {"data", "!!"}}).get<std::string>().empty());
  ok("ssh_write", {{"sessionId", id}, {"data", b64("exit 3\r")}});
  auto closed = wait_closed(id);
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->dump(), R"({"type":"closed","id":")" + id + R"(","exit_code":3,"reason":"远端关闭连接"})");
  // The block of "exit 3" was closed with the status.
  Json blocks = ok("block_list", {{"sessionId", id}});
  ASSERT_FALSE(blocks.empty());
  EXPECT_EQ(blocks.back()["command"], "exit 3");
  EXPECT_EQ(blocks.back()["exit_code"], 3);

  // The entry stays until ssh_close: input is still recorded, then refused.
  EXPECT_EQ(err("ssh_write", {{"sessionId", id}, {"data", b64("late\r")}}), Json("会话已关闭"));
  EXPECT_EQ(ok("block_current", {{"sessionId", id}})["command"], "late");
  EXPECT_EQ(err("ssh_resize", {{"sessionId", id}, {"cols", 90}, {"rows", 20}}), Json("会话已关闭"));

  // Frozen sessions: writes and closes refuse before the id is read; resizes do not ask.
  std::string live = ok("ssh_connect", {{"entryId", entry}, {"cols", 80}, {"rows", 24}}).get<std::string>();
  ASSERT_TRUE(wait_screen(live, "$ "));
  ok("vault_lock");
  EXPECT_EQ(err("ssh_write", {{"sessionId", "garbage"}, {"data", b64("x")}}),
            Json("Vault 已锁定，会话已冻结；解锁后可继续操作"));
  EXPECT_EQ(err("ssh_close", {{"sessionId", live}}), Json("Vault 已锁定，会话已被冻结，无法关闭；请先解锁"));
  EXPECT_EQ(ok("ssh_resize", {{"sessionId", live}, {"cols", 90}, {"rows", 20}}), Json(nullptr));
  EXPECT_EQ(err("ssh_connect", {{"entryId", entry}, {"cols", 80}, {"rows", 24}}), Json("Vault 未解锁"));
  ok("vault_unlock", {{"master", "correct horse"}});
  EXPECT_EQ(ok("ssh_close", {{"sessionId", live}}), Json(nullptr));
  EXPECT_EQ(ok("ssh_close", {{"sessionId", id}}), Json(nullptr));
}

TEST_F(SshCommandsTest, ThroughProxies) {
  ok("vault_create", {{"master", "correct horse"}});
  struct Case {
    const char* kind;
    const char* type;
  } cases[] = {{"microsocks", "socks5"}, {"tinyproxy", "http"}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.kind);
    testnet::TempDir dir;
    testnet::Proxy proxy;
    ASSERT_TRUE(proxy.start(c.kind, dir.path()));
    std::string entry = add_entry(
        server_->port, {{"mode", "custom"},
                        {"config", {{"enabled", true}, {"proxy_type", c.type}, {"host", "127.0.0.1"}, {"port", proxy.port}}}});
    std::string id = ok("ssh_connect", {{"entryId", entry}, {"cols", 80}, {"rows", 24}}).get<std::string>();
    ASSERT_TRUE(wait_screen(id, "$ "));
    ok("ssh_write", {{"sessionId", id}, {"data", b64("echo via-$((1+1))\r")}});
    EXPECT_TRUE(wait_screen(id, "via-2"));
    ok("ssh_close", {{"sessionId", id}});
    EXPECT_TRUE(wait_closed(id));
  }
}

// A server that logs the test user in and then answers the terminal's channel open late or never
// (tests/support/slow_open_ssh_server.py, which binds its own port and prints it).
class SshSlowOpenTest : public ::testing::Test {
 protected:
  static constexpr const char* kUser = "corvane-test";

  // Starts the server with its open delay ("never" or seconds) and stores an entry for it.
  void start(const std::string& delay) {
    log_ = dir_.path() / "server.log";
    const std::string script = (testnet::support_dir() / "slow_open_ssh_server.py").string();
    ASSERT_TRUE(server_.start({"/usr/bin/python3", script, kUser, testnet::LoginServer::kPassword, delay}, log_,
                              [&] { return port() != 0; }))
        << "the test server did not start (python3-paramiko?): " << testnet::LoginServer::read_file(log_);
    setup_app(app);
    ASSERT_TRUE(call(app, "vault_create", {{"master", "correct horse"}}).ok);
    auto added = call(app, "vault_add", {{"label", "t"}, {"host", "127.0.0.1"}, {"port", port()}, {"username", kUser},
                                         {"authKind", "password"}, {"secret", testnet::LoginServer::kPassword},
                                         {"proxy", {{"mode", "direct"}}}});
    ASSERT_TRUE(added.ok) << added.value.dump();
    entry_ = added.value.get<std::string>();
  }
  // The first line of digits (its standard error, warnings of a library say, shares the log).
  uint16_t port() const {
    std::istringstream in(testnet::LoginServer::read_file(log_));
    for (std::string l; std::getline(in, l) && !in.eof();)
      if (!l.empty() && l.find_first_not_of("0123456789") == std::string::npos)
        return static_cast<uint16_t>(std::atoi(l.c_str()));
    return 0;
  }
  size_t said(const std::string& line) const {
    std::istringstream in(testnet::LoginServer::read_file(log_));
    size_t n = 0;
    for (std::string l; std::getline(in, l);) n += l == line;
    return n;
  }
  std::future<test::Reply> connect() {
    return std::async(std::launch::async, [this] {
      return call(app, "ssh_connect", {{"entryId", entry_}, {"cols", 80}, {"rows", 24}}, 150s);
    });
  }
  // Threads of this process that are not the pool's workers: an SSH connection's owner is one of them.
  size_t threads_outside_pool() {
    size_t n = 0;
    for (auto it = std::filesystem::directory_iterator("/proc/self/task"); it != std::filesystem::directory_iterator();
         ++it)
      ++n;
    return n - app.pool.thread_count();
  }
  size_t sessions() {
    std::lock_guard lk(app.state->ssh_mu);
    return app.state->ssh_sessions.size();
  }

  testnet::TempDir dir_;
  std::filesystem::path log_;
  testnet::Daemon server_;
  std::string entry_;
  test::TempHome home;
  test::FakeShell shell;
  App app{shell};
};

TEST_F(SshSlowOpenTest, AnOpenNeverAnsweredEndsTheConnectAndLeavesNothing) {
  start("never");
  const size_t threads_before = threads_outside_pool();
  const auto t0 = std::chrono::steady_clock::now();
  auto pending = connect();
  ASSERT_TRUE(testnet::eventually([&] { return said("open") == 1; }, 60s)) << testnet::LoginServer::read_file(log_);

  // Held there, the connect holds nothing else up.
  EXPECT_EQ(call(app, "app_info").value["name"], "Corvane");
  EXPECT_EQ(call(app, "vault_list").ok, true);
  EXPECT_EQ(call(app, "ssh_close", {{"sessionId", "7d9f2c1e-0000-4000-8000-000000000001"}}).value, Json(nullptr));
  EXPECT_EQ(pending.wait_for(0s), std::future_status::timeout);

  auto r = pending.get();
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.value, Json(timeout_text("打开 SSH channel ", ssh::CHANNEL_OPEN_LIMIT)));
  EXPECT_EQ(r.value, Json("打开 SSH channel 超时（10 秒）"));
  // The open limit fires (after the login), with slack for a machine that gives the suite half its share.
  EXPECT_GE(took, ssh::CHANNEL_OPEN_LIMIT);
  EXPECT_LT(took, 60s);
  std::printf("connect to a server that never opens the channel ended after %lld ms\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));

  // Nothing is left waiting for the server: no session, the connection hung up, its owner thread gone.
  EXPECT_EQ(sessions(), 0u);
  EXPECT_TRUE(testnet::eventually([&] { return said("dropped") == 1; }));
  EXPECT_TRUE(testnet::eventually([&] { return threads_outside_pool() == threads_before; }))
      << threads_outside_pool() << " threads outside the pool, " << threads_before << " before the connect";
}

TEST_F(SshSlowOpenTest, AnOpenAnsweredLateWithinTheBoundConnects) {
  start("3");
  auto r = connect().get();
  ASSERT_TRUE(r.ok) << r.value.dump();
  const std::string id = r.value.get<std::string>();
  auto screen = [&] {
    std::lock_guard lk(shell.mu);
    std::string out;
    for (auto& e : shell.events)
      if (e.name == "ssh-event" && e.payload["id"] == id && e.payload["type"] == "data")
        if (auto bytes = b64::decode(e.payload["data"].get<std::string>())) out.append(bytes->begin(), bytes->end());
    return out;
  };
  ASSERT_TRUE(testnet::eventually([&] { return screen().find("fake$ ") != std::string::npos; }));
  EXPECT_TRUE(call(app, "ssh_write", {{"sessionId", id}, {"data", b64::encode("late-open")}}).ok);
  EXPECT_TRUE(testnet::eventually([&] { return screen().find("late-open") != std::string::npos; }));
  EXPECT_EQ(call(app, "ssh_close", {{"sessionId", id}}).value, Json(nullptr));
  EXPECT_EQ(sessions(), 0u);
}

}  // namespace
}  // namespace corvane
