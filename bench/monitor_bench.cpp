// Server monitor sampling cost: 20 SSH sessions to the real sshd, each sampled every second by its sampler
// (probe over an exec channel, parse, snapshot event through the pump), for a window of N seconds. Reports
// the client's CPU time per sample and as a share of one core, and the snapshot events lost (gaps in a
// session's stream, "monitor_unsupported" events). The anchor is OpenSSH: one shell loop per session running
// `ssh host cat /proc/...` once a second for the same window, its CPU time counted the same way.
//   corvane_bench --benchmark_filter=MonitorSampling
// The window is 10 s; CORVANE_MONITOR_BENCH_SECS=60 gives the full-minute run.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>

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

    // The anchor: OpenSSH from a shell loop per session, same rate, same window.
    std::string ssh = "ssh -F /dev/null -o BatchMode=yes -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null "
                      "-o LogLevel=ERROR -i '" + key + "' -p " +
                      std::to_string(sshd.port) + " " + login +
                      "@127.0.0.1 cat /proc/uptime /proc/stat /proc/loadavg /proc/meminfo /proc/net/dev";
    std::filesystem::path runs = dir.path() / "anchor-runs";
    std::string loops;
    for (int i = 0; i < sessions; ++i)
      loops += "(sleep 0." + std::to_string(i * 45 % 1000 / 100) + "; end=$(( $(date +%s) + " +
               std::to_string(window_secs) + " )); while [ $(date +%s) -lt $end ]; do " + ssh + " >/dev/null && echo >>'" +
               runs.string() + "'; sleep 1; done) & ";
    loops += "wait";
    const double child0 = cpu_seconds(RUSAGE_CHILDREN);
    const auto a0 = Clock::now();
    if (std::system(loops.c_str()) != 0) {
      state.SkipWithError("anchor loop failed");
      break;
    }
    const double anchor_cpu = cpu_seconds(RUSAGE_CHILDREN) - child0;
    const double anchor_wall = std::chrono::duration<double>(Clock::now() - a0).count();
    std::error_code ec;
    anchor_runs = static_cast<size_t>(std::filesystem::file_size(runs, ec));  // one byte per finished run
    if (ec) anchor_runs = 0;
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
  state.counters["openssh_runs"] = static_cast<double>(anchor_runs);
  state.counters["openssh_cpu_ms_per_run"] = anchor_cpu_per_sample_ms;
  state.counters["openssh_cpu_pct_of_core"] = anchor_core_pct;
  std::printf("monitor: %d sessions x %d s at 1 s: %zu samples, %zu lost, %.3f ms CPU per sample, %.2f%% of one core "
              "(goal < 2%%, none lost); OpenSSH loop: %zu runs, %.2f ms CPU per run, %.2f%% of one core\n",
              sessions, window_secs, samples, lost, cpu_per_sample_ms, core_pct, anchor_runs,
              anchor_cpu_per_sample_ms, anchor_core_pct);
}
BENCHMARK(BM_MonitorSampling)->Arg(20)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
}  // namespace corvane
