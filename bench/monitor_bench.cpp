// Server monitor sampling cost: 20 SSH sessions to the real sshd, each sampled every second by its sampler
// (probe over an exec channel, parse, snapshot event through the pump), for a window of N seconds. Reports
// the client's CPU time per sample and as a share of one core, and the snapshot events lost (gaps in a
// session's stream, "monitor_unsupported" events). The anchor is OpenSSH multiplexing: one control master
// per session and a loop per session running the same probe script through `ssh -S` once a second (after
// each run, as the sampler waits), its CPU time (clients and masters) counted over the same window.
//   corvane_bench --benchmark_filter=MonitorSampling
// The window is 10 s (short enough for CI); CORVANE_MONITOR_BENCH_SECS=60 gives the full-minute run.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include <pwd.h>
#include <unistd.h>

#include <filesystem>

#ifndef CORVANE_SOURCE_DIR
static const std::string monitor_bench_source_dir =
    std::filesystem::path(__FILE__).parent_path().parent_path().string();
#define CORVANE_SOURCE_DIR ::monitor_bench_source_dir
#endif
#include "../tests/support/ssh_login_fixture.hpp"
#include "app/app.hpp"
#include "app/ssh_session.hpp"
#include "monitor/probe.hpp"
#include "monitor/sampler.hpp"
#include "null_shell.hpp"

namespace corvane {
namespace {

using Clock = std::chrono::steady_clock;

class SnapshotSink : public NullShell {
 public:
  void emit(std::string_view name, Json payload) override {
    if (name != "ssh-event") return;
    const std::string& type = payload["type"].get_ref<const std::string&>();
    if (type != "monitor" && type != "monitor_unsupported") return;
    std::lock_guard lk(mu);
    auto& s = sessions[payload["id"].get<std::string>()];
    if (type == "monitor_unsupported") {
      ++s.unsupported;
      return;
    }
    s.arrivals.push_back(Clock::now());
    s.rtt_ms_sum += payload["snapshot"]["rtt_ms"].get<uint64_t>();
  }

  struct Stream {
    std::vector<Clock::time_point> arrivals;
    uint64_t rtt_ms_sum = 0;
    int unsupported = 0;
  };
  std::mutex mu;
  std::map<std::string, Stream> sessions;
};

double cpu_seconds(int who) {
  rusage ru{};
  ::getrusage(who, &ru);
  auto secs = [](const timeval& tv) { return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6; };
  return secs(ru.ru_utime) + secs(ru.ru_stime);
}

// CPU seconds a live child has used so far (utime and stime of /proc/PID/stat).
double proc_cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t p = s.rfind(')');
  if (p == std::string::npos) return 0;
  std::istringstream f(s.substr(p + 1));
  std::string field;
  unsigned long long ticks = 0;
  for (int i = 3; i <= 15 && f >> field; ++i)  // field 3 is the state; 14 and 15 are utime and stime
    if (i >= 14) ticks += std::stoull(field);
  return static_cast<double>(ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Starts argv (found on PATH) with every standard stream on /dev/null; -1 on failure.
pid_t spawn_quiet(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  for (int fd : {0, 1, 2}) posix_spawn_file_actions_addopen(&fa, fd, "/dev/null", fd ? O_WRONLY : O_RDONLY, 0);
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  return rc == 0 ? pid : -1;
}

int wait_exit(pid_t pid) {
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

void BM_MonitorSampling(benchmark::State& state) {
  const int sessions = static_cast<int>(state.range(0));
  int window_secs = 10;
  if (const char* e = getenv("CORVANE_MONITOR_BENCH_SECS")) window_secs = std::max(1, atoi(e));
  const auto interval = std::chrono::seconds(1);

  testnet::TempDir dir;
  // The unprivileged test user with /bin/sh: a login's own profile scripts would be measured otherwise.
  testnet::LoginServer sshd;
  if (std::string why = sshd.start(); !why.empty()) {
    state.SkipWithError(why.c_str());
    return;
  }
  const std::string login = sshd.user;
  const std::string key = sshd.key_plain.string();
  std::string old_home = getenv("HOME") ? getenv("HOME") : "";
  setenv("HOME", dir.path().c_str(), 1);

  double cpu_per_sample_ms = 0, core_pct = 0, anchor_cpu_per_sample_ms = 0, anchor_core_pct = 0;
  size_t samples = 0, lost = 0, anchor_runs = 0;
  for (auto _ : state) {
    SnapshotSink shell;
    App app(shell);
    setup_app(app);
    std::vector<std::shared_ptr<SshSession>> open;
    // One at a time: sshd drops bursts of unauthenticated connections (MaxStartups).
    for (int i = 0; i < sessions; ++i) {
      auto sock = connect_direct("127.0.0.1", sshd.port, 15);
      if (!sock) break;
      ConnectParams p;
      p.host = "127.0.0.1";
      p.port = sshd.port;
      p.username = login;
      p.auth = auth::KeyFile{key, std::nullopt};
      auto conn = start_session(std::move(*sock), p, [](std::span<const uint8_t>) -> Result<void> { return {}; },
                                app.state->event_tx, 80, 24, app.pool);
      if (!conn) break;
      auto s = std::make_shared<SshSession>(std::move(*conn), app.pool.stop_token());
      open.push_back(std::move(s));
    }
    if (static_cast<int>(open.size()) != sessions) {
      state.SkipWithError("could not open every session");
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // shells started, prompts delivered
    const double cpu0 = cpu_seconds(RUSAGE_SELF);
    const auto t0 = Clock::now();
    for (auto& s : open)
      s->monitor_stop = monitor::start_monitor_sampler(app.pool, s->connection.client, app.state->event_tx,
                                                       s->connection.id, static_cast<uint32_t>(interval.count()));
    std::this_thread::sleep_for(std::chrono::seconds(window_secs));
    for (auto& s : open) s->monitor_stop.reset();
    const double cpu = cpu_seconds(RUSAGE_SELF) - cpu0;
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();

    {
      std::lock_guard lk(shell.mu);
      for (auto& [id, st] : shell.sessions) {
        samples += st.arrivals.size();
        lost += static_cast<size_t>(st.unsupported);
        // A sample comes every interval plus one probe; a gap of more than one and a half of those is a
        // snapshot that never arrived.
        const double rtt = st.arrivals.empty() ? 0 : static_cast<double>(st.rtt_ms_sum) / 1e3 / st.arrivals.size();
        const double period = std::chrono::duration<double>(interval).count() + rtt;
        for (size_t i = 1; i < st.arrivals.size(); ++i) {
          double gap = std::chrono::duration<double>(st.arrivals[i] - st.arrivals[i - 1]).count();
          if (gap > 1.5 * period) lost += static_cast<size_t>(gap / period + 0.5) - 1;
        }
      }
      lost += static_cast<size_t>(sessions) - std::min<size_t>(shell.sessions.size(), sessions);
    }
    cpu_per_sample_ms = samples ? cpu * 1e3 / static_cast<double>(samples) : 0;
    core_pct = cpu / wall * 100;
    open.clear();

    // The anchor: OpenSSH multiplexing, one control master per session, the same probe once a second.
    std::vector<std::string> base{"ssh", "-F", "/dev/null", "-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=no",
                                  "-o", "UserKnownHostsFile=/dev/null", "-o", "LogLevel=ERROR", "-i", key, "-p",
                                  std::to_string(sshd.port)};
    const std::string target = login + "@127.0.0.1";
    std::vector<pid_t> masters;
    std::vector<std::string> sockets;
    for (int i = 0; i < sessions; ++i) {
      sockets.push_back((dir.path() / ("c" + std::to_string(i))).string());
      auto argv = base;
      for (const std::string& a : {std::string("-M"), std::string("-N"), std::string("-S"), sockets.back(), target})
        argv.push_back(a);
      masters.push_back(spawn_quiet(argv));
      // One at a time, as for ours: sshd drops bursts of unauthenticated connections.
      const auto until = Clock::now() + std::chrono::seconds(15);
      while (!std::filesystem::exists(sockets.back()) && Clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    bool masters_up = std::all_of(sockets.begin(), sockets.end(), [](auto& p) { return std::filesystem::exists(p); });
    auto masters_cpu = [&] {
      double sum = 0;
      for (pid_t p : masters) sum += p > 0 ? proc_cpu_seconds(p) : 0;
      return sum;
    };
    double anchor_cpu = 0, anchor_wall = 0;
    if (masters_up) {
      std::atomic<size_t> runs{0};
      const double m0 = masters_cpu(), child0 = cpu_seconds(RUSAGE_CHILDREN);
      const auto a0 = Clock::now();
      const auto end = a0 + std::chrono::seconds(window_secs);
      std::vector<std::jthread> loops;
      for (int i = 0; i < sessions; ++i)
        loops.emplace_back([&, i] {
          auto argv = base;
          for (const std::string& a : {std::string("-S"), sockets[i], target, std::string(monitor::PROBE_SCRIPT)})
            argv.push_back(a);
          while (Clock::now() < end) {
            pid_t pid = spawn_quiet(argv);
            if (pid > 0 && wait_exit(pid) == 0) ++runs;
            std::this_thread::sleep_for(interval);
          }
        });
      loops.clear();
      anchor_cpu = cpu_seconds(RUSAGE_CHILDREN) - child0 + masters_cpu() - m0;
      anchor_wall = std::chrono::duration<double>(Clock::now() - a0).count();
      anchor_runs = runs;
    }
    for (pid_t p : masters)
      if (p > 0) {
        ::kill(p, SIGTERM);
        wait_exit(p);
      }
    if (!masters_up) {
      state.SkipWithError("an OpenSSH control master did not start");
      break;
    }
    anchor_cpu_per_sample_ms = anchor_runs ? anchor_cpu * 1e3 / static_cast<double>(anchor_runs) : 0;
    anchor_core_pct = anchor_cpu / anchor_wall * 100;
  }
  if (old_home.empty())
    unsetenv("HOME");
  else
    setenv("HOME", old_home.c_str(), 1);

  state.counters["sessions"] = sessions;
  state.counters["window_s"] = window_secs;
  state.counters["samples"] = static_cast<double>(samples);
  state.counters["events_lost"] = static_cast<double>(lost);
  state.counters["cpu_ms_per_sample"] = cpu_per_sample_ms;
  state.counters["cpu_pct_of_core"] = core_pct;
  const double ratio = anchor_cpu_per_sample_ms > 0 ? cpu_per_sample_ms / anchor_cpu_per_sample_ms : 0;
  state.counters["openssh_runs"] = static_cast<double>(anchor_runs);
  state.counters["openssh_cpu_ms_per_run"] = anchor_cpu_per_sample_ms;
  state.counters["openssh_cpu_pct_of_core"] = anchor_core_pct;
  state.counters["ratio_to_openssh"] = ratio;
  std::printf("monitor: %d sessions x %d s at 1 s: %zu samples, %zu lost, %.3f ms CPU per sample, %.2f%% of one core "
              "(goal <= 1.5 ms, none lost); OpenSSH ssh -S loop: %zu runs, %.3f ms CPU per run, %.2f%% of one core; "
              "ratio %.3f\n",
              sessions, window_secs, samples, lost, cpu_per_sample_ms, core_pct, anchor_runs,
              anchor_cpu_per_sample_ms, anchor_core_pct, ratio);
}
BENCHMARK(BM_MonitorSampling)->Arg(20)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
}  // namespace corvane
