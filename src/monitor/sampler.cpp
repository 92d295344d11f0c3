/*
 * Repeats the probe on a worker thread at a fixed pause and sends each parsed snapshot as a
 * Monitor event tagged with the id. The handle's stop source and the pool's shutdown token are
 * merged into one token, which ends any wait, run or send. The previous counters and the time of
 * the last output carry over between rounds so that rates can be derived. After
 * MONITOR_MAX_FAILURES failures in a row, a MonitorUnsupported event is sent and the loop ends.
 */
#include "monitor/sampler.hpp"

#include <algorithm>

#include "monitor/probe.hpp"
#include "monitor/runner.hpp"

namespace corvane::monitor {

// Absent gives the default; otherwise 0 becomes 1 and large values stop at
// MONITOR_MAX_INTERVAL_SECS.
uint32_t monitor_interval(std::optional<uint64_t> interval_secs) {
  if (!interval_secs) return MONITOR_DEFAULT_INTERVAL_SECS;
  return static_cast<uint32_t>(std::clamp<uint64_t>(*interval_secs, 1, MONITOR_MAX_INTERVAL_SECS));
}

// Three intervals, at least MIN_PROBE_TIMEOUT: an interval of 5 gives 15 s unless the minimum is
// larger.
std::chrono::milliseconds probe_timeout(uint32_t interval_secs) {
  return std::max<std::chrono::milliseconds>(MIN_PROBE_TIMEOUT, std::chrono::seconds(3ull * interval_secs));
}

void run_monitor_sampler(std::shared_ptr<ssh::Connection> client, runtime::Channel<SshEvent>::Sender events,
                         std::stop_token stop, Uuid id, uint32_t interval_secs, std::stop_token pool_stop) {
  using Clock = std::chrono::steady_clock;
  std::stop_source local;
  std::stop_callback on_stop(stop, [&local] { local.request_stop(); });
  std::stop_callback on_shutdown(pool_stop, [&local] { local.request_stop(); });
  const std::stop_token tok = local.get_token();

  ExecLimits limits;
  limits.timeout = probe_timeout(interval_secs);
  std::optional<ProbeCounters> previous;
  std::optional<Clock::time_point> last_output;
  uint32_t failures = 0;

  while (!tok.stop_requested()) {
    const auto start = Clock::now();
    bool cut = false;
    auto out = exec_remote_command(client, PROBE_SCRIPT, limits, tok, &cut);
    // A stopped run ends quietly, without an event.
    if (tok.stop_requested()) return;
    // A probe cut by its time bound met a slow server, not a failing one: no snapshot, no failure.
    bool failed = !cut;
    if (out) {
      const auto end = Clock::now();
      const auto rtt = std::chrono::duration_cast<std::chrono::milliseconds>(end - start);
      // The interval runs between the ends of successive outputs, including outputs whose parse
      // failed.
      const double dt = last_output ? std::chrono::duration<double>(end - *last_output).count() : 0.0;
      last_output = end;
      auto r = parse_probe_output(*out, previous, dt, static_cast<uint64_t>(rtt.count()), tok);
      if (tok.stop_requested()) return;
      if (r) {
        failures = 0;
        failed = false;
        // The counters advance only on a parsed sample.
        previous = r->counters;
        SshEvent ev;
        ev.type = SshEvent::Type::Monitor;
        ev.id = id;
        ev.snapshot = to_json(r->snapshot);
        // A refused send ends the sampler.
        if (!events.send(std::move(ev), tok)) return;
      }
    }
    // The count resets on success; a probe cut by its time bound leaves it unchanged.
    if (failed && ++failures >= MONITOR_MAX_FAILURES) {
      SshEvent ev;
      ev.type = SshEvent::Type::MonitorUnsupported;
      ev.id = id;
      (void)events.send(std::move(ev), tok);
      return;
    }
    // The pause starts after the probe ends, so one round takes the probe time plus the interval.
    if (!runtime::sleep_for(tok, std::chrono::seconds(interval_secs))) return;
  }
}

std::shared_ptr<MonitorStop> start_monitor_sampler(runtime::WorkerPool& pool, std::shared_ptr<ssh::Connection> client,
                                                   runtime::Channel<SshEvent>::Sender events, Uuid id,
                                                   uint32_t interval_secs) {
  auto handle = std::make_shared<MonitorStop>();
  // The lambda copies the stop token, so the sampler can still be stopped through the returned
  // handle.
  pool.spawn([client = std::move(client), events = std::move(events), stop = handle->source.get_token(), id,
              interval_secs](std::stop_token pool_stop) mutable {
    run_monitor_sampler(std::move(client), std::move(events), stop, id, interval_secs, pool_stop);
  });
  return handle;
}

}  // namespace corvane::monitor
