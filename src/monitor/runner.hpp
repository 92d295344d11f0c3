// Runs one command text on the server over a new exec channel of the connection and returns its standard
// output as text (invalid UTF-8 replaced by U+FFFD). Standard error is not looked at; output is collected until
// the channel closes, the connection ends, or the command has exited and its output ended (or stayed quiet for
// EXEC_EXIT_DRAIN after the exit).
//
// Every run is bounded. OpenSSH allows 10 channels per connection, and the terminal, the file manager and
// the next probe share them: a command that hangs (df on a stale mount) is cut at its time bound and its
// channel closed, output beyond the cap ends the run, and a connection's detail commands hold at most
// MAX_DETAIL_COMMANDS_PER_CONNECTION channels at once (more wait for a free one within their own bound).
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "ssh/connection.hpp"

namespace corvane::monitor {

inline constexpr size_t MAX_COMMAND_OUTPUT = 16u << 20;
inline constexpr std::chrono::seconds DETAIL_COMMAND_TIMEOUT{120};
inline constexpr size_t MAX_DETAIL_COMMANDS_PER_CONNECTION = 4;

inline constexpr const char* OPEN_CHANNEL_FAILED = "打开 channel 失败";
inline constexpr const char* EXEC_FAILED = "执行命令失败";
inline constexpr const char* EMPTY_OUTPUT = "命令输出为空";
inline constexpr const char* OUTPUT_TOO_LARGE = "命令输出过大（超过 16 MiB）";
inline constexpr const char* COMMAND_STOPPED = "命令已取消";

struct ExecLimits {
  std::chrono::milliseconds timeout = DETAIL_COMMAND_TIMEOUT;
  // How long the server may take to confirm the channel, within `timeout`.
  std::chrono::milliseconds open = ssh::CHANNEL_OPEN_LIMIT;
  size_t max_output = MAX_COMMAND_OUTPUT;
  // Takes one of the connection's detail slots for the run.
  bool detail_slot = false;
};

// "命令执行超时（N 秒）" for a bound of N seconds.
std::string timeout_text(std::chrono::milliseconds timeout);
// "打开 channel 超时（N 秒）".
std::string open_timeout_text(std::chrono::milliseconds open);

// A stop on `stop` ends the run at once with COMMAND_STOPPED and closes the channel. `timed_out`, when
// given, tells whether the run was cut by its time bound or its channel's open limit (a slow or frozen
// server rather than a failing one).
Result<std::string> exec_remote_command(const std::shared_ptr<ssh::Connection>& client, std::string_view command,
                                        const ExecLimits& limits, std::stop_token stop = {},
                                        bool* timed_out = nullptr);

// The page's detail views. A newer run for a view on a connection stops the older one (which ends with
// COMMAND_STOPPED), so a user who leaves a slow view and opens it again is not queued behind it.
enum class DetailView { None, Processes, Connections, Disk };

// A detail command: DETAIL_COMMAND_TIMEOUT, the output cap and a detail slot.
Result<std::string> run_detail_command(const std::shared_ptr<ssh::Connection>& client, std::string_view command,
                                       std::stop_token stop = {}, DetailView view = DetailView::None);

}  // namespace corvane::monitor
