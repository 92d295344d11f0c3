#include "ssh/connection.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <deque>

#include <libssh/callbacks.h>

#include "ssh/channel_state.hpp"

namespace corvane::ssh {
namespace detail {

// The owner's wake-up descriptor: written by any thread, read by the owner's poll.
struct Waker {
  int fd = -1;
  Waker() : fd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
  ~Waker() {
    if (fd >= 0) ::close(fd);
  }
  void wake() const {
    uint64_t one = 1;
    ssize_t r = ::write(fd, &one, sizeof one);
    (void)r;
  }
  // One read takes the whole count and resets it.
  void drain() const {
    uint64_t v;
    ssize_t r = ::read(fd, &v, sizeof v);
    (void)r;
  }
};

// A one-shot result that a waiter can give up on.
template <class T>
struct Pending {
  std::mutex mu;
  std::condition_variable_any cv;
  std::optional<T> value;
  bool abandoned = false;

  // False when the waiter already left.
  bool set(T v) {
    std::lock_guard lk(mu);
    if (abandoned) return false;
    value = std::move(v);
    cv.notify_all();
    return true;
  }
  std::optional<T> wait(std::stop_token st, std::optional<std::chrono::steady_clock::time_point> deadline) {
    std::unique_lock lk(mu);
    auto ready = [&] { return value.has_value(); };
    if (!(deadline ? cv.wait_until(lk, st, *deadline, ready) : cv.wait(lk, st, ready))) {
      abandoned = true;
      return std::nullopt;
    }
    return std::move(value);
  }
};

// Something that arrived from the server but is still in libssh's buffers (data) or waits behind such data.
struct Segment {
  bool event = false;
  int stream = 0;  // 0 = data, 1 = extended
  size_t n = 0;
  ChannelMessage msg;
  bool reply_slot = false;  // the place of a request's reply that has not come yet
};

struct Op {
  enum class Kind { Request, WindowChange, Write, Eof, Close };
  Kind kind = Kind::Request;
  std::function<int(ssh_channel)> call;  // Request, WindowChange
  std::vector<uint8_t> bytes;            // Write
  size_t off = 0;
  std::promise<Result<void>> done;  // Write
};

struct ChanCore {
  explicit ChanCore(std::shared_ptr<Waker> w) : waker(std::move(w)) {}

  // The channel's life in each direction; changed on the owner thread, read anywhere.
  ChannelState state;

  // Shared with the consumer, under mu. Queue and flow-control flags, not channel states.
  mutable std::mutex mu;
  std::condition_variable_any cv;
  std::deque<ChannelMessage> queue;
  size_t queued_bytes = 0;
  bool ended = false;  // the message stream ended: Close queued, or the channel gone
  std::string end_error;
  bool owner_waits = false;  // the owner stopped reading until the consumer catches up
  size_t wake_bytes = 0;     // a batch consumer waits for the end or this many queued bytes
  std::function<void()> notify;
  std::shared_ptr<Waker> waker;

  // Owner thread only.
  ConnCore* conn = nullptr;
  ssh_channel ch = nullptr;
  ssh_channel_callbacks_struct cb{};
  std::deque<Op> ops;
  std::deque<Segment> pending;
  uint32_t buffered[2] = {0, 0};  // bytes of each stream that libssh holds and `pending` accounts for
  bool in_resume = false;  // reading held-back data: the data callback must not hand it over again
  // A receive window wider than the 1.25 MB libssh keeps by itself (0: libssh's own), for a consumer that
  // must fill a link with a long round trip. It is topped up once half of it has arrived, only while the
  // consumer has room; the bytes it lets in are bounded by it.
  uint32_t wide_window = 0;
  uint64_t since_widened = 0;  // bytes arrived since the window was last topped up
  bool widening = false;       // inside the top-up: what arrives is handed over whatever the room
  std::unique_ptr<uint8_t[]> widen_buf;
  // A request waits for its reply; what arrives meanwhile queues behind its slot in `pending`, so the
  // consumer sees the reply before the output of the command it started.
  bool awaiting_reply = false;

  // Consumer side.
  std::optional<ChannelMessage> take_locked() {
    if (queue.empty()) return std::nullopt;
    ChannelMessage m = std::move(queue.front());
    queue.pop_front();
    queued_bytes -= m.data.size();
    if (owner_waits && queued_bytes <= CHANNEL_QUEUE_RESUME) {
      owner_waits = false;
      waker->wake();
    }
    return m;
  }

  // Owner side.
  void deliver(ChannelMessage m) {
    std::lock_guard lk(mu);
    if (ended) return;
    queued_bytes += m.data.size();
    bool last = m.kind == ChannelMessage::Kind::Close;
    queue.push_back(std::move(m));
    if (last) ended = true;
    if (last || queued_bytes >= wake_bytes) cv.notify_all();
    if (notify) notify();
  }
  // The channel ended without a close from one side or both (connection lost, channel freed or never
  // opened): nothing more goes either way.
  void gone() {
    if (!is_final(state.inbound())) state.step(Inbound::Gone);
    if (!is_final(state.outbound())) state.step(Outbound::Gone);
  }
  void end(std::string error) {
    gone();
    std::lock_guard lk(mu);
    if (ended) return;
    ended = true;
    end_error = std::move(error);
    cv.notify_all();
    if (notify) notify();
  }
  bool has_room() {
    std::lock_guard lk(mu);
    if (queued_bytes < CHANNEL_QUEUE_BUDGET) return true;
    owner_waits = true;
    return false;
  }
  void deliver_bytes(int stream, const uint8_t* p, size_t n) {
    while (n > 0) {
      size_t k = std::min(n, CHANNEL_MESSAGE_MAX);
      ChannelMessage m;
      m.kind = stream ? ChannelMessage::Kind::Extended : ChannelMessage::Kind::Data;
      m.code = stream ? 1 : 0;  // libssh hands over standard error only
      m.data.assign(p, p + k);
      deliver(std::move(m));
      p += k;
      n -= k;
    }
  }
  void push_event(ChannelMessage m) {
    if (pending.empty())
      deliver(std::move(m));
    else
      pending.push_back(Segment{true, 0, 0, std::move(m)});
  }

  // Hands over what is queued in `pending`, in arrival order, while the consumer has room. Inside the data
  // callback of stream `vs`, bytes of that stream come from `view` (the callback's buffer) and the count
  // taken from it is returned; elsewhere they are read from libssh.
  size_t drain(int vs, const uint8_t* view, bool force) {
    size_t used = 0;
    while (!pending.empty()) {
      Segment& f = pending.front();
      if (f.event) {
        if (f.reply_slot && !force) break;
        if (f.reply_slot) {
          pending.pop_front();
          continue;
        }
        ChannelMessage m = std::move(f.msg);
        pending.pop_front();
        deliver(std::move(m));
        continue;
      }
      if (!force && !has_room()) break;
      if (view) {
        if (f.stream != vs) break;
        deliver_bytes(vs, view + used, f.n);
        used += f.n;
        buffered[vs] -= static_cast<uint32_t>(f.n);
        pending.pop_front();
        continue;
      }
      int s = f.stream;
      size_t want = f.n;
      std::vector<uint8_t> buf(want);
      size_t got = 0;
      in_resume = true;
      while (got < want) {
        int r = ssh_channel_read_nonblocking(ch, buf.data() + got, static_cast<uint32_t>(want - got), s);
        if (r <= 0) break;
        got += static_cast<size_t>(r);
        buffered[s] -= static_cast<uint32_t>(r);
      }
      in_resume = false;
      if (got == 0) {
        // libssh lost what it held (the channel is gone); nothing more can come from it.
        pending.clear();
        buffered[0] = buffered[1] = 0;
        break;
      }
      deliver_bytes(s, buf.data(), got);
      f.n -= got;
      if (f.n == 0) pending.pop_front();
    }
    return used;
  }

  // libssh 0.10 widens the window to the count a read asks for, and by itself only back to 1.25 MB. The
  // read gets nothing here: nothing is held back, and what arrives meanwhile the callback takes.
  void widen() {
    if (!wide_window || since_widened < wide_window / 2 || awaiting_reply || !pending.empty() ||
        state.inbound() != Inbound::Open || !ssh_channel_is_open(ch) || !has_room())
      return;
    since_widened = 0;
    if (!widen_buf) widen_buf.reset(new uint8_t[wide_window]);
    widening = true;
    int r = ssh_channel_read_timeout(ch, widen_buf.get(), wide_window, 0, 0);
    widening = false;
    if (r > 0) {  // output the callback left after all: the oldest there is, so it goes first
      buffered[0] -= std::min<uint32_t>(buffered[0], static_cast<uint32_t>(r));
      size_t k = static_cast<size_t>(r);
      for (auto it = pending.begin(); k > 0 && it != pending.end();) {
        if (it->event || it->stream != 0) {
          ++it;
          continue;
        }
        size_t t = std::min(k, it->n);
        it->n -= t, k -= t;
        it = it->n == 0 ? pending.erase(it) : it + 1;
      }
      deliver_bytes(0, widen_buf.get(), static_cast<size_t>(r));
    }
  }
};

struct ConnCore {
  ssh_session session = nullptr;
  int fd = -1;  // the socket, closed once: by libssh when the peer dropped it, else by us
  ssh_event event = nullptr;
  std::shared_ptr<Waker> waker = std::make_shared<Waker>();

  mutable std::mutex mu;
  std::deque<std::function<void()>> posted;
  bool stopping = false;
  bool closed = false;  // no more posts
  std::string error;
  std::atomic<bool> alive{true};

  struct Opening {
    std::shared_ptr<ChanCore> c;
    std::shared_ptr<Pending<Result<std::shared_ptr<ChanCore>>>> done;
  };
  std::vector<Opening> opening;
  std::vector<std::shared_ptr<ChanCore>> channels;
  bool activity = false;
  bool woken = false;  // a wake-up was taken since the posts were last run

  bool post(std::function<void()> fn) {
    {
      std::lock_guard lk(mu);
      if (closed) return false;
      posted.push_back(std::move(fn));
    }
    waker->wake();
    return true;
  }
  std::string error_text() const {
    std::lock_guard lk(mu);
    return error.empty() ? std::string("connection closed") : error;
  }

  static int on_data(ssh_session, ssh_channel, void* data, uint32_t len, int is_stderr, void* ud) {
    auto& c = *static_cast<ChanCore*>(ud);
    c.conn->activity = true;
    int s = is_stderr ? 1 : 0;
    if (len > c.buffered[s]) {
      size_t fresh = len - c.buffered[s];
      c.since_widened += fresh;
      if (!c.pending.empty() && !c.pending.back().event && c.pending.back().stream == s)
        c.pending.back().n += fresh;
      else
        c.pending.push_back(Segment{false, s, fresh, {}});
      c.buffered[s] = len;
    }
    if (c.in_resume) return 0;
    return static_cast<int>(c.drain(s, static_cast<const uint8_t*>(data), c.widening));
  }
  static void on_eof(ssh_session, ssh_channel, void* ud) {
    auto& c = *static_cast<ChanCore*>(ud);
    c.conn->activity = true;
    if (c.state.inbound() == Inbound::Open) c.state.step(Inbound::EofReceived);
    c.push_event(ChannelMessage{ChannelMessage::Kind::Eof});
  }
  static void on_close(ssh_session, ssh_channel, void* ud) {
    auto& c = *static_cast<ChanCore*>(ud);
    c.conn->activity = true;
    if (!is_final(c.state.inbound())) c.state.step(Inbound::Closed);
    c.push_event(ChannelMessage{ChannelMessage::Kind::Close});
  }
  static void on_exit_status(ssh_session, ssh_channel, int status, void* ud) {
    auto& c = *static_cast<ChanCore*>(ud);
    c.conn->activity = true;
    ChannelMessage m{ChannelMessage::Kind::ExitStatus};
    m.code = static_cast<uint32_t>(status);
    c.push_event(std::move(m));
  }
  static void on_exit_signal(ssh_session, ssh_channel, const char* signal, int core, const char*, const char*,
                             void* ud) {
    auto& c = *static_cast<ChanCore*>(ud);
    c.conn->activity = true;
    ChannelMessage m{ChannelMessage::Kind::ExitSignal};
    m.signal = signal ? signal : "";
    m.core_dumped = core != 0;
    c.push_event(std::move(m));
  }

  // `first` runs on the new channel before it opens: operations it queues go out right after the open.
  void start_open(std::shared_ptr<Pending<Result<std::shared_ptr<ChanCore>>>> done,
                  const std::function<void(ChanCore&)>& first = {}) {
    if (!alive) {
      done->set(std::unexpected(Error(error_text())));
      return;
    }
    ssh_channel ch = ssh_channel_new(session);
    if (!ch) {
      done->set(std::unexpected(Error(ssh_get_error(session))));
      return;
    }
    auto c = std::make_shared<ChanCore>(waker);
    c->conn = this;
    c->ch = ch;
    ssh_callbacks_init(&c->cb);
    c->cb.userdata = c.get();
    c->cb.channel_data_function = on_data;
    c->cb.channel_eof_function = on_eof;
    c->cb.channel_close_function = on_close;
    c->cb.channel_exit_status_function = on_exit_status;
    c->cb.channel_exit_signal_function = on_exit_signal;
    ssh_set_channel_callbacks(ch, &c->cb);
    if (first) first(*c);
    opening.push_back({std::move(c), std::move(done)});
  }

  void free_channel(ChanCore& c) {
    if (!c.ch) return;
    ssh_remove_channel_callbacks(c.ch, &c.cb);
    if (alive && !is_final(c.state.outbound()) && ssh_channel_is_open(c.ch)) {
      ssh_channel_close(c.ch);
      c.state.step(Outbound::CloseSent);
    }
    ssh_channel_free(c.ch);
    c.ch = nullptr;
  }

  void answer_request(ChanCore& c, bool ok) {
    ChannelMessage reply{ok ? ChannelMessage::Kind::Success : ChannelMessage::Kind::Failure};
    if (!c.awaiting_reply) {
      c.push_event(std::move(reply));
      return;
    }
    c.awaiting_reply = false;
    for (auto& seg : c.pending)
      if (seg.reply_slot) {
        seg.reply_slot = false;
        seg.msg = std::move(reply);
        return;
      }
    c.push_event(std::move(reply));  // the slot went with a forced hand-over
  }

  void fail_ops(ChanCore& c, const std::string& why) {
    if (c.awaiting_reply) answer_request(c, false);
    for (auto& op : c.ops)
      if (op.kind == Op::Kind::Write) op.done.set_value(std::unexpected(Error(why)));
    c.ops.clear();
  }

  void release(const std::shared_ptr<ChanCore>& c) {
    auto it = std::find(channels.begin(), channels.end(), c);
    if (it == channels.end()) return;
    fail_ops(*c, "channel released");
    c->pending.clear();
    free_channel(*c);
    c->end({});
    channels.erase(it);
  }

  void service_opening() {
    for (size_t i = 0; i < opening.size();) {
      auto& o = opening[i];
      int rc = ssh_channel_open_session(o.c->ch);
      if (rc == SSH_AGAIN) {
        ++i;
        continue;
      }
      auto item = std::move(o);
      opening.erase(opening.begin() + static_cast<long>(i));
      if (rc == SSH_OK) {
        channels.push_back(item.c);
        if (!item.done->set(item.c)) release(item.c);
      } else {
        std::string why = ssh_get_error(session);
        ssh_remove_channel_callbacks(item.c->ch, &item.c->cb);
        ssh_channel_free(item.c->ch);
        item.c->ch = nullptr;
        item.c->gone();
        item.done->set(std::unexpected(Error(why)));
      }
    }
  }

  void service_ops(ChanCore& c) {
    while (!c.ops.empty()) {
      Op& op = c.ops.front();
      if (is_final(c.state.outbound()) || !ssh_channel_is_open(c.ch)) {
        fail_ops(c, "channel is closed");
        return;
      }
      switch (op.kind) {
        case Op::Kind::Request: {
          // The slot goes in before the call: the call itself may read the reply and the output after it,
          // and that output must queue behind the reply.
          if (!c.awaiting_reply) {
            c.awaiting_reply = true;
            c.pending.push_back(Segment{true, 0, 0, {}, true});
          }
          int rc = op.call(c.ch);
          if (rc == SSH_AGAIN) return;  // reply outstanding
          answer_request(c, rc == SSH_OK);
          break;
        }
        case Op::Kind::WindowChange:
          op.call(c.ch);
          break;
        case Op::Kind::Write: {
          while (op.off < op.bytes.size()) {
            uint32_t n = static_cast<uint32_t>(std::min<size_t>(op.bytes.size() - op.off, 1 << 20));
            int rc = ssh_channel_write(c.ch, op.bytes.data() + op.off, n);
            if (rc == SSH_ERROR) {
              op.done.set_value(std::unexpected(Error(ssh_get_error(session))));
              op.off = op.bytes.size() + 1;
              break;
            }
            if (rc <= 0) return;  // the peer's window is closed; a window adjustment wakes us
            op.off += static_cast<size_t>(rc);
          }
          if (op.off == op.bytes.size()) op.done.set_value({});
          break;
        }
        case Op::Kind::Eof:
          if (c.state.outbound() == Outbound::Open) {  // a second EOF is not sent
            ssh_channel_send_eof(c.ch);
            c.state.step(Outbound::EofSent);
          }
          break;
        case Op::Kind::Close:
          ssh_channel_close(c.ch);
          c.state.step(Outbound::CloseSent);
          break;
      }
      c.ops.pop_front();
    }
  }

  // True when work may be left that no descriptor will announce, so the next poll must not wait.
  bool service() {
    for (int round = 0; round < 8; ++round) {
      activity = false;
      service_opening();
      // Channels may be released by callbacks' consumers only through posts, so the list is stable here.
      for (auto& c : channels) {
        if (!c->ch) continue;
        service_ops(*c);
        if (!c->pending.empty()) c->drain(0, nullptr, false);
        c->widen();
      }
      if (!activity && !settle()) return false;
    }
    return true;
  }

  // libssh takes in open confirmations, request replies and window adjustments without a callback. One that
  // was read by a later channel's drain in the round above would otherwise wait for the server's next packet,
  // which may never come (a subsystem whose first word is ours). True when anything moved.
  bool settle() {
    bool moved = false;
    if (!opening.empty()) {
      size_t before = opening.size();
      service_opening();
      moved = opening.size() != before;
    }
    for (auto& c : channels) {
      if (!c->ch || c->ops.empty()) continue;
      size_t before = c->ops.size(), off = c->ops.front().off;
      service_ops(*c);
      moved = moved || c->ops.size() != before || (!c->ops.empty() && c->ops.front().off != off);
    }
    return moved || activity;
  }

  void run_posted() {
    std::deque<std::function<void()>> work;
    {
      std::lock_guard lk(mu);
      work.swap(posted);
    }
    for (auto& fn : work) fn();
  }

  bool session_alive() const {
    return ssh_is_connected(session) && !(ssh_get_status(session) & (SSH_CLOSED | SSH_CLOSED_ERROR));
  }

  void lose_connection() {
    std::string why = ssh_get_error(session);
    if (why.empty()) why = "connection closed";
    {
      std::lock_guard lk(mu);
      error = why;
    }
    alive = false;
    for (auto& o : opening) {
      ssh_remove_channel_callbacks(o.c->ch, &o.c->cb);
      ssh_channel_free(o.c->ch);
      o.c->ch = nullptr;
      o.done->set(std::unexpected(Error(why)));
    }
    opening.clear();
    for (auto& c : channels) {
      // What had arrived before the loss is still handed over.
      if (c->ch && !c->pending.empty()) c->drain(0, nullptr, true);
      fail_ops(*c, why);
      c->end(why);
    }
  }

  // libssh polls the whole event, this descriptor included, inside its own calls (a read, a request), so a
  // wake-up can be taken in the middle of service(): it is noted, and the loop looks at the posts again
  // instead of waiting.
  static int on_wake(socket_t, int, void* ud) {
    auto* self = static_cast<ConnCore*>(ud);
    self->waker->drain();
    self->woken = true;
    return 0;
  }

  void run() {
    event = ssh_event_new();
    bool polled = event && ssh_event_add_session(event, session) == SSH_OK &&
                  ssh_event_add_fd(event, waker->fd, POLLIN, on_wake, this) == SSH_OK;
    if (!polled) {
      std::lock_guard lk(mu);
      error = "cannot poll the connection";
    }
    if (!polled) alive = false;
    for (;;) {
      woken = false;
      run_posted();
      {
        std::lock_guard lk(mu);
        if (stopping) break;
      }
      bool busy = false;
      if (alive) {
        busy = service();
        if (!session_alive()) lose_connection();
      }
      if (alive) {
        ssh_event_dopoll(event, busy || woken ? 0 : -1);
        if (!session_alive()) lose_connection();
      } else {
        pollfd p{waker->fd, POLLIN, 0};
        ::poll(&p, 1, -1);
        waker->drain();
      }
    }
    {
      std::lock_guard lk(mu);
      closed = true;
    }
    run_posted();
    teardown();
  }

  void teardown() {
    for (auto& o : opening) {
      ssh_remove_channel_callbacks(o.c->ch, &o.c->cb);
      ssh_channel_free(o.c->ch);
      o.c->ch = nullptr;
      o.done->set(std::unexpected(Error("connection closed")));
    }
    opening.clear();
    for (auto& c : channels) {
      fail_ops(*c, "connection closed");
      c->pending.clear();
      free_channel(*c);
      c->end("connection closed");
    }
    channels.clear();
    if (event) {
      ssh_event_remove_fd(event, waker->fd);
      ssh_event_remove_session(event, session);
      ssh_event_free(event);
      event = nullptr;
    }
    // libssh closes the socket itself when the peer drops it, and leaves it open otherwise.
    bool still_open = ssh_get_fd(session) == fd;
    ssh_disconnect(session);
    ssh_free(session);
    session = nullptr;
    if (still_open && fd >= 0) ::close(fd);
    fd = -1;
    alive = false;
  }
};

}  // namespace detail

using detail::ChanCore;
using detail::ConnCore;

Result<std::shared_ptr<Connection>> Connection::adopt(ssh_session session, int fd) {
  auto core = std::make_shared<ConnCore>();
  if (core->waker->fd < 0) {
    int e = errno;
    ssh_disconnect(session);
    ssh_free(session);
    ::close(fd);
    return std::unexpected(Error::os(e));
  }
  core->session = session;
  core->fd = fd;
  ssh_set_blocking(session, 0);
  std::shared_ptr<Connection> conn(new Connection());
  conn->core_ = core;
  conn->owner_ = std::thread([core] { core->run(); });
  return conn;
}

Connection::~Connection() {
  {
    std::lock_guard lk(core_->mu);
    core_->stopping = true;
  }
  core_->waker->wake();
  if (owner_.joinable()) owner_.join();
}

bool Connection::post(std::function<void()> fn) { return core_->post(std::move(fn)); }

bool Connection::alive() const { return core_->alive; }


std::string Connection::error() const {
  std::lock_guard lk(core_->mu);
  return core_->error;
}

namespace {
detail::Op request_op(std::function<int(ssh_channel)> call, detail::Op::Kind kind = detail::Op::Kind::Request) {
  detail::Op op;
  op.kind = kind;
  op.call = std::move(call);
  return op;
}
}  // namespace

Result<std::shared_ptr<Channel>> Connection::open_with(std::function<void(ChanCore&)> first, std::stop_token st,
                                                       std::optional<std::chrono::steady_clock::time_point> deadline) {
  using Done = detail::Pending<Result<std::shared_ptr<ChanCore>>>;
  auto done = std::make_shared<Done>();
  auto core = core_;
  if (!core->alive || !post([core, done, first = std::move(first)] { core->start_open(done, first); }))
    return std::unexpected(Error(core->error_text()));
  auto r = done->wait(st, deadline);
  if (!r) return std::unexpected(Error(st.stop_requested() ? "channel open cancelled" : CHANNEL_OPEN_TIMED_OUT));
  if (!*r) return std::unexpected(std::move(r->error()));
  return std::shared_ptr<Channel>(new Channel(shared_from_this(), std::move(**r)));
}

Result<std::shared_ptr<Channel>> Connection::open_channel(
    std::stop_token st, std::optional<std::chrono::steady_clock::time_point> deadline) {
  return open_with({}, st, deadline);
}

Result<std::shared_ptr<Channel>> Connection::open_exec(
    std::string command, std::stop_token st, std::optional<std::chrono::steady_clock::time_point> deadline) {
  // Queued with the open itself: one hand-over to the owner, and the request leaves on the confirmation.
  return open_with(
      [command = std::move(command)](ChanCore& c) {
        c.ops.push_back(request_op([command](ssh_channel ch) { return ssh_channel_request_exec(ch, command.c_str()); }));
      },
      st, deadline);
}

Result<std::shared_ptr<Channel>> Connection::open_subsystem(std::string name, std::stop_token st) {
  auto ch = open_channel(st);
  if (!ch) return ch;
  if (auto r = (*ch)->request_subsystem(std::move(name)); !r) return std::unexpected(std::move(r.error()));
  return ch;
}

Channel::Channel(std::shared_ptr<Connection> conn, std::shared_ptr<ChanCore> core)
    : conn_(std::move(conn)), core_(std::move(core)) {}

Channel::~Channel() {
  auto conn = conn_->core_;
  conn_->post([conn, c = core_] { conn->release(c); });
}

Result<void> Channel::post_op(std::function<void(ChanCore&)> op, std::function<void()> dropped) {
  if (!core_->state.usable()) {
    std::string why = end_error();
    return std::unexpected(Error(why.empty() ? std::string("channel is closed") : why));
  }
  auto conn = conn_->core_;
  if (!conn_->post([c = core_, conn, op = std::move(op), dropped = std::move(dropped)] {
        if (c->ch && c->state.usable() && conn->alive)
          op(*c);
        else if (dropped)
          dropped();
      }))
    return std::unexpected(Error(conn->error_text()));
  return {};
}

Result<void> Channel::request_pty(std::string term, uint16_t cols, uint16_t rows) {
  return post_op([term = std::move(term), cols, rows](ChanCore& c) {
    c.ops.push_back(request_op([term, cols, rows](ssh_channel ch) {
      return ssh_channel_request_pty_size(ch, term.c_str(), cols, rows);
    }));
  });
}

Result<void> Channel::request_shell() {
  return post_op([](ChanCore& c) { c.ops.push_back(request_op([](ssh_channel ch) { return ssh_channel_request_shell(ch); })); });
}

Result<void> Channel::request_exec(std::string command) {
  return post_op([command = std::move(command)](ChanCore& c) {
    c.ops.push_back(request_op([command](ssh_channel ch) { return ssh_channel_request_exec(ch, command.c_str()); }));
  });
}

Result<void> Channel::request_subsystem(std::string name) {
  return post_op([name = std::move(name)](ChanCore& c) {
    c.ops.push_back(
        request_op([name](ssh_channel ch) { return ssh_channel_request_subsystem(ch, name.c_str()); }));
  });
}

Result<void> Channel::window_change(uint16_t cols, uint16_t rows) {
  return post_op([cols, rows](ChanCore& c) {
    c.ops.push_back(request_op([cols, rows](ssh_channel ch) { return ssh_channel_change_pty_size(ch, cols, rows); },
                               detail::Op::Kind::WindowChange));
  });
}

std::future<Result<void>> Channel::write(std::vector<uint8_t> bytes) {
  auto p = std::make_shared<std::promise<Result<void>>>();
  auto fut = p->get_future();
  if (bytes.empty()) {
    p->set_value({});
    return fut;
  }
  auto posted = post_op(
      [p, bytes = std::move(bytes)](ChanCore& c) mutable {
        detail::Op op;
        op.kind = detail::Op::Kind::Write;
        op.bytes = std::move(bytes);
        op.done = std::move(*p);
        c.ops.push_back(std::move(op));
      },
      [p] { p->set_value(std::unexpected(Error("channel is closed"))); });
  if (!posted) p->set_value(std::unexpected(std::move(posted.error())));
  return fut;
}

Result<void> Channel::widen_window(uint32_t bytes) {
  return post_op([bytes](ChanCore& c) {
    c.wide_window = bytes;
    c.since_widened = bytes;  // at once
    c.widen_buf.reset();
  });
}

Result<void> Channel::send_eof() {
  return post_op([](ChanCore& c) {
    detail::Op op;
    op.kind = detail::Op::Kind::Eof;
    c.ops.push_back(std::move(op));
  });
}

Result<void> Channel::close() {
  return post_op([](ChanCore& c) {
    detail::Op op;
    op.kind = detail::Op::Kind::Close;
    c.ops.push_back(std::move(op));
  });
}

std::optional<ChannelMessage> Channel::recv(std::stop_token st) {
  std::unique_lock lk(core_->mu);
  core_->cv.wait(lk, st, [&] { return !core_->queue.empty() || core_->ended; });
  return core_->take_locked();
}

std::vector<ChannelMessage> Channel::recv_batch(std::stop_token st, std::chrono::steady_clock::time_point deadline) {
  std::vector<ChannelMessage> out;
  std::unique_lock lk(core_->mu);
  core_->wake_bytes = CHANNEL_QUEUE_RESUME;
  core_->cv.wait_until(lk, st, deadline, [&] { return core_->ended || core_->queued_bytes >= CHANNEL_QUEUE_RESUME; });
  core_->wake_bytes = 0;
  while (auto m = core_->take_locked()) out.push_back(std::move(*m));
  return out;
}

std::optional<ChannelMessage> Channel::recv_until(std::chrono::steady_clock::time_point deadline, std::stop_token st) {
  std::unique_lock lk(core_->mu);
  core_->cv.wait_until(lk, st, deadline, [&] { return !core_->queue.empty() || core_->ended; });
  return core_->take_locked();
}

std::optional<ChannelMessage> Channel::try_recv() {
  std::lock_guard lk(core_->mu);
  return core_->take_locked();
}

bool Channel::finished() const {
  std::lock_guard lk(core_->mu);
  return core_->ended && core_->queue.empty();
}

std::string Channel::end_error() const {
  std::lock_guard lk(core_->mu);
  return core_->end_error;
}

void Channel::set_notify(std::function<void()> fn) {
  std::lock_guard lk(core_->mu);
  core_->notify = std::move(fn);
}

}  // namespace corvane::ssh
