// The sync commands through the dispatcher, with the app pointed at the loopback fake service.
#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "../support/fake_shell.hpp"
#include "../support/fake_sync.hpp"
#include "../support/temp_home.hpp"
#include "../unit/crypto_support.hpp"
#include "app/state.hpp"
#include "vault/vault.hpp"
#include "sync/settings.hpp"

namespace corvane {
namespace {

using test::call;

struct SyncCommands : ::testing::Test {
  test::TempHome home;
  test::FakeSync fake;
  test::FakeShell shell;
  App app{shell};
  const std::string email = "u@example.com";
  std::string token;

  void SetUp() override { ASSERT_TRUE(fake.ok()); app.sync_endpoint = fake.endpoint(); }
  // sync.json of a device that signed in earlier, then the app's start-up.
  void start_signed_in() { start_signed_in(fake); }
  void start_signed_in(test::FakeSync& service) {
    app.sync_endpoint = service.endpoint();
    token = service.sign_in(email, "verifier", "dev-1", "fp-1");
    SyncSettings s = default_sync_settings();
    s.server = service.url();
    s.email = email;
    s.token = token;
    s.device_key = "dev-1";
    s.fingerprint = "fp-1";
    ASSERT_TRUE(save_sync_settings(s));
    setup_app(app);
  }
  Json ok(const std::string& cmd, Json args = Json::object()) {
    auto r = call(app, cmd, std::move(args));
    EXPECT_TRUE(r.ok) << cmd << ": " << r.value.dump();
    return r.value;
  }
  Json err(const std::string& cmd, Json args = Json::object()) {
    auto r = call(app, cmd, std::move(args));
    EXPECT_FALSE(r.ok) << cmd;
    return r.value;
  }
};

// Covers one whole signed-in round through the dispatcher: the settings reply, a refusal while the
// vault is locked, a merge that takes one entry from the cloud and pushes the result back, and
// then sign-out.
TEST_F(SyncCommands, SignedInHostSyncsBothWaysAndSignsOut) {
  start_signed_in();
  Json st = ok("sync_settings_get");
  // The comparison is on dump() text, so the key order of the settings reply is checked as well as
  // its values; last_sync_at is 0 because this device has not synced yet.
  EXPECT_EQ(st.dump(), Json({{"server", fake.url()}, {"email", email}, {"logged_in", true}, {"interval_minutes", 15},
                             {"auto_sync", true}, {"last_sync_at", 0}, {"device_name", device_name()}})
                           .dump());
  // No vault has been created or unlocked yet, so sync_now fails with a coded error object
  // carrying VAULT_LOCKED and its message.
  EXPECT_EQ(err("sync_now"), Json({{"code", "VAULT_LOCKED"}, {"message", "Vault 未解锁，同步已跳过"}}));

  ok("vault_create", {{"master", "correct horse"}});
  // Another device left a copy with one more entry, under the same password.
  auto local = load_vault_file(home.settings() / "vault.json");
  ASSERT_TRUE(local);
  VaultFile cloud = *local;
  {
    // Sealing needs the unlocked vault, which the app keeps behind vault_mu, so the lock is held
    // while it is read.
    std::lock_guard lk(app.state->vault_mu);
    ASSERT_TRUE(app.state->vault);
    cloud.entries.push_back(crypto_test::sealed_entry(*app.state->vault, 9, 5, "from-elsewhere"));
  }
  fake.put_cloud(email, vault_file_to_compact(cloud));

  // The vault was empty after vault_create, so the one entry comes from the cloud: applied_remote
  // 1 and total 1, and the merged vault is pushed.
  Json rep = ok("sync_now");
  EXPECT_EQ(rep["applied_remote"], 1);
  EXPECT_EQ(rep["total"], 1);
  EXPECT_EQ(rep["pushed"], true);
  EXPECT_EQ(rep["skipped"], false);
  std::vector<std::string> keys;
  // Iterating the reply collects its keys in the object's own order, so the expected list fixes
  // both which report fields exist and their sequence.
  for (auto it = rep.begin(); it != rep.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"applied_remote", "kept_local", "total", "pushed", "synced_at", "skipped",
                                            "skipped_remote"}));
  // Both sides now hold the same vault, and the time is recorded.
  auto after = load_vault_file(home.settings() / "vault.json");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->entries.size(), 1u);
  // The cloud blob now equals the compact form of the local file, which shows the push carried the
  // merged vault.
  EXPECT_EQ(fake.cloud(email)["vault_blob"], vault_file_to_compact(*after));
  EXPECT_EQ(ok("sync_settings_get")["last_sync_at"], rep["synced_at"]);
  // Every request the fake logged during the round carried fp-1, the fingerprint saved in
  // sync.json at sign-in.
  for (auto& r : fake.log()) EXPECT_EQ(r["fp"], "fp-1");

  // Logout answers null; afterwards the settings report signed out and sync_now fails with
  // NOT_LOGGED_IN.
  EXPECT_EQ(ok("sync_logout"), nullptr);
  EXPECT_EQ(ok("sync_settings_get")["logged_in"], false);
  EXPECT_EQ(err("sync_now"), Json({{"code", "NOT_LOGGED_IN"}, {"message", "未登录同步服务"}}));
  // sync.json is read as raw text, so the check finds the token anywhere in the file, not only
  // under its own key.
  std::ifstream in(home.settings() / "sync.json");
  std::string text{std::istreambuf_iterator<char>(in), {}};
  EXPECT_EQ(text.find(token), std::string::npos);
}

// Every path that merges a cloud copy or puts one up asks the service's clock first. With ours 3 days
// behind, each refuses before it changes anything here or in the cloud, and before an e-mail code is spent.
TEST_F(SyncCommands, EveryPathRefusesWhileTheClocksDisagree) {
  // The fake's Date header is set 3 days (given in seconds) ahead of our clock, which is the day
  // count the expected refusal names.
  test::FakeSync ahead({3 * 24 * 3600});
  ASSERT_TRUE(ahead.ok());
  start_signed_in(ahead);
  ok("vault_create", {{"master", "correct horse"}});
  ok("vault_add", {{"label", "ours"}, {"host", "h.example"}, {"port", 22}, {"username", "u"}, {"authKind", "password"},
                   {"secret", "pw"}});
  auto local = load_vault_file(home.settings() / "vault.json");
  ASSERT_TRUE(local);
  const std::string cloud = vault_file_to_compact(*local);
  ahead.put_cloud(email, cloud);
  // Snapshots every file in the settings directory byte for byte, keyed by name, so a rewrite, a
  // new backup or any new file shows up as a difference.
  auto files = [&] {
    std::map<std::string, std::string> out;
    for (auto& e : std::filesystem::directory_iterator(home.settings())) {
      std::ifstream in(e.path(), std::ios::binary);
      out[e.path().filename().string()] = {std::istreambuf_iterator<char>(in), {}};
    }
    return out;
  };
  const auto before = files();

  const Json refusal = {{"code", "CLOCK_SKEW"}, {"message", "本机时钟与同步服务相差 3 天，请校准系统时间后再同步"}};
  // Each command gets the arguments it needs to pass its own argument checks; the e-mail code and
  // recovery code are never checked, because the clock refusal has to come first.
  const std::pair<const char*, Json> cases[] = {
      {"sync_now", Json::object()},
      {"sync_reset_recovery_code", Json::object()},
      {"sync_login_new_device", {{"email", email}, {"emailCode", "123456"}, {"masterPassword", "correct horse"}, {"syncMode", "merge"}}},
      {"vault_recovery_start", {{"email", email}, {"emailCode", "123456"}, {"recoveryCode", std::string(32, 'a')}, {"newMaster", "new master pw"}}},
      {"vault_reset_start", {{"email", email}, {"emailCode", "123456"}, {"newMaster", "new master pw"}}},
  };
  // The log is cleared for each command, so the request check sees only that command's traffic.
  for (const auto& [cmd, args] : cases) {
    SCOPED_TRACE(cmd);
    ahead.clear_log();
    EXPECT_EQ(err(cmd, args), refusal);
    // Only GET requests to the health and vault paths may reach the service: a push, or any
    // request that would consume the e-mail code, fails the case.
    for (auto& r : ahead.log())
      EXPECT_TRUE(r["method"] == "GET" && (r["path"] == "/api/health" || r["path"] == "/api/vault")) << r.dump();
    // Besides the refusal itself, nothing in the settings directory or in the cloud changed, the
    // vault is still unlocked and the session is still signed in.
    EXPECT_EQ(files(), before);
    EXPECT_EQ(ahead.cloud(email)["vault_blob"], cloud);
    EXPECT_EQ(ok("vault_status"), true);
    EXPECT_EQ(ok("sync_settings_get")["logged_in"], true);
  }
}

// Runs without signing in; setup_app alone is enough for the settings commands.
TEST_F(SyncCommands, SettingsBoundsAndArgumentKinds) {
  setup_app(app);
  // 1440 minutes is the highest interval accepted; 1441 is refused with BAD_REQUEST, and the
  // stored 1440 is not touched.
  EXPECT_EQ(ok("sync_settings_set", {{"intervalMinutes", 1440}, {"autoSync", false}})["interval_minutes"], 1440);
  EXPECT_EQ(err("sync_settings_set", {{"intervalMinutes", 1441}, {"autoSync", true}}),
            Json({{"code", "BAD_REQUEST"}, {"message", "同步周期最大 1440 分钟"}}));
  EXPECT_EQ(ok("sync_settings_get")["interval_minutes"], 1440);
  // A negative, fractional or string interval is refused with a plain string error, not with the
  // coded object that the bound check returns.
  for (Json bad : {Json(-1), Json(15.5), Json("15")}) EXPECT_TRUE(err("sync_settings_set", {{"intervalMinutes", bad}, {"autoSync", true}}).is_string());
  // autoSync is required; a request with only intervalMinutes fails.
  EXPECT_TRUE(err("sync_settings_set", {{"intervalMinutes", 5}}).is_string());
  // 0 is accepted and stored as given; the loop tests show that an interval of 0 still sends the
  // version query.
  Json st = ok("sync_settings_set", {{"intervalMinutes", 0}, {"autoSync", true}});
  EXPECT_EQ(st["interval_minutes"], 0);
  EXPECT_EQ(st["auto_sync"], true);
}

// The unscripted fake answers the health check with status ok and a string server_time.
TEST_F(SyncCommands, HealthAnswersAndUnreachable) {
  setup_app(app);
  Json h = ok("sync_health");
  EXPECT_EQ(h["status"], "ok");
  EXPECT_TRUE(h["server_time"].is_string());
  // Only a 503 whose JSON says degraded passes its status through. An HTML body, a 500 even if it
  // says ok, a 404 with no body, and a 200 whose server_time is not a string all become
  // unreachable.
  struct Case {
    int status;
    Json body;
    std::string want;
  } cases[] = {
      {503, {{"status", "degraded"}}, "degraded"},
      {503, "<html>", "unreachable"},
      {500, {{"status", "ok"}}, "unreachable"},
      {404, nullptr, "unreachable"},
      {200, {{"status", "ok"}, {"server_time", 1}}, "unreachable"},
  };
  for (auto& c : cases) {
    // Scripts the fake's answer for the next health request, so each case sees only its own status
    // and body.
    fake.script("GET", "/api/health", c.status, c.body);
    h = ok("sync_health");
    EXPECT_EQ(h["status"], c.want) << c.status << " " << c.body.dump();
    // Whenever the status is not ok, server_time is null instead of whatever the body held.
    if (c.want != "ok") { EXPECT_TRUE(h["server_time"].is_null()); }
  }
  std::vector<std::string> keys;
  for (auto it = h.begin(); it != h.end(); ++it) keys.push_back(it.key());
  // h still holds the last case's reply here, so the key order status, latency_ms, server_time is
  // checked on an unreachable answer.
  EXPECT_EQ(keys, (std::vector<std::string>{"status", "latency_ms", "server_time"}));
  // Health is asked without credentials: every logged request has an empty authorization.
  for (auto& r : fake.log()) EXPECT_EQ(r["authorization"], "");
}

}  // namespace
}  // namespace corvane
