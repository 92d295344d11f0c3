#include "app/cmd_pty.hpp"

#include <system_error>

#include "app/app.hpp"
#include "app/frozen.hpp"
#include "app/pty_session.hpp"
#include "base/utf8.hpp"
#include "crypto/base64.hpp"

namespace corvane {

// ---- session parts ----

void PtyWriter::write(runtime::WorkerPool& pool, std::vector<uint8_t> bytes, Request req) {
  std::unique_lock lk(mu_);
  if (draining_) {
    queue_.push_back({std::move(bytes), 0, std::move(req)});
    return;
  }
  auto n = pty_->try_write(bytes);
  if (!n) {
    lk.unlock();
    req.reject(n.error());
    return;
  }
  if (*n == bytes.size()) {
    lk.unlock();
    req.resolve();
    return;
  }
  queue_.push_back({std::move(bytes), *n, std::move(req)});
  draining_ = true;
  lk.unlock();
  if (!pool.spawn([self = shared_from_this()](std::stop_token st) { self->drain(st); })) {
    std::stop_source stopped;  // the pool is shutting down: fail what waits
    stopped.request_stop();
    drain(stopped.get_token());
  }
}

void PtyWriter::drain(std::stop_token st) {
  std::stop_callback on_stop(st, [this] { pty_->close(); });
  for (;;) {
    std::optional<Pending> p;
    {
      std::lock_guard lk(mu_);
      if (queue_.empty()) {
        draining_ = false;
        return;
      }
      p.emplace(std::move(queue_.front()));
      queue_.pop_front();
    }
    auto r = pty_->write_all(std::span<const uint8_t>(p->bytes).subspan(p->done));
    if (r)
      p->req.resolve();
    else
      p->req.reject(r.error());
  }
}

void PtySession::end() {
  if (pty) pty->kill();
  if (reader.joinable()) reader.join();
  if (pty) pty->reap();
}

void pty_reader_loop(Shell& shell, std::shared_ptr<platform::Pty> pty, BlocksHandle blocks, uint32_t id) {
  std::vector<uint8_t> buf(platform::PTY_READ_CHUNK);
  for (;;) {
    size_t n = pty->read(buf);
    if (n == 0) break;
    std::span<const uint8_t> chunk(buf.data(), n);
    if (utf8_valid(chunk)) {
      std::lock_guard lk(blocks->mu);
      append_block_output(blocks->store, std::string_view(reinterpret_cast<const char*>(chunk.data()), n));
    }
    Json ev = Json::object();
    ev["id"] = id;
    ev["data"] = b64::encode(chunk);
    shell.emit("pty-data", std::move(ev));
  }
  shell.emit("pty-closed", Json(id));
}

// ---- commands ----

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
  uint32_t id = st.next_pty_id.fetch_add(1);
  auto session = std::make_shared<PtySession>();
  session->pty = *pty;
  session->writer = std::make_shared<PtyWriter>(*pty);
  session->blocks = std::make_shared<SharedBlocks>();
  session->input_line = std::make_shared<SharedLine>();
  try {
    session->reader = std::thread(pty_reader_loop, std::ref(app.shell), *pty, session->blocks, id);
  } catch (const std::system_error&) {
    return req.reject("启动 PTY 读取线程失败");  // the session's end kills and reaps the program
  }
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
  std::shared_ptr<PtyWriter> writer;
  BlocksHandle blocks;
  LineHandle line;
  {
    AppState& st = *app.state;
    std::lock_guard lk(st.pty_mu);
    auto it = st.pty_sessions.find(*id);
    if (it == st.pty_sessions.end()) return req.reject("PTY 会话不存在");
    writer = it->second->writer;
    blocks = it->second->blocks;
    line = it->second->input_line;
  }
  track_typed_input(*line, *blocks, *bytes);
  writer->write(app.pool, std::move(*bytes), std::move(req));
}

void cmd_pty_resize(App& app, Request& req) {
  auto id = req.arg<uint32_t>("id");
  if (!id) return;
  auto cols = req.arg<uint16_t>("cols");
  if (!cols) return;
  auto rows = req.arg<uint16_t>("rows");
  if (!rows) return;
  AppState& st = *app.state;
  std::lock_guard lk(st.pty_mu);
  auto it = st.pty_sessions.find(*id);
  if (it == st.pty_sessions.end()) return req.reject("PTY 会话不存在");
  if (!it->second->pty->resize(*cols, *rows)) return req.reject("PTY resize 失败");
  req.resolve();
}

void cmd_pty_kill(App& app, Request& req) {
  auto id = req.arg<uint32_t>("id");
  if (!id) return;
  if (auto refusal = frozen_refusal(app, FrozenAction::Close)) return req.reject(*refusal);
  std::shared_ptr<PtySession> session;
  {
    AppState& st = *app.state;
    std::lock_guard lk(st.pty_mu);
    auto it = st.pty_sessions.find(*id);
    if (it != st.pty_sessions.end()) {
      session = std::move(it->second);
      st.pty_sessions.erase(it);
      std::lock_guard blk(session->blocks->mu);
      finish_current_block(session->blocks->store, 0);
    }
  }
  // Killing, waiting for the reader and reaping happen outside the map's lock.
  if (session) session->end();
  session.reset();
  req.resolve();
}

}  // namespace corvane
