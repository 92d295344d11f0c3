// Local terminals: a pseudo terminal with the user's shell started on it, and the environment it gets.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/error.hpp"

namespace corvane::platform {

inline constexpr size_t PTY_READ_CHUNK = 8192;

// ---- the child's environment ----

struct EnvVar {
  std::string name;  // as it was written
  std::string value;
};

// A value of a system-wide or user environment list (the registry's on Windows; empty on Linux).
struct EnvListValue {
  enum class Type { String, ExpandString, MultiString, Other };
  std::string name;
  Type type = Type::String;
  std::optional<std::string> data;  // empty when the value could not be read
};

// Builds the child's environment: the process's own entries ("NAME=value"), then the system-wide
// values (a value named "username" skipped), then the user's (a user Path appended to the one so far
// with ";"). Names are matched lower-cased, the later entry winning; the result is ordered by the
// lower-cased name's bytes. Expandable values are expanded against the process's own environment.
std::vector<EnvVar> build_child_environment(std::span<const std::string> process_env,
                                            std::span<const EnvListValue> system_values,
                                            std::span<const EnvListValue> user_values);
// Replaces %NAME% references whose name the environment holds (names matched case-insensitively).
std::string expand_env_refs(std::string_view text, std::span<const std::string> process_env);
// The value of a variable of the built environment, its name matched lower-cased.
std::optional<std::string> find_env(std::span<const EnvVar> env, std::string_view name);

// What a local terminal runs: $SHELL (else /bin/sh) in $HOME when that folder exists, with the process's
// environment and TERM=xterm-256color.
struct PtyCommand {
  std::string program;
  std::vector<std::string> env;  // "NAME=value"
  std::optional<std::string> cwd;
};
PtyCommand default_shell_command();

// ---- the pseudo terminal ----

// The set-up step that failed.
enum class PtyStep { Open, Start, Writer, Reader };

// One pseudo terminal and the program started on it. Reads and writes wait on the terminal and on a
// wake-up descriptor, so kill() (or close()) ends every waiting read and write at once, also while
// a background job still holds the terminal open.
class Pty {
 public:
  // Opens a terminal of the size, starts the program on it and releases the child side. A program
  // that started is killed and reaped when a later step fails.
  static std::expected<std::shared_ptr<Pty>, PtyStep> spawn(const PtyCommand& cmd, uint16_t cols, uint16_t rows);
  ~Pty();
  Pty(const Pty&) = delete;
  Pty& operator=(const Pty&) = delete;

  // Waits for output and reads up to buf.size() bytes; 0 at the end of the output, on a read error
  // and once the terminal is closed.
  size_t read(std::span<uint8_t> buf);
  // Writes what fits now without waiting; the count written.
  Result<size_t> try_write(std::span<const uint8_t> data);
  // Writes everything, waiting for room; fails once the terminal is closed.
  Result<void> write_all(std::span<const uint8_t> data);
  bool resize(uint16_t cols, uint16_t rows);
  // The terminal reads whole lines without echoing them: a prompt that hides what is typed. (Line
  // editors such as readline turn echo off too, but read raw, so they do not count.)
  bool line_mode_without_echo() const;

  // Ends every waiting and later read and write.
  void close();
  // Hangs up (SIGHUP to the program and the terminal's foreground job) and closes.
  void kill();
  // Waits for the program to end and reaps it; once. After kill(), waits at most about a second, then
  // kills what remains of the terminal's process groups.
  void reap();
  pid_t pid() const { return pid_; }

 private:
  Pty() = default;
  bool closed() const;

  int master_ = -1;
  int wake_ = -1;  // eventfd: readable once closed
  pid_t pid_ = -1;
  std::mutex child_mu_;
  bool reaped_ = false;
  bool hung_up_ = false;
  pid_t foreground_ = -1;
};

}  // namespace corvane::platform
