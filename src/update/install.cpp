/*
 * Replaces an executable through a locked temporary file in the same folder. StagedFile::create
 * makes and locks the file, write appends bytes and counts them in size_, check hands a read-only
 * mapping of exactly those bytes to a callback, and install copies the target's permission bits,
 * flushes, renames over the target and flushes the folder. The calls go in that order on one
 * object. Until install succeeds, the destructor unlinks the temporary name.
 * remove_stale_staged_files deletes only files with the same name prefix whose lock it can take,
 * so it skips files held by a live writer.
 */
#include "update/install.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

namespace corvane::update {
namespace {

Error os_fail(std::string what, int err) { return Error(what + ": " + os_error_text(err)); }

// For a target /opt/app/corvane this gives ".corvane.update-". create and the stale-file clean-up
// both use it, so they agree on which names are staged files.
std::string staged_prefix(const std::filesystem::path& target) { return "." + target.filename().string() + ".update-"; }

}  // namespace

Result<StagedFile> StagedFile::create(const std::filesystem::path& target) {
  struct stat st {};
  // stat follows symbolic links, so a link to a regular file passes this check.
  if (::stat(target.c_str(), &st) != 0) return std::unexpected(os_fail("无法读取程序文件 " + target.string(), errno));
  if (!S_ISREG(st.st_mode)) return fail("程序文件不是普通文件: " + target.string());
  // Another process's clean-up may remove the new file before it is locked: then take a new one.
  for (int attempt = 0;; ++attempt) {
    std::string tmpl = (target.parent_path() / (staged_prefix(target) + "XXXXXX")).string();
    // mkostemp rewrites the XXXXXX in tmpl in place, so tmpl holds the real file name afterwards.
    int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
    if (fd < 0) return std::unexpected(os_fail("无法创建临时文件", errno));
    ::fchmod(fd, 0600);
    // A file system without locks leaves the file unlocked (and so never cleaned up by another process).
    bool taken = ::flock(fd, LOCK_EX | LOCK_NB) == 0 || errno != EWOULDBLOCK;
    struct stat own {};
    // st_nlink of 0 means a clean-up unlinked the name between creation and locking. Such a file
    // is discarded and a new one is made.
    if (taken && ::fstat(fd, &own) == 0 && own.st_nlink > 0) return StagedFile(fd, tmpl, target);
    ::close(fd);
    ::unlink(tmpl.c_str());
    // Attempts 0 to 3 make four tries in all before giving up.
    if (attempt == 3) return fail("无法创建临时文件: 文件被移除");
  }
}

void remove_stale_staged_files(const std::filesystem::path& target) {
  const std::string prefix = staged_prefix(target);
  // A bare file name has an empty parent path, so the current directory is scanned.
  std::filesystem::path dir = target.parent_path().empty() ? "." : target.parent_path();
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return;
  DIR* d = ::fdopendir(dfd);
  if (!d) {
    ::close(dfd);
    return;
  }
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    // The name must be longer than the prefix. The bare prefix is never something mkostemp
    // produces.
    if (!name.starts_with(prefix) || name.size() == prefix.size()) continue;
    // O_NOFOLLOW keeps a symbolic link from being followed. O_NONBLOCK keeps the open from hanging
    // on a FIFO with that name.
    int fd = ::openat(dfd, e->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat st {};
    // A writer still holds its lock; a name that is not a regular file is not ours.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0)
      ::unlinkat(dfd, e->d_name, 0);
    ::close(fd);
  }
  ::closedir(d);
}

// Ownership of the descriptor and the temporary name passes to the new object. The moved-from
// object is left with nothing for its destructor to close or unlink.
StagedFile::StagedFile(StagedFile&& o) noexcept
    : fd_(o.fd_), temp_(std::move(o.temp_)), target_(std::move(o.target_)), size_(o.size_), installed_(o.installed_) {
  o.fd_ = -1;
  o.installed_ = true;  // the moved-from object owns nothing to remove
}

StagedFile::~StagedFile() {
  if (fd_ >= 0) ::close(fd_);
  // Before install succeeds, the temporary name is unlinked here, so an abandoned update leaves no
  // file behind.
  if (!installed_ && !temp_.empty()) ::unlink(temp_.c_str());
}

Result<void> StagedFile::write(std::string_view chunk) {
  while (!chunk.empty()) {
    // write may accept fewer bytes than asked. The loop resends the remainder and retries after
    // EINTR.
    ssize_t n = ::write(fd_, chunk.data(), chunk.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_fail("写入临时文件失败", errno));
    }
    chunk.remove_prefix(static_cast<size_t>(n));
    // size_ is the mapping length in check. Bytes are only ever appended from offset 0, so the
    // file holds exactly size_ bytes.
    size_ += static_cast<uint64_t>(n);
  }
  return {};
}

Result<void> StagedFile::check(const std::function<Result<void>(std::span<const uint8_t>)>& check) {
  // mmap refuses a length of 0, so an empty file passes an empty span to the callback.
  if (size_ == 0) return check({});
  void* p = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd_, 0);
  if (p == MAP_FAILED) return std::unexpected(os_fail("读取临时文件失败", errno));
  // The span points into a mapping that is removed as soon as check returns. The callback must not
  // keep it.
  auto r = check(std::span<const uint8_t>(static_cast<const uint8_t*>(p), size_));
  ::munmap(p, size_);
  return r;
}

Result<void> StagedFile::install() {
  struct stat st {};
  // The target is stat'ed again here rather than at create, so the permissions come from whatever
  // file is at the target now.
  if (::stat(target_.c_str(), &st) != 0) return std::unexpected(os_fail("无法读取程序文件 " + target_.string(), errno));
  // The executable's permission bits, without set-id bits.
  if (::fchmod(fd_, st.st_mode & 0777) != 0) return std::unexpected(os_fail("设置权限失败", errno));
  // The data reaches the disk before the rename, so the rename never points the target at
  // unflushed contents.
  if (::fsync(fd_) != 0) return std::unexpected(os_fail("写入临时文件失败", errno));
  // The temporary file sits in the target's own folder, so the rename replaces the target in one
  // step. On failure installed_ stays false and the destructor removes the temporary file.
  if (::rename(temp_.c_str(), target_.c_str()) != 0) return std::unexpected(os_fail("替换程序文件失败", errno));
  // Set right after the rename, so the destructor no longer unlinks the temporary name, which is
  // now the installed program.
  installed_ = true;
  // Flushing the folder makes the rename itself durable. A failure to open the folder is ignored,
  // and install still reports success.
  int dir = ::open(target_.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return {};
}

}  // namespace corvane::update
