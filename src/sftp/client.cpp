/*
 * Implements the SFTP version 3 client: Writer encodes each request into one length-prefixed
 * packet, Reader decodes reply bodies, and a reader thread frames incoming bytes and hands each
 * reply to the Slot waiting under its id. send registers a weak reference to the Slot in waiting_
 * under mu_ before writing under write_mu_, so a reply cannot arrive ahead of its registration;
 * wait blocks on the Slot's condition variable with a deadline that moves forward as long as the
 * server makes progress. deliver, fail_all and a failed write are the only places that fill a
 * Slot's result. start launches the reader thread before handshake, because VERSION reaches the
 * INIT_ID slot through that thread.
 */
#include "sftp/client.hpp"
#include "base/utf8.hpp"

#include <algorithm>
#include <cstring>

namespace corvane::sftp {
namespace {

// Packet type bytes: written at offset 4 by send and read from the byte after the length by
// reader_main.
enum : uint8_t {
  FXP_INIT = 1, FXP_VERSION = 2, FXP_OPEN = 3, FXP_CLOSE = 4, FXP_READ = 5, FXP_WRITE = 6, FXP_LSTAT = 7,
  FXP_FSTAT = 8, FXP_OPENDIR = 11, FXP_READDIR = 12, FXP_REMOVE = 13, FXP_MKDIR = 14, FXP_RMDIR = 15,
  FXP_REALPATH = 16, FXP_STAT = 17, FXP_RENAME = 18, FXP_READLINK = 19, FXP_STATUS = 101, FXP_HANDLE = 102,
  FXP_DATA = 103, FXP_NAME = 104, FXP_ATTRS = 105, FXP_EXTENDED = 200, FXP_EXTENDED_REPLY = 201,
};
constexpr uint32_t FX_OK = 0, FX_EOF = 1;
// Attribute flag bits; Reader::attrs reads the fields in this order, each only when its bit is
// set.
constexpr uint32_t ATTR_SIZE = 0x1, ATTR_UIDGID = 0x2, ATTR_PERMISSIONS = 0x4, ATTR_ACMODTIME = 0x8,
                   ATTR_EXTENDED = 0x80000000;
constexpr uint32_t INIT_ID = 0xffffffffu;  // VERSION carries no id; its slot sits under one no request uses

// Codes 0 to 8 map by index, so code 4 gives "SSH_FX_FAILURE"; any other code, such as 12, gives
// "SSH_FX_UNKNOWN(12)".
std::string status_name(uint32_t code) {
  static constexpr const char* names[] = {
      "SSH_FX_OK", "SSH_FX_EOF", "SSH_FX_NO_SUCH_FILE", "SSH_FX_PERMISSION_DENIED", "SSH_FX_FAILURE",
      "SSH_FX_BAD_MESSAGE", "SSH_FX_NO_CONNECTION", "SSH_FX_CONNECTION_LOST", "SSH_FX_OP_UNSUPPORTED"};
  if (code < std::size(names)) return names[code];
  return "SSH_FX_UNKNOWN(" + std::to_string(code) + ")";
}

// Builds one big-endian packet; the first four bytes are reserved for its length. Example: head()
// then str("a") makes 4 + 1 + 4 + 4 + 1 = 14 bytes, and finish writes 10 into the prefix.
struct Writer {
  std::vector<uint8_t> b;
  Writer() { b.resize(4); }  // the length, filled by finish()
  void u8(uint8_t v) { b.push_back(v); }
  void u32(uint32_t v) {
    uint8_t x[4] = {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
    b.insert(b.end(), x, x + 4);
  }
  void u64(uint64_t v) {
    u32(uint32_t(v >> 32));
    u32(uint32_t(v));
  }
  void str(std::string_view s) {
    u32(static_cast<uint32_t>(s.size()));
    b.insert(b.end(), s.begin(), s.end());
  }
  void bytes(std::span<const uint8_t> s) {
    u32(static_cast<uint32_t>(s.size()));
    b.insert(b.end(), s.begin(), s.end());
  }
  // The buffer is moved out, so each Writer yields a single packet.
  std::vector<uint8_t> finish() {
    uint32_t n = static_cast<uint32_t>(b.size() - 4);
    b[0] = uint8_t(n >> 24), b[1] = uint8_t(n >> 16), b[2] = uint8_t(n >> 8), b[3] = uint8_t(n);
    return std::move(b);
  }
};

// The caller must ensure that four bytes are readable at p.
uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

// ok is sticky: after the first overrun every later read returns 0 or an empty string, so a caller
// can check ok once after a whole sequence of reads.
struct Reader {
  std::span<const uint8_t> s;
  size_t off = 0;
  bool ok = true;
  bool need(size_t n) {
    // off only advances after need succeeds, so s.size() - off never underflows.
    if (!ok || s.size() - off < n) ok = false;
    return ok;
  }
  uint32_t u32() {
    if (!need(4)) return 0;
    uint32_t v = be32(s.data() + off);
    off += 4;
    return v;
  }
  uint64_t u64() {
    uint64_t hi = u32();
    return hi << 32 | u32();
  }
  std::string str() {
    uint32_t n = u32();
    if (!need(n)) return {};
    std::string v(reinterpret_cast<const char*>(s.data() + off), n);
    off += n;
    return v;
  }
  // Extended name/data pairs are read and discarded; the loop stops at the first overrun, so a
  // huge count in a short packet ends quickly.
  bool attrs(Attrs& a) {
    uint32_t flags = u32();
    if (flags & ATTR_SIZE) a.size = u64();
    if (flags & ATTR_UIDGID) {
      a.uid = u32();
      a.gid = u32();
    }
    if (flags & ATTR_PERMISSIONS) a.permissions = u32();
    if (flags & ATTR_ACMODTIME) {
      a.atime = u32();
      a.mtime = u32();
    }
    if (flags & ATTR_EXTENDED) {
      uint32_t n = u32();
      for (uint32_t i = 0; i < n && ok; ++i) {
        str();
        str();
      }
    }
    return ok;
  }
};

Error bad_message(const char* what) { return Error(std::string("bad message: ") + what); }

// Rejected before anything is built or sent, so CHECK_PATH returns the error without issuing a
// request.
Result<void> check_path(std::string_view p) {
  if (p.find('\0') != std::string_view::npos) return fail("invalid path: contains a NUL byte");
  return {};
}

}  // namespace

// One per request. result is set at most once under mu, by deliver, fail_all or a failed write in
// send; cv wakes the waiter; sent feeds silent_since.
struct Client::Slot {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Result<Packet>> result;
  uint32_t id = 0;
  std::chrono::steady_clock::time_point sent;
};

Client::Client(std::unique_ptr<ByteStream> stream, Options opts) : stream_(std::move(stream)), opts_(opts) {}

// Stop is requested first so that reader_main, whose read receives this token, can return before
// the join.
Client::~Client() {
  reader_.request_stop();
  if (reader_.joinable()) reader_.join();
}

Result<std::unique_ptr<Client>> Client::start(std::unique_ptr<ByteStream> stream, Options opts,
                                              std::stop_token stop) {
  // The constructor is private, so make_unique cannot reach it.
  std::unique_ptr<Client> c(new Client(std::move(stream), opts));
  c->init_ = std::make_shared<Slot>();
  c->init_->id = INIT_ID;
  c->init_->sent = std::chrono::steady_clock::now();
  // The INIT slot is registered before the reader starts, so a VERSION that arrives early still
  // finds it.
  c->waiting_[INIT_ID] = c->init_;
  // The thread keeps a raw pointer; the destructor's join ensures the thread never outlives the
  // Client.
  c->reader_ = std::jthread([p = c.get()](std::stop_token st) { p->reader_main(st); });
  // The callback lives only while start runs. If stop was already requested, it fires here at
  // once, so the wait in handshake ends with STOPPED.
  std::stop_callback on_stop(stop, [p = c.get()] { p->abort(std::string(STOPPED)); });
  if (auto r = c->handshake(); !r) return std::unexpected(std::move(r.error()));
  return c;
}

Result<void> Client::handshake() {
  Writer w;
  w.u8(FXP_INIT);
  // Asks for protocol version 3.
  w.u32(3);
  {
    std::lock_guard lk(write_mu_);
    if (auto r = stream_->write(w.finish()); !r) return std::unexpected(std::move(r.error()));
  }
  auto v = wait(init_);
  if (!v) return std::unexpected(std::move(v.error()));
  Reader r{v->body};
  version_ = r.u32();
  // Extension name/data pairs follow the version until the end of the body; an incomplete pair
  // clears ok and makes the reply malformed.
  while (r.ok && r.off < r.s.size()) {
    std::string name = r.str();
    std::string data = r.str();
    if (r.ok) extensions_.emplace_back(std::move(name), std::move(data));
  }
  if (!r.ok) return std::unexpected(bad_message("malformed VERSION"));
  if (version_ < 3) return fail("unsupported SFTP version " + std::to_string(version_));
  // Example: an announced read limit of 1 MiB is capped to MAX_IO_LEN, while 1 KiB is below
  // MIN_IO_LEN and leaves DEFAULT_IO_LEN in place.
  if (has_extension("limits@openssh.com", "1")) {
    auto lim = extended("limits@openssh.com", {});
    if (lim) {
      Reader l{*lim};
      l.u64();  // packet length
      uint64_t max_read = l.u64(), max_write = l.u64();
      if (l.ok) {
        if (max_read >= MIN_IO_LEN) read_len_ = static_cast<uint32_t>(std::min<uint64_t>(max_read, MAX_IO_LEN));
        if (max_write >= MIN_IO_LEN) write_len_ = static_cast<uint32_t>(std::min<uint64_t>(max_write, MAX_IO_LEN));
      }
    } else if (failure()) {
      return std::unexpected(std::move(lim.error()));
    }
  }
  return {};
}

bool Client::has_extension(std::string_view name, std::string_view data) const {
  return std::any_of(extensions_.begin(), extensions_.end(),
                     [&](const auto& e) { return e.first == name && e.second == data; });
}

std::optional<std::string> Client::failure() const {
  std::lock_guard lk(mu_);
  return failed_;
}

void Client::abort(const std::string& why) { fail_all(why); }

// The packet must come from head(), since bytes 4 to 8 are overwritten with the type and id. If
// the client has already failed, the returned ticket already holds that error. With want_reply
// false nothing is registered, so deliver drops the eventual reply as an unknown id.
Client::Ticket Client::send(uint8_t type, std::vector<uint8_t> packet, bool want_reply) {
  auto t = std::make_shared<Slot>();
  uint32_t id;
  {
    std::lock_guard lk(mu_);
    if (failed_) {
      t->result = std::unexpected(Error(*failed_));
      return t;
    }
    id = next_id_++;
    // Ids run from 1 to 0xfffffffe and then wrap to 1, so INIT_ID is never assigned to a request.
    if (next_id_ == INIT_ID) next_id_ = 1;
    t->id = id;
    t->sent = std::chrono::steady_clock::now();
    if (want_reply) waiting_[id] = t;
  }
  // The type and id sit right after the length.
  packet[4] = type;
  packet[5] = uint8_t(id >> 24), packet[6] = uint8_t(id >> 16), packet[7] = uint8_t(id >> 8), packet[8] = uint8_t(id);
  Result<void> w;
  {
    std::lock_guard lk(write_mu_);
    w = stream_->write(std::move(packet));
  }
  // The reader may have filled the result in the meantime (for example through fail_all), so that
  // result is kept.
  if (!w) {
    std::lock_guard lk(mu_);
    waiting_.erase(id);
    std::lock_guard sl(t->mu);
    if (!t->result) t->result = std::unexpected(Error(w.error().message()));
  }
  return t;
}

// Returns the later of the last progress and the send time of the lowest-numbered live request,
// which is the oldest until ids wrap. Example: last progress at 5 s and oldest request sent at 8 s
// gives 8 s, so a 10 s limit fails it at 18 s.
std::chrono::steady_clock::time_point Client::silent_since() {
  using Clock = std::chrono::steady_clock;
  // Before any progress this holds 0, the clock's epoch, so a request's send time wins.
  Clock::time_point since{Clock::duration(last_heard_.load(std::memory_order_relaxed))};
  std::lock_guard lk(mu_);
  for (auto it = waiting_.begin(); it != waiting_.end();) {
    auto t = it->second.lock();
    if (!t) {
      it = waiting_.erase(it);  // nobody waits for it any more: it keeps no one's clock
      continue;
    }
    since = std::max(since, t->sent);
    break;
  }
  return since;
}

// The wake time is recomputed on each pass, because progress elsewhere moves silent_since forward.
Result<Client::Packet> Client::wait(const Ticket& t, Clock::time_point deadline) {
  for (;;) {
    auto until = std::min(silent_since() + opts_.answer_limit, deadline);
    {
      std::unique_lock lk(t->mu);
      if (t->cv.wait_until(lk, until, [&] { return t->result.has_value(); })) return std::move(*t->result);
    }
    auto now = Clock::now();
    if (now < deadline && now < silent_since() + opts_.answer_limit) continue;  // progress meanwhile
    {
      std::lock_guard ml(mu_);
      // Removing the entry makes a reply that arrives late be dropped by deliver.
      waiting_.erase(t->id);
    }
    std::lock_guard lk(t->mu);
    // A reply may have landed between the timed-out wait and this lock.
    if (!t->result) return fail("Timeout");
    return std::move(*t->result);
  }
}

// The entry is removed before the result is set, so each reply is delivered at most once. An
// expired ticket returns false, so that reply is not counted as progress.
bool Client::deliver(uint32_t id, Packet p) {
  Ticket t;
  {
    std::lock_guard lk(mu_);
    auto it = waiting_.find(id);
    if (it == waiting_.end()) return false;  // a late answer to a request that gave up, or an unknown id
    t = it->second.lock();
    waiting_.erase(it);
  }
  if (!t) return false;
  std::lock_guard lk(t->mu);
  t->result = std::move(p);
  t->cv.notify_all();
  return true;
}

// failed_ keeps the first reason, but the slots failed here receive this call's why. Swapping
// waiting_ out empties it, so any later deliver finds nothing.
void Client::fail_all(std::string why) {
  std::map<uint32_t, std::weak_ptr<Slot>> pending;
  {
    std::lock_guard lk(mu_);
    if (!failed_) failed_ = why;
    pending.swap(waiting_);
  }
  for (auto& [id, w] : pending) {
    auto t = w.lock();
    if (!t) continue;
    std::lock_guard lk(t->mu);
    if (!t->result) t->result = std::unexpected(Error(why));
    t->cv.notify_all();
  }
}

bool Client::awaited(uint32_t id) {
  std::lock_guard lk(mu_);
  auto it = waiting_.find(id);
  return it != waiting_.end() && !it->second.expired();
}

// buf accumulates stream chunks and start is the offset of the first packet not yet framed. Each
// whole packet is delivered; a partial one counts as progress once per PROGRESS_BYTES while its id
// is waited for.
void Client::reader_main(std::stop_token st) {
  std::vector<uint8_t> buf;
  size_t start = 0;
  size_t counted = 0;  // bytes of the packet at `start` already counted as progress
  auto heard = [&] { last_heard_.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed); };
  for (;;) {
    auto chunk = stream_->read(st);
    // A stop or the end of the stream fails every request, using the stream's own reason when it
    // gives one.
    if (!chunk) {
      std::string why = stream_->end_error();
      fail_all(why.empty() ? std::string("connection closed") : why);
      return;
    }
    // Dropping a fully consumed buffer before appending keeps it from growing.
    if (start > 0 && start == buf.size()) {
      buf.clear();
      start = 0;
    }
    buf.insert(buf.end(), chunk->begin(), chunk->end());
    // Only what reaches a live waiter is progress: packets for ids nobody waits for, however many, keep no
    // request alive, and any byte would do only until a server feeds its answers a byte at a time.
    while (buf.size() - start >= 4) {
      uint32_t len = be32(buf.data() + start);
      // The length is checked before any bytes for the packet are stored.
      if (len > MAX_PACKET_LEN) {
        fail_all("bad packet: length " + std::to_string(len) + " exceeds the limit of " +
                 std::to_string(MAX_PACKET_LEN));
        return;
      }
      // Five bytes is the smallest packet with a header: a type and an id, or a type and a
      // version.
      if (len < 5) {
        fail_all("bad packet: shorter than its header");
        return;
      }
      const uint8_t* p = buf.data() + start + 4;
      const size_t have = buf.size() - start;
      if (have < 4 + size_t(len)) {
        // Part of a reply: its id is known once its head is in.
        const bool version = p[0] == FXP_VERSION;
        // The id is readable only once the head is in: 5 bytes for VERSION, 9 otherwise. Example:
        // with counted 0 and have 5000, 5000 ≥ 4096, so counted becomes 5000 and the next credit
        // needs have ≥ 9096.
        if (have >= (version ? 5u : 9u) && have - counted >= PROGRESS_BYTES &&
            awaited(version ? INIT_ID : be32(p + 1))) {
          counted = have;
          heard();
        }
        break;
      }
      Packet pk;
      pk.type = p[0];
      bool live;
      if (pk.type == FXP_VERSION) {
        // VERSION carries no id, so its body starts right after the type; every other body starts
        // after the type and id.
        pk.body.assign(p + 1, p + len);
        live = deliver(INIT_ID, std::move(pk));
      } else {
        pk.body.assign(p + 5, p + len);
        live = deliver(be32(p + 1), std::move(pk));
      }
      if (live) heard();
      start += 4 + size_t(len);
      counted = 0;
    }
    // Compacting only past 1 MiB, or when everything is consumed, avoids shifting the buffer after
    // every packet.
    if (start > (1u << 20) || start == buf.size()) {
      buf.erase(buf.begin(), buf.begin() + static_cast<long>(start));
      start = 0;
    }
  }
}

namespace {
// Produces, for example, "SSH_FX_NO_SUCH_FILE: <message>", with the message made valid UTF-8 by
// utf8_lossy; the language tag is not read.
Error status_error(const std::vector<uint8_t>& body) {
  Reader r{body};
  uint32_t code = r.u32();
  std::string msg = r.str();
  if (!r.ok) return bad_message("malformed STATUS");
  std::string text = status_name(code);
  if (!msg.empty()) text += ": " + utf8_lossy(msg);
  return Error(std::move(text));
}
Error unexpected_reply(uint8_t type) { return Error("bad message: unexpected reply type " + std::to_string(type)); }
}  // namespace

// Only the code is required, so an SSH_FX_OK status without a message still succeeds.
Result<void> Client::expect_status(Result<Packet> r) {
  if (!r) return std::unexpected(std::move(r.error()));
  if (r->type != FXP_STATUS) return std::unexpected(unexpected_reply(r->type));
  Reader rd{r->body};
  uint32_t code = rd.u32();
  if (!rd.ok) return std::unexpected(bad_message("malformed STATUS"));
  if (code == FX_OK) return {};
  return std::unexpected(status_error(r->body));
}

Result<std::string> Client::expect_handle(Result<Packet> r) {
  if (!r) return std::unexpected(std::move(r.error()));
  if (r->type == FXP_STATUS) return std::unexpected(status_error(r->body));
  if (r->type != FXP_HANDLE) return std::unexpected(unexpected_reply(r->type));
  Reader rd{r->body};
  std::string h = rd.str();
  if (!rd.ok) return std::unexpected(bad_message("malformed HANDLE"));
  return h;
}

Result<Attrs> Client::expect_attrs(Result<Packet> r) {
  if (!r) return std::unexpected(std::move(r.error()));
  if (r->type == FXP_STATUS) return std::unexpected(status_error(r->body));
  if (r->type != FXP_ATTRS) return std::unexpected(unexpected_reply(r->type));
  Reader rd{r->body};
  Attrs a;
  if (!rd.attrs(a)) return std::unexpected(bad_message("malformed ATTRS"));
  return a;
}

Result<std::vector<NameEntry>> Client::expect_names(Result<Packet> r) {
  if (!r) return std::unexpected(std::move(r.error()));
  if (r->type == FXP_STATUS) return std::unexpected(status_error(r->body));
  if (r->type != FXP_NAME) return std::unexpected(unexpected_reply(r->type));
  Reader rd{r->body};
  uint32_t n = rd.u32();
  std::vector<NameEntry> out;
  // Each entry takes at least 12 bytes, so a hostile count cannot make us reserve more than the packet holds.
  out.reserve(std::min<size_t>(n, r->body.size() / 12));
  for (uint32_t i = 0; i < n && rd.ok; ++i) {
    NameEntry e;
    e.name = rd.str();
    e.longname = rd.str();
    rd.attrs(e.attrs);
    if (rd.ok) out.push_back(std::move(e));
  }
  if (!rd.ok) return std::unexpected(bad_message("malformed NAME"));
  return out;
}

namespace {
// A request's packet with room for its type and id; the path-like strings follow.
Writer head() {
  Writer w;
  // Placeholder type and id, overwritten by send at offsets 4 to 8.
  w.u8(0);
  w.u32(0);
  return w;
}
}  // namespace

// Returns from the enclosing function with the path error.
#define CHECK_PATH(p) \
  if (auto c = check_path(p); !c) return std::unexpected(std::move(c.error()))

Result<std::string> Client::open(std::string_view path, uint32_t pflags) {
  CHECK_PATH(path);
  Writer w = head();
  w.str(path);
  w.u32(pflags);
  w.u32(0);  // no attributes
  return expect_handle(wait(send(FXP_OPEN, w.finish())));
}

Result<void> Client::close(std::string_view handle) {
  Writer w = head();
  w.str(handle);
  return expect_status(wait(send(FXP_CLOSE, w.finish())));
}

// No ticket is kept, so the outcome of the CLOSE is never seen.
void Client::close_nowait(std::string_view handle) {
  Writer w = head();
  w.str(handle);
  send(FXP_CLOSE, w.finish(), false);
}

Result<std::string> Client::opendir(std::string_view path, Clock::time_point deadline) {
  CHECK_PATH(path);
  Writer w = head();
  w.str(path);
  return expect_handle(wait(send(FXP_OPENDIR, w.finish()), deadline));
}

Result<std::optional<std::vector<NameEntry>>> Client::readdir(std::string_view handle) {
  return wait_names(send_readdir(handle));
}

Client::Ticket Client::send_readdir(std::string_view handle) {
  Writer w = head();
  w.str(handle);
  return send(FXP_READDIR, w.finish());
}

// An EOF status means the folder is finished; any other status goes through expect_names and
// becomes an error.
Result<std::optional<std::vector<NameEntry>>> Client::wait_names(const Ticket& t, Clock::time_point deadline) {
  auto r = wait(t, deadline);
  if (r && r->type == FXP_STATUS) {
    Reader rd{r->body};
    if (rd.u32() == FX_EOF && rd.ok) return std::optional<std::vector<NameEntry>>{};
  }
  auto names = expect_names(std::move(r));
  if (!names) return std::unexpected(std::move(names.error()));
  return std::optional(std::move(*names));
}

Result<std::string> Client::realpath(std::string_view path) {
  CHECK_PATH(path);
  Writer w = head();
  w.str(path);
  auto names = expect_names(wait(send(FXP_REALPATH, w.finish())));
  if (!names) return std::unexpected(std::move(names.error()));
  if (names->empty()) return std::unexpected(bad_message("NAME reply without entries"));
  return std::move(names->front().name);
}

Result<Attrs> Client::stat(std::string_view path) {
  CHECK_PATH(path);
  Writer w = head();
  w.str(path);
  return expect_attrs(wait(send(FXP_STAT, w.finish())));
}

Result<Attrs> Client::lstat(std::string_view path, Clock::time_point deadline) {
  CHECK_PATH(path);
  Writer w = head();
  w.str(path);
  return expect_attrs(wait(send(FXP_LSTAT, w.finish()), deadline));
}

Result<Attrs> Client::fstat(std::string_view handle) {
  Writer w = head();
  w.str(handle);
  return expect_attrs(wait(send(FXP_FSTAT, w.finish())));
}

Result<std::string> Client::readlink(std::string_view path) {
  CHECK_PATH(path);
  Writer w = head();
  w.str(path);
  auto names = expect_names(wait(send(FXP_READLINK, w.finish())));
  if (!names) return std::unexpected(std::move(names.error()));
  if (names->empty()) return std::unexpected(bad_message("NAME reply without entries"));
  return std::move(names->front().name);
}

Result<void> Client::mkdir(std::string_view path) {
  CHECK_PATH(path);
  Writer w = head();
  w.str(path);
  w.u32(0);  // no attributes: the server picks mode, owner and times
  return expect_status(wait(send(FXP_MKDIR, w.finish())));
}

Result<void> Client::rmdir(std::string_view path) {
  CHECK_PATH(path);
  Writer w = head();
  w.str(path);
  return expect_status(wait(send(FXP_RMDIR, w.finish())));
}

Result<void> Client::remove(std::string_view path) {
  CHECK_PATH(path);
  Writer w = head();
  w.str(path);
  return expect_status(wait(send(FXP_REMOVE, w.finish())));
}

Result<void> Client::rename(std::string_view from, std::string_view to) {
  CHECK_PATH(from);
  CHECK_PATH(to);
  Writer w = head();
  w.str(from);
  w.str(to);
  return expect_status(wait(send(FXP_RENAME, w.finish())));
}

// payload is appended raw, with no length prefix; the reply body is returned as it came, after the
// id.
Result<std::vector<uint8_t>> Client::extended(std::string_view name, std::span<const uint8_t> payload) {
  Writer w = head();
  w.str(name);
  w.b.insert(w.b.end(), payload.begin(), payload.end());
  auto r = wait(send(FXP_EXTENDED, w.finish()));
  if (!r) return std::unexpected(std::move(r.error()));
  if (r->type == FXP_STATUS) return std::unexpected(status_error(r->body));
  if (r->type != FXP_EXTENDED_REPLY) return std::unexpected(unexpected_reply(r->type));
  return std::move(r->body);
}

Client::Ticket Client::send_read(std::string_view handle, uint64_t offset, uint32_t len) {
  Writer w = head();
  w.str(handle);
  w.u64(offset);
  w.u32(len);
  return send(FXP_READ, w.finish());
}

// A DATA body is a u32 length followed by that many bytes. The prefix is stripped and any trailing
// bytes cut off, so a body of 4 + 12 bytes with n = 10 yields 10 bytes.
Result<std::optional<std::vector<uint8_t>>> Client::wait_data(const Ticket& t) {
  auto r = wait(t);
  if (!r) return std::unexpected(std::move(r.error()));
  if (r->type == FXP_STATUS) {
    Reader rd{r->body};
    if (rd.u32() == FX_EOF && rd.ok) return std::optional<std::vector<uint8_t>>{};
    return std::unexpected(status_error(r->body));
  }
  if (r->type != FXP_DATA) return std::unexpected(unexpected_reply(r->type));
  Reader rd{r->body};
  uint32_t n = rd.u32();
  if (!rd.need(n)) return std::unexpected(bad_message("malformed DATA"));
  r->body.erase(r->body.begin(), r->body.begin() + 4);
  r->body.resize(n);
  return std::optional(std::move(r->body));
}

Client::Ticket Client::send_write(std::string_view handle, uint64_t offset, std::span<const uint8_t> data) {
  Writer w = head();
  w.b.reserve(w.b.size() + handle.size() + data.size() + 20);
  w.str(handle);
  w.u64(offset);
  w.bytes(data);
  return send(FXP_WRITE, w.finish());
}

// Succeeds only on SSH_FX_OK; any other reply becomes an error.
Result<void> Client::wait_status(const Ticket& t) { return expect_status(wait(t)); }

}  // namespace corvane::sftp
