// Loopback helpers for the integration tests: free ports, temp folders, real daemons started from
// tests/support/*.sh and owned by pid, and small in-process servers. Every wait here is bounded.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

extern char** environ;

namespace corvane::testnet {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

inline fs::path support_dir() { return fs::path(CORVANE_SOURCE_DIR) / "tests" / "support"; }

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "corvane-net-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// A loopback port that was free a moment ago.
inline uint16_t free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// A connected TCP socket, or -1.
inline int connect_to(uint16_t port, const char* host = "127.0.0.1") {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  ::inet_pton(AF_INET, host, &a.sin_addr);
  a.sin_port = htons(port);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
  if (fd >= 0) ::close(fd);
  return -1;
}

inline bool port_accepts(uint16_t port, const char* host = "127.0.0.1") {
  int fd = connect_to(port, host);
  if (fd >= 0) ::close(fd);
  return fd >= 0;
}

// True when a TCP socket listening on `port` is open in process `pid`. A port picked free a moment ago can
// be taken by another test's server before ours binds it, and a connection alone cannot tell the two apart.
inline bool listens_in(pid_t pid, uint16_t port) {
  std::vector<std::string> inodes;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the header
    while (std::getline(in, line)) {
      // sl local remote st tx:rx tr:when retrnsmt uid timeout inode
      std::istringstream f(line);
      std::string sl, local, remote, st, queues, timer, retr, uid, timeout, inode;
      f >> sl >> local >> remote >> st >> queues >> timer >> retr >> uid >> timeout >> inode;
      auto colon = local.rfind(':');
      if (st != "0A" || colon == std::string::npos) continue;  // 0A: listening
      if (std::strtoul(local.c_str() + colon + 1, nullptr, 16) == port) inodes.push_back("socket:[" + inode + "]");
    }
  }
  if (inodes.empty()) return false;
  std::error_code ec;
  fs::directory_iterator fds("/proc/" + std::to_string(pid) + "/fd", ec);
  // A server that changed its user may be closed to us where root lacks the right to trace: take it on trust.
  if (ec == std::errc::permission_denied) return true;
  for (; !ec && fds != fs::directory_iterator(); fds.increment(ec)) {
    std::error_code gone;  // an fd closed meanwhile
    std::string target = fs::read_symlink(fds->path(), gone).string();
    for (auto& i : inodes)
      if (target == i) return true;
  }
  return false;
}

// Runs a command and returns its standard output (bounded by the command itself; used for ssh-keygen).
inline std::string run_capture(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[512];
  size_t n;
  while ((n = ::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

// A child process we started; stopped (TERM, then KILL) and reaped on destruction.
class Daemon {
 public:
  Daemon() = default;
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;
  ~Daemon() { stop(); }

  // Starts argv and waits (at most 120 s) until host:port accepts. False when it died or never listened.
  // On loopback the listener must be the process started (the scripts exec their server): one that lost the
  // port to another test fails its bind and ends, and the caller tries another port.
  bool start(const std::vector<std::string>& argv, uint16_t port, const fs::path& log,
             const char* host = "127.0.0.1") {
    bool loopback = std::string_view(host) == "127.0.0.1";
    return start(argv, log, [&] { return port_accepts(port, host) && (!loopback || listens_in(pid_, port)); });
  }

  // Starts argv, its output going to `log`, and waits until `ready` holds: at most 120 s, as on a loaded
  // machine a start that spawns a few processes (key generation, say) can take most of a minute.
  bool start(const std::vector<std::string>& argv, const fs::path& log, const std::function<bool()>& ready) {
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    int rc = ::posix_spawn(&pid_, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) {
      pid_ = -1;
      return false;
    }
    auto until = std::chrono::steady_clock::now() + 120s;
    while (std::chrono::steady_clock::now() < until) {
      if (ready()) return true;
      int st;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
      }
      std::this_thread::sleep_for(20ms);
    }
    stop();
    return false;
  }

  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    auto until = std::chrono::steady_clock::now() + 3s;
    int st;
    while (::waitpid(pid_, &st, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > until) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &st, 0);
        break;
      }
      std::this_thread::sleep_for(10ms);
    }
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

// A listening socket on 127.0.0.1 with a free port.
class Listener {
 public:
  explicit Listener(int backlog = 16) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, backlog);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~Listener() {
    if (fd_ >= 0) ::close(fd_);
  }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  uint16_t port() const { return port_; }
  int fd() const { return fd_; }

  // One accepted connection, or -1 after `wait`.
  int accept_one(std::chrono::milliseconds wait) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return -1;
    return ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// Reads up to n bytes, waiting at most `wait` in total; returns what arrived.
inline std::string read_some(int fd, size_t n, std::chrono::milliseconds wait = 3000ms) {
  std::string out;
  auto until = std::chrono::steady_clock::now() + wait;
  while (out.size() < n) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[4096];
    ssize_t r = ::recv(fd, buf, std::min(sizeof buf, n - out.size()), 0);
    if (r <= 0) break;
    out.append(buf, static_cast<size_t>(r));
  }
  return out;
}

// Reads until `end` has been seen (or `wait` passes / the peer closes).
inline std::string read_until(int fd, const std::string& end, std::chrono::milliseconds wait = 3000ms) {
  std::string out;
  auto until = std::chrono::steady_clock::now() + wait;
  while (out.find(end) == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char c;
    if (::recv(fd, &c, 1, 0) != 1) break;
    out += c;
  }
  return out;
}

inline void write_str(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

// Waits (bounded) until the peer closes its end.
inline void wait_peer_close(int fd, std::chrono::milliseconds wait = 5000ms) {
  auto until = std::chrono::steady_clock::now() + wait;
  char buf[512];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return;
    if (::recv(fd, buf, sizeof buf, 0) <= 0) return;
  }
}

// A scripted peer: accepts one connection and runs `script` on it in a thread of its own.
class FakePeer {
 public:
  using Script = std::function<void(int fd)>;
  explicit FakePeer(Script script) : script_(std::move(script)) {
    thread_ = std::thread([this] {
      int fd = listener_.accept_one(10s);
      if (fd < 0) return;
      accepted_ = true;
      script_(fd);
      ::close(fd);
    });
  }
  ~FakePeer() { join(); }
  uint16_t port() const { return listener_.port(); }
  void join() {
    if (thread_.joinable()) thread_.join();
  }
  bool accepted() const { return accepted_; }

 private:
  Listener listener_;
  Script script_;
  std::atomic<bool> accepted_{false};
  std::thread thread_;
};

// A target server: greets every connection with a banner, then echoes until the peer closes.
class BannerServer {
 public:
  explicit BannerServer(std::string banner = "SSH-2.0-CorvaneTarget\r\n") : banner_(std::move(banner)) {
    thread_ = std::thread([this] { run(); });
  }
  ~BannerServer() {
    stop_ = true;
    thread_.join();
    for (auto& t : conns_) t.join();
  }
  uint16_t port() const { return listener_.port(); }
  const std::string& banner() const { return banner_; }

 private:
  void run() {
    while (!stop_) {
      int fd = listener_.accept_one(100ms);
      if (fd < 0) continue;
      conns_.emplace_back([this, fd] {
        write_str(fd, banner_);
        char buf[4096];
        while (!stop_) {
          pollfd p{fd, POLLIN, 0};
          int r = ::poll(&p, 1, 100);
          if (r == 0) continue;
          if (r < 0) break;
          ssize_t n = ::recv(fd, buf, sizeof buf, 0);
          if (n <= 0) break;
          write_str(fd, std::string(buf, static_cast<size_t>(n)));
        }
        ::close(fd);
      });
    }
  }

  Listener listener_;
  std::string banner_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::vector<std::thread> conns_;
};

// A real OpenSSH server on a free loopback port (tests/support/start-sshd.sh), with its keys in `dir`. Its
// client key logs in as `user`: the unprivileged test user when we are root, else ourselves.
struct SshServer {
  fs::path dir;
  uint16_t port = 0;
  Daemon daemon;
  std::string user;
  uid_t uid = ::geteuid();
  gid_t gid = ::getegid();

  // `prefix` runs the script (e.g. `ip netns exec NS`), `host` is where it then listens, `sshd_args` go to sshd.
  bool start(const fs::path& where, const std::string& keytype = "ed25519",
             const std::vector<std::string>& sshd_args = {}, const std::vector<std::string>& prefix = {},
             const char* host = "127.0.0.1") {
    dir = where;
    fs::create_directories(dir);
    // The login user reads the key list in `dir` and walks the temp folders above it.
    if (::geteuid() == 0) open_path_to(dir);
    for (int attempt = 0; attempt < 3; ++attempt) {
      port = free_port();
      std::vector<std::string> argv = prefix;
      for (std::string a : {std::string("/bin/bash"), (support_dir() / "start-sshd.sh").string(), dir.string(),
                            std::to_string(port), keytype})
        argv.push_back(a);
      argv.insert(argv.end(), sshd_args.begin(), sshd_args.end());
      if (daemon.start(argv, port, dir / "sshd.log", host)) {
        user = run_capture("cat '" + (dir / "login_user").string() + "'");
        while (!user.empty() && user.back() == '\n') user.pop_back();
        if (const passwd* pw = ::getpwnam(user.c_str())) {
          uid = pw->pw_uid;
          gid = pw->pw_gid;
        }
        return !user.empty();
      }
    }
    return false;
  }
  // Lets the login user walk down to `p`: search permission on every folder below the temp folder down to it
  // (nothing outside the temp folder is changed).
  static void open_path_to(const fs::path& p) {
    const fs::path top = fs::temp_directory_path().lexically_normal();
    const fs::path at = fs::absolute(p).lexically_normal();
    auto rel = at.lexically_relative(top);
    if (rel.empty() || *rel.begin() == "..") return;
    std::error_code ec;
    for (fs::path d = at; d != top && d.has_relative_path(); d = d.parent_path())
      fs::permissions(d, fs::perms::group_exec | fs::perms::others_exec, fs::perm_options::add, ec);
  }
  // Gives the tree at `p` to the login user (a folder the remote side writes to) and opens the path to it.
  void hand_over(const fs::path& p) const {
    open_path_to(p.parent_path());
    std::error_code ec;
    if (::lchown(p.c_str(), uid, gid) != 0) return;
    if (fs::is_directory(fs::symlink_status(p)))
      for (auto& e : fs::recursive_directory_iterator(p, ec)) (void)::lchown(e.path().c_str(), uid, gid);
  }
  // "SHA256:..." as ssh-keygen prints it for the host key.
  std::string keygen_fingerprint() const {
    std::string out = run_capture("ssh-keygen -lf '" + (dir / "ssh_host_key.pub").string() + "' -E sha256");
    auto b = out.find("SHA256:");
    if (b == std::string::npos) return {};
    auto e = out.find(' ', b);
    return out.substr(b, e - b);
  }
};

// A proxy from tests/support/start-proxy.sh on a free loopback port.
struct Proxy {
  uint16_t port = 0;
  Daemon daemon;

  bool start(const std::string& kind, const fs::path& dir, const std::string& user = {}, const std::string& pass = {}) {
    fs::create_directories(dir);
    for (int attempt = 0; attempt < 3; ++attempt) {
      port = free_port();
      std::vector<std::string> argv{"/bin/bash", (support_dir() / "start-proxy.sh").string(), kind, dir.string(),
                                    std::to_string(port)};
      if (!user.empty()) {
        argv.push_back(user);
        argv.push_back(pass);
      }
      if (daemon.start(argv, port, dir / (kind + ".out"))) return true;
    }
    return false;
  }
};

}  // namespace corvane::testnet

// ---- an SSH handshake over a stream we opened, to prove a tunnel carries SSH and to see the server's key ----

#include <libssh/libssh.h>

#include "crypto/base64.hpp"
#include "ssh/transport.hpp"

namespace corvane::testnet {

// Runs the key exchange over `sock` (taken over) and returns the server's public-key blob; empty on failure,
// with libssh's error text in *error.
inline std::vector<uint8_t> server_key_blob(corvane::Socket sock, std::string* error = nullptr) {
  std::vector<uint8_t> blob;
  ssh_session s = ssh_new();
  int fd = sock.release();
  bool no = false;
  long timeout = 10;
  ssh_options_set(s, SSH_OPTIONS_PROCESS_CONFIG, &no);
  ssh_options_set(s, SSH_OPTIONS_HOST, "127.0.0.1");
  ssh_options_set(s, SSH_OPTIONS_FD, &fd);
  ssh_options_set(s, SSH_OPTIONS_TIMEOUT, &timeout);
  if (ssh_connect(s) == SSH_OK) {
    ssh_key key = nullptr;
    if (ssh_get_server_publickey(s, &key) == SSH_OK) {
      char* b64 = nullptr;
      if (ssh_pki_export_pubkey_base64(key, &b64) == SSH_OK) {
        if (auto d = corvane::b64::decode(b64)) blob = std::move(*d);
        ssh_string_free_char(b64);
      }
      ssh_key_free(key);
    }
    ssh_disconnect(s);
  } else if (error) {
    *error = ssh_get_error(s);
  }
  ssh_free(s);
  return blob;
}

}  // namespace corvane::testnet
