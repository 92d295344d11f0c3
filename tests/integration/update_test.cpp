// The update commands against a loopback HTTPS manifest server with a per-run CA and a per-run minisign key:
// offers, installs with progress, refusals that leave the executable byte-identical, and the service's
// update check.
#include <httplib.h>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include "../support/fake_shell.hpp"
#include "../support/minisign_key.hpp"
#include "../support/test_tls.hpp"
#include "update/updater.hpp"

namespace corvane {
namespace {

using namespace std::chrono_literals;

// The manifest and the payloads, served over TLS on a free loopback port.
class UpdateServer {
 public:
  // Each route reads the shared fields under mu_ and copies what it needs, so a test may call
  // set() while a download is being served.
  explicit UpdateServer(const test::TestTls& tls) : srv_(tls.cert.c_str(), tls.key.c_str()) {
    srv_.Get("/api/update/manifest", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lk(mu_);
      res.status = manifest_status;
      res.set_content(manifest, "application/json");
    });
    // Sends the payload in one piece with a declared length, so the installer gets a known total.
    srv_.Get("/dl/sized", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lk(mu_);
      res.set_content(payload, "application/octet-stream");
    });
    // The payload is copied under the lock into a local, and the provider lambda owns its own
    // copy, so a later set() cannot change a download already under way.
    srv_.Get("/dl/chunked", [this](const httplib::Request&, httplib::Response& res) {
      std::string body;
      {
        std::lock_guard lk(mu_);
        body = payload;
      }
      // With a chunked provider no length is declared, so progress events carry a null total.
      res.set_chunked_content_provider("application/octet-stream", [body](size_t offset, httplib::DataSink& sink) {
        if (offset >= body.size()) {
          sink.done();
          return true;
        }
        // Writes at most 100000 bytes per call. A 3 MiB payload of 3145748 bytes therefore goes
        // out in 32 writes, which gives the installer several progress steps.
        size_t n = std::min<size_t>(100000, body.size() - offset);
        sink.write(body.data() + offset, n);
        return true;
      });
    });
    // The same bytes, slowly: an install that is still running while a test does something else.
    srv_.Get("/dl/slow", [this](const httplib::Request&, httplib::Response& res) {
      std::string body;
      {
        std::lock_guard lk(mu_);
        body = payload;
      }
      // The length is declared up front, but each call sleeps 100ms before it writes 100000 bytes.
      // A payload of about 2 MiB takes some 21 calls, so about two seconds.
      res.set_content_provider(body.size(), "application/octet-stream",
                               [body](size_t offset, size_t, httplib::DataSink& sink) {
                                 std::this_thread::sleep_for(100ms);
                                 sink.write(body.data() + offset, std::min<size_t>(100000, body.size() - offset));
                                 return true;
                               });
    });
    // Headers (a declared length) and then nothing more, after `sent` bytes: a download that stalls.
    for (auto [path, sent] : {std::pair{"/dl/stall", size_t{1000}}, std::pair{"/dl/silent", size_t{0}}}) {
      // `stalled` counts the requests that reached a stalling route, so a test can see the
      // download was asked for before it acts.
      srv_.Get(path, [this, sent](const httplib::Request&, httplib::Response& res) {
        ++stalled;
        res.set_content_provider(1 << 20, "application/octet-stream",
                                 [this, sent](size_t offset, size_t, httplib::DataSink& sink) {
                                   // Only the first call, at offset 0, writes the `sent` filler
                                   // bytes. Every later call, and the first call for /dl/silent
                                   // where `sent` is 0, only waits.
                                   if (offset == 0 && sent > 0) return sink.write(std::string(sent, '#').data(), sent);
                                   // Waits up to 1200 × 50ms, which is a minute, but stops early
                                   // once stopping_ is set. Returning false then aborts the
                                   // response short of its declared megabyte.
                                   for (int i = 0; i < 1200 && !stopping_; ++i) std::this_thread::sleep_for(50ms);
                                   return false;
                                 });
      });
    }
    srv_.Get("/api/update/check", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lk(mu_);
      // With no '?', find gives npos and npos + 1 wraps to 0, so the whole target is stored.
      check_query = req.target.substr(req.target.find('?') + 1);
      check_auth = req.get_header_value("Authorization");
      res.status = check_status;
      res.set_content(check_body, "application/json");
    });
    // Port 0 is avoided: httplib picks a free loopback port and returns it. base() builds every
    // URL from that port.
    port_ = srv_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { srv_.listen_after_bind(); });
    // Polls for up to 200 × 10ms before the constructor returns, so the first request of a test
    // finds the server listening.
    for (int i = 0; i < 200 && !srv_.is_running(); ++i) std::this_thread::sleep_for(10ms);
  }
  // stopping_ is set before stop() so that any stalled provider leaves its wait loop. Without it,
  // join could wait up to a minute for a hung /dl/stall or /dl/silent response.
  ~UpdateServer() {
    stopping_ = true;
    srv_.stop();
    thread_.join();
  }
  std::string base() const { return "https://127.0.0.1:" + std::to_string(port_); }

  // The manifest and payload are replaced together under one lock, so no request sees a new
  // manifest with an old payload. When the payload is left out, it becomes empty.
  void set(std::string m, std::string p = {}) {
    std::lock_guard lk(mu_);
    manifest = std::move(m);
    payload = std::move(p);
  }

  // These fields are public so tests can set what each route answers and read what
  // /api/update/check was last sent.
  std::mutex mu_;
  std::string manifest = "{}";
  int manifest_status = 200;
  std::string payload;
  std::string check_body = "{}";
  int check_status = 200;
  std::string check_query, check_auth;
  std::atomic<int> stalled{0};

 private:
  std::atomic<bool> stopping_{false};
  httplib::SSLServer srv_;
  int port_ = 0;
  std::thread thread_;
};

// `extra` is spliced in just before the final brace. `{"a":1}` with extra `"b":2` becomes
// `{"a":1,"b":2}`.
std::string manifest_json(const std::string& version, const std::string& url, const std::string& sig,
                          const std::string& extra = "") {
  Json m = {{"version", version}, {"notes", "修复若干问题\nline two"}, {"pub_date", "2025-03-01T08:05:00Z"},
            {"platforms", {{"linux-x86_64", {{"url", url}, {"signature", sig}}}}}};
  std::string s = m.dump();
  if (!extra.empty()) s.insert(s.size() - 1, "," + extra);
  return s;
}

// How a release is signed: the trusted comment names the version it is.
std::string release_sig(const test::MinisignKey& key, const std::string& payload, const std::string& version) {
  // The installer compares the version in this trusted comment with the version the manifest
  // offers, so a release signed for one version cannot be installed as another.
  return key.sign(payload, false, "timestamp:1767225600 file:corvane version:" + version);
}

class UpdateCommands : public ::testing::Test {
 protected:
  // The TLS material and both keys are made once and shared by every test in the suite. other_ is
  // a valid key that the app is never told to trust.
  static void SetUpTestSuite() {
    tls_ = new test::TestTls;
    key_ = new test::MinisignKey;
    other_ = new test::MinisignKey;
  }
  static void TearDownTestSuite() {
    delete tls_;
    delete key_;
    delete other_;
  }

  // A failed ASSERT here skips the test body. Every test gets a fresh server and a fresh temporary
  // folder holding only the executable, so files_in_dir() starts at 1.
  void SetUp() override {
    ASSERT_TRUE(tls_->ok && key_->ok && other_->ok);
    server = std::make_unique<UpdateServer>(*tls_);
    char tmpl[] = "/tmp/corvane-update-XXXXXX";
    dir = mkdtemp(tmpl);
    exe = dir / "corvane";
    test::spit(exe, old_program);
    ::chmod(exe.c_str(), 0755);
    // The manifest URL comes from sync_endpoint, so pointing it at the server and its per-run CA
    // sends every check there. update_target makes installs replace the temporary executable.
    app = std::make_unique<App>(shell);
    app->sync_endpoint.base_url = server->base();
    app->sync_endpoint.ca_file = tls_->ca_cert.string();
    app->update_public_key = key_->public_key();
    app->update_target = exe;
  }
  // Teardown runs in reverse of setup: the app first, then the server, then the folder with
  // anything left in it.
  void TearDown() override {
    app.reset();
    server.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  // A count of 1 means only the executable. A download in progress shows up as a second file
  // beside it.
  size_t files_in_dir() const { return static_cast<size_t>(std::distance(std::filesystem::directory_iterator(dir), {})); }

  // Events come from the app's threads, so they are read under the fake shell's mutex.
  std::vector<Json> progress() {
    std::lock_guard lk(shell.mu);
    std::vector<Json> out;
    for (auto& e : shell.events)
      if (e.name == "update-progress") out.push_back(e.payload);
    return out;
  }

  static test::TestTls* tls_;
  static test::MinisignKey* key_;
  static test::MinisignKey* other_;
  const std::string old_program = "#!/bin/sh\necho old\n";
  test::FakeShell shell;
  std::unique_ptr<UpdateServer> server;
  std::unique_ptr<App> app;
  std::filesystem::path dir, exe;
};
test::TestTls* UpdateCommands::tls_ = nullptr;
test::MinisignKey* UpdateCommands::key_ = nullptr;
test::MinisignKey* UpdateCommands::other_ = nullptr;

// An offer passes the manifest notes on as the body and gives the publication date in its own
// format. current_version is the running version, 0.1.2.
TEST_F(UpdateCommands, CheckDescribesAnOfferOrNone) {
  server->set(manifest_json("0.2.0", server->base() + "/dl/sized", "sig"));
  auto r = test::call(*app, "updater_check");
  ASSERT_TRUE(r.ok) << r.value.dump();
  EXPECT_EQ(r.value.dump(), Json({{"available", true}, {"version", "0.2.0"}, {"body", "修复若干问题\nline two"},
                                  {"date", "2025-03-01 8:05:00.0 +00:00:00"}, {"current_version", "0.1.2"}})
                                .dump());

  const Json none = {{"available", false}, {"version", ""}, {"body", ""}, {"date", ""}, {"current_version", "0.1.2"}};
  // Each of these gives no offer: the same version, an older one, a pre-release of the running
  // version, no entry for this platform, and no platforms at all.
  for (const std::string& m : {manifest_json("0.1.2", "https://x", "s"),  // the running version
                               manifest_json("0.1.1", "https://x", "s"),  // older
                               manifest_json("0.1.2-rc.1", "https://x", "s"),
                               std::string(R"({"version":"0.2.0","platforms":{"windows-x86_64":{"url":"u","signature":"s"}}})"),
                               std::string(R"({"version":"0.2.0"})")}) {
    server->set(m);
    auto n = test::call(*app, "updater_check");
    ASSERT_TRUE(n.ok) << m;
    EXPECT_EQ(n.value, none) << m;
  }

  // A check that fails says why, never "up to date"; the line on the standard error stream stays.
  struct Failed {
    std::string manifest;
    int status;
    std::string error;  // its start
  };
  // Only the start of each message is compared, because the rest is the parser's own wording.
  const Failed failed[] = {
      {R"({"version":"0.2.0","notes":null})", 200, "检查更新失败: 更新清单无效: "},
      {R"({"version":"0.2.0","version":"0.3.0"})", 200, "检查更新失败: 更新清单无效: "},
      {"not json", 200, "检查更新失败: 更新清单无效: "},
      {"", 200, "检查更新失败: 更新清单无效: "},
      {manifest_json("0.2.0", "https://x", "s"), 500, "检查更新失败: 获取更新清单失败: 服务器返回 500"},
  };
  for (const auto& f : failed) {
    server->set(f.manifest);
    server->manifest_status = f.status;
    // Every failed check is also written to the standard error stream as exactly one line,
    // prefixed with "[updater] ".
    testing::internal::CaptureStderr();
    auto n = test::call(*app, "updater_check");
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_FALSE(n.ok) << f.manifest;
    EXPECT_TRUE(n.value.get<std::string>().starts_with(f.error)) << f.manifest << " / " << n.value;
    EXPECT_EQ(err, "[updater] " + n.value.get<std::string>() + "\n") << f.manifest;
  }
  // The status is reset first. Port 1 on loopback has no listener, so the fetch itself fails.
  server->manifest_status = 200;
  app->sync_endpoint.base_url = "https://127.0.0.1:1";
  auto u = test::call(*app, "updater_check");
  EXPECT_FALSE(u.ok);
  EXPECT_TRUE(u.value.get<std::string>().starts_with("检查更新失败: 获取更新清单失败: ")) << u.value;

  // Only a set-up failure rejects.
  app->update_public_key = "garbage";
  auto bad = test::call(*app, "updater_check");
  EXPECT_FALSE(bad.ok);
  EXPECT_TRUE(bad.value.get<std::string>().starts_with("updater 初始化失败: 更新公钥无效")) << bad.value;
  // No check, failed or not, asks the shell to restart.
  EXPECT_EQ(shell.restarts, 0);
}

TEST_F(UpdateCommands, GoodUpdateInstallsReportsProgressAndRestarts) {
  // The install is run once with a declared length and once with a chunked body. The executable
  // and the events are reset between the two runs.
  for (std::string path : {"/dl/sized", "/dl/chunked"}) {
    test::spit(exe, old_program);
    shell.events.clear();
    // The payload is over 3 MiB, so both routes deliver it in many pieces and progress is reported
    // at least twice.
    std::string payload = "#!/bin/sh\necho new\n" + std::string(3 << 20, '#') + "\n";
    server->set(manifest_json("0.2.0", server->base() + path, release_sig(*key_, payload, "0.2.0")), payload);
    auto r = test::call(*app, "updater_download_install");
    ASSERT_TRUE(r.ok) << path << ": " << r.value.dump();
    // A successful install resolves to null. The executable now holds the payload and keeps its
    // 0755 mode.
    EXPECT_EQ(r.value, nullptr);
    EXPECT_EQ(test::slurp(exe), payload) << path;
    struct stat sb {};
    ASSERT_EQ(::stat(exe.c_str(), &sb), 0);
    EXPECT_EQ(sb.st_mode & 0777, 0755u);
    EXPECT_EQ(files_in_dir(), 1u) << "no temporary file is left behind";

    auto events = progress();
    ASSERT_GE(events.size(), 2u) << path;
    uint64_t last = 0;
    for (auto& e : events) {
      // The downloaded count rises with every event and ends at the payload size. The total is
      // that size only when the server declared a length.
      EXPECT_GT(e["downloaded"].get<uint64_t>(), last);
      last = e["downloaded"].get<uint64_t>();
      if (path == "/dl/sized") EXPECT_EQ(e["total"], payload.size());
      else EXPECT_TRUE(e["total"].is_null()) << e.dump();
    }
    EXPECT_EQ(last, payload.size());
  }
  // Each of the two installs asks the shell for one restart.
  EXPECT_EQ(shell.wait_restarts(2), 2);
}

TEST_F(UpdateCommands, RefusedUpdatesLeaveTheExecutableByteIdentical) {
  const std::string payload = "#!/bin/sh\necho new\n";
  const std::string good_sig = release_sig(*key_, payload, "0.2.0");
  // A genuine older release (signed with the real key) offered as 0.2.0, as signed and with its comment
  // rewritten to the offered version.
  const std::string old_release = release_sig(*key_, payload, "0.1.1");
  std::string rewritten = old_release;
  // 13 is the length of "version:0.1.1". The comment is edited without re-signing, so the
  // signature over the trusted comment no longer matches.
  rewritten.replace(rewritten.find("version:0.1.1"), 13, "version:0.2.0");
  std::string changed_comment = good_sig;
  // 11 is the length of "timestamp:1". Only the comment changes; the payload signature still
  // holds.
  changed_comment.replace(changed_comment.find("timestamp:1"), 11, "timestamp:2");
  std::string tampered = payload;
  // Byte 12 is the 'h' of "echo", so a single byte differs from what was signed.
  tampered[12] = 'X';
  const std::string sized = server->base() + "/dl/sized";
  const std::string rollback = "下载安装失败: 签名的版本 0.1.1 与更新版本 0.2.0 不符，拒绝安装";

  struct Case {
    std::string name, version, url, sig, served, error;
  };
  // Each case serves its own manifest and body. The "older version" and "same version" cases fail
  // at the offer stage, so their message has no install prefix.
  const Case cases[] = {
      {"tampered payload", "0.2.0", sized, good_sig, tampered, "下载安装失败: 签名校验失败"},
      {"legacy, tampered", "0.2.0", sized, key_->sign(payload, true, "version:0.2.0"), tampered,
       "下载安装失败: 签名校验失败"},
      {"wrong key", "0.2.0", sized, release_sig(*other_, payload, "0.2.0"), payload,
       "下载安装失败: 签名的密钥 ID 与更新公钥不符"},
      {"trusted comment changed", "0.2.0", sized, changed_comment, payload, "下载安装失败: 可信注释的签名校验失败"},
      {"older release as a newer one", "0.2.0", sized, old_release, payload, rollback},
      {"older release, comment rewritten", "0.2.0", sized, rewritten, payload, "下载安装失败: 可信注释的签名校验失败"},
      {"version named twice", "0.2.0", sized, key_->sign(payload, false, "version:0.2.0 version:0.1.1"), payload,
       rollback},
      {"version not named", "0.2.0", sized, key_->sign(payload, false, "file:corvane version: 0.2.0"), payload,
       "下载安装失败: 签名未注明版本 (可信注释中没有 version:0.2.0)，拒绝安装"},
      {"no version", "0.2.0", sized, key_->sign(payload), payload,
       "下载安装失败: 签名未注明版本 (可信注释中没有 version:0.2.0)，拒绝安装"},
      {"unreadable signature", "0.2.0", sized, "nonsense", payload, "下载安装失败: 签名格式无效: 应为 4 行"},
      {"older version", "0.1.1", sized, old_release, payload, "没有可用更新"},
      {"same version", "0.1.2", sized, good_sig, payload, "没有可用更新"},
      {"missing payload", "0.2.0", server->base() + "/dl/none", good_sig, payload, "下载安装失败: 下载失败: 服务器返回 404"},
      {"plain http", "0.2.0", "http://127.0.0.1:1/x", good_sig, payload,
       "下载安装失败: 下载失败: 只允许 HTTPS 地址: http://127.0.0.1:1/x"},
      {"empty payload", "0.2.0", sized, good_sig, "", "下载安装失败: 下载内容为空"},
  };
  // Every refusal leaves the old program byte for byte and no temporary file.
  for (const auto& c : cases) {
    server->set(manifest_json(c.version, c.url, c.sig), c.served);
    auto r = test::call(*app, "updater_download_install");
    EXPECT_FALSE(r.ok) << c.name;
    EXPECT_EQ(r.value, c.error) << c.name;
    EXPECT_EQ(test::slurp(exe), old_program) << c.name;
    EXPECT_EQ(files_in_dir(), 1u) << c.name;
  }

  // A manifest that does not parse fails at the check stage, before any download.
  server->set("{broken");
  auto r = test::call(*app, "updater_download_install");
  EXPECT_TRUE(r.value.get<std::string>().starts_with("检查更新失败: 更新清单无效: ")) << r.value;
  // An empty public key fails at set-up, before the manifest is fetched.
  app->update_public_key = "";
  r = test::call(*app, "updater_download_install");
  EXPECT_EQ(r.value, "updater 初始化失败: 未配置更新公钥");
  EXPECT_EQ(test::slurp(exe), old_program);
  EXPECT_EQ(shell.restarts, 0);
}

TEST_F(UpdateCommands, OneInstallAtATime) {
  const std::string payload = "#!/bin/sh\necho new\n" + std::string(2 << 20, '#') + "\n";
  server->set(manifest_json("0.2.0", server->base() + "/dl/slow", release_sig(*key_, payload, "0.2.0")), payload);
  // The slow route keeps this install running for about two seconds. It gets a 60-second limit so
  // that time is not cut short.
  auto first = std::async(std::launch::async, [&] { return test::call(*app, "updater_download_install", Json::object(), 60s); });
  // Waits up to 10 seconds for the first progress event, so the second call surely overlaps the
  // first download.
  for (int i = 0; i < 1000 && progress().empty(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_FALSE(progress().empty()) << "the first install is downloading";
  auto second = test::call(*app, "updater_download_install");
  EXPECT_FALSE(second.ok);
  EXPECT_EQ(second.value, "下载安装失败: 已有更新正在安装");
  // The refused second call does not disturb the first, which still installs and restarts once.
  auto r = first.get();
  EXPECT_TRUE(r.ok) << r.value.dump();
  EXPECT_EQ(test::slurp(exe), payload);
  EXPECT_EQ(files_in_dir(), 1u);
  EXPECT_EQ(shell.wait_restarts(1), 1);
}

// The download cap holds whether the server declares a length or not; it is lowered here so as not to send
// 512 MiB.
TEST_F(UpdateCommands, DownloadsOverTheCapAreRefused) {
  // The payload is over 3 MiB while the cap below is 1 << 20, which is 1048576 bytes, so both
  // routes must overrun the cap.
  const std::string payload = "#!/bin/sh\necho new\n" + std::string(3 << 20, '#') + "\n";
  for (std::string path : {"/dl/sized", "/dl/chunked"}) {
    server->set(manifest_json("0.2.0", server->base() + path, release_sig(*key_, payload, "0.2.0")), payload);
    update::UpdaterSettings s;
    s.manifest_url = update::manifest_url_for(server->base());
    s.ca_file = tls_->ca_cert.string();
    s.public_key = key_->public_key();
    s.target = exe;
    s.max_download = 1 << 20;
    // The updater is built directly here, because the lowered cap is a setting the app commands do
    // not take.
    auto updater = update::Updater::create(s);
    ASSERT_TRUE(updater) << updater.error().full();
    // The check can fail, or succeed with no offer; both are ruled out before downloading.
    auto offer = updater->check();
    ASSERT_TRUE(offer && *offer) << path;
    uint64_t seen = 0;
    // Sums the first argument of every progress call, which must stay within the cap, so the
    // download stops at the cap and does not read on.
    auto r = updater->download_and_install(**offer, [&](uint64_t len, std::optional<uint64_t>) { seen += len; });
    ASSERT_FALSE(r) << path;
    EXPECT_EQ(r.error().full(), "下载失败: 响应过大") << path;
    EXPECT_LE(seen, s.max_download) << path;
    EXPECT_EQ(test::slurp(exe), old_program) << path;
    EXPECT_EQ(files_in_dir(), 1u) << path;
  }
}

// A download that stalls ends once nothing arrived for the idle limit (shortened here), and one cut short
// by the program's shutdown ends at once; neither leaves anything beside the executable.
TEST_F(UpdateCommands, StalledDownloadsEnd) {
  const std::string payload = "#!/bin/sh\necho new\n";
  // With a one-second idle limit, the message gives the limit in whole seconds.
  app->update_idle_limit = 1000ms;
  for (std::string path : {"/dl/stall", "/dl/silent"}) {
    server->set(manifest_json("0.2.0", server->base() + path, release_sig(*key_, payload, "0.2.0")), payload);
    auto r = test::call(*app, "updater_download_install", Json::object(), 60s);
    EXPECT_FALSE(r.ok) << path;
    EXPECT_EQ(r.value, "下载安装失败: 下载超时: 1 秒没有收到数据") << path;
    EXPECT_EQ(test::slurp(exe), old_program) << path;
    EXPECT_EQ(files_in_dir(), 1u) << path;
  }

  // With the normal idle limit back, and the server stalling for up to a minute, only the shutdown
  // below can end this download early.
  app->update_idle_limit = update::kDownloadIdleLimit;
  int before = server->stalled;
  server->set(manifest_json("0.2.0", server->base() + "/dl/stall", release_sig(*key_, payload, "0.2.0")), payload);
  auto pending = std::async(std::launch::async, [&] { return test::call(*app, "updater_download_install", Json::object(), 60s); });
  // Waits until the server has taken the request and the 1000 filler bytes have raised progress.
  // Only /dl/stall sends bytes, which is why it is used here.
  for (int i = 0; i < 3000 && (server->stalled == before || progress().empty()); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_FALSE(progress().empty()) << "the download has begun";
  EXPECT_EQ(files_in_dir(), 2u) << "the download is being written beside the executable";
  // Shutting the app down cancels the running download. The partial file beside the executable is
  // removed and no restart is asked for.
  app->shutdown();
  auto r = pending.get();
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.value, "下载安装失败: 下载失败: 已取消");
  EXPECT_EQ(test::slurp(exe), old_program);
  EXPECT_EQ(files_in_dir(), 1u);
  EXPECT_EQ(shell.restarts, 0);
}

// check_update always resolves. On any failure it returns the defaults and writes one "[update] "
// line to the standard error stream.
TEST_F(UpdateCommands, ServiceCheckPassesTheAnswerOnAndNeverRejects) {
  const Json defaults = {{"has_update", false}, {"latest_version", ""},  {"download_url", ""},
                         {"release_notes", ""}, {"force_update", false}, {"current_version", "0.1.2"}};
  struct Case {
    int status;
    std::string body;
    Json reply;
    std::string line;
  };
  // An unknown field such as "x" is dropped. A null field, a repeated key or trailing text counts
  // as a parse failure. An error body's message is used when it is non-empty; otherwise the status
  // line is used, followed by the raw body when that body is not JSON.
  const Case cases[] = {
      {200, "{}", defaults, ""},
      {200, R"({"has_update":true,"latest_version":"0.3.0","download_url":"https://d","release_notes":"n","force_update":true,"x":1})",
       {{"has_update", true}, {"latest_version", "0.3.0"}, {"download_url", "https://d"}, {"release_notes", "n"},
        {"force_update", true}, {"current_version", "0.1.2"}},
       ""},
      {200, R"({"has_update":true,"release_notes":null})", defaults, "[update] 更新检查失败: 解析更新检查响应失败\n"},
      {200, R"({"has_update":true,"has_update":true})", defaults, "[update] 更新检查失败: 解析更新检查响应失败\n"},
      {200, "{} x", defaults, "[update] 更新检查失败: 解析更新检查响应失败\n"},
      {503, R"({"error":"MAINTENANCE","message":"维护中"})", defaults, "[update] 更新检查失败: 维护中\n"},
      {404, R"({"error":"NOT_FOUND","message":""})", defaults, "[update] 更新检查失败: 服务端返回 404 Not Found\n"},
      {502, "bad gateway", defaults, "[update] 更新检查失败: 服务端返回 502 Bad Gateway：bad gateway\n"},
  };
  for (const auto& c : cases) {
    server->check_status = c.status;
    server->check_body = c.body;
    testing::internal::CaptureStderr();
    auto r = test::call(*app, "check_update");
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(r.ok) << c.body;
    EXPECT_EQ(r.value.dump(), c.reply.dump()) << c.body;
    EXPECT_EQ(err, c.line) << c.body;
  }
  // These are the values from the last request: the version and platform go in the query, and no
  // Authorization header is sent.
  EXPECT_EQ(server->check_query, "version=0.1.2&platform=linux");
  EXPECT_EQ(server->check_auth, "");

  // An unreachable service still resolves with the defaults, after logging the request failure.
  app->sync_endpoint.base_url = "https://127.0.0.1:1";
  testing::internal::CaptureStderr();
  auto r = test::call(*app, "check_update");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[update] 更新检查失败: 更新检查请求失败\n");
  EXPECT_EQ(r.value, defaults);
}

}  // namespace
}  // namespace corvane
