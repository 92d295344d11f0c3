// A live local terminal as AppState.pty_sessions holds it.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <vector>

#include "app/request.hpp"
#include "core/block.hpp"
#include "platform/pty.hpp"
#include "runtime/runtime.hpp"

namespace corvane {

class Shell;

// Input to one local terminal, written in the order it was sent. What does not fit into the terminal
// at once waits here and one pool task writes it, so a program that stops reading its input blocks
// neither the window's thread nor the terminal map.
class PtyWriter : public std::enable_shared_from_this<PtyWriter> {
 public:
  explicit PtyWriter(std::shared_ptr<platform::Pty> pty) : pty_(std::move(pty)) {}
  // Answers `req` with null once every byte is in, or with the write's error.
  void write(runtime::WorkerPool& pool, std::vector<uint8_t> bytes, Request req);

 private:
  struct Pending {
    std::vector<uint8_t> bytes;
    size_t done = 0;
    Request req;
  };
  void drain(std::stop_token st);

  std::shared_ptr<platform::Pty> pty_;
  std::mutex mu_;
  std::deque<Pending> queue_;
  bool draining_ = false;
};

struct PtySession {
  std::shared_ptr<PtyWriter> writer;  // pty_write
  std::shared_ptr<platform::Pty> pty;  // the terminal and its program: pty_resize, pty_kill
  BlocksHandle blocks;
  LineHandle input_line;
  std::thread reader;  // pty_reader_loop; ends at the end of output or at end()

  PtySession() = default;
  PtySession(const PtySession&) = delete;
  PtySession& operator=(const PtySession&) = delete;
  ~PtySession() { end(); }

  // Kills the program, waits for the reader thread (which then sends "pty-closed") and reaps.
  void end();
};

// A terminal's reader thread: 8 KiB reads, each recorded (when valid UTF-8) and sent as "pty-data";
// "pty-closed" once the output ends.
void pty_reader_loop(Shell& shell, std::shared_ptr<platform::Pty> pty, BlocksHandle blocks, uint32_t id);

}  // namespace corvane
