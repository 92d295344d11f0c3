// Command-block recorder and search, and local terminal throughput: `cat` of a large file in a local tab,
// counted at the event sink (decoded bytes/s), against the same `cat` into a bare pseudo terminal read by
// a minimal reader (the limit), reported as a ratio of one run.
//   corvane_bench --benchmark_filter='BlockRecord|BlockSearch|LocalTerminalThroughput'
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>

#include "app/app.hpp"
#include "bench_size.hpp"
#include "app/commands.hpp"
#include "base/utf8.hpp"
#include "core/block.hpp"
#include "crypto/base64.hpp"
#include "null_shell.hpp"
#include "platform/pty.hpp"

namespace corvane {
namespace {

// Appends ls-style lines ending in CR LF until the text holds at least 8000 bytes, so the result
// can run past 8000 by up to one line; each line's file name carries the loop counter, so no two
// lines are alike.
std::string listing_chunk() {
  std::string chunk;
  for (int i = 0; chunk.size() < 8000; ++i) chunk += "-rw-r--r-- 1 user user  4096 Jan  1 12:00 file" + std::to_string(i) + ".txt\r\n";
  return chunk;
}

// Each iteration feeds the typed bytes 'x' and carriage return to track_typed_input once, then
// appends the same chunk 128 times, so one iteration records about 1 MB of output.
void BM_BlockRecord(benchmark::State& state) {
  const std::string chunk = listing_chunk();
  SharedBlocks blocks;
  SharedLine line;
  const uint8_t enter[] = {'x', '\r'};
  for (auto _ : state) {
    track_typed_input(line, blocks, enter);  // a fresh block now and then, as a user would
    for (int i = 0; i < 128; ++i) {
      // The lock is taken and released once per append, so 128 lock round trips are part of every
      // iteration's time.
      std::lock_guard lk(blocks.mu);
      append_block_output(blocks.store, chunk);
    }
  }
  // Only the appended output counts as processed bytes; the two typed bytes are left out.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 128 * static_cast<int64_t>(chunk.size()));
}
BENCHMARK(BM_BlockRecord);

// Builds 1000 blocks of 50 output lines each, with the line's index 0 to 49 at its end, and then
// times one pass of block_matches_query over all of them.
void BM_BlockSearch(benchmark::State& state) {
  BlockStore store;
  for (int b = 0; b < 1000; ++b) {
    Block blk;
    blk.command = "ls -la /srv/data" + std::to_string(b);
    for (int l = 0; l < 50; ++l) blk.output.push("-rw-r--r-- 1 user user 4096 Jan 1 12:00 Bericht-\xc3\x9cbersicht-" + std::to_string(l));
    store.blocks.push_back(std::move(blk));
  }
  const std::string q = lower_text(state.range(0) ? "\xc3\x9c" "BERSICHT-49" : "NEEDLE");
  for (auto _ : state) {
    size_t hits = 0;
    // Each match adds 1 through the bool-to-size_t conversion; DoNotOptimize keeps the loop from
    // being dropped.
    for (const auto& b : store.blocks) hits += block_matches_query(b, q);
    benchmark::DoNotOptimize(hits);
  }
}
BENCHMARK(BM_BlockSearch)->Arg(0)->Arg(1);

// Counts decoded "pty-data" bytes and notes "pty-closed".
class CountingShell : public NullShell {
 public:
  // The payload is decoded before counting, so count is in terminal bytes, not base64 text; a
  // payload that fails to decode adds nothing.
  void emit(std::string_view name, Json payload) override {
    if (name == "pty-data") {
      auto bytes = b64::decode(payload["data"].get<std::string>());
      std::lock_guard lk(mu);
      count += bytes ? bytes->size() : 0;
    } else if (name == "pty-closed") {
      // closed is set under the same mutex the waiter uses, so the wakeup from notify_all cannot
      // be lost between its check and its wait.
      std::lock_guard lk(mu);
      closed = true;
      cv.notify_all();
    }
  }

  std::mutex mu;
  std::condition_variable cv;
  uint64_t count = 0;
  bool closed = false;
};

// Turns the callback-based dispatch_command into a blocking call: f.get() waits until the reply
// callback fills the promise. The callback's bool is ignored, so a failed command hands back its
// reply Json as if it had succeeded.
Json call(App& app, const std::string& name, Json args) {
  std::promise<Json> p;
  auto f = p.get_future();
  Request req(name, std::move(args), [&p](bool, Json v) { p.set_value(std::move(v)); });
  dispatch_command(app, std::move(req));
  return f.get();
}

void BM_LocalTerminalThroughput(benchmark::State& state) {
  const uint64_t mib = static_cast<uint64_t>(state.range(0));
  char tmpl[] = "/tmp/corvane-ptybench-XXXXXX";
  std::filesystem::path dir = mkdtemp(tmpl);
  std::string old_home = getenv("HOME") ? getenv("HOME") : "";
  setenv("HOME", dir.c_str(), 1);
  setenv("SHELL", "/bin/sh", 1);
  const auto file = dir / "big.txt";
  {
    std::ofstream out(file, std::ios::binary);
    std::string line = "The quick brown fox jumps over the lazy dog 0123456789 abcdefghijklmnopqrstuvwxyz\n";
    std::string block;
    while (block.size() < (1u << 20)) block += line;
    block.resize(1u << 20);
    block.back() = '\n';
    for (uint64_t i = 0; i < mib; ++i) out.write(block.data(), static_cast<std::streamsize>(block.size()));
  }
  // exec makes cat take the shell's place, so the terminal closes when cat finishes, and that
  // close is what ends both timings; the CR acts as the Enter key.
  const std::string cmd = "exec cat " + file.string() + "\r";

  double tab_rate = 0, bare_rate = 0;
  for (auto _ : state) {
    {  // through a local tab, to the event sink
      CountingShell shell;
      App app(shell);
      setup_app(app);
      // The pty_spawn reply is the new terminal's id, which pty_write needs.
      uint32_t id = call(app, "pty_spawn", {{"cols", 120}, {"rows", 40}}).get<uint32_t>();
      auto t0 = std::chrono::steady_clock::now();
      call(app, "pty_write", {{"id", id}, {"data", b64::encode(cmd)}});
      std::unique_lock lk(shell.mu);
      // Waits for pty-closed; count is read afterwards while this lock is still held.
      shell.cv.wait(lk, [&] { return shell.closed; });
      double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      // The timing starts before the write, so it covers the command's echo as well as cat's
      // output, measured up to the terminal's close.
      tab_rate = static_cast<double>(shell.count) / secs;
    }
    {  // the limit: a bare pseudo terminal and a minimal reader
      auto pty = platform::Pty::spawn(platform::default_shell_command(), 120, 40);
      if (!pty) {
        state.SkipWithError("pseudo terminal");
        break;
      }
      std::vector<uint8_t> buf(platform::PTY_READ_CHUNK);
      uint64_t count = 0;
      auto t0 = std::chrono::steady_clock::now();
      (void)(*pty)->write_all(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(cmd.data()), cmd.size()));
      while (size_t n = (*pty)->read(buf)) count += n;
      double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      bare_rate = static_cast<double>(count) / secs;
    }
  }
  state.counters["tab_bytes_per_second"] = tab_rate;
  state.counters["bare_bytes_per_second"] = bare_rate;
  // Below 1 means the tab delivers fewer bytes per second than the bare reader; it is 0 when no
  // bare rate was measured.
  state.counters["tab_to_bare_ratio"] = bare_rate > 0 ? tab_rate / bare_rate : 0;
  setenv("HOME", old_home.c_str(), 1);
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_LocalTerminalThroughput)->Arg(bench_size(256, 32))->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace
}  // namespace corvane
