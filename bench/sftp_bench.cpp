// SFTP against OpenSSH's own client on the same sshd, in one run each:
//  - listing a folder of 100,000 entries (our listing with its sort and JSON reply, against `sftp -b` `ls -1`);
//  - removing a tree of 50,000 entries (our recursive removal, against an `sftp -b` batch `rm D/*`, `rmdir D`).
// Both sides are timed from the TCP connect to the end, so each includes its login.
//   corvane_bench --benchmark_filter=Sftp
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>

#ifndef CORVANE_SOURCE_DIR
// When the build leaves CORVANE_SOURCE_DIR undefined, it is taken as the folder two levels above
// this file, and the macro is defined before the fixture header is included so that header can use
// it.
static const std::string sftp_bench_source_dir = std::filesystem::path(__FILE__).parent_path().parent_path().string();
#define CORVANE_SOURCE_DIR ::sftp_bench_source_dir
#endif
#include "../tests/support/net_fixtures.hpp"
#include "app/error.hpp"
#include "bench_size.hpp"
#include "base/utf8.hpp"
#include "sftp/ops.hpp"
#include "ssh/session.hpp"

namespace corvane {
namespace {

using Clock = std::chrono::steady_clock;

// Starts one sshd per benchmark under a temporary folder; ok stays false if the start fails, and
// each benchmark then skips. Both clients log in as the fixture's user with its client_key.
struct Server {
  testnet::TempDir dir;
  testnet::SshServer sshd;
  std::string login;
  bool ok = false;
  Server() {
    ok = sshd.start(dir.path() / "sshd");
    login = sshd.user;
  }
  // Rewrites the single batch file on each call and returns a shell command line for std::system;
  // the key and batch paths are single-quoted and the listing is sent to /dev/null, so only the
  // exit status is used.
  std::string openssh_batch(const std::string& batch_text) {
    auto batch = dir.path() / "batch";
    std::ofstream(batch) << batch_text;
    return "sftp -F /dev/null -q -o BatchMode=yes -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null "
           "-o LogLevel=ERROR -i '" + (sshd.dir / "client_key").string() + "' -P " + std::to_string(sshd.port) +
           " -b '" + batch.string() + "' " + login + "@127.0.0.1 > /dev/null";
  }
  // Our side: login, SFTP channel, client.
  Result<std::pair<std::shared_ptr<ssh::Connection>, std::unique_ptr<sftp::Client>>> open() {
    // Each step (TCP connect, login, channel, sftp subsystem, client start) passes its error up
    // unchanged. The connection is returned next to the client so the session stays open for as
    // long as the caller holds both.
    auto sock = connect_direct("127.0.0.1", sshd.port, 15);
    if (!sock) return std::unexpected(sock.error());
    auto conn = ssh_login(std::move(*sock), login, auth::KeyFile{(sshd.dir / "client_key").string(), std::nullopt},
                          [](std::span<const uint8_t>) -> Result<void> { return {}; });
    if (!conn) return std::unexpected(conn.error());
    auto ch = (*conn)->open_channel();
    if (!ch) return std::unexpected(ch.error());
    if (auto r = (*ch)->request_subsystem("sftp"); !r) return std::unexpected(r.error());
    auto c = sftp::Client::start(sftp::make_channel_stream(std::move(*ch)));
    if (!c) return std::unexpected(c.error());
    return std::make_pair(std::move(*conn), std::move(*c));
  }
};

double secs_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Creates the folder if it is missing, then n empty files named entry-0.txt to entry-(n-1).txt.
void make_files(const std::filesystem::path& d, int n) {
  std::filesystem::create_directories(d);
  for (int i = 0; i < n; ++i) std::ofstream(d / ("entry-" + std::to_string(i) + ".txt"));
}

// ours covers connect, login, the listing, the JSON reply built the way the app sends it, and the
// client's shutdown. With UseManualTime only ours becomes the iteration time, and the OpenSSH time
// goes into the counters.
void BM_SftpListLargeFolder(benchmark::State& state) {
  Server s;
  if (!s.ok) return state.SkipWithError("sshd did not start");
  auto folder = s.dir.path() / "big";
  make_files(folder, static_cast<int>(state.range(0)));
  double ours = 0, theirs = 0;
  size_t listed = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto c = s.open();
    if (!c) return state.SkipWithError(c.error().full().c_str());
    auto l = sftp::list(*c->second, folder.string());
    if (!l) return state.SkipWithError(l.error().full().c_str());
    Json entries = Json::array();
    for (auto& e : l->entries)
      entries.push_back(Json{{"name", utf8_lossy(e.name)}, {"is_dir", e.is_dir}, {"size", e.size}, {"mtime", e.mtime}});
    std::string reply = entries.dump();
    listed = l->entries.size();
    // The client is reset inside the timed span, so closing the SFTP session counts as part of our
    // side.
    c->second.reset();
    ours = secs_since(t0);
    auto t1 = Clock::now();
    // theirs includes starting the sftp process, its login and writing the listing to /dev/null;
    // any non-zero exit from the batch skips the benchmark.
    if (std::system(s.openssh_batch("ls -1 " + folder.string() + "\n").c_str()) != 0)
      return state.SkipWithError("OpenSSH sftp failed");
    theirs = secs_since(t1);
    state.SetIterationTime(ours);
  }
  // The printed factor is theirs divided by ours, so above 1 means ours was faster: for example 2
  // s against 5 s prints 2.50x.
  std::printf("%-44s corvane %9.3f s | openssh %9.3f s | %.2fx\n", ("list " + std::to_string(listed) + " entries").c_str(),
              ours, theirs, ours > 0 ? theirs / ours : 0);
  std::fflush(stdout);
  state.counters["entries"] = static_cast<double>(listed);
  state.counters["ours_s"] = ours;
  state.counters["openssh_s"] = theirs;
  state.counters["ours_to_openssh_ratio"] = ours > 0 ? theirs / ours : 0;
}
BENCHMARK(BM_SftpListLargeFolder)->Arg(bench_size(100000, 20000))->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

void BM_SftpRemoveTree(benchmark::State& state) {
  Server s;
  if (!s.ok) return state.SkipWithError("sshd did not start");
  // For example, an argument of 50000 makes 49999 files, and with the folder itself that gives
  // 50000 entries.
  const int n = static_cast<int>(state.range(0)) - 1;  // the root counts as an entry
  double ours = 0, theirs = 0;
  for (auto _ : state) {
    // The login removes both trees, so the folder that holds them is its own too.
    auto trees = s.dir.path() / "trees";
    auto a = trees / "ours", b = trees / "theirs";
    make_files(a, n);
    make_files(b, n);
    s.sshd.hand_over(trees);
    auto t0 = Clock::now();
    auto c = s.open();
    if (!c) return state.SkipWithError(c.error().full().c_str());
    // The progress callback ignores both counters, so only the removal is timed.
    auto r = sftp::remove_tree(*c->second, a.string(), [](uint64_t, uint64_t) {});
    if (!r) return state.SkipWithError(r.error().full().c_str());
    c->second.reset();
    ours = secs_since(t0);
    auto t1 = Clock::now();
    // The batch removes the files first and then the emptied folder; sftp expands the * on its
    // side.
    if (std::system(s.openssh_batch("rm " + b.string() + "/*\nrmdir " + b.string() + "\n").c_str()) != 0)
      return state.SkipWithError("OpenSSH sftp failed");
    theirs = secs_since(t1);
    // Both trees must be gone; if either is left, the reported times do not describe a completed
    // removal, so the benchmark skips.
    if (std::filesystem::exists(a) || std::filesystem::exists(b)) return state.SkipWithError("a tree was left");
    state.SetIterationTime(ours);
  }
  std::printf("%-44s corvane %9.3f s | openssh %9.3f s | %.2fx\n",
              ("remove tree of " + std::to_string(state.range(0)) + " entries").c_str(), ours, theirs,
              ours > 0 ? theirs / ours : 0);
  std::fflush(stdout);
  state.counters["ours_s"] = ours;
  state.counters["openssh_s"] = theirs;
  state.counters["ours_to_openssh_ratio"] = ours > 0 ? theirs / ours : 0;
}
// The short run (CORVANE_BENCH_SHORT) uses 10,000 entries instead of 50,000, with a single timed
// iteration.
BENCHMARK(BM_SftpRemoveTree)->Arg(bench_size(50000, 10000))->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
}  // namespace corvane
