// What a hostile file system or a hostile page can hand the backend: files that never end or never
// answer, control characters in connection texts. Each answers with a clear text and nothing waits.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "../support/fake_shell.hpp"
#include "../support/temp_home.hpp"
#include "platform/files.hpp"

using namespace corvane;
using corvane::test::call;
namespace fs = std::filesystem;

// The size cap is inclusive: the 5-byte file reads with cap 5 and is refused with cap 4. A FIFO
// and a symlink to /dev/zero are both refused as not a plain file, so the read neither waits for a
// FIFO writer nor reads forever. A folder and a missing path give the system's own texts.
TEST(RegularFileReader, RefusesWhatIsNotAPlainFileOfBoundedSize) {
  test::TempHome home;
  fs::path dir = home.dir;
  std::ofstream(dir / "plain") << "hello";
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", dir / "zero");
  fs::create_directory(dir / "folder");

  struct Case {
    const char* name;
    uint64_t cap;
    std::string expect;  // content, or the error text with {} for the path
    bool ok;
  } cases[] = {
      {"plain", 64, "hello", true},
      {"plain", 5, "hello", true},
      {"plain", 4, "文件过大: {}", false},
      {"fifo", 64, "不是普通文件: {}", false},
      {"zero", 64, "不是普通文件: {}", false},
      {"folder", 64, "Is a directory (os error 21)", false},
      {"missing", 64, "No such file or directory (os error 2)", false},
  };
  for (const auto& c : cases) {
    fs::path p = dir / c.name;
    auto r = platform::read_regular_file(p, c.cap);
    ASSERT_EQ(r.has_value(), c.ok) << c.name;
    std::string want = c.expect;
    // A "{}" in the expected text stands for the full path of the case, so refusal texts are
    // checked with the path they name.
    if (auto at = want.find("{}"); at != std::string::npos) want.replace(at, 2, p.string());
    // On success the content is compared; on failure only the error message is.
    EXPECT_EQ(c.ok ? *r : r.error().message(), want) << c.name;
  }
}

namespace {

struct Hostile : ::testing::Test {
  test::TempHome home;
  test::FakeShell shell;
  App app{shell};
  void SetUp() override { setup_app(app); }
  // run passes every command to call with std::chrono::seconds(20) as its last argument, so all
  // commands in these tests share the same bound.
  test::Reply run(const std::string& cmd, Json args = Json::object()) {
    return call(app, cmd, std::move(args), std::chrono::seconds(20));
  }
};

}  // namespace

TEST_F(Hostile, VaultFileThatNeverEndsOrNeverAnswers) {
  fs::create_directories(home.settings());
  fs::path vault = home.settings() / "vault.json";
  // The unary + turns each captureless lambda into a plain function pointer, so both share one
  // type and fit in a single braced list.
  for (auto make : {+[](const fs::path& p) { return ::mkfifo(p.c_str(), 0600) == 0; },
                    +[](const fs::path& p) { fs::create_symlink("/dev/zero", p); return true; }}) {
    // The previous round's FIFO or symlink must go before the next one can be created at the same
    // path.
    fs::remove(vault);
    ASSERT_TRUE(make(vault));
    auto r = run("vault_unlock", {{"master", "pw"}});
    ASSERT_FALSE(r.ok);
    // The reply is the fixed read-failure prefix with the vault path, not a timeout.
    EXPECT_EQ(r.value, Json("读取 Vault 失败: " + vault.string()));
    // app_info answering right after the failed unlock shows that the synchronous commands still
    // run.
    EXPECT_TRUE(run("app_info").ok) << "the synchronous commands are not stuck behind it";
  }
}

TEST_F(Hostile, ControlCharactersInConnectionTextsAreRefused) {
  // One good entry is stored first, so vault_update has a real id to target.
  ASSERT_TRUE(run("vault_create", {{"master", "correct horse"}}).ok);
  Json good = {{"label", "a"}, {"host", "127.0.0.1"}, {"port", 22}, {"username", "u"}, {"authKind", "password"},
               {"secret", "s"}};
  auto added = run("vault_add", good);
  ASSERT_TRUE(added.ok) << added.value.dump();
  Json id = added.value;

  struct Case {
    const char* key;
    std::string value;
    const char* kind;
    const char* error;
  } cases[] = {
      {"host", std::string("127.0.0.1\0x", 11), "password", "主机地址不能包含控制字符"},
      {"host", "bad\nhost", "password", "主机地址不能包含控制字符"},
      {"username", std::string("corvane-test\0root", 17), "password", "用户名不能包含控制字符"},
      {"username", "u\x7f", "password", "用户名不能包含控制字符"},
      {"secret", std::string("/tmp/key\0/etc/passwd", 20), "key", "私钥路径不能包含控制字符"},
  };
  for (const auto& c : cases) {
    Json args = good;
    args[c.key] = c.value;
    args["authKind"] = c.kind;
    auto r = run("vault_add", args);
    ASSERT_FALSE(r.ok) << c.key;
    EXPECT_EQ(r.value, Json(c.error)) << c.key;
    // The same bad arguments, with the stored id added, must also be refused by vault_update with
    // the same text.
    args["entryId"] = id;
    auto u = run("vault_update", args);
    ASSERT_FALSE(u.ok) << c.key;
    EXPECT_EQ(u.value, Json(c.error)) << c.key;
  }
  auto list = run("vault_list");
  ASSERT_TRUE(list.ok);
  // Only the first good entry exists, with its original host and username: no refused add or
  // update changed anything.
  ASSERT_EQ(list.value.size(), 1u) << "nothing refused was stored";
  EXPECT_EQ(list.value[0]["host"], "127.0.0.1");
  EXPECT_EQ(list.value[0]["username"], "u");
}

TEST(ShutdownDeathTest, AStuckTaskCannotKeepTheProgramAlive) {
  // The threadsafe style runs the death-test body in a freshly started copy of the program.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The task sleeps an hour and ignores its stop_token. shutdown with a 300 ms bound must end the
  // process with code 1 and that message on stderr. std::exit(0) is reached only if shutdown
  // returns, and then the expected exit code does not match.
  EXPECT_EXIT(
      {
        test::FakeShell shell;
        App app(shell);
        app.pool.spawn([](std::stop_token) { std::this_thread::sleep_for(std::chrono::hours(1)); });
        app.shutdown(std::chrono::milliseconds(300));
        std::exit(0);
      },
      ::testing::ExitedWithCode(1), "shutdown did not finish in time");
}
