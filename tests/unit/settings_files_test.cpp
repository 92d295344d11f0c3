// The settings folder and the shell's settings files: where they lie, their written bytes, the start-up
// loads, write failures and the atomic replace.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/file.h>
#include <openssl/evp.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "ai/config.hpp"
#include "core/proxy.hpp"
#include "core/uuid.hpp"
#include "json/writer.hpp"
#include "platform/files.hpp"
#include "platform/paths.hpp"
#include "sync/session.hpp"
#include "sync/settings.hpp"
#include "vault/backup.hpp"
#include "../support/file_size_cap.hpp"

using namespace corvane;
namespace fs = std::filesystem;

// A sweep that takes every new temp name in the gap before its writer has locked it, played by mkostemp
// itself: while armed, each name it makes is unlinked before it is handed back, and counted.
static std::atomic<bool> g_sweep_new_temps{false};
static std::atomic<int> g_temps_swept{0};
extern "C" int mkostemp(char* tmpl, int flags) noexcept {
  using Fn = int (*)(char*, int);
  static const Fn real = reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, "mkostemp"));
  int fd = real(tmpl, flags);
  if (fd >= 0 && g_sweep_new_temps) {
    ::unlink(tmpl);
    ++g_temps_swept;
  }
  return fd;
}

namespace {

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const fs::path& p, std::string_view text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

std::string fixture(const std::string& name) {
  return read_file(fs::path(CORVANE_SOURCE_DIR) / "tests/fixtures/settings" / name);
}

// Waits until some thread of this process watches the lock file: a waiter for the lock sets that watch
// after its first try failed, and is woken through it.
bool lock_watched(const fs::path& lock_file, std::chrono::seconds bound) {
  struct stat st {};
  if (::stat(lock_file.c_str(), &st) != 0) return false;
  std::ostringstream want;
  want << " ino:" << std::hex << st.st_ino << ' ';
  const auto end = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < end) {
    for (const auto& e : fs::directory_iterator("/proc/self/fdinfo")) {
      std::ifstream in(e.path());
      for (std::string line; std::getline(in, line);)
        if (line.starts_with("inotify wd:") && line.find(want.str()) != std::string::npos) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

// Every test gets its own profile and temp folders, and its environment back afterwards.
class SettingsFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"HOME", "TMPDIR", "COMPUTERNAME", "HOSTNAME", "USERPROFILE"}) {
      const char* v = std::getenv(name);
      saved_[name] = v ? std::optional<std::string>(v) : std::nullopt;
    }
    std::string tmpl = (fs::temp_directory_path() / "corvane-settings-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    home_ = root_ / "home";
    tmp_ = root_ / "tmp";
    fs::create_directories(home_);
    fs::create_directories(tmp_);
    ::setenv("HOME", home_.c_str(), 1);
    ::setenv("TMPDIR", tmp_.c_str(), 1);
    dir_ = home_ / ".tarnel-gui";
  }
  void TearDown() override {
    for (auto& [name, v] : saved_) {
      if (v)
        ::setenv(name.c_str(), v->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
    std::error_code ec;
    fs::permissions(root_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(root_, ec);
  }

  std::map<std::string, std::optional<std::string>> saved_;
  fs::path root_, home_, tmp_, dir_;
};

}  // namespace

TEST_F(SettingsFiles, FolderLiesInTheProfileFolder) {
  ::setenv("USERPROFILE", "/somewhere/else", 1);
  EXPECT_EQ(platform::settings_dir(), dir_);
  EXPECT_EQ(proxy_config_path(), dir_ / "proxy.json");
  EXPECT_EQ(ai_config_path(), dir_ / "ai.json");
  EXPECT_EQ(sync_settings_path(), dir_ / "sync.json");
  ASSERT_TRUE(platform::known_hosts_dir());
  EXPECT_EQ(*platform::known_hosts_dir(), dir_);
  // Working out a path touches nothing.
  EXPECT_FALSE(fs::exists(dir_));

  // Without $HOME the passwd entry names the profile folder.
  ::unsetenv("HOME");
  struct passwd* pw = ::getpwuid(::getuid());
  if (pw && pw->pw_dir && *pw->pw_dir) EXPECT_EQ(platform::settings_dir(), fs::path(pw->pw_dir) / ".tarnel-gui");
}

// With no profile folder at all (no $HOME, no passwd entry) the files move to the temp folder, except
// known_hosts.json. Needs root to become a user without a passwd entry.
TEST_F(SettingsFiles, FolderFallsBackToTheTempFolder) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run as a user without a passwd entry";
  const uid_t nobody_known = 3987123;
  ASSERT_EQ(::getpwuid(nobody_known), nullptr);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(fds[0]);
    if (::setgid(nobody_known) != 0 || ::setuid(nobody_known) != 0) ::_exit(2);
    ::unsetenv("HOME");
    auto kh = platform::known_hosts_dir();
    std::string out = platform::settings_dir().string() + "\n" + proxy_config_path().string() + "\n" +
                      sync_settings_path().string() + "\n" + (kh ? std::string("path") : kh.error().message());
    (void)!::write(fds[1], out.data(), out.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string got;
  char buf[512];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  fs::path fb = tmp_ / ".tarnel-gui";
  EXPECT_EQ(got, fb.string() + "\n" + (fb / "proxy.json").string() + "\n" + (fb / "sync.json").string() +
                     "\n无法定位用户主目录");
}

TEST_F(SettingsFiles, ProxyJsonIsWrittenPrettyWithPrivateModes) {
  ProxyConfig c{true, ProxyType::Http, "proxy.example", 3128, "\xC3\xBC ser", "p\"w\t\x01"};
  ASSERT_TRUE(save_proxy_config(c));
  EXPECT_EQ(read_file(dir_ / "proxy.json"), fixture("proxy.json"));
  EXPECT_EQ(mode_of(dir_), 0700u);
  EXPECT_EQ(mode_of(dir_ / "proxy.json"), 0600u);
  EXPECT_EQ(load_proxy_config(), c);

  ASSERT_TRUE(save_proxy_config(ProxyConfig{}));
  EXPECT_EQ(read_file(dir_ / "proxy.json"), fixture("proxy-default.json"));

  // An existing file with a looser mode is tightened when it is rewritten.
  ::chmod((dir_ / "proxy.json").c_str(), 0644);
  ASSERT_TRUE(save_proxy_config(c));
  EXPECT_EQ(mode_of(dir_ / "proxy.json"), 0600u);
}

TEST_F(SettingsFiles, AiAndSyncJsonGoldenBytes) {
  AiConfig ai{AiProviderType::OpenAI, "https://api.example/v1", "sk-test", "m1", std::nullopt};
  ASSERT_TRUE(save_ai_config(ai));
  EXPECT_EQ(read_file(dir_ / "ai.json"), fixture("ai.json"));
  EXPECT_EQ(mode_of(dir_ / "ai.json"), 0600u);

  SyncSettings s;
  s.server = "https://sync.example.invalid";
  s.email = "a@b.c";
  s.token = "tok";
  s.device_key = "0f5e8a2c-6d1b-4c3e-9a7f-2b4d6e8f0a1c";
  s.device_name = "pc-1";
  s.last_sync_at = 1700000000000;
  ASSERT_TRUE(save_sync_settings(s));
  EXPECT_EQ(read_file(dir_ / "sync.json"), fixture("sync.json"));
  EXPECT_EQ(mode_of(dir_ / "sync.json"), 0600u);
  EXPECT_EQ(test::temp_files_in(dir_), std::vector<std::string>{});
  EXPECT_EQ(load_sync_settings(), s);
}

TEST_F(SettingsFiles, SavingFailsWhenTheFolderIsAPlainFile) {
  write_file(dir_, "not a folder");
  auto p = save_proxy_config(ProxyConfig{});
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().message(), os_error_text(EEXIST));  // "File exists (os error 17)", no prefix
  auto a = save_ai_config(AiConfig{});
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().message(), os_error_text(EEXIST));
  auto s = save_sync_settings(SyncSettings{});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), os_error_text(EEXIST));

  // A file further up the path: the folder below it cannot be made.
  ::setenv("HOME", (home_ / ".tarnel-gui" / "deeper").c_str(), 1);
  auto d = save_proxy_config(ProxyConfig{});
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().message(), os_error_text(ENOTDIR));
  EXPECT_EQ(read_file(dir_), "not a folder");
}

TEST_F(SettingsFiles, MissingFoldersAreCreatedWithTheirParents) {
  ::setenv("HOME", (root_ / "a" / "b").c_str(), 1);
  ASSERT_TRUE(save_proxy_config(ProxyConfig{}));
  EXPECT_TRUE(fs::is_regular_file(root_ / "a" / "b" / ".tarnel-gui" / "proxy.json"));
  EXPECT_EQ(mode_of(root_ / "a"), 0700u);
  EXPECT_EQ(mode_of(root_ / "a" / "b" / ".tarnel-gui"), 0700u);
}

TEST_F(SettingsFiles, ProxyStartUpLoad) {
  const ProxyConfig def{};
  const ProxyConfig http{true, ProxyType::Http, "h", 8080, std::nullopt, std::nullopt};
  const struct {
    const char* text;
    ProxyConfig want;
  } cases[] = {
      {R"({"enabled":true,"proxy_type":{"http":null},"host":"h","port":8080})", http},
      {"\n {\"enabled\":true,\"proxy_type\":\"http\",\"host\":\"h\",\"port\":8080,\"note\":[1]} \r\n", http},
      {R"({"enabled":true,"proxy_type":"http","host":"h"})", def},  // no port: the whole file is dropped
      {R"({"enabled":true,"proxy_type":"SOCKS5","host":"h","port":8080})", def},
      {"\xEF\xBB\xBF{\"enabled\":true,\"host\":\"h\",\"port\":8080}", def},
      {R"({"enabled":true,"host":"h","port":8080} {})", def},
      {R"({"enabled":true,"host":"h","host":"h","port":8080})", def},
      {"{\"enabled\":true,\"host\":\"\xFF\",\"port\":8080}", def},
      {"", def},
  };
  EXPECT_EQ(load_proxy_config(), def);  // no folder, no file
  EXPECT_FALSE(fs::exists(dir_));
  fs::create_directories(dir_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    write_file(dir_ / "proxy.json", c.text);
    EXPECT_EQ(load_proxy_config(), c.want);
    EXPECT_EQ(read_file(dir_ / "proxy.json"), c.text);  // a load never writes
  }
  // Keys that are not fields are not written back.
  write_file(dir_ / "proxy.json", R"({"host":"h","port":1,"comment":"x"})");
  ASSERT_TRUE(save_proxy_config(load_proxy_config()));
  EXPECT_EQ(read_file(dir_ / "proxy.json").find("comment"), std::string::npos);
}

TEST_F(SettingsFiles, AiSettingsLoadsAndLaterReads) {
  // Missing: default both ways, nothing created.
  EXPECT_EQ(load_ai_config(), AiConfig{});
  ASSERT_TRUE(read_ai_config_file());
  EXPECT_EQ(*read_ai_config_file(), AiConfig{});
  EXPECT_FALSE(fs::exists(dir_));
  EXPECT_EQ(json::compact(write_ai_config_json(AiConfig{})),
            R"({"provider_type":"disabled","base_url":"","api_key":"","model":"","system_prompt":null})");

  fs::create_directories(dir_);
  write_file(dir_ / "ai.json", R"({"provider_type":"ollama"})");
  EXPECT_EQ(load_ai_config().provider_type, AiProviderType::Ollama);

  // Damaged: default at start, the reader's message on a later read.
  write_file(dir_ / "ai.json", R"({"provider_type":"OpenAI"})");
  EXPECT_EQ(load_ai_config(), AiConfig{});
  auto damaged = read_ai_config_file();
  ASSERT_FALSE(damaged);
  EXPECT_EQ(damaged.error().message(),
            "unknown variant `OpenAI`, expected one of `openai`, `ollama`, `disabled` at line 1 column 25");

  // Unreadable: default at start, the I/O error's text on a later read.
  write_file(dir_ / "ai.json", "{\"model\":\"\xC0\xAF\"}");
  EXPECT_EQ(load_ai_config(), AiConfig{});
  EXPECT_EQ(read_ai_config_file().error().message(), "stream did not contain valid UTF-8");
  fs::remove(dir_ / "ai.json");
  fs::create_directory(dir_ / "ai.json");
  EXPECT_EQ(load_ai_config(), AiConfig{});
  EXPECT_EQ(read_ai_config_file().error().message(), os_error_text(EISDIR));
  fs::remove(dir_ / "ai.json");

  // Saving repairs the file; a hand edit shows in the next read.
  AiConfig c{AiProviderType::OpenAI, "u", "", "m", std::string()};
  ASSERT_TRUE(save_ai_config(c));
  EXPECT_EQ(*read_ai_config_file(), c);
  write_file(dir_ / "ai.json", R"({"provider_type":"disabled","model":"hand"})");
  EXPECT_EQ(read_ai_config_file()->model, "hand");
}

TEST_F(SettingsFiles, SyncFirstStartCreatesTheFile) {
  ::setenv("COMPUTERNAME", "pc-first", 1);
  SyncSettings s = load_sync_settings();
  EXPECT_EQ(s.device_name, "pc-first");
  EXPECT_EQ(s.device_key.size(), 36u);
  auto key = Uuid::parse(s.device_key);
  ASSERT_TRUE(key);
  EXPECT_EQ(key->to_string(), s.device_key);  // lower case, hyphenated
  EXPECT_EQ(s.device_key[14], '4');
  EXPECT_EQ(s.interval_minutes, 15u);
  EXPECT_TRUE(s.auto_sync);
  EXPECT_EQ(s.last_sync_at, 0u);
  EXPECT_FALSE(s.signed_in());

  std::string text = read_file(dir_ / "sync.json");
  EXPECT_EQ(text, json::pretty(write_sync_settings_json(s)));
  EXPECT_EQ(text.back(), '}');
  EXPECT_EQ(text.find("\"server\""), 4u);
  EXPECT_EQ(test::temp_files_in(dir_), std::vector<std::string>{});
  // The next start reads it back unchanged.
  EXPECT_EQ(load_sync_settings(), s);

  // Two fresh sets never share a device key.
  EXPECT_NE(default_sync_settings().device_key, default_sync_settings().device_key);
}

TEST_F(SettingsFiles, SyncLoadOfExistingFiles) {
  ::setenv("COMPUTERNAME", "pc-now", 1);
  fs::create_directories(dir_);
  const char* damaged[] = {
      "",
      "  \n ",
      "not json",
      R"({"token":"a","token":"b"})",
      R"({"email":null})",
      R"({"server":"s"} x)",
      R"({"interval_minutes":-1})",
      R"({"last_sync_at":1.5})",
      R"({"auto_sync":"true"})",
      "{\"device_name\":\"\xFF\"}",
      "\xEF\xBB\xBF{}",
  };
  for (const char* text : damaged) {
    SCOPED_TRACE(text);
    write_file(dir_ / "sync.json", text);
    SyncSettings s = load_sync_settings();
    EXPECT_EQ(s.server, "");
    EXPECT_EQ(s.token, "");
    EXPECT_EQ(s.device_key.size(), 36u);
    EXPECT_EQ(s.device_name, "pc-now");
    EXPECT_EQ(read_file(dir_ / "sync.json"), text);  // left as it was
  }

  write_file(dir_ / "sync.json", "{}");
  SyncSettings empty = load_sync_settings();
  EXPECT_EQ(empty.device_key.size(), 36u);
  EXPECT_EQ(empty.device_name, "pc-now");
  EXPECT_EQ(empty.interval_minutes, 15u);
  EXPECT_TRUE(empty.auto_sync);
  EXPECT_EQ(read_file(dir_ / "sync.json"), "{}");  // filled in memory only

  write_file(dir_ / "sync.json",
             R"({"server":"s","token":"t","device_key":"","interval_minutes":5000,"extra":{"a":[]}})");
  SyncSettings s = load_sync_settings();
  EXPECT_EQ(s.interval_minutes, 5000u);
  EXPECT_TRUE(s.signed_in());
  EXPECT_EQ(s.device_key.size(), 36u);
}

// A save that fails part-way leaves sync.json as it was and no temp file.
TEST_F(SettingsFiles, AtomicReplaceNeverLeavesAHalfWrittenFile) {
  SyncSettings old;
  old.server = "old";
  old.device_key = "k";
  ASSERT_TRUE(save_sync_settings(old));
  const std::string before = read_file(dir_ / "sync.json");

  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The file-size limit makes the write stop after 64 bytes.
    struct rlimit lim {64, 64};
    ::signal(SIGXFSZ, SIG_IGN);
    if (::setrlimit(RLIMIT_FSIZE, &lim) != 0) ::_exit(3);
    SyncSettings big;
    big.server = std::string(4096, 's');
    auto r = save_sync_settings(big);
    ::_exit(!r && r.error().message() == os_error_text(EFBIG) ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(read_file(dir_ / "sync.json"), before);
  EXPECT_EQ(test::temp_files_in(dir_), std::vector<std::string>{});

  // A rename that fails leaves the old file too, and removes its temp file.
  fs::remove(dir_ / "sync.json");
  fs::create_directories(dir_ / "sync.json" / "x");
  auto r = save_sync_settings(old);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), os_error_text(EISDIR));
  EXPECT_TRUE(fs::is_directory(dir_ / "sync.json"));
  EXPECT_EQ(test::temp_files_in(dir_), std::vector<std::string>{});
}

// A save whose every new temp is taken before it is locked gives up after a bounded number of tries and
// says what it could not create; sync.json stays as it was.
TEST_F(SettingsFiles, ASaveWhoseTempsKeepGoingGivesUp) {
  SyncSettings old;
  old.server = "old";
  ASSERT_TRUE(save_sync_settings(old));
  const std::string before = read_file(dir_ / "sync.json");
  g_temps_swept = 0;
  g_sweep_new_temps = true;
  SyncSettings next = old;
  next.server = "next";
  auto r = save_sync_settings(next);
  g_sweep_new_temps = false;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "无法创建临时文件（16 次都在写入前被移走）: " + (dir_ / "sync.json").string() + ".tmp-XXXXXX");
  EXPECT_EQ(g_temps_swept, 16);
  EXPECT_EQ(read_file(dir_ / "sync.json"), before);
  EXPECT_EQ(test::temp_files_in(dir_), std::vector<std::string>{});
  EXPECT_TRUE(save_sync_settings(next));
}

TEST_F(SettingsFiles, WritersOfOnePathTakeTurns) {
  fs::path p = dir_ / "turns.json";
  const std::string a(65536, 'a'), b(32768, 'b');
  auto writer = [&](const std::string& text, platform::Replace mode) {
    for (int i = 0; i < 50; ++i) ASSERT_TRUE(platform::write_settings_file(p, text, mode));
  };
  for (auto mode : {platform::Replace::InPlace, platform::Replace::Atomic}) {
    std::thread t1(writer, std::cref(a), mode), t2(writer, std::cref(b), mode);
    t1.join();
    t2.join();
    std::string got = read_file(p);
    EXPECT_TRUE(got == a || got == b) << "mixed content of " << got.size() << " bytes";
  }
}

// Two processes saving one file at once: each save goes through a temp file of its own, so none fails
// and the file is always one writer's whole text.
TEST_F(SettingsFiles, TwoProcessesSavingOneFile) {
  fs::path p = dir_ / "vault.json";
  const std::string a(65536, 'a'), b(32768, 'b');
  auto save_many = [&](const std::string& text) {
    for (int i = 0; i < 100; ++i)
      if (!platform::write_settings_file(p, text, platform::Replace::Atomic)) return false;
    return true;
  };
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) ::_exit(save_many(b) ? 0 : 1);
  EXPECT_TRUE(save_many(a));
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  std::string got = read_file(p);
  EXPECT_TRUE(got == a || got == b) << "mixed content of " << got.size() << " bytes";
  EXPECT_EQ(test::temp_files_in(dir_), std::vector<std::string>{});
}

// The settings lock across processes: a holder keeps others out until the bound, which then refuse with a
// coded error; a holder that is killed lets the waiter in at once.
TEST_F(SettingsFiles, LockAcrossProcesses) {
  fs::path p = dir_ / "sync.json";
  int ready[2], hold[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(hold), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    auto lock = platform::SettingsLock::acquire(p);
    char c = lock ? 'y' : 'n';
    (void)!::write(ready[1], &c, 1);
    (void)!::read(hold[0], &c, 1);  // held until the parent kills this process
    ::_exit(0);
  }
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');
  EXPECT_EQ(mode_of(dir_ / "sync.json.lock"), 0600u);

  auto busy = platform::SettingsLock::acquire(p, std::chrono::milliseconds(300));
  ASSERT_FALSE(busy);
  EXPECT_TRUE(platform::is_settings_busy(busy.error()));
  EXPECT_EQ(busy.error().coded()->code, "SETTINGS_BUSY");

  // The waiter is woken by the holder's end. Missing that wake-up, it would try again only as its bound
  // ran out: it must have the lock well before.
  constexpr auto kBound = std::chrono::seconds(20);
  ::kill(pid, SIGKILL);
  auto start = std::chrono::steady_clock::now();
  auto got = platform::SettingsLock::acquire(p, kBound);
  EXPECT_TRUE(got) << (got ? "" : got.error().message());
  // A promise of an answer to the event: the wait's own bound never fires.
  EXPECT_LT(std::chrono::steady_clock::now() - start, kBound);
  int status = 0;
  ::waitpid(pid, &status, 0);
  for (int fd : {ready[0], ready[1], hold[0], hold[1]}) ::close(fd);

  // Another thread of this process waits for it the same way: the lock is held until that thread is seen
  // waiting (its watch on the lock file is set, after its first try failed), and the release wakes it.
  std::atomic<bool> taken{false};
  std::string refused;
  std::chrono::steady_clock::duration waited{};
  std::thread other([&] {
    auto from = std::chrono::steady_clock::now();
    auto mine = platform::SettingsLock::acquire(p, kBound);
    waited = std::chrono::steady_clock::now() - from;
    if (!mine) refused = mine.error().message();
    taken = static_cast<bool>(mine);
  });
  const bool seen = lock_watched(dir_ / "sync.json.lock", kBound / 2);
  EXPECT_TRUE(seen) << "the other thread never waited";
  EXPECT_FALSE(taken) << "the other thread took a lock that is held";
  got = std::unexpected(Error("released"));
  other.join();
  EXPECT_TRUE(taken) << refused;
  EXPECT_LT(waited, kBound) << "woken only by its bound";
}

// A lock file this user may only read still serves, and still keeps others out; one it cannot open at
// all refuses in words, not with the OS error. Run as root, the checks run as an unprivileged user, for
// whom the modes count.
TEST_F(SettingsFiles, LockFilesThisUserCannotWrite) {
  fs::create_directories(dir_);
  fs::permissions(root_, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  fs::permissions(home_, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  fs::permissions(dir_, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  const fs::path p = dir_ / "known_hosts.json";
  const fs::path lock_file = dir_ / "known_hosts.json.lock";
  write_file(lock_file, "");
  // The child's answer: 0 serves, 1 busy, 2 denied in words, 3 anything else.
  auto as_user = [&]() -> int {
    pid_t pid = ::fork();
    if (pid == 0) {
      if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(4);
      auto l = platform::SettingsLock::acquire(p, std::chrono::milliseconds(200));
      if (l) ::_exit(0);
      if (platform::is_settings_busy(l.error())) ::_exit(1);
      const auto& c = l.error().coded();
      ::_exit(c && c->code == "SETTINGS_LOCK_DENIED" && c->message == platform::kSettingsLockDeniedText ? 2 : 3);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  ::chmod(lock_file.c_str(), 0444);
  EXPECT_EQ(as_user(), 0);
  {
    auto held = platform::SettingsLock::acquire(p);
    ASSERT_TRUE(held);
    EXPECT_EQ(as_user(), 1) << "a read-only lock must still exclude";
  }
  ::chmod(lock_file.c_str(), 0);
  EXPECT_EQ(as_user(), 2);
}

// Temps that saves cut off before their rename left: each goes with the next save of its file (a copy's
// with the next copy), all of them with the sweep at start. A temp that a live save holds stays, and so
// do names that are no temp of ours.
TEST_F(SettingsFiles, LeftTempsGoWithTheNextSave) {
  fs::create_directories(dir_);
  for (const char* n : {"sync.json.tmp-L1veAa", "sync.json.tmp-aB3dE6", "sync.json.tmp-zz", "vault.json.tmp-Q1w2E3",
                        "vault.json.bak-17.tmp-x9Y8z7", "known_hosts.json.tmp-000aaa", "notes.tmp-abcdef.txt"})
    write_file(dir_ / n, "half");
  // A live save's temp, held as its writer holds it.
  int live = ::open((dir_ / "sync.json.tmp-L1veAa").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(live, 0);
  ASSERT_EQ(::flock(live, LOCK_EX), 0);
  write_file(dir_ / "vault.json", "{}");
  using Names = std::vector<std::string>;
  const struct {
    const char* what;
    std::function<void()> act;
    Names gone;
  } steps[] = {
      {"a save of sync.json", [] { EXPECT_TRUE(save_sync_settings(default_sync_settings())); }, {"sync.json.tmp-aB3dE6"}},
      {"a copy of vault.json", [&] { EXPECT_TRUE(keep_vault_backup(dir_ / "vault.json", 1)); },
       {"vault.json.bak-17.tmp-x9Y8z7"}},
      {"a save of vault.json",
       [&] { EXPECT_TRUE(platform::write_settings_file(dir_ / "vault.json", "{}", platform::Replace::Atomic)); },
       {"vault.json.tmp-Q1w2E3"}},
      {"the sweep at start", [&] { EXPECT_EQ(platform::remove_left_temps(dir_), 1u); }, {"known_hosts.json.tmp-000aaa"}},
      {"the live save ends", [&] { ::close(live); platform::remove_left_temps(dir_); }, {"sync.json.tmp-L1veAa"}},
  };
  auto sorted = [](Names v) {
    std::sort(v.begin(), v.end());
    return v;
  };
  Names left = sorted(test::temp_files_in(dir_));
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    s.act();
    for (const auto& g : s.gone) std::erase(left, g);
    EXPECT_EQ(sorted(test::temp_files_in(dir_)), left);
  }
  EXPECT_EQ(left, (Names{"notes.tmp-abcdef.txt", "sync.json.tmp-zz"}));

  // The staged vaults of flows cut off before their end go at start too; a live flow holds its own.
  for (const char* n : {"vault.staged-123.json", "vault.staged-124.json", "vault.staged-x.json"}) write_file(dir_ / n, "{}");
  auto held = platform::FileHold::take(dir_ / "vault.staged-124.json");
  ASSERT_TRUE(held);
  remove_left_staged_vaults(dir_);
  EXPECT_FALSE(fs::exists(dir_ / "vault.staged-123.json"));
  EXPECT_TRUE(fs::exists(dir_ / "vault.staged-124.json"));
  EXPECT_TRUE(fs::exists(dir_ / "vault.staged-x.json"));
}

TEST_F(SettingsFiles, DeviceNameAndFingerprint) {
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  const std::string own = host[0] ? host : "";
  const struct {
    const char* computer;  // nullptr: unset
    const char* hostname;
    std::string name;
  } cases[] = {
      {"pc-a", "h-b", "pc-a"},
      {nullptr, "h-b", "h-b"},
      {"", "h-b", ""},            // set but empty
      {"\xFF", "h-b", "h-b"},     // not valid text
      {nullptr, nullptr, own.empty() ? "unknown-device" : own},
  };
  std::string guid;
  {
    std::ifstream in("/etc/machine-id");
    std::getline(in, guid);
    while (!guid.empty() && isspace(static_cast<unsigned char>(guid.back()))) guid.pop_back();
  }
  auto sha = [](const std::string& s) {
    unsigned char md[32];
    unsigned int len = 0;
    EVP_Digest(s.data(), s.size(), md, &len, EVP_sha256(), nullptr);
    std::string hex;
    char b[3];
    for (unsigned i = 0; i < len; ++i) {
      std::snprintf(b, sizeof b, "%02x", md[i]);
      hex += b;
    }
    return hex;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.computer ? ::setenv("COMPUTERNAME", c.computer, 1) : ::unsetenv("COMPUTERNAME");
    c.hostname ? ::setenv("HOSTNAME", c.hostname, 1) : ::unsetenv("HOSTNAME");
    EXPECT_EQ(device_name(), c.name);
    std::string fp_name = c.name == "unknown-device" ? "unknown" : c.name;
    std::string fp = device_fingerprint();
    EXPECT_EQ(fp, sha(guid + "|" + fp_name + "|windows"));
    EXPECT_EQ(fp.size(), 64u);
    EXPECT_EQ(fp.find_first_not_of("0123456789abcdef"), std::string::npos);
  }
}
