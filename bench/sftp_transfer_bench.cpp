// SFTP transfers against OpenSSH's own clients on the same sshd, each in one run, files on tmpfs, both
// clients held to one cipher (the sshd offers only aes128-gcm@openssh.com):
//  - download and upload of one large file on loopback, against `sftp` get/put;
//  - the same at a 50 ms round trip: a network namespace with a veth pair and `tc netem delay 25ms` on each
//    end, the sshd inside (needs root and netem; otherwise a relay of our own holds each chunk 25 ms each way);
//  - the same over a 2 Mbit/s link: the loopback of a network namespace of our own, its MTU 1500 (the token
//    bucket drops packets larger than its burst) and a `tc tbf` token bucket on it; sshd and both clients
//    inside (needs root);
//  - many 4 KiB files: folder upload and download against `sftp -r`, and the server-built archive against
//    `ssh host tar czf - ... > f`.
// Both sides are timed from the TCP connect to the end, so each includes its login. Every comparison prints
// one line with both rates, the ratio (ours over OpenSSH's, above 1 is faster) and both CPU times: ours is
// this process's, OpenSSH's that of its client processes (sftp and the ssh it runs).
//   corvane_bench --benchmark_filter=SftpTransfer
// Sizes: CI defaults; CORVANE_BENCH_FULL=1 for 1 GiB / 1 GiB / 4 MiB / 10,000 files, or each one by
// CORVANE_BENCH_SFTP_MIB, CORVANE_BENCH_SFTP_RTT_MIB, CORVANE_BENCH_SFTP_SLOW_MIB, CORVANE_BENCH_SFTP_FILES.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <random>

#ifndef CORVANE_SOURCE_DIR
static const std::string sftp_transfer_source_dir =
    std::filesystem::path(__FILE__).parent_path().parent_path().string();
#define CORVANE_SOURCE_DIR ::sftp_transfer_source_dir
#endif
#include "../tests/support/net_fixtures.hpp"
#include "sftp/archive.hpp"
#include "sftp/ops.hpp"
#include "sftp/transfer.hpp"
#include "sftp/tree.hpp"
#include "ssh/session.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* CIPHER = "aes128-gcm@openssh.com";

uint64_t env_size(const char* name, uint64_t ci, uint64_t full) {
  if (const char* v = getenv(name); v && *v) return std::strtoull(v, nullptr, 10);
  if (const char* f = getenv("CORVANE_BENCH_FULL"); f && *f && *f != '0') return full;
  return ci;
}

// A scratch folder on tmpfs, so neither side waits on a disk.
struct ShmDir {
  fs::path path;
  ShmDir() {
    std::string base = fs::is_directory("/dev/shm") ? "/dev/shm" : fs::temp_directory_path().string();
    std::string tmpl = base + "/corvane-sftp-bench-XXXXXX";
    if (::mkdtemp(tmpl.data())) path = tmpl;
  }
  ~ShmDir() {
    std::error_code ec;
    if (!path.empty()) fs::remove_all(path, ec);
  }
};

// CPU seconds (user + system) of this process and of its reaped children.
struct Cpu {
  double self = 0, children = 0;
  static double secs(const rusage& u) {
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
  }
  static Cpu now() {
    rusage a{}, b{};
    ::getrusage(RUSAGE_SELF, &a);
    ::getrusage(RUSAGE_CHILDREN, &b);
    return {secs(a), secs(b)};
  }
};

struct Run {
  double secs = 0, cpu = 0;
  bool ok = false;
};

// Times `fn` on our side: our CPU is this process's.
template <class F>
Run ours(F&& fn) {
  Cpu c0 = Cpu::now();
  auto t0 = Clock::now();
  bool ok = fn();
  Run r{std::chrono::duration<double>(Clock::now() - t0).count(), Cpu::now().self - c0.self, ok};
  return r;
}

// Times an OpenSSH command line: its CPU is that of the children it reaped.
Run theirs(const std::string& cmd) {
  Cpu c0 = Cpu::now();
  auto t0 = Clock::now();
  bool ok = std::system(cmd.c_str()) == 0;
  return {std::chrono::duration<double>(Clock::now() - t0).count(), Cpu::now().children - c0.children, ok};
}

void report(benchmark::State& state, const std::string& what, double amount, const char* unit, const Run& a,
            const Run& b) {
  double ra = a.secs > 0 ? amount / a.secs : 0, rb = b.secs > 0 ? amount / b.secs : 0;
  double ratio = rb > 0 ? ra / rb : 0;
  std::printf("%-44s corvane %9.1f %s (%6.2f s, cpu %6.2f s) | openssh %9.1f %s (%6.2f s, cpu %6.2f s) | %.2fx\n",
              what.c_str(), ra, unit, a.secs, a.cpu, rb, unit, b.secs, b.cpu, ratio);
  std::fflush(stdout);
  std::string key = what.substr(0, what.find(' '));
  state.counters[key + "_ratio"] = ratio;
  state.counters[key + "_ours_cpu_s"] = a.cpu;
  state.counters[key + "_openssh_cpu_s"] = b.cpu;
}

void write_random(const fs::path& p, uint64_t bytes) {
  std::ofstream f(p, std::ios::binary);
  std::mt19937_64 rng(7);
  std::vector<uint64_t> block(1 << 17);
  for (uint64_t done = 0; done < bytes;) {
    for (auto& w : block) w = rng();
    size_t n = static_cast<size_t>(std::min<uint64_t>(block.size() * 8, bytes - done));
    f.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
    done += n;
  }
}

bool same_bytes(const fs::path& a, const fs::path& b) {
  return std::system(("cmp -s '" + a.string() + "' '" + b.string() + "'").c_str()) == 0;
}

// Forwards a loopback port to the sshd, holding every chunk 25 ms in each direction. Stands in for netem
// where the kernel has none; a forked process, so its CPU counts for neither client.
class DelayRelay {
 public:
  bool start(uint16_t target, std::chrono::milliseconds delay) {
    listener_ = std::make_unique<testnet::Listener>(8);
    port_ = listener_->port();
    pid_ = ::fork();
    if (pid_ < 0) return false;
    if (pid_ == 0) {
      serve(target, delay);
      ::_exit(0);
    }
    return true;
  }
  uint16_t port() const { return port_; }
  ~DelayRelay() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int st;
      ::waitpid(pid_, &st, 0);
    }
  }

 private:
  struct Dir {
    int from, to;
    std::deque<std::pair<Clock::time_point, std::string>> q;
    size_t sent = 0;  // of the front chunk
    bool eof = false;
  };

  // One connection at a time, each forwarded until either side ends. Runs in the child only.
  void serve(uint16_t target, std::chrono::milliseconds delay) {
    for (;;) {
      int a = ::accept4(listener_->fd(), nullptr, nullptr, SOCK_CLOEXEC);
      if (a < 0) continue;
      int b = testnet::connect_to(target);
      if (b < 0) {
        ::close(a);
        continue;
      }
      ::fcntl(a, F_SETFL, O_NONBLOCK);
      ::fcntl(b, F_SETFL, O_NONBLOCK);
      Dir d[2] = {{a, b, {}, 0, false}, {b, a, {}, 0, false}};
      std::vector<char> buf(256 * 1024);
      for (;;) {
        auto now = Clock::now();
        int timeout = -1;
        pollfd p[2] = {{a, 0, 0}, {b, 0, 0}};
        for (int i = 0; i < 2; ++i) {
          if (!d[i].eof) p[i].events |= POLLIN;
          if (!d[i].q.empty()) {
            if (d[i].q.front().first <= now) p[1 - i].events |= POLLOUT;
            else {
              auto ms = std::chrono::ceil<std::chrono::milliseconds>(d[i].q.front().first - now).count();
              timeout = timeout < 0 ? int(ms) : std::min(timeout, int(ms));
            }
          }
        }
        if ((d[0].eof && d[0].q.empty()) || (d[1].eof && d[1].q.empty())) break;
        if (::poll(p, 2, timeout) < 0 && errno != EINTR) break;
        for (int i = 0; i < 2; ++i) {
          if (p[i].revents & (POLLIN | POLLHUP | POLLERR)) {
            ssize_t n = ::read(p[i].fd, buf.data(), buf.size());
            if (n > 0) d[i].q.emplace_back(Clock::now() + delay, std::string(buf.data(), size_t(n)));
            else if (n == 0 || (errno != EAGAIN && errno != EINTR)) d[i].eof = true;
          }
        }
        now = Clock::now();
        for (auto& x : d) {
          while (!x.q.empty() && x.q.front().first <= now) {
            auto& s = x.q.front().second;
            ssize_t n = ::write(x.to, s.data() + x.sent, s.size() - x.sent);
            if (n <= 0) break;
            x.sent += size_t(n);
            if (x.sent == s.size()) x.q.pop_front(), x.sent = 0;
          }
        }
      }
      ::close(a), ::close(b);
    }
  }

  std::unique_ptr<testnet::Listener> listener_;
  uint16_t port_ = 0;
  pid_t pid_ = -1;
};

// A namespace with the far end of a veth pair and netem on both ends; removed with its veth on destruction.
struct NetnsLink {
  std::string ns, here, there, host_ip = "10.231.77.1", peer_ip = "10.231.77.2";
  std::string why;  // empty when set up
  static bool sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }
  explicit NetnsLink(int delay_ms) {
    std::string tag = std::to_string(::getpid() % 100000);
    ns = "corvane-bench-" + tag, here = "cvb" + tag + "a", there = "cvb" + tag + "b";
    if (::geteuid() != 0) {
      why = "not root";
      return;
    }
    if (!sh("command -v ip") || !sh("command -v tc")) {
      why = "ip or tc not installed";
      return;
    }
    std::string d = std::to_string(delay_ms) + "ms";
    if (!sh("ip netns add " + ns) || !sh("ip link add " + here + " type veth peer name " + there + " netns " + ns) ||
        !sh("ip addr add " + host_ip + "/30 dev " + here) || !sh("ip link set " + here + " up") ||
        !sh("ip -n " + ns + " addr add " + peer_ip + "/30 dev " + there) ||
        !sh("ip -n " + ns + " link set " + there + " up") || !sh("ip -n " + ns + " link set lo up")) {
      why = "network namespace or veth could not be set up";
      return;
    }
    if (!sh("tc qdisc add dev " + here + " root netem delay " + d) ||
        !sh("ip netns exec " + ns + " tc qdisc add dev " + there + " root netem delay " + d))
      why = "tc netem is not available in this kernel";
  }
  ~NetnsLink() {
    sh("ip netns del " + ns);
    sh("ip link del " + here);
  }
};

// A network namespace of the benchmark's own whose loopback carries `rate` through a token bucket. The
// calling thread works inside it until destruction: the sockets it opens and the processes it starts (sshd,
// OpenSSH's clients) live there.
struct ShapedLoopback {
  std::string ns, why;  // why: empty when set up
  int home = -1;
  explicit ShapedLoopback(const std::string& rate) {
    ns = "corvane-bench-tbf-" + std::to_string(::getpid() % 100000);
    if (::geteuid() != 0) {
      why = "not root";
      return;
    }
    if (!NetnsLink::sh("command -v ip") || !NetnsLink::sh("command -v tc")) {
      why = "ip or tc not installed";
      return;
    }
    if (!NetnsLink::sh("ip netns add " + ns) || !NetnsLink::sh("ip -n " + ns + " link set lo mtu 1500") ||
        !NetnsLink::sh("ip -n " + ns + " link set lo up") ||
        !NetnsLink::sh("ip netns exec " + ns + " tc qdisc add dev lo root tbf rate " + rate +
                       " burst 32kbit latency 4000ms")) {
      why = "network namespace or token bucket could not be set up";
      return;
    }
    home = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    int there = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    if (home < 0 || there < 0 || ::setns(there, CLONE_NEWNET) != 0) why = "could not enter the network namespace";
    if (there >= 0) ::close(there);
  }
  ~ShapedLoopback() {
    if (home >= 0) {
      ::setns(home, CLONE_NEWNET);
      ::close(home);
    }
    NetnsLink::sh("ip netns del " + ns);
  }
};

struct Target {
  ShmDir data;
  testnet::TempDir keys;
  testnet::SshServer sshd;
  std::string host = "127.0.0.1", login;
  uint16_t port = 0;  // where the clients connect (the relay's, when one sits in between)
  bool ok = false;

  Target(const std::vector<std::string>& prefix = {}, const char* listen = "127.0.0.1") {
    std::vector<std::string> args{"-o", std::string("Ciphers=") + CIPHER};
    if (std::string(listen) != "127.0.0.1") args.insert(args.end(), {"-o", std::string("ListenAddress=") + listen});
    ok = !data.path.empty() && sshd.start(keys.path() / "sshd", "ed25519", args, prefix, listen);
    host = listen;
    port = sshd.port;
    login = sshd.user;
    // The login (the unprivileged test user when we are root) writes the uploads here.
    if (ok) sshd.hand_over(data.path);
  }

  std::string ssh_opts(const char* port_flag) const {
    return std::string("-F /dev/null -q -c ") + CIPHER +
           " -o BatchMode=yes -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o LogLevel=ERROR -i '" +
           (sshd.dir / "client_key").string() + "' " + port_flag + " " + std::to_string(port);
  }
  // OpenSSH sftp running `batch_text`.
  std::string sftp_batch(const std::string& batch_text) const {
    auto batch = data.path / "batch";
    std::ofstream(batch) << batch_text;
    return "sftp " + ssh_opts("-P") + " -b '" + batch.string() + "' " + login + "@" + host + " > /dev/null";
  }
  std::string ssh_cmd(const std::string& remote_cmd, const fs::path& out) const {
    return "ssh " + ssh_opts("-p") + " " + login + "@" + host + " \"" + remote_cmd + "\" > '" + out.string() + "'";
  }

  Result<std::shared_ptr<ssh::Connection>> connect() const {
    auto sock = connect_direct(host, port, 15);
    if (!sock) return std::unexpected(sock.error());
    return ssh_login(std::move(*sock), login, auth::KeyFile{(sshd.dir / "client_key").string(), std::nullopt},
                     [](std::span<const uint8_t>) -> Result<void> { return {}; });
  }
  struct Session {
    std::shared_ptr<ssh::Connection> conn;
    std::unique_ptr<sftp::Client> client;
  };
  Result<Session> open() const {
    auto conn = connect();
    if (!conn) return std::unexpected(conn.error());
    auto ch = (*conn)->open_channel();
    if (!ch) return std::unexpected(ch.error());
    if (auto r = (*ch)->request_subsystem("sftp"); !r) return std::unexpected(r.error());
    auto c = sftp::Client::start(sftp::make_channel_stream(std::move(*ch)));
    if (!c) return std::unexpected(c.error());
    return Session{std::move(*conn), std::move(*c)};
  }
};

void no_progress(uint64_t, uint64_t) {}

// Download then upload of one file of `mib` MiB, ours and OpenSSH's, against `t`.
void large_file(benchmark::State& state, Target& t, uint64_t mib, const std::string& where) {
  const fs::path src = t.data.path / "source.bin";
  write_random(src, mib << 20);
  const double amount = double(mib);
  std::string label = " " + std::to_string(mib) + " MiB " + where;

  Run a = ours([&] {
    auto s = t.open();
    return s && sftp::download_file(*s->client, src.string(), t.data.path / "ours.down", no_progress).has_value();
  });
  Run b = theirs(t.sftp_batch("get " + src.string() + " " + (t.data.path / "theirs.down").string() + "\n"));
  if (!a.ok || !b.ok || !same_bytes(src, t.data.path / "ours.down") || !same_bytes(src, t.data.path / "theirs.down"))
    return state.SkipWithError("download failed");
  report(state, "download" + label, amount, "MiB/s", a, b);
  fs::remove(t.data.path / "theirs.down");

  const fs::path up = t.data.path / "ours.down";
  Run c = ours([&] {
    auto s = t.open();
    if (!s) return false;
    auto local = sftp::open_local_source(up);
    return local &&
           sftp::upload_file(*s->client, std::move(*local), (t.data.path / "ours.up").string(), no_progress).has_value();
  });
  Run d = theirs(t.sftp_batch("put " + up.string() + " " + (t.data.path / "theirs.up").string() + "\n"));
  if (!c.ok || !d.ok || !same_bytes(src, t.data.path / "ours.up") || !same_bytes(src, t.data.path / "theirs.up"))
    return state.SkipWithError("upload failed");
  report(state, "upload" + label, amount, "MiB/s", c, d);
  for (auto n : {"source.bin", "ours.down", "ours.up", "theirs.up"}) fs::remove(t.data.path / n);
}

void BM_SftpTransferLoopback(benchmark::State& state) {
  const uint64_t mib = env_size("CORVANE_BENCH_SFTP_MIB", 256, 1024);
  Target t;
  if (!t.ok) return state.SkipWithError("sshd did not start");
  for (auto _ : state) large_file(state, t, mib, "loopback");
}
BENCHMARK(BM_SftpTransferLoopback)->Iterations(1)->Unit(benchmark::kSecond);

void BM_SftpTransferRtt50ms(benchmark::State& state) {
  const uint64_t mib = env_size("CORVANE_BENCH_SFTP_RTT_MIB", 64, 1024);
  NetnsLink link(25);
  if (link.why.empty()) {
    Target t({"/usr/sbin/ip", "netns", "exec", link.ns}, link.peer_ip.c_str());
    if (!t.ok) return state.SkipWithError("sshd did not start in the network namespace");
    for (auto _ : state) large_file(state, t, mib, "50ms netem");
    return;
  }
  // Without netem the round trip comes from a relay on loopback that holds each chunk 25 ms each way; it
  // shows what request pipelining and the channel window do, not TCP's own behaviour on a slow link.
  std::printf("50 ms round trip over netem skipped: %s; using a 25 ms-each-way relay on loopback instead\n",
              link.why.c_str());
  std::fflush(stdout);
  Target t;
  if (!t.ok) return state.SkipWithError("sshd did not start");
  DelayRelay relay;
  if (!relay.start(t.sshd.port, std::chrono::milliseconds(25))) return state.SkipWithError("relay did not start");
  t.port = relay.port();
  for (auto _ : state) large_file(state, t, mib, "50ms relay");
}
BENCHMARK(BM_SftpTransferRtt50ms)->Iterations(1)->Unit(benchmark::kSecond);

void BM_SftpTransferSlowLink(benchmark::State& state) {
  const uint64_t mib = env_size("CORVANE_BENCH_SFTP_SLOW_MIB", 1, 4);
  ShapedLoopback link("2mbit");
  if (!link.why.empty()) return state.SkipWithError(("2 Mbit/s link: " + link.why).c_str());
  Target t;
  if (!t.ok) return state.SkipWithError("sshd did not start in the network namespace");
  for (auto _ : state) large_file(state, t, mib, "2Mbit/s");
}
BENCHMARK(BM_SftpTransferSlowLink)->Iterations(1)->Unit(benchmark::kSecond);

// `n` files of 4 KiB in one folder tree (100 files per sub-folder).
void make_tree(const fs::path& root, uint64_t n) {
  std::string block(4096, 'x');
  for (uint64_t i = 0; i < n; ++i) {
    fs::path d = root / ("d" + std::to_string(i / 100));
    if (i % 100 == 0) fs::create_directories(d);
    std::ofstream(d / ("f" + std::to_string(i) + ".txt"), std::ios::binary) << block;
  }
}

uint64_t count_files(const fs::path& root) {
  uint64_t n = 0;
  std::error_code ec;
  for (auto& e : fs::recursive_directory_iterator(root, ec))
    if (e.is_regular_file()) ++n;
  return n;
}

void BM_SftpTransferManyFiles(benchmark::State& state) {
  const uint64_t n = env_size("CORVANE_BENCH_SFTP_FILES", 2000, 10000);
  Target t;
  if (!t.ok) return state.SkipWithError("sshd did not start");
  const fs::path& base = t.data.path;
  const fs::path src = base / "tree";
  make_tree(src, n);
  const std::string label = " " + std::to_string(n) + " x 4 KiB";
  for (auto _ : state) {
    // Folder upload: the walk, the folders, then file by file, as the file panel does it.
    fs::create_directories(base / "up-ours");
    t.sshd.hand_over(base / "up-ours");
    Run a = ours([&] {
      auto s = t.open();
      if (!s) return false;
      sftp::LocalFileList files;
      std::vector<std::string> folders;
      if (!sftp::collect_local_files(src, "", files, folders)) return false;
      std::string root = sftp::join_remote_path((base / "up-ours").string(), "tree");
      (void)s->client->mkdir(root);
      for (auto& rel : folders) (void)s->client->mkdir(sftp::join_remote_path(root, rel));
      for (auto& [local, rel] : files) {
        auto l = sftp::open_local_source(local);
        if (!l || !sftp::upload_file(*s->client, std::move(*l), sftp::join_remote_path(root, rel), no_progress))
          return false;
      }
      return true;
    });
    fs::create_directories(base / "up-theirs");
    t.sshd.hand_over(base / "up-theirs");
    Run b = theirs(t.sftp_batch("put -r " + src.string() + " " + (base / "up-theirs").string() + "\n"));
    if (!a.ok || !b.ok || count_files(base / "up-ours") != n || count_files(base / "up-theirs") != n)
      return state.SkipWithError("folder upload failed");
    report(state, "folder_upload" + label, double(n), "files/s", a, b);

    // Folder download: the remote walk, the local folders, then file by file.
    Run c = ours([&] {
      auto s = t.open();
      if (!s) return false;
      auto tree = sftp::collect_remote_tree(*s->client, src.string());
      if (!tree) return false;
      const fs::path root = base / "down-ours" / "tree";
      fs::create_directories(root);
      for (auto& rel : tree->folders) fs::create_directories(root / rel);
      for (auto& f : tree->files)
        if (!sftp::download_file(*s->client, f.remote_path, root / f.rel_path, no_progress)) return false;
      return true;
    });
    fs::create_directories(base / "down-theirs");
    Run d = theirs(t.sftp_batch("get -r " + src.string() + " " + (base / "down-theirs").string() + "\n"));
    if (!c.ok || !d.ok || count_files(base / "down-ours") != n || count_files(base / "down-theirs") != n)
      return state.SkipWithError("folder download failed");
    report(state, "folder_download" + label, double(n), "files/s", c, d);

    // The archive the server builds, streamed into a local file.
    Run e = ours([&] {
      auto conn = t.connect();
      return conn && sftp::exec_stream_to_file(*conn, sftp::tar_command(base.string(), "tree"), base / "ours.tar.gz",
                                               no_progress)
                         .has_value();
    });
    Run f = theirs(t.ssh_cmd(sftp::tar_command(base.string(), "tree"), base / "theirs.tar.gz"));
    if (!e.ok || !f.ok || fs::file_size(base / "ours.tar.gz") == 0 || fs::file_size(base / "theirs.tar.gz") == 0)
      return state.SkipWithError("archive download failed");
    report(state, "archive_download" + label, double(n), "files/s", e, f);
  }
}
BENCHMARK(BM_SftpTransferManyFiles)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
}  // namespace corvane
