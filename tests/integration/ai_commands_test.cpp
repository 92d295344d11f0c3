// ai_complete and ai_explain end to end: recorded blocks of a real local terminal, a loopback chat fake.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>

#include "../support/fake_chat.hpp"
#include "../support/fake_shell.hpp"
#include "../support/temp_home.hpp"
#include "ai/provider.hpp"
#include "app/cmd_block.hpp"
#include "crypto/base64.hpp"

using namespace corvane;
using namespace std::chrono_literals;
using test::call;
using test::FakeChat;

namespace {

// Each test gets its own temporary home, a fake shell that collects emitted events, and a loopback
// chat fake. Its default reply '\n  ls -la  \n' is what
// CompleteSendsTheLastTenBlocksAndTrimsTheReply expects to come back trimmed to 'ls -la'.
struct AiCommands : ::testing::Test {
  test::TempHome home;
  test::FakeShell shell;
  App app{shell};
  FakeChat chat{[](const FakeChat::Seen&) { return FakeChat::ollama("\n  ls -la  \n"); }};

  void SetUp() override {
    // SHELL and PS1 fix the spawned shell to /bin/sh with the '$ ' prompt that the helpers wait
    // for. ENV is unset so that the interactive sh reads no startup file that could change the
    // prompt.
    setenv("SHELL", "/bin/sh", 1);
    setenv("PS1", "$ ", 1);
    unsetenv("ENV");
    // The Ollama config points at the fake's base URL. Tests that need another provider or a
    // disabled AI replace it through use().
    setup_app(app);
    AiConfig cfg;
    cfg.provider_type = AiProviderType::Ollama;
    cfg.base_url = chat.base();
    cfg.model = "m";
    use(cfg);
  }
  void use(const AiConfig& cfg) {
    // ai_config is read under ai_config_mu, so switching it under the same lock keeps a test's
    // change from racing a running command.
    std::lock_guard lk(app.state->ai_config_mu);
    app.state->ai_config = cfg;
  }

  // The pty id comes back as a number but is returned as a string, because the AI commands take
  // sessionId as a string.
  std::string spawn() {
    auto r = call(app, "pty_spawn", {{"cols", 80}, {"rows", 24}});
    EXPECT_TRUE(r.ok) << r.value.dump();
    return std::to_string(r.value.get<uint32_t>());
  }
  // Records blocks "cmd1".."cmdN" straight into a session's blocks, each with `output`; `end` closes
  // the last one ("\r": exit 0 and a new open block; "\x03": 130). The shell's first prompt is waited
  // for, so that nothing of the shell's own lands in them.
  void add_blocks(const std::string& sid, size_t n, std::vector<std::string> output = {}, std::string_view end = "\x03") {
    // The assertions return from this helper only. A test that calls it keeps running after a
    // failure here.
    ASSERT_TRUE(wait_output(sid, "$ "));
    auto h = resolve_session_blocks(*app.state, sid);
    ASSERT_TRUE(h);
    auto bytes = [](std::string_view s) { return std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size()); };
    // With n = 25 the inputs are cmd1 to cmd25, each followed by every line of output ended with
    // '\r\n'.
    for (size_t i = 1; i <= n; ++i) {
      (*h)->record_input(bytes("cmd" + std::to_string(i) + "\r"));
      for (const auto& l : output) (*h)->record_output(bytes(l + "\r\n"));
    }
    (*h)->record_input(bytes(end));
  }
  // The user message of the last request the fake saw.
  std::string last_prompt() {
    auto seen = chat.seen();
    // Returns empty when no request was sent, so a later find fails instead of throwing.
    if (seen.empty()) return "";
    auto j = nlohmann::json::parse(seen.back().body);
    // The user message is taken as the second entry of messages.
    return j["messages"][1]["content"].get<std::string>();
  }
  std::string output_of(const std::string& sid) {
    std::lock_guard lk(shell.mu);
    std::string out;
    for (const auto& e : shell.events)
      if (e.name == "pty-data" && std::to_string(e.payload["id"].get<uint32_t>()) == sid) {
        auto bytes = b64::decode(e.payload["data"].get<std::string>());
        out.append(bytes->begin(), bytes->end());
      }
    return out;
  }
  bool wait_output(const std::string& sid, const std::string& want) {
    // Polls the whole accumulated output every 20 ms for up to 10 s.
    auto until = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < until) {
      if (output_of(sid).find(want) != std::string::npos) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  // output_of returns everything the session has printed, so then_wait_for must be text that has
  // not appeared yet, or the wait ends at once.
  bool type(const std::string& sid, std::string_view text, const std::string& then_wait_for) {
    auto r = call(app, "pty_write", {{"id", std::stoul(sid)}, {"data", b64::encode(text)}});
    if (!r.ok) return false;
    auto until = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < until) {
      if (output_of(sid).find(then_wait_for) != std::string::npos) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
};

}  // namespace

TEST_F(AiCommands, DisabledRefusesBeforeLookingAtTheSession) {
  // A default AiConfig counts as disabled. Both commands refuse with that text even for an invalid
  // session id, and the fake receives no request.
  use(AiConfig{});
  for (const char* cmd : {"ai_complete", "ai_explain"}) {
    auto r = call(app, cmd, {{"sessionId", "not an id"}, {"command", "ls"}, {"shellType", nullptr}});
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.value, "AI 未启用，请在设置中配置 LLM 提供者");
  }
  EXPECT_TRUE(chat.seen().empty());
}

TEST_F(AiCommands, SessionRefusals) {
  struct Case {
    const char* id;
    const char* text;
  } cases[] = {{"abc", "无效的会话 ID"}, {"77", "PTY 会话不存在"}, {"00000000-0000-4000-8000-000000000000", "SSH 会话不存在"}};
  for (auto c : cases) {
    EXPECT_EQ(call(app, "ai_complete", {{"sessionId", c.id}, {"command", ""}}).value, c.text);
    EXPECT_EQ(call(app, "ai_explain", {{"sessionId", c.id}}).value, c.text);
  }
  // A call without command fails with an error text that names the missing field.
  auto missing = call(app, "ai_complete", {{"sessionId", "1"}});
  EXPECT_FALSE(missing.ok);
  EXPECT_NE(missing.value.get<std::string>().find("command"), std::string::npos);
}

TEST_F(AiCommands, CompleteSendsTheLastTenBlocksAndTrimsTheReply) {
  auto sid = spawn();
  // Of 25 blocks only cmd16 to cmd25 reach the prompt, renumbered 1 to 10 (i - 15). The last block
  // is closed with Ctrl-C, so the exit code is 130, and Recent output shows only the last block's
  // two lines.
  add_blocks(sid, 25, {"line a", "line b"});
  auto r = call(app, "ai_complete", {{"sessionId", sid}, {"command", "$ git sta  "}, {"shellType", nullptr}});
  ASSERT_TRUE(r.ok) << r.value.dump();
  EXPECT_EQ(r.value, "ls -la");
  // The command keeps its '$ ' and loses only its trailing spaces.
  std::string want = "Shell: bash\nWorking directory: (unknown)\nLast command: $ git sta\nExit code: 130\n\nRecent history:\n";
  for (int i = 16; i <= 25; ++i) want += "  " + std::to_string(i - 15) + ". cmd" + std::to_string(i) + "\n";
  want += "\nRecent output:\n  line a\n  line b\n";
  EXPECT_NE(last_prompt().find(want), std::string::npos) << last_prompt();
}

TEST_F(AiCommands, CompleteWithoutFinishedBlocksStillAsks) {
  auto sid = spawn();
  // With no finished block, the exit code is '(unknown)' and the given shellType is used as is.
  auto r = call(app, "ai_complete", {{"sessionId", sid}, {"command", ""}, {"shellType", "zsh"}});
  ASSERT_TRUE(r.ok) << r.value.dump();
  EXPECT_NE(last_prompt().find("Shell: zsh\nWorking directory: (unknown)\nLast command: \nExit code: (unknown)\n\nSuggested"),
            std::string::npos)
      << last_prompt();
  // ai_explain needs a finished block, so here it refuses where ai_complete still asked.
  EXPECT_EQ(call(app, "ai_explain", {{"sessionId", sid}}).value, "没有可解释的命令块");
}

TEST_F(AiCommands, ExplainTakesTheLastFinishedBlock) {
  auto sid = spawn();
  // '\r' closes cmd2 with exit 0 and opens a new block, so cmd2 is the last finished block.
  add_blocks(sid, 2, {"ls: cannot access 'x': No such file or directory"}, "\r");
  auto r = call(app, "ai_explain", {{"sessionId", sid}, {"shellType", ""}});
  ASSERT_TRUE(r.ok) << r.value.dump();
  EXPECT_NE(last_prompt().find("Shell: \nWorking directory: (unknown)\nLast command: cmd2\nExit code: 0\n\nRecent output:\n"
                               "  ls: cannot access 'x': No such file or directory\n\nExplanation:"),
            std::string::npos)
      << last_prompt();
  // The explain prompt carries no history section.
  EXPECT_EQ(last_prompt().find("Recent history"), std::string::npos);

  // One more block closed with Ctrl-C becomes the last finished one, with exit code 130.
  add_blocks(sid, 1);
  ASSERT_TRUE(call(app, "ai_explain", {{"sessionId", sid}}).ok);
  EXPECT_NE(last_prompt().find("Exit code: 130\n"), std::string::npos);
}

TEST_F(AiCommands, ProviderErrorsReachThePageInEnglish) {
  FakeChat failing([](const FakeChat::Seen&) { return FakeChat::Answer{404, "model \"m\" not found"}; });
  AiConfig cfg;
  cfg.provider_type = AiProviderType::Ollama;
  cfg.base_url = failing.base();
  use(cfg);
  auto sid = spawn();
  auto r = call(app, "ai_complete", {{"sessionId", sid}, {"command", "x"}});
  EXPECT_FALSE(r.ok);
  // The provider's status and body come back unchanged as the command's error.
  EXPECT_EQ(r.value, "provider returned HTTP 404: model \"m\" not found");
}

// The open block ("echo three") is not read; the terminal's echo of a line is part of its output.
TEST_F(AiCommands, RealTerminalBlocksReachThePrompt) {
  auto sid = spawn();
  // Empty text only waits for the shell's first prompt.
  ASSERT_TRUE(type(sid, "", "$ "));
  ASSERT_TRUE(type(sid, "echo one-$((1+1))\r", "one-2"));
  ASSERT_TRUE(type(sid, "echo three\r", "three\r\n"));
  ASSERT_TRUE(call(app, "ai_complete", {{"sessionId", sid}, {"command", "$ "}}).ok);
  // History holds the line as typed, while the output shows both the terminal's echo of that line
  // and the expanded result one-2.
  EXPECT_NE(last_prompt().find("\nRecent history:\n  1. echo one-$((1+1))\n\nRecent output:\n  echo one-$((1+1))\n  one-2\n"), std::string::npos)
      << last_prompt();
  EXPECT_EQ(last_prompt().find("three"), std::string::npos);
}

// The prompt is quoted apart on the command line, so its echo does not count as the prompt itself.
TEST_F(AiCommands, APasswordTypedWithoutEchoNeverLeaves) {
  auto sid = spawn();
  // got-14 is the length of 'hunter2-secret' (7 + 1 + 6 characters), which shows the read took the
  // secret while echo was off.
  ASSERT_TRUE(type(sid, "stty -echo; printf 'Pass''word: '; read PW; stty echo; echo; echo got-${#PW}\r", "Password: "));
  ASSERT_TRUE(type(sid, "hunter2-secret\r", "got-14"));
  ASSERT_TRUE(type(sid, "echo after\r", "after\r\n"));
  // The stored blocks are checked as well as the outgoing requests.
  EXPECT_EQ(call(app, "block_list", {{"sessionId", sid}}).value.dump().find("hunter2"), std::string::npos);
  ASSERT_TRUE(call(app, "ai_complete", {{"sessionId", sid}, {"command", "$ "}}).ok);
  ASSERT_TRUE(call(app, "ai_explain", {{"sessionId", sid}}).ok);
  // Every request the fake received, from both commands, is searched for the secret.
  for (const auto& s : chat.seen()) EXPECT_EQ(s.body.find("hunter2"), std::string::npos) << s.body;
}
