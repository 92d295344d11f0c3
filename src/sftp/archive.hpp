// A remote folder packed by the server's own tar and streamed over an exec channel into a local file.
// No SFTP client is used, so the file panel goes on while the archive arrives.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "ssh/connection.hpp"

namespace corvane::sftp {

// "-C" takes the parent folder; "--" keeps a member name that begins with "-" from being read as an option.
inline constexpr std::string_view TAR_COMMAND = "tar czf - -C {} -- {}";
inline constexpr size_t STDERR_TAIL_BYTES = 512;
// Longest the command may go without a byte of output before its exit status, and longest its output may
// still run on after it.
inline constexpr std::chrono::seconds ARCHIVE_SILENCE_LIMIT{60};
inline constexpr std::chrono::seconds ARCHIVE_AFTER_EXIT_LIMIT{30};

struct ArchiveLimits {
  // How long the server may take to confirm the channel.
  std::chrono::milliseconds open = ssh::CHANNEL_OPEN_LIMIT;
  std::chrono::milliseconds silence = ARCHIVE_SILENCE_LIMIT;
  std::chrono::milliseconds after_exit = ARCHIVE_AFTER_EXIT_LIMIT;
  // Bytes written at most; nothing: what the local disk can spare for a read of unknown length.
  std::optional<uint64_t> max_bytes;
};

// The text inside one pair of apostrophes, each apostrophe written as '\''.
std::string quote_posix_arg(std::string_view text);

// TAR_COMMAND filled with the quoted parent folder and member name.
std::string tar_command(std::string_view parent, std::string_view name);

// Runs `command`, writes its standard output to a hidden sibling of `local`, renamed over `local` once whole,
// and keeps the last STDERR_TAIL_BYTES of its standard error for the message. Whole means exit status 0,
// some output, and the end of the output (EOF or the channel's close) after the status; a run that is cut,
// stopped or over its limits removes the partial file. `progress(written, 0)` after each data message.
Result<uint64_t> exec_stream_to_file(const std::shared_ptr<ssh::Connection>& client, const std::string& command,
                                     const std::filesystem::path& local,
                                     const std::function<void(uint64_t, uint64_t)>& progress,
                                     std::stop_token stop = {}, const ArchiveLimits& limits = {});

}  // namespace corvane::sftp
