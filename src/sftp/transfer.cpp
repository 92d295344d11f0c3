#include "sftp/transfer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <random>

#include "base/utf8.hpp"
#include "sftp/ops.hpp"

namespace corvane::sftp {
namespace {

Error io_context(const char* what, int err) { return Error::os(err).context(what); }

struct ReadReq {
  uint64_t offset;
  uint32_t len;
  Client::Ticket t;
};

// Sequential reads of a remote handle with a window of requests in flight. `sink(bytes)` gets the file's
// bytes in order; a failure of the sink ends the copy with its error. Stops after `cap` bytes when set.
// `expected` is the size the server reported: no READ starts past it (a small file costs one READ and the
// one that meets the end, not a window of requests all answered EOF) until data beyond it arrives, which
// opens the whole window again.
template <class Sink>
Result<uint64_t> read_remote(Client& c, const std::string& handle, uint64_t cap, uint64_t expected, Sink&& sink) {
  const uint32_t len = c.read_len();
  const size_t window = std::max<size_t>(1, TRANSFER_WINDOW / len);
  std::deque<ReadReq> q;
  uint64_t next = 0, done = 0;
  bool eof = false;
  auto fill = [&] {
    while (!eof && q.size() < window && next < cap && (next <= expected || done > expected)) {
      uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(len, cap - next));
      q.push_back({next, n, c.send_read(handle, next, n)});
      next += n;
    }
  };
  fill();
  while (!q.empty()) {
    ReadReq r = std::move(q.front());
    q.pop_front();
    if (eof) continue;  // requests past the end: their answers are dropped by id
    auto d = c.wait_data(r.t);
    if (!d) return std::unexpected(std::move(d.error()));
    if (!*d || (*d)->empty()) {
      eof = true;
      continue;
    }
    auto& bytes = **d;
    if (bytes.size() > r.len) return fail("bad message: more data than asked for");
    if (auto s = sink(bytes); !s) return std::unexpected(std::move(s.error()));
    done += bytes.size();
    if (bytes.size() < r.len) {
      // A short read: ask for the rest of this range before anything later.
      uint64_t off = r.offset + bytes.size();
      uint32_t rest = r.len - static_cast<uint32_t>(bytes.size());
      q.push_front({off, rest, c.send_read(handle, off, rest)});
    }
    fill();
  }
  return done;
}

}  // namespace

int write_all(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return errno;
    if (w == 0) return EIO;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return 0;
}

LocalSource& LocalSource::operator=(LocalSource&& o) noexcept {
  if (this != &o) {
    if (fd >= 0) ::close(fd);
    fd = std::exchange(o.fd, -1);
    size = o.size;
  }
  return *this;
}

LocalSource::~LocalSource() {
  if (fd >= 0) ::close(fd);
}

std::string display_path(const std::filesystem::path& p) { return utf8_lossy(p.native()); }

Result<LocalSource> open_local_source(const std::filesystem::path& path, bool follow_link) {
  LocalSource s;
  s.fd = ::open(path.c_str(), O_RDONLY | (follow_link ? 0 : O_NOFOLLOW) | O_NONBLOCK | O_CLOEXEC);
  if (s.fd < 0) return std::unexpected(Error::os(errno).context("打开本地文件失败: " + display_path(path)));
  struct stat st;
  if (::fstat(s.fd, &st) != 0)
    return std::unexpected(Error::os(errno).context("读取本地文件信息失败: " + display_path(path)));
  if (!S_ISREG(st.st_mode))
    return std::unexpected(Error("not a regular file").context("打开本地文件失败: " + display_path(path)));
  s.size = static_cast<uint64_t>(st.st_size);
  // Reads of a regular file never block; the flag only kept the open itself from waiting.
  ::fcntl(s.fd, F_SETFL, 0);
  return s;
}

std::optional<uint64_t> local_free_space(const std::filesystem::path& local) {
  struct statvfs v;
  std::filesystem::path dir = local.has_parent_path() ? local.parent_path() : std::filesystem::path(".");
  if (::statvfs(dir.c_str(), &v) != 0) return std::nullopt;
  return mul_saturating(v.f_bavail, v.f_frsize);
}

uint64_t unknown_size_room(uint64_t free) { return free > LOCAL_SPACE_MARGIN ? free - LOCAL_SPACE_MARGIN : 0; }

Error local_write_error(int err) {
  return io_context(err == ENOSPC || err == EDQUOT ? "本地磁盘空间不足" : "写入本地文件失败", err);
}

Result<std::pair<int, std::filesystem::path>> create_temp_sibling(const std::filesystem::path& local) {
  std::string base = local.filename().native();
  if (base.size() > 200) base.resize(200);  // room for the prefix and suffix within a name's limit
  static thread_local std::mt19937_64 rng(std::random_device{}());
  static constexpr char digits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  for (int attempt = 0;; ++attempt) {
    std::string suffix;
    for (int i = 0; i < 8; ++i) suffix += digits[rng() % 36];
    auto path = local.parent_path() / ("." + base + "." + suffix + ".part");
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd >= 0) return std::pair{fd, std::move(path)};
    if (errno != EEXIST || attempt >= 16) return std::unexpected(Error::os(errno));
  }
}

Result<uint64_t> download_file(Client& c, std::string_view remote, const std::filesystem::path& local,
                               const ProgressFn& progress, std::optional<uint64_t> space) {
  auto a = c.stat(remote);
  if (!a) return std::unexpected(std::move(a.error()).context("读取远端文件信息失败: " + utf8_lossy(remote)));
  const uint64_t total = a->size.value_or(0);
  // Pseudo files (/proc, /sys) report 0 whatever they hold: a size of 0 says as little as none.
  const bool sized = total > 0;
  if (!space) space = local_free_space(local);
  if (sized && space && total > *space) return std::unexpected(Error("本地磁盘空间不足"));
  // A file that grows while it is read (or a server that never ends it) stops at the size it had. Without a
  // size one byte past the room is asked for: a file that ends within the room (an empty one too) is whole.
  const uint64_t room = sized ? total : space ? unknown_size_room(*space) : UINT64_MAX;
  const uint64_t cap = sized ? total : add_saturating(room, 1);
  auto h = c.open(remote, FXF_READ);
  if (!h) return std::unexpected(std::move(h.error()).context("打开远程文件失败"));
  auto tmp = create_temp_sibling(local);
  if (!tmp) {
    c.close_nowait(*h);
    return std::unexpected(std::move(tmp.error()).context("创建本地文件失败: " + display_path(local)));
  }
  const int fd = tmp->first;
  const std::filesystem::path& part = tmp->second;
  uint64_t transferred = 0, reported = 0;
  std::optional<Error> local_err;
  const uint64_t expected = a->size.value_or(UINT64_MAX);
  auto r = read_remote(c, *h, cap, expected, [&](const std::vector<uint8_t>& bytes) -> Result<void> {
    if (bytes.size() > room - transferred) {
      local_err = Error("本地磁盘空间不足");
      return fail("local");
    }
    if (int e = write_all(fd, bytes.data(), bytes.size())) {
      local_err = local_write_error(e);
      return fail("local");
    }
    transferred += bytes.size();
    while (transferred - reported >= TRANSFER_CHUNK) {
      reported += TRANSFER_CHUNK;
      progress(reported, total);
    }
    return {};
  });
  c.close_nowait(*h);
  // The server said the file ended before the size it had: what arrived is not the file.
  std::optional<Error> cut;
  if (r && sized && transferred < total)
    cut = Error("远端文件提前结束：已下载 " + std::to_string(transferred) + " / " + std::to_string(total) + " 字节");
  int close_err = ::close(fd) != 0 ? errno : 0;
  if (r && !cut && !close_err && ::rename(part.c_str(), local.c_str()) != 0) {
    int e = errno;
    ::unlink(part.c_str());
    return std::unexpected(Error::os(e).context("创建本地文件失败: " + display_path(local)));
  }
  if (!r || cut || close_err) {
    // The unfinished copy goes; a file that was at `local` before was never touched.
    ::unlink(part.c_str());
    if (local_err) return std::unexpected(std::move(*local_err));
    if (cut) return std::unexpected(std::move(*cut));
    if (!r) return std::unexpected(std::move(r.error()).context("读取远程文件失败"));
    return std::unexpected(local_write_error(close_err));
  }
  if (transferred > reported) progress(transferred, total);
  return transferred;
}

namespace {
// Writes `n` bytes at `offset` as WRITE requests of the server's size, keeping `inflight` bounded.
struct RequestWriter {
  Client& c;
  const std::string& handle;
  std::deque<Client::Ticket> inflight;
  std::optional<Error> failed;

  bool drain_to(size_t keep) {
    while (inflight.size() > keep) {
      auto r = c.wait_status(inflight.front());
      inflight.pop_front();
      if (!r && !failed) failed = std::move(r.error());
    }
    return !failed;
  }
  bool write(uint64_t offset, std::span<const uint8_t> data) {
    const uint32_t len = c.write_len();
    const size_t window = std::max<size_t>(1, TRANSFER_WINDOW / len);
    for (size_t off = 0; off < data.size(); off += len) {
      if (!drain_to(window - 1)) return false;
      size_t n = std::min<size_t>(len, data.size() - off);
      inflight.push_back(c.send_write(handle, offset + off, data.subspan(off, n)));
    }
    return !failed;
  }
};
}  // namespace

Result<uint64_t> upload_file(Client& c, LocalSource src, std::string_view remote, const ProgressFn& progress) {
  auto h = c.open(remote, FXF_WRITE | FXF_CREAT | FXF_TRUNC);
  if (!h) return std::unexpected(std::move(h.error()).context("打开远程文件失败"));
  RequestWriter w{c, *h, {}, {}};
  std::vector<uint8_t> buf(TRANSFER_CHUNK);
  uint64_t transferred = 0;
  for (;;) {
    ssize_t n = ::read(src.fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      w.drain_to(0);
      c.close_nowait(*h);
      return std::unexpected(io_context("读取本地文件失败", e));
    }
    if (n == 0) break;
    if (!w.write(transferred, std::span(buf.data(), static_cast<size_t>(n)))) {
      w.drain_to(0);
      c.close_nowait(*h);
      return std::unexpected(std::move(*w.failed).context("写入远程文件失败"));
    }
    transferred += static_cast<uint64_t>(n);
    progress(transferred, src.size);
  }
  if (!w.drain_to(0)) {
    c.close_nowait(*h);
    return std::unexpected(std::move(*w.failed).context("写入远程文件失败"));
  }
  if (auto r = c.close(*h); !r) return std::unexpected(std::move(r.error()).context("关闭远程文件失败"));
  return transferred;
}

Result<void> write_file(Client& c, std::string_view remote, std::span<const uint8_t> data) {
  auto h = c.open(remote, FXF_WRITE | FXF_CREAT | FXF_TRUNC);
  if (!h) return std::unexpected(std::move(h.error()));
  RequestWriter w{c, *h, {}, {}};
  if (!w.write(0, data) || !w.drain_to(0)) {
    c.close_nowait(*h);
    return std::unexpected(std::move(*w.failed));
  }
  return c.close(*h);
}

Result<TextFile> read_text(Client& c, std::string_view path) {
  auto a = c.stat(path);
  if (!a) return std::unexpected(std::move(a.error()));
  TextFile f;
  f.size = a->size.value_or(0);
  if (f.size > MAX_EDIT_BYTES)
    return fail("文件 " + std::to_string(f.size) + " 字节，超过 1 MiB 上限，不支持在线编辑");
  auto h = c.open(path, FXF_READ);
  if (!h) return std::unexpected(std::move(h.error()).context("打开文件失败: " + utf8_lossy(path)));
  auto r = read_remote(c, *h, MAX_EDIT_BYTES + 1, UINT64_MAX, [&](const std::vector<uint8_t>& b) -> Result<void> {
    f.content.append(b.begin(), b.end());
    return {};
  });
  c.close_nowait(*h);
  if (!r) return std::unexpected(std::move(r.error()));
  // The server's size may be missing or wrong; what was read decides.
  if (f.content.size() > MAX_EDIT_BYTES)
    return fail("文件超过 1 MiB 上限，不支持在线编辑");
  if (f.content.find('\0') != std::string::npos) return fail("内容含二进制数据（NUL 字节），不支持在线编辑");
  if (utf8_lossy(f.content) != f.content) return fail("不是 UTF-8 文本，暂不支持在线编辑");
  return f;
}

}  // namespace corvane::sftp
