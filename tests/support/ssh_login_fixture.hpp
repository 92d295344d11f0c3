// A real sshd on 127.0.0.1 that logs in the unprivileged test user (login shell /bin/sh) by password or by
// one of a set of client keys made here: ed25519 plain, ed25519 encrypted, RSA in PEM form. Needs root.
#pragma once

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "net_fixtures.hpp"

namespace corvane::testnet {

struct LoginServer {
  static constexpr const char* kPassword = "corvane-test-pw";
  static constexpr const char* kPassphrase = "right horse battery";

  TempDir tmp;
  fs::path dir;
  std::string user;
  uint16_t port = 0;
  Daemon daemon;
  fs::path key_plain, key_encrypted, key_rsa_pem;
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
