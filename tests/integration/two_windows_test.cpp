// Two windows of the program on one settings folder: each is a real test host (the whole backend in its own
// process) on one HOME, driven over loopback as its page would. Nothing either saves may be lost or torn.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <sstream>
#include <thread>

#include "../support/fake_sync.hpp"
#include "../support/temp_home.hpp"
#include "json/json.hpp"
#include "ssh/known_hosts.hpp"
#include "sync/settings.hpp"
#include "vault/vault.hpp"
#include "vault/backup.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// One window: the test host on the HOME of the test, on a port of its own choosing.
class Window {
 public:
  // `sync`, when given, is the fake service the window's sync talks to.
  explicit Window(const test::FakeSync* sync = nullptr) {
    std::vector<std::string> args{CORVANE_BINARY_DIR "/corvane-testhost", "--port", "0"};
    if (sync) args.insert(args.end(), {"--sync-url", sync->url(), "--sync-ca", sync->ca(), "--hosts-file", sync->hosts_file()});
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
      ::dup2(out[1], STDOUT_FILENO);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(out[1]);
    // The host names its port once it listens; its first line is all the test waits for.
    std::string line;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(out[0]);
    if (!line.starts_with("listening on ")) throw std::runtime_error("test host did not start: " + line);
    port_ = std::stoi(line.substr(13));
  }
  ~Window() {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  // {"ok": bool, "value" | "error": ...} as the page gets it.
  Json invoke(const std::string& cmd, const Json& args = Json::object()) const {
    httplib::Client cli("127.0.0.1", port_);
    cli.set_read_timeout(std::chrono::minutes(5));  // a derivation beside busy loops
    auto r = cli.Post("/invoke/" + cmd, args.dump(), "application/json");
    if (!r) return Json{{"ok", false}, {"error", "no reply: " + httplib::to_string(r.error())}};
    return Json::parse(r->body);
  }
  Json ok(const std::string& cmd, const Json& args = Json::object()) const {
    Json r = invoke(cmd, args);
    EXPECT_TRUE(r["ok"].get<bool>()) << cmd << " " << args.dump() << ": " << r.dump();
    return r["ok"].get<bool>() ? r["value"] : Json();
  }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

Json server(const std::string& label) {
  return Json{{"label", label}, {"host", label + ".example"}, {"port", 22}, {"username", "u"}, {"authKind", "password"},
              {"secret", "s"}};
}

// label -> group ("" for none) of a window's list.
std::map<std::string, std::string> catalogue(const Window& w) {
  std::map<std::string, std::string> out;
  for (const auto& e : w.ok("vault_list")) out[e["label"]] = e["group"].is_null() ? "" : e["group"].get<std::string>();
  return out;
}

std::string id_of(const Window& w, const std::string& label) {
  for (const auto& e : w.ok("vault_list"))
    if (e["label"] == label) return e["id"];
  ADD_FAILURE() << label << " is not listed";
  return "";
}

struct TwoWindows : ::testing::Test {
  using Catalogue = std::map<std::string, std::string>;
  test::TempHome home;
  fs::path vault_path() const { return home.settings() / "vault.json"; }
  // What a later start of the program finds.
  std::map<std::string, std::string> next_start() const {
    Window later;
    later.ok("vault_unlock", {{"master", "pw"}});
    return catalogue(later);
  }
};

// Interleaved edits: every step starts from what the other window saved, and a later start sees it all.
TEST_F(TwoWindows, InterleavedChangesKeepEachOthersWork) {
  Window a, b;
  a.ok("vault_create", {{"master", "pw"}});
  b.ok("vault_unlock", {{"master", "pw"}});
  EXPECT_EQ(a.ok("vault_outside_changes"), 0);

  struct Step {
    const char* what;
    std::function<void()> act;
    Catalogue after;  // what both windows list, and the file holds, after the step
  };
  const Step steps[] = {
      {"each adds one", [&] { a.ok("vault_add", server("alpha")); b.ok("vault_add", server("beta")); },
       {{"alpha", ""}, {"beta", ""}}},
      {"B edits what A added after B unlocked",
       [&] {
         Json e = server("alpha2");
         e["entryId"] = id_of(a, "alpha");
         e["group"] = "prod";
         b.ok("vault_update", e);
       },
       {{"alpha2", "prod"}, {"beta", ""}}},
      {"A moves what B added", [&] { a.ok("vault_entry_move", {{"entryId", id_of(b, "beta")}, {"group", "dev"}}); },
       {{"alpha2", "prod"}, {"beta", "dev"}}},
      {"A removes, then B saves: nothing comes back",
       [&] {
         a.ok("vault_remove", {{"entryId", id_of(a, "alpha2")}});
         b.ok("vault_add", server("gamma"));
       },
       {{"beta", "dev"}, {"gamma", ""}}},
      {"B removes what A then edits: the edit is refused, not revived",
       [&] {
         std::string gamma = id_of(a, "gamma");
         b.ok("vault_remove", {{"entryId", gamma}});
         Json e = server("gamma2");
         e["entryId"] = gamma;
         Json r = a.invoke("vault_update", e);
         EXPECT_FALSE(r["ok"].get<bool>());
         EXPECT_EQ(r["error"], "条目不存在: " + gamma);
       },
       {{"beta", "dev"}}},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    s.act();
    EXPECT_EQ(catalogue(a), s.after);
    EXPECT_EQ(catalogue(b), s.after);
  }
  // A took in B's saves; the count moves only for those.
  EXPECT_GT(a.ok("vault_outside_changes").get<int>(), 0);
  Json before = a.ok("vault_outside_changes");
  a.ok("vault_add", server("delta"));
  EXPECT_EQ(a.ok("vault_outside_changes"), before);
  EXPECT_EQ(next_start(), (Catalogue{{"beta", "dev"}, {"delta", ""}}));

  // The appearance profile set in one window is what the other reads.
  Json profile = a.ok("vault_profile_get");
  profile["groups"] = Json::array({Json{{"path", "ops"}, {"color", nullptr}}});
  b.ok("vault_profile_set", {{"profile", profile}});
  EXPECT_EQ(a.ok("vault_profile_get")["groups"], profile["groups"]);
}

// Both windows saving as fast as they can: no save fails, the file always parses, every server stays.
TEST_F(TwoWindows, SimultaneousBurstsLoseNothing) {
  Window a, b;
  a.ok("vault_create", {{"master", "pw"}});
  b.ok("vault_unlock", {{"master", "pw"}});
  constexpr int kEach = 40;
  auto burst = [](const Window& w, std::string prefix) {
    std::vector<std::string> failures;
    for (int i = 0; i < kEach; ++i) {
      Json r = w.invoke("vault_add", server(prefix + std::to_string(i)));
      if (!r["ok"].get<bool>()) failures.push_back(r.dump());
    }
    return failures;
  };
  auto fa = std::async(std::launch::async, burst, std::cref(a), "a");
  auto fb = std::async(std::launch::async, burst, std::cref(b), "b");
  // Meanwhile the file is read as another start would: always whole.
  bool done = false;
  int reads = 0;
  while (!done) {
    done = fa.wait_for(std::chrono::seconds(0)) == std::future_status::ready &&
           fb.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    std::string text = slurp(vault_path());
    EXPECT_TRUE(parse_vault_file(text)) << "torn vault.json of " << text.size() << " bytes";
    ++reads;
  }
  EXPECT_EQ(fa.get(), std::vector<std::string>{});
  EXPECT_EQ(fb.get(), std::vector<std::string>{});
  EXPECT_EQ(a.ok("vault_list").size(), 2u * kEach);
  EXPECT_EQ(b.ok("vault_list").size(), 2u * kEach);
  EXPECT_EQ(next_start().size(), 2u * kEach);
  std::set<std::string> left;
  for (const auto& e : fs::directory_iterator(home.settings()))
    if (e.path().filename().string().find(".tmp-") != std::string::npos) left.insert(e.path().filename());
  EXPECT_EQ(left, std::set<std::string>{});
  RecordProperty("reads", reads);
}

// The vault re-made under other keys in one window: the other writes nothing more and says why.
TEST_F(TwoWindows, AVaultReKeyedElsewhereIsNeverOverwritten) {
  Window a, b;
  a.ok("vault_create", {{"master", "pw"}});
  a.ok("vault_add", server("alpha"));
  b.ok("vault_unlock", {{"master", "pw"}});
  b.ok("vault_create", {{"master", "other"}});
  b.ok("vault_add", server("beta"));
  const std::string on_disk = slurp(vault_path());

  const struct {
    const char* cmd;
    Json args;
  } refused[] = {
      {"vault_add", server("gamma")},
      {"vault_list", Json::object()},
      {"vault_remove", {{"entryId", "00000000-0000-4000-8000-000000000001"}}},
      {"vault_profile_get", Json::object()},
      {"vault_outside_changes", Json::object()},
  };
  for (const auto& c : refused) {
    Json r = a.invoke(c.cmd, c.args);
    EXPECT_FALSE(r["ok"].get<bool>()) << c.cmd;
    EXPECT_EQ(r["error"], kVaultChangedText) << c.cmd;
  }
  EXPECT_EQ(slurp(vault_path()), on_disk);
  // Locked and unlocked again, the window opens the file as it now is.
  a.ok("vault_lock");
  EXPECT_FALSE(a.invoke("vault_unlock", {{"master", "pw"}})["ok"].get<bool>());
  a.ok("vault_unlock", {{"master", "other"}});
  EXPECT_EQ(catalogue(a), (std::map<std::string, std::string>{{"beta", ""}}));
}

// sync.json: a window writes only the fields its command changes; the device key stays the first one written.
TEST_F(TwoWindows, SyncSettingsKeepTheOtherWindowsSignIn) {
  std::string key;
  {
    // Two windows starting at once on a folder with no sync.json agree on one device key.
    Window a, b;
    key = read_sync_settings_json(slurp(home.settings() / "sync.json")).value().device_key;
    a.ok("sync_settings_set", {{"intervalMinutes", 20}, {"autoSync", true}});
    b.ok("sync_settings_set", {{"intervalMinutes", 25}, {"autoSync", true}});
    EXPECT_EQ(read_sync_settings_json(slurp(home.settings() / "sync.json")).value().device_key, key);
  }
  Window b;
  // Window A (this process) signs in after B started; B knows nothing of it.
  SyncSettings a = load_sync_settings();
  EXPECT_EQ(a.device_key, key);
  ASSERT_TRUE(update_sync_settings(a, [](SyncSettings& s) {
    s.server = "https://sync.test";
    s.email = "a@example.com";
    s.token = "token-a";
  }));
  b.ok("sync_settings_set", {{"intervalMinutes", 30}, {"autoSync", false}});
  SyncSettings disk = read_sync_settings_json(slurp(home.settings() / "sync.json")).value();
  EXPECT_EQ(disk.token, "token-a");
  EXPECT_EQ(disk.email, "a@example.com");
  EXPECT_EQ(disk.interval_minutes, 30u);
  EXPECT_FALSE(disk.auto_sync);
  EXPECT_EQ(disk.device_key, key);
  // A's sign-out is not undone by B's next change either.
  ASSERT_TRUE(update_sync_settings(a, [](SyncSettings& s) { s.token.clear(); }));
  b.ok("sync_settings_set", {{"intervalMinutes", 35}, {"autoSync", true}});
  disk = read_sync_settings_json(slurp(home.settings() / "sync.json")).value();
  EXPECT_EQ(disk.token, "");
  EXPECT_EQ(disk.interval_minutes, 35u);
  EXPECT_EQ(disk.device_key, key);
  // A window that started under A's first sign-in signs out of it: A's newer sign-in stays.
  ASSERT_TRUE(update_sync_settings(a, [](SyncSettings& s) { s.token = "token-1"; }));
  Window c;
  ASSERT_TRUE(update_sync_settings(a, [](SyncSettings& s) { s.token = "token-2"; }));
  c.ok("sync_logout");
  EXPECT_EQ(read_sync_settings_json(slurp(home.settings() / "sync.json")).value().token, "token-2");
}

// known_hosts.json: two processes trusting new hosts at once keep every pin.
TEST_F(TwoWindows, KnownHostsKeepBothWindowsPins) {
  auto path = known_hosts_path().value();
  auto trust = [&](const std::string& prefix) {
    bool all = true;
    for (int i = 0; i < 30; ++i) {
      auto store = load_known_hosts(path);
      std::string blob = prefix + std::to_string(i);
      auto v = verify_host_key(prefix + std::to_string(i), 22, **store, HostKeyPolicy::TrustOnFirstUse,
                               std::span(reinterpret_cast<const uint8_t*>(blob.data()), blob.size()));
      all = all && v.accepted();
    }
    return all;
  };
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) ::_exit(trust("b") ? 0 : 1);
  EXPECT_TRUE(trust("a"));
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  auto pins = parse_known_hosts(slurp(path));
  ASSERT_TRUE(pins);
  EXPECT_EQ(pins->entries.size(), 60u);
}

// A create form shown while there was no vault, sent after another window made one: refused, and the other
// window's vault stays as it was.
TEST_F(TwoWindows, ACreationAskedForOnlyWhileThereIsNoVaultLeavesTheOthers) {
  Window a, b;
  b.ok("vault_exists");
  a.ok("vault_create", {{"master", "pw"}, {"onlyIfAbsent", true}});
  a.ok("vault_add", server("alpha"));
  const std::string on_disk = slurp(vault_path());
  Json r = b.invoke("vault_create", {{"master", "other pw"}, {"onlyIfAbsent", true}});
  EXPECT_FALSE(r["ok"].get<bool>());
  EXPECT_EQ(r["error"], kVaultExistsText);
  EXPECT_EQ(slurp(vault_path()), on_disk);
  EXPECT_FALSE(b.ok("vault_status").get<bool>());
  b.ok("vault_unlock", {{"master", "pw"}});
  EXPECT_EQ(catalogue(b), (std::map<std::string, std::string>{{"alpha", ""}}));
}

// The flows of the sync service that replace vault.json whole, while the other window saves during their
// network waits. The fake holds one request of the flow until the save is made.
struct TwoWindowsWithSync : TwoWindows {
  test::FakeSync fake;
  const std::string email = "u@example.com";
  void SetUp() override {
    ASSERT_TRUE(fake.ok());
    fake.control("POST", "/_fake/config", {{"cooldown_ms", 0}});
  }
  std::string code(const Window& w, const std::string& purpose) {
    Json r = w.ok("sync_send_code", {{"email", email}, {"purpose", purpose}, {"captchaId", ""}, {"x", 0}, {"y", 0}});
    return r["dev_code"].is_string() ? r["dev_code"].get<std::string>() : "";
  }
  // Holds the next request to `path` until released, and waits until the flow has sent it.
  void hold(const std::string& method, const std::string& path) {
    fake.control("POST", "/_fake/script", {{"method", method}, {"path", path}, {"pass", true}, {"hold", "flow"}});
  }
  bool sent(const std::string& method, const std::string& path) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (std::chrono::steady_clock::now() < end) {
      if (!fake.requests(method, path).empty()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  void release() { fake.control("POST", "/_fake/release", {{"name", "flow"}}); }
  static std::set<std::string> labels_in(const fs::path& file, const std::string& master) {
    auto v = unlock_vault_file(file, master);
    EXPECT_TRUE(v) << file << ": " << (v ? "" : v.error().message());
    std::set<std::string> out;
    if (!v) return out;
    for (const auto& e : v->file.entries)
      if (auto h = decrypt_host(*v, e)) out.insert(h->label);
    return out;
  }
};

// A sign-in from a new device that merges: the other window's save made while the service signs it in is
// merged with the cloud copy, not replaced by a merge of the file as it stood before.
TEST_F(TwoWindowsWithSync, AMergingSignInKeepsASaveMadeDuringIt) {
  Window a(&fake), c(&fake);
  a.ok("vault_create", {{"master", "pw"}});
  a.ok("vault_add", server("alpha"));
  a.ok("vault_add", server("cloudy"));
  auto file = load_vault_file(vault_path());
  ASSERT_TRUE(file);
  fake.control("POST", "/_fake/account", {{"email", email}, {"verifier", file->verifier}});
  fake.put_cloud(email, vault_file_to_compact(*file));
  a.ok("vault_remove", {{"entryId", id_of(a, "cloudy")}});  // the cloud copy brings it back

  hold("POST", "/api/auth/login");
  auto signed_in = std::async(std::launch::async, [&] {
    return c.invoke("sync_login_new_device",
                    {{"email", email}, {"emailCode", code(c, "recover")}, {"masterPassword", "pw"}, {"syncMode", "merge"}});
  });
  ASSERT_TRUE(sent("POST", "/api/auth/login"));
  a.ok("vault_add", server("beta"));
  release();
  Json r = signed_in.get();
  ASSERT_TRUE(r["ok"].get<bool>()) << r.dump();
  EXPECT_EQ(r["value"]["sync_mode_used"], "merge");
  EXPECT_EQ(r["value"]["merge_report"]["applied_remote"], 1);
  const Catalogue all{{"alpha", ""}, {"beta", ""}, {"cloudy", ""}};
  EXPECT_EQ(catalogue(c), all);
  EXPECT_EQ(catalogue(a), all);
  EXPECT_EQ(next_start(), all);
  // What the merge replaced is kept, the other window's save in it.
  ASSERT_TRUE(r["value"]["backup_path"].is_string());
  EXPECT_EQ(labels_in(r["value"]["backup_path"].get<std::string>(), "pw"), (std::set<std::string>{"alpha", "beta"}));
}

// A password recovery replaces vault.json on purpose; a save the other window made while the cloud took the
// new copy is in the copy kept of the file it replaced.
TEST_F(TwoWindowsWithSync, ARecoveryKeepsTheFileItReplaces) {
  Window a(&fake), c(&fake);
  a.ok("vault_create", {{"master", "pw"}});
  a.ok("vault_add", server("alpha"));
  Json reg = a.ok("sync_register", {{"email", email}, {"emailCode", code(a, "register")}});
  ASSERT_TRUE(reg["recovery_code"].is_string()) << reg.dump();
  ASSERT_EQ(reg["recovery_pushed"], true) << reg.dump();

  hold("PUT", "/api/recover/vault");
  auto recovered = std::async(std::launch::async, [&] {
    return c.invoke("vault_recovery_start", {{"email", email}, {"emailCode", code(c, "recover")},
                                             {"recoveryCode", reg["recovery_code"]}, {"newMaster", "new master pw"}});
  });
  ASSERT_TRUE(sent("PUT", "/api/recover/vault"));
  a.ok("vault_add", server("beta"));
  release();
  Json r = recovered.get();
  ASSERT_TRUE(r["ok"].get<bool>()) << r.dump();
  EXPECT_EQ(catalogue(c), (Catalogue{{"alpha", ""}}));
  EXPECT_EQ(labels_in(vault_path(), "new master pw"), (std::set<std::string>{"alpha"}));
  ASSERT_TRUE(r["value"]["backup_path"].is_string()) << r.dump();
  EXPECT_EQ(labels_in(r["value"]["backup_path"].get<std::string>(), "pw"), (std::set<std::string>{"alpha", "beta"}));
}

}  // namespace
}  // namespace corvane
