// The monitor's probe: the script run on the server, its parser and the snapshot record.
//
// One script run gives the whole picture; rates and the CPU share come from the difference to the raw
// counters of the previous successful sample, so no second request is ever made.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.hpp"

namespace corvane::monitor {

// A JSON number for a float, null when it is not finite.
nlohmann::ordered_json json_number(double v);

// Sent as the exec request of every probe; prints six sections, each after its own marker line.
inline constexpr std::string_view PROBE_SCRIPT =
    "echo @U; cut -d. -f1 /proc/uptime; echo @C; head -n 1 /proc/stat; echo @L; head -n 1 /proc/loadavg; "
    "echo @M; grep -E '^(MemTotal|MemAvailable|SwapTotal|SwapFree):' /proc/meminfo; echo @N; cat /proc/net/dev; "
    "echo @D; df -kP";

// df rows of these file systems (exact names) and of loop devices are not worth showing.
inline constexpr std::array<std::string_view, 6> DF_SKIPPED_FILESYSTEMS = {"udev",    "none",     "tmpfs",
                                                                           "overlay", "devtmpfs", "squashfs"};
inline constexpr std::string_view DF_SKIPPED_PREFIX = "/dev/loop";

inline constexpr const char* PROBE_UNSUPPORTED = "服务器不支持 /proc 探测";

// Rows kept from one listing (mounts, processes, connections, folders); a server that prints more gets
// the first ones, so a parse stays short and small for any output under the runner's cap.
inline constexpr size_t MAX_LISTED_ROWS = 4096;

struct DiskUsage {
  std::string mount;
  uint64_t total_kb = 0;
  uint64_t used_kb = 0;
  uint64_t available_kb = 0;
  double pct = 0.0;
};

struct MonitorSnapshot {
  double cpu_pct = 0.0;
  double load1 = 0.0;
  uint64_t uptime_secs = 0;
  uint64_t mem_total_kb = 0;
  uint64_t mem_available_kb = 0;
  double mem_pct = 0.0;
  uint64_t swap_total_kb = 0;
  uint64_t swap_used_kb = 0;
  uint64_t net_rx_bps = 0;
  uint64_t net_tx_bps = 0;
  std::vector<DiskUsage> disks;
  uint64_t rtt_ms = 0;
  bool warmup = true;
};

// Raw cumulative values of the last successful sample.
struct ProbeCounters {
  uint64_t cpu_total = 0;
  uint64_t cpu_idle = 0;
  uint64_t net_rx_bytes = 0;
  uint64_t net_tx_bytes = 0;
};

struct ProbeResult {
  MonitorSnapshot snapshot;
  ProbeCounters counters;
};

// `dt_secs`: seconds since the previous probe's output (0 when there was none). One pass over the lines;
// a stop request ends it with COMMAND_STOPPED.
Result<ProbeResult> parse_probe_output(std::string_view text, const std::optional<ProbeCounters>& previous,
                                       double dt_secs, uint64_t rtt_ms, std::stop_token stop = {});

// One df -kP data line as a DiskUsage when it holds at least six fields. pct is the capacity column without
// its "%", else used * 100 / total (0 when total is 0), clamped to 0..100.
std::optional<DiskUsage> parse_df_line(std::string_view line);

// Compact JSON in field order; floats in their shortest form with ".0" on whole values, null when not finite.
nlohmann::ordered_json to_json(const DiskUsage& d);
nlohmann::ordered_json to_json(const MonitorSnapshot& s);

}  // namespace corvane::monitor
