// An SFTP client over pipes to a local server process: OpenSSH's own sftp-server or the fake server of the
// test tree. The process is reaped when the fixture goes (the client's end of the pipes closes first).
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "sftp/client.hpp"

extern char** environ;

namespace corvane::test {

inline const char* kSftpServer = "/usr/lib/openssh/sftp-server";

inline std::filesystem::path fake_sftp_server() {
  return std::filesystem::path(CORVANE_SOURCE_DIR) / "tests" / "support" / "fake_sftp_server.py";
}

class SftpPipe {
 public:
  // argv of the server; `cwd` its working folder. The stream is in `stream` until start() takes it.
  bool spawn(const std::vector<std::string>& argv, const std::string& cwd = {}) {
    int to[2], from[2];
    if (::pipe2(to, O_CLOEXEC) || ::pipe2(from, O_CLOEXEC)) return false;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, to[0], 0);
    posix_spawn_file_actions_adddup2(&fa, from[1], 1);
    if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    int rc = ::posix_spawn(&pid_, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(to[0]);
    ::close(from[1]);
    if (rc != 0) {
      ::close(to[1]);
      ::close(from[0]);
      pid_ = -1;
      return false;
    }
    stream = sftp::make_fd_stream(from[0], to[1]);
    return true;
  }
  bool spawn_fake(const std::string& mode) { return spawn({"/usr/bin/python3", fake_sftp_server().string(), mode}); }

  Result<std::unique_ptr<sftp::Client>> start(std::chrono::milliseconds limit = sftp::DEFAULT_ANSWER_LIMIT) {
    return sftp::Client::start(std::move(stream), sftp::Client::Options{limit});
  }

  ~SftpPipe() {
    stream.reset();
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int st;
      ::waitpid(pid_, &st, 0);
    }
  }

  std::unique_ptr<sftp::ByteStream> stream;

 private:
  pid_t pid_ = -1;
};

}  // namespace corvane::test
