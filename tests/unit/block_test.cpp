/*
 * Tests the tracker that turns keystrokes sent to a terminal into command blocks and files printed
 * output under the open block. track_typed_input edits the typed line; on Enter it closes any open
 * block with exit code 0 and opens a new one whose command is that line. Ctrl-C closes the open
 * block with 130 and Ctrl-D with 0. append_block_output records output only while a block is open,
 * BlockOutput keeps a head of lines plus a byte-bounded tail, and the store keeps at most
 * MAX_BLOCKS closed blocks. Further tests cover search, the JSON form of a block and the UTF-8
 * helpers.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/utf8.hpp"
#include "core/block.hpp"

using namespace corvane;

namespace {

// Views the string's bytes without copying, so the string must outlive the returned span.
std::span<const uint8_t> bytes_of(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// Pairs the typed-line state with the block store, as one terminal session holds them.
struct Session {
  SharedLine line;
  SharedBlocks blocks;
  void type(std::string_view s) { track_typed_input(line, blocks, bytes_of(s)); }
  // Holds the blocks mutex around the append, matching how the shared store is guarded elsewhere
  // in these tests.
  void print(std::string_view s) {
    std::lock_guard lk(blocks.mu);
    append_block_output(blocks.store, s);
  }
  std::vector<std::pair<std::string, int32_t>> closed() {
    std::vector<std::pair<std::string, int32_t>> out;
    // A closed block with no exit code shows up as -999, which no case expects.
    for (const auto& b : blocks.store.blocks) out.emplace_back(b.command, b.exit_code.value_or(-999));
    return out;
  }
};

using Closed = std::vector<std::pair<std::string, int32_t>>;

}  // namespace

// The typed line stays out of the command only when it looks hidden. That is the case when the
// carrier reports echo off, or when nothing echoed back and the first character came more than
// kSilentLineMs before Enter. Fast typing with no echo, as in a paste, still counts as a command.
TEST(TypedInputTracker, LinesTypedAtAHiddenPromptRecordNoCommand) {
  // Each case: an open block "sudo ls" printed "Password: ", then a line is typed and Enter pressed.
  struct Case {
    const char* name;
    bool echoed;     // output came back after the first character
    bool long_ago;   // the first character was typed past the silence limit
    bool hidden;     // the carrier says echo is off in line mode
    bool recorded;
  } cases[] = {
      {"typed slowly, nothing echoed", false, true, false, false},
      {"carrier says hidden", true, false, true, false},
      {"typed slowly, echoed", true, true, false, true},
      {"pasted in one go", false, false, false, true},
  };
  for (const auto& c : cases) {
    Session s;
    s.type("sudo ls\r");
    s.print("Password: ");
    // The secret is sent without Enter, so the echo flag and start time can be set before the line
    // ends.
    track_typed_input(s.line, s.blocks, bytes_of("hunter2"), c.hidden);
    if (c.echoed) s.line.output_seen = true;
    // Moving the start back by twice the limit puts the first keystroke well past the silence
    // threshold.
    if (c.long_ago) s.line.started_ms -= 2 * kSilentLineMs;
    track_typed_input(s.line, s.blocks, bytes_of("\r"), c.hidden);
    s.print("file-a\n");
    std::lock_guard lk(s.blocks.mu);
    const auto& store = s.blocks.store;
    ASSERT_TRUE(store.current) << c.name;
    if (c.recorded) {
      EXPECT_EQ(store.current->command, "hunter2") << c.name;
    } else {
      // A hidden line neither closes "sudo ls" nor opens a block, so the later output joins the
      // prompt in the block that asked.
      EXPECT_EQ(store.current->command, "sudo ls") << c.name << ": the output stays in the block that asked";
      EXPECT_EQ(store.current->output.lines(), (std::vector<std::string>{"Password: ", "file-a"})) << c.name;
      EXPECT_TRUE(store.blocks.empty()) << c.name;
    }
    // In every case Enter clears the typed line.
    EXPECT_TRUE(s.line.text.empty()) << c.name;
  }
}

TEST(TypedInputTracker, FollowsKeystrokes) {
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    std::string line;                    // the typed line afterwards
    std::optional<std::string> current;  // the open block's command
    Closed closed;
  };
  // By the cases: one backspace removes a whole UTF-8 character, and CSI, SS3 and OSC sequences
  // are swallowed whole within a chunk. An SS3 cut at a chunk end does not swallow the next
  // chunk's first character. Bracketed-paste markers are dropped, but a CR inside the paste still
  // acts as Enter. Tab, other C0 controls and the C1 control shown are dropped, and an invalid
  // byte becomes U+FFFD.
  const std::vector<Case> cases = {
      {"enter opens a block", {"ls\r"}, "", "ls", {}},
      {"line feed is enter too", {"ls\n"}, "", "ls", {}},
      {"delete edits the line", {"lx\x7fs\r"}, "", "ls", {}},
      {"backspace on empty line", {"\x08\x7f"}, "", std::nullopt, {}},
      {"one backspace removes a two-byte char", {"a\xc3\xa9\x08"}, "a", std::nullopt, {}},
      {"CR LF closes at once and opens an empty block", {"ls\r\n"}, "", "", {{"ls", 0}}},
      {"enter on an empty line", {"ls\r", "\r"}, "", "", {{"ls", 0}}},
      {"ctrl-c closes with 130 and drops the typed text", {"sleep 9\r", "abc\x03"}, "", std::nullopt, {{"sleep 9", 130}}},
      {"ctrl-d closes with 0", {"cat\r", "\x04"}, "", std::nullopt, {{"cat", 0}}},
      {"ctrl-c without a block", {"abc\x03"}, "", std::nullopt, {}},
      {"arrow key adds nothing", {"\x1b[A"}, "", std::nullopt, {}},
      {"delete key then a command in one chunk", {"\x1b[3~ls\r"}, "", "ls", {}},
      {"delete key then a command in two chunks", {"\x1b[3~", "ls\r"}, "", "ls", {}},
      {"bracketed paste keeps every letter", {"\x1b[200~ls -la\x1b[201~"}, "ls -la", std::nullopt, {}},
      {"bracketed paste of two lines", {"\x1b[200~pwd\rls\x1b[201~"}, "ls", "pwd", {}},
      {"SS3 takes one character", {"\x1bOAx", "\x1bO", "Hy"}, "xHy", std::nullopt, {}},
      {"OSC ends at BEL", {"\x1b]0;title\x07ls"}, "ls", std::nullopt, {}},
      {"OSC ends at ST", {"\x1b]0;t\x1b\\ls"}, "ls", std::nullopt, {}},
      {"CSI with parameters", {"a\x1b[1;5Cb"}, "ab", std::nullopt, {}},
      {"alt+key is a pair", {"\x1b" "bls"}, "ls", std::nullopt, {}},
      {"a lone escape at the end carries nothing over", {"\x1b", "ls"}, "ls", std::nullopt, {}},
      {"tab is dropped", {"ls\t"}, "ls", std::nullopt, {}},
      {"other controls are dropped", {"a\x01\x07\x1c\xc2\x85" "b"}, "ab", std::nullopt, {}},
      {"invalid byte becomes U+FFFD", {"\xff"}, "\xef\xbf\xbd", std::nullopt, {}},
      {"non-ASCII text", {"echo \xe4\xbd\xa0\xe5\xa5\xbd\r"}, "", "echo \xe4\xbd\xa0\xe5\xa5\xbd", {}},
  };
  // Each case starts from a fresh Session, so no line or block state carries between cases.
  for (const auto& c : cases) {
    Session s;
    for (const auto& ch : c.chunks) s.type(ch);
    EXPECT_EQ(s.line.text, c.line) << c.name;
    ASSERT_EQ(s.blocks.store.current.has_value(), c.current.has_value()) << c.name;
    if (c.current) {
      EXPECT_EQ(s.blocks.store.current->command, *c.current) << c.name;
      // An open block has no end time and no exit code yet, but already has a start time.
      EXPECT_EQ(s.blocks.store.current->ended_at, 0u) << c.name;
      EXPECT_FALSE(s.blocks.store.current->exit_code) << c.name;
      EXPECT_GT(s.blocks.store.current->started_at, 0u) << c.name;
    }
    EXPECT_EQ(s.closed(), c.closed) << c.name;
    // Closing never records an end before the start.
    for (const auto& b : s.blocks.store.blocks) EXPECT_GE(b.ended_at, b.started_at) << c.name;
  }
}

// Each chunk is split on LF and trailing CRs are trimmed from each line, while a CR inside a line
// stays. An empty chunk or a lone LF gives one empty line, and a line cut across chunks is stored
// as two lines.
TEST(OutputRecorder, SplitsChunksIntoLines) {
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {"CR LF lines", {"ls\r\nfile1\r\n"}, {"ls", "file1"}},
      {"empty line between", {"a\n\nb"}, {"a", "", "b"}},
      {"lone LF", {"\n"}, {""}},
      {"empty chunk", {""}, {""}},
      {"trailing CRs removed", {"abc\r\r\n"}, {"abc"}},
      {"inner CR stays", {"50%\r80%"}, {"50%\r80%"}},
      {"no joining across chunks", {"hel", "lo\n"}, {"hel", "lo"}},
  };
  for (const auto& c : cases) {
    Session s;
    // Output is recorded only while a block is open, so one is opened first.
    s.type("cmd\r");
    for (const auto& ch : c.chunks) s.print(ch);
    EXPECT_EQ(s.blocks.store.current->output.lines(), c.lines) << c.name;
  }
}

// Output printed before the first Enter, and after Ctrl-C closes the block, is discarded.
TEST(OutputRecorder, RecordsOnlyWhileABlockIsOpen) {
  Session s;
  s.print("banner\n");
  s.type("ls\r");
  s.print("a\n");
  s.type("\x03");
  s.print("after ctrl-c\n");
  s.type("pwd\r");
  s.print("/home\n");
  ASSERT_EQ(s.blocks.store.blocks.size(), 1u);
  EXPECT_EQ(s.blocks.store.blocks[0].output.lines(), std::vector<std::string>{"a"});
  EXPECT_EQ(s.blocks.store.current->output.lines(), std::vector<std::string>{"/home"});
}

// The 1001 Enters open c0 to c1000, and each Enter closes the block before it. Ctrl-D then closes
// c1000, giving 1001 closed blocks, so the oldest, c0, is evicted to stay at MAX_BLOCKS.
TEST(BlockStore, KeepsTheLatestThousandClosedBlocks) {
  Session s;
  for (int i = 0; i < 1001; ++i) s.type("c" + std::to_string(i) + "\r");
  s.type("\x04");
  ASSERT_EQ(s.blocks.store.blocks.size(), MAX_BLOCKS);
  EXPECT_EQ(s.blocks.store.blocks.front().command, "c1");
  EXPECT_EQ(s.blocks.store.blocks.back().command, "c1000");
  // With no block open, finish_current_block returns an empty result and the store is unchanged.
  EXPECT_FALSE(finish_current_block(s.blocks.store, 0));
  EXPECT_EQ(s.blocks.store.blocks.size(), MAX_BLOCKS);
  s.type("x\r");
  auto open_id = s.blocks.store.current->id;
  // It returns the id of the block it closed and stores the given exit code.
  EXPECT_EQ(finish_current_block(s.blocks.store, 7), open_id);
  EXPECT_EQ(s.blocks.store.blocks.back().exit_code, 7);
}

// Prints 200000 lines in chunks of just over 8000 bytes. The output must keep the first kHeadLines
// lines exactly, then a tail of whole lines from the very end whose size is at least kTailBytes
// and under 64 bytes beyond it. Every line in between is counted as dropped.
TEST(BlockOutput, KeepsHeadAndTailOfAFlood) {
  Session s;
  s.type("yes\r");
  const int total = 200000;
  std::string chunk;
  for (int i = 0; i < total; ++i) {
    chunk += "line" + std::to_string(i) + "\r\n";
    if (chunk.size() > 8000) {
      s.print(chunk);
      chunk.clear();
    }
  }
  if (!chunk.empty()) s.print(chunk);
  const BlockOutput& out = s.blocks.store.current->output;
  auto lines = out.lines();
  ASSERT_GT(lines.size(), BlockOutput::kHeadLines);
  for (size_t i = 0; i < BlockOutput::kHeadLines; ++i) ASSERT_EQ(lines[i], "line" + std::to_string(i));
  // Each kept tail line is counted with one extra byte for its line break.
  size_t tail_bytes = 0;
  for (size_t i = BlockOutput::kHeadLines; i < lines.size(); ++i) tail_bytes += lines[i].size() + 1;
  EXPECT_GE(tail_bytes, BlockOutput::kTailBytes);
  EXPECT_LT(tail_bytes, BlockOutput::kTailBytes + 64);
  // The tail is the exact end of the output, and the count says how much is missing.
  for (size_t k = 0; k < lines.size() - BlockOutput::kHeadLines; ++k)
    ASSERT_EQ(lines[lines.size() - 1 - k], "line" + std::to_string(total - 1 - k));
  // Kept lines plus dropped lines equal the number printed, so no line is lost or counted twice.
  EXPECT_EQ(out.dropped() + lines.size(), static_cast<uint64_t>(total));

  s.type("\x03");
  auto j = block_to_json(s.blocks.store.blocks.back());
  // The JSON output has one element more than the stored lines: a note for the dropped lines sits
  // right after the head. The indexes checked imply a head of 200 lines.
  ASSERT_EQ(j["output"].size(), lines.size() + 1);
  EXPECT_EQ(j["output"][199], "line199");
  EXPECT_EQ(j["output"][200], dropped_lines_note(out.dropped()));
  EXPECT_EQ(j["output"].back(), "line" + std::to_string(total - 1));
}

// A thousand short lines stay within both limits, so all are kept and nothing is dropped.
TEST(BlockOutput, NormalOutputIsKeptWhole) {
  Session s;
  s.type("ls\r");
  std::vector<std::string> want;
  for (int i = 0; i < 1000; ++i) {
    want.push_back("file" + std::to_string(i));
    s.print(want.back() + "\n");
  }
  EXPECT_EQ(s.blocks.store.current->output.lines(), want);
  EXPECT_EQ(s.blocks.store.current->output.dropped(), 0u);
}

// Matching uses full Unicode lower-casing and tests the command and each output line on its own. A
// query spanning two lines never matches, and an empty query always does.
TEST(BlockSearch, MatchesWithFullUnicodeLowerCasing) {
  Block b;
  b.command = "ls -la";
  b.output.push("\xd0\x9e\xd0\xa2\xd0\xa7\xd0\x81\xd0\xa2.txt");  // ОТЧЁТ.txt
  b.output.push("\xe2\x84\xaa" "elvin");                          // KELVIN SIGN + "elvin"
  b.output.push("first half");
  b.output.push("second half");
  struct Case {
    const char* query;
    bool hit;
  };
  const std::vector<Case> cases = {
      {"LS", true},
      {"", true},
      {"\xd0\xbe\xd1\x82\xd1\x87\xd1\x91\xd1\x82", true},  // отчёт
      {"KELVIN", true},                                    // U+212A lower-cases to ASCII k
      {"half\nsecond", false},                             // never across lines
      {"SECOND HALF", true},
      {"nothing", false},
  };
  // Each query goes through lower_text first, because block_matches_query is given an already
  // lowered query.
  for (const auto& c : cases) EXPECT_EQ(block_matches_query(b, lower_text(c.query)), c.hit) << c.query;
  EXPECT_EQ(lower_text("\xc3\x84PFEL"), "\xc3\xa4pfel");
}

// Keys keep insertion order. While the block is open, id is a 36-character string, cwd is null,
// ended_at is 0 and exit_code is null.
TEST(BlockJson, HasSevenKeysInOrder) {
  Session s;
  s.type("false\r");
  s.print("x\n");
  auto open = block_to_json(*s.blocks.store.current);
  std::vector<std::string> keys;
  for (auto it = open.begin(); it != open.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "command", "cwd", "started_at", "ended_at", "exit_code", "output"}));
  EXPECT_EQ(open["id"].get<std::string>().size(), 36u);
  EXPECT_TRUE(open["cwd"].is_null());
  EXPECT_EQ(open["ended_at"], 0);
  EXPECT_TRUE(open["exit_code"].is_null());
  EXPECT_EQ(open["output"], nlohmann::ordered_json::array({"x"}));
  finish_current_block(s.blocks.store, -1);
  auto closed = block_to_json(s.blocks.store.blocks.back());
  // An exit code of -1 is written as 4294967295, so the code is serialised as an unsigned 32-bit
  // value.
  EXPECT_EQ(closed["exit_code"].dump(), "4294967295");
}

TEST(Utf8, ValidityAndLossyDecoding) {
  struct Case {
    std::string bytes;
    bool valid;
  };
  // The invalid cases are a lone lead byte, a lone continuation byte, an overlong encoding, an
  // encoded surrogate, a code point above U+10FFFF and a truncated three-byte sequence.
  const std::vector<Case> cases = {
      {"plain", true},          {"\xc3\xa9", true},         {"\xf0\x9f\x98\x80", true},
      {"\xc3", false},          {"\xa9", false},            {"\xc0\xaf", false},
      {"\xed\xa0\x80", false},  {"\xf4\x90\x80\x80", false}, {"\xe4\xbd", false},
  };
  for (const auto& c : cases) EXPECT_EQ(utf8_valid(bytes_of(c.bytes)), c.valid) << testing::PrintToString(c.bytes);
  // A truncated sequence becomes a single replacement, and decoding resumes at the byte that broke
  // it.
  EXPECT_EQ(utf8_decode_lossy(bytes_of("\xe2\x82" "A")), U"\uFFFD" U"A");
  EXPECT_EQ(utf8_decode_lossy(bytes_of("\xc3\xa9\xff")), U"\u00E9\uFFFD");
}

// Per the cases, a cut but otherwise valid prefix is replaced once. Bytes that can never start a
// valid sequence, such as a surrogate's, are replaced one each. Embedded NUL bytes pass through
// unchanged.
TEST(Utf8, LossyTextReplacesEachMaximalInvalidPrefix) {
  const std::string R = "\xEF\xBF\xBD";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"\xE6\x97\xA5 ok", "\xE6\x97\xA5 ok"},            // valid text is kept as it is
      {"ok\xFF\xC3(\xE2\x82", "ok" + R + R + "(" + R},    // stray byte, cut sequence, truncated end
      {"ok\xe4\xb8", "ok" + R},                           // a truncated prefix is one replacement
      {"\xED\xA0\x80", R + R + R},                        // a surrogate is invalid byte by byte
      {"bad\xff\xfe", "bad" + R + R},
      {"\xF0\x9F\x98", R},
      {std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(utf8_lossy(in), out) << testing::PrintToString(in);
}
