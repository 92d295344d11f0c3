// The monitor commands through the dispatcher and the event pump against a real sshd: one whose ForceCommand
// answers each exact command text with a fixture (and keeps the texts it got), and one that runs the real
// commands on this machine.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <future>
#include <regex>
#include <set>

#include "../support/fake_shell.hpp"
#include "../support/ssh_login_fixture.hpp"
#include "../support/temp_home.hpp"
#include "crypto/base64.hpp"
#include "monitor/details.hpp"
#include "monitor/probe.hpp"
#include "monitor/runner.hpp"

namespace corvane {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using test::call;

std::string read_file(const fs::path& p) { return testnet::LoginServer::read_file(p); }

std::string fixture(const std::string& name) {
  return read_file(fs::path(CORVANE_SOURCE_DIR) / "tests/fixtures/monitor" / name);
}

// An app with an unlocked vault and one entry for the test user on `server`.
class MonitorHarness {
 public:
  explicit MonitorHarness(testnet::LoginServer& server) : server_(server) { setup_app(app); }

  Json ok(const std::string& cmd, Json args = Json::object()) {
    auto r = call(app, cmd, std::move(args), 150s);
    EXPECT_TRUE(r.ok) << cmd << ": " << r.value.dump();
    return r.value;
  }
  Json err(const std::string& cmd, Json args = Json::object()) {
    auto r = call(app, cmd, std::move(args), 150s);
    EXPECT_FALSE(r.ok) << cmd << ": " << r.value.dump();
    return r.value;
  }

  std::string connect() {
    if (entry_.empty()) {
      ok("vault_create", {{"master", "correct horse"}});
      entry_ = ok("vault_add", {{"label", "t"}, {"host", "127.0.0.1"}, {"port", server_.port},
                                {"username", server_.user}, {"authKind", "password"},
                                {"secret", testnet::LoginServer::kPassword}, {"proxy", {{"mode", "direct"}}}})
                   .get<std::string>();
    }
    auto id = ok("ssh_connect", {{"entryId", entry_}, {"cols", 80}, {"rows", 24}});
    return id.is_string() ? id.get<std::string>() : std::string();
  }

  std::string screen(const std::string& id) {
    std::lock_guard lk(shell.mu);
    std::string out;
    for (auto& e : shell.events)
      if (e.name == "ssh-event" && e.payload["id"] == id && e.payload["type"] == "data") {
        auto bytes = b64::decode(e.payload["data"].get<std::string>());
        if (bytes) out.append(bytes->begin(), bytes->end());
      }
    return out;
  }
  bool wait_screen(const std::string& id, const std::string& needle, size_t from = 0) {
    return testnet::eventually([&] { return screen(id).find(needle, from) != std::string::npos; });
  }
  void type(const std::string& id, const std::string& text) {
    ok("ssh_write", {{"sessionId", id}, {"data", b64::encode(text)}});
  }

  // The monitor events of a session ("monitor" and "monitor_unsupported"), in order.
  std::vector<Json> monitor_events(const std::string& id) {
    std::lock_guard lk(shell.mu);
    std::vector<Json> out;
    for (auto& e : shell.events)
      if (e.name == "ssh-event" && e.payload["id"] == id &&
          (e.payload["type"] == "monitor" || e.payload["type"] == "monitor_unsupported"))
        out.push_back(e.payload);
    return out;
  }
  bool wait_monitor_events(const std::string& id, size_t n, std::chrono::milliseconds wait = 30s) {
    return testnet::eventually([&] { return monitor_events(id).size() >= n; }, wait);
  }

  testnet::LoginServer& server_;
  std::string entry_;
  test::TempHome home;
  test::FakeShell shell;
  App app{shell};
};

// ---- the ForceCommand server ----

class MonitorDispatchTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new testnet::LoginServer;
    fs::path shared = server_->shared_dir();
    cases_ = shared / "cases";
    log_ = shared / "log";
    fs::create_directories(cases_);
    fs::create_directories(log_);
    ::chmod(cases_.c_str(), 0755);
    ::chmod(log_.c_str(), 0777);
    fs::copy_file(testnet::support_dir() / "monitor-dispatch.sh", shared / "dispatch.sh",
                  fs::copy_options::overwrite_existing);
    ::chmod((shared / "dispatch.sh").c_str(), 0755);
    server_->extra_config = "ForceCommand /bin/sh " + (shared / "dispatch.sh").string() + " " + cases_.string() +
                            " " + log_.string() + "\n";
    skip_ = server_->start();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
    for (auto& d : {cases_, log_})
      for (auto& e : fs::directory_iterator(d)) fs::remove(e.path());
    h = std::make_unique<MonitorHarness>(*server_);
  }
  void TearDown() override { h.reset(); }

  // The command text `cmd` is answered with `out`, or runs the shell script `script`.
  // Files are replaced by rename, so a command that comes meanwhile sees the old case or the new one.
  static void answer(const std::string& name, std::string_view cmd, const std::string& out,
                     const std::string& script = {}) {
    auto put = [](const fs::path& p, std::string_view text) {
      fs::path tmp = p;
      tmp += ".tmp";
      std::ofstream(tmp, std::ios::binary) << text;
      fs::rename(tmp, p);
    };
    put(cases_ / (name + ".cmd"), cmd);
    if (script.empty()) {
      put(cases_ / (name + ".out"), out);
      fs::remove(cases_ / (name + ".sh"));
    } else {
      put(cases_ / (name + ".sh"), script);
      fs::remove(cases_ / (name + ".out"));
    }
  }
  // Every command text the server got, byte for byte.
  static std::multiset<std::string> commands() {
    std::multiset<std::string> out;
    for (auto& e : fs::directory_iterator(log_)) out.insert(read_file(e.path()));
    return out;
  }
  static size_t count_of(std::string_view cmd) { return commands().count(std::string(cmd)); }

  static inline testnet::LoginServer* server_ = nullptr;
  static inline std::string skip_;
  static inline fs::path cases_, log_;
  std::unique_ptr<MonitorHarness> h;
};

TEST_F(MonitorDispatchTest, DetailCommandsSendExactTextsAndParseReplies) {
  const std::string mount = "/data/it's -rf";
  answer("ps", monitor::PROCESSES_COMMAND, fixture("ps.txt"));
  answer("conn", monitor::CONNECTIONS_COMMAND, fixture("ss.txt"));
  answer("disk", monitor::disk_detail_command(mount), fixture("disk_detail.txt"));
  answer("path", monitor::process_path_command(812), "812: /srv/app\n");
  answer("kill", monitor::kill_command(812), "EXIT:1\n");
  std::string id = h->connect();
  ASSERT_FALSE(id.empty());

  Json ps = h->ok("ssh_monitor_processes", {{"sessionId", id}});
  ASSERT_EQ(ps.size(), 4u);
  EXPECT_EQ(ps[0].dump(), R"({"pid":1234,"user":"www-data","cpu_pct":45.5,"mem_pct":2.1,"rss_kb":172000,"name":"nginx"})");
  Json conns = h->ok("ssh_monitor_connections", {{"sessionId", id}});
  ASSERT_EQ(conns.size(), 5u);
  EXPECT_EQ(conns[0]["name"], "sshd");
  Json disk = h->ok("ssh_monitor_disk_detail", {{"sessionId", id}, {"mount", mount}});
  EXPECT_EQ(disk["mount"], mount);
  EXPECT_EQ(disk["pct"].dump(), "41.0");
  EXPECT_EQ(disk["dirs"].size(), 4u);
  EXPECT_EQ(h->ok("ssh_process_path", {{"sessionId", id}, {"pid", 812}}), Json("/srv/app"));
  EXPECT_EQ(h->ok("ssh_kill_process", {{"sessionId", id}, {"pid", 812}}), Json(1));

  // The server got exactly these texts, the mount quoted as one word after "--".
  std::multiset<std::string> want{std::string(monitor::PROCESSES_COMMAND), std::string(monitor::CONNECTIONS_COMMAND),
                                  "df -kP -- '/data/it'\\''s -rf' 2>/dev/null | tail -n +2; echo @DU; du -x "
                                  "--max-depth=1 -k -- '/data/it'\\''s -rf' 2>/dev/null | sort -rn | head -n 16",
                                  "readlink /proc/812/exe 2>/dev/null || pwdx 812 2>/dev/null",
                                  "kill -9 812 2>/dev/null; echo EXIT:$?"};
  EXPECT_EQ(commands(), want);

  // Pid 0 and pids above the kernel's limit are refused before the server is asked.
  EXPECT_EQ(h->err("ssh_kill_process", {{"sessionId", id}, {"pid", 0}}), Json("无效的进程号: 0"));
  EXPECT_EQ(h->err("ssh_kill_process", {{"sessionId", id}, {"pid", 4194305}}), Json("无效的进程号: 4194305"));
  EXPECT_EQ(h->err("ssh_process_path", {{"sessionId", id}, {"pid", 0}}), Json("无效的进程号: 0"));
  EXPECT_FALSE(h->err("ssh_kill_process", {{"sessionId", id}, {"pid", -1}}).get<std::string>().empty());
  EXPECT_EQ(commands().size(), 5u);

  // Runner refusals: nothing on standard output, and output above the cap.
  answer("path", monitor::process_path_command(9), "", "echo only-stderr >&2");
  EXPECT_EQ(h->err("ssh_process_path", {{"sessionId", id}, {"pid", 9}}), Json("命令输出为空"));
  answer("ps", monitor::PROCESSES_COMMAND, "", "head -c 17000000 /dev/zero");
  EXPECT_EQ(h->err("ssh_monitor_processes", {{"sessionId", id}}), Json("命令输出过大（超过 16 MiB）"));
  EXPECT_EQ(h->err("ssh_monitor_processes", {{"sessionId", "0c3f6a2e-0000-4000-8000-000000000000"}}),
            Json("SSH 会话不存在"));
  EXPECT_FALSE(h->err("ssh_monitor_connections", {{"sessionId", "nope"}}).get<std::string>().empty());
  // The session still serves commands after those.
  answer("path", monitor::process_path_command(9), "/bin/true\n");
  EXPECT_EQ(h->ok("ssh_process_path", {{"sessionId", id}, {"pid", 9}}), Json("/bin/true"));

  // A kill is done only by a well-formed exit line; other output is the refusal's text.
  for (const char* out : {"This account is restricted.", "EXIT:99999999999"}) {
    answer("kill", monitor::kill_command(812), std::string("\n") + out + "\n");
    EXPECT_EQ(h->err("ssh_kill_process", {{"sessionId", id}, {"pid", 812}}), Json(out));
  }
  // A command ends soon after its exit even while a child it left holds the output open: the quiet after the
  // exit is cut at its limit (with slack for a loaded machine), well before the child's 20 s are up.
  answer("path", monitor::process_path_command(9), "", "echo /bin/held; sleep 20 &");
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(h->ok("ssh_process_path", {{"sessionId", id}, {"pid", 9}}), Json("/bin/held"));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, ssh::EXEC_EXIT_DRAIN);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, ssh::EXEC_EXIT_DRAIN + 8s);
}

TEST_F(MonitorDispatchTest, SnapshotsAtTheIntervalThenStop) {
  answer("probe", monitor::PROBE_SCRIPT, fixture("probe_a.txt"));
  std::string id = h->connect();
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(h->ok("ssh_monitor_start", {{"sessionId", id}, {"intervalSecs", 0}}), Json(nullptr));
  // A second start keeps the running sampler (and its interval).
  EXPECT_EQ(h->ok("ssh_monitor_start", {{"sessionId", id}, {"intervalSecs", 60}}), Json(nullptr));
  ASSERT_TRUE(h->wait_monitor_events(id, 1));
  answer("probe", monitor::PROBE_SCRIPT, fixture("probe_b.txt"));
  ASSERT_TRUE(h->wait_monitor_events(id, 3, 15s));
  auto evs = h->monitor_events(id);
  Json first = evs[0];
  EXPECT_EQ(first["type"], "monitor");
  Json snap = first["snapshot"];
  EXPECT_EQ(snap["warmup"], true);
  snap.erase("rtt_ms");
  EXPECT_EQ(snap.dump(),
            R"({"cpu_pct":0.0,"load1":0.52,"uptime_secs":86400,"mem_total_kb":8000000,"mem_available_kb":6000000,)"
            R"("mem_pct":25.0,"swap_total_kb":2000000,"swap_used_kb":500000,"net_rx_bps":0,"net_tx_bps":0,)"
            R"("disks":[{"mount":"/","total_kb":100000000,"used_kb":57000000,"available_kb":43000000,"pct":57.0},)"
            R"({"mount":"/data","total_kb":400000,"used_kb":100000,"available_kb":300000,"pct":25.0},)"
            R"({"mount":"/mnt/nfs","total_kb":1000000,"used_kb":250000,"available_kb":750000,"pct":100.0}],"warmup":true})");
  EXPECT_EQ(first["snapshot"].begin().key(), "cpu_pct");
  // The one after the switch to the second fixture: rates from the counters of the first.
  Json later = evs[1]["snapshot"]["uptime_secs"] == 86402 ? evs[1]["snapshot"] : evs[2]["snapshot"];
  EXPECT_EQ(later["warmup"], false);
  EXPECT_EQ(later["cpu_pct"].dump(), "40.0");
  EXPECT_GT(later["net_rx_bps"].get<uint64_t>(), 0u);

  // Stopping ends the sampler: no event after the reply.
  EXPECT_EQ(h->ok("ssh_monitor_stop", {{"sessionId", id}}), Json(nullptr));
  size_t n = h->monitor_events(id).size();
  size_t probes = count_of(monitor::PROBE_SCRIPT);
  std::this_thread::sleep_for(2500ms);
  EXPECT_EQ(h->monitor_events(id).size(), n);
  EXPECT_EQ(count_of(monitor::PROBE_SCRIPT), probes);
  // Stop is safe to repeat and for ids that name no session.
  EXPECT_EQ(h->ok("ssh_monitor_stop", {{"sessionId", id}}), Json(nullptr));
  EXPECT_EQ(h->ok("ssh_monitor_stop", {{"sessionId", "0c3f6a2e-0000-4000-8000-000000000000"}}), Json(nullptr));
  EXPECT_FALSE(h->err("ssh_monitor_stop", {{"sessionId", "x"}}).get<std::string>().empty());
  // A new start begins with a warm-up sample again.
  EXPECT_EQ(h->ok("ssh_monitor_start", {{"sessionId", id}}), Json(nullptr));
  ASSERT_TRUE(h->wait_monitor_events(id, n + 1));
  EXPECT_EQ(h->monitor_events(id)[n]["snapshot"]["warmup"], true);
  EXPECT_EQ(h->ok("ssh_close", {{"sessionId", id}}), Json(nullptr));
  EXPECT_EQ(h->err("ssh_monitor_start", {{"sessionId", id}}), Json("SSH 会话不存在"));
}

TEST_F(MonitorDispatchTest, GarbageIsUnsupportedAfterThreeProbes) {
  answer("probe", monitor::PROBE_SCRIPT, "this is not /proc\n");
  std::string id = h->connect();
  ASSERT_FALSE(id.empty());
  h->ok("ssh_monitor_start", {{"sessionId", id}, {"intervalSecs", 1}});
  ASSERT_TRUE(h->wait_monitor_events(id, 1, 20s));
  std::this_thread::sleep_for(2500ms);
  auto evs = h->monitor_events(id);
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(evs[0].dump(), R"({"type":"monitor_unsupported","id":")" + id + R"("})");
  EXPECT_EQ(count_of(monitor::PROBE_SCRIPT), 3u);
  // The spent sampler keeps its place: start does nothing until a stop.
  h->ok("ssh_monitor_start", {{"sessionId", id}, {"intervalSecs", 1}});
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(count_of(monitor::PROBE_SCRIPT), 3u);
  answer("probe", monitor::PROBE_SCRIPT, "@U\n5\n");
  h->ok("ssh_monitor_stop", {{"sessionId", id}});
  h->ok("ssh_monitor_start", {{"sessionId", id}, {"intervalSecs", 1}});
  ASSERT_TRUE(h->wait_monitor_events(id, 2));
  EXPECT_EQ(h->monitor_events(id)[1]["snapshot"]["uptime_secs"], 5);
}

TEST_F(MonitorDispatchTest, HungProbeIsCutWhileTheTerminalWorks) {
  // The probe never prints and never ends; it notes its pid and dies only when its channel is gone.
  const std::string hang = "echo $$ >" + (log_ / "hang.pid").string() +
                           ".$$; while :; do echo . >&2 || exit 0; sleep 0.2; done\n";
  answer("probe", monitor::PROBE_SCRIPT, "", hang);
  std::string id = h->connect();
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(h->wait_screen(id, "$ "));
  const auto started = std::chrono::steady_clock::now();
  h->ok("ssh_monitor_start", {{"sessionId", id}, {"intervalSecs", 1}});
  ASSERT_TRUE(testnet::eventually([&] { return count_of(monitor::PROBE_SCRIPT) == 1; }));

  // The terminal and the detail commands of the same connection go on meanwhile.
  h->type(id, "echo term-$((20+22))\r");
  EXPECT_TRUE(h->wait_screen(id, "term-42"));
  answer("path", monitor::process_path_command(7), "/x\n");
  EXPECT_EQ(h->ok("ssh_process_path", {{"sessionId", id}, {"pid", 7}}), Json("/x"));

  // The bound is max(10 s, 3 x 1 s): the hung probe is cut, its channel closed, and the next probe runs.
  ASSERT_TRUE(testnet::eventually([&] { return count_of(monitor::PROBE_SCRIPT) >= 2; }, 20s));
  EXPECT_GE(std::chrono::steady_clock::now() - started, 10s);
  // The probes that have noted their pid, oldest first. A pid file counts once its line is whole: the shell
  // creates it empty and writes the pid a moment later, which on a loaded machine can be a while.
  auto probes = [&] {
    std::vector<std::pair<fs::file_time_type, pid_t>> found;
    for (auto& e : fs::directory_iterator(log_)) {
      if (!e.path().filename().string().starts_with("hang.pid")) continue;
      std::string t = read_file(e.path());
      if (t.ends_with('\n')) found.emplace_back(fs::last_write_time(e.path()), std::stoi(t));
    }
    std::sort(found.begin(), found.end());
    std::vector<pid_t> pids;
    for (auto& f : found) pids.push_back(f.second);
    return pids;
  };
  auto alive = [](pid_t pid) { return ::kill(pid, 0) == 0; };
  std::vector<pid_t> seen;
  ASSERT_TRUE(testnet::eventually([&] { return (seen = probes()).size() >= 2; }));
  EXPECT_TRUE(testnet::eventually([&] { return !alive(seen.front()); }, 5s)) << "the cut probe still runs";
  // The sampler goes on after the cut: the newest probe runs (a slow check may find the second cut too).
  EXPECT_TRUE(testnet::eventually([&] { return alive(probes().back()); }));

  // Closing the session ends the sampler and its running probe at once.
  EXPECT_EQ(h->ok("ssh_close", {{"sessionId", id}}), Json(nullptr));
  EXPECT_TRUE(testnet::eventually([&] { return std::ranges::none_of(probes(), alive); }, 5s))
      << "a probe outlived its session";
  EXPECT_TRUE(h->monitor_events(id).empty());
}

TEST_F(MonitorDispatchTest, SlowDetailCommandsLeaveChannelsForTheRest) {
  // Each path lookup takes 3 s; six are asked at once.
  answer("path", monitor::process_path_command(5), "",
         "echo $$ >>" + (log_ / "started").string() + "; sleep 3; echo /slow\n");
  answer("probe", monitor::PROBE_SCRIPT, "@U\n1\n");
  std::string id = h->connect();
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(h->wait_screen(id, "$ "));
  std::vector<std::future<test::Reply>> calls;
  for (int i = 0; i < 6; ++i)
    calls.push_back(std::async(std::launch::async, [&] {
      return call(h->app, "ssh_process_path", {{"sessionId", id}, {"pid", 5}}, 60s);
    }));
  auto started = [&] {
    std::string t = read_file(log_ / "started");
    return static_cast<size_t>(std::count(t.begin(), t.end(), '\n'));
  };
  ASSERT_TRUE(testnet::eventually([&] { return started() == monitor::MAX_DETAIL_COMMANDS_PER_CONNECTION; }));
  // Meanwhile the probe and the terminal still get channels of their own.
  h->ok("ssh_monitor_start", {{"sessionId", id}, {"intervalSecs", 1}});
  EXPECT_TRUE(h->wait_monitor_events(id, 1, 2s));
  h->type(id, "echo busy-$((2*4))\r");
  EXPECT_TRUE(h->wait_screen(id, "busy-8"));
  EXPECT_EQ(started(), monitor::MAX_DETAIL_COMMANDS_PER_CONNECTION);
  for (auto& c : calls) {
    auto r = c.get();
    EXPECT_TRUE(r.ok) << r.value.dump();
    EXPECT_EQ(r.value, Json("/slow"));
  }
  EXPECT_EQ(started(), 6u);
}

TEST_F(MonitorDispatchTest, SlowServerIsSampledAgainOnceItAnswers) {
  // The first three probes outlast the bound of max(10 s, 3 x 1 s), each ending once its channel is
  // closed; from the fourth on the server answers at once.
  const fs::path runs = log_ / "runs", fast = cases_ / "fast.txt";
  std::ofstream(fast, std::ios::binary) << fixture("probe_a.txt");
  answer("probe", monitor::PROBE_SCRIPT, "",
         "echo >>" + runs.string() + "; if [ $(wc -l <" + runs.string() +
             ") -le 3 ]; then i=0; while [ $i -lt 60 ]; do echo . >&2 || exit 0; sleep 0.2; i=$((i+1)); done; fi; "
             "cat " + fast.string() + "\n");
  std::string id = h->connect();
  ASSERT_FALSE(id.empty());
  h->ok("ssh_monitor_start", {{"sessionId", id}, {"intervalSecs", 1}});
  ASSERT_TRUE(h->wait_monitor_events(id, 1, 120s));
  auto evs = h->monitor_events(id);
  EXPECT_EQ(evs[0]["type"], "monitor") << evs[0].dump();
  EXPECT_EQ(evs[0]["snapshot"]["uptime_secs"], 86400);
  EXPECT_GE(count_of(monitor::PROBE_SCRIPT), 4u);
  ASSERT_TRUE(h->wait_monitor_events(id, 2));
  EXPECT_EQ(h->monitor_events(id)[1]["type"], "monitor");
}

TEST_F(MonitorDispatchTest, ANewerRequestForAViewStopsTheOlder) {
  // The du of the first disk never ends by itself; it notes its pid and dies once its channel is gone.
  const fs::path pidfile = log_ / "du.pid";
  answer("disk-a", monitor::disk_detail_command("/a"), "",
         "echo $$ >" + pidfile.string() + "; while :; do echo . >&2 || exit 0; sleep 0.2; done\n");
  answer("disk-b", monitor::disk_detail_command("/b"), fixture("disk_detail.txt"));
  answer("ps", monitor::PROCESSES_COMMAND, fixture("ps.txt"));
  std::string id = h->connect();
  ASSERT_FALSE(id.empty());
  auto first = std::async(std::launch::async, [&] {
    return call(h->app, "ssh_monitor_disk_detail", {{"sessionId", id}, {"mount", "/a"}}, 150s);
  });
  ASSERT_TRUE(testnet::eventually([&] { return !read_file(pidfile).empty(); }));
  const std::string first_pid = read_file(pidfile);
  const pid_t pid = std::stoi(first_pid);

  // Another view leaves it running.
  EXPECT_EQ(h->ok("ssh_monitor_processes", {{"sessionId", id}}).size(), 4u);
  EXPECT_EQ(::kill(pid, 0), 0);

  // The same view asked again replaces it: the first ends at once, not after its du.
  auto again = std::async(std::launch::async, [&] {
    return call(h->app, "ssh_monitor_disk_detail", {{"sessionId", id}, {"mount", "/a"}}, 150s);
  });
  ASSERT_EQ(first.wait_for(10s), std::future_status::ready);
  auto r = first.get();
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.value, Json(monitor::COMMAND_STOPPED));
  EXPECT_TRUE(testnet::eventually([&] { return ::kill(pid, 0) != 0; }, 5s)) << "the replaced du still runs";
  ASSERT_TRUE(testnet::eventually([&] {
    std::string t = read_file(pidfile);
    return !t.empty() && t.back() == '\n' && t != first_pid;
  }));
  const pid_t pid2 = std::stoi(read_file(pidfile));

  // The same view for another disk stops the second.
  EXPECT_EQ(h->ok("ssh_monitor_disk_detail", {{"sessionId", id}, {"mount", "/b"}})["mount"], "/b");
  r = again.get();
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.value, Json(monitor::COMMAND_STOPPED));
  EXPECT_TRUE(testnet::eventually([&] { return ::kill(pid2, 0) != 0; }, 5s)) << "the stopped du still runs";
}

// A server that stops answering ends a detail command at the channel's open limit, not at the command's
// 120 s; once it moves again the next command runs.
TEST_F(MonitorDispatchTest, ServerThatStopsAnsweringEndsADetailCommandSoon) {
  answer("path", monitor::process_path_command(7), "/x\n");
  std::string id = h->connect();
  ASSERT_FALSE(id.empty());
  auto frozen = server_->freeze_sessions();
  const auto t0 = std::chrono::steady_clock::now();
  auto r = call(h->app, "ssh_process_path", {{"sessionId", id}, {"pid", 7}}, 150s);
  const auto took = std::chrono::steady_clock::now() - t0;
  testnet::LoginServer::thaw(frozen);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.value, Json(monitor::open_timeout_text(ssh::CHANNEL_OPEN_LIMIT)));
  EXPECT_EQ(r.value, Json("打开 channel 超时（10 秒）"));
  // The open limit fires, with slack for a machine that gives the suite half its share.
  EXPECT_GE(took, ssh::CHANNEL_OPEN_LIMIT);
  EXPECT_LT(took, ssh::CHANNEL_OPEN_LIMIT + 30s);
  EXPECT_EQ(h->ok("ssh_process_path", {{"sessionId", id}, {"pid", 7}}), Json("/x"));
}

TEST_F(MonitorDispatchTest, StopEndsARunningProbe) {
  const std::string hang = "echo $$ >" + (log_ / "hang.pid").string() +
                           "; while :; do echo . >&2 || exit 0; sleep 0.2; done\n";
  answer("probe", monitor::PROBE_SCRIPT, "", hang);
  std::string id = h->connect();
  ASSERT_FALSE(id.empty());
  h->ok("ssh_monitor_start", {{"sessionId", id}});
  ASSERT_TRUE(testnet::eventually([&] { return !read_file(log_ / "hang.pid").empty(); }));
  pid_t pid = std::stoi(read_file(log_ / "hang.pid"));
  EXPECT_EQ(::kill(pid, 0), 0);
  h->ok("ssh_monitor_stop", {{"sessionId", id}});
  EXPECT_TRUE(testnet::eventually([&] { return ::kill(pid, 0) != 0; }, 5s));
  EXPECT_EQ(count_of(monitor::PROBE_SCRIPT), 1u);
}

TEST_F(MonitorDispatchTest, FrozenSessions) {
  answer("probe", monitor::PROBE_SCRIPT, fixture("probe_a.txt"));
  std::string id = h->connect();
  ASSERT_FALSE(id.empty());
  h->ok("ssh_monitor_start", {{"sessionId", id}, {"intervalSecs", 1}});
  ASSERT_TRUE(h->wait_monitor_events(id, 1));
  h->ok("vault_lock");
  const Json start_refusal("Vault 已锁定，监控不可用；解锁后可继续操作");
  EXPECT_EQ(h->err("ssh_monitor_start", {{"sessionId", id}}), start_refusal);
  EXPECT_EQ(h->err("ssh_monitor_start", {{"sessionId", "garbage"}}), start_refusal);
  for (const char* cmd : {"ssh_monitor_processes", "ssh_monitor_connections"})
    EXPECT_EQ(h->err(cmd, {{"sessionId", "garbage"}}), Json("Vault 已锁定")) << cmd;
  EXPECT_EQ(h->err("ssh_monitor_disk_detail", {{"sessionId", "garbage"}, {"mount", "/"}}), Json("Vault 已锁定"));
  EXPECT_EQ(h->err("ssh_process_path", {{"sessionId", "garbage"}, {"pid", 1}}), Json("Vault 已锁定"));
  EXPECT_EQ(h->err("ssh_kill_process", {{"sessionId", id}, {"pid", 0}}), Json("Vault 已锁定"));
  // Stop never asks.
  EXPECT_EQ(h->ok("ssh_monitor_stop", {{"sessionId", id}}), Json(nullptr));
  // Argument errors come from the bridge, before anything else.
  EXPECT_FALSE(h->err("ssh_monitor_start", {{"sessionId", id}, {"intervalSecs", -1}}).get<std::string>().empty());
  EXPECT_FALSE(h->err("ssh_monitor_start", {{"sessionId", id}, {"intervalSecs", 1.5}}).get<std::string>().empty());
  h->ok("vault_unlock", {{"master", "correct horse"}});
  EXPECT_EQ(h->ok("ssh_monitor_start", {{"sessionId", id}}), Json(nullptr));
}

// ---- the real commands on this machine ----

class MonitorRealTest : public testnet::LoginServerSuite {
 protected:
  void SetUp() override {
    LoginServerSuite::SetUp();
    if (IsSkipped()) return;
    h = std::make_unique<MonitorHarness>(*server_);
  }
  std::unique_ptr<MonitorHarness> h;
};

uint64_t meminfo(const std::string& key) {
  std::ifstream in("/proc/meminfo");
  std::string k;
  uint64_t v;
  std::string unit;
  while (in >> k >> v) {
    if (k == key + ":") return v;
    std::getline(in, unit);
  }
  return 0;
}

TEST_F(MonitorRealTest, ProbeOfThisMachine) {
  std::string id = h->connect();
  ASSERT_FALSE(id.empty());
  h->ok("ssh_monitor_start", {{"sessionId", id}, {"intervalSecs", 1}});
  ASSERT_TRUE(h->wait_monitor_events(id, 2));
  auto evs = h->monitor_events(id);
  ASSERT_EQ(evs[0]["type"], "monitor");
  ASSERT_EQ(evs[1]["type"], "monitor");
  Json a = evs[0]["snapshot"], b = evs[1]["snapshot"];
  EXPECT_EQ(a["warmup"], true);
  EXPECT_EQ(b["warmup"], false);
  EXPECT_EQ(a["mem_total_kb"].get<uint64_t>(), meminfo("MemTotal"));
  EXPECT_GT(a["mem_available_kb"].get<uint64_t>(), 0u);
  double uptime = 0;
  std::ifstream("/proc/uptime") >> uptime;
  EXPECT_NEAR(b["uptime_secs"].get<double>(), uptime, 30.0);
  EXPECT_GE(b["cpu_pct"].get<double>(), 0.0);
  EXPECT_LE(b["cpu_pct"].get<double>(), 100.0);
  EXPECT_LT(b["rtt_ms"].get<uint64_t>(), 10000u);
  for (auto& d : b["disks"]) EXPECT_TRUE(d["mount"].get<std::string>().starts_with("/")) << d.dump();
  h->ok("ssh_monitor_stop", {{"sessionId", id}});

  Json ps = h->ok("ssh_monitor_processes", {{"sessionId", id}});
  ASSERT_TRUE(ps.is_array());
  EXPECT_FALSE(ps.empty());
  EXPECT_LE(ps.size(), 30u);
  Json conns = h->ok("ssh_monitor_connections", {{"sessionId", id}});
  ASSERT_TRUE(conns.is_array());
  // Our own SSH connection is among them (ss shows the port even without the process).
  std::string port = std::to_string(server_->port);
  bool found = false;
  for (auto& c : conns)
    if (c["local_port"] == server_->port || c["remote_port"] == server_->port) found = true;
  EXPECT_TRUE(found) << conns.dump();
  // A small folder: du walks everything below the mount it is given.
  fs::path shared = server_->shared_dir();
  std::ofstream(shared / "blob", std::ios::binary) << std::string(64 * 1024, 'x');
  Json disk = h->ok("ssh_monitor_disk_detail", {{"sessionId", id}, {"mount", shared.string()}});
  EXPECT_EQ(disk["mount"], shared.string());
  EXPECT_GT(disk["total_kb"].get<uint64_t>(), 0u);
  ASSERT_FALSE(disk["dirs"].empty());
  EXPECT_EQ(disk["dirs"][0]["path"], shared.string());
  // A quote in the mount stays inside the one word: nothing else runs.
  fs::path marker = fs::temp_directory_path() / ("corvane-monitor-inject-" + std::to_string(::getpid()));
  Json none = h->ok("ssh_monitor_disk_detail",
                    {{"sessionId", id}, {"mount", "/no/such/mount'; touch '" + marker.string()}});
  EXPECT_EQ(none["total_kb"], 0);
  EXPECT_TRUE(none["dirs"].empty());
  EXPECT_FALSE(fs::exists(marker));
}

TEST_F(MonitorRealTest, KillASleepingProcess) {
  std::string id = h->connect();
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(h->wait_screen(id, "$ "));
  h->type(id, "sleep 300 & echo SLEEPER=$!.\r");
  ASSERT_TRUE(h->wait_screen(id, "SLEEPER="));
  std::smatch m;
  std::string screen;
  ASSERT_TRUE(testnet::eventually([&] {
    screen = h->screen(id);
    return std::regex_search(screen, m, std::regex("SLEEPER=([0-9]+)\\."));
  }));
  uint32_t pid = static_cast<uint32_t>(std::stoul(m[1].str()));
  auto running = [&] {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    std::getline(in, stat);
    auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
  };
  ASSERT_TRUE(running());
  std::string path = h->ok("ssh_process_path", {{"sessionId", id}, {"pid", pid}}).get<std::string>();
  EXPECT_TRUE(path.ends_with("/sleep")) << path;
  EXPECT_EQ(h->ok("ssh_kill_process", {{"sessionId", id}, {"pid", pid}}), Json(0));
  EXPECT_TRUE(testnet::eventually([&] { return !running(); }, 5s));
  h->type(id, "\r");  // the shell reaps its finished job at the next prompt
  // Gone now, and init is not the test user's: kill reports the failure as a status.
  EXPECT_TRUE(testnet::eventually([&] { return h->ok("ssh_kill_process", {{"sessionId", id}, {"pid", pid}}) == Json(1); }, 5s));
  EXPECT_EQ(h->ok("ssh_kill_process", {{"sessionId", id}, {"pid", 1}}), Json(1));
  EXPECT_EQ(h->err("ssh_process_path", {{"sessionId", id}, {"pid", 4194304}}), Json("命令输出为空"));
}

}  // namespace
}  // namespace corvane
