// Replacing the running executable without ever leaving a broken one: the new program is written to a
// temporary file in the executable's own folder (mode 0600, so nothing can run it while it is unchecked),
// checked, given the executable's permissions, flushed to disk and renamed over the executable in one
// step. On any failure before the rename the temporary file is removed and the executable is untouched.
// The temporary file ("." name ".update-XXXXXX") stays locked while its writer lives, so a start-up
// clean-up removes only what a process that ended left behind.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string_view>

#include "base/error.hpp"

namespace corvane::update {

// Removes the temporary files of updates that never finished beside `target` (unlocked ones only).
void remove_stale_staged_files(const std::filesystem::path& target);

class StagedFile {
 public:
  // Opens a new temporary file beside `target`, which must be an existing regular file.
  static Result<StagedFile> create(const std::filesystem::path& target);

  StagedFile(StagedFile&& o) noexcept;
  StagedFile& operator=(StagedFile&&) = delete;
  ~StagedFile();  // removes the temporary file unless it was installed

  Result<void> write(std::string_view chunk);
  uint64_t size() const { return size_; }

  // Runs `check` over the exact bytes written (a read-only mapping of the file itself).
  Result<void> check(const std::function<Result<void>(std::span<const uint8_t>)>& check);

  // Permissions of the target, fsync, rename over the target, fsync of the folder.
  Result<void> install();

  const std::filesystem::path& temp_path() const { return temp_; }

 private:
  StagedFile(int fd, std::filesystem::path temp, std::filesystem::path target)
      : fd_(fd), temp_(std::move(temp)), target_(std::move(target)) {}

  int fd_ = -1;
  std::filesystem::path temp_;
  std::filesystem::path target_;
  uint64_t size_ = 0;
  bool installed_ = false;
};

}  // namespace corvane::update
