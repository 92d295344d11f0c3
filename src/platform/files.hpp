// Reading and writing the small settings files.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.hpp"

namespace corvane::platform {

enum class Replace {
  InPlace,  // create or truncate the file and write it (proxy.json, ai.json)
  Atomic,   // write a temp file of its own beside it, fsync, rename over the file, fsync the folder
};

// Creates the parent folder with any missing ancestors (new folders mode 0700), then writes the file
// (mode 0600). Writers of the same path within the process take turns. On failure the error's text is
// the system's message with " (os error N)"; an Atomic write leaves the old file as it was and removes its
// temp file. Its temp name ("<name>.tmp-XXXXXX", created exclusively) is used by no other writer, in this
// process or another, so two saves of one file never share a half-written copy; temps of the same file
// that cut-off saves left are removed first (remove_left_temps).
Result<void> write_settings_file(const std::filesystem::path& path, std::string_view text, Replace mode);

// The identity of one version of a file. A save through a temp name puts a new inode in place, a write in
// place changes the size or the times: a stamp that still matches means nobody wrote the file since.
struct FileStamp {
  uint64_t dev = 0;
  uint64_t ino = 0;
  int64_t size = 0;
  int64_t mtime_ns = 0;
  int64_t ctime_ns = 0;
  bool operator==(const FileStamp&) const = default;
};
// The file's stamp now; none when its metadata cannot be read.
std::optional<FileStamp> file_stamp(const std::filesystem::path& path);

// How long a change of a settings file waits while another process changes the same file.
constexpr std::chrono::milliseconds kSettingsLockWait{10000};
// The refusal after that wait.
inline constexpr const char* kSettingsBusyCode = "SETTINGS_BUSY";
inline constexpr const char* kSettingsBusyText = "设置文件正被另一个 Corvane 窗口占用，请稍后重试";
// The refusal when the lock file is there but cannot be opened or locked at all.
inline constexpr const char* kSettingsLockDeniedCode = "SETTINGS_LOCK_DENIED";
inline constexpr const char* kSettingsLockDeniedText = "无法锁定设置文件，请检查设置文件夹中 .lock 文件的权限";

// A descriptor holding a flock: closing it is the release (the kernel drops the lock with the last reference
// to the open file), so the lock lasts exactly as long as this.
class HeldDescriptor {
 public:
  HeldDescriptor(HeldDescriptor&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  HeldDescriptor& operator=(HeldDescriptor&& o) noexcept;
  HeldDescriptor(const HeldDescriptor&) = delete;
  HeldDescriptor& operator=(const HeldDescriptor&) = delete;
  ~HeldDescriptor();

 protected:
  explicit HeldDescriptor(int fd) : fd_(fd) {}

 private:
  int fd_ = -1;
};

// A settings file's read-modify-write held exclusive across processes and threads: flock on "<file>.lock"
// beside the file (made 0600 when missing, never removed; one this user may only read serves too). The
// kernel drops the lock when its holder closes it or dies, so a killed window never keeps it. A waiter
// wakes when the holder closes the lock file, and gives up after `wait` with the coded refusal
// SETTINGS_BUSY. A lock file that is there but cannot be opened or locked gives SETTINGS_LOCK_DENIED; one
// that is missing and cannot be made, the folder's OS error (no save could be made there either). Not
// re-entrant: a thread that holds a file's lock must not ask for it again. Hold it for a file write, not
// across a key derivation or a network wait.
class SettingsLock : public HeldDescriptor {
 public:
  static Result<SettingsLock> acquire(const std::filesystem::path& file,
                                      std::chrono::milliseconds wait = kSettingsLockWait);

 private:
  explicit SettingsLock(int fd) : HeldDescriptor(fd) {}
};
// Whether an error is the refusal of a lock that stayed busy.
bool is_settings_busy(const Error& e);
// Whether an error is a refusal of the lock itself (busy or denied), not the folder's OS error.
bool is_settings_lock_refusal(const Error& e);

// Removes the temp files ("<file>.tmp-XXXXXX") that saves cut off before their rename left in `dir`, of the
// names that start with `prefix` (all of them for ""). A save holds its temp locked until the rename, so a
// temp that a live window is writing is never touched. The number removed.
size_t remove_left_temps(const std::filesystem::path& dir, std::string_view prefix = "");
// The same for the regular files in `dir` whose names `match` accepts: those nobody holds (FileHold) go.
size_t remove_unheld_files(const std::filesystem::path& dir, const std::function<bool(std::string_view)>& match);

// A file marked as in use while this lives (flock on a descriptor of its own), so that a sweep of left
// files passes it by. Removing or renaming the file does not end the hold.
class FileHold : public HeldDescriptor {
 public:
  static Result<FileHold> take(const std::filesystem::path& file);

 private:
  explicit FileHold(int fd) : HeldDescriptor(fd) {}
};

// Whether the file's metadata can be read (a missing file, or any other failure, gives false).
bool file_exists(const std::filesystem::path& path);

// Cap on settings files and vault.json; key files have their own.
constexpr uint64_t kMaxSettingsFileBytes = 64ull << 20;

// The whole content of a regular file, opened without blocking (a FIFO or device never makes the caller
// wait) and read up to `max_bytes`: "... (os error N)" when it cannot be opened or read, "不是普通文件: {path}"
// for a FIFO, device or socket, the OS text of EISDIR for a folder, "文件过大: {path}" past the cap.
// `stamp`, when given, receives the stamp of the very file that was read.
Result<std::string> read_regular_file(const std::filesystem::path& path, uint64_t max_bytes,
                                      FileStamp* stamp = nullptr);

// The whole file as UTF-8 text, as read_regular_file with the settings cap; "stream did not contain
// valid UTF-8" when it is not UTF-8.
Result<std::string> read_text_file(const std::filesystem::path& path, uint64_t max_bytes = kMaxSettingsFileBytes,
                                   FileStamp* stamp = nullptr);

}  // namespace corvane::platform

namespace corvane {

// The same writer under the names the shell code uses: Replace goes through the temporary sibling.
enum class WriteMode { InPlace, Replace };
inline Result<void> write_settings_file(const std::filesystem::path& path, std::string_view text,
                                        WriteMode mode = WriteMode::Replace) {
  return platform::write_settings_file(path, text,
                                       mode == WriteMode::Replace ? platform::Replace::Atomic : platform::Replace::InPlace);
}
using platform::read_text_file;

}  // namespace corvane
