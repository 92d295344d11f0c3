// The monitor's parsers over fixture texts (tests/fixtures/monitor) and hostile numbers, and the command texts.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "base/utf8.hpp"
#include "monitor/details.hpp"
#include "monitor/probe.hpp"
#include "monitor/runner.hpp"
#include "monitor/sampler.hpp"
#include "monitor/text.hpp"

namespace corvane::monitor {
namespace {

// Reads a fixture file whole in binary mode, so CR bytes reach the parsers unchanged. A missing or
// empty file fails the current test but still returns an empty string.
std::string fixture(const std::string& name) {
  std::ifstream in(std::string(CORVANE_SOURCE_DIR) + "/tests/fixtures/monitor/" + name, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  EXPECT_FALSE(s.str().empty()) << name;
  return s.str();
}

// Calls parse_probe_output with an rtt of 7 and fails the test on error, printing the error
// message. On error it returns a default snapshot, so later expectations fail instead of reading
// an empty optional.
MonitorSnapshot parse_ok(std::string_view text, std::optional<ProbeCounters> prev = {}, double dt = 0) {
  auto r = parse_probe_output(text, prev, dt, 7);
  EXPECT_TRUE(r) << (r ? "" : r.error().message());
  return r ? r->snapshot : MonitorSnapshot{};
}

// Each row gives the expected result of the three integer parsers, where an empty optional means
// the input is rejected. Shared rules: at most one leading '+', '-' only for the signed parser, no
// whitespace, suffix or hex, and out-of-range values rejected, not clamped.
TEST(MonitorText, Integers) {
  struct Case {
    std::string_view in;
    std::optional<uint64_t> u64;
    std::optional<uint32_t> u32;
    std::optional<int32_t> i32;
  };
  const Case cases[] = {
      {"0", 0, 0, 0},
      {"42", 42, 42, 42},
      {"+5", 5, 5, 5},
      {"-5", {}, {}, -5},
      {"-1", {}, {}, -1},
      {"++5", {}, {}, {}},
      {"+", {}, {}, {}},
      {"", {}, {}, {}},
      {" 5", {}, {}, {}},
      {"5kB", {}, {}, {}},
      {"0x10", {}, {}, {}},
      {"4294967295", 4294967295u, 4294967295u, {}},
      {"4294967296", 4294967296u, {}, {}},
      {"2147483647", 2147483647u, 2147483647u, 2147483647},
      {"-2147483648", {}, {}, INT32_MIN},
      {"-2147483649", {}, {}, {}},
      {"18446744073709551615", UINT64_MAX, {}, {}},
      {"18446744073709551616", {}, {}, {}},
      {"99999999999999999999999", {}, {}, {}},
      {"nan", {}, {}, {}},
      {"inf", {}, {}, {}},
  };
  // Every input goes through all three parsers, so one row fixes the boundary for each width at
  // once. For example, 4294967296 fits only u64 and -2147483648 fits only i32.
  for (const auto& c : cases) {
    EXPECT_EQ(parse_u64(c.in), c.u64) << c.in;
    EXPECT_EQ(parse_u32(c.in), c.u32) << c.in;
    EXPECT_EQ(parse_i32(c.in), c.i32) << c.in;
  }
}

// Floats follow the same sign rule: negatives are rejected. NaN and infinity spellings, hex
// floats, a decimal comma, a trailing '%' and a dangling exponent are also rejected. An
// overflowing exponent is rejected, but an underflowing one rounds to 0.0.
TEST(MonitorText, Floats) {
  struct Case {
    std::string_view in;
    std::optional<double> out;
  };
  const Case cases[] = {
      {"0", 0.0},     {"12.5", 12.5},  {"+5", 5.0},      {".5", 0.5},      {"5.", 5.0},       {"1e3", 1000.0},
      {"1E-2", 0.01}, {"-5", {}},      {"nan", {}},      {"NaN", {}},      {"inf", {}},       {"infinity", {}},
      {"0x1p3", {}},  {"1e", {}},      {".", {}},        {"", {}},         {"1,5", {}},       {"1e999", {}},
      {"1e-999", 0.0}, {"57%", {}},    {"1.2.3", {}},    {" 1", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_float(c.in), c.out) << c.in;
}

// saturate_u64 maps NaN and negatives to 0 and truncates toward zero, so 2.9 gives 2. Anything at
// or above 2^64, infinity included, is clamped to UINT64_MAX.
TEST(MonitorText, SaturateAndLines) {
  EXPECT_EQ(saturate_u64(std::numeric_limits<double>::quiet_NaN()), 0u);
  EXPECT_EQ(saturate_u64(-3.0), 0u);
  EXPECT_EQ(saturate_u64(1e30), UINT64_MAX);
  EXPECT_EQ(saturate_u64(18446744073709551616.0), UINT64_MAX);
  EXPECT_EQ(saturate_u64(std::numeric_limits<double>::infinity()), UINT64_MAX);
  EXPECT_EQ(saturate_u64(2.9), 2u);

  // split_lines drops one CR before each LF and the empty line after a final newline. It keeps
  // empty lines inside the text and any extra CR, so "a\r\r\n" gives "a\r".
  EXPECT_EQ(split_lines("a\r\nb\n\nc"), (std::vector<std::string_view>{"a", "b", "", "c"}));
  EXPECT_EQ(split_lines("a\n"), (std::vector<std::string_view>{"a"}));
  EXPECT_EQ(split_lines("a\r\r\n"), (std::vector<std::string_view>{"a\r"}));
  // trim and fields treat the multi-byte sequences here as whitespace, the same as ASCII blanks
  // and tabs.
  EXPECT_EQ(trim("\xE3\x80\x80 x\xC2\xA0\t"), "x");
  EXPECT_EQ(fields(" a\xE2\x80\x83" "b  c "), (std::vector<std::string_view>{"a", "b", "c"}));
}

// Pins the probe script's exact length and checks that it is a single line. Any edit to the script
// has to update the 222.
TEST(MonitorProbe, ScriptText) {
  EXPECT_EQ(PROBE_SCRIPT.size(), 222u);
  EXPECT_EQ(PROBE_SCRIPT.find('\n'), std::string_view::npos);
}

// The first sample has no previous counters, so it is a warm-up: rates and cpu_pct stay 0 while
// absolute values come straight from the fixture. mem_pct 25 is (8000000 - 6000000) * 100 /
// 8000000.
TEST(MonitorProbe, TwoSamplesFromFixtures) {
  auto a = parse_probe_output(fixture("probe_a.txt"), std::nullopt, 0.0, 12);
  ASSERT_TRUE(a);
  const MonitorSnapshot& s = a->snapshot;
  EXPECT_TRUE(s.warmup);
  EXPECT_EQ(s.cpu_pct, 0.0);
  EXPECT_EQ(s.net_rx_bps, 0u);
  EXPECT_EQ(s.uptime_secs, 86400u);
  EXPECT_EQ(s.load1, 0.52);
  EXPECT_EQ(s.mem_total_kb, 8000000u);
  EXPECT_EQ(s.mem_available_kb, 6000000u);
  EXPECT_EQ(s.mem_pct, 25.0);
  EXPECT_EQ(s.swap_total_kb, 2000000u);
  EXPECT_EQ(s.swap_used_kb, 500000u);
  EXPECT_EQ(s.rtt_ms, 12u);
  // tmpfs, udev, loop, overlay, a repeated mount and a zero-sized one are dropped; "-" and 250% handled.
  ASSERT_EQ(s.disks.size(), 3u);
  EXPECT_EQ(s.disks[0].mount, "/");
  EXPECT_EQ(s.disks[0].pct, 57.0);
  EXPECT_EQ(s.disks[1].mount, "/data");
  EXPECT_EQ(s.disks[1].pct, 25.0);
  EXPECT_EQ(s.disks[2].mount, "/mnt/nfs");
  EXPECT_EQ(s.disks[2].pct, 100.0);
  // "lo" is not counted; docker0 is.
  EXPECT_EQ(a->counters.net_rx_bytes, 1020000u);
  EXPECT_EQ(a->counters.net_tx_bytes, 510000u);
  EXPECT_EQ(a->counters.cpu_total, 10000u);
  EXPECT_EQ(a->counters.cpu_idle, 8500u);

  // The second sample gets the first sample's counters and dt 2. A rate is the counter's growth
  // divided by dt, so net_rx_bps 200000 means the rx sum grew by 400000 bytes between the two
  // fixtures.
  auto b = parse_probe_output(fixture("probe_b.txt"), a->counters, 2.0, 9);
  ASSERT_TRUE(b);
  EXPECT_FALSE(b->snapshot.warmup);
  EXPECT_EQ(b->snapshot.cpu_pct, 40.0);
  EXPECT_EQ(b->snapshot.net_rx_bps, 200000u);
  EXPECT_EQ(b->snapshot.net_tx_bps, 100000u);
  EXPECT_EQ(b->snapshot.mem_pct, 37.5);

  // to_json writes fields in a fixed order, prints whole floats with ".0" and puts rtt_ms and
  // warmup last. The single disk shows that only one mount in probe_b is kept.
  EXPECT_EQ(to_json(b->snapshot).dump(),
            R"({"cpu_pct":40.0,"load1":1.5,"uptime_secs":86402,"mem_total_kb":8000000,"mem_available_kb":5000000,)"
            R"("mem_pct":37.5,"swap_total_kb":2000000,"swap_used_kb":500000,"net_rx_bps":200000,"net_tx_bps":100000,)"
            R"("disks":[{"mount":"/","total_kb":100000000,"used_kb":58000000,"available_kb":42000000,"pct":58.0}],)"
            R"("rtt_ms":9,"warmup":false})");
}

// Each text either yields a snapshot or fails with PROBE_UNSUPPORTED. Success needs at least one
// recognised section that gives a usable value; a MemTotal of 0, a bad uptime or a per-core cpu
// line alone is not enough. Markers are matched after trimming blanks and CRs, but must otherwise
// be exact.
TEST(MonitorProbe, SectionRules) {
  struct Case {
    std::string name;
    std::string text;
    bool ok;
  };
  const Case cases[] = {
      {"uptime only", "@U\n123\n", true},
      {"mem total 0 only", "@M\nMemTotal: 0 kB\n", false},
      {"mem total only", "@M\nMemTotal: 8000 kB\n", true},
      {"nothing", "hello\nworld\n", false},
      {"empty", "", false},
      {"bad uptime only", "@U\n12x\n", false},
      {"cpu line only", "@C\ncpu  1 2 3\n", true},
      {"cpu0 is not the aggregate", "@C\ncpu0 1 2 3 4 5\n", false},
      {"marker with blanks and CR", "  @U \r\r\n5\r\n", true},
      {"@Ux is not a marker", "@Ux\n5\n", false},
  };
  for (const auto& c : cases) {
    auto r = parse_probe_output(c.text, std::nullopt, 0, 0);
    EXPECT_EQ(r.has_value(), c.ok) << c.name;
    if (!r) {
      EXPECT_EQ(r.error().message(), PROBE_UNSUPPORTED) << c.name;
    }
  }
  // A lone uptime leaves disks empty and mem_pct at 0. A lone nonzero MemTotal gives 100%, because
  // a missing MemAvailable counts as nothing available.
  MonitorSnapshot up = parse_ok("@U\n123\n");
  EXPECT_EQ(up.uptime_secs, 123u);
  EXPECT_TRUE(up.disks.empty());
  EXPECT_EQ(up.mem_pct, 0.0);
  EXPECT_EQ(parse_ok("@M\nMemTotal: 8000 kB\n").mem_pct, 100.0);
  // A later uptime line replaces the earlier one, a bad one makes it absent.
  EXPECT_EQ(parse_ok("@U\n5\n6\n@M\nMemTotal: 1 kB\n").uptime_secs, 6u);
  EXPECT_EQ(parse_ok("@U\n5\nx\n@M\nMemTotal: 1 kB\n").uptime_secs, 0u);
  // A marker that comes again switches back.
  EXPECT_EQ(parse_ok("@U\n5\n@L\n0.5\n@U\n9\n").uptime_secs, 9u);
  // MemAvailable above MemTotal counts nothing as used.
  EXPECT_EQ(parse_ok("@M\nMemTotal: 100 kB\nMemAvailable: 300 kB\n").mem_pct, 0.0);
  // SwapFree above SwapTotal likewise gives 0 used instead of wrapping around.
  EXPECT_EQ(parse_ok("@M\nMemTotal: 100 kB\nSwapTotal: 5 kB\nSwapFree: 9 kB\n").swap_used_kb, 0u);
}

TEST(MonitorProbe, CountersAndRates) {
  // Parses one cpu line as the only section and returns just its counters.
  auto counters = [](std::string_view cpu) {
    auto r = parse_probe_output("@C\n" + std::string(cpu) + "\n", std::nullopt, 0, 0);
    EXPECT_TRUE(r);
    return r ? r->counters : ProbeCounters{};
  };
  // Four numbers are not enough; ten use only the first eight; bad fields are skipped.
  EXPECT_EQ(counters("cpu  1 2 3 4").cpu_total, 0u);
  // Skipped fields do not use up one of the eight: in the next case the eight valid fields, all
  // ones, sum to 8.
  EXPECT_EQ(counters("cpu  1 1 1 1 1 1 1 1 100 100").cpu_total, 8u);
  EXPECT_EQ(counters("cpu  1 x 1 1 1 -1 1 1 1 1").cpu_total, 8u);
  // Adding past UINT64_MAX saturates instead of wrapping.
  EXPECT_EQ(counters("cpu  18446744073709551615 5 0 0 0").cpu_total, UINT64_MAX);

  // As the cases below show, the field order is cpu_total, cpu_idle, net_rx_bytes, net_tx_bytes.
  // For example, tx 3000 against 1000 over dt 2 gives 1000 B/s.
  ProbeCounters prev{1000, 500, 1000, 1000};
  auto snap = [&](std::string_view text, double dt) { return parse_ok(text, prev, dt); };
  // CPU total going down (a reboot): 0.0; idle growing faster than the total: 0.0, never negative.
  EXPECT_EQ(snap("@C\ncpu  100 0 0 100 0\n", 1.0).cpu_pct, 0.0);
  EXPECT_EQ(snap("@C\ncpu  500 0 0 600 0\n", 1.0).cpu_pct, 0.0);
  // The total rose from 1000 to 2000 while idle stayed at 500, so all 1000 new ticks are busy:
  // 100%.
  EXPECT_EQ(snap("@C\ncpu  1500 0 0 500 0\n", 1.0).cpu_pct, 100.0);
  // A network sum going down gives 0 for that rate.
  auto net = snap("@U\n1\n@N\neth0: 500 0 0 0 0 0 0 0 3000 0\n", 2.0);
  EXPECT_EQ(net.net_rx_bps, 0u);
  EXPECT_EQ(net.net_tx_bps, 1000u);
  // Without dt the sample stays a warm-up one.
  EXPECT_TRUE(snap("@U\n1\n", 0.0).warmup);
  // A huge jump over a tiny dt saturates instead of overflowing.
  auto huge = snap("@U\n1\n@N\neth0: 18446744073709551615 0 0 0 0 0 0 0 0 0\n", 1e-9);
  // UINT64_MAX bytes over 1e-9 seconds is far above 2^64 per second, so the rate is clamped.
  EXPECT_EQ(huge.net_rx_bps, UINT64_MAX);
  // lo is skipped; lo0 and short lines are not the same.
  auto ifs = parse_probe_output("@N\nlo: 5 0 0 0 0 0 0 0 5\nlo0: 7 0 0 0 0 0 0 0 1\nx: 1 2\n@U\n1\n", std::nullopt, 0, 0);
  ASSERT_TRUE(ifs);
  // Only lo0 counts: lo is excluded by its exact name, and "x: 1 2" has too few fields to give a
  // byte count.
  EXPECT_EQ(ifs->counters.net_rx_bytes, 7u);
}

// Hostile values in each section. '+' signs are accepted, nan, inf and negatives are rejected
// field by field, and an overflowing MemTotal reads as 0. Disk rows survive, with their bad fields
// read as 0.
TEST(MonitorProbe, HostileNumbers) {
  std::string text =
      "@U\n+5\n@L\nnan 1 1\n@M\nMemTotal: 99999999999999999999 kB\nMemAvailable: -1 kB\nSwapTotal: +7 kB\n"
      "@D\n/dev/a 100 inf 50 nan% /a\n/dev/b 100 50 50 -5% /b\n/dev/c +100 25 75 +25% /c\n";
  // The parse still succeeds, because uptime and SwapTotal are readable even though MemTotal is
  // not.
  auto s = parse_ok(text);
  EXPECT_EQ(s.uptime_secs, 5u);
  EXPECT_EQ(s.load1, 0.0);
  EXPECT_EQ(s.mem_total_kb, 0u);
  EXPECT_EQ(s.mem_available_kb, 0u);
  EXPECT_EQ(s.swap_total_kb, 7u);
  ASSERT_EQ(s.disks.size(), 3u);
  EXPECT_EQ(s.disks[0].used_kb, 0u);
  EXPECT_EQ(s.disks[0].pct, 0.0);   // capacity unreadable: used * 100 / total
  EXPECT_EQ(s.disks[1].pct, 50.0);  // "-5" is not a capacity
  EXPECT_EQ(s.disks[2].total_kb, 100u);
  EXPECT_EQ(s.disks[2].pct, 25.0);
  // Not finite floats are written as null; whole values keep ".0".
  MonitorSnapshot odd;
  odd.load1 = std::numeric_limits<double>::infinity();
  auto j = to_json(odd).dump();
  // One search covers both rules: cpu_pct is written as 0.0 and the infinite load1 as null.
  EXPECT_NE(j.find(R"("cpu_pct":0.0,"load1":null)"), std::string::npos) << j;
  // Invalid UTF-8 in the probe output still parses.
  EXPECT_EQ(parse_ok(utf8_lossy("\xFF@junk\n@U\n77\n")).uptime_secs, 77u);
}

// Fixture rows become pid, user, cpu, mem, rss and name, with the name taken from the command
// column. A header line alone yields no rows.
TEST(MonitorDetails, Processes) {
  auto rows = parse_processes(fixture("ps.txt"));
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(to_json(rows[0]).dump(),
            R"({"pid":1234,"user":"www-data","cpu_pct":45.5,"mem_pct":2.1,"rss_kb":172000,"name":"nginx"})");
  EXPECT_EQ(rows[1].pid, 1u);
  EXPECT_EQ(rows[2].cpu_pct, 0.0);
  EXPECT_EQ(rows[2].mem_pct, 12.0);
  EXPECT_EQ(rows[3].name, "Web");

  EXPECT_TRUE(parse_processes("    PID USER %CPU %MEM RSS COMMAND\n").empty());
  // A blank line before the header does not stop it from being skipped; a second header is dropped by its pid.
  EXPECT_EQ(parse_processes("\n  \nPID USER %CPU %MEM RSS COMMAND\n5 u 1 1 1 x\n").size(), 1u);
  EXPECT_EQ(parse_processes("5 u 1 1 1 x\nPID USER %CPU %MEM RSS COMMAND\n").size(), 1u);
  // A row is dropped when its pid overflows u32 or is negative. A '+' pid is accepted, and a
  // negative rss only zeroes that one field.
  EXPECT_EQ(parse_processes("4294967296 u 1 1 1 x\n-1 u 1 1 1 x\n+9 u 1 1 -1 x\n").size(), 1u);
  EXPECT_EQ(parse_processes("+9 u 1 1 -1 x\n")[0].rss_kb, 0u);
}

// Reads ss output. The local and peer columns go through split_host_port, and the process column
// yields the quoted name and the pid= value. A pid too large for u32 becomes 0, but the row is
// kept.
TEST(MonitorDetails, SsConnections) {
  auto rows = parse_connections(fixture("ss.txt"));
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(to_json(rows[0]).dump(),
            R"({"proto":"tcp","state":"ESTAB","local_addr":"10.0.0.5","local_port":22,"remote_addr":"10.0.0.9",)"
            R"("remote_port":51234,"pid":812,"name":"sshd"})");
  EXPECT_EQ(rows[1].local_addr, "[::1]");
  EXPECT_EQ(rows[1].local_port, 631u);
  EXPECT_EQ(rows[1].remote_addr, "[::]");
  EXPECT_EQ(rows[1].pid, 0u);  // no pid=, the quoted name still taken
  EXPECT_EQ(rows[1].name, "cupsd");
  EXPECT_EQ(rows[2].name, "");
  EXPECT_EQ(rows[3].local_addr, "*");  // five fields: no peer
  EXPECT_EQ(rows[3].remote_addr, "");
  EXPECT_EQ(rows[3].remote_port, 0u);
  EXPECT_EQ(rows[4].remote_port, 0u);  // port overflow
  EXPECT_EQ(rows[4].pid, 77u);
  EXPECT_TRUE(parse_connections("Netid State Recv-Q Send-Q Local Peer Process\n").empty());
  EXPECT_TRUE(parse_connections("").empty());
  EXPECT_EQ(parse_connections("Netid\ntcp ESTAB 0 0 a:1 b:2 users:((\"x\",pid=99999999999,fd=1))\n")[0].pid, 0u);
}

// The same parse_connections also reads netstat-style text. The state column is optional, and the
// PID/Program column is split at the slash, with the name ending at the first blank.
TEST(MonitorDetails, NetstatConnections) {
  auto rows = parse_connections(fixture("netstat.txt"));
  ASSERT_EQ(rows.size(), 5u);  // the column-title line is not a connection
  EXPECT_EQ(rows[0].state, "ESTABLISHED");
  EXPECT_EQ(rows[0].pid, 812u);
  EXPECT_EQ(rows[0].name, "sshd:");
  EXPECT_EQ(rows[1].proto, "tcp6");
  EXPECT_EQ(rows[1].local_addr, "::");
  EXPECT_EQ(rows[1].local_port, 22u);
  EXPECT_EQ(rows[1].pid, 0u);
  EXPECT_EQ(rows[1].name, "");
  EXPECT_EQ(rows[2].state, "");
  EXPECT_EQ(rows[2].pid, 655u);
  EXPECT_EQ(rows[2].name, "dhclient");
  EXPECT_EQ(rows[3].state, "");  // TCP row without a state column
  EXPECT_EQ(rows[3].name, "");
  EXPECT_EQ(rows[4].pid, 0u);
  EXPECT_EQ(rows[4].name, "ntpd");
  EXPECT_EQ(parse_connections("x\ntcp 0 0 a:1 b:2 LISTEN 1234/my prog\n")[0].name, "my");
}

// split_host_port splits at the last colon and keeps brackets. The port is 0 when it is '*',
// empty, negative or above u32. Text with no colon is all address.
TEST(MonitorDetails, SplitHostPort) {
  struct Case {
    std::string_view in;
    std::string addr;
    uint32_t port;
  };
  const Case cases[] = {
      {"10.0.0.5:22", "10.0.0.5", 22}, {"[::1]:631", "[::1]", 631}, {":::22", "::", 22},
      {"0.0.0.0:*", "0.0.0.0", 0},     {"nocolon", "nocolon", 0},    {":22", "", 22},
      {"h:4294967296", "h", 0},        {"h:4294967295", "h", 4294967295u}, {"h:+8", "h", 8},
      {"h:-8", "h", 0},                {"h:", "h", 0},               {"fe80::1%eth0:53", "fe80::1%eth0", 53},
  };
  for (const auto& c : cases) EXPECT_EQ(split_host_port(c.in), std::make_pair(c.addr, c.port)) << c.in;
}

// The command texts are fixed shell lines: stderr is discarded, pwdx is the fallback, and the
// kill's status is echoed as EXIT:n for parse_kill_status. valid_remote_pid refuses 0 and 4194305
// and accepts 1 and 4194304.
TEST(MonitorDetails, ProcessPathAndKill) {
  EXPECT_EQ(process_path_command(812), "readlink /proc/812/exe 2>/dev/null || pwdx 812 2>/dev/null");
  EXPECT_EQ(kill_command(812), "kill -9 812 2>/dev/null; echo EXIT:$?");
  EXPECT_FALSE(valid_remote_pid(0));
  EXPECT_TRUE(valid_remote_pid(1));
  EXPECT_TRUE(valid_remote_pid(4194304));
  EXPECT_FALSE(valid_remote_pid(4194305));
  EXPECT_FALSE(valid_remote_pid(UINT32_MAX));

  struct PathCase {
    std::string_view out, want;
  };
  // parse_process_path takes the first non-blank line and keeps the trimmed text after its last
  // colon, which turns pwdx's "pid: path" into the path. Output that is only blank gives "".
  const PathCase paths[] = {
      {"/usr/sbin/nginx\n", "/usr/sbin/nginx"},
      {"812: /home/alice\n", "/home/alice"},
      {"\n  \n/usr/bin/x\n", "/usr/bin/x"},
      {"/opt/a:b/run\n", "b/run"},
      {"\n\n  \n", ""},
  };
  for (const auto& c : paths) EXPECT_EQ(parse_process_path(c.out), c.want) << c.out;

  struct KillCase {
    std::string_view out;
    std::optional<int32_t> want;
  };
  // parse_kill_status goes line by line and returns the first EXIT: value that is a valid i32,
  // passing over empty or non-numeric ones. It allows blanks around the line but no text before
  // "EXIT". An out-of-range value gives nullopt.
  const KillCase kills[] = {
      {"EXIT:0\n", 0},          {"EXIT:1\n", 1},      {"  EXIT: -3  \n", -3},  {"EXIT:+7", 7},
      {"EXIT:\nEXIT:x\nEXIT:2\n", 2}, {"EXIT:2147483648\n", std::nullopt}, {"EXIT:99999999999\n", std::nullopt},
      {"no status\n", std::nullopt}, {"xEXIT:5\n", std::nullopt}, {"EXIT:-2147483648\n", INT32_MIN},
  };
  for (const auto& c : kills) EXPECT_EQ(parse_kill_status(c.out), c.want) << c.out;
  // kill_refusal_text trims the output and cuts it to MAX_KILL_REFUSAL_BYTES. When the limit falls
  // inside a multi-byte sequence, the whole sequence is dropped, so 1023 bytes plus a two-byte
  // character stays at 1023.
  EXPECT_EQ(kill_refusal_text("\n  This account is restricted.\n"), "This account is restricted.");
  EXPECT_EQ(kill_refusal_text(std::string(2000, 'x')).size(), MAX_KILL_REFUSAL_BYTES);
  EXPECT_EQ(kill_refusal_text(std::string(1023, 'x') + "\u00e9").size(), 1023u);
}

// disk_detail_command single-quotes the path, with an embedded quote written as '\''. The path
// follows "--", so a leading dash is not read as an option. An @DU line separates the df row from
// the du listing, and parse_disk_detail splits on it.
TEST(MonitorDetails, DiskDetail) {
  EXPECT_EQ(disk_detail_command("/data/it's"),
            "df -kP -- '/data/it'\\''s' 2>/dev/null | tail -n +2; echo @DU; du -x --max-depth=1 -k -- "
            "'/data/it'\\''s' 2>/dev/null | sort -rn | head -n 16");
  EXPECT_EQ(disk_detail_command("-rf"),
            "df -kP -- '-rf' 2>/dev/null | tail -n +2; echo @DU; du -x --max-depth=1 -k -- '-rf' 2>/dev/null | "
            "sort -rn | head -n 16");

  // Before @DU comes the df row; after it, one size-and-path row per folder. The folders are kept
  // in input order, not re-sorted.
  auto d = parse_disk_detail("/", fixture("disk_detail.txt"));
  EXPECT_EQ(to_json(d).dump(),
            R"({"mount":"/","total_kb":100000000,"used_kb":41000000,"available_kb":59000000,"pct":41.0,"dirs":[)"
            R"({"path":"/","size_kb":41000000},{"path":"/usr","size_kb":20000000},{"path":"/data/My","size_kb":120},)"
            R"({"path":"/var","size_kb":9000000}]})");
  // With no df row, every usage field is 0 and dirs is empty; the mount is taken from the
  // argument.
  EXPECT_EQ(to_json(parse_disk_detail("/nope", "@DU\n")).dump(),
            R"({"mount":"/nope","total_kb":0,"used_kb":0,"available_kb":0,"pct":0.0,"dirs":[]})");
  // A "-" capacity falls back to used * 100 / total, so 10 of 40 gives 25. A zero total gives 0, a
  // capacity above 100 is clamped, and a missing @DU still parses.
  EXPECT_EQ(parse_disk_detail("/", "/dev/x 40 10 30 - /\n@DU\n").usage.pct, 25.0);
  EXPECT_EQ(parse_disk_detail("/", "/dev/x 0 10 30 - /\n@DU\n").usage.pct, 0.0);
  EXPECT_EQ(parse_disk_detail("/", "/dev/x 40 10 30 400% /\n").usage.pct, 100.0);
  // After the marker, a second "@DU" is an ordinary (skipped) line.
  EXPECT_TRUE(parse_disk_detail("/", "@DU\n@DU\n").dirs.empty());
}

// A server that lists far more than anyone reads: each parser keeps the first MAX_LISTED_ROWS rows and
// reads the rest in one pass; a repeated mount is still dropped, and a stop ends the probe's parse.
TEST(MonitorParse, LongListingsKeepTheFirstRows) {
  // Each listing gets N rows. The df text lists every row twice, so the repeated-mount rule runs
  // at scale. The kept rows are /m/1 through /m/MAX_LISTED_ROWS, in order.
  constexpr size_t N = 100000;
  std::string probe = "@U\n1\n@D\nFilesystem 1024-blocks Used Available Capacity Mounted on\n";
  std::string ps = "  PID USER %CPU %MEM RSS COMMAND\n";
  std::string ss = "Netid State Recv-Q Send-Q Local Address:Port Peer Address:Port Process\n";
  std::string du = "@DU\n";
  for (size_t i = 1; i <= N; ++i) {
    const std::string n = std::to_string(i);
    const std::string df_row = "/dev/sd" + n + " 100 50 50 50% /m/" + n + "\n";
    probe += df_row + df_row;
    ps += n + " root 0.0 0.0 1 p" + n + "\n";
    ss += "tcp ESTAB 0 0 10.0.0.1:" + n + " 10.0.0.2:22\n";
    du += n + " /d/" + n + "\n";
  }
  struct Case {
    const char* name;
    size_t rows;
  };
  const auto disks = parse_ok(probe).disks;
  const Case cases[] = {
      {"mounts", disks.size()},
      {"processes", parse_processes(ps).size()},
      {"connections", parse_connections(ss).size()},
      {"folders", parse_disk_detail("/", du).dirs.size()},
  };
  for (const auto& c : cases) EXPECT_EQ(c.rows, MAX_LISTED_ROWS) << c.name;
  ASSERT_EQ(disks.size(), MAX_LISTED_ROWS);
  EXPECT_EQ(disks[1].mount, "/m/2");
  EXPECT_EQ(disks.back().mount, "/m/" + std::to_string(MAX_LISTED_ROWS));

  // A token that is already stopped makes parse_probe_output fail with COMMAND_STOPPED, even
  // though the same input parses otherwise.
  std::stop_source stop;
  stop.request_stop();
  auto stopped = parse_probe_output(probe, std::nullopt, 0, 0, stop.get_token());
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().message(), COMMAND_STOPPED);
}

// monitor_interval defaults to 2 seconds and clamps to the range 1 through 60. probe_timeout gives
// 10 seconds at an interval of 1 and 180 at 60.
TEST(MonitorSampler, IntervalAndBound) {
  EXPECT_EQ(monitor_interval(std::nullopt), 2u);
  EXPECT_EQ(monitor_interval(0), 1u);
  EXPECT_EQ(monitor_interval(1), 1u);
  EXPECT_EQ(monitor_interval(60), 60u);
  EXPECT_EQ(monitor_interval(600), 60u);
  EXPECT_EQ(monitor_interval(UINT64_MAX), 60u);
  EXPECT_EQ(probe_timeout(1), std::chrono::seconds(10));
  EXPECT_EQ(probe_timeout(60), std::chrono::seconds(180));
}

}  // namespace
}  // namespace corvane::monitor
