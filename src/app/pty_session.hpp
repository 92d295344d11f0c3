// The local kind of terminal session: a pseudo terminal, its program and the thread that reads its output.
// AppState.pty_sessions holds these as TerminalSessions.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <vector>

#include "core/terminal_session.hpp"
#include "platform/pty.hpp"
#include "runtime/runtime.hpp"

namespace corvane {

class Shell;
struct AppState;

// Input to one local terminal, written in the order it was sent. What does not fit into the terminal
// at once waits here and one pool task writes it, so a program that stops reading its input blocks
// neither the window's thread nor the terminal map.
class PtyWriter : public std::enable_shared_from_this<PtyWriter> {
 public:
  explicit PtyWriter(std::shared_ptr<platform::Pty> pty) : pty_(std::move(pty)) {}
  // Calls `done` once every byte is in, or with the write's error.
  void write(runtime::WorkerPool& pool, std::vector<uint8_t> bytes, TerminalIo::WriteDone done);

 private:
  struct Pending {
    std::vector<uint8_t> bytes;
    size_t done = 0;
    TerminalIo::WriteDone finished;
  };
  void drain(std::stop_token st);

  std::shared_ptr<platform::Pty> pty_;
  std::mutex mu_;
  std::deque<Pending> queue_;
  bool draining_ = false;
};

class LocalTerminal final : public TerminalIo, public std::enable_shared_from_this<LocalTerminal> {
 public:
  // Starts the reader thread: 8 KiB reads, each recorded into `blocks` and sent as "pty-data"; "pty-closed"
  // once the output ends. Fails (the program is then killed and reaped) when the thread cannot start.
  static Result<std::shared_ptr<LocalTerminal>> start(Shell& shell, runtime::WorkerPool& pool,
                                                      std::shared_ptr<platform::Pty> pty,
                                                      std::shared_ptr<SessionBlocks> blocks, uint32_t id);
  ~LocalTerminal() override;

  void write(std::vector<uint8_t> bytes, WriteDone done) override;
  Result<void> resize(uint16_t cols, uint16_t rows) override;
  // Hangs up the program and returns: a pool task then waits for the reader thread (which sends
  // "pty-closed" last) and reaps the program. The caller may be the window's thread, which alone
  // makes room for the reader's last output.
  void close() override;

  bool input_hidden() const override { return pty_->line_mode_without_echo(); }
  pid_t pid() const { return pty_->pid(); }

 private:
  LocalTerminal(runtime::WorkerPool& pool, std::shared_ptr<platform::Pty> pty)
      : pool_(pool), pty_(std::move(pty)), writer_(std::make_shared<PtyWriter>(pty_)) {}
  // Waits for the reader thread and reaps the program; once, whoever comes first.
  void finish();

  runtime::WorkerPool& pool_;
  std::shared_ptr<platform::Pty> pty_;
  std::shared_ptr<PtyWriter> writer_;
  std::mutex close_mu_;
  std::thread reader_;  // ends at the end of output or at close(); joined by finish()
};

// The local session `id`, or nothing. Takes pty_mu for the lookup only.
std::shared_ptr<TerminalSession> find_pty_session(AppState& state, uint32_t id);

}  // namespace corvane
