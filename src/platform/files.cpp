#include "platform/files.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>

#include "base/utf8.hpp"

namespace corvane::platform {

namespace fs = std::filesystem;

namespace {

// One lock per target path, so two writers in the process never interleave on one file.
std::shared_ptr<std::mutex> path_lock(const fs::path& path) {
  static std::mutex registry_mu;
  static std::map<std::string, std::weak_ptr<std::mutex>> registry;
  std::error_code ec;
  fs::path abs = fs::absolute(path, ec);
  std::string key = (ec ? path : abs).lexically_normal().string();
  std::lock_guard lock(registry_mu);
  auto& slot = registry[key];
  if (auto existing = slot.lock()) return existing;
  auto created = std::make_shared<std::mutex>();
  slot = created;
  // Drop entries nobody holds any more.
  for (auto it = registry.begin(); it != registry.end();) it = it->second.expired() ? registry.erase(it) : std::next(it);
  return created;
}

bool is_dir(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// mkdir -p with mode 0700 for every folder it creates; an existing folder is no error.
Result<void> create_dir_all(const fs::path& path) {
  if (path.empty()) return {};
  if (::mkdir(path.c_str(), 0700) == 0) return {};
  int err = errno;
  if (err != ENOENT) {
    if (is_dir(path)) return {};
    return std::unexpected(Error::os(err));
  }
  fs::path parent = path.parent_path();
  if (parent.empty() || parent == path) return std::unexpected(Error::os(err));
  if (auto r = create_dir_all(parent); !r) return r;
  if (::mkdir(path.c_str(), 0700) == 0) return {};
  err = errno;
  if (is_dir(path)) return {};
  return std::unexpected(Error::os(err));
}

Result<void> write_all(int fd, std::string_view text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(Error::os(errno));
    }
    if (n == 0) return fail("failed to write whole buffer");
    done += static_cast<size_t>(n);
  }
  return {};
}

// Opens for writing (create or truncate) with mode 0600, also when the file was there before.
Result<int> open_for_write(const fs::path& path) {
  int fd;
  do fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(Error::os(errno));
  (void)::fchmod(fd, 0600);  // best effort: a file of another owner keeps its mode
  return fd;
}

Result<void> write_in_place(const fs::path& path, std::string_view text) {
  auto fd = open_for_write(path);
  if (!fd) return std::unexpected(std::move(fd).error());
  auto r = write_all(*fd, text);
  ::close(*fd);
  return r;
}

constexpr std::string_view kTempMark = ".tmp-";
constexpr size_t kTempSuffixLen = 6;  // mkostemp's XXXXXX

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Whether `name` is a temp name of ours: "<name>.tmp-" and mkostemp's six letters or digits.
bool is_temp_name(std::string_view name) {
  if (name.size() <= kTempMark.size() + kTempSuffixLen) return false;
  std::string_view tail = name.substr(name.size() - kTempSuffixLen);
  if (name.substr(name.size() - kTempSuffixLen - kTempMark.size(), kTempMark.size()) != kTempMark) return false;
  for (char c : tail)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
  return true;
}

// A temp file beside `path` that no other writer uses: mkostemp creates it exclusively, mode 0600. It is
// held locked (flock) until its writer is done with it: the mark of a live save, which a sweep of left
// temps never removes. A sweep that took the new name before the lock was on it has unlinked it; the name
// is then made again, a bounded number of times (a sweep takes a name only in that short gap, so one
// that keeps losing it is a folder something else keeps emptying).
constexpr int kTempTries = 16;

Result<std::pair<int, fs::path>> create_temp_beside(const fs::path& path) {
  const std::string pattern = path.string() + ".tmp-XXXXXX";
  for (int tries = 0; tries < kTempTries; ++tries) {
    std::string name = pattern;
    int fd;
    do fd = ::mkostemp(name.data(), O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) return std::unexpected(Error::os(errno));
    int locked;
    do locked = ::flock(fd, LOCK_EX);
    while (locked != 0 && errno == EINTR);
    struct stat mine {}, named {};
    if (locked == 0 && ::fstat(fd, &mine) == 0 && ::lstat(name.c_str(), &named) == 0 && same_file(mine, named))
      return std::pair{fd, fs::path(std::move(name))};
    int err = errno;
    ::close(fd);
    if (locked != 0) {
      ::unlink(name.c_str());
      return std::unexpected(Error::os(err));
    }
  }
  return fail("无法创建临时文件（" + std::to_string(kTempTries) + " 次都在写入前被移走）: " + pattern);
}

Result<void> write_atomic(const fs::path& path, std::string_view text) {
  fs::path dir = path.parent_path().empty() ? fs::path(".") : path.parent_path();
  // What a save cut off before its rename left of this file goes with the next save of it.
  remove_left_temps(dir, path.filename().string() + std::string(kTempMark));
  auto tmp = create_temp_beside(path);
  if (!tmp) return std::unexpected(std::move(tmp).error());
  auto [fd, tmp_path] = std::move(*tmp);
  auto r = write_all(fd, text);
  if (r && ::fsync(fd) != 0) r = std::unexpected(Error::os(errno));
  if (r && ::rename(tmp_path.c_str(), path.c_str()) != 0) r = std::unexpected(Error::os(errno));
  if (!r) ::unlink(tmp_path.c_str());  // never leave a temp file behind
  // Closed only now: until the rename the temp stays marked as a live save. The data is already synced.
  ::close(fd);
  if (!r) return r;
  // Make the rename itself durable; some file systems refuse fsync on a folder, which changes nothing.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    (void)::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

FileStamp stamp_of(const struct stat& st) {
  return FileStamp{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino), static_cast<int64_t>(st.st_size),
                   static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
                   static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec};
}

Error busy_error() {
  return Error::from_coded(CodedError{kSettingsBusyCode, kSettingsBusyText, 0});
}

Error denied_error() {
  return Error::from_coded(CodedError{kSettingsLockDeniedCode, kSettingsLockDeniedText, 0});
}

// Waits for the lock on `fd` until `deadline`. The holder's release is the last close of its lock file,
// which inotify reports (a killed holder's too); each close wakes the waiter for one more try.
Result<void> wait_for_lock(int fd, const fs::path& lock_path, std::chrono::steady_clock::time_point deadline) {
  int in = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (in >= 0 && ::inotify_add_watch(in, lock_path.c_str(), IN_CLOSE_WRITE | IN_CLOSE_NOWRITE) < 0) {
    ::close(in);
    in = -1;
  }
  struct Closer {
    int fd;
    ~Closer() {
      if (fd >= 0) ::close(fd);
    }
  } closer{in};
  for (;;) {
    // Tried after the watch is set, so a release between the first try and the watch is not missed.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return {};
    if (errno != EWOULDBLOCK && errno != EINTR) return std::unexpected(denied_error());
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::unexpected(busy_error());
    // Without inotify (its per-user limit reached) the lock is tried again every 20 ms.
    struct pollfd p {in, POLLIN, 0};
    int ms = in >= 0 ? static_cast<int>(left.count()) : static_cast<int>(std::min<int64_t>(left.count(), 20));
    int n = ::poll(in >= 0 ? &p : nullptr, in >= 0 ? 1 : 0, ms);
    if (n > 0) {
      char buf[4096];
      while (::read(in, buf, sizeof buf) > 0) {
      }
    }
  }
}

}  // namespace

std::optional<FileStamp> file_stamp(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return stamp_of(st);
}

Result<SettingsLock> SettingsLock::acquire(const fs::path& file, std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  if (auto r = create_dir_all(file.parent_path()); !r) return std::unexpected(std::move(r).error());
  fs::path lock_path = file;
  lock_path += ".lock";
  auto open_lock = [&](int flags) {
    int fd;
    do fd = ::open(lock_path.c_str(), flags | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK, 0600);
    while (fd < 0 && errno == EINTR);
    return fd;
  };
  int fd = open_lock(O_RDWR | O_CREAT);
  if (fd < 0) {
    int err = errno;
    // flock needs no write access: a lock file this user may only read (another user's, or made
    // read-only) serves as well.
    if (err == EACCES || err == EPERM || err == EROFS) fd = open_lock(O_RDONLY);
    if (fd < 0) {
      // No lock file, and none can be made there: no save can be either, and the folder's error says why.
      struct stat st {};
      if (::lstat(lock_path.c_str(), &st) != 0 && errno == ENOENT) return std::unexpected(Error::os(err));
      return std::unexpected(denied_error());
    }
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::unexpected(denied_error());
  }
  SettingsLock lock(fd);
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return lock;
  if (errno != EWOULDBLOCK && errno != EINTR) return std::unexpected(denied_error());
  if (auto r = wait_for_lock(fd, lock_path, deadline); !r) return std::unexpected(std::move(r).error());
  return lock;
}

HeldDescriptor& HeldDescriptor::operator=(HeldDescriptor&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

HeldDescriptor::~HeldDescriptor() {
  if (fd_ >= 0) ::close(fd_);
}

bool is_settings_busy(const Error& e) { return e.coded() && e.coded()->code == kSettingsBusyCode; }

bool is_settings_lock_refusal(const Error& e) {
  return e.coded() && (e.coded()->code == kSettingsBusyCode || e.coded()->code == kSettingsLockDeniedCode);
}

size_t remove_left_temps(const fs::path& dir, std::string_view prefix) {
  return remove_unheld_files(dir, [&](std::string_view name) { return name.starts_with(prefix) && is_temp_name(name); });
}

size_t remove_unheld_files(const fs::path& dir, const std::function<bool(std::string_view)>& match) {
  size_t removed = 0;
  std::error_code ec;
  for (fs::directory_iterator it(dir.empty() ? fs::path(".") : dir, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& p = it->path();
    if (!match(p.filename().string())) continue;
    int fd;
    do fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) continue;
    struct stat held {}, named {};
    // A live save holds its temp locked until the rename (a flow its staged file until it is moved in); a
    // lock taken here means nobody uses the file any more.
    // The name is checked to be still that file, since a save may have renamed it meanwhile.
    if (::fstat(fd, &held) == 0 && S_ISREG(held.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
        ::lstat(p.c_str(), &named) == 0 && same_file(held, named) && ::unlink(p.c_str()) == 0)
      ++removed;
    ::close(fd);
  }
  return removed;
}

Result<void> write_settings_file(const fs::path& path, std::string_view text, Replace mode) {
  auto lock_mu = path_lock(path);
  std::lock_guard lock(*lock_mu);
  if (auto r = create_dir_all(path.parent_path()); !r) return r;
  return mode == Replace::Atomic ? write_atomic(path, text) : write_in_place(path, text);
}

Result<FileHold> FileHold::take(const fs::path& file) {
  int fd;
  do fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(Error::os(errno));
  FileHold hold(fd);
  int locked;
  do locked = ::flock(fd, LOCK_EX);
  while (locked != 0 && errno == EINTR);
  if (locked != 0) return std::unexpected(Error::os(errno));
  return hold;
}

bool file_exists(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

Result<std::string> read_regular_file(const fs::path& path, uint64_t max_bytes, FileStamp* stamp) {
  int fd;
  do fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(Error::os(errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(Error::os(errno));
  if (S_ISDIR(st.st_mode)) return std::unexpected(Error::os(EISDIR));  // what reading a folder has always said
  if (!S_ISREG(st.st_mode)) return fail("不是普通文件: " + path.string());
  if (static_cast<uint64_t>(st.st_size) > max_bytes) return fail("文件过大: " + path.string());
  if (stamp) *stamp = stamp_of(st);
  std::string out;
  out.reserve(static_cast<size_t>(st.st_size));
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(Error::os(errno));
    }
    if (n == 0) break;
    // The file may grow while it is read.
    if (out.size() + static_cast<size_t>(n) > max_bytes) return fail("文件过大: " + path.string());
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

Result<std::string> read_text_file(const fs::path& path, uint64_t max_bytes, FileStamp* stamp) {
  auto out = read_regular_file(path, max_bytes, stamp);
  if (!out) return out;
  if (!utf8_valid(*out)) return fail("stream did not contain valid UTF-8");
  return out;
}

}  // namespace corvane::platform
