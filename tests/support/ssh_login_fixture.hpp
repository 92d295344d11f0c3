// A real sshd on 127.0.0.1 that logs in the unprivileged test user (login shell /bin/sh) by password or by
// one of a set of client keys made here: ed25519 plain, ed25519 encrypted, RSA in PEM form. Needs root.
#pragma once

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "net_fixtures.hpp"

namespace corvane::testnet {

// Polls `cond` every 10 ms until it holds or `wait` passes.
template <class F>
bool eventually(F&& cond, std::chrono::milliseconds wait = std::chrono::seconds(20)) {
  auto until = std::chrono::steady_clock::now() + wait;
  while (std::chrono::steady_clock::now() < until) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return cond();
}

struct LoginServer {
  static constexpr const char* kPassword = "corvane-test-pw";
  static constexpr const char* kPassphrase = "right horse battery";

  TempDir tmp;
  fs::path dir;
  std::string user;
  uint16_t port = 0;
  Daemon daemon;
  fs::path key_plain, key_encrypted, key_rsa_pem;
  std::string extra_config;  // appended to sshd's configuration when not empty
  std::string sftp_subsystem;  // the sshd's sftp subsystem command; empty = internal-sftp

  // Empty on success, else why the fixture cannot run.
  std::string start() {
    if (::geteuid() != 0) return "needs root to run sshd for the test user";
    std::string who = run_capture("bash '" + (support_dir() / "ensure-test-user.sh").string() + "' 2>&1");
    while (!who.empty() && (who.back() == '\n' || who.back() == '\r')) who.pop_back();
    if (who.empty() || who.find(' ') != std::string::npos) return "ensure-test-user.sh failed: " + who;
    user = who;
    dir = tmp.path() / "sshd";
    fs::create_directories(dir);
    key_plain = dir / "id_ed25519";
    key_encrypted = dir / "id_ed25519_enc";
    key_rsa_pem = dir / "id_rsa_pem";
    run_capture("ssh-keygen -q -t ed25519 -N '' -f '" + key_plain.string() + "'");
    run_capture("ssh-keygen -q -t ed25519 -N '" + std::string(kPassphrase) + "' -f '" + key_encrypted.string() + "'");
    run_capture("ssh-keygen -q -t rsa -b 2048 -m PEM -N '' -f '" + key_rsa_pem.string() + "'");
    std::string keys;
    for (auto& k : {key_plain, key_encrypted, key_rsa_pem}) keys += read_file(k.string() + ".pub");
    std::ofstream(dir / "authorized_keys") << keys;
    if (!extra_config.empty()) std::ofstream(dir / "sshd_extra_config") << extra_config;
    ::chmod(tmp.path().c_str(), 0755);
    for (int attempt = 0; attempt < 3; ++attempt) {
      port = free_port();
      std::vector<std::string> argv{"/bin/bash", (support_dir() / "start-sshd-login.sh").string(), dir.string(),
                                    std::to_string(port), user};
      if (!sftp_subsystem.empty()) argv.push_back(sftp_subsystem);
      if (daemon.start(argv, port, dir / "sshd.log"))
        return {};
    }
    return "sshd did not start: " + read_file(dir / "sshd.log");
  }

  std::string log() const { return read_file(dir / "sshd.log"); }

  // Stops every process below the listening sshd (those serving its sessions, and their children), as a
  // server that hangs: nothing is closed and nothing more is answered. Their pids, for thaw().
  std::vector<pid_t> freeze_sessions() const {
    pid_t listener = std::atoi(read_file(dir / "sshd_login.pid").c_str());
    std::map<pid_t, std::vector<pid_t>> children;
    for (auto& e : fs::directory_iterator("/proc")) {
      std::string name = e.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      // "pid (comm) state ppid ...": the name may hold spaces and brackets, so fields follow the last ")".
      std::string stat = read_file(e.path() / "stat");
      auto close = stat.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream rest(stat.substr(close + 1));
      std::string state;
      pid_t ppid = 0;
      rest >> state >> ppid;
      children[ppid].push_back(std::atoi(name.c_str()));
    }
    std::vector<pid_t> out;
    for (std::vector<pid_t> todo{listener}; listener > 0 && !todo.empty();) {
      pid_t p = todo.back();
      todo.pop_back();
      for (pid_t c : children[p]) {
        ::kill(c, SIGSTOP);
        out.push_back(c);
        todo.push_back(c);
      }
    }
    auto stopped = [](pid_t p) {
      std::string stat = read_file("/proc/" + std::to_string(p) + "/stat");
      auto close = stat.rfind(')');
      return close == std::string::npos || stat.compare(close + 2, 1, "T") == 0;
    };
    EXPECT_FALSE(out.empty()) << "no session processes below sshd " << listener;
    EXPECT_TRUE(eventually([&] { return std::all_of(out.begin(), out.end(), stopped); }, std::chrono::seconds(5)));
    return out;
  }
  static void thaw(const std::vector<pid_t>& pids) {
    for (pid_t p : pids) ::kill(p, SIGCONT);
  }

  // A world-readable folder the test user can read files from.
  fs::path shared_dir() const {
    fs::path p = tmp.path() / "shared";
    fs::create_directories(p);
    ::chmod(p.c_str(), 0755);
    return p;
  }

  static std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }
};

// A suite that shares one login server; its tests are skipped with the reason when it cannot start.
class LoginServerSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new LoginServer;
    skip_ = server_->start();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
  }
  static inline LoginServer* server_ = nullptr;
  static inline std::string skip_;
};

}  // namespace corvane::testnet
