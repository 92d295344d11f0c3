// The sampler: one background task per monitored session that runs the probe at an interval and sends each
// snapshot through the SSH event channel. It reads no shared state once started; everything is handed over.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>

#include "core/uuid.hpp"
#include "runtime/runtime.hpp"
#include "ssh/connection.hpp"
#include "ssh/event.hpp"

namespace corvane {

// The sending half of a session's monitor stop signal. Dropping it ends the sampler at once, a running
// probe included (its channel is closed and nothing more is sent).
struct MonitorStop {
  std::stop_source source;
  MonitorStop() = default;
  MonitorStop(const MonitorStop&) = delete;
  MonitorStop& operator=(const MonitorStop&) = delete;
  ~MonitorStop() { source.request_stop(); }
};

namespace monitor {

inline constexpr uint32_t MONITOR_DEFAULT_INTERVAL_SECS = 2;
inline constexpr uint32_t MONITOR_MAX_INTERVAL_SECS = 60;
inline constexpr uint32_t MONITOR_MAX_FAILURES = 3;
inline constexpr std::chrono::seconds MIN_PROBE_TIMEOUT{10};

// Absent: the default; 0: 1 s; above 60: 60 s.
uint32_t monitor_interval(std::optional<uint64_t> interval_secs);

// A probe is cut after max(10 s, 3 x interval).
std::chrono::milliseconds probe_timeout(uint32_t interval_secs);

// Probes at once, then after every probe waits one interval, until the stop signal (or `pool_stop`). Sends
// Monitor after every successful probe and MonitorUnsupported once after MONITOR_MAX_FAILURES failures in
// a row, then ends; ends too when the event channel's receiver is gone. A probe cut by its time bound met
// a slow server: it sends nothing and is no failure.
void run_monitor_sampler(std::shared_ptr<ssh::Connection> client, runtime::Channel<SshEvent>::Sender events,
                         std::stop_token stop, Uuid id, uint32_t interval_secs, std::stop_token pool_stop = {});

// Makes a stop signal, spawns the sampler on `pool` with its receiving half and returns the sending half.
std::shared_ptr<MonitorStop> start_monitor_sampler(runtime::WorkerPool& pool, std::shared_ptr<ssh::Connection> client,
                                                   runtime::Channel<SshEvent>::Sender events, Uuid id,
                                                   uint32_t interval_secs);

}  // namespace monitor
}  // namespace corvane
