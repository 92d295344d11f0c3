/*
 * Gives Shell its default open_url. It runs xdg-open on the URL and waits for it to finish. A
 * spawn failure, a non-zero exit status or a killing signal each becomes its own error text.
 */
#include "app/shell.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

// The process environment, passed on unchanged to the spawned handler.
extern char** environ;

namespace corvane {

// The default handler is reached through xdg-open, started with an argument vector (never a shell).
Result<void> Shell::open_url(const std::string& url) {
  const char* argv[] = {"xdg-open", url.c_str(), nullptr};
  pid_t pid;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The child's standard input comes from /dev/null, so the handler cannot read the host's input.
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  // posix_spawnp searches PATH for xdg-open and reports failure as its return value, not through
  // errno.
  int rc = posix_spawnp(&pid, "xdg-open", &fa, nullptr, const_cast<char* const*>(argv), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return std::unexpected(Error("xdg-open: " + std::string(strerror(rc))));
  int status = 0;
  // The wait is retried each time a signal interrupts it.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  if (WIFEXITED(status)) return std::unexpected(Error("xdg-open exited with status " + std::to_string(WEXITSTATUS(status))));
  return std::unexpected(Error("xdg-open was killed by signal " + std::to_string(WTERMSIG(status))));
}

}  // namespace corvane
