// The session record both kinds of terminal share, over a carrier that only notes what reaches it.
#include <gtest/gtest.h>

#include "core/terminal_session.hpp"

namespace corvane {
namespace {

std::vector<uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

struct NotingIo final : TerminalIo {
  SessionBlocks* blocks = nullptr;
  std::vector<std::string> calls;
  bool refuse = false;
  void write(std::vector<uint8_t> bytes, WriteDone done) override {
    // The typed line is in the record before the bytes leave.
    auto cur = blocks->current();
    calls.push_back("write " + std::string(bytes.begin(), bytes.end()) + " [" + (cur ? cur->command : "-") + "]");
    done(refuse ? fail("会话已关闭") : Result<void>{});
  }
  Result<void> resize(uint16_t cols, uint16_t rows) override {
    calls.push_back("resize " + std::to_string(cols) + "x" + std::to_string(rows));
    return {};
  }
  void close() override {
    calls.push_back(std::string("close [") + (blocks->current() ? "open" : "-") + "]");
  }
};

TEST(TerminalSession, RecordsBeforeTheCarrierActs) {
  auto io = std::make_shared<NotingIo>();
  TerminalSession s(io);
  io->blocks = &s.blocks();
  std::vector<std::string> outcomes;
  auto note = [&](Result<void> r) { outcomes.push_back(r ? "ok" : r.error().message()); };

  s.write(bytes_of("ls\r"), note);
  s.blocks().record_output(bytes_of("a\r\nb\r\n"));
  s.blocks().record_output(std::vector<uint8_t>{0xff, '\n'});  // not UTF-8: left out
  ASSERT_TRUE(s.resize(100, 30));
  io->refuse = true;
  s.write(bytes_of("pwd\r"), note);  // counts even when the carrier refuses it
  s.close();

  EXPECT_EQ(io->calls, (std::vector<std::string>{"write ls\r [ls]", "resize 100x30", "write pwd\r [pwd]", "close [-]"}));
  EXPECT_EQ(outcomes, (std::vector<std::string>{"ok", "会话已关闭"}));
  auto closed = s.blocks().last(10);
  ASSERT_EQ(closed.size(), 2u);
  EXPECT_EQ(closed[0].command, "ls");
  EXPECT_EQ(closed[0].output.lines(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(closed[1].command, "pwd");
  EXPECT_EQ(closed[1].exit_code, 0);  // closed by the session's end
  EXPECT_EQ(s.blocks().last(1).size(), 1u);
  EXPECT_EQ(s.blocks().matching(lower_text("PW")).size(), 1u);
  EXPECT_FALSE(s.blocks().current());
}

}  // namespace
}  // namespace corvane
