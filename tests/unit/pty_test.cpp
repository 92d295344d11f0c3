/*
 * Integration tests that run a real local shell in a pseudo-terminal through the app's command
 * handlers and watch the events it sends to a fake window shell. Each PtyTest gets its own
 * temporary HOME and fixed SHELL, ENV and PS1 so the shell's output is predictable, and every
 * guard restores the environment when it is destroyed. GateShell can hold terminal output inside
 * emit, which lets the tests show that kill and the other commands do not wait for a stuck reader
 * or writer. The last tests build child environments and check the default shell command.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "../support/fake_shell.hpp"
#include "app/cmd_block.hpp"
#include "app/pty_session.hpp"
#include "app/ssh_session.hpp"
#include "crypto/base64.hpp"
#include "platform/pty.hpp"

using namespace corvane;
using namespace std::chrono_literals;
using corvane::test::call;
using corvane::test::Reply;

namespace {

// Saves an environment variable at construction and, at destruction, puts it back or unsets it if
// it was absent. name_ keeps the pointer it was given, so the text must outlive the guard; string
// literals are used here.
class EnvVarGuard {
 public:
  explicit EnvVarGuard(const char* name) : name_(name) {
    if (const char* v = getenv(name)) old_ = v;
  }
  ~EnvVarGuard() {
    if (old_)
      setenv(name_, old_->c_str(), 1);
    else
      unsetenv(name_);
  }
  void set(const std::string& v) { setenv(name_, v.c_str(), 1); }
  void unset() { unsetenv(name_); }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// mkdtemp fills in the XXXXXX in place, and HOME points at the new directory while the object
// lives. The destructor body removes the directory before the home member's destructor restores
// HOME.
struct TempHome {
  std::filesystem::path dir;
  EnvVarGuard home{"HOME"};
  TempHome() {
    char tmpl[] = "/tmp/corvane-pty-XXXXXX";
    dir = mkdtemp(tmpl);
    home.set(dir.string());
  }
  ~TempHome() { std::filesystem::remove_all(dir); }
};

// While `hold` is set, terminal output waits in emit, as it does while the window's page has fallen behind.
struct GateShell : test::FakeShell {
  // Only pty-data events are gated. held counts the emits that blocked, and each one waits until
  // set_hold(false) clears the flag. Other events go straight to the recording FakeShell.
  void emit(std::string_view name, Json payload) override {
    if (name == "pty-data") {
      std::unique_lock lk(gate_mu);
      if (hold) {
        ++held;
        gate_cv.wait(lk, [&] { return !hold; });
      }
    }
    FakeShell::emit(name, std::move(payload));
  }
  // The flag is changed under gate_mu and all waiters are then woken, so a waiter cannot miss the
  // release.
  void set_hold(bool on) {
    {
      std::lock_guard lk(gate_mu);
      hold = on;
    }
    gate_cv.notify_all();
  }
  std::mutex gate_mu;
  std::condition_variable gate_cv;
  bool hold = false;
  std::atomic<int> held{0};
};

// Whether the program has been reaped: gone from /proc, not even a zombie. (waitpid here would reap it.)
bool reaped_within(pid_t pid, std::chrono::milliseconds t) {
  // Polls /proc every 10 ms until the pid's entry disappears or the time runs out. A zombie still
  // has an entry, so true means the process has been reaped.
  auto end = std::chrono::steady_clock::now() + t;
  while (std::filesystem::exists("/proc/" + std::to_string(pid))) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// Members are built in declaration order, so HOME and the shell variables are guarded before the
// App exists. They are destroyed in reverse order, so the app is torn down before the environment
// is restored.
struct PtyTest : ::testing::Test {
  TempHome home;
  EnvVarGuard shell_var{"SHELL"};
  EnvVarGuard env_var{"ENV"};
  EnvVarGuard ps1_var{"PS1"};
  GateShell shell;
  App app{shell};

  // With ENV unset, sh runs no startup file, and a PS1 of "$ " gives a known prompt.
  void SetUp() override {
    shell_var.set("/bin/sh");
    env_var.unset();
    ps1_var.set("$ ");
    setup_app(app);
  }

  // Returns the new session id, or 0 after recording a failure.
  uint32_t spawn(uint16_t cols = 80, uint16_t rows = 24) {
    auto r = call(app, "pty_spawn", {{"cols", cols}, {"rows", rows}});
    EXPECT_TRUE(r.ok) << r.value.dump();
    return r.ok ? r.value.get<uint32_t>() : 0;
  }
  // Terminal input is sent base64-encoded under "data".
  Reply write(uint32_t id, std::string_view text) { return call(app, "pty_write", {{"id", id}, {"data", b64::encode(text)}}); }

  // Everything the terminal sent so far; shell.mu held.
  std::string output_locked(uint32_t id) {
    // Joins the decoded pty-data payloads for this id in event order. It reads shell.events
    // directly, so the caller must hold shell.mu.
    std::string out;
    for (const auto& e : shell.events)
      if (e.name == "pty-data" && e.payload["id"] == id) {
        auto bytes = b64::decode(e.payload["data"].get<std::string>());
        out.append(bytes->begin(), bytes->end());
      }
    return out;
  }
  bool wait_output(uint32_t id, const std::string& needle, std::chrono::milliseconds t = 10s) {
    std::unique_lock lk(shell.mu);
    // The predicate rebuilds the whole output on every wake-up and succeeds once needle appears
    // anywhere in it.
    return shell.cv.wait_for(lk, t, [&] { return output_locked(id).find(needle) != std::string::npos; });
  }
  bool wait_closed(uint32_t id, std::chrono::milliseconds t = 10s) {
    // Matches only a pty-closed event whose payload is exactly the id.
    return shell.wait_event([&](const auto& e) { return e.name == "pty-closed" && e.payload == Json(id); }, t).has_value();
  }
  int closed_count(uint32_t id) {
    std::lock_guard lk(shell.mu);
    int n = 0;
    for (const auto& e : shell.events) n += e.name == "pty-closed" && e.payload == Json(id);
    return n;
  }
  pid_t program_pid(uint32_t id) {
    std::lock_guard lk(app.state->pty_mu);
    // Reaches the shell's pid through the session's io, cast to LocalTerminal. at() throws if the
    // id is not registered.
    return static_cast<LocalTerminal&>(app.state->pty_sessions.at(id)->io()).pid();
  }
};

}  // namespace

// The first id is 1. After two commands, the finished one (pwd, exit code 0) is listed and the
// running one is current. The session id is a string, "+1" is accepted, and the query "PWD" finds
// the pwd block.
TEST_F(PtyTest, RunsTheShellInHomeAndRecordsItsBlocks) {
  uint32_t id = spawn();
  EXPECT_EQ(id, 1u);
  ASSERT_TRUE(write(id, "pwd\r").ok);
  ASSERT_TRUE(wait_output(id, home.dir.string() + "\r\n"));
  ASSERT_TRUE(write(id, "echo $TERM $((6*7))\r").ok);
  ASSERT_TRUE(wait_output(id, "xterm-256color 42"));

  auto cur = call(app, "block_current", {{"sessionId", "1"}});
  ASSERT_TRUE(cur.ok) << cur.value.dump();
  EXPECT_EQ(cur.value["command"], "echo $TERM $((6*7))");
  bool seen = false;
  for (const auto& l : cur.value["output"]) seen |= l.get<std::string>().find("xterm-256color 42") != std::string::npos;
  EXPECT_TRUE(seen) << cur.value.dump();

  auto list = call(app, "block_list", {{"sessionId", "1"}});
  ASSERT_TRUE(list.ok);
  ASSERT_EQ(list.value.size(), 1u);
  EXPECT_EQ(list.value[0]["command"], "pwd");
  EXPECT_EQ(list.value[0]["exit_code"], 0);
  auto hits = call(app, "block_search", {{"sessionId", "+1"}, {"query", "PWD"}});
  ASSERT_TRUE(hits.ok);
  EXPECT_EQ(hits.value.size(), 1u);
}

TEST_F(PtyTest, BurstsArriveInOrderInReadsOfAtMost8192Bytes) {
  uint32_t id = spawn();
  // No 'Z' and no "END" in the echoed command line itself.
  ASSERT_TRUE(write(id, "head -c 100000 /dev/zero | tr '\\0' '\\132'; echo E''ND\r").ok);
  ASSERT_TRUE(wait_output(id, "END"));
  std::lock_guard lk(shell.mu);
  int data_events = 0;
  for (const auto& e : shell.events) {
    if (e.name != "pty-data" || e.payload["id"] != id) continue;
    ++data_events;
    EXPECT_EQ(e.payload.size(), 2u);
    EXPECT_EQ(e.payload.begin().key(), "id");
    auto text = e.payload["data"].get<std::string>();
    // 10924 is the base64 length of 8192 bytes: 4 * ceil(8192 / 3) = 4 * 2731.
    EXPECT_LE(text.size(), 10924u);
    auto n = b64::decode(text)->size();
    EXPECT_GE(n, 1u);
    EXPECT_LE(n, 8192u);
  }
  // 100000 bytes in reads of at most 8192 take at least 13 events, since 12 * 8192 = 98304.
  EXPECT_GE(data_events, 13);
  std::string out = output_locked(id);
  size_t first = out.find('Z'), last = out.rfind('Z');
  ASSERT_NE(first, std::string::npos);
  EXPECT_EQ(std::count(out.begin(), out.end(), 'Z'), 100000);
  EXPECT_EQ(last - first + 1, 100000u);  // one unbroken run: nothing lost or reordered
  EXPECT_GT(out.find("END"), last);
}

// pty_resize returns null on success. An unknown id gives the missing-session message that
// pty_write and block_list also use.
TEST_F(PtyTest, SttySizeFollowsResize) {
  uint32_t id = spawn(80, 24);
  auto r = call(app, "pty_resize", {{"id", id}, {"cols", 100}, {"rows", 30}});
  ASSERT_TRUE(r.ok);
  EXPECT_TRUE(r.value.is_null());
  ASSERT_TRUE(write(id, "stty size\r").ok);
  EXPECT_TRUE(wait_output(id, "30 100"));
  auto missing = call(app, "pty_resize", {{"id", 99}, {"cols", 100}, {"rows", 30}});
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(missing.value, "PTY 会话不存在");
}

// After the shell exits, exactly one pty-closed is sent and it is the last event. The session
// stays registered until pty_kill, which closes the open block with exit code 0 and makes the id
// unknown. A second kill still succeeds and sends no second pty-closed.
TEST_F(PtyTest, ExitSendsOneClosedAfterTheLastDataAndKeepsTheSession) {
  uint32_t id = spawn();
  ASSERT_TRUE(write(id, "echo bye; exit\r").ok);
  ASSERT_TRUE(wait_closed(id));
  // The pause gives any duplicate pty-closed time to arrive before counting.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(closed_count(id), 1);
  {
    std::lock_guard lk(shell.mu);
    EXPECT_EQ(shell.events.back().name, "pty-closed");
  }
  // Still registered: blocks are listed and input is still tracked.
  auto blocks = resolve_session_blocks(*app.state, "1");
  ASSERT_TRUE(blocks);
  auto w = write(id, "x");
  EXPECT_NE(w.value, "PTY 会话不存在");
  {
    auto current = (*blocks)->current();
    ASSERT_TRUE(current);  // the shell's end leaves the block open
    EXPECT_EQ(current->command, "echo bye; exit");
  }
  auto k = call(app, "pty_kill", {{"id", id}});
  EXPECT_TRUE(k.ok);
  EXPECT_TRUE(k.value.is_null());
  {
    EXPECT_FALSE((*blocks)->current());
    auto closed = (*blocks)->last(10);
    ASSERT_EQ(closed.size(), 1u);
    EXPECT_EQ(closed[0].exit_code, 0);
  }
  EXPECT_EQ(write(id, "x").value, "PTY 会话不存在");
  EXPECT_EQ(call(app, "block_list", {{"sessionId", "1"}}).value, "PTY 会话不存在");
  auto again = call(app, "pty_kill", {{"id", id}});
  EXPECT_TRUE(again.ok);
  EXPECT_EQ(closed_count(id), 1);
}

TEST_F(PtyTest, KillEndsTheReaderWhileABackgroundJobHoldsTheTerminal) {
  uint32_t id = spawn();
  // The background sleep inherits the terminal, so the shell is not the only holder. The test
  // checks that kill still ends the reader and reaps the shell, then kills the job itself.
  ASSERT_TRUE(write(id, "sleep 30 & echo PID=$!\r").ok);
  std::smatch m;
  std::string out;
  {
    std::unique_lock lk(shell.mu);
    shell.cv.wait_for(lk, 10s, [&] {
      out = output_locked(id);
      return std::regex_search(out, m, std::regex("PID=([0-9]+)\r\n"));
    });
  }
  ASSERT_FALSE(m.empty()) << out;
  pid_t job = std::stoi(m[1]);
  pid_t sh = program_pid(id);

  auto r = call(app, "pty_kill", {{"id", id}});
  EXPECT_TRUE(r.ok);
  // The reader thread ends (its last act is "pty-closed") and the shell is reaped.
  EXPECT_TRUE(wait_closed(id, 20s));
  EXPECT_TRUE(reaped_within(sh, 20s));
  EXPECT_EQ(closed_count(id), 1);
  ::kill(job, SIGKILL);
}

TEST_F(PtyTest, AWriteThatCannotFinishBlocksNeitherTheCallerNorTheOtherCommands) {
  uint32_t id = spawn();
  // exec sleep leaves nothing reading input. A 1 MiB write therefore fills the terminal's buffer
  // and cannot finish until the session is killed.
  ASSERT_TRUE(write(id, "echo READY; exec sleep 1000\r").ok);
  ASSERT_TRUE(wait_output(id, "READY\r\n"));
  // Whole lines, so that the line discipline keeps them instead of discarding the overflow.
  std::string big;
  while (big.size() < (1u << 20)) big += std::string(1023, 'q') + "\n";
  auto p = std::make_shared<std::promise<Reply>>();
  auto f = p->get_future();
  // The reply callback fulfils the promise, so f becomes ready only when the write finishes or
  // fails.
  Request req("pty_write", Json{{"id", id}, {"data", b64::encode(big)}},
              [p](bool ok, Json v) { p->set_value({ok, std::move(v)}); });
  // The handler comes back to its caller (the window's thread) while the write still waits.
  auto dispatched = std::async(std::launch::async, [&] { return dispatch_command(app, std::move(req)); });
  // If dispatch has not returned, the kill releases it so the test fails instead of hanging.
  if (dispatched.wait_for(30s) != std::future_status::ready) {
    call(app, "pty_kill", {{"id", id}});
    FAIL() << "pty_write blocked its caller";
  }
  EXPECT_TRUE(dispatched.get());
  EXPECT_EQ(f.wait_for(300ms), std::future_status::timeout);

  EXPECT_TRUE(call(app, "pty_resize", {{"id", id}, {"cols", 90}, {"rows", 20}}).ok);
  EXPECT_TRUE(call(app, "block_list", {{"sessionId", "1"}}).ok);
  // A promise of responsiveness: the kill is answered while the write still waits.
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(call(app, "pty_kill", {{"id", id}}).ok);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 20s);
  ASSERT_EQ(f.wait_for(20s), std::future_status::ready);
  // The kill completes the pending write with a failure reply.
  EXPECT_FALSE(f.get().ok);
}

// With hold set, the reader thread blocks inside emit on yes's output. pty_kill must return
// without waiting for that reader; pty-closed and the reaping only follow once the hold is
// released.
TEST_F(PtyTest, ClosingDoesNotWaitForAReaderHeldBackByThePage) {
  uint32_t id = spawn();
  ASSERT_TRUE(write(id, "echo READY\r").ok);
  ASSERT_TRUE(wait_output(id, "READY\r\n"));
  pid_t sh = program_pid(id);
  shell.set_hold(true);
  ASSERT_TRUE(write(id, "yes\r").ok);
  // Polls for up to 10 seconds until the first emit is held.
  for (int i = 0; i < 1000 && shell.held == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_GT(shell.held, 0) << "the output never reached the held page";

  // pty_kill runs on the window's thread, the one that would make room for the held output.
  auto killed = std::async(std::launch::async, [&] { return call(app, "pty_kill", {{"id", id}}); });
  bool returned = killed.wait_for(30s) == std::future_status::ready;
  // Releases the hold before asserting, so the reader can finish even when the kill did not
  // return.
  shell.set_hold(false);
  ASSERT_TRUE(returned) << "pty_kill waited for the reader";
  EXPECT_TRUE(killed.get().ok);
  EXPECT_TRUE(wait_closed(id, 20s));
  EXPECT_TRUE(reaped_within(sh, 20s));
  EXPECT_EQ(write(id, "x").value, "PTY 会话不存在");
}

// A missing program and a directory both fail with the spawn-failure message, while a bare name is
// found on PATH. Failed spawns use no id, and a killed session's id is not handed out again.
TEST_F(PtyTest, MissingShellFailsToStartAndIdsAreNeverReused) {
  shell_var.set(home.dir.string() + "/no-such-shell");
  auto r = call(app, "pty_spawn", {{"cols", 80}, {"rows", 24}});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.value, "PTY 内启动进程失败");
  std::filesystem::create_directories(home.dir / "dir");
  shell_var.set((home.dir / "dir").string());  // exists but cannot be run
  EXPECT_EQ(call(app, "pty_spawn", {{"cols", 80}, {"rows", 24}}).value, "PTY 内启动进程失败");

  shell_var.set("sh");  // found on PATH
  EXPECT_EQ(spawn(), 1u);
  EXPECT_TRUE(call(app, "pty_kill", {{"id", 1}}).ok);
  EXPECT_EQ(spawn(), 2u);
}

// While the vault.json file this test creates exists, spawn, write and kill are refused with the
// frozen messages. The refusal comes before the id is looked up, so an unknown id gets the same
// text.
TEST_F(PtyTest, FrozenSessionsRefuseBeforeLookingAtIds) {
  uint32_t id = spawn();
  std::filesystem::create_directories(home.dir / ".tarnel-gui");
  std::ofstream(home.dir / ".tarnel-gui" / "vault.json") << "{}";

  EXPECT_EQ(call(app, "pty_spawn", {{"cols", 80}, {"rows", 24}}).value, "Vault 已锁定，会话已冻结；解锁后可新开本地终端");
  EXPECT_EQ(call(app, "pty_write", {{"id", 99}, {"data", "!!"}}).value, "Vault 已锁定，会话已冻结；解锁后可继续操作");
  EXPECT_EQ(call(app, "pty_kill", {{"id", 99}}).value, "Vault 已锁定，会话已被冻结，无法关闭；请先解锁");
  EXPECT_EQ(call(app, "pty_kill", {{"id", id}}).value, "Vault 已锁定，会话已被冻结，无法关闭；请先解锁");
  // Argument checking still comes first: a write without data fails on the missing key, not on the
  // freeze. Resize and block_list are not frozen.
  auto missing = call(app, "pty_write", {{"id", id}});
  EXPECT_FALSE(missing.ok);
  EXPECT_NE(missing.value.get<std::string>().find("missing required key data"), std::string::npos);
  EXPECT_TRUE(call(app, "pty_resize", {{"id", id}, {"cols", 81}, {"rows", 25}}).ok);
  EXPECT_TRUE(call(app, "block_list", {{"sessionId", "1"}}).ok);

  // Removing the file lifts the freeze with no other step.
  std::filesystem::remove(home.dir / ".tarnel-gui" / "vault.json");
  EXPECT_TRUE(call(app, "pty_kill", {{"id", id}}).ok);
  EXPECT_EQ(spawn(), 2u);  // the refused spawn took no id
}

// Data is decoded before the id is looked up, so bad base64 reports the decoder's error even for
// an unknown id. Empty data succeeds with null, and killing an unknown id is a null success.
TEST_F(PtyTest, WriteRefusals) {
  uint32_t id = spawn();
  auto bad = call(app, "pty_write", {{"id", 99}, {"data", "abc"}});
  EXPECT_FALSE(bad.ok);
  EXPECT_EQ(bad.value, b64::decode("abc").error());  // decoding comes before the lookup
  EXPECT_EQ(call(app, "pty_write", {{"id", 99}, {"data", "YQ=="}}).value, "PTY 会话不存在");
  auto empty = call(app, "pty_write", {{"id", id}, {"data", ""}});
  EXPECT_TRUE(empty.ok);
  EXPECT_TRUE(empty.value.is_null());
  EXPECT_TRUE(call(app, "pty_kill", {{"id", 99}}).value.is_null());
}

// Puts a TerminalSession with a do-nothing io under id 7 and an SshSession under a fixed UUID,
// then checks which texts resolve to which block list. Numeric ids accept one '+' and leading
// zeros but reject '-', blanks and hex, and a value above u32 is invalid rather than missing.
// UUIDs also resolve in upper case, braced, with the urn:uuid: prefix and as 32 plain hex digits.
TEST_F(PtyTest, SessionIdsResolve) {
  // A session of either kind is looked up the same way; the carrier plays no part here.
  struct NoIo final : TerminalIo {
    void write(std::vector<uint8_t>, WriteDone done) override { done({}); }
    Result<void> resize(uint16_t, uint16_t) override { return {}; }
    void close() override {}
  };
  auto fake = std::make_shared<TerminalSession>(std::make_shared<NoIo>());
  app.state->pty_sessions[7] = fake;
  // The three CR-ended lines become the closed blocks a, b and c. The final byte leaves no block
  // open, as block_current shows below.
  fake->blocks().record_input(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>("a\rb\rc\r\x04"), 7));

  const std::string uuid = "67e55044-10b1-426f-9247-bb680e5fe0c8";
  auto ssh = std::make_shared<SshSession>(SshConnection{}, std::stop_token{});
  app.state->ssh_sessions[*Uuid::parse(uuid)] = ssh;
  const std::string other = "00000000-10b1-426f-9247-bb680e5fe0c8";

  struct Case {
    std::string id;
    std::optional<std::string> error;
    bool ssh = false;
  };
  const std::vector<Case> cases = {
      {"7", {}},
      {"+7", {}},
      {"007", {}},
      {"8", "PTY 会话不存在"},
      {"4294967295", "PTY 会话不存在"},
      {"-7", "无效的会话 ID"},
      {"7 ", "无效的会话 ID"},
      {"", "无效的会话 ID"},
      {"+", "无效的会话 ID"},
      {"++7", "无效的会话 ID"},
      {"4294967296", "无效的会话 ID"},
      {"0x7", "无效的会话 ID"},
      {uuid, {}, true},
      {"67E55044-10B1-426F-9247-BB680E5FE0C8", {}, true},
      {"{" + uuid + "}", {}, true},
      {"urn:uuid:" + uuid, {}, true},
      {"67e5504410b1426f9247bb680e5fe0c8", {}, true},
      {other, "SSH 会话不存在"},
      {"12345678901234567890123456789012", "SSH 会话不存在"},
  };
  for (const auto& c : cases) {
    auto r = resolve_session_blocks(*app.state, c.id);
    if (c.error) {
      ASSERT_FALSE(r) << c.id;
      EXPECT_EQ(r.error(), *c.error) << c.id;
    } else {
      ASSERT_TRUE(r) << c.id;
      EXPECT_EQ(r->get(), c.ssh ? &ssh->terminal->blocks() : &fake->blocks()) << c.id;
    }
  }

  // Returns the listed commands, or a single entry holding the error text, so both outcomes
  // compare directly.
  auto commands = [&](Json args) {
    auto r = call(app, "block_list", std::move(args));
    std::vector<std::string> out;
    if (!r.ok) return std::vector<std::string>{"error: " + r.value.get<std::string>()};
    for (const auto& b : r.value) out.push_back(b["command"]);
    return out;
  };
  using V = std::vector<std::string>;
  // limit keeps the most recent blocks, so 2 gives b and c; a missing or null limit lists
  // everything. A negative or fractional limit fails argument checking before the session id is
  // resolved, as the "-7" case shows.
  EXPECT_EQ(commands({{"sessionId", "7"}, {"limit", 0}}), V{});
  EXPECT_EQ(commands({{"sessionId", "7"}, {"limit", 2}}), (V{"b", "c"}));
  EXPECT_EQ(commands({{"sessionId", "7"}, {"limit", 50}}), (V{"a", "b", "c"}));
  EXPECT_EQ(commands({{"sessionId", "7"}}), (V{"a", "b", "c"}));
  EXPECT_EQ(commands({{"sessionId", "7"}, {"limit", nullptr}}), (V{"a", "b", "c"}));
  EXPECT_EQ(commands({{"sessionId", "7"}, {"limit", -1}}),
            V{"error: invalid args `limit` for command `block_list`: invalid value: integer `-1`, expected usize"});
  EXPECT_EQ(commands({{"sessionId", "7"}, {"limit", 2.5}}),
            V{"error: invalid args `limit` for command `block_list`: invalid type: floating point `2.5`, expected usize"});
  EXPECT_EQ(commands({{"sessionId", "-7"}, {"limit", -1}}),
            V{"error: invalid args `limit` for command `block_list`: invalid value: integer `-1`, expected usize"});
  EXPECT_EQ(commands({{"sessionId", "8"}}), V{"error: PTY 会话不存在"});

  // block_search matches regardless of case, an empty query matches every block, and a missing
  // query fails. A 4096-byte query is allowed; 4097 is refused.
  auto search = call(app, "block_search", {{"sessionId", "7"}, {"query", "B"}});
  ASSERT_EQ(search.value.size(), 1u);
  EXPECT_EQ(search.value[0]["command"], "b");
  EXPECT_EQ(call(app, "block_search", {{"sessionId", "7"}, {"query", ""}}).value.size(), 3u);
  EXPECT_FALSE(call(app, "block_search", {{"sessionId", "7"}}).ok);
  EXPECT_EQ(call(app, "block_search", {{"sessionId", "7"}, {"query", std::string(4096, 'b')}}).value, Json::array());
  EXPECT_EQ(call(app, "block_search", {{"sessionId", "7"}, {"query", std::string(4097, 'b')}}).value,
            Json("搜索内容过长（最多 4096 字节）"));

  // The open block shows up only through block_current, never in block_list.
  EXPECT_TRUE(call(app, "block_current", {{"sessionId", "7"}}).value.is_null());
  fake->blocks().record_input(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>("d\r"), 2));
  auto cur = call(app, "block_current", {{"sessionId", "7"}});
  EXPECT_EQ(cur.value["command"], "d");
  EXPECT_EQ(commands({{"sessionId", "7"}}), (V{"a", "b", "c"}));  // the open block is never listed
}

TEST(ChildEnvironment, BuildsFromProcessSystemAndUserValues) {
  using T = platform::EnvListValue::Type;
  // Windows-style process entries, then typed system and user values. Entries without '=' and
  // values of an unsupported type or without data are dropped. Names match regardless of case, the
  // two non-ASCII ones included, and a later value replaces an earlier one and keeps its own
  // spelling. The user PATH is joined to the system Path with ';'. Expand strings resolve
  // references regardless of case, and unknown ones are kept. Trailing NULs are trimmed, and the
  // result is sorted by name ignoring case.
  std::vector<std::string> process = {"=C:=C:\\Windows", "Path=C:\\bin", "HOME=/h", "path=/late", "noequals",
                                      "\xc3\x9cn\xc3\xaf=1", "\xc3\xbcn\xc3\xaf=2", "SystemRoot=C:\\Win"};
  std::vector<platform::EnvListValue> system = {
      {"USERNAME", T::String, "sys"},
      {"windir", T::ExpandString, std::string("%SYSTEMROOT%\0\0", 14)},
      {"Num", T::Other, "x"},
      {"Bad", T::String, std::nullopt},
      {"Multi", T::MultiString, std::string("a\0b\0\0", 5)},
      {"Path", T::String, "/sys"},
  };
  std::vector<platform::EnvListValue> user = {
      {"PATH", T::String, "/user"},
      {"username", T::String, "me"},
      {"Undef", T::ExpandString, "%NOPE%x"},
  };
  auto env = platform::build_child_environment(process, system, user);
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& v : env) got.emplace_back(v.name, v.value);
  std::vector<std::pair<std::string, std::string>> want = {
      {"=C:", "C:\\Windows"},       {"HOME", "/h"},          {"Multi", std::string("a\0b", 3)},
      {"PATH", "/sys;/user"},       {"SystemRoot", "C:\\Win"}, {"Undef", "%NOPE%x"},
      {"username", "me"},           {"windir", "C:\\Win"},   {"\xc3\xbcn\xc3\xaf", "2"},
  };
  EXPECT_EQ(got, want);

  // With only user values, PATH is the user's value alone, with no ';' added.
  auto alone = platform::build_child_environment({}, {}, user);
  EXPECT_EQ(alone.front().name, "PATH");
  EXPECT_EQ(alone.front().value, "/user");
}

// default_shell_command takes the program from SHELL and the cwd from HOME, and sets
// TERM=xterm-256color exactly once, whatever TERM held. An empty SHELL falls back to /bin/sh, and
// a missing HOME directory leaves cwd unset.
TEST(ChildEnvironment, DefaultShellCommand) {
  TempHome home;
  EnvVarGuard shell_var{"SHELL"}, term{"TERM"};
  shell_var.set("/bin/bash-or-whatever");
  term.set("dumb");
  auto cmd = platform::default_shell_command();
  EXPECT_EQ(cmd.program, "/bin/bash-or-whatever");
  EXPECT_EQ(cmd.cwd, home.dir.string());
  EXPECT_EQ(std::count(cmd.env.begin(), cmd.env.end(), "TERM=xterm-256color"), 1);
  EXPECT_EQ(std::count(cmd.env.begin(), cmd.env.end(), "TERM=dumb"), 0);

  shell_var.set("");
  home.home.set((home.dir / "missing").string());
  cmd = platform::default_shell_command();
  EXPECT_EQ(cmd.program, "/bin/sh");
  EXPECT_FALSE(cmd.cwd);
}

TEST_F(PtyTest, ClosingHangsUpTheShellAndItsJobsButNotADetachedOne) {
  shell_var.set("/bin/bash");
  uint32_t id = spawn();
  // The first job stays in the terminal's session, while setsid starts the second in its own
  // session. So only the first should stop when the terminal closes.
  ASSERT_TRUE(write(id, "sleep 1000 & echo JOB=$!; setsid sh -c 'echo DETACHED=$$; exec sleep 1001' &\r").ok);
  std::smatch job_m, detached_m;
  std::string out;
  {
    std::unique_lock lk(shell.mu);
    shell.cv.wait_for(lk, 10s, [&] {
      out = output_locked(id);
      return std::regex_search(out, job_m, std::regex("JOB=([0-9]+)\r\n")) &&
             std::regex_search(out, detached_m, std::regex("DETACHED=([0-9]+)\r\n"));
    });
  }
  ASSERT_FALSE(job_m.empty() || detached_m.empty()) << out;
  pid_t job = std::stoi(job_m[1]);
  pid_t detached = std::stoi(detached_m[1]);
  ASSERT_EQ(::kill(job, 0), 0);

  ASSERT_TRUE(call(app, "pty_kill", {{"id", id}}).ok);
  // The job is bash's child: once bash is reaped it is re-parented and reaped by init (or is a zombie of
  // a subreaper); either way it no longer runs.
  bool gone = false;
  // Polls for about 3 seconds. An empty stat (the entry is gone) or state Z counts as no longer
  // running.
  for (int i = 0; i < 300 && !gone; ++i) {
    std::ifstream stat("/proc/" + std::to_string(job) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    // In /proc stat, the state letter follows the ") " that closes the command name.
    gone = text.empty() || text.find(") Z ") != std::string::npos;
    if (!gone) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(gone) << "the background job outlived its terminal";
  EXPECT_EQ(::kill(detached, 0), 0) << "a job detached with setsid lives on";
  ::kill(detached, SIGKILL);
}

TEST_F(PtyTest, ALineTypedWithEchoOffIsNotRecordedAsACommand) {
  uint32_t id = spawn();
  // The prompt text is put together by printf, so the echoed command line does not already contain it.
  ASSERT_TRUE(write(id, "stty -echo; printf '%s? ' PWPROMPT; read PW; stty echo; echo \"LEN=${#PW}\"\r").ok);
  ASSERT_TRUE(wait_output(id, "PWPROMPT? "));
  ASSERT_TRUE(write(id, "hunter2\r").ok);
  ASSERT_TRUE(wait_output(id, "LEN=7"));
  ASSERT_TRUE(write(id, "echo after\r").ok);
  ASSERT_TRUE(wait_output(id, "after\r\n"));
  Json all = Json::array();
  for (const char* cmd : {"block_list", "block_current"}) {
    auto r = call(app, cmd, {{"sessionId", std::to_string(id)}});
    ASSERT_TRUE(r.ok);
    all.push_back(r.value);
  }
  std::string dump = all.dump();
  EXPECT_EQ(dump.find("hunter2"), std::string::npos) << dump;
  EXPECT_NE(dump.find("stty -echo"), std::string::npos) << dump;
  EXPECT_NE(dump.find("echo after"), std::string::npos) << dump;
}
