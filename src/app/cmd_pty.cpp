/*
 * Runs local terminals: it spawns a shell in a PTY, streams its output to the page and writes the
 * page's input back. LocalTerminal owns a reader thread that records each chunk in the session's
 * blocks and emits it as base64 "pty-data". It also owns a PtyWriter that writes without blocking
 * the caller, handing leftover bytes to a pool task. Sessions live in AppState::pty_sessions under
 * pty_mu and are looked up as shared copies, so no command holds the map while it works.
 */
#include "app/cmd_pty.hpp"

#include <system_error>

#include "app/app.hpp"
#include "app/frozen.hpp"
#include "app/pty_session.hpp"
#include "base/utf8.hpp"
#include "crypto/base64.hpp"

namespace corvane {

// ---- session parts ----

void PtyWriter::write(runtime::WorkerPool& pool, std::vector<uint8_t> bytes, TerminalIo::WriteDone done) {
  std::unique_lock lk(mu_);
  // While a drain runs, new bytes queue behind it, so writes reach the terminal in call order.
  if (draining_) {
    queue_.push_back({std::move(bytes), 0, std::move(done)});
    return;
  }
  auto n = pty_->try_write(bytes);
  if (!n) {
    // Callbacks run with mu_ released, so a callback that writes again does not deadlock on it.
    lk.unlock();
    done(std::unexpected(std::move(n.error())));
    return;
  }
  if (*n == bytes.size()) {
    lk.unlock();
    done({});
    return;
  }
  // Only the unwritten tail is left, and the entry keeps its start offset *n. draining_ is set
  // under the lock before the task exists, so later writes queue instead of racing it.
  queue_.push_back({std::move(bytes), *n, std::move(done)});
  draining_ = true;
  lk.unlock();
  if (!pool.spawn([self = shared_from_this()](std::stop_token st) { self->drain(st); })) {
    std::stop_source stopped;  // the pool is shutting down: fail what waits
    stopped.request_stop();
    // The token is already stopped, so the stop callback closes the terminal as soon as it is
    // registered, before any queued write is tried.
    drain(stopped.get_token());
  }
}

void PtyWriter::drain(std::stop_token st) {
  // Closing the terminal on stop ends a write_all that is blocked by a program that no longer
  // reads.
  std::stop_callback on_stop(st, [this] { pty_->close(); });
  for (;;) {
    std::optional<Pending> p;
    {
      std::lock_guard lk(mu_);
      if (queue_.empty()) {
        // This is cleared under the same lock the writers test, so each write either lands in this
        // queue or writes directly.
        draining_ = false;
        return;
      }
      p.emplace(std::move(queue_.front()));
      queue_.pop_front();
    }
    p->finished(pty_->write_all(std::span<const uint8_t>(p->bytes).subspan(p->done)));
  }
}

namespace {

void pty_reader_loop(Shell& shell, std::shared_ptr<platform::Pty> pty, std::shared_ptr<SessionBlocks> blocks,
                     uint32_t id) {
  std::vector<uint8_t> buf(platform::PTY_READ_CHUNK);
  for (;;) {
    size_t n = pty->read(buf);
    // A zero-length read ends the loop, and the single "pty-closed" event follows.
    if (n == 0) break;
    std::span<const uint8_t> chunk(buf.data(), n);
    // Output is recorded before it is emitted, so the blocks hold at least what the page has been
    // sent.
    blocks->record_output(chunk);
    Json ev = Json::object();
    ev["id"] = id;
    ev["data"] = b64::encode(chunk);
    shell.emit("pty-data", std::move(ev));
  }
  shell.emit("pty-closed", Json(id));
}

}  // namespace

Result<std::shared_ptr<LocalTerminal>> LocalTerminal::start(Shell& shell, runtime::WorkerPool& pool,
                                                            std::shared_ptr<platform::Pty> pty,
                                                            std::shared_ptr<SessionBlocks> blocks, uint32_t id) {
  std::shared_ptr<LocalTerminal> t(new LocalTerminal(pool, pty));
  try {
    // The thread keeps its own references to pty and blocks. shell is held by reference and must
    // outlive the thread.
    t->reader_ = std::thread(pty_reader_loop, std::ref(shell), std::move(pty), std::move(blocks), id);
  } catch (const std::system_error&) {
    return fail("启动 PTY 读取线程失败");  // dropping `t` kills and reaps the program
  }
  return t;
}

void LocalTerminal::write(std::vector<uint8_t> bytes, WriteDone done) {
  writer_->write(pool_, std::move(bytes), std::move(done));
}

Result<void> LocalTerminal::resize(uint16_t cols, uint16_t rows) {
  if (!pty_->resize(cols, rows)) return fail("PTY resize 失败");
  return {};
}

LocalTerminal::~LocalTerminal() {
  pty_->kill();
  finish();
}

void LocalTerminal::close() {
  pty_->kill();  // the reader's wait on the terminal ends at once
  // The reader may still wait, within its bound, for the page to take its last output, and the program
  // gets a moment to leave: neither may hold up the caller.
  auto self = weak_from_this().lock();
  // The task keeps its own shared reference, so the terminal outlives the wait even after pty_kill
  // has dropped the map's copy. If no owner is left, or the pool refuses new tasks, finishing
  // happens on this thread.
  if (self && pool_.spawn([self](std::stop_token) { self->finish(); })) return;
  finish();  // the pool is shutting down
}

void LocalTerminal::finish() {
  std::lock_guard lk(close_mu_);
  // The joinable() check makes a second finish, from close and then the destructor, skip the join.
  if (reader_.joinable()) reader_.join();
  pty_->reap();
}

// ---- commands ----

std::shared_ptr<TerminalSession> find_pty_session(AppState& st, uint32_t id) {
  std::lock_guard lk(st.pty_mu);
  auto it = st.pty_sessions.find(id);
  return it == st.pty_sessions.end() ? nullptr : it->second;
}

void cmd_pty_spawn(App& app, Request& req) {
  auto cols = req.arg<uint16_t>("cols");
  if (!cols) return;
  auto rows = req.arg<uint16_t>("rows");
  if (!rows) return;
  if (auto refusal = frozen_refusal(app, FrozenAction::PtySpawn)) return req.reject(*refusal);

  auto pty = platform::Pty::spawn(platform::default_shell_command(), *cols, *rows);
  if (!pty) {
    switch (pty.error()) {
      case platform::PtyStep::Open:
        return req.reject("打开 PTY 失败");
      case platform::PtyStep::Start:
        return req.reject("PTY 内启动进程失败");
      case platform::PtyStep::Writer:
        return req.reject("获取 PTY 写端失败");
      case platform::PtyStep::Reader:
        return req.reject("获取 PTY 读端失败");
    }
  }
  AppState& st = *app.state;
  // Ids come from an atomic counter, so concurrent spawns never share one. A start that fails
  // still uses up its number.
  uint32_t id = st.next_pty_id.fetch_add(1);
  auto blocks = std::make_shared<SessionBlocks>();
  auto local = LocalTerminal::start(app.shell, app.pool, *pty, blocks, id);
  if (!local) return req.reject(local.error());
  auto session = std::make_shared<TerminalSession>(std::move(*local), std::move(blocks));
  {
    std::lock_guard lk(st.pty_mu);
    st.pty_sessions[id] = std::move(session);
  }
  req.resolve(id);
}

void cmd_pty_write(App& app, Request& req) {
  auto id = req.arg<uint32_t>("id");
  if (!id) return;
  auto data = req.arg<std::string>("data");
  if (!data) return;
  if (auto refusal = frozen_refusal(app, FrozenAction::Write)) return req.reject(*refusal);
  auto bytes = b64::decode(*data);
  if (!bytes) return req.reject(bytes.error());

  // Only the lookup holds the map: a write that has to wait must not stall pty_kill or the window.
  auto session = find_pty_session(*app.state, *id);
  if (!session) return req.reject("PTY 会话不存在");
  // The request moves into the callback, so the reply comes when the bytes are written, possibly
  // from the drain task's thread.
  session->write(std::move(*bytes), [req = std::move(req)](Result<void> r) mutable {
    if (r)
      req.resolve();
    else
      req.reject(r.error());
  });
}

void cmd_pty_resize(App& app, Request& req) {
  auto id = req.arg<uint32_t>("id");
  if (!id) return;
  auto cols = req.arg<uint16_t>("cols");
  if (!cols) return;
  auto rows = req.arg<uint16_t>("rows");
  if (!rows) return;
  auto session = find_pty_session(*app.state, *id);
  if (!session) return req.reject("PTY 会话不存在");
  if (auto r = session->resize(*cols, *rows); !r) return req.reject(r.error());
  req.resolve();
}

void cmd_pty_kill(App& app, Request& req) {
  auto id = req.arg<uint32_t>("id");
  if (!id) return;
  if (auto refusal = frozen_refusal(app, FrozenAction::Close)) return req.reject(*refusal);
  std::shared_ptr<TerminalSession> session;
  {
    AppState& st = *app.state;
    std::lock_guard lk(st.pty_mu);
    auto it = st.pty_sessions.find(*id);
    if (it != st.pty_sessions.end()) {
      session = std::move(it->second);
      st.pty_sessions.erase(it);
    }
  }
  // Outside the map's lock; the wait for the reader and the reaping go on in the background.
  if (session) session->close();
  session.reset();
  // An unknown id still resolves, so a repeated kill is not an error.
  req.resolve();
}

}  // namespace corvane
