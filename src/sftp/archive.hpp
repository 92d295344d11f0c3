// A remote folder packed by the server's own tar and streamed over an exec channel into a local file.
// No SFTP client is used, so the file panel goes on while the archive arrives.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "ssh/connection.hpp"

namespace corvane::sftp {

// "-C" takes the parent folder; "--" keeps a member name that begins with "-" from being read as an option.
inline constexpr std::string_view TAR_COMMAND = "tar czf - -C {} -- {}";
inline constexpr size_t STDERR_TAIL_BYTES = 512;

// The text inside one pair of apostrophes, each apostrophe written as '\''.
std::string quote_posix_arg(std::string_view text);

// TAR_COMMAND filled with the quoted parent folder and member name.
std::string tar_command(std::string_view parent, std::string_view name);

// Runs `command`, writes its standard output to `local` (created or truncated) and keeps the last
// STDERR_TAIL_BYTES of its standard error for the message. Succeeds only with exit status 0 and some output;
// a failed run removes the partial file. `progress(written, 0)` after each data message.
Result<uint64_t> exec_stream_to_file(const std::shared_ptr<ssh::Connection>& client, const std::string& command,
                                     const std::filesystem::path& local,
                                     const std::function<void(uint64_t, uint64_t)>& progress,
                                     std::stop_token stop = {});

}  // namespace corvane::sftp
