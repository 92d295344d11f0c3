/*
 * Builds the environment for local shells and runs a shell on a pseudo terminal.
 * build_child_environment merges the process's entries with list values into a map keyed by
 * lower-cased name, and default_shell_command turns the result into a PtyCommand. Pty::spawn opens
 * the terminal, forks and execs, and learns of an exec failure through a close-on-exec pipe. Reads
 * and writes poll the master together with the wake_ eventfd, which close() makes readable. kill()
 * hangs up before reap(), so reap() can grant the grace period; the destructor calls both in that
 * order.
 */
#include "platform/pty.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <filesystem>
#include <map>
#include <thread>

#include "core/block.hpp"

// Read by default_shell_command as the process's own environment.
extern char** environ;

namespace corvane::platform {

// ---- environment ----

namespace {

// How long a hung-up terminal's programs get to leave before they are killed.
constexpr auto kHangUpGrace = std::chrono::milliseconds(1000);

// Only valid UTF-8 is lower-cased; other bytes keep the name as written, so it matches only its
// exact spelling.
std::string lower_name(std::string_view name) {
  auto bytes = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(name.data()), name.size());
  return utf8_valid(bytes) ? lower_text(name) : std::string(name);
}

// Folds only A-Z, so "USERNAME" equals "username" whatever the other bytes are.
bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Splits at the first "=" that is not the first character ("=C:=C:\x" keeps its leading "=").
std::optional<std::pair<std::string_view, std::string_view>> split_entry(std::string_view e) {
  if (e.size() < 2) return std::nullopt;
  // Searching from index 1 keeps a leading "=" in the name.
  size_t eq = e.find('=', 1);
  if (eq == std::string_view::npos) return std::nullopt;
  return std::pair{e.substr(0, eq), e.substr(eq + 1)};
}

// found is overwritten on every match, so the last entry wins, as it does in
// build_child_environment.
std::optional<std::string> lookup_process(std::span<const std::string> env, std::string_view name) {
  std::string want = lower_name(name);
  std::optional<std::string> found;
  for (const auto& e : env)
    if (auto kv = split_entry(e); kv && lower_name(kv->first) == want) found = std::string(kv->second);
  return found;
}

// String and multi-string values may end in NULs, which would otherwise end up inside
// "NAME=value".
std::string strip_trailing_nuls(std::string s) {
  while (!s.empty() && s.back() == '\0') s.pop_back();
  return s;
}

}  // namespace

// Each "%" pairs with the next "%". With X=1, "a%X%b" gives "a1b"; an unknown "%Y%" and an empty
// "%%" stay as written; a "%" with no partner copies the rest verbatim.
std::string expand_env_refs(std::string_view text, std::span<const std::string> process_env) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '%') {
      out += text[i++];
      continue;
    }
    size_t j = text.find('%', i + 1);
    if (j == std::string_view::npos) {
      out.append(text.substr(i));
      break;
    }
    std::string_view name = text.substr(i + 1, j - i - 1);
    auto v = name.empty() ? std::nullopt : lookup_process(process_env, name);
    if (v)
      out += *v;
    else
      out.append(text.substr(i, j - i + 1));  // unknown: left as written
    i = j + 1;
  }
  return out;
}

std::vector<EnvVar> build_child_environment(std::span<const std::string> process_env,
                                            std::span<const EnvListValue> system_values,
                                            std::span<const EnvListValue> user_values) {
  // Keying by lower-cased name collapses "Path" and "PATH" into one entry; the stored EnvVar keeps
  // the spelling of the last writer.
  std::map<std::string, EnvVar> vars;  // by lower-cased name; std::string orders by unsigned bytes
  for (const auto& e : process_env)
    if (auto kv = split_entry(e)) vars[lower_name(kv->first)] = {std::string(kv->first), std::string(kv->second)};

  auto convert = [&](const EnvListValue& v) -> std::optional<std::string> {
    // An unreadable value is skipped, so any earlier value for that name stays.
    if (!v.data) return std::nullopt;
    switch (v.type) {
      case EnvListValue::Type::String:
      case EnvListValue::Type::MultiString:
        return strip_trailing_nuls(*v.data);
      case EnvListValue::Type::ExpandString:
        return strip_trailing_nuls(expand_env_refs(*v.data, process_env));
      case EnvListValue::Type::Other:
        break;
    }
    return std::nullopt;
  };

  for (const auto& v : system_values) {
    // A system-wide "username" is ignored, so the process's own value stands.
    if (ascii_iequals(v.name, "username")) continue;
    if (auto text = convert(v)) vars[lower_name(v.name)] = {v.name, std::move(*text)};
  }
  for (const auto& v : user_values) {
    auto text = convert(v);
    if (!text) continue;
    if (ascii_iequals(v.name, "path")) {
      // The key is "path" because keys are lower-cased. With "C:\a" so far and a user value
      // "C:\b", the result is "C:\a;C:\b".
      if (auto it = vars.find("path"); it != vars.end()) *text = it->second.value + ";" + *text;
    }
    vars[lower_name(v.name)] = {v.name, std::move(*text)};
  }

  std::vector<EnvVar> out;
  out.reserve(vars.size());
  // Map order is the byte order of the lower-cased names.
  for (auto& [_, var] : vars) out.push_back(std::move(var));
  return out;
}

// Returns the first match; a built environment holds each lower-cased name once.
std::optional<std::string> find_env(std::span<const EnvVar> env, std::string_view name) {
  std::string want = lower_name(name);
  for (const auto& v : env)
    if (lower_name(v.name) == want) return v.value;
  return std::nullopt;
}

PtyCommand default_shell_command() {
  std::vector<std::string> own;
  for (char** e = environ; e && *e; ++e) own.emplace_back(*e);
  // Linux has no system-wide or user lists beyond the process's own environment.
  std::vector<EnvVar> env = build_child_environment(own, {}, {});
  // Every TERM spelling is dropped, then TERM goes before the first name sorting after "term",
  // which keeps the order by lower-cased name.
  std::erase_if(env, [](const EnvVar& v) { return lower_name(v.name) == "term"; });
  auto pos = std::find_if(env.begin(), env.end(), [](const EnvVar& v) { return lower_name(v.name) > "term"; });
  env.insert(pos, EnvVar{"TERM", "xterm-256color"});

  PtyCommand cmd;
  auto shell = find_env(env, "SHELL");
  cmd.program = shell && !shell->empty() ? *shell : "/bin/sh";
  if (auto home = find_env(env, "HOME"); home && !home->empty()) {
    std::error_code ec;
    // The error_code overload does not throw; without a usable HOME, cwd stays unset and the child
    // keeps the parent's directory.
    if (std::filesystem::is_directory(*home, ec)) cmd.cwd = *home;
  }
  for (const auto& v : env) cmd.env.push_back(v.name + "=" + v.value);
  return cmd;
}

// ---- pseudo terminal ----

namespace {

// Resetting to -1 makes a second call a no-op.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// True only when all sizeof err bytes arrive. A successful execve closes the close-on-exec write
// end, so the read sees EOF and this returns false.
bool read_exec_errno(int fd, int& err) {
  size_t got = 0;
  auto* p = reinterpret_cast<char*>(&err);
  while (got < sizeof err) {
    ssize_t n = ::read(fd, p + got, sizeof err - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  return got == sizeof err;
}

}  // namespace

std::expected<std::shared_ptr<Pty>, PtyStep> Pty::spawn(const PtyCommand& cmd, uint16_t cols, uint16_t rows) {
  // On any early return the destructor runs: kill() and reap() do nothing while pid_ is -1, and
  // master_ is closed.
  std::shared_ptr<Pty> pty(new Pty());

  // Open: master and child side, both close-on-exec so no other child inherits them.
  pty->master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (pty->master_ < 0) return std::unexpected(PtyStep::Open);
  char name[128];
  if (::grantpt(pty->master_) != 0 || ::unlockpt(pty->master_) != 0 || ::ptsname_r(pty->master_, name, sizeof name) != 0)
    return std::unexpected(PtyStep::Open);
  int slave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (slave < 0) return std::unexpected(PtyStep::Open);
  // Closes the child side on every return, including success; the child keeps its own duplicated
  // descriptors.
  struct SlaveGuard {
    int& fd;
    ~SlaveGuard() { close_fd(fd); }
  } slave_guard{slave};
  winsize ws{};
  ws.ws_row = rows;
  ws.ws_col = cols;
  // The size is set before the child starts, so its first query sees it.
  if (::ioctl(pty->master_, TIOCSWINSZ, &ws) != 0) return std::unexpected(PtyStep::Open);
  termios tio{};
  if (::tcgetattr(slave, &tio) == 0) {
    tio.c_iflag |= IUTF8;  // erase whole UTF-8 characters in the line editor
    ::tcsetattr(slave, TCSANOW, &tio);
  }

  // Start: everything the child needs is built before fork; after it only async-signal-safe calls.
  std::vector<std::string> candidates;
  // A program containing "/" is tried as given. Otherwise the last PATH= entry of cmd.env is
  // searched, not the parent's PATH.
  if (cmd.program.find('/') != std::string::npos) {
    candidates.push_back(cmd.program);
  } else if (!cmd.program.empty()) {
    std::string path = "/usr/local/bin:/usr/bin:/bin";
    for (const auto& e : cmd.env)
      if (e.rfind("PATH=", 0) == 0) path = e.substr(5);
    size_t pos = 0;
    for (;;) {
      size_t c = path.find(':', pos);
      std::string dir = path.substr(pos, c == std::string::npos ? std::string::npos : c - pos);
      // An empty PATH entry means the current folder, e.g. "/bin::/usr/bin" yields "./prog".
      candidates.push_back((dir.empty() ? std::string(".") : dir) + "/" + cmd.program);
      if (c == std::string::npos) break;
      pos = c + 1;
    }
  }
  std::vector<char*> argv{const_cast<char*>(cmd.program.c_str()), nullptr};
  std::vector<char*> envp;
  for (const auto& e : cmd.env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  std::vector<const char*> paths;
  for (const auto& c : candidates) paths.push_back(c.c_str());
  const char* cwd = cmd.cwd ? cmd.cwd->c_str() : nullptr;
  // Upper bound for the fallback loop that marks descriptors close-on-exec.
  long max_fd = ::sysconf(_SC_OPEN_MAX);
  if (max_fd < 0 || max_fd > 65536) max_fd = 65536;

  int errpipe[2];
  // Close-on-exec, so the pipe stays silent on a successful exec and carries an errno only when
  // every exec failed.
  if (::pipe2(errpipe, O_CLOEXEC) != 0) return std::unexpected(PtyStep::Start);
  pid_t pid = ::fork();
  if (pid < 0) {
    ::close(errpipe[0]);
    ::close(errpipe[1]);
    return std::unexpected(PtyStep::Start);
  }
  // The child starts a new session, makes the child side its controlling terminal and uses it for
  // standard input, output and error.
  if (pid == 0) {
    ::setsid();
    ::ioctl(slave, TIOCSCTTY, 0);
    ::dup2(slave, 0);
    ::dup2(slave, 1);
    ::dup2(slave, 2);
    // Whatever the rest of the process left open must not reach the shell.
    if (::syscall(SYS_close_range, 3u, ~0u, 4u /* CLOSE_RANGE_CLOEXEC */) != 0)
      for (int fd = 3; fd < max_fd; ++fd)
        if (fd != errpipe[1]) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    // Ignored dispositions survive exec, so every catchable signal goes back to its default.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int s = 1; s < NSIG; ++s)
      if (s != SIGKILL && s != SIGSTOP) ::sigaction(s, &dfl, nullptr);
    // The blocked-signal mask also survives exec and is cleared.
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // A failed chdir is ignored; the shell then starts in the inherited folder.
    if (cwd) (void)::chdir(cwd);
    // Stays ENOENT when every candidate was missing; otherwise holds the last other error, e.g.
    // EACCES.
    int err = ENOENT;
    for (const char* p : paths) {
      ::execve(p, argv.data(), envp.data());
      if (errno != ENOENT && errno != ENOTDIR) err = errno;
    }
    (void)!::write(errpipe[1], &err, sizeof err);
    ::_exit(127);
  }
  ::close(errpipe[1]);
  // Set before the failure check so reap() can wait for the child.
  pty->pid_ = pid;
  int exec_err = 0;
  bool failed = read_exec_errno(errpipe[0], exec_err);
  ::close(errpipe[0]);
  if (failed) {
    // No hang-up happened, so reap() just waits for the child's _exit(127).
    pty->reap();
    return std::unexpected(PtyStep::Start);
  }

  // Writer and reader: non-blocking master, and the wake-up descriptor that ends waits.
  int fl = ::fcntl(pty->master_, F_GETFL);
  // Non-blocking, so try_write returns a short count on EAGAIN; read polls before reading.
  if (fl < 0 || ::fcntl(pty->master_, F_SETFL, fl | O_NONBLOCK) != 0) {
    pty->kill();
    pty->reap();
    return std::unexpected(PtyStep::Writer);
  }
  // The counter becomes nonzero once close() writes to it; that nonzero count is the closed state.
  pty->wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (pty->wake_ < 0) {
    pty->kill();
    pty->reap();
    return std::unexpected(PtyStep::Reader);
  }
  return pty;  // the child side is released by its guard
}

// The master closes last because kill() calls tcgetpgrp on it.
Pty::~Pty() {
  kill();
  reap();
  close_fd(master_);
  close_fd(wake_);
}

bool Pty::closed() const {
  // Without an eventfd the terminal counts as closed.
  if (wake_ < 0) return true;
  pollfd p{wake_, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

// Nothing resets the counter, so closed() stays true and repeated calls are harmless.
void Pty::close() {
  if (wake_ < 0) return;
  uint64_t one = 1;
  (void)!::write(wake_, &one, sizeof one);
}

void Pty::kill() {
  {
    std::lock_guard lk(child_mu_);
    // Signals go out at most once, and never after the child was reaped.
    if (pid_ > 0 && !reaped_ && !hung_up_) {
      // As a terminal window does when it closes: hang up the shell (bash then hangs up its jobs) and
      // the job in the foreground; reap() gives them a moment before anything is killed.
      pid_t fg = ::tcgetpgrp(master_);
      // A foreground group equal to the shell's own is left out; a tcgetpgrp failure gives -1.
      foreground_ = fg > 0 && fg != pid_ ? fg : -1;
      ::kill(pid_, SIGHUP);
      ::kill(pid_, SIGCONT);
      if (foreground_ > 0) ::kill(-foreground_, SIGHUP);
      hung_up_ = true;
    }
  }
  // Waiters are woken even when no signal was sent.
  close();
}

void Pty::reap() {
  std::lock_guard lk(child_mu_);
  // Reaps at most once.
  if (pid_ <= 0 || reaped_) return;
  if (hung_up_) {
    // Up to about a second for the shell to leave; it stays a zombie (its id reserved) until waitpid below,
    // so the group ids signalled here cannot belong to anybody else yet.
    auto deadline = std::chrono::steady_clock::now() + kHangUpGrace;
    siginfo_t info{};
    for (;;) {
      info.si_pid = 0;
      // WNOWAIT only peeks; the loop checks every 10 ms until the shell exits, waitid fails other
      // than by EINTR, or the deadline passes.
      int rc = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT);
      if ((rc == 0 && info.si_pid == pid_) || (rc < 0 && errno != EINTR)) break;
      if (std::chrono::steady_clock::now() >= deadline) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // What is left of the terminal's process groups goes; a job the user detached into a session or
    // group of its own lives on, as after closing any terminal.
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    if (foreground_ > 0) ::kill(-foreground_, SIGKILL);
  }
  int status = 0;
  // Blocks until the child ends; without a prior kill() it waits for the program to exit by
  // itself.
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  reaped_ = true;
}

size_t Pty::read(std::span<uint8_t> buf) {
  if (wake_ < 0 || buf.empty()) return 0;
  for (;;) {
    pollfd p[2] = {{wake_, POLLIN, 0}, {master_, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return 0;
    }
    // A wake-up takes precedence over pending output.
    if (p[0].revents) return 0;
    ssize_t n = ::read(master_, buf.data(), buf.size());
    if (n > 0) return static_cast<size_t>(n);
    // EAGAIN after a successful poll only retries the poll.
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    return 0;  // 0, or EIO once every child-side descriptor is closed
  }
}

Result<size_t> Pty::try_write(std::span<const uint8_t> data) {
  if (closed()) return std::unexpected(Error::os(EIO));
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(master_, data.data() + done, data.size() - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // A full terminal ends the call with the bytes written so far, possibly 0.
    if (n < 0 && errno == EAGAIN) break;
    // A zero-byte write is reported as EIO.
    return std::unexpected(Error::os(n < 0 ? errno : EIO));
  }
  return done;
}

Result<void> Pty::write_all(std::span<const uint8_t> data) {
  while (!data.empty()) {
    auto n = try_write(data);
    if (!n) return std::unexpected(n.error());
    data = data.subspan(*n);
    if (data.empty()) break;
    pollfd p[2] = {{wake_, POLLIN, 0}, {master_, POLLOUT, 0}};
    if (::poll(p, 2, -1) < 0 && errno != EINTR) return std::unexpected(Error::os(errno));
    // close() during the wait fails the remaining write.
    if (p[0].revents) return std::unexpected(Error::os(EIO));
  }
  return {};
}

bool Pty::line_mode_without_echo() const {
  termios t{};
  if (master_ < 0 || ::tcgetattr(master_, &t) != 0) return false;
  return (t.c_lflag & ICANON) && !(t.c_lflag & ECHO);
}

bool Pty::resize(uint16_t cols, uint16_t rows) {
  winsize ws{};
  ws.ws_row = rows;
  ws.ws_col = cols;
  // On Linux the kernel sends SIGWINCH to the foreground group when the size changes.
  return ::ioctl(master_, TIOCSWINSZ, &ws) == 0;
}

}  // namespace corvane::platform
