/*
 * Checks, string for string, the prompt text built from an AiContext. This covers the fixed leads
 * and their byte lengths, and the four header lines with "(unknown)" for a missing working
 * directory or exit code. It also covers trimming of the last command, history cut to the last ten
 * entries numbered by original position, and output cut to the first forty lines plus a count of
 * the rest. Expected strings are written out in full, so any change in wording, spacing or block
 * order fails a test.
 */
#include <gtest/gtest.h>

#include "ai/context.hpp"

using namespace corvane;

namespace {

// These copy the leads that the two prompt builders put before the context. The first test pins
// their byte lengths.
const std::string kLead =
    "Suggest the single most useful next command the user should run, given the context below. Reply with ONLY "
    "the command \xE2\x80\x94 no markdown, no explanation.\n\n";
const std::string kExplainLead =
    "The last command failed. Explain concisely what went wrong and suggest how to fix it.\n\n";

// Gives prefix+"1" through prefix+to_string(n), and an empty list when n is 0.
std::vector<std::string> numbered(size_t n, const std::string& prefix) {
  std::vector<std::string> v;
  for (size_t i = 1; i <= n; ++i) v.push_back(prefix + std::to_string(i));
  return v;
}

// Starting from an empty string, the result is the context block alone, with no lead and no
// closing line.
std::string rendered(const AiContext& c) {
  std::string s;
  render_ai_context(c, s);
  return s;
}

}  // namespace

TEST(AiContext, FixedTextsHaveTheirExactLengths) {
  // Lengths count bytes, so a multibyte character counts once per byte.
  EXPECT_EQ(DEFAULT_SYSTEM_PROMPT.size(), 200u);
  EXPECT_EQ(DEFAULT_SYSTEM_PROMPT.substr(DEFAULT_SYSTEM_PROMPT.size() - 46),
            "command \xE2\x80\x94 no markdown fences, no commentary.");
  EXPECT_EQ(kLead.size(), 152u);
  EXPECT_EQ(kExplainLead.size(), 87u);
}

TEST(AiContext, EmptyContextIsFourLinesThenTheTail) {
  AiContext c;
  c.shell = "bash";
  // Only spaces and tabs at the ends are trimmed. The empty cwd and the unset exit code both print
  // as "(unknown)".
  c.last_command = "  git sttaus \t";
  EXPECT_EQ(build_suggest_prompt(c), kLead +
                                         "Shell: bash\n"
                                         "Working directory: (unknown)\n"
                                         "Last command: git sttaus\n"
                                         "Exit code: (unknown)\n"
                                         "\nSuggested next command:");
  c.cwd = "/srv";
  // Exit code 0 is printed as a value, not treated as missing.
  c.exit_code = 0;
  EXPECT_EQ(build_explain_prompt(c), kExplainLead +
                                         "Shell: bash\n"
                                         "Working directory: /srv\n"
                                         "Last command: git sttaus\n"
                                         "Exit code: 0\n"
                                         "\nExplanation:");
}

TEST(AiContext, BlankFieldsAndUnsignedExitCode) {
  AiContext c;
  c.last_command = " \xE3\x80\x80\xC2\xA0 ";  // ideographic space, no-break space
  // The exit code is unsigned 32-bit, so -1 prints as 4294967295.
  c.exit_code = static_cast<uint32_t>(-1);
  EXPECT_EQ(rendered(c), "Shell: \nWorking directory: (unknown)\nLast command: \nExit code: 4294967295\n");
}

TEST(AiContext, HistoryKeepsTheLastTenNumberedByPosition) {
  struct Case {
    size_t n;
    size_t first;
  } cases[] = {{3, 1}, {10, 1}, {12, 3}, {25, 16}};
  for (auto [n, first] : cases) {
    AiContext c;
    c.history = numbered(n, "  cmd");
    std::string want = "Shell: \nWorking directory: (unknown)\nLast command: \nExit code: (unknown)\n\nRecent history:\n";
    for (size_t i = first; i <= n; ++i) want += "  " + std::to_string(i) + ". cmd" + std::to_string(i) + "\n";
    EXPECT_EQ(rendered(c), want) << n;
  }
}

TEST(AiContext, OutputKeepsTheFirstFortyLinesAndCountsTheRest) {
  struct Case {
    size_t n;
    const char* note;
  } cases[] = {{1, nullptr}, {40, nullptr}, {41, "  ... (1 more lines truncated)\n"},
               {1000, "  ... (960 more lines truncated)\n"}};
  for (auto [n, note] : cases) {
    AiContext c;
    c.exit_code = 2;
    c.output = numbered(n, " out ");
    std::string want = "Shell: \nWorking directory: (unknown)\nLast command: \nExit code: 2\n\nRecent output:\n";
    for (size_t i = 1; i <= std::min<size_t>(n, 40); ++i) want += "   out " + std::to_string(i) + "\n";
    if (note) want += note;
    EXPECT_EQ(rendered(c), want) << n;
  }
}

TEST(AiContext, HistoryThenOutputInOnePrompt) {
  AiContext c;
  c.shell = "zsh";
  c.cwd = "/home/u";
  c.last_command = "make";
  c.exit_code = 130;
  c.history = {"cd src", "make"};
  c.output = {"cc -c a.c", "^C"};
  EXPECT_EQ(build_explain_prompt(c), kExplainLead +
                                         "Shell: zsh\nWorking directory: /home/u\nLast command: make\nExit code: 130\n"
                                         "\nRecent history:\n  1. cd src\n  2. make\n"
                                         "\nRecent output:\n  cc -c a.c\n  ^C\n"
                                         "\nExplanation:");
}

TEST(AiContext, SystemMessageRule) {
  // nullopt selects the default prompt, an empty string gives an empty message, and given text is
  // returned untrimmed.
  EXPECT_EQ(ai_system_message(std::nullopt), DEFAULT_SYSTEM_PROMPT);
  EXPECT_EQ(ai_system_message(std::string()), "");
  EXPECT_EQ(ai_system_message(std::string("  be brief ")), "  be brief ");
}

TEST(AiContext, TrimUnicodeSpace) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {" \t\r\n", ""},
      {"\xE2\x80\xA8ls\xE2\x80\xA9", "ls"},       // line and paragraph separators
      {"\xC2\x85x\xE3\x80\x80", "x"},             // NEL, ideographic space
      {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},         // zero-width space is not white space
      {"a b", "a b"},
      {"x\x80", "x\x80"},                         // a stray byte stays
  };
  // Only white-space code points at either end are removed; a zero-width space and an invalid byte
  // are kept.
  for (const auto& c : cases) EXPECT_EQ(trim_unicode_space(c.in), c.out) << c.in;
}
