#include <gtest/gtest.h>

#include "../support/file_size_cap.hpp"

#include "crypto_support.hpp"
#include "crypto/base64.hpp"
#include "vault/merge.hpp"

namespace corvane {
namespace {

using crypto_test::TempDir;

constexpr uint64_t kNow = 1'800'000'000'000;
constexpr uint64_t kDay = 24ull * 3600 * 1000;
constexpr uint64_t kFarAhead = 1ull << 62;  // the updated_at beside a sealed record is not sealed: anything goes

// A kit that is well formed; `fill` tells one from another by its wrapped key.
RecoveryKit kit(uint64_t stamp, uint8_t fill) {
  RecoveryKit k;
  k.kdf = crypto_test::cheap_params();
  k.verifier = b64::encode(std::vector<uint8_t>(32, 1));
  k.nonce = b64::encode(std::vector<uint8_t>(12, 2));
  k.wrapped_key = b64::encode(std::vector<uint8_t>(48, fill));
  k.updated_at = stamp;
  return k;
}

struct Fixture {
  TempDir dir;
  std::filesystem::path path = dir.path / "vault.json";
  UnlockedVault v = crypto_test::cheap_vault(path);

  EncryptedEntry entry(int id, uint64_t stamp, std::string label) const {
    return crypto_test::sealed_entry(v, id, stamp, std::move(label));
  }
  EncryptedEntry profile(uint64_t stamp) {
    UnlockedVault copy = crypto_test::cheap_vault(path);
    EXPECT_TRUE(seal_profile(copy, default_profile()));
    copy.file.profile->updated_at = stamp;
    return *copy.file.profile;
  }
  VaultFile cloud() const {
    VaultFile c = v.file;
    c.version = 9;  // neither version nor kdf of the cloud copy matter
    c.kdf.t_cost = 5;
    return c;
  }
  Result<MergeReport> merge(const VaultFile& c) { return merge_cloud_vault(v, vault_file_to_compact(c), kNow); }
  std::vector<std::string> markers() const {
    std::vector<std::string> out;
    for (const auto& e : v.file.entries) out.push_back(crypto_test::sealed_label(v, e));
    return out;
  }
};

TEST(MergeCloudVault, LaterWinsAndNothingIsDeleted) {
  Fixture f;
  f.v.file.entries = {f.entry(1, 100, "L1"), f.entry(2, 100, "L2"), f.entry(3, 100, "L3"), f.entry(4, 100, "L4")};
  VaultFile c = f.cloud();
  c.entries = {f.entry(5, 1, "C5"),  f.entry(2, 100, "C2"), f.entry(3, 99, "C3"), f.entry(1, 101, "C1"),
               f.entry(6, 1, "C6a"), f.entry(6, 1, "C6b"),  f.entry(6, 2, "C6c")};
  auto r = f.merge(c);
  ASSERT_TRUE(r) << r.error().message();
  // 1 replaced in place, 2 equal and 3 older kept, 4 untouched, 5 and 6 appended in cloud order;
  // the second 6 is no newer than the first and is counted as kept, the third replaces it.
  EXPECT_EQ(f.markers(), (std::vector<std::string>{"C1", "L2", "L3", "L4", "C5", "C6c"}));
  EXPECT_EQ(*r, (MergeReport{4, 3, 6}));
  EXPECT_EQ(f.v.file.version, 1u);
  EXPECT_EQ(f.v.file.kdf.t_cost, 1u);
  EXPECT_EQ(crypto_test::slurp(f.path), vault_file_to_pretty(f.v.file));
}

TEST(MergeCloudVault, LocalDuplicatesKeepBothAndTheLastIsCompared) {
  Fixture f;
  f.v.file.entries = {f.entry(1, 100, "first"), f.entry(1, 100, "second")};
  VaultFile c = f.cloud();
  c.entries = {f.entry(1, 200, "cloud")};
  auto r = f.merge(c);
  ASSERT_TRUE(r);
  EXPECT_EQ(f.markers(), (std::vector<std::string>{"first", "cloud"}));
  EXPECT_EQ(*r, (MergeReport{1, 0, 2}));
}

TEST(MergeCloudVault, Profile) {
  struct Case {
    std::optional<uint64_t> local, cloud;
    std::optional<std::string> result;
    MergeReport report;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, std::nullopt, {0, 0, 0}},
      {std::nullopt, 5, "cloud", {1, 0, 0}},
      {5, std::nullopt, "local", {0, 1, 0}},
      {5, 5, "local", {0, 1, 0}},
      {5, 4, "local", {0, 1, 0}},
      {5, 6, "cloud", {1, 0, 0}},
  };
  for (const auto& c : cases) {
    Fixture f;
    std::optional<EncryptedEntry> local, remote;
    if (c.local) f.v.file.profile = local = f.profile(*c.local);
    VaultFile cloud = f.cloud();
    if (c.cloud) cloud.profile = remote = f.profile(*c.cloud);
    auto r = f.merge(cloud);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, c.report);
    auto side = [&](const std::optional<EncryptedEntry>& p) -> std::optional<std::string> {
      if (!p) return std::nullopt;
      return p == local ? "local" : p == remote ? "cloud" : "?";
    };
    EXPECT_EQ(side(f.v.file.profile), c.result);  // whole, its time as it came
    EXPECT_EQ(std::filesystem::exists(f.path), c.report.applied_remote > 0);  // written only when something was taken
  }
}

TEST(MergeCloudVault, RecoveryKitIsTakenButNotCounted) {
  struct Case {
    std::optional<uint64_t> local, cloud;
    std::optional<std::string> result;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, std::nullopt}, {5, std::nullopt, "local"}, {std::nullopt, 5, "cloud"},
      {5, 5, "local"},                            {5, 6, "cloud"},
  };
  for (const auto& c : cases) {
    Fixture f;
    if (c.local) f.v.file.recovery = kit(*c.local, 'l');
    VaultFile cloud = f.cloud();
    cloud.recovery = c.cloud ? std::optional(kit(*c.cloud, 'c')) : std::nullopt;
    auto r = f.merge(cloud);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, (MergeReport{0, 0, 0}));
    auto side = [](const RecoveryKit& k) { return k.wrapped_key == kit(0, 'l').wrapped_key ? "local" : "cloud"; };
    EXPECT_EQ(f.v.file.recovery ? std::optional<std::string>(side(*f.v.file.recovery)) : std::nullopt, c.result);
    if (c.result == "cloud") EXPECT_EQ(f.v.file.recovery->updated_at, *c.cloud);
    EXPECT_FALSE(std::filesystem::exists(f.path));  // a kit alone is not saved by the merge
  }
}

TEST(MergeCloudVault, IdenticalCopyChangesNothing) {
  Fixture f;
  f.v.file.entries = {f.entry(1, 1, "a"), f.entry(2, 2, "b")};
  f.v.file.profile = f.profile(3);
  auto before = f.v.file;
  auto r = f.merge(f.v.file);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (MergeReport{0, 3, 2}));
  EXPECT_EQ(f.v.file, before);
  EXPECT_FALSE(std::filesystem::exists(f.path));
}

TEST(MergeCloudVault, RefusalsLeaveTheVault) {
  Fixture f;
  f.v.file.entries = {f.entry(1, 1, "a")};
  auto before = f.v.file;
  VaultFile other = f.cloud();
  other.verifier = crypto_test::cheap_vault(f.path, "another password").file.verifier;
  other.entries = {f.entry(2, 1, "x")};
  struct Case {
    std::string text;
    std::string message;
  };
  const std::string compact = vault_file_to_compact(f.v.file);
  const Case cases[] = {
      {"", "云端 Vault 数据损坏"},
      {compact.substr(0, compact.size() / 2), "云端 Vault 数据损坏"},
      {"\xEF\xBB\xBF" + compact, "云端 Vault 数据损坏"},
      {vault_file_to_compact(other), "云端 Vault 由其他主密码加密，无法合并（需使用创建它的主密码）"},
  };
  for (const auto& c : cases) {
    auto r = merge_cloud_vault(f.v, c.text, kNow);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.message);
    EXPECT_EQ(f.v.file, before);
  }
  EXPECT_FALSE(std::filesystem::exists(f.path));
}

TEST(MergeCloudVault, FailedSaveKeepsTheMergeInMemory) {
  Fixture f;
  ASSERT_TRUE(save_vault_file(f.v));
  const std::string on_disk = crypto_test::slurp(f.path);
  VaultFile c = f.cloud();
  c.entries = {f.entry(1, 1, "new")};
  // The copy kept before the merge fits; the larger merged vault does not.
  test::FileSizeCap cap(on_disk.size());
  auto r = f.merge(c);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "保存合并结果失败");
  EXPECT_EQ(r.error().chain().size(), 2u);
  EXPECT_EQ(f.markers(), std::vector<std::string>{"new"});
  EXPECT_EQ(crypto_test::slurp(f.path), on_disk);
}

TEST(MergeCloudVault, ManyEntriesStayLinear) {
  Fixture f;
  for (int i = 0; i < 20000; ++i) f.v.file.entries.push_back(f.entry(i, 1, "l"));
  VaultFile c = f.cloud();
  c.entries = f.v.file.entries;
  for (auto& e : c.entries) e.updated_at = 2;
  auto r = f.merge(c);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (MergeReport{20000, 0, 20000}));
}

// What a service could forge in a copy it cannot seal: each case is skipped, counted, and leaves the local
// vault (and vault.json) as it was.
TEST(MergeCloudVault, ForgedRecordsAreSkipped) {
  struct Case {
    const char* name;
    std::function<void(Fixture&, VaultFile&)> forge;
  };
  const Case cases[] = {
      {"an entry sealed under another key, dated later",
       [](Fixture& f, VaultFile& c) {
         UnlockedVault other = crypto_test::cheap_vault(f.path, "another password", 9);
         c.entries = {crypto_test::sealed_entry(other, 1, 500, "forged")};
       }},
      {"a new entry sealed under another key",
       [](Fixture& f, VaultFile& c) {
         UnlockedVault other = crypto_test::cheap_vault(f.path, "another password", 9);
         c.entries = {crypto_test::sealed_entry(other, 7, 5, "forged")};
       }},
      {"a local entry moved under another entry's id",
       [](Fixture& f, VaultFile& c) {
         auto moved = f.v.file.entries[1];
         moved.id = f.v.file.entries[0].id;
         moved.updated_at = 500;
         c.entries = {moved};
       }},
      {"a ciphertext that is not base64", [](Fixture& f, VaultFile& c) { c.entries = {f.v.file.entries[0]}; c.entries[0].ct = "!"; c.entries[0].updated_at = 500; }},
      {"a profile under another key",
       [](Fixture& f, VaultFile& c) {
         UnlockedVault other = crypto_test::cheap_vault(f.path, "another password", 9);
         EXPECT_TRUE(seal_profile(other, default_profile()));
         c.profile = other.file.profile;
         c.profile->updated_at = 500;
       }},
      {"a profile under another id",
       [](Fixture& f, VaultFile& c) {
         c.profile = f.profile(500);
         c.profile->id = f.v.file.entries[0].id;
       }},
      {"a malformed kit", [](Fixture&, VaultFile& c) { c.recovery = kit(500, 'c'); c.recovery->wrapped_key = "AAAA"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.v.file.entries = {f.entry(1, 100, "one"), f.entry(2, 100, "two")};
    f.v.file.profile = f.profile(100);
    f.v.file.recovery = kit(100, 'l');
    ASSERT_TRUE(save_vault_file(f.v));
    const std::string on_disk = crypto_test::slurp(f.path);
    const VaultFile before = f.v.file;
    VaultFile cloud = f.cloud();
    cloud.entries.clear();
    cloud.profile.reset();
    cloud.recovery.reset();
    c.forge(f, cloud);
    auto r = f.merge(cloud);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->applied_remote, 0u);
    EXPECT_EQ(r->skipped_remote, 1u);
    EXPECT_EQ(f.v.file, before);
    EXPECT_EQ(crypto_test::slurp(f.path), on_disk);
  }
}

// Times far ahead of the merge's clock, for an entry, the profile and the kit alike. On the cloud side such a
// time is a copy the service re-dated or a device whose clock ran fast: it never replaces, and where it fills
// a gap it is stored dated now, so that it never outranks a later honest edit. On our side it is an edit made
// here under a fast clock: it counts as made now, beats older copies and is stored dated now, ready to go up.
TEST(MergeCloudVault, TimesFarAheadOfTheClock) {
  struct Case {
    std::optional<uint64_t> local, cloud;  // none: that side lacks the record
    const char* kept;                      // "local" or "cloud"
    uint64_t stored;                       // the kept record's updated_at after the merge
    bool redated;
  };
  const Case cases[] = {
      {kNow - 10, kNow + kDay + 1, "local", kNow - 10, false},  // a replayed copy re-dated
      {kNow - 10, kFarAhead, "local", kNow - 10, false},
      {std::nullopt, kFarAhead, "cloud", kNow, false},
      {std::nullopt, kNow + kDay, "cloud", kNow + kDay, false},  // within a day: an ordinary time
      {kFarAhead, 5, "local", kNow, true},
      {kNow + 3 * kDay, kNow - kDay, "local", kNow, true},
      {kFarAhead, kNow + 1, "cloud", kNow + 1, false},  // a later honest copy still wins
      {kFarAhead, kNow + 2 * kDay, "local", kNow, true},
      {kFarAhead, std::nullopt, "local", kNow, true},   // re-dated also where the copy does not name it
  };
  enum Kind { kEntry, kProfile, kKit };
  for (Kind kind : {kEntry, kProfile, kKit}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(testing::Message() << "kind " << kind << ", local " << (c.local ? std::to_string(*c.local) : "none")
                                      << ", cloud " << (c.cloud ? std::to_string(*c.cloud) : "none"));
      Fixture f;
      VaultFile cloud = f.cloud();
      cloud.entries.clear();
      // Records tell their side by their sealed bytes, which a re-dating leaves alone.
      auto put = [&](VaultFile& file, uint64_t at, const char* side) {
        if (kind == kEntry) file.entries = {f.entry(1, at, side)};
        if (kind == kProfile) file.profile = f.profile(at);
        if (kind == kKit) file.recovery = kit(at, side[0]);
      };
      if (c.local) put(f.v.file, *c.local, "local");
      if (c.cloud) put(cloud, *c.cloud, "cloud");
      std::optional<EncryptedEntry> local_profile = f.v.file.profile;
      auto r = f.merge(cloud);
      ASSERT_TRUE(r) << r.error().message();

      std::string side;
      uint64_t at = 0;
      if (kind == kEntry) {
        ASSERT_EQ(f.v.file.entries.size(), 1u);
        side = f.markers()[0];
        at = f.v.file.entries[0].updated_at;
      } else if (kind == kProfile) {
        ASSERT_TRUE(f.v.file.profile);
        side = local_profile && f.v.file.profile->ct == local_profile->ct ? "local" : "cloud";
        at = f.v.file.profile->updated_at;
      } else {
        ASSERT_TRUE(f.v.file.recovery);
        side = f.v.file.recovery->wrapped_key == kit(0, 'l').wrapped_key ? "local" : "cloud";
        at = f.v.file.recovery->updated_at;
      }
      EXPECT_EQ(side, c.kept);
      EXPECT_EQ(at, c.stored);
      const bool taken = std::string(c.kept) == "cloud";
      MergeReport want;
      if (kind != kKit) {
        want.applied_remote = taken;
        want.kept_local = !taken && (c.cloud || kind == kProfile);  // a lone local profile counts as kept
      }
      want.total = kind == kEntry ? 1 : 0;
      want.redated = c.redated;
      EXPECT_EQ(*r, want);
      // Written when something was taken (a kit alone is not) or re-dated, and then as it is held.
      const bool written = want.applied_remote > 0 || c.redated;
      ASSERT_EQ(std::filesystem::exists(f.path), written);
      if (written) EXPECT_EQ(crypto_test::slurp(f.path), vault_file_to_pretty(f.v.file));
    }
  }
}

// Without a cloud copy to merge, the re-dating alone: saved when it changed anything.
TEST(MergeCloudVault, RedatingAlone) {
  Fixture f;
  f.v.file.entries = {f.entry(1, kNow - 5, "honest"), f.entry(2, kFarAhead, "fast")};
  f.v.file.recovery = kit(kNow + 2 * kDay, 'l');
  auto n = redate_far_ahead(f.v, kNow);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 2u);
  EXPECT_EQ(f.v.file.entries[0].updated_at, kNow - 5);
  EXPECT_EQ(f.v.file.entries[1].updated_at, kNow);
  EXPECT_EQ(f.v.file.recovery->updated_at, kNow);
  EXPECT_EQ(crypto_test::slurp(f.path), vault_file_to_pretty(f.v.file));
  std::filesystem::remove(f.path);
  n = redate_far_ahead(f.v, kNow);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0u);
  EXPECT_FALSE(std::filesystem::exists(f.path));

  // A failed save leaves the vault as it was.
  f.v.file.entries[1].updated_at = kFarAhead;
  const VaultFile before = f.v.file;
  test::FileSizeCap cap(16);
  n = redate_far_ahead(f.v, kNow);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().message(), "保存 Vault 失败");
  EXPECT_EQ(f.v.file, before);
}

TEST(MergeCloudVault, KeepsTheLastFiveCopiesBeforeWriting) {
  Fixture f;
  f.v.file.entries = {f.entry(1, 1, "first")};
  ASSERT_TRUE(save_vault_file(f.v));
  const std::string first = crypto_test::slurp(f.path);
  for (int round = 0; round < 7; ++round) {
    VaultFile c = f.cloud();
    c.entries = {f.entry(1, 10 + round, "round " + std::to_string(round))};
    auto before = crypto_test::slurp(f.path);
    ASSERT_TRUE(merge_cloud_vault(f.v, vault_file_to_compact(c), kNow + round));
    auto bak = f.path;
    bak += ".bak-" + std::to_string(kNow + round);
    EXPECT_EQ(crypto_test::slurp(bak), before) << round;
    if (round == 0) EXPECT_EQ(before, first);
  }
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(f.dir.path))
    if (e.path().filename().string().starts_with("vault.json.bak-")) left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  std::vector<std::string> want;
  for (int round = 2; round < 7; ++round) want.push_back("vault.json.bak-" + std::to_string(kNow + round));
  EXPECT_EQ(left, want);
}

}  // namespace
}  // namespace corvane
