// The sync client, the sync run and the auto-sync loop against the loopback fake of the sync service.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "../support/fake_sync.hpp"
#include "../support/temp_home.hpp"
#include "../unit/crypto_support.hpp"
#include "vault/vault.hpp"
#include "sync/auto_sync.hpp"
#include "sync/core.hpp"

namespace corvane {
namespace {

using Json = nlohmann::ordered_json;

// Reads the whole file as bytes; a file that does not exist gives an empty string, because the
// stream fails and the iterator range is empty.
std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Owns every piece that run_sync takes by reference (three mutexes, the shared vault and client,
// the settings, the flight), so a case can change any of them between runs and then inspect what a
// run left behind.
struct SyncFixture : ::testing::Test {
  test::TempHome home;
  test::FakeSync fake;
  SyncEndpoint ep;
  std::mutex vault_mu, client_mu, settings_mu;
  std::shared_ptr<UnlockedVault> vault;
  std::shared_ptr<SyncClient> client;
  SyncSettings settings;
  SyncFlight flight;
  // The fake time source handed to runs through ctx: each read returns the current value and adds
  // 1, so stamps are distinct and increasing from a fixed millisecond start, and the loop tests
  // move it forward by hand.
  std::atomic<uint64_t> clock{1'700'000'000'000};
  std::string token;
  const std::string email = "a@example.com";
  std::string vault_json;  // vault.json as a case starts

  // Seals an entry whose label is the marker under the fixture's vault key, so label() can later
  // tell which copy of an entry survived a merge.
  EncryptedEntry marker_entry(int id, uint64_t stamp, std::string marker) {
    return crypto_test::sealed_entry(*vault, id, stamp, std::move(marker));
  }
  // Opens the label of the i-th local entry; at() throws when the index is past the end.
  std::string label(size_t i) { return crypto_test::sealed_label(*vault, vault->file.entries.at(i)); }
  // vault.json as the case found it, or kept as a backup before it was rewritten.
  bool vault_json_kept() {
    if (slurp(vault->path) == vault_json) return true;
    for (const auto& e : std::filesystem::directory_iterator(vault->path.parent_path()))
      if (e.path().filename().string().starts_with("vault.json.bak-") && slurp(e.path()) == vault_json) return true;
    return false;
  }

  // The single local entry is id 1, stamped 100, labelled local-1. Signing in with the vault's own
  // verifier makes the account belong to this vault, and the client and the saved settings share
  // the same token and fingerprint fp-1.
  void SetUp() override {
    ASSERT_TRUE(fake.ok());
    ep = fake.endpoint();
    vault = std::make_shared<UnlockedVault>(crypto_test::cheap_vault(home.settings() / "vault.json"));
    vault->file.entries.push_back(marker_entry(1, 100, "local-1"));
    ASSERT_TRUE(save_vault_file(*vault));
    // Taken after the save, so vault_json_kept compares against exactly what is on disk.
    vault_json = slurp(vault->path);
    token = fake.sign_in(email, vault->file.verifier, "dev-1", "fp-1");
    client = std::make_shared<SyncClient>(SyncClient::create(ep)->with_token(token).with_fingerprint("fp-1"));
    settings = default_sync_settings();
    settings.server = ep.base_url;
    settings.email = email;
    settings.token = token;
    settings.fingerprint = "fp-1";
    ASSERT_TRUE(save_sync_settings(settings));
  }

  // Every field refers to a fixture member, so whatever the run does to the vault, client or
  // settings lands on the fixture; now reads and advances the fake clock.
  SyncContext ctx() {
    return SyncContext{.vault_mu = vault_mu, .vault = vault, .client_mu = client_mu, .client = client,
                       .settings_mu = settings_mu, .settings = settings, .flight = flight, .endpoint = ep,
                       .now = [this] { return clock.fetch_add(1); }};
  }
  // Reads sync.json back from disk rather than the in-memory settings, so a case can tell what was
  // actually persisted; a parse failure is not handled here.
  SyncSettings saved() {
    std::ifstream in(home.settings() / "sync.json");
    std::string text{std::istreambuf_iterator<char>(in), {}};
    return *read_sync_settings_json(text);
  }
  // A cloud copy as another device of the same account would leave it: ours plus one newer entry.
  std::string cloud_with_extra(int id = 2) {
    VaultFile c = vault->file;
    c.entries.push_back(marker_entry(id, 200, "cloud-" + std::to_string(id)));
    return vault_file_to_compact(c);
  }
  // A fresh start for one case of a table: no queued answers, no cloud copy, one local entry, signed in.
  void reset_case() {
    fake.control("POST", "/_fake/script/clear");
    fake.control("POST", "/_fake/vault/delete", {{"email", email}});
    fake.clear_log();
    if (!vault) vault = std::make_shared<UnlockedVault>(crypto_test::cheap_vault(home.settings() / "vault.json"));
    vault->file.entries = {marker_entry(1, 100, "local-1")};
    ASSERT_TRUE(save_vault_file(*vault));
    vault_json = slurp(vault->path);
    token = fake.sign_in(email, vault->file.verifier, "dev-1", "fp-1");
    client = std::make_shared<SyncClient>(SyncClient::create(ep)->with_token(token).with_fingerprint("fp-1"));
    settings.token = token;
    settings.last_sync_at = 0;
    ASSERT_TRUE(save_sync_settings(settings));
  }
  // Counts the requests of that method and path the fake has logged since its log was last
  // cleared.
  size_t count(const std::string& method, const std::string& path) { return fake.requests(method, path).size(); }
  // Points the fixture at another fake service: an account there with this vault's credential, signed in,
  // never synced.
  void use(const test::FakeSync& other) {
    // ep changes too, so contexts built by ctx afterwards carry the other service's endpoint along
    // with the new client.
    ep = other.endpoint();
    token = other.sign_in(email, vault->file.verifier, "dev-1", "fp-1");
    client = std::make_shared<SyncClient>(SyncClient::create(ep)->with_token(token).with_fingerprint("fp-1"));
    settings.server = ep.base_url;
    settings.token = token;
    settings.last_sync_at = 0;
    ASSERT_TRUE(save_sync_settings(settings));
  }
};

// One day in milliseconds: 86,400,000.
constexpr uint64_t kDayMs = 24ull * 3600 * 1000;

// Errors without a code read as UNKNOWN, so a plain failure never matches a real code.
std::string code_of(const Error& e) { return e.coded() ? e.coded()->code : "UNKNOWN"; }
std::string message_of(const Error& e) { return e.coded() ? e.coded()->message : e.message(); }

// The fake holds no copy after SetUp, so nothing is merged: 0 applied, 1 kept, total 1. The local
// vault goes up exactly as it is stored.
TEST_F(SyncFixture, NoCloudCopyPushesTheLocalVaultUnmerged) {
  auto c = ctx();
  auto r = run_sync(c);
  ASSERT_TRUE(r) << r.error().full();
  EXPECT_EQ(r->applied_remote, 0u);
  EXPECT_EQ(r->kept_local, 1u);
  EXPECT_EQ(r->total, 1u);
  EXPECT_TRUE(r->pushed);
  EXPECT_FALSE(r->skipped);
  EXPECT_EQ(saved().last_sync_at, r->synced_at);
  EXPECT_EQ(fake.cloud(email)["vault_blob"], vault_file_to_compact(vault->file));
  // Exactly one PUT, carrying the bearer token, the fp-1 fingerprint and a JSON content type.
  auto puts = fake.requests("PUT", "/api/vault");
  ASSERT_EQ(puts.size(), 1u);
  EXPECT_EQ(puts[0]["authorization"], "Bearer " + token);
  EXPECT_EQ(puts[0]["fp"], "fp-1");
  EXPECT_EQ(puts[0]["content_type"], "application/json");
  // Exactly the two keys, in order.
  EXPECT_EQ(puts[0]["body"].size(), 2u);
  // The first key is vault_blob; the other is updated_at, the stamp the stale-retry case compares
  // between pushes.
  EXPECT_EQ(puts[0]["body"].begin().key(), "vault_blob");
}

// The cloud holds local-1 plus cloud-2 stamped 200, so one entry is applied and the total becomes
// 2. Because the file is rewritten, its starting bytes must survive in a backup.
TEST_F(SyncFixture, CloudCopyIsMergedAndPushedBack) {
  fake.put_cloud(email, cloud_with_extra());
  auto c = ctx();
  auto r = run_sync(c);
  ASSERT_TRUE(r) << r.error().full();
  EXPECT_EQ((std::tuple{r->applied_remote, r->total, r->pushed, r->skipped}), (std::tuple{1ull, 2ull, true, false}));
  ASSERT_EQ(vault->file.entries.size(), 2u);
  EXPECT_EQ(label(1), "cloud-2");
  EXPECT_TRUE(vault_json_kept());
  EXPECT_EQ(fake.cloud(email)["vault_blob"], vault_file_to_compact(vault->file));
}

// The updated_at beside a sealed record is not sealed: a service can serve back a copy it holds with every
// time set far ahead. The edit made since stays through every sync, and as nothing is taken, no backup is
// written (five backups are kept, so rewriting at each sync would push the edit out of all of them).
TEST_F(SyncFixture, AReplayedCopyDatedFarAheadNeverUndoesAnEdit) {
  // A sealed profile is stored as well, so the replay tests profile stamps along with entry
  // stamps.
  ASSERT_TRUE(seal_profile(*vault, default_profile()));
  ASSERT_TRUE(save_vault_file(*vault));
  auto c = ctx();
  // The first sync puts up the original vault; stored is that blob, which the fake serves back in
  // every round below.
  ASSERT_TRUE(run_sync(c));
  const std::string stored = fake.cloud(email)["vault_blob"];

  // The local edits: entry 1 is restamped to now under the label edited, and the profile gains a
  // prod group.
  vault->file.entries[0] = marker_entry(1, unix_time_ms(), "edited");
  Profile edited_profile = default_profile();
  edited_profile.groups.push_back({"prod", "#ff0000"});
  ASSERT_TRUE(seal_profile(*vault, edited_profile));
  ASSERT_TRUE(save_vault_file(*vault));
  const VaultFile edited = vault->file;
  // Seven rounds is more than the five backups kept, so an edit that only survived in backups
  // would be gone by the end; the check after the loop also finds no backup at all.
  for (int round = 0; round < 7; ++round) {
    SCOPED_TRACE(round);
    auto replay = parse_vault_file(stored);
    ASSERT_TRUE(replay && replay->profile);
    // 1 << 62 milliseconds puts every stamp far beyond any real clock, yet each round must report
    // 0 applied, 2 kept and a push of the edited vault.
    for (auto& e : replay->entries) e.updated_at = 1ull << 62;
    replay->profile->updated_at = 1ull << 62;
    fake.put_cloud(email, vault_file_to_compact(*replay));
    auto r = run_sync(c);
    ASSERT_TRUE(r) << r.error().full();
    EXPECT_EQ((std::tuple{r->applied_remote, r->kept_local, r->pushed}), (std::tuple{0ull, 2ull, true}));
    EXPECT_EQ(vault->file, edited);
    EXPECT_EQ(fake.cloud(email)["vault_blob"], vault_file_to_compact(edited));
  }
  EXPECT_EQ(label(0), "edited");
  auto on_disk = load_vault_file(vault->path);
  ASSERT_TRUE(on_disk);
  EXPECT_EQ(*on_disk, edited);
  for (const auto& e : std::filesystem::directory_iterator(vault->path.parent_path()))
    EXPECT_FALSE(e.path().filename().string().starts_with("vault.json.bak-")) << e.path();
}

// The service's Date against our clock. With ours days off, another device's edit looks far ahead or far
// behind, and a merge would keep our older copy and push it over that edit; so nothing is merged or pushed,
// and the sync (by hand or automatic) says why. Within the hour, or without a Date, it runs as ever.
TEST_F(SyncFixture, ASyncNeedsClocksThatAgree) {
  // The Date shift is in seconds, and positive means the service is ahead, which means our clock
  // is behind.
  constexpr int64_t kDayS = 24 * 3600;
  const std::string days3 = "本机时钟与同步服务相差 3 天，请校准系统时间后再同步";
  struct Case {
    const char* name;
    test::FakeSync::DateHeader date;
    std::string refusal;  // empty: the sync runs
  };
  const Case cases[] = {
      {"our clock 3 days behind", {3 * kDayS}, days3},
      {"our clock 3 days ahead", {-3 * kDayS}, days3},
      {"30 minutes behind", {30 * 60}, ""},
      {"30 minutes ahead", {-30 * 60}, ""},
      {"no Date header", {0, false}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own fake with its own Date shift; use() points the fixture at it with a
    // fresh sign-in and last_sync_at reset to 0.
    test::FakeSync service(c.date);
    ASSERT_TRUE(service.ok());
    // Our last edit an hour ago; the other device's a minute ago by the service's clock, as ours reads it.
    const uint64_t now = unix_time_ms();
    vault->file.entries = {marker_entry(1, now - 3'600'000, "ours")};
    ASSERT_TRUE(save_vault_file(*vault));
    vault_json = slurp(vault->path);
    use(service);
    VaultFile theirs = vault->file;
    // Their entry is a minute old on the service's clock. With a 3-day shift it is stamped about
    // now plus 259,140,000 ms; with no header (shift 0) it is now minus 60,000, which is still
    // newer than ours at now minus 3,600,000.
    theirs.entries = {marker_entry(1, now + c.date.shift_s * 1000 - 60'000, "theirs")};
    const std::string cloud = vault_file_to_compact(theirs);
    service.put_cloud(email, cloud);

    auto cx = ctx();
    auto r = run_sync(cx);
    // With clocks that agree, the newer remote entry wins, the result is pushed back, and the sync
    // time is saved.
    if (c.refusal.empty()) {
      ASSERT_TRUE(r) << r.error().full();
      EXPECT_EQ((std::tuple{r->applied_remote, r->pushed}), (std::tuple{1ull, true}));
      EXPECT_EQ(label(0), "theirs");
      EXPECT_EQ(saved().last_sync_at, r->synced_at);
      EXPECT_EQ(service.cloud(email)["vault_blob"], vault_file_to_compact(vault->file));
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(code_of(r.error()), "CLOCK_SKEW");
    EXPECT_EQ(message_of(r.error()), c.refusal);

    // The automatic sync stops the same way and tells the page.
    std::vector<std::pair<std::string, Json>> events;
    // The loop uses the same context factory and collects its events; one cycle must emit exactly
    // one sync-error with the same refusal text.
    AutoSync loop{[&]() -> std::optional<SyncContext> { return ctx(); },
                  [&](std::string_view e, Json p) { events.emplace_back(std::string(e), std::move(p)); }};
    loop.cycle();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].first, "sync-error");
    EXPECT_EQ(events[0].second["message"], c.refusal);

    // Nothing moved: the local label and bytes, the cloud copy, and last_sync_at both in memory
    // and on disk. The two vault GETs are one pull by run_sync and one by the loop's cycle, and
    // there is no PUT.
    EXPECT_EQ(label(0), "ours");
    EXPECT_EQ(slurp(vault->path), vault_json);
    EXPECT_EQ(service.cloud(email)["vault_blob"], cloud);
    EXPECT_EQ(service.requests("GET", "/api/vault").size(), 2u);
    EXPECT_TRUE(service.requests("PUT", "/api/vault").empty());
    EXPECT_EQ(settings.last_sync_at, 0u);
    EXPECT_EQ(saved().last_sync_at, 0u);
  }
}

// An edit made here while the clock ran days fast, synced once it is right: it is this device's latest
// change, so an older cloud copy does not revert it, and it goes up dated now, where other devices rank it
// as the recent edit it is.
TEST_F(SyncFixture, AnEditMadeUnderAFastClockWinsAndGoesUpDatedNow) {
  // Runs with an older cloud copy (stamped an hour before start) and with no cloud copy at all.
  for (bool older_copy : {true, false}) {
    SCOPED_TRACE(older_copy ? "an older cloud copy" : "no cloud copy");
    reset_case();
    const uint64_t start = unix_time_ms();
    if (older_copy) {
      VaultFile c = vault->file;
      c.entries = {marker_entry(1, start - 3'600'000, "cloud")};
      fake.put_cloud(email, vault_file_to_compact(c));
    }
    // The local entry is stamped three days past the current time, as if edited while the clock
    // ran fast.
    vault->file.entries = {marker_entry(1, start + 3 * kDayMs, "fast edit")};
    ASSERT_TRUE(save_vault_file(*vault));

    auto cx = ctx();
    auto r = run_sync(cx);
    ASSERT_TRUE(r) << r.error().full();
    // Nothing is taken from the cloud even though the cloud copy exists; the fast edit stays.
    EXPECT_EQ((std::tuple{r->applied_remote, r->pushed}), (std::tuple{0ull, true}));
    const uint64_t end = unix_time_ms();
    // A stamp counts as now only if it falls between start and end and the whole run took under a
    // minute; a stamp still 3 days ahead fails.
    auto dated_now = [&](uint64_t t) { return t >= start && t <= end && end - start < 60'000; };
    EXPECT_EQ(label(0), "fast edit");
    auto on_disk = load_vault_file(vault->path);
    ASSERT_TRUE(on_disk);
    EXPECT_EQ(*on_disk, vault->file);
    // The future stamp has been brought back to the present, both in the saved file and in the
    // pushed copy.
    EXPECT_TRUE(dated_now(on_disk->entries.at(0).updated_at)) << on_disk->entries.at(0).updated_at;
    auto up = parse_vault_file(fake.cloud(email)["vault_blob"].get<std::string>());
    ASSERT_TRUE(up);
    ASSERT_EQ(up->entries.size(), 1u);
    EXPECT_EQ(crypto_test::sealed_label(*vault, up->entries[0]), "fast edit");
    EXPECT_TRUE(dated_now(up->entries[0].updated_at)) << up->entries[0].updated_at;
  }
}

// Answers of the service at each request and what the run makes of them.
TEST_F(SyncFixture, OutcomeTable) {
  // Each case scripts the fake, then states the expected success and error (code when coded,
  // message when plain), the report with synced_at zeroed, the number of pulls and pushes, and
  // whether the saved last_sync_at changed.
  struct Case {
    const char* name;
    std::function<void()> arrange;
    bool ok;
    std::string code_or_message;  // expected code of the error (or its message when plain)
    SyncReport want{};            // synced_at ignored
    size_t pulls, pushes;
    bool last_sync_saved;
  };
  // refuse returns a deferred action that scripts one coded refusal; both runs two actions in
  // order. Scripts for the same method and path answer successive requests in turn, so "stale
  // twice" refuses both pushes.
  auto refuse = [&](const char* m, const char* p, int st, const char* code) { return [=, this] { fake.refuse(m, p, st, code); }; };
  auto both = [](std::function<void()> a, std::function<void()> b) { return [=] { a(); b(); }; };
  // Plants a cloud copy with one newer entry, so the merge applies it and a push follows.
  auto cloud = [&] { fake.put_cloud(email, cloud_with_extra()); };
  // In the concurrent cases the run succeeds as skipped and records nothing. In the stale cases
  // the first push is refused and a second pass pulls and pushes again.
  std::vector<Case> cases = {
      {"404 body without code", [&] { fake.script("GET", "/api/vault", 404, nullptr); }, false, "NO_VAULT", {}, 1, 0, false},
      {"404 NOT_FOUND", refuse("GET", "/api/vault", 404, "NOT_FOUND"), false, "NO_VAULT", {}, 1, 0, false},
      {"concurrent at first pull", refuse("GET", "/api/vault", 409, "CONCURRENT_SYNC"), true, "", {0, 0, 0, false, 0, true}, 1, 0, false},
      {"concurrent at first push", both(cloud, refuse("PUT", "/api/vault", 409, "CONCURRENT_SYNC")), true, "", {1, 1, 2, false, 0, true}, 1, 1, false},
      {"stale then success", both(cloud, refuse("PUT", "/api/vault", 409, "VAULT_STALE")), true, "", {1, 1, 2, true, 0, false}, 2, 2, true},
      {"stale twice", both(cloud, both(refuse("PUT", "/api/vault", 409, "VAULT_STALE"), refuse("PUT", "/api/vault", 409, "VAULT_STALE"))),
       false, "VAULT_STALE", {}, 2, 2, false},
      // Another sync under way in the second pass: skipped as in the first, nothing recorded.
      {"stale then concurrent at second pull",
       both(cloud, [&] { fake.refuse("PUT", "/api/vault", 409, "VAULT_STALE"); fake.script("GET", "/api/vault", 200, {{"vault_blob", cloud_with_extra()}, {"updated_at", 1}}); fake.refuse("GET", "/api/vault", 409, "CONCURRENT_SYNC"); }),
       true, "", {1, 1, 2, false, 0, true}, 2, 1, false},
      {"stale then concurrent at second push",
       both(cloud, both(refuse("PUT", "/api/vault", 409, "VAULT_STALE"), refuse("PUT", "/api/vault", 409, "CONCURRENT_SYNC"))),
       true, "", {1, 1, 2, false, 0, true}, 2, 2, false},
      // The second pass holds its copy to the first pass's rules: nothing is pushed over it.
      {"stale then no copy at second pull",
       [&] { fake.refuse("PUT", "/api/vault", 409, "VAULT_STALE"); fake.script("GET", "/api/vault", 404, {{"error", "NO_VAULT"}}); fake.script("GET", "/api/vault", 404, {{"error", "NO_VAULT"}}); },
       false, "NO_VAULT", {}, 2, 1, false},
      {"stale then a damaged second copy",
       [&] { fake.refuse("PUT", "/api/vault", 409, "VAULT_STALE"); fake.script("GET", "/api/vault", 404, {{"error", "NO_VAULT"}}); fake.script("GET", "/api/vault", 200, {{"vault_blob", "{broken"}, {"updated_at", 1}}); },
       false, "云端 Vault 数据损坏", {}, 2, 1, false},
      {"stale then a second copy under another password",
       [&] {
         // A vault under another password, so none of its data opens with our key.
         auto other = crypto_test::cheap_vault(home.dir / "x.json", "other", 9);
         // The first pull finds no copy and the local vault is pushed; that push is refused as
         // stale, and the second pull gets the foreign copy, which the second pass refuses instead
         // of pushing over it.
         fake.refuse("PUT", "/api/vault", 409, "VAULT_STALE");
         fake.script("GET", "/api/vault", 404, {{"error", "NO_VAULT"}});
         fake.script("GET", "/api/vault", 200, {{"vault_blob", vault_file_to_compact(other.file)}, {"updated_at", 1}});
       },
       false, "云端 Vault 由其他主密码加密，无法合并（需使用创建它的主密码）", {}, 2, 1, false},
      {"an entry it could not seal, dated later",
       [&] {
         // The only cloud entry is sealed under another key and dated 200, later than local-1. The
         // run still succeeds, keeps local-1, pushes, and saves the sync time.
         VaultFile c = vault->file;
         auto other = crypto_test::cheap_vault(home.dir / "x.json", "other", 9);
         c.entries = {crypto_test::sealed_entry(other, 1, 200, "forged")};
         fake.put_cloud(email, vault_file_to_compact(c));
       },
       true, "", {0, 0, 1, true, 0, false, 1}, 1, 1, true},
      {"other service code", refuse("GET", "/api/vault", 500, "INTERNAL"), false, "INTERNAL", {}, 1, 0, false},
      {"refusal without code", [&] { fake.script("GET", "/api/vault", 500, "oops"); }, false, "服务端返回 500 Internal Server Error：\"oops\"", {}, 1, 0, false},
      {"pull reply without updated_at", [&] { fake.script("GET", "/api/vault", 200, {{"vault_blob", "{}"}}); }, false, "解析拉取响应失败", {}, 1, 0, false},
      {"merge of a copy under another password",
       [&] { auto other = crypto_test::cheap_vault(home.dir / "x.json", "other", 9); fake.put_cloud(email, vault_file_to_compact(other.file)); },
       false, "云端 Vault 由其他主密码加密，无法合并（需使用创建它的主密码）", {}, 1, 0, false},
  };
  // Whatever the outcome, local-1 must still be the first local entry, and a failed run must leave
  // the starting vault bytes somewhere.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset_case();
    c.arrange();
    // Read from disk after reset_case, so the comparison below sees only what this run persisted.
    uint64_t before = saved().last_sync_at;
    auto cx = ctx();
    auto r = run_sync(cx);
    ASSERT_EQ(static_cast<bool>(r), c.ok) << (r ? "" : r.error().full());
    if (r) {
      SyncReport got = *r;
      got.synced_at = 0;
      EXPECT_EQ(got, c.want);
    } else {
      const Error& e = r.error();
      // Coded errors are compared by code and plain errors by message.
      EXPECT_EQ(e.coded() ? e.coded()->code : e.message(), c.code_or_message);
      EXPECT_TRUE(vault_json_kept());
    }
    EXPECT_EQ(label(0), "local-1");
    EXPECT_EQ(count("GET", "/api/vault"), c.pulls);
    EXPECT_EQ(count("PUT", "/api/vault"), c.pushes);
    EXPECT_EQ(saved().last_sync_at != before, c.last_sync_saved);
  }
}

// The planted copy forces a push, and the first push is refused as stale. The second body's
// updated_at is strictly greater, so the retry takes a new stamp instead of resending the first
// body.
TEST_F(SyncFixture, StalePushIsRetriedWithAFreshStamp) {
  fake.put_cloud(email, cloud_with_extra());
  fake.refuse("PUT", "/api/vault", 409, "VAULT_STALE");
  auto c = ctx();
  ASSERT_TRUE(run_sync(c));
  auto puts = fake.requests("PUT", "/api/vault");
  ASSERT_EQ(puts.size(), 2u);
  EXPECT_LT(puts[0]["body"]["updated_at"].get<uint64_t>(), puts[1]["body"]["updated_at"].get<uint64_t>());
}

TEST_F(SyncFixture, FingerprintMismatchAtAnyRequestSignsOut) {
  std::string own = vault_file_to_compact(vault->file);
  // Scripted answers run in request order: no_copy makes the first pull find nothing, and copy
  // serves the local vault back unchanged for a later pull.
  auto no_copy = [&] { fake.script("GET", "/api/vault", 404, {{"error", "NO_VAULT"}}); };
  auto copy = [&] { fake.script("GET", "/api/vault", 200, {{"vault_blob", own}, {"updated_at", 1}}); };
  auto mismatch = [&](const char* m) { fake.refuse(m, "/api/vault", 403, "FINGERPRINT_MISMATCH", "设备指纹不匹配"); };
  auto stale = [&] { fake.refuse("PUT", "/api/vault", 409, "VAULT_STALE"); };
  std::vector<std::pair<const char*, std::function<void()>>> cases = {
      {"first pull", [&] { mismatch("GET"); }},
      {"first push", [&] { mismatch("PUT"); }},
      {"second pull", [&] { no_copy(); stale(); mismatch("GET"); }},
      {"second push", [&] { no_copy(); copy(); stale(); mismatch("PUT"); }},
      {"the service's own check", [&] { client = std::make_shared<SyncClient>(client->with_fingerprint("fp-other")); }},
  };
  for (auto& [name, arrange] : cases) {
    SCOPED_TRACE(name);
    reset_case();
    arrange();
    auto c = ctx();
    auto r = run_sync(c);
    ASSERT_FALSE(r);
    EXPECT_EQ(code_of(r.error()), "FINGERPRINT_MISMATCH");
    // A mismatch signs out: the client is dropped and the token is cleared in memory and on disk,
    // while the server and e-mail stay saved.
    EXPECT_FALSE(client);
    EXPECT_EQ(settings.token, "");
    SyncSettings s = saved();
    EXPECT_EQ(s.token, "");
    EXPECT_EQ(s.server, ep.base_url);
    EXPECT_EQ(s.email, email);
  }
}

TEST_F(SyncFixture, LockedVaultCostsOnePullAndNoPush) {
  // Dropping the vault stands for a locked vault.
  vault.reset();
  auto c = ctx();
  auto r = run_sync(c);
  ASSERT_FALSE(r);
  EXPECT_EQ(code_of(r.error()), "VAULT_LOCKED");
  EXPECT_EQ(message_of(r.error()), "Vault 未解锁，同步已跳过");
  // The pull still goes out before the lock is found, but nothing is pushed.
  EXPECT_EQ(count("GET", "/api/vault"), 1u);
  EXPECT_EQ(count("PUT", "/api/vault"), 0u);

  // With the pull refused as CONCURRENT_SYNC, the run reports skipped instead of VAULT_LOCKED, so
  // the pull's answer is weighed before the lock.
  fake.refuse("GET", "/api/vault", 409, "CONCURRENT_SYNC");
  r = run_sync(c);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->skipped);
}

TEST_F(SyncFixture, SignedOutAndHijackedEndpoints) {
  // No client stands for a signed-out session: NOT_LOGGED_IN.
  client.reset();
  auto c = ctx();
  auto r = run_sync(c);
  ASSERT_FALSE(r);
  EXPECT_EQ(code_of(r.error()), "NOT_LOGGED_IN");
  EXPECT_EQ(message_of(r.error()), "未登录同步服务");

  // The finding comes before the sign-in test, and nothing is sent.
  std::ofstream(fake.hosts_file()) << "# local\n10.1.2.3  other 127.0.0.1\n";
  r = run_sync(c);
  ASSERT_FALSE(r);
  EXPECT_EQ(code_of(r.error()), "HOSTS_HIJACKED");
  EXPECT_EQ(message_of(r.error()), "检测到 hosts 劫持：" + fake.hosts_file().string() +
                                       " 中「127.0.0.1」被指向 10.1.2.3，已阻止同步。\n如非本人操作，请检查系统安全并删除该条目。");
  EXPECT_TRUE(fake.log().empty());
}

TEST_F(SyncFixture, ClientWithoutFingerprintSendsNone) {
  // With no fingerprint set, every logged request shows a null fp.
  client = std::make_shared<SyncClient>(client->with_fingerprint(std::nullopt));
  auto c = ctx();
  ASSERT_TRUE(run_sync(c));
  for (auto& e : fake.log()) EXPECT_TRUE(e["fp"].is_null()) << e.dump();
}

TEST_F(SyncFixture, ConcurrentRunsShareOneFlight) {
  // The pull is held up so the second caller surely arrives while the first run lasts.
  fake.control("POST", "/_fake/script", {{"method", "GET"}, {"path", "/api/vault"}, {"pass", true}, {"delay_ms", 2000}});
  // Optional, so each thread can assign its result after it is built.
  std::optional<Result<SyncReport>> a, b;
  std::thread t1([&] { auto c = ctx(); a = run_sync(c); });
  // Polls for up to 60 s (6000 × 10 ms) until the first pull has reached the fake, and only then
  // starts the second caller.
  for (int i = 0; i < 6000 && count("GET", "/api/vault") == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::thread t2([&] { auto c = ctx(); b = run_sync(c); });
  t1.join();
  t2.join();
  ASSERT_TRUE(*a);
  ASSERT_TRUE(*b);
  // Both callers get the same report, and the service saw one pull and one push: the second caller
  // joined the first run.
  EXPECT_EQ(**a, **b);
  EXPECT_EQ(count("GET", "/api/vault"), 1u);
  EXPECT_EQ(count("PUT", "/api/vault"), 1u);
}

TEST_F(SyncFixture, UnreachableServiceAndUntrustedCertificate) {
  SyncEndpoint down = ep;
  // Nothing listens on port 1, so the pull fails with a plain error, which code_of reads as
  // UNKNOWN.
  down.base_url = "https://127.0.0.1:1";
  client = std::make_shared<SyncClient>(SyncClient::create(down)->with_token(token));
  auto c = ctx();
  auto r = run_sync(c);
  ASSERT_FALSE(r);
  EXPECT_EQ(code_of(r.error()), "UNKNOWN");
  EXPECT_EQ(r.error().message(), "拉取请求失败");

  // Verification stays on: without the test CA the fake's certificate is refused.
  SyncEndpoint untrusted = ep;
  // Dropping ca_file removes the test CA, so the TLS handshake fails. The log check then shows
  // that neither attempt reached the fake.
  untrusted.ca_file.clear();
  client = std::make_shared<SyncClient>(SyncClient::create(untrusted)->with_token(token));
  r = run_sync(c);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "拉取请求失败");
  EXPECT_TRUE(fake.log().empty());
}

TEST_F(SyncFixture, PlainHttpEndpointIsRefused) {
  SyncEndpoint plain = ep;
  plain.base_url = "http://127.0.0.1:" + std::to_string(fake.port()) + "/";
  // create rejects a plain-http URL; the message gives the URL without its trailing slash.
  auto c = SyncClient::create(plain);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message(), "同步端点仅允许 HTTPS：http://127.0.0.1:" + std::to_string(fake.port()));
}

// The sync client follows no redirect: the 3xx is the answer, with the service's status text, and the
// other origin (the same fake under another name, which logs what reaches it) gets nothing.
TEST_F(SyncFixture, RedirectsAreAnswersNotHops) {
  // The same fake reached under another host name, so anything that followed the redirect would
  // appear in its log.
  const std::string elsewhere = "https://localhost:" + std::to_string(fake.port());
  struct Case {
    const char* method;
    int status;
    std::string location;
    std::string message;
  };
  // Each case answers with a 3xx pointing elsewhere, or at plain http. The error is the status
  // line followed by the empty body.
  const Case cases[] = {
      {"GET", 302, elsewhere + "/api/vault", "服务端返回 302 Found："},
      {"GET", 301, "http://127.0.0.1:" + std::to_string(fake.port()) + "/api/vault", "服务端返回 301 Moved Permanently："},
      {"PUT", 307, elsewhere + "/api/vault", "服务端返回 307 Temporary Redirect："},
      {"PUT", 308, elsewhere + "/api/vault", "服务端返回 308 Permanent Redirect："},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + std::to_string(c.status));
    reset_case();
    // raw "" makes the fake send an empty body with only the Location header.
    fake.control("POST", "/_fake/script", {{"method", c.method}, {"path", "/api/vault"}, {"status", c.status},
                                           {"headers", {{"Location", c.location}}}, {"raw", ""}});
    auto cx = ctx();
    auto r = run_sync(cx);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.message);
    // Only one request went to the path, so the client did not follow Location.
    EXPECT_EQ(count(c.method, "/api/vault"), 1u);
    EXPECT_TRUE(vault_json_kept());
  }
}

// Texts of the service are cut before they reach the page, and codes the client raises itself are not
// taken from the service.
TEST_F(SyncFixture, ServiceTextsAreBoundedAndOurCodesStayOurs) {
  // Service messages of 300 characters and of 1 MiB are both cut to 200, and a 300-character code
  // is cut to 200 as well.
  const std::string long_text(300, 'x');
  const std::string mib(1 << 20, 'y');
  struct Case {
    Json body;
    std::string code;  // "" for a plain error
    std::string message;
  };
  // Codes that the client raises itself (the hosts and DNS findings, NOT_LOGGED_IN, VAULT_LOCKED,
  // CLOCK_SKEW) come back as plain errors: the status line plus the service's message, which is
  // still cut to 200.
  const Case cases[] = {
      {{{"error", "INTERNAL"}, {"message", long_text}}, "INTERNAL", long_text.substr(0, 200)},
      {{{"error", "INTERNAL"}, {"message", mib}}, "INTERNAL", mib.substr(0, 200)},
      {{{"error", std::string(300, 'C')}, {"message", "m"}}, std::string(200, 'C'), "m"},
      {{{"error", "HOSTS_HIJACKED"}, {"message", "检测到 hosts 劫持"}}, "", "服务端返回 500 Internal Server Error：检测到 hosts 劫持"},
      {{{"error", "DNS_HIJACKED"}, {"message", "m"}}, "", "服务端返回 500 Internal Server Error：m"},
      {{{"error", "NOT_LOGGED_IN"}}, "", "服务端返回 500 Internal Server Error："},
      {{{"error", "VAULT_LOCKED"}, {"message", long_text}}, "", "服务端返回 500 Internal Server Error：" + long_text.substr(0, 200)},
      {{{"error", "CLOCK_SKEW"}, {"message", "本机时钟与同步服务相差 3 天，请校准系统时间后再同步"}}, "",
       "服务端返回 500 Internal Server Error：本机时钟与同步服务相差 3 天，请校准系统时间后再同步"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.dump().substr(0, 80));
    reset_case();
    fake.script("GET", "/api/vault", 500, c.body);
    auto cx = ctx();
    auto r = run_sync(cx);
    ASSERT_FALSE(r);
    // An empty string stands for a plain error.
    EXPECT_EQ(r.error().coded() ? r.error().coded()->code : "", c.code);
    EXPECT_EQ(message_of(r.error()), c.message);
  }
}

// A caller whose change came after the running run took its snapshot waits for it and pushes its own.
TEST_F(SyncFixture, AWaitingCallerIsAnsweredOnlyForWhatWasCarried) {
  // Sharing with no change needs one push; a change made during the first run, or a caller that
  // asks for its own run, gets a second push. In every case the cloud ends equal to the final
  // local vault.
  struct Case {
    const char* name;
    bool change;
    SyncJoin join;
    size_t pushes;
  };
  const Case cases[] = {
      {"nothing changed, shared", false, SyncJoin::Share, 1},
      {"changed meanwhile, shared", true, SyncJoin::Share, 2},
      {"own run asked for", false, SyncJoin::Own, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset_case();
    // The first run's push is held up so the second caller surely arrives while it lasts.
    fake.control("POST", "/_fake/script", {{"method", "PUT"}, {"path", "/api/vault"}, {"pass", true}, {"delay_ms", 1500}});
    std::optional<Result<SyncReport>> a, b;
    std::thread t1([&] { auto cx = ctx(); a = run_sync(cx); });
    for (int i = 0; i < 6000 && count("PUT", "/api/vault") == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (c.change) {
      // The change is made under vault_mu, after the running run took its snapshot.
      std::lock_guard lk(vault_mu);
      vault->file.entries.push_back(marker_entry(3, 300, "added"));
    }
    std::thread t2([&] { auto cx = ctx(); b = run_sync(cx, c.join); });
    t1.join();
    t2.join();
    ASSERT_TRUE(*a);
    ASSERT_TRUE(*b);
    EXPECT_TRUE((*b)->pushed);
    EXPECT_EQ(count("PUT", "/api/vault"), c.pushes);
    EXPECT_EQ(fake.cloud(email)["vault_blob"], vault_file_to_compact(vault->file));
  }
}

// ---- the auto-sync loop, one cycle at a time on a clock of our own ----

struct LoopFixture : SyncFixture {
  // Events arrive from the loop's own thread in the run test, so they are collected under ev_mu.
  std::mutex ev_mu;
  std::vector<std::pair<std::string, Json>> events;
  // The loop gets contexts from ctx, so it reads the fixture's clock and shares its vault, client
  // and settings.
  AutoSync loop{[this]() -> std::optional<SyncContext> { return ctx(); },
                [this](std::string_view e, Json p) {
                  std::lock_guard lk(ev_mu);
                  events.emplace_back(std::string(e), std::move(p));
                }};
  std::vector<std::string> sent() {
    std::vector<std::string> out;
    // Each logged request becomes "METHOD path", in the order the fake received it.
    for (auto& e : fake.log()) out.push_back(e["method"].get<std::string>() + " " + e["path"].get<std::string>());
    return out;
  }
  // Moves the fake clock forward; the loop judges its interval and backoff by this clock alone.
  void advance(uint64_t ms) { clock += ms; }
};

using Sent = std::vector<std::string>;

TEST_F(LoopFixture, FirstCycleQueriesTheVersionThenSyncs) {
  // The first cycle sends the version query, then a pull and a push, and emits one sync-done whose
  // synced_at matches the saved value.
  loop.cycle();
  EXPECT_EQ(sent(), (Sent{"GET /api/vault/version", "GET /api/vault", "PUT /api/vault"}));
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, "sync-done");
  Json p = events[0].second;
  EXPECT_EQ(p.dump(), Json({{"applied_remote", 0}, {"source", "auto"}, {"synced_at", saved().last_sync_at}, {"total", 1}}).dump());

  // Within the interval only the version query goes out.
  fake.clear_log();
  // One minute later, still inside the default 15-minute interval, only the version query goes
  // out.
  advance(60'000);
  loop.cycle();
  EXPECT_EQ(sent(), (Sent{"GET /api/vault/version"}));
  // Once it has passed, a sync runs again.
  fake.clear_log();
  // Adding 15 more minutes passes the interval, so the full set of three requests goes out again.
  advance(15 * 60'000);
  loop.cycle();
  EXPECT_EQ(sent().size(), 3u);
}

TEST_F(LoopFixture, WhatEachSettingSends) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    Sent want;
  };
  // With auto-sync off, no token or no server, nothing is sent. With interval 0, a locked vault, a
  // last sync an hour in the future, or 4999 of 5000 minutes passed, only the version query goes
  // out. No case emits an event.
  std::vector<Case> cases = {
      {"auto sync off", [&] { settings.auto_sync = false; }, {}},
      {"signed out", [&] { settings.token.clear(); }, {}},
      {"no server", [&] { settings.server.clear(); }, {}},
      {"interval 0", [&] { settings.interval_minutes = 0; }, {"GET /api/vault/version"}},
      {"vault locked", [&] { vault.reset(); }, {"GET /api/vault/version"}},
      {"last sync in the future", [&] { settings.last_sync_at = clock + 3'600'000; }, {"GET /api/vault/version"}},
      {"interval of 5000 minutes not yet passed", [&] { settings.interval_minutes = 5000; settings.last_sync_at = clock - 4999ull * 60'000; }, {"GET /api/vault/version"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset_case();
    settings.auto_sync = true;
    settings.server = ep.base_url;
    settings.interval_minutes = 15;
    c.arrange();
    events.clear();
    loop.cycle();
    EXPECT_EQ(sent(), c.want);
    EXPECT_TRUE(events.empty());
  }
}

TEST_F(LoopFixture, RejectedTokenSignsOutAndLaterCyclesSendNothing) {
  // Revokes the token on the fake, so the next request is refused.
  fake.control("POST", "/_fake/revoke", {{"token", token}});
  loop.cycle();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, "sync-auth-expired");
  // A rejected token is reported as an expired session with BAD_TOKEN; the client is dropped and
  // the token is cleared from sync.json.
  EXPECT_EQ(events[0].second.dump(), Json({{"code", "BAD_TOKEN"}, {"message", "登录已失效，请重新登录"}}).dump());
  EXPECT_FALSE(client);
  EXPECT_EQ(saved().token, "");
  fake.clear_log();
  advance(30'000);
  loop.cycle();
  // Once signed out, a later cycle sends nothing, not even the version query.
  EXPECT_TRUE(fake.log().empty());
}

TEST_F(LoopFixture, FingerprintRefusalIsReportedAsExpiredSession) {
  // A fingerprint refusal is also reported as sync-auth-expired, but it keeps its own code.
  client = std::make_shared<SyncClient>(client->with_fingerprint("fp-other"));
  loop.cycle();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, "sync-auth-expired");
  EXPECT_EQ(events[0].second["code"], "FINGERPRINT_MISMATCH");
  EXPECT_FALSE(client);
}

TEST_F(LoopFixture, FailuresBackOffUpToTheIntervalAndASuccessResets) {
  // A copy of the working client, kept to restore service later.
  SyncClient good = *client;
  SyncEndpoint down = ep;
  down.base_url = "https://127.0.0.1:1";
  client = std::make_shared<SyncClient>(SyncClient::create(down)->with_token(token));
  // Trace with a 2-minute interval and a cycle every 30 s: failures at cycles 1 and 2 (30 s
  // apart), then 4 (60 s), then 8 and 12 (the next step, 120 s, equals the cap).
  settings.interval_minutes = 2;
  // Cycles come every 30 s; a failed run is retried after 30 s, then 60 s, then at most the interval.
  std::vector<int> errors_at;
  for (int cycle = 1; cycle <= 14; ++cycle) {
    advance(30'000);
    size_t before = events.size();
    loop.cycle();
    if (events.size() > before) {
      EXPECT_EQ(events.back().first, "sync-error");
      EXPECT_EQ(events.back().second.dump(), Json({{"message", "拉取请求失败"}, {"source", "auto"}}).dump());
      errors_at.push_back(cycle);
    }
  }
  EXPECT_EQ(errors_at, (std::vector<int>{1, 2, 4, 8, 12}));

  // Back in service: the next allowed attempt succeeds and the backoff is gone.
  client = std::make_shared<SyncClient>(good);
  // At most four cycles while a retry is pending; the first allowed attempt succeeds and retry_at
  // returns to 0.
  for (int i = 0; i < 4 && loop.retry_at(); ++i) {
    advance(30'000);
    loop.cycle();
  }
  EXPECT_EQ(events.back().first, "sync-done");
  EXPECT_EQ(loop.retry_at(), 0u);
}

TEST_F(LoopFixture, HijackedEndpointGetsNoTokenAndIsReported) {
  std::ofstream(fake.hosts_file()) << "127.0.0.1 localhost\n6.6.6.6 127.0.0.1\n";
  loop.cycle();
  EXPECT_TRUE(fake.log().empty());
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, "sync-error");
  EXPECT_TRUE(events[0].second["message"].get<std::string>().starts_with("检测到 hosts 劫持："));
}

TEST_F(LoopFixture, RunStopsAtOnceWhenAsked) {
  std::stop_source stop;
  // Runs the loop on its own thread with a 50 ms period. The wait allows up to 60 s (3000 × 20 ms)
  // for the first request, then stop is requested, and join returning shows the loop saw it.
  std::thread t([&] { loop.run(stop.get_token(), std::chrono::milliseconds(50)); });
  for (int i = 0; i < 3000 && fake.log().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  stop.request_stop();
  t.join();
  EXPECT_FALSE(fake.log().empty());
}

}  // namespace
}  // namespace corvane
