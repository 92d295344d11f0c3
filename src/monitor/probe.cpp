/*
 * Turns the text printed by the probe script into one snapshot plus the raw counters that the next
 * sample needs. parse_probe_output reads the lines once, switching section at each marker line and
 * collecting the uptime, the first "cpu " line, the load line, four meminfo values, non-loopback
 * interface byte totals and df rows. After the pass it derives memory and swap use and, when
 * earlier counters and a positive interval exist, the CPU share and network rates. parse_df_line
 * reads the disk rows, and the to_json overloads write non-finite floats as null.
 */
#include "monitor/probe.hpp"

#include <algorithm>
#include <cmath>
#include <unordered_set>

#include "monitor/runner.hpp"
#include "monitor/text.hpp"

namespace corvane::monitor {
namespace {

// None covers the lines before the first marker, which are ignored.
enum class Section { None, Uptime, Cpu, Load, Memory, Network, Disks };

// Compared after trimming, so a marker with surrounding spaces still switches the section.
std::optional<Section> marker(std::string_view t) {
  if (t == "@U") return Section::Uptime;
  if (t == "@C") return Section::Cpu;
  if (t == "@L") return Section::Load;
  if (t == "@M") return Section::Memory;
  if (t == "@N") return Section::Network;
  if (t == "@D") return Section::Disks;
  return std::nullopt;
}

// Stops at UINT64_MAX instead of wrapping: UINT64_MAX - 1 plus 5 gives UINT64_MAX.
uint64_t sat_add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

// NaN is mapped to 0 first because std::clamp would pass it through; infinities end at 0 or 100.
double clamp_pct(double v) { return std::isnan(v) ? 0.0 : std::clamp(v, 0.0, 100.0); }

// Matches the exact names or the /dev/loop prefix, as in /dev/loop3.
bool skipped_filesystem(std::string_view fs) {
  if (fs.starts_with(DF_SKIPPED_PREFIX)) return true;
  return std::find(DF_SKIPPED_FILESYSTEMS.begin(), DF_SKIPPED_FILESYSTEMS.end(), fs) != DF_SKIPPED_FILESYSTEMS.end();
}

}  // namespace

nlohmann::ordered_json json_number(double v) {
  if (!std::isfinite(v)) return nullptr;
  return v;
}

// df -kP field order is filesystem, total, used, available, capacity, mount; a size field that is
// not a number reads as 0.
std::optional<DiskUsage> parse_df_line(std::string_view line) {
  auto f = fields(line);
  if (f.size() < 6) return std::nullopt;
  DiskUsage d;
  d.mount = std::string(f[5]);
  d.total_kb = parse_u64(f[1]).value_or(0);
  d.used_kb = parse_u64(f[2]).value_or(0);
  d.available_kb = parse_u64(f[3]).value_or(0);
  std::string_view cap = f[4];
  while (!cap.empty() && cap.back() == '%') cap.remove_suffix(1);
  // The capacity column is preferred; when it is not a number, used 250 of total 1000 gives 25.
  if (auto p = parse_float(cap))
    d.pct = *p;
  else
    d.pct = d.total_kb == 0 ? 0.0 : static_cast<double>(d.used_kb) * 100.0 / static_cast<double>(d.total_kb);
  d.pct = clamp_pct(d.pct);
  return d;
}

Result<ProbeResult> parse_probe_output(std::string_view text, const std::optional<ProbeCounters>& previous,
                                       double dt_secs, uint64_t rtt_ms, std::stop_token stop) {
  Section section = Section::None;
  std::optional<uint64_t> uptime;
  std::optional<std::string_view> cpu_line, load_line;
  uint64_t mem_total = 0, mem_available = 0, swap_total = 0, swap_free = 0;
  uint64_t rx = 0, tx = 0;
  std::vector<DiskUsage> disks;
  // Only the first accepted row of each mount is kept.
  std::unordered_set<std::string_view> mounts;  // views into `text`

  LineReader lines(text);
  size_t count = 0;
  for (std::string_view raw; lines.next(raw);) {
    // Checking the stop only every 1024 lines keeps the check cheap on long outputs.
    if (++count % 1024 == 0 && stop.stop_requested()) return fail(COMMAND_STOPPED);
    // Trimmed text decides markers and blank lines; the untrimmed line is used for prefix tests,
    // so "cpu " must start the line.
    std::string_view line = strip_cr(raw);
    std::string_view t = trim(line);
    if (auto m = marker(t)) {
      section = *m;
      continue;
    }
    switch (section) {
      case Section::None:
        break;
      case Section::Uptime:
        // Each non-empty line overwrites the value, so a later line that is not a number leaves no
        // uptime.
        if (!t.empty()) uptime = parse_u64(t);
        break;
      case Section::Cpu:
        // Only the aggregate line is taken; per-core lines such as "cpu0" lack the space after
        // "cpu".
        if (!t.empty() && !cpu_line && line.starts_with("cpu ")) cpu_line = line;
        break;
      case Section::Load:
        if (!t.empty() && !load_line) load_line = line;
        break;
      case Section::Memory: {
        if (t.empty()) break;
        auto f = fields(line);
        uint64_t v = f.size() >= 2 ? parse_u64(f[1]).value_or(0) : 0;
        // The line is not blank here, so it has a first field.
        if (f[0] == "MemTotal:") mem_total = v;
        else if (f[0] == "MemAvailable:") mem_available = v;
        else if (f[0] == "SwapTotal:") swap_total = v;
        else if (f[0] == "SwapFree:") swap_free = v;
        break;
      }
      case Section::Network: {
        // Header lines of /proc/net/dev have no colon and are skipped; after the colon, field 0 is
        // received bytes and field 8 sent bytes.
        size_t colon = line.find(':');
        if (colon == std::string_view::npos) break;
        if (trim(line.substr(0, colon)) == "lo") break;
        auto f = fields(line.substr(colon + 1));
        if (f.size() < 9) break;
        rx = sat_add(rx, parse_u64(f[0]).value_or(0));
        tx = sat_add(tx, parse_u64(f[8]).value_or(0));
        break;
      }
      case Section::Disks: {
        if (disks.size() >= MAX_LISTED_ROWS || line.starts_with("Filesystem")) break;
        auto f = fields(line);
        if (f.size() < 6 || !f[5].starts_with("/") || skipped_filesystem(f[0])) break;
        // A mount is recorded only once its row is accepted, so a zero-size row does not block a
        // later row for the same mount.
        if (mounts.contains(f[5])) break;
        auto d = parse_df_line(line);
        if (!d || d->total_kb == 0) break;
        mounts.insert(f[5]);
        disks.push_back(std::move(*d));
        break;
      }
    }
  }

  // Fails only when uptime, the CPU line and MemTotal are all missing; any one of them gives a
  // partial snapshot.
  if (!uptime && !cpu_line && mem_total == 0) return fail(PROBE_UNSUPPORTED);

  ProbeResult r;
  MonitorSnapshot& s = r.snapshot;
  s.uptime_secs = uptime.value_or(0);
  if (load_line) {
    auto f = fields(*load_line);
    if (!f.empty()) s.load1 = parse_float(f[0]).value_or(0.0);
  }

  ProbeCounters& c = r.counters;
  if (cpu_line) {
    auto f = fields(*cpu_line);
    std::vector<uint64_t> kept;
    // At most eight numbers after the label, so later guest fields are left out; idle time is the
    // fourth plus fifth number (idle and iowait).
    for (size_t i = 1; i < f.size() && kept.size() < 8; ++i)
      if (auto v = parse_u64(f[i])) kept.push_back(*v);
    if (kept.size() >= 5) {
      for (uint64_t v : kept) c.cpu_total = sat_add(c.cpu_total, v);
      c.cpu_idle = sat_add(kept[3], kept[4]);
    }
  }
  c.net_rx_bytes = rx;
  c.net_tx_bytes = tx;

  s.mem_total_kb = mem_total;
  s.mem_available_kb = mem_available;
  s.swap_total_kb = swap_total;
  // Swap free above swap total counts as nothing used.
  s.swap_used_kb = swap_total > swap_free ? swap_total - swap_free : 0;
  // MemAvailable above MemTotal is not a real reading: nothing counts as used then.
  uint64_t mem_used = mem_total > mem_available ? mem_total - mem_available : 0;
  // MemTotal 8000000 and MemAvailable 2000000 give 6000000 used, so 75%.
  s.mem_pct = mem_total == 0 ? 0.0 : static_cast<double>(mem_used) * 100.0 / static_cast<double>(mem_total);

  // On the first sample, or when dt is 0, the CPU share and rates stay 0 and warmup stays true.
  if (previous && dt_secs > 0) {
    auto rate = [&](uint64_t now, uint64_t before) {
      // A counter that went backwards, as after a reboot, gives a rate of 0 instead of a huge one.
      uint64_t d = now > before ? now - before : 0;
      return saturate_u64(static_cast<double>(d) / dt_secs);
    };
    s.net_rx_bps = rate(c.net_rx_bytes, previous->net_rx_bytes);
    s.net_tx_bps = rate(c.net_tx_bytes, previous->net_tx_bytes);
    // Total delta 1000 and idle delta 250 give 75%; when the total did not grow, cpu_pct stays 0
    // while warmup is still cleared.
    if (c.cpu_total > previous->cpu_total) {
      double d_total = static_cast<double>(c.cpu_total - previous->cpu_total);
      double d_idle = c.cpu_idle > previous->cpu_idle ? static_cast<double>(c.cpu_idle - previous->cpu_idle) : 0.0;
      s.cpu_pct = clamp_pct(100.0 * (1.0 - d_idle / d_total));
    }
    s.warmup = false;
  }
  s.disks = std::move(disks);
  s.rtt_ms = rtt_ms;
  return r;
}

// ordered_json keeps the keys in insertion order.
nlohmann::ordered_json to_json(const DiskUsage& d) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["mount"] = d.mount;
  j["total_kb"] = d.total_kb;
  j["used_kb"] = d.used_kb;
  j["available_kb"] = d.available_kb;
  j["pct"] = json_number(d.pct);
  return j;
}

nlohmann::ordered_json to_json(const MonitorSnapshot& s) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["cpu_pct"] = json_number(s.cpu_pct);
  j["load1"] = json_number(s.load1);
  j["uptime_secs"] = s.uptime_secs;
  j["mem_total_kb"] = s.mem_total_kb;
  j["mem_available_kb"] = s.mem_available_kb;
  j["mem_pct"] = json_number(s.mem_pct);
  j["swap_total_kb"] = s.swap_total_kb;
  j["swap_used_kb"] = s.swap_used_kb;
  j["net_rx_bps"] = s.net_rx_bps;
  j["net_tx_bps"] = s.net_tx_bps;
  nlohmann::ordered_json disks = nlohmann::ordered_json::array();
  for (const auto& d : s.disks) disks.push_back(to_json(d));
  j["disks"] = std::move(disks);
  j["rtt_ms"] = s.rtt_ms;
  j["warmup"] = s.warmup;
  return j;
}

}  // namespace corvane::monitor
