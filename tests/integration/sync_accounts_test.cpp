// The account commands of cloud sync through the dispatcher against the loopback fake service:
// codes, registration, sign-in, devices, sign-in from a new device, recovery and reset.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <thread>

#include "../support/fake_shell.hpp"
#include "../support/fake_sync.hpp"
#include "../support/temp_home.hpp"
#include "vault/recovery.hpp"
#include "vault/vault.hpp"
#include "sync/account.hpp"
#include "sync/settings.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using test::call;

// Milliseconds in one day: 24 × 3600 × 1000 = 86,400,000. It is used to date an entry three days
// ahead and as the bound for a time that lies far in the future.
constexpr uint64_t kDayMs = 24ull * 3600 * 1000;

// Reads the whole file in binary mode so that tests can compare files byte for byte. A missing
// file leaves the stream failed, so the range is empty and the result is an empty string.
std::string read_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}
// The temporary stream truncates the file and is destroyed at the end of the statement. Its bytes
// are therefore flushed before a following command reads the file, and saved vault bytes come back
// unchanged.
void write_bytes(const fs::path& p, const std::string& s) { std::ofstream(p, std::ios::binary) << s; }

// Names in the settings folder that start with `prefix`.
std::vector<std::string> files_starting(const fs::path& dir, const std::string& prefix) {
  std::vector<std::string> out;
  // Only the folder itself is scanned, not subfolders. The directory order is unspecified, so
  // callers only check the count or use a list that has exactly one name.
  for (auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().starts_with(prefix)) out.push_back(e.path().filename().string());
  return out;
}

// Each test gets its own temporary home, loopback fake service and fake shell. Members are built
// in declaration order, so the shell exists before `app` is constructed from it.
struct SyncAccounts : ::testing::Test {
  test::TempHome home;
  test::FakeSync fake;
  test::FakeShell shell;
  App app{shell};
  // `master` is the password every vault here is created with, unless a test changes it through
  // recovery or reset.
  const std::string email = "u@example.com";
  const std::string master = "old master pw";

  // The fake must be running before anything else happens. A cooldown of 0 lets `code()` ask for
  // one e-mail code after another without the service refusing a resend. The endpoint is set
  // before `setup_app` runs.
  void SetUp() override {
    ASSERT_TRUE(fake.ok());
    fake.control("POST", "/_fake/config", {{"cooldown_ms", 0}});
    app.sync_endpoint = fake.endpoint();
    setup_app(app);
  }
  // Sends a command through the dispatcher and records a non-fatal failure, naming the command and
  // its reply, if the command was refused. The value is still returned, so the test goes on.
  Json ok(const std::string& cmd, Json args = Json::object()) {
    auto r = call(app, cmd, std::move(args));
    EXPECT_TRUE(r.ok) << cmd << ": " << r.value.dump();
    return r.value;
  }
  // The mirror of `ok`: it expects a refusal and returns the error value, which is usually a
  // `{code, message}` object.
  Json err(const std::string& cmd, Json args = Json::object()) {
    auto r = call(app, cmd, std::move(args));
    EXPECT_FALSE(r.ok) << cmd << ": " << r.value.dump();
    return r.value;
  }
  // Asks for a code with an empty captcha id and coordinates of 0. The fake hands the code back in
  // `dev_code`. When that field is not a string, the result is empty and the service then refuses
  // it.
  std::string code(const std::string& purpose) {
    Json r = ok("sync_send_code", {{"email", email}, {"purpose", purpose}, {"captchaId", ""}, {"x", 0}, {"y", 0}});
    return r["dev_code"].is_string() ? r["dev_code"].get<std::string>() : "";
  }
  fs::path vault_path() const { return home.settings() / "vault.json"; }
  // Only the label varies between entries, so tests tell entries apart by their labels alone.
  void add_host(const std::string& label) {
    ok("vault_add", {{"label", label}, {"host", "h.example"}, {"port", 22}, {"username", "u"}, {"authKind", "password"},
                     {"secret", "pw"}});
  }
  // Collecting into a set makes the check ignore the order of `vault_list`. The vault must be
  // open, or `ok` records a failure.
  std::set<std::string> labels() {
    std::set<std::string> out;
    for (auto& e : ok("vault_list")) out.insert(e["label"].get<std::string>());
    return out;
  }
  bool signed_in() { return ok("sync_settings_get")["logged_in"].get<bool>(); }
  // Reads the device key under the settings mutex, because commands running on other threads may
  // write the settings.
  std::string own_key() {
    std::lock_guard lk(app.state->sync_settings_mu);
    return app.state->sync_settings.device_key;
  }
  // A blob that fails to parse records a failure and yields a default `VaultFile`, so a later
  // comparison fails instead of dereferencing an empty result.
  VaultFile cloud_file() {
    Json c = fake.cloud(email);
    auto f = parse_vault_file(c["vault_blob"].get<std::string>());
    EXPECT_TRUE(f);
    return f ? *f : VaultFile{};
  }
  // Reads the verifier that the fake currently holds for the account from its state endpoint. This
  // is the credential the service would check at sign-in.
  std::string account_verifier() { return fake.control("GET", "/_fake/state")[email]["verifier"]; }
  // A registered device with one entry; the recovery code.
  std::string registered() {
    ok("vault_create", {{"master", master}});
    add_host("c1");
    Json r = ok("sync_register", {{"email", email}, {"emailCode", code("register")}});
    EXPECT_EQ(r["recovery_pushed"], true);
    return r["recovery_code"];
  }
  // Queues `n_pass` pass-through scripts for the same method and path, then a 503 refusal. With
  // `n_pass` = 1, the first matching request goes through and the second fails.
  void fail_next(const std::string& method, const std::string& path, int n_pass = 0) {
    for (int i = 0; i < n_pass; ++i) fake.control("POST", "/_fake/script", {{"method", method}, {"path", path}, {"pass", true}});
    fake.refuse(method, path, 503, "SERVICE_DOWN", "服务维护中");
  }
};

// ---- captcha and e-mail codes ----

TEST_F(SyncAccounts, CaptchaAndSendCodeRelayTheService) {
  // The fake is not scripted here. Collecting the keys in iteration order makes the field order of
  // the reply part of what is checked.
  Json cap = ok("sync_get_captcha");
  std::vector<std::string> keys;
  for (auto it = cap.begin(); it != cap.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"captcha_id", "master_image", "tile_image", "tile_x", "tile_y", "tile_width",
                                            "tile_height"}));

  // Each case is a scripted captcha body, whether it is accepted, and the exact expected reply. An
  // extra field is dropped and missing tile numbers read as 0. A negative value is kept.
  // 2147483648, one past the largest 32-bit signed integer, is refused. A missing or null
  // `captcha_id` is refused.
  struct Case {
    Json body;
    bool ok;
    Json want;
  } captchas[] = {
      {{{"captcha_id", "c"}, {"master_image", "m"}, {"tile_image", "t"}, {"extra", 1}}, true,
       {{"captcha_id", "c"}, {"master_image", "m"}, {"tile_image", "t"}, {"tile_x", 0}, {"tile_y", 0}, {"tile_width", 0}, {"tile_height", 0}}},
      {{{"captcha_id", "c"}, {"master_image", "m"}, {"tile_image", "t"}, {"tile_x", -1}}, true,
       {{"captcha_id", "c"}, {"master_image", "m"}, {"tile_image", "t"}, {"tile_x", -1}, {"tile_y", 0}, {"tile_width", 0}, {"tile_height", 0}}},
      {{{"captcha_id", "c"}, {"master_image", "m"}, {"tile_image", "t"}, {"tile_x", 2147483648LL}}, false, nullptr},
      {{{"master_image", "m"}, {"tile_image", "t"}}, false, nullptr},
      {{{"captcha_id", nullptr}, {"master_image", "m"}, {"tile_image", "t"}}, false, nullptr},
  };
  // Comparing the dumps rather than the values makes the key order count as well. Every refused
  // case yields the same `UNKNOWN` error object.
  for (auto& c : captchas) {
    fake.script("GET", "/api/auth/captcha", 200, c.body);
    auto r = call(app, "sync_get_captcha");
    EXPECT_EQ(r.ok, c.ok) << c.body.dump();
    if (c.ok) EXPECT_EQ(r.value.dump(), c.want.dump());
    else EXPECT_EQ(r.value, Json({{"code", "UNKNOWN"}, {"message", "解析验证码响应失败"}}));
  }

  // A purpose other than the two is refused before anything is sent.
  fake.clear_log();
  // Purposes are matched exactly: `Register` with a capital letter, `login` and an empty string
  // are all refused. The empty log afterwards shows that no request was made.
  for (const char* p : {"Register", "login", ""})
    EXPECT_EQ(err("sync_send_code", {{"email", email}, {"purpose", p}, {"captchaId", ""}, {"x", 0}, {"y", 0}}),
              Json({{"code", "BAD_REQUEST"}, {"message", "无效的验证码用途"}}));
  EXPECT_TRUE(fake.log().empty());
  // A fractional `x` and a missing `y` are refused too. These errors are plain strings rather than
  // `{code, message}` objects.
  EXPECT_TRUE(err("sync_send_code", {{"email", email}, {"purpose", "register"}, {"captchaId", ""}, {"x", 1.5}, {"y", 0}}).is_string());
  EXPECT_TRUE(err("sync_send_code", {{"email", email}, {"purpose", "register"}, {"captchaId", ""}, {"x", 0}}).is_string());

  // The request carries the values as given; an empty reply reads as 0 and null; refusals keep their code.
  fake.script("POST", "/api/auth/code/send", 200, Json::object());
  // The scripted reply is an empty object, so `expires_in` falls back to 0 and `dev_code` to null.
  // The negative coordinates are sent unchanged.
  EXPECT_EQ(ok("sync_send_code", {{"email", email}, {"purpose", "register"}, {"captchaId", ""}, {"x", -3}, {"y", -4}}).dump(),
            R"({"expires_in":0,"dev_code":null})");
  // `captchaId` goes out as `captcha_id`, in the fixed field order. A code request carries no
  // authorization and no device fingerprint.
  Json sent = fake.requests("POST", "/api/auth/code/send").back();
  EXPECT_EQ(sent["body"].dump(), R"({"email":"u@example.com","purpose":"register","captcha_id":"","x":-3,"y":-4})");
  EXPECT_EQ(sent["authorization"], "");
  EXPECT_TRUE(sent["fp"].is_null());
  // A scripted 429 refusal reaches the caller with the service's own code and message.
  fake.refuse("POST", "/api/auth/code/send", 429, "CODE_COOLDOWN", "发送过于频繁");
  EXPECT_EQ(err("sync_send_code", {{"email", email}, {"purpose", "register"}, {"captchaId", ""}, {"x", 0}, {"y", 0}}),
            Json({{"code", "CODE_COOLDOWN"}, {"message", "发送过于频繁"}}));
}

// ---- registration and sign-in ----

TEST_F(SyncAccounts, RegistrationShowsTheCodeOnceAndSyncsFirst) {
  // Registration needs an open vault. One entry lets the test see that the first sync carried it
  // to the cloud.
  ok("vault_create", {{"master", master}});
  add_host("c1");
  // Wrong and expired codes are refused with the service's code; nothing is kept.
  std::string good = code("register");
  // The ternary guarantees that the wrong code differs from the real one. If the real code happens
  // to be `000000`, `111111` is sent instead.
  EXPECT_EQ(err("sync_register", {{"email", email}, {"emailCode", good == "000000" ? "111111" : "000000"}})["code"], "CODE_INVALID");
  // Expires every outstanding code on the fake, so the code that was valid a moment ago is now
  // refused as well.
  fake.control("POST", "/_fake/expire_codes");
  EXPECT_EQ(err("sync_register", {{"email", email}, {"emailCode", good}})["code"], "CODE_INVALID");
  EXPECT_FALSE(signed_in());

  // A fresh code is needed, because the earlier one was expired.
  Json r = ok("sync_register", {{"email", email}, {"emailCode", code("register")}});
  std::string rc = r["recovery_code"];
  EXPECT_EQ(rc.size(), 39u);
  EXPECT_EQ(r["recovery_pushed"], true);
  EXPECT_EQ(r["account"]["email"], email);
  EXPECT_EQ(r["account"]["device_count"], 1);
  // The only device is this one, matched by its own key and flagged as current.
  EXPECT_EQ(r["account"]["devices"][0]["device_key"], own_key());
  EXPECT_EQ(r["account"]["devices"][0]["current"], true);
  // The first sync carried the vault with the new kit; the code opens it, and the code is stored nowhere.
  VaultFile cloud = cloud_file();
  // The recovery kit travelled in the first push, and the code returned to the page opens it.
  ASSERT_TRUE(cloud.recovery);
  EXPECT_TRUE(open_recovery_kit(*cloud.recovery, rc));
  EXPECT_EQ(cloud.entries.size(), 1u);
  // Neither vault.json nor sync.json contains the normalized form of the code.
  EXPECT_EQ(read_bytes(vault_path()).find(normalize_recovery_code(rc)), std::string::npos);
  EXPECT_EQ(read_bytes(home.settings() / "sync.json").find(normalize_recovery_code(rc)), std::string::npos);
  // sync.json keeps the server, the e-mail address, a non-empty token and this device's
  // fingerprint for later sessions.
  auto saved = read_sync_settings_json(read_bytes(home.settings() / "sync.json"));
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->server, fake.url());
  EXPECT_EQ(saved->email, email);
  EXPECT_FALSE(saved->token.empty());
  EXPECT_EQ(saved->fingerprint, device_fingerprint());
  // The credential sent is the vault's verifier, never the password.
  Json reg = fake.requests("POST", "/api/auth/register").back();
  EXPECT_EQ(reg["body"]["verifier"], cloud.verifier);
  for (auto& e : fake.log()) EXPECT_EQ(e.dump().find(master), std::string::npos);

  // Locked: refused before anything is sent.
  ok("vault_lock");
  fake.clear_log();
  EXPECT_EQ(err("sync_register", {{"email", "v@example.com"}, {"emailCode", "123456"}}),
            Json({{"code", "VAULT_LOCKED"}, {"message", "请先解锁 Vault"}}));
  EXPECT_EQ(err("sync_login", {{"email", email}}), Json({{"code", "VAULT_LOCKED"}, {"message", "请先解锁 Vault"}}));
  EXPECT_TRUE(fake.log().empty());
}

// A 409 on the first pull makes the sync that follows registration stand aside. Registration still
// succeeds, but it reports that the kit was not pushed, and the cloud holds nothing.
TEST_F(SyncAccounts, ConcurrentSyncSkipIsReportedAsNotPushed) {
  ok("vault_create", {{"master", master}});
  fake.refuse("GET", "/api/vault", 409, "CONCURRENT_SYNC");
  Json r = ok("sync_register", {{"email", email}, {"emailCode", code("register")}});
  EXPECT_EQ(r["recovery_pushed"], false);
  EXPECT_TRUE(fake.cloud(email).is_null());

  // With the pull no longer refused, the reset's sync pushes, and the cloud kit opens with the new
  // code.
  Json first = ok("sync_reset_recovery_code");
  EXPECT_EQ(first["pushed"], true);
  VaultFile cloud = cloud_file();
  ASSERT_TRUE(cloud.recovery);
  EXPECT_TRUE(open_recovery_kit(*cloud.recovery, first["recovery_code"].get<std::string>()));

  // This time the push is refused with 409. The reset still returns a new code but reports
  // `pushed` as false.
  fake.refuse("PUT", "/api/vault", 409, "CONCURRENT_SYNC");
  Json second = ok("sync_reset_recovery_code");
  EXPECT_EQ(second["pushed"], false);
  // The cloud still holds the previous kit, and the page is not told otherwise.
  cloud = cloud_file();
  // The cloud keeps the first kit, while the local vault.json already holds the kit for the second
  // code.
  EXPECT_TRUE(open_recovery_kit(*cloud.recovery, first["recovery_code"].get<std::string>()));
  auto local = load_vault_file(vault_path());
  ASSERT_TRUE(local);
  EXPECT_TRUE(open_recovery_kit(*local->recovery, second["recovery_code"].get<std::string>()));

  // After signing out, a reset is refused with `NOT_LOGGED_IN`, so a reset needs a signed-in
  // device.
  ok("sync_logout");
  EXPECT_EQ(err("sync_reset_recovery_code"), Json({{"code", "NOT_LOGGED_IN"}, {"message", "未登录同步服务"}}));
}

// A recovery-code reset while a sync's push is held by the service: that push carries the old kit, so the
// reset's own sync must run after it, not take its answer or collide with it. The new code then works.
TEST_F(SyncAccounts, RecoveryCodeResetDuringAHeldPushReachesTheCloud) {
  using namespace std::chrono_literals;
  // `kit_before` is a copy of the local kit, used to notice the moment the reset writes a new one.
  const std::string old_rc = registered();
  const auto before = load_vault_file(vault_path());
  ASSERT_TRUE(before && before->recovery);
  const auto kit_before = before->recovery;
  fake.clear_log();
  // The push is passed through to the fake but held under the name `push` until the test releases
  // it.
  fake.control("POST", "/_fake/script", {{"method", "PUT"}, {"path", "/api/vault"}, {"pass", true}, {"hold", "push"}});
  std::optional<test::Reply> synced, reset;
  // Waits up to 3000 × 10 ms = 30 s for the held PUT to reach the fake before the reset starts.
  // This makes sure the reset begins while the push is in flight.
  std::thread sync_now([&] { synced = call(app, "sync_now"); });
  for (int i = 0; i < 3000 && fake.requests("PUT", "/api/vault").empty(); ++i) std::this_thread::sleep_for(10ms);
  // The reset runs on its own thread because it must not finish before the held push is released.
  std::thread reset_code([&] { reset = call(app, "sync_reset_recovery_code"); });
  // The new kit is made (and saved) while the push is still held.
  bool kit_made = false;
  // Polls vault.json for up to 30 s until its kit differs from the one before.
  for (int i = 0; i < 3000 && !kit_made; ++i) {
    auto f = load_vault_file(vault_path());
    kit_made = f && f->recovery != kit_before;
    if (!kit_made) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(kit_made);
  // Still one PUT: the reset's sync has sent nothing while the earlier push is held.
  EXPECT_EQ(fake.requests("PUT", "/api/vault").size(), 1u);
  // Both threads must be joined before the optionals they write are read.
  fake.control("POST", "/_fake/release", {{"name", "push"}});
  sync_now.join();
  reset_code.join();

  ASSERT_TRUE(synced && synced->ok) << (synced ? synced->value.dump() : "");
  ASSERT_TRUE(reset && reset->ok) << (reset ? reset->value.dump() : "");
  EXPECT_EQ(reset->value["pushed"], true);
  const std::string new_rc = reset->value["recovery_code"];
  auto puts = fake.requests("PUT", "/api/vault");
  // The held push carried the old kit, and the second PUT, the reset's own sync, replaced it. The
  // cloud now opens with the new code only.
  ASSERT_EQ(puts.size(), 2u);
  auto held = parse_vault_file(puts[0]["body"]["vault_blob"].get<std::string>());
  ASSERT_TRUE(held && held->recovery);
  EXPECT_TRUE(open_recovery_kit(*held->recovery, old_rc));
  VaultFile cloud = cloud_file();
  ASSERT_TRUE(cloud.recovery);
  EXPECT_TRUE(open_recovery_kit(*cloud.recovery, new_rc));
  EXPECT_FALSE(open_recovery_kit(*cloud.recovery, old_rc));

  // With the vault locked, a full recovery using the new code signs in and brings back `c1`.
  ok("vault_lock");
  Json r = ok("vault_recovery_start", {{"email", email}, {"emailCode", code("recover")}, {"recoveryCode", new_rc},
                                       {"newMaster", "new master pw"}});
  EXPECT_EQ(r["logged_in"], true);
  EXPECT_EQ(labels(), (std::set<std::string>{"c1"}));
}

// The fake account uses this vault's verifier and already has a second session, `dev-B`, whose
// name contains markup.
TEST_F(SyncAccounts, SignInWithTheVerifierAndManageDevices) {
  ok("vault_create", {{"master", master}});
  auto file = load_vault_file(vault_path());
  ASSERT_TRUE(file);
  fake.control("POST", "/_fake/account", {{"email", email}, {"verifier", file->verifier}});
  fake.control("POST", "/_fake/session", {{"email", email}, {"device_key", "dev-B"}, {"device_name", "<b>laptop</b>"}});
  // Before any sign-in, the account query is refused.
  EXPECT_EQ(err("sync_account"), Json({{"code", "NOT_LOGGED_IN"}, {"message", "未登录同步服务"}}));

  // Signing in needs only the e-mail address. The credential comes from the open vault, and the
  // device count includes `dev-B`.
  Json acc = ok("sync_login", {{"email", email}});
  EXPECT_EQ(acc["device_count"], 2);
  EXPECT_TRUE(signed_in());
  // The login body is compared as a dump, so the fields must appear in exactly this order. The
  // request goes out without authorization.
  Json login = fake.requests("POST", "/api/auth/login").back();
  EXPECT_EQ(login["body"].dump(), Json({{"email", email}, {"verifier", file->verifier}, {"device", device_name()},
                                        {"device_key", own_key()}, {"fingerprint", device_fingerprint()}})
                                      .dump());
  EXPECT_EQ(login["authorization"], "");

  acc = ok("sync_account");
  EXPECT_EQ(acc["email"], email);
  ASSERT_EQ(acc["devices"].size(), 2u);
  // Every device has the same four keys in the same order. Only the entry with this device's key
  // is marked current.
  for (auto& d : acc["devices"]) {
    std::vector<std::string> keys;
    for (auto it = d.begin(); it != d.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"device_key", "device_name", "last_seen_at", "current"}));
    EXPECT_EQ(d["current"], d["device_key"] == own_key());
    if (d["device_key"] == "dev-B") {
      EXPECT_EQ(d["device_name"], "<b>laptop</b>");  // carried as data
    }
  }

  // A key is one path segment: it cannot reach another request.
  EXPECT_EQ(err("sync_remove_device", {{"deviceKey", "../me"}})["code"], "NOT_FOUND");
  // The key `../me` was sent percent-encoded as a single segment. The fake answered `NOT_FOUND`
  // for it.
  EXPECT_EQ(fake.requests("DELETE", "/api/devices/..%2Fme").size(), 1u);
  // Another device: removed, this one stays signed in; letter case makes another key.
  EXPECT_EQ(ok("sync_remove_device", {{"deviceKey", "dev-B"}}), nullptr);
  // Removing another device returns null and leaves this one signed in. The count drops to 1.
  EXPECT_TRUE(signed_in());
  EXPECT_EQ(ok("sync_account")["device_count"], 1);
  // A refused removal of the own key changes nothing; a successful one signs this device out.
  fake.refuse("DELETE", "/api/devices/" + own_key(), 500, "INTERNAL");
  // The refused removal of this device's own key keeps the sign-in. The successful removal that
  // follows signs the device out, and the account can no longer be queried.
  EXPECT_EQ(err("sync_remove_device", {{"deviceKey", own_key()}})["code"], "INTERNAL");
  EXPECT_TRUE(signed_in());
  EXPECT_EQ(ok("sync_remove_device", {{"deviceKey", own_key()}}), nullptr);
  EXPECT_FALSE(signed_in());
  EXPECT_EQ(err("sync_account")["code"], "NOT_LOGGED_IN");
}

// ---- sign-in from a new device ----

struct NewDevice : SyncAccounts {
  // Vault files made on "other devices", as bytes of vault.json.
  std::string cloud_bytes, same_bytes, independent_bytes, other_bytes;
  // This is a copy of `same_bytes`, re-saved with the second entry three days ahead.
  std::string fast_bytes;  // same_bytes with its local entry edited while the clock ran 3 days fast

  // Starts from no vault.json. It either restores `base` and unlocks it with `pw`, or creates a
  // new vault. It adds the hosts, locks the vault and returns the bytes. The file is removed
  // again, so no call leaves a vault.json behind. `base` must have been made with `pw`.
  std::string make_vault(const std::string& pw, const std::vector<std::string>& hosts, const std::string* base = nullptr) {
    ok("vault_lock");
    fs::remove(vault_path());
    if (base) {
      write_bytes(vault_path(), *base);
      ok("vault_unlock", {{"master", pw}});
    } else {
      ok("vault_create", {{"master", pw}});
    }
    for (auto& h : hosts) add_host(h);
    ok("vault_lock");
    std::string bytes = read_bytes(vault_path());
    fs::remove(vault_path());
    return bytes;
  }
  // `cloud_bytes` must be built first, because `same_bytes` is made from it. `independent_bytes`
  // is a separately created vault with the same password, and `other_bytes` uses a different one.
  void SetUp() override {
    SyncAccounts::SetUp();
    cloud_bytes = make_vault(master, {"c1"});
    same_bytes = make_vault(master, {"l1"}, &cloud_bytes);  // a copy of the cloud vault with a local entry
    independent_bytes = make_vault(master, {"i1"});
    other_bytes = make_vault("another password", {"o1"});
    // The second entry gets `updated_at` = now + 3 × 86,400,000 = now + 259,200,000 ms. It is then
    // serialized again as vault.json text.
    auto fast = parse_vault_file(same_bytes);
    ASSERT_TRUE(fast && fast->entries.size() == 2);
    fast->entries[1].updated_at = unix_time_ms() + 3 * kDayMs;
    fast_bytes = vault_file_to_pretty(*fast);
    auto cloud = parse_vault_file(cloud_bytes);
    ASSERT_TRUE(cloud);
    // The fake account has the cloud vault's verifier, a desktop session `dev-A`, and the cloud
    // vault stored with `updated_at` 1000.
    fake.control("POST", "/_fake/account", {{"email", email}, {"verifier", cloud->verifier}});
    fake.control("POST", "/_fake/session", {{"email", email}, {"device_key", "dev-A"}, {"device_name", "desktop"}});
    fake.control("POST", "/_fake/vault", {{"email", email}, {"vault_blob", vault_file_to_compact(*cloud)}, {"updated_at", 1000}});
  }
};

// Each case gives the requested mode, which local vault.json is present, `last_sync_at`, the mode
// expected to be used, and whether a merge ran or the sync was skipped. A null mode, an unknown
// one and the capitalized `MERGE` become overwrite. A merge or incremental sync against a foreign
// vault also falls back to overwrite.
TEST_F(NewDevice, EachModeWithMatchingAndForeignLocalVaults) {
  enum Local { None, Same, Independent, Other, SameFast };
  struct Case {
    Json mode;
    Local local;
    uint64_t last_sync_at;
    std::string want_mode;
    bool merged, skipped;
    std::set<std::string> want_labels;
  } cases[] = {
      {nullptr, None, 0, "overwrite", false, false, {"c1"}},
      {"overwrite", Same, 0, "overwrite", false, false, {"c1"}},
      {"sideways", Other, 0, "overwrite", false, false, {"c1"}},
      {"MERGE", None, 0, "overwrite", false, false, {"c1"}},
      {"merge", Same, 0, "merge", true, false, {"c1", "l1"}},
      {"merge", Independent, 0, "overwrite", false, false, {"c1"}},
      {"merge", Other, 0, "overwrite", false, false, {"c1"}},
      {"incremental", Same, 1000, "incremental", false, true, {"c1", "l1"}},
      {"incremental", Same, 999, "incremental", true, false, {"c1", "l1"}},
      {"incremental", Other, 1000, "overwrite", false, false, {"c1"}},
      {"merge", SameFast, 0, "merge", true, false, {"c1", "l1"}},
  };
  // In the incremental cases, a `last_sync_at` of 1000 equals the cloud's `updated_at`, so the
  // sync is skipped and the local `c1` and `l1` stay. With 999, the cloud is newer and a merge
  // runs.
  for (auto& c : cases) {
    SCOPED_TRACE(c.mode.dump() + " local " + std::to_string(c.local));
    ok("vault_lock");
    // Removes vault.json and any backups beside it, so each case starts clean and counts only its
    // own backup.
    for (auto& f : files_starting(home.settings(), "vault.json")) fs::remove(home.settings() / f);
    std::string before = c.local == Same ? same_bytes : c.local == Independent ? independent_bytes : c.local == Other ? other_bytes
                       : c.local == SameFast ? fast_bytes : "";
    if (c.local != None) write_bytes(vault_path(), before);
    {
      // The last sync time is set directly, under the settings mutex, to steer the incremental
      // cases.
      std::lock_guard lk(app.state->sync_settings_mu);
      app.state->sync_settings.last_sync_at = c.last_sync_at;
    }
    // Kept so the test can show afterwards that signing in pushed nothing.
    std::string cloud_before = fake.cloud(email)["vault_blob"];

    auto r = call(app, "sync_login_new_device",
                  {{"email", email}, {"emailCode", code("recover")}, {"masterPassword", master}, {"syncMode", c.mode}});
    ASSERT_TRUE(r.ok) << r.value.dump();
    EXPECT_EQ(r.value["sync_mode_used"], c.want_mode);
    EXPECT_EQ(r.value["skipped"], c.skipped);
    EXPECT_EQ(r.value["merge_report"].is_object(), c.merged);
    EXPECT_EQ(r.value["account"]["email"], email);
    // The count is 2 in all eleven cases, so signing in again from this device never adds a third
    // device.
    EXPECT_EQ(r.value["account"]["device_count"], 2);
    EXPECT_EQ(labels(), c.want_labels);
    EXPECT_TRUE(signed_in());
    if (c.skipped) { EXPECT_EQ(read_bytes(vault_path()), before); }
    // The vault.json it leaves holds no time far ahead (a local one is re-dated by the merge), and no
    // staged file stays behind.
    auto on_disk = load_vault_file(vault_path());
    // Every entry is dated before now plus one day. In the `SameFast` case, that means the entry
    // set three days ahead was re-dated.
    ASSERT_TRUE(on_disk);
    for (auto& e : on_disk->entries) EXPECT_LT(e.updated_at, unix_time_ms() + kDayMs);
    EXPECT_TRUE(files_starting(home.settings(), "vault.staged").empty());
    // A replaced vault.json (a re-dated one included) is kept byte for byte beside the new one.
    auto baks = files_starting(home.settings(), "vault.json.bak-");
    // A backup is expected when an overwrite replaced an existing file, or when the fast-dated
    // file was rewritten. The backup holds the old bytes with owner read and write permissions
    // only.
    bool replaced = (c.want_mode == "overwrite" && c.local != None) || c.local == SameFast;
    ASSERT_EQ(baks.size(), replaced ? 1u : 0u);
    if (replaced) {
      EXPECT_EQ(r.value["backup_path"], (home.settings() / baks[0]).string());
      EXPECT_EQ(read_bytes(home.settings() / baks[0]), before);
      EXPECT_EQ(fs::status(home.settings() / baks[0]).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    } else {
      EXPECT_TRUE(r.value["backup_path"].is_null());
    }
    // Nothing is pushed, and the time of the last sync stays.
    EXPECT_EQ(fake.cloud(email)["vault_blob"], cloud_before);
    EXPECT_EQ(ok("sync_settings_get")["last_sync_at"], c.last_sync_at);
  }
  // Both devices on the account.
  std::set<std::string> names;
  // Over all the cases, the account holds exactly two devices: the desktop and this one.
  Json account = ok("sync_account");
  for (auto& d : account["devices"]) names.insert(d["device_name"].get<std::string>());
  EXPECT_EQ(names, (std::set<std::string>{"desktop", device_name()}));
}

// A foreign local vault.json is in place. The wrong password is refused the same way in every
// mode. The file, the backups and the sign-in all stay as they were.
TEST_F(NewDevice, WrongPasswordAndMissingCloudCopyChangeNothing) {
  write_bytes(vault_path(), other_bytes);
  for (const char* mode : {"overwrite", "merge", "incremental"}) {
    auto r = call(app, "sync_login_new_device",
                  {{"email", email}, {"emailCode", code("recover")}, {"masterPassword", "not it at all"}, {"syncMode", mode}});
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.value, Json({{"code", "WRONG_PASSWORD"}, {"message", "主密码错误或云端数据损坏"}})) << mode;
    EXPECT_EQ(read_bytes(vault_path()), other_bytes);
    EXPECT_TRUE(files_starting(home.settings(), "vault.json.bak-").empty());
    EXPECT_FALSE(signed_in());
  }
  // A malformed code is refused by the service. Once the cloud vault is deleted, a correct sign-in
  // gets `NO_VAULT`, and vault.json is still untouched.
  EXPECT_EQ(err("sync_login_new_device", {{"email", email}, {"emailCode", "000000x"}, {"masterPassword", master}})["code"],
            "CODE_INVALID");
  fake.control("POST", "/_fake/vault/delete", {{"email", email}});
  EXPECT_EQ(err("sync_login_new_device", {{"email", email}, {"emailCode", code("recover")}, {"masterPassword", master}}),
            Json({{"code", "NO_VAULT"}, {"message", "云端暂无数据，请先在原设备同步"}}));
  EXPECT_EQ(read_bytes(vault_path()), other_bytes);
  // The recovery requests never carry the device fingerprint.
  for (auto& e : fake.log())
    if (e["path"].get<std::string>().starts_with("/api/recover") || e["path"] == "/api/auth/recover/verify") {
      // This covers both the recovery paths and the verify request.
      EXPECT_TRUE(e["fp"].is_null());
    }
}

// The new vault.json waits in a staged file until the sign-in succeeds: a refused sign-in leaves
// vault.json byte for byte, the open vault as it was, and no staged file behind.
TEST_F(NewDevice, RefusedSignInLeavesVaultJsonAsItWas) {
  // Every case scripts a 403 on login. The expected result is the same each time: vault.json
  // unchanged or still absent, no staged file, a locked vault and no sign-in.
  struct Case {
    const char* mode;
    const std::string* local;  // vault.json before, none for no file
  };
  const Case cases[] = {{"overwrite", &same_bytes}, {"merge", &independent_bytes}, {"merge", &other_bytes}, {"overwrite", nullptr}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + (c.local ? "" : " without vault.json"));
    ok("vault_lock");
    for (auto& f : files_starting(home.settings(), "vault.json")) fs::remove(home.settings() / f);
    if (c.local) write_bytes(vault_path(), *c.local);
    fake.refuse("POST", "/api/auth/login", 403, "DEVICE_LIMIT", "设备数量已达上限");
    Json e = err("sync_login_new_device", {{"email", email}, {"emailCode", code("recover")}, {"masterPassword", master}, {"syncMode", c.mode}});
    EXPECT_EQ(e["code"], "DEVICE_LIMIT");
    if (c.local) EXPECT_EQ(read_bytes(vault_path()), *c.local);
    else EXPECT_FALSE(fs::exists(vault_path()));
    EXPECT_TRUE(files_starting(home.settings(), "vault.staged").empty());
    EXPECT_FALSE(ok("vault_status"));
    EXPECT_FALSE(signed_in());
  }
}

// A sign-in token is 1-4096 visible ASCII characters; anything else is refused and nothing is stored.
TEST_F(SyncAccounts, TokensOutsideTheRuleAreRefused) {
  // The account uses this vault's verifier, so only the scripted token decides whether login
  // succeeds.
  ok("vault_create", {{"master", master}});
  auto file = load_vault_file(vault_path());
  ASSERT_TRUE(file);
  fake.control("POST", "/_fake/account", {{"email", email}, {"verifier", file->verifier}});
  const std::string sync_json = read_bytes(home.settings() / "sync.json");
  // As they stand in the reply's JSON text.
  for (const std::string& token : {std::string(""), std::string(R"(t\r\nX-Evil: 1)"), std::string("a b"),
                                   std::string(R"(t\u0000x)"), std::string(R"(t\u00e9)"), std::string(4097, 'a')}) {
    // In order, the tokens are: empty, containing an escaped CR and LF, containing a space, a NUL
    // escape, a non-ASCII letter, and 4097 characters. Each login is refused, and sync.json stays
    // byte for byte.
    SCOPED_TRACE(token.substr(0, 20));
    fake.control("POST", "/_fake/script", {{"method", "POST"}, {"path", "/api/auth/login"}, {"status", 200},
                                           {"raw", "{\"token\":\"" + token + "\"}"}});
    EXPECT_EQ(err("sync_login", {{"email", email}}), Json({{"code", "UNKNOWN"}, {"message", "服务端返回的令牌无效"}}));
    EXPECT_FALSE(signed_in());
    EXPECT_EQ(read_bytes(home.settings() / "sync.json"), sync_json);
  }
  // The longest allowed one is taken.
  fake.control("POST", "/_fake/script", {{"method", "POST"}, {"path", "/api/auth/login"}, {"status", 200},
                                         {"raw", "{\"token\":\"" + std::string(4096, '~') + "\"}"}});
  // A token of 4096 `~` characters, the highest visible ASCII character, is accepted and signs the
  // device in.
  ok("sync_login", {{"email", email}});
  EXPECT_TRUE(signed_in());
  // A recovery token is held to the same rule.
  fake.control("POST", "/_fake/script", {{"method", "POST"}, {"path", "/api/auth/recover/verify"}, {"status", 200},
                                         {"raw", "{\"token\":\"r\\n1\",\"email\":\"" + email + "\"}"}});
  // The scripted verify reply carries a token with an escaped newline, so the reset stops at the
  // verify step. The e-mail code sent is never checked.
  EXPECT_EQ(err("vault_reset_start", {{"email", email}, {"emailCode", "123456"}, {"newMaster", "fresh master pw"}})["message"],
            "服务端返回的令牌无效");
}

// ---- recovery and reset ----

TEST_F(SyncAccounts, RecoveryRequestsNeedTheirTokenAndReadNoVault) {
  // The test works below the dispatcher, with its own client. That client has the fingerprint
  // `fp-x` but no token.
  registered();
  auto fresh = SyncClient::create(fake.endpoint());
  ASSERT_TRUE(fresh);
  SyncClient c = fresh->with_fingerprint("fp-x");
  // Without a recovery token nothing is sent.
  fake.clear_log();
  // Every recovery call made without a token fails with the not-signed-in message, and the empty
  // log shows that none was sent.
  EXPECT_EQ(recover_pull(c).error().message(), not_logged_in_error().message());
  EXPECT_EQ(recover_push(c, "{}", 1).error().message(), not_logged_in_error().message());
  EXPECT_EQ(recover_set_verifier(c, "v").error().message(), not_logged_in_error().message());
  EXPECT_EQ(recover_delete(c).error().message(), not_logged_in_error().message());
  EXPECT_TRUE(fake.log().empty());
  // A reply without token keeps the client as it was; a second verify replaces the token.
  fake.script("POST", "/api/auth/recover/verify", 200, {{"email", email}});
  // A verify reply without a token is a parse failure and leaves the client without a token.
  // Verifying twice returns the e-mail address and replaces the first token.
  auto bad = recover_verify(c, email, code("recover"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "解析响应失败");
  EXPECT_FALSE(c.token());
  ASSERT_TRUE(recover_verify(c, email, code("recover")));
  std::string first = *c.token();
  EXPECT_EQ(*recover_verify(c, email, code("recover")), email);
  EXPECT_NE(*c.token(), first);
  // No cloud copy: an answer, not an error; another 404 is the NO_VAULT refusal.
  auto pulled = recover_pull(c);
  // After registration a cloud copy exists. A scripted 404 carrying `NOT_FOUND` is turned into a
  // `NO_VAULT` error, but after a delete the pull succeeds with an empty result.
  ASSERT_TRUE(pulled && *pulled);
  fake.refuse("GET", "/api/recover/vault", 404, "NOT_FOUND", "x");
  auto other = recover_pull(c);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().coded()->code, "NO_VAULT");
  EXPECT_EQ(other.error().coded()->message, "云端暂无数据");
  ASSERT_TRUE(recover_delete(c));
  auto none = recover_pull(c);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  // Any 2xx body counts as success.
  fake.script("PUT", "/api/recover/verifier", 204);
  // A 204 with no body still counts as success.
  EXPECT_TRUE(recover_set_verifier(c, "v"));
  // The fingerprint `fp-x` never goes out on any request. Every recovery path carries a bearer of
  // the current token.
  for (auto& e : fake.log()) {
    EXPECT_TRUE(e["fp"].is_null()) << e.dump();
    if (e["path"].get<std::string>().starts_with("/api/recover/")) { EXPECT_EQ(e["authorization"], "Bearer " + *c.token()); }
  }
}


TEST_F(SyncAccounts, RecoveryCodeGivesTheVaultBackUnderANewPassword) {
  std::string rc = registered();
  ok("vault_lock");
  fake.clear_log();
  // Too short a password is refused before anything is sent (code points, not bytes).
  EXPECT_EQ(err("vault_recovery_start", {{"email", email}, {"emailCode", "1"}, {"recoveryCode", rc}, {"newMaster", "密码密码密码密"}}),
            Json({{"code", "WEAK_PASSWORD"}, {"message", "新主密码至少需要 8 个字符"}}));
  // The refused password has 7 characters, which is 21 bytes in UTF-8. The limit counts
  // characters, so 7 is under 8 and the password is refused before any request is sent.
  EXPECT_TRUE(fake.log().empty());
  // A wrong recovery code is refused only after the e-mail code has been checked.
  EXPECT_EQ(err("vault_recovery_start", {{"email", email}, {"emailCode", code("recover")}, {"recoveryCode", "0000"}, {"newMaster", "new master pw"}}),
            Json({{"code", "RECOVERY_CODE_INVALID"}, {"message", "恢复码错误，请核对后重试"}}));

  // Written in capitals without dashes, the code still opens the kit.
  std::string typed = normalize_recovery_code(rc);
  // The normalized code, turned into capitals, is still accepted.
  for (char& ch : typed) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  Json r = ok("vault_recovery_start", {{"email", email}, {"emailCode", code("recover")}, {"recoveryCode", typed}, {"newMaster", "new master pw"}});
  // Recovery replaced the existing vault.json, so exactly one backup exists. The reply is compared
  // as a dump, keys in order.
  auto baks = files_starting(home.settings(), "vault.json.bak-");
  ASSERT_EQ(baks.size(), 1u);  // the vault it replaced
  EXPECT_EQ(r.dump(), Json({{"email", email}, {"logged_in", true}, {"backup_path", (home.settings() / baks[0]).string()}}).dump());
  EXPECT_EQ(labels(), (std::set<std::string>{"c1"}));  // open under the new password, entries kept
  // Only the new password unlocks the vault, and the entries survived.
  ok("vault_lock");
  EXPECT_FALSE(call(app, "vault_unlock", {{"master", master}}).ok);
  ok("vault_unlock", {{"master", "new master pw"}});
  EXPECT_EQ(labels(), (std::set<std::string>{"c1"}));

  // Local, cloud and credential agree; the same code opens the new kit.
  auto local = load_vault_file(vault_path());
  // Local and cloud vault files are equal, and the fake's verifier matches the local one. The old
  // recovery code still opens the rewrapped kit.
  ASSERT_TRUE(local);
  VaultFile cloud = cloud_file();
  EXPECT_EQ(cloud, *local);
  EXPECT_EQ(account_verifier(), local->verifier);
  EXPECT_TRUE(open_recovery_kit(*cloud.recovery, rc));
  EXPECT_TRUE(files_starting(home.settings(), "vault.staged").empty());
  // The key from the kit is no credential: a verifier of it never reaches the service.
  std::string placeholder = compute_verifier(DerivedKeys{});
  // The placeholder is the verifier of default-constructed keys. The verifier PUT carries the
  // local file's verifier, and the placeholder appears in no logged request.
  EXPECT_EQ(fake.requests("PUT", "/api/recover/verifier").back()["body"]["verifier"], local->verifier);
  for (auto& e : fake.log()) EXPECT_EQ(e.dump().find(placeholder), std::string::npos);
  // And the device is signed in again with it.
  EXPECT_TRUE(signed_in());
  // After recovery the device is signed in and can push.
  EXPECT_TRUE(ok("sync_now")["pushed"]);
}

TEST_F(SyncAccounts, RecoveryFailureAtEachCloudStepLeavesBothSidesConsistent) {
  std::string rc = registered();
  struct Case {
    std::string method, path;
    int pass;  // matching requests served before the failing one
    std::string method2, path2;
    bool both_new;
  } cases[] = {
      {"PUT", "/api/recover/vault", 0, "", "", false},
      {"PUT", "/api/recover/verifier", 0, "", "", false},  // the cloud copy is put back
      {"PUT", "/api/recover/verifier", 0, "PUT", "/api/recover/vault", true},  // ... and that fails too
  };
  // In the cases: the vault PUT fails; the verifier PUT fails and the old cloud copy is put back;
  // or the verifier PUT fails and the second vault PUT, the one putting the copy back, fails as
  // well.
  for (auto& c : cases) {
    SCOPED_TRACE(c.path + (c.path2.empty() ? "" : " + " + c.path2));
    // Each pass unlocks with `master`, the password the vault has at the start of every case. The
    // last case changes the password and then sets it back.
    ok("vault_unlock", {{"master", master}});
    std::string local_before = read_bytes(vault_path());
    std::string cloud_before = fake.cloud(email)["vault_blob"];
    std::string verifier_before = account_verifier();
    fail_next(c.method, c.path, c.pass);
    if (!c.path2.empty()) fail_next(c.method2, c.path2, 1);
    Json e = err("vault_recovery_start", {{"email", email}, {"emailCode", code("recover")}, {"recoveryCode", rc}, {"newMaster", "new master pw"}});
    // Removes scripts left unused, so that they cannot fail later requests.
    fake.control("POST", "/_fake/script/clear");
    EXPECT_EQ(e["code"], "SERVICE_DOWN");
    EXPECT_TRUE(files_starting(home.settings(), "vault.staged").empty());
    auto local = load_vault_file(vault_path());
    ASSERT_TRUE(local);
    // When nothing changed, the message carries the unchanged note. Local, cloud and verifier are
    // as before, and the vault is still open.
    if (!c.both_new) {
      EXPECT_NE(e["message"].get<std::string>().find("本地与云端均未改变"), std::string::npos) << e.dump();
      EXPECT_EQ(read_bytes(vault_path()), local_before);
      EXPECT_EQ(fake.cloud(email)["vault_blob"], cloud_before);
      EXPECT_EQ(account_verifier(), verifier_before);
      EXPECT_EQ(labels(), (std::set<std::string>{"c1"}));  // the open vault stays open
    } else {
      EXPECT_NE(e["message"].get<std::string>().find("已换用新主密码"), std::string::npos) << e.dump();
      EXPECT_EQ(cloud_file(), *local);
      EXPECT_EQ(account_verifier(), verifier_before);
      // The open vault is the new one: the old keys were closed before the file moved in.
      EXPECT_EQ(labels(), (std::set<std::string>{"c1"}));
      ok("vault_lock");
      EXPECT_FALSE(call(app, "vault_unlock", {{"master", master}}).ok);
      ok("vault_unlock", {{"master", "new master pw"}});
      // Recovering once more mends the credential.
      Json r = ok("vault_recovery_start", {{"email", email}, {"emailCode", code("recover")}, {"recoveryCode", rc}, {"newMaster", master}});
      EXPECT_EQ(r["logged_in"], true);
      EXPECT_EQ(account_verifier(), load_vault_file(vault_path())->verifier);
    }
    // Each case ends locked, so the next one starts from an unlock.
    ok("vault_lock");
  }
}

TEST_F(SyncAccounts, CloudResetStartsOverAndFailuresChangeNothing) {
  // Each failed PUT of the reset leaves local, cloud and the open vault exactly as they were, with
  // no staged file behind.
  registered();
  std::string local_before = read_bytes(vault_path());
  std::string cloud_before = fake.cloud(email)["vault_blob"];
  for (auto path : {"/api/recover/vault", "/api/recover/verifier"}) {
    SCOPED_TRACE(path);
    fail_next("PUT", path);
    Json e = err("vault_reset_start", {{"email", email}, {"emailCode", code("recover")}, {"newMaster", "fresh master pw"}});
    fake.control("POST", "/_fake/script/clear");
    EXPECT_EQ(e["code"], "SERVICE_DOWN");
    EXPECT_NE(e["message"].get<std::string>().find("本地与云端均未改变"), std::string::npos) << e.dump();
    EXPECT_EQ(read_bytes(vault_path()), local_before);
    EXPECT_EQ(fake.cloud(email)["vault_blob"], cloud_before);
    EXPECT_EQ(labels(), (std::set<std::string>{"c1"}));
    EXPECT_TRUE(files_starting(home.settings(), "vault.staged").empty());
  }

  // A device without vault.json resets as well.
  ok("vault_lock");
  // Without a vault.json, the reset succeeds. There is no backup and no note, and the vault is new
  // and empty, without a profile.
  fs::remove(vault_path());
  Json r = ok("vault_reset_start", {{"email", email}, {"emailCode", code("recover")}, {"newMaster", "fresh master pw"}});
  std::vector<std::string> keys;
  for (auto it = r.begin(); it != r.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"email", "recovery_code", "logged_in", "backup_path", "note"}));
  EXPECT_TRUE(r["backup_path"].is_null());  // there was no vault.json to keep
  EXPECT_TRUE(r["note"].is_null());
  EXPECT_EQ(r["logged_in"], true);
  std::string rc = r["recovery_code"];
  EXPECT_EQ(rc.size(), 39u);
  EXPECT_TRUE(labels().empty());
  auto local = load_vault_file(vault_path());
  ASSERT_TRUE(local);
  EXPECT_FALSE(local->profile);
  VaultFile cloud = cloud_file();
  EXPECT_EQ(cloud, *local);
  // The cloud and local files are equal, the new code opens the kit, and the fake's verifier is
  // the local one.
  EXPECT_TRUE(open_recovery_kit(*cloud.recovery, rc));
  EXPECT_EQ(account_verifier(), local->verifier);
  ok("vault_lock");
  ok("vault_unlock", {{"master", "fresh master pw"}});
  EXPECT_TRUE(signed_in());
  // A failed re-login is no refusal: the device is signed out.
  fake.refuse("POST", "/api/auth/login", 403, "DEVICE_LIMIT");
  // When the sign-in after a reset is refused, the reset still succeeds, but it reports and leaves
  // the device signed out.
  r = ok("vault_reset_start", {{"email", email}, {"emailCode", code("recover")}, {"newMaster", "fresh master pw"}});
  EXPECT_EQ(r["logged_in"], false);
  EXPECT_FALSE(signed_in());
}

// A push that got no answer may have been stored: the cloud copy is read again before anything is said.
TEST_F(SyncAccounts, RecoveryPushWithoutAnswerLooksBeforeItSpeaks) {
  // Recovery is alternated between two passwords. Only a successful case moves `pw` to the other
  // one.
  std::string rc = registered();
  ok("vault_lock");
  // A 3000 ms request limit is shorter than the 8000 ms delays below, so the delayed requests time
  // out on the client side.
  SyncEndpoint quick = fake.endpoint();
  quick.request_limit = std::chrono::milliseconds(3000);
  app.sync_endpoint = quick;
  struct Case {
    const char* name;
    std::function<void()> arrange;
    bool ok;
    std::string note;  // in the refusal's message
  };
  // The PUT reaches the store, and only its answer is delayed. Reading the cloud again finds the
  // new copy, so recovery succeeds.
  auto stored_unanswered = [&] {
    fake.control("POST", "/_fake/script", {{"method", "PUT"}, {"path", "/api/recover/vault"}, {"pass", true}, {"delay_after_ms", 8000}});
  };
  // The answer is delayed before anything is stored. Reading again finds the old copy, so recovery
  // is refused with the unchanged note.
  auto never_answered = [&] {
    fake.control("POST", "/_fake/script", {{"method", "PUT"}, {"path", "/api/recover/vault"}, {"status", 200}, {"delay_ms", 8000}});
  };
  const Case cases[] = {
      {"stored, the answer lost", stored_unanswered, true, ""},
      {"not stored", never_answered, false, "本地与云端均未改变"},
      {"not stored, and the second look unanswered too",
       [&] {
         // The first GET is passed through, and the next one is held past the limit. Recovery
         // cannot tell what the cloud holds, and says so.
         never_answered();
         fake.control("POST", "/_fake/script", {{"method", "GET"}, {"path", "/api/recover/vault"}, {"pass", true}});
         fake.control("POST", "/_fake/script", {{"method", "GET"}, {"path", "/api/recover/vault"}, {"status", 200}, {"delay_ms", 8000}});
       },
       false, "云端是否已换用新数据未知"},
  };
  std::string pw = master;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string local_before = read_bytes(vault_path());
    std::string cloud_before = fake.cloud(email)["vault_blob"];
    std::string next = pw == master ? "new master pw" : master;
    std::string email_code = code("recover");
    c.arrange();
    auto r = call(app, "vault_recovery_start", {{"email", email}, {"emailCode", email_code}, {"recoveryCode", rc}, {"newMaster", next}});
    // Removes scripts left unused, so that they do not delay later requests.
    fake.control("POST", "/_fake/script/clear");
    ASSERT_EQ(r.ok, c.ok) << r.value.dump();
    if (c.ok) {
      pw = next;
      auto local = load_vault_file(vault_path());
      ASSERT_TRUE(local);
      EXPECT_EQ(cloud_file(), *local);
      EXPECT_EQ(account_verifier(), local->verifier);
    } else {
      EXPECT_NE(r.value["message"].get<std::string>().find(c.note), std::string::npos) << r.value.dump();
      EXPECT_EQ(read_bytes(vault_path()), local_before);
      EXPECT_EQ(fake.cloud(email)["vault_blob"], cloud_before);
    }
    EXPECT_TRUE(files_starting(home.settings(), "vault.staged").empty());
    ok("vault_lock");
  }
}

// The reset's one use of the old copy is to put it back; a copy that cannot be read does not stop it.
TEST_F(SyncAccounts, ResetGoesOnWhenTheOldCopyCannotBeRead) {
  // Before each case the vault is signed in, and from the second case on it is the previous
  // reset's vault, so there is always a vault.json to back up.
  registered();
  struct Case {
    int status;
    Json body;
  };
  // The old copy cannot be read: a 500, a 404 without a body, or a 200 whose `vault_blob` is a
  // number. Each case resets anyway and returns the note, a backup, a signed-in device, an empty
  // vault and a cloud copy equal to the local one.
  const Case cases[] = {{500, {{"error", "INTERNAL"}}}, {404, nullptr}, {200, {{"vault_blob", 5}}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    fake.script("GET", "/api/recover/vault", c.status, c.body);
    Json r = ok("vault_reset_start", {{"email", email}, {"emailCode", code("recover")}, {"newMaster", "fresh master pw"}});
    EXPECT_EQ(r["note"], "云端原有数据无法读取，已直接重置");
    EXPECT_EQ(r["logged_in"], true);
    ASSERT_TRUE(r["backup_path"].is_string());
    EXPECT_TRUE(fs::exists(r["backup_path"].get<std::string>()));
    auto local = load_vault_file(vault_path());
    ASSERT_TRUE(local);
    EXPECT_EQ(cloud_file(), *local);
    EXPECT_TRUE(labels().empty());
  }
}

}  // namespace
}  // namespace corvane
