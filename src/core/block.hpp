// Command blocks: each line typed into a terminal session with the output that followed it.
// Built from the session's two directions of traffic alone (typed input and printed output).
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/uuid.hpp"

namespace corvane {

inline constexpr size_t MAX_BLOCKS = 1000;

// A block's output lines. A command such as `yes` or `tail -f` must not exhaust memory, so only the
// first kHeadLines lines and at least the last kTailBytes of the rest are kept, with a count of the
// lines dropped between them. The tail lives in one buffer so that many short lines stay cheap.
class BlockOutput {
 public:
  static constexpr size_t kHeadLines = 200;
  static constexpr size_t kTailBytes = 64 * 1024;

  void push(std::string_view line);  // a line never holds '\n'

  size_t size() const { return head_.size() + tail_lines_; }  // lines kept
  bool empty() const { return size() == 0; }
  uint64_t dropped() const { return dropped_; }  // lines left out between head and tail

  // Calls f(std::string_view) for every kept line in order; stops early when f returns false.
  template <class F>
  void for_each(F&& f) const {
    for (const auto& l : head_)
      if (!call(f, l)) return;
    size_t pos = tail_start_;
    while (pos < tail_.size()) {
      size_t nl = tail_.find('\n', pos);
      if (!call(f, std::string_view(tail_).substr(pos, nl - pos))) return;
      pos = nl + 1;
    }
  }
  std::vector<std::string> lines() const;

 private:
  template <class F>
  static bool call(F& f, std::string_view l) {
    if constexpr (std::is_same_v<decltype(f(l)), bool>)
      return f(l);
    else {
      f(l);
      return true;
    }
  }

  std::vector<std::string> head_;
  std::string tail_;        // tail lines, each followed by '\n'
  size_t tail_start_ = 0;   // offset of the first kept tail line
  size_t tail_lines_ = 0;
  uint64_t dropped_ = 0;
};

struct Block {
  Uuid id;
  std::string command;
  std::optional<std::string> cwd;  // never known: always empty
  uint64_t started_at = 0;         // ms since 1970
  uint64_t ended_at = 0;           // 0 while open
  std::optional<int32_t> exit_code;
  BlockOutput output;
};

struct BlockStore {
  std::deque<Block> blocks;       // closed, oldest first
  std::optional<Block> current;   // the open block
  size_t max_blocks = MAX_BLOCKS;
};

// A session's store and typed line, each behind its own mutex (SessionBlocks in core/terminal_session.hpp
// holds them for a live session). Lock order: session map, then typed line, then store.
struct SharedBlocks {
  std::mutex mu;
  BlockStore store;
};
struct SharedLine {
  std::mutex mu;
  std::string text;  // what was typed since the last Enter, Ctrl-C or Ctrl-D (UTF-8)
  // For telling a line typed at a prompt that hides its input: when its first character was typed,
  // and whether any output came back since then (an echoing terminal prints what is typed).
  uint64_t started_ms = 0;
  bool output_seen = false;
};

// A line typed over at least this long without any output coming back was typed at a prompt that
// hides input (a password at sudo, passwd, su, read -s): it is not recorded as a command.
inline constexpr uint64_t kSilentLineMs = 500;

// Output side, on a locked store: adds one chunk's lines to the open block; nothing when none is open.
void append_block_output(BlockStore& store, std::string_view text);
// Closes the open block with `exit_code`, appends and trims; the closed block's id, or nothing.
std::optional<Uuid> finish_current_block(BlockStore& store, int32_t exit_code);
void trim_blocks(BlockStore& store);

// Input side: takes the typed line's lock, then the store's, and follows the keystrokes.
// `hidden`: the carrier knows the terminal is in line mode with echo off (a local terminal reads its
// mode); such a line, or one that stayed silent (see kSilentLineMs), records no command and its Enter
// keeps the open block.
void track_typed_input(SharedLine& line, SharedBlocks& blocks, std::span<const uint8_t> bytes, bool hidden = false);

// Full Unicode lower-casing (not ASCII only) of UTF-8 text.
std::string lower_text(std::string_view text);
// True when the lower-cased command or any one output line contains `lowered_query`.
bool block_matches_query(const Block& block, std::string_view lowered_query);

// The compact JSON form: id, command, cwd, started_at, ended_at, exit_code, output. When output lines
// were dropped, one line at the gap says how many.
nlohmann::ordered_json block_to_json(const Block& block);
std::string dropped_lines_note(uint64_t n);

// Strict UTF-8 check (no overlongs, surrogates or values above U+10FFFF).
bool utf8_valid(std::span<const uint8_t> bytes);
// Decodes UTF-8, each invalid sequence becoming U+FFFD.
std::u32string utf8_decode_lossy(std::span<const uint8_t> bytes);

}  // namespace corvane
