/*
 * Builds command blocks for a terminal session from its two streams of traffic. track_typed_input
 * decodes keystrokes, skips escape sequences and edits the typed line. It opens a block on Enter
 * and closes the open one on Ctrl-C or Ctrl-D. append_block_output splits printed output into
 * lines for the open block's BlockOutput, which keeps a head plus a byte-bounded tail. Closed
 * blocks go to the store's deque, trimmed from the oldest end. One strict UTF-8 decoder serves
 * validation and lossy decoding, search lower-cases with an ASCII shortcut before ICU, and
 * block_to_json puts a note where lines were dropped.
 */
#include "core/block.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>

#include "base/time.hpp"

namespace corvane {

// ---- output lines ----

void BlockOutput::push(std::string_view line) {
  // head_ never shrinks, so once one line has gone to the tail every later line goes there too and
  // the kept lines stay in order.
  if (head_.size() < kHeadLines && tail_lines_ == 0) {
    head_.emplace_back(line);
    return;
  }
  tail_.append(line);
  tail_.push_back('\n');
  ++tail_lines_;
  // Drop the oldest tail lines while what stays is still at least kTailBytes.
  while (tail_lines_ > 1) {
    // Length of the oldest kept tail line including its '\n'; with tail_ "ab\ncd\n" and
    // tail_start_ 0, find returns 2 and first is 3.
    size_t first = tail_.find('\n', tail_start_) + 1 - tail_start_;
    // The line is dropped only if at least kTailBytes would remain. With 65540 bytes kept and a
    // 10-byte oldest line, 65530 < 65536 stops the loop. The newest line is never dropped, even
    // when it alone exceeds kTailBytes.
    if (tail_.size() - tail_start_ - first < kTailBytes) break;
    tail_start_ += first;
    --tail_lines_;
    ++dropped_;
  }
  // Erasing the skipped prefix only when it passes 4096 bytes and over half the buffer spreads the
  // copy cost over many pushes; offsets restart at 0 afterwards.
  if (tail_start_ > 4096 && tail_start_ > tail_.size() / 2) {
    tail_.erase(0, tail_start_);
    tail_start_ = 0;
  }
}

// Copies every kept line, head then tail, in order.
std::vector<std::string> BlockOutput::lines() const {
  std::vector<std::string> out;
  out.reserve(size());
  for_each([&](std::string_view l) { out.emplace_back(l); });
  return out;
}

// ---- store ----

void append_block_output(BlockStore& store, std::string_view text) {
  // Output printed while no block is open is discarded.
  if (!store.current) return;
  // One trailing newline is removed, so "a\nb\n" pushes "a" and "b". An empty chunk or a lone "\n"
  // still pushes one empty line. Chunks are split on their own, so a line split across two chunks
  // becomes two lines.
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  BlockOutput& out = store.current->output;
  size_t pos = 0;
  for (;;) {
    size_t nl = text.find('\n', pos);
    // The last piece runs to the end of the chunk. Trailing carriage returns are stripped next, so
    // CRLF output gives the same lines as LF.
    std::string_view piece = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    while (!piece.empty() && piece.back() == '\r') piece.remove_suffix(1);
    out.push(piece);
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
}

// Drops the oldest closed blocks until at most max_blocks remain; a max_blocks of 0 empties the
// deque.
void trim_blocks(BlockStore& store) {
  while (store.blocks.size() > store.max_blocks) store.blocks.pop_front();
}

// Returns nullopt when no block is open. The id is returned even when trimming drops the block at
// once.
std::optional<Uuid> finish_current_block(BlockStore& store, int32_t exit_code) {
  if (!store.current) return std::nullopt;
  Block b = std::move(*store.current);
  // The optional is reset explicitly because moving out of *current leaves it engaged.
  store.current.reset();
  b.ended_at = unix_time_ms();
  b.exit_code = exit_code;
  Uuid id = b.id;
  store.blocks.push_back(std::move(b));
  trim_blocks(store);
  return id;
}

// ---- UTF-8 ----

namespace {

// U+FFFD, the Unicode replacement character.
constexpr char32_t kReplacement = 0xFFFD;

// Decodes one character at `i`; on an invalid sequence returns U+FFFD and skips its maximal valid prefix.
char32_t decode_one(std::span<const uint8_t> s, size_t& i, bool& bad) {
  // Requires i < s.size(). bad is only ever set, never cleared, so a caller sees whether any
  // sequence in the run failed.
  uint8_t b = s[i];
  if (b < 0x80) {
    ++i;
    return b;
  }
  size_t need;
  char32_t cp;
  // Allowed range of the next continuation byte; narrowed for the first continuation after E0, ED,
  // F0 or F4, then reset to 80..BF for the rest.
  uint8_t lo = 0x80, hi = 0xBF;
  // C0 and C1 are left out because they could only start overlong two-byte forms; stray
  // continuations 80..BF and F5..FF fall to the else branch.
  if (b >= 0xC2 && b <= 0xDF) {
    need = 1, cp = b & 0x1F;
  } else if (b >= 0xE0 && b <= 0xEF) {
    need = 2, cp = b & 0x0F;
    // E0 followed by A0 or more rules out overlong three-byte forms. ED limited to 9F rules out
    // surrogates: ED A0 80 would be U+D800 and is rejected.
    if (b == 0xE0) lo = 0xA0;
    if (b == 0xED) hi = 0x9F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    need = 3, cp = b & 0x07;
    // F0 followed by 90 or more rules out overlong four-byte forms; F4 capped at 8F keeps values
    // at or below U+10FFFF.
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;
  } else {
    // A bad lead byte consumes just itself.
    ++i;
    bad = true;
    return kReplacement;
  }
  ++i;
  for (size_t k = 0; k < need; ++k) {
    // On failure i is left at the offending byte. The maximal valid prefix becomes one U+FFFD and
    // that byte is decoded afresh: E2 82 41 gives U+FFFD then 'A'.
    if (i >= s.size() || s[i] < lo || s[i] > hi) {
      bad = true;
      return kReplacement;
    }
    // Six bits per continuation: E2 82 AC gives 0x2, then 0x82, then 0x20AC.
    cp = (cp << 6) | (s[i] & 0x3F);
    ++i;
    lo = 0x80, hi = 0xBF;
  }
  return cp;
}

// Byte count follows the value: one below 0x80, two below 0x800, three below 0x10000, else four;
// U+20AC gives E2 82 AC.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// Drops trailing continuation bytes and then the lead byte, removing one whole code point from
// valid UTF-8; an empty string stays empty.
void pop_last_char(std::string& s) {
  while (!s.empty() && (static_cast<uint8_t>(s.back()) & 0xC0) == 0x80) s.pop_back();
  if (!s.empty()) s.pop_back();
}

}  // namespace

// Stops at the first invalid sequence; ASCII bytes are stepped over without a call, and empty
// input is valid.
bool utf8_valid(std::span<const uint8_t> bytes) {
  bool bad = false;
  for (size_t i = 0; i < bytes.size() && !bad;) {
    if (bytes[i] < 0x80) {
      ++i;
      continue;
    }
    decode_one(bytes, i, bad);
  }
  return !bad;
}

// Every decoded character consumes at least one byte, so bytes.size() bounds the output length.
std::u32string utf8_decode_lossy(std::span<const uint8_t> bytes) {
  std::u32string out;
  out.reserve(bytes.size());
  bool bad = false;
  for (size_t i = 0; i < bytes.size();) out.push_back(decode_one(bytes, i, bad));
  return out;
}

// ---- typed input ----

namespace {

// Escape sequences are skipped whole so that their bytes never reach the typed line: CSI ends at a
// final byte 0x40-0x7E (arrows, Delete, bracketed-paste marks), SS3 takes one character, OSC and the
// other string sequences end at BEL or ST, ESC plus intermediates ends at its final, and ESC with any
// other character (Alt+key) is a pair. Nothing carries over to the next chunk.
enum class Esc { None, Start, Csi, Ss3, Intermediate, String, StringEsc };

void enter(SharedLine& line, BlockStore& store, bool hidden) {
  // A non-empty line counts as silent when nothing was printed since its first character and at
  // least kSilentLineMs passed. With started_ms 1000 and Enter at 1600, 600 >= 500 makes it
  // silent.
  bool silent = !line.text.empty() && !line.output_seen && unix_time_ms() - line.started_ms >= kSilentLineMs;
  if (hidden || silent) {
    // Wipe what was typed: it may be a password.
    std::fill(line.text.begin(), line.text.end(), '\0');
    line.text.clear();
    return;
  }
  // An Enter on an empty, non-hidden line still closes the open block and opens one with an empty
  // command.
  std::string command = std::move(line.text);
  line.text.clear();
  // Enter closes the previous block with exit code 0, since the typed stream carries no real exit
  // status.
  if (store.current) {
    Block b = std::move(*store.current);
    store.current.reset();
    b.ended_at = unix_time_ms();
    b.exit_code = 0;
    store.blocks.push_back(std::move(b));
    trim_blocks(store);
  }
  Block nb;
  // The new block stays open with ended_at 0 and no exit code until the next Enter, Ctrl-C or
  // Ctrl-D.
  nb.id = Uuid::new_v4();
  nb.command = std::move(command);
  nb.started_at = unix_time_ms();
  store.current = std::move(nb);
}

}  // namespace

// Takes the line lock before the store lock, following the stated lock order. Bytes are decoded
// lossily, so an invalid byte arrives as U+FFFD and is typed like any printable character.
void track_typed_input(SharedLine& line, SharedBlocks& blocks, std::span<const uint8_t> bytes, bool hidden) {
  std::lock_guard line_lock(line.mu);
  std::lock_guard store_lock(blocks.mu);
  BlockStore& store = blocks.store;
  Esc st = Esc::None;
  for (char32_t c : utf8_decode_lossy(bytes)) {
    switch (st) {
      // Outside a sequence the character goes to the keystroke switch below.
      case Esc::None:
        break;
      // The character after ESC picks the sequence kind. Another ESC keeps the Start state, and
      // any other character ends an Alt+key pair and is swallowed.
      case Esc::Start:
        if (c == U'[') {
          st = Esc::Csi;
        } else if (c == U'O') {
          st = Esc::Ss3;
        } else if (c == U']' || c == U'P' || c == U'X' || c == U'^' || c == U'_') {
          st = Esc::String;
        } else if (c >= 0x20 && c <= 0x2F) {
          st = Esc::Intermediate;
        } else if (c != 0x1B) {
          st = Esc::None;
        }
        continue;
      // Parameter and intermediate characters 0x20..0x3F are skipped, and a final byte ends the
      // sequence. Anything else, such as CR, ends it and is still handled as a keystroke.
      case Esc::Csi:
        if (c >= 0x40 && c <= 0x7E) {
          st = Esc::None;
          continue;
        }
        if (c >= 0x20 && c <= 0x3F) continue;
        st = Esc::None;  // not part of a CSI: handled as typed below
        break;
      // SS3 swallows exactly one character, as in ESC O A.
      case Esc::Ss3:
        st = Esc::None;
        continue;
      // Intermediates run until a character outside 0x20..0x2F, which is taken as the final and
      // swallowed.
      case Esc::Intermediate:
        if (!(c >= 0x20 && c <= 0x2F)) st = Esc::None;
        continue;
      // String sequences end at BEL or at the decoded C1 ST (U+009C); an ESC may be the first half
      // of the two-character ST.
      case Esc::String:
        if (c == 0x07 || c == 0x9C) st = Esc::None;
        else if (c == 0x1B) st = Esc::StringEsc;
        continue;
      case Esc::StringEsc:
        if (c == U'\\') {
          st = Esc::None;
          continue;
        }
        st = Esc::Start;  // that ESC began a new sequence
        if (c == U'[') st = Esc::Csi;
        else if (c == U'O') st = Esc::Ss3;
        else if (c == U']' || c == U'P' || c == U'X' || c == U'^' || c == U'_') st = Esc::String;
        else if (c >= 0x20 && c <= 0x2F) st = Esc::Intermediate;
        else if (c != 0x1B) st = Esc::None;
        continue;
    }
    switch (c) {
      // Ctrl-C drops the typed line and closes the open block with 130, the shell status for a
      // command ended by SIGINT.
      case 0x03:
        line.text.clear();
        finish_current_block(store, 130);
        break;
      // Ctrl-D drops the typed line and closes the open block with status 0.
      case 0x04:
        line.text.clear();
        finish_current_block(store, 0);
        break;
      // Backspace and DEL remove one whole code point from the typed line.
      case 0x08:
      case 0x7F:
        pop_last_char(line.text);
        break;
      // Either CR or LF counts as Enter.
      case 0x0A:
      case 0x0D:
        enter(line, store, hidden);
        break;
      case 0x1B:
        st = Esc::Start;
        break;
      default:
        // Only printable characters are kept: C0 controls and 0x7F..0x9F (DEL and C1) are dropped.
        if (c >= 0x20 && !(c >= 0x7F && c <= 0x9F)) {
          // The first character of a line starts its silence clock and clears output_seen.
          if (line.text.empty()) {
            line.started_ms = unix_time_ms();
            line.output_seen = false;
          }
          append_utf8(line.text, c);
        }
        break;
    }
  }
}

// ---- search ----

namespace {

// True for an empty string.
bool is_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Whether the lower-cased `text` contains `q` (already lower-cased). ASCII text lower-cases to
// ASCII, so it is compared in place; anything else goes through the full Unicode mapping.
bool contains_lowered(std::string_view text, std::string_view q) {
  // Lower-casing ASCII text yields only ASCII, so a query with any non-ASCII byte cannot occur in
  // it.
  if (is_ascii(text)) {
    if (!is_ascii(q)) return false;
    // Only the text side is lowered, so q must already be lower-case.
    auto it = std::search(text.begin(), text.end(), q.begin(), q.end(), [](char a, char b) { return ascii_lower(a) == b; });
    return it != text.end();
  }
  // Non-ASCII text is lowered whole through ICU and then searched byte by byte.
  return lower_text(text).find(q) != std::string::npos;
}

}  // namespace

// ASCII takes the byte fast path. Other text uses ICU's root locale, so no language-specific rules
// apply and the result may differ in length from the input.
std::string lower_text(std::string_view text) {
  if (is_ascii(text)) {
    std::string out(text);
    for (char& c : out) c = ascii_lower(c);
    return out;
  }
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

// An empty query matches every block. Each line is searched on its own, so a match that spans two
// lines is not found.
bool block_matches_query(const Block& block, std::string_view lowered_query) {
  if (lowered_query.empty()) return true;
  if (contains_lowered(block.command, lowered_query)) return true;
  bool hit = false;
  // Returning !hit stops for_each at the first matching line.
  block.output.for_each([&](std::string_view l) {
    hit = contains_lowered(l, lowered_query);
    return !hit;
  });
  return hit;
}

// ---- JSON ----

std::string dropped_lines_note(uint64_t n) { return "[已省略 " + std::to_string(n) + " 行输出]"; }

// The dropped-lines note goes just before the first tail line, and only when lines were dropped.
// With 200 head lines, 5 dropped and 3 tail lines, the array holds 200 lines, the note and 3
// lines.
nlohmann::ordered_json block_to_json(const Block& b) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  size_t i = 0;
  b.output.for_each([&](std::string_view l) {
    if (i++ == BlockOutput::kHeadLines && b.output.dropped() > 0) out.push_back(dropped_lines_note(b.output.dropped()));
    out.push_back(std::string(l));
  });
  nlohmann::ordered_json j;
  j["id"] = b.id.to_string();
  j["command"] = b.command;
  // cwd is written as null when absent.
  j["cwd"] = b.cwd ? nlohmann::ordered_json(*b.cwd) : nlohmann::ordered_json(nullptr);
  j["started_at"] = b.started_at;
  j["ended_at"] = b.ended_at;
  // exit_code is null while the block is open; ended_at above is 0 then.
  j["exit_code"] = b.exit_code ? nlohmann::ordered_json(static_cast<uint32_t>(*b.exit_code)) : nlohmann::ordered_json(nullptr);
  j["output"] = std::move(out);
  return j;
}

}  // namespace corvane
