// SSH terminal throughput: `cat` of a 256 MiB text file in an SSH tab (pty, shell, I/O loop, event pump with
// block recording, counted as decoded "ssh-event" bytes at the shell), against `ssh -T host cat file >
// /dev/null` with OpenSSH on the same sshd. Both are timed from the start of the connection; the counter
// tab_to_openssh_ratio compares the two rates in one run. tab_to_openssh_pty_ratio compares with `ssh -tt`,
// whose server does the same pseudo-terminal work as a tab's.
//   corvane_bench --benchmark_filter=SshTerminalThroughput
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <random>

#include <unistd.h>

#include <filesystem>

// The sshd and proxy scripts live beside the tests.
#ifndef CORVANE_SOURCE_DIR
static const std::string bench_source_dir = std::filesystem::path(__FILE__).parent_path().parent_path().string();
#define CORVANE_SOURCE_DIR ::bench_source_dir
#endif
#include "../tests/support/net_fixtures.hpp"
#include "app/app.hpp"
#include "bench_size.hpp"
#include "app/event_pump.hpp"
#include "app/ssh_session.hpp"
#include "crypto/base64.hpp"
#include "null_shell.hpp"

namespace corvane {
namespace {

class SinkShell : public NullShell {
 public:
  void emit(std::string_view name, Json payload) override {
    if (name != "ssh-event") return;
    const std::string& type = payload["type"].get_ref<const std::string&>();
    if (type == "data") {
      auto bytes = b64::decode(payload["data"].get_ref<const std::string&>());
      std::lock_guard lk(mu);
      count += bytes ? bytes->size() : 0;
    } else if (type == "closed") {
      std::lock_guard lk(mu);
      closed = true;
      cv.notify_all();
    }
  }

  std::mutex mu;
  std::condition_variable cv;
  size_t count = 0;
  bool closed = false;
};

void BM_SshTerminalThroughput(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0)) << 20;
  testnet::TempDir dir;
  testnet::SshServer sshd;
  if (!sshd.start(dir.path() / "sshd")) {
    state.SkipWithError("sshd did not start");
    return;
  }
  auto file = dir.path() / "big.txt";
  {
    std::string content(size, '\0');
    std::mt19937 rng(1);
    for (size_t i = 0; i < size; ++i) content[i] = i % 80 == 79 ? '\n' : static_cast<char>('a' + rng() % 26);
    std::ofstream(file, std::ios::binary) << content;
  }
  const std::string login = sshd.user;

  // Settings files of the app go to a scratch HOME.
  std::string old_home = getenv("HOME") ? getenv("HOME") : "";
  setenv("HOME", dir.path().c_str(), 1);

  double tab_rate = 0, ssh_rate = 0, ssh_pty_rate = 0;
  for (auto _ : state) {
    SinkShell shell;
    App app(shell);
    setup_app(app);
    const auto t0 = std::chrono::steady_clock::now();
    auto sock = connect_direct("127.0.0.1", sshd.port, 15);
    if (!sock) {
      state.SkipWithError("no TCP connection");
      break;
    }
    ConnectParams p;
    p.host = "127.0.0.1";
    p.port = sshd.port;
    p.username = login;
    p.auth = auth::KeyFile{(sshd.dir / "client_key").string(), std::nullopt};
    auto conn = start_session(std::move(*sock), p, [](std::span<const uint8_t>) -> Result<void> { return {}; },
                              app.state->event_tx, 200, 50, app.pool);
    if (!conn) {
      state.SkipWithError(conn.error().full().c_str());
      break;
    }
    Uuid id = conn->id;
    auto session = std::make_shared<SshSession>(std::move(*conn), app.pool.stop_token());
    std::string cmd = "cat " + file.string() + "; exit\r";
    session->terminal->write(std::vector<uint8_t>(cmd.begin(), cmd.end()), [](Result<void>) {});
    {
      std::lock_guard lk(app.state->ssh_mu);
      app.state->ssh_sessions[id] = session;
    }
    {
      std::unique_lock lk(shell.mu);
      shell.cv.wait(lk, [&] { return shell.closed; });
    }
    double tab_secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    tab_rate = static_cast<double>(size) / tab_secs;
    state.counters["tab_bytes_at_sink"] = static_cast<double>(shell.count);

    // OpenSSH, timed from its start as ours is: without a pty (the reference), and with one, which costs
    // the server the same terminal work that a tab has.
    auto openssh = [&](const char* tty) -> double {
      std::string cmd = std::string("ssh -F /dev/null ") + tty +
                        " -o BatchMode=yes -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null "
                        "-o LogLevel=ERROR -i '" + (sshd.dir / "client_key").string() + "' -p " +
                        std::to_string(sshd.port) + " " + login + "@127.0.0.1 cat '" + file.string() + "' > /dev/null";
      const auto t1 = std::chrono::steady_clock::now();
      if (std::system(cmd.c_str()) != 0) return 0;
      return static_cast<double>(size) / std::chrono::duration<double>(std::chrono::steady_clock::now() - t1).count();
    };
    ssh_rate = openssh("-T");
    ssh_pty_rate = openssh("-tt");
    if (ssh_rate == 0 || ssh_pty_rate == 0) {
      state.SkipWithError("OpenSSH client failed");
      break;
    }
    state.SetIterationTime(tab_secs);
  }
  if (old_home.empty())
    unsetenv("HOME");
  else
    setenv("HOME", old_home.c_str(), 1);
  state.counters["tab_MiB_per_s"] = tab_rate / (1 << 20);
  state.counters["openssh_MiB_per_s"] = ssh_rate / (1 << 20);
  state.counters["openssh_pty_MiB_per_s"] = ssh_pty_rate / (1 << 20);
  state.counters["tab_to_openssh_ratio"] = ssh_rate > 0 ? tab_rate / ssh_rate : 0;
  state.counters["tab_to_openssh_pty_ratio"] = ssh_pty_rate > 0 ? tab_rate / ssh_pty_rate : 0;
}
BENCHMARK(BM_SshTerminalThroughput)->Arg(bench_size(256, 32))->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
}  // namespace corvane
