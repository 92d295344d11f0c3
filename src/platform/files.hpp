// Reading and writing the small settings files.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "app/error.hpp"

namespace corvane::platform {

enum class Replace {
  InPlace,  // create or truncate the file and write it (proxy.json, ai.json)
  Atomic,   // write "<stem>.tmp" beside it, fsync, rename over the file, fsync the folder
};

// Creates the parent folder with any missing ancestors (new folders mode 0700), then writes the file
// (mode 0600). Writers of the same path within the process take turns. On failure the error's text is
// the system's message with " (os error N)"; an Atomic write leaves the old file as it was.
Result<void> write_settings_file(const std::filesystem::path& path, std::string_view text, Replace mode);

// The sibling an Atomic write goes through: the path with its extension replaced by "tmp".
std::filesystem::path temp_sibling(const std::filesystem::path& path);

// Whether the file's metadata can be read (a missing file, or any other failure, gives false).
bool file_exists(const std::filesystem::path& path);

// Cap on settings files and vault.json; key files have their own.
constexpr uint64_t kMaxSettingsFileBytes = 64ull << 20;

// The whole content of a regular file, opened without blocking (a FIFO or device never makes the caller
// wait) and read up to `max_bytes`: "... (os error N)" when it cannot be opened or read, "不是普通文件: {path}"
// for a FIFO, device or socket, the OS text of EISDIR for a folder, "文件过大: {path}" past the cap.
Result<std::string> read_regular_file(const std::filesystem::path& path, uint64_t max_bytes);

// The whole file as UTF-8 text, as read_regular_file with the settings cap; "stream did not contain
// valid UTF-8" when it is not UTF-8.
Result<std::string> read_text_file(const std::filesystem::path& path, uint64_t max_bytes = kMaxSettingsFileBytes);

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
