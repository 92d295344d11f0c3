// Copying file contents between a local file and a remote one, on a client whose lock the caller holds.
// Reads keep a bounded window of READ requests in flight while the local file is written strictly in order;
// writes keep several WRITEs in flight, each within the server's limit. Progress is reported per chunk.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <utility>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "sftp/client.hpp"

namespace corvane::sftp {

// One copy step: progress is reported after each.
inline constexpr uint64_t TRANSFER_CHUNK = 262144;
// Bytes of READ or WRITE requests kept in flight.
inline constexpr uint64_t TRANSFER_WINDOW = 4 << 20;
inline constexpr uint64_t MAX_EDIT_BYTES = 1 << 20;
// Free space a read of unknown length leaves on the local disk, so that a stream that would run on (a pseudo
// file, an archive) never takes the last bytes other writers on that disk (the settings files) need, nor
// fails mid-way for the file system's own overhead. A stated size gets no margin: the user asked for that
// file and it fits; should the overhead still fill the disk, the copy goes and the user is told so.
inline constexpr uint64_t LOCAL_SPACE_MARGIN = 8 << 20;

using ProgressFn = std::function<void(uint64_t transferred, uint64_t total)>;

// A local file opened for upload: a regular file, opened without following a link and without blocking.
struct LocalSource {
  LocalSource() = default;
  LocalSource(LocalSource&& o) noexcept : fd(std::exchange(o.fd, -1)), size(o.size) {}
  LocalSource& operator=(LocalSource&& o) noexcept;
  ~LocalSource();
  int fd = -1;
  uint64_t size = 0;
};

// Opened before the session's lock is taken, so a FIFO or device can never hold the file manager. A path
// the user picked or dropped may be a link to a regular file (`follow_link`); links met in a walk are not
// followed.
Result<LocalSource> open_local_source(const std::filesystem::path& path, bool follow_link = false);

// Remote -> local. The bytes go to a new hidden sibling of `local`, renamed over `local` only once the file
// is complete: a failure removes the sibling and leaves whatever was at `local` untouched. The copy ends at
// the size the remote file had when it began, and an end of file before it is a failure; a size over the
// local free space is refused before anything is opened. Without a size, or with a size of 0 (what pseudo
// files such as those under /proc report), it reads to the end of file, failing with "本地磁盘空间不足" only
// when the file goes on past unknown_size_room(). `space`: the free space; nothing: local_free_space(local).
Result<uint64_t> download_file(Client& c, std::string_view remote, const std::filesystem::path& local,
                               const ProgressFn& progress, std::optional<uint64_t> space = std::nullopt);

// Free space in the folder of `local` for an unprivileged writer. Nothing when it cannot be told.
std::optional<uint64_t> local_free_space(const std::filesystem::path& local);
// What a read of unknown length may write into `free` bytes: LOCAL_SPACE_MARGIN less.
uint64_t unknown_size_room(uint64_t free);
// The error of a failed local write: "本地磁盘空间不足" when the disk or the quota is full, else
// "写入本地文件失败"; the system's reason is the cause.
Error local_write_error(int err);

// Writes all `n` bytes to a local descriptor; 0, or the error number.
int write_all(int fd, const uint8_t* p, size_t n);

// A new file next to `local` (hidden, random suffix), opened for writing: the descriptor and its path.
Result<std::pair<int, std::filesystem::path>> create_temp_sibling(const std::filesystem::path& local);

// Local -> remote (created or truncated). Closes the remote file and waits for its answer.
Result<uint64_t> upload_file(Client& c, LocalSource src, std::string_view remote, const ProgressFn& progress);

// Bytes in memory as a whole remote file. Errors are the client's own.
Result<void> write_file(Client& c, std::string_view remote, std::span<const uint8_t> data);

struct TextFile {
  uint64_t size = 0;
  std::string content;
};
// A remote text file of at most MAX_EDIT_BYTES, read with that cap whatever size the server reports.
Result<TextFile> read_text(Client& c, std::string_view path);

// Display form of a local path (U+FFFD for bytes that are not UTF-8).
std::string display_path(const std::filesystem::path& p);

}  // namespace corvane::sftp
