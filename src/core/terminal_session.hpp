// One terminal session, whatever carries it: a local pseudo terminal or an SSH shell channel. The session
// records command blocks from its two directions of traffic (typed input, printed output) the same way
// for every kind; only the byte carrier, a TerminalIo, differs.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "core/block.hpp"

namespace corvane {

// What carries a session's bytes. Implementations are thread-safe: commands call them from any thread.
class TerminalIo {
 public:
  // Called once with the outcome of a write, possibly later and on another thread.
  using WriteDone = std::move_only_function<void(Result<void>)>;

  virtual ~TerminalIo() = default;
  // Sends `bytes` after every earlier write. A carrier that cannot take them at once must not make the
  // caller wait for the far side to read them.
  virtual void write(std::vector<uint8_t> bytes, WriteDone done) = 0;
  virtual Result<void> resize(uint16_t cols, uint16_t rows) = 0;
  // Ends the session: stops the local program or asks the server to close the channel.
  virtual void close() = 0;
  // True when the carrier knows that what is typed now is not shown (line mode with echo off).
  virtual bool input_hidden() const { return false; }
};

// A session's command blocks and the line typed since the last Enter. Thread-safe; shared with whatever
// reads the session's output (the local reader thread, the SSH event pump).
class SessionBlocks {
 public:
  // Follows typed keystrokes: Enter opens a block for the typed line, closing the one before; a line
  // typed at a prompt that hides input (`hidden`, or no output since it began) opens none.
  void record_input(std::span<const uint8_t> bytes, bool hidden = false);
  // Adds printed output to the open block; a chunk that is not valid UTF-8 as a whole is left out.
  void record_output(std::span<const uint8_t> bytes);
  // The session ended (or its end was asked for): the open block closes with `exit_code`.
  void record_end(int32_t exit_code);

  // Copies, taken under the lock: the last `n` closed blocks (oldest first), the closed blocks whose
  // command or output contains `lowered_query` (see lower_text), and the open block.
  std::vector<Block> last(uint64_t n) const;
  std::vector<Block> matching(std::string_view lowered_query) const;
  std::optional<Block> current() const;

 private:
  // Lock order: line, then store (track_typed_input takes both).
  mutable SharedLine line_;
  mutable SharedBlocks store_;
};

// A live terminal session: its blocks and its carrier. Typed input is recorded before it is sent, so it
// counts even when the session has just ended.
class TerminalSession {
 public:
  explicit TerminalSession(std::shared_ptr<TerminalIo> io,
                           std::shared_ptr<SessionBlocks> blocks = std::make_shared<SessionBlocks>());
  TerminalSession(const TerminalSession&) = delete;
  TerminalSession& operator=(const TerminalSession&) = delete;

  void write(std::vector<uint8_t> bytes, TerminalIo::WriteDone done);
  Result<void> resize(uint16_t cols, uint16_t rows);
  // Closes the open block (exit status 0), then ends the session through its carrier.
  void close();

  SessionBlocks& blocks() const { return *blocks_; }
  const std::shared_ptr<SessionBlocks>& blocks_handle() const { return blocks_; }
  TerminalIo& io() const { return *io_; }

 private:
  std::shared_ptr<SessionBlocks> blocks_;
  std::shared_ptr<TerminalIo> io_;
};

}  // namespace corvane
