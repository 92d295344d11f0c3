#include <gtest/gtest.h>

#include "crypto_support.hpp"
#include "vault/merge.hpp"

namespace corvane {
namespace {

using crypto_test::TempDir;

// Sealed texts are never opened by the merge, so entries can carry markers instead of ciphertext.
EncryptedEntry entry(int id, uint64_t stamp, std::string marker) {
  EncryptedEntry e;
  e.id.bytes[15] = static_cast<uint8_t>(id);
  e.id.bytes[6] = 0x40;
  e.nonce = "n";
  e.ct = std::move(marker);
  e.updated_at = stamp;
  return e;
}

RecoveryKit kit(uint64_t stamp, std::string marker) {
  RecoveryKit k;
  k.kdf = crypto_test::cheap_params();
  k.verifier = "kv";
  k.nonce = "kn";
  k.wrapped_key = std::move(marker);
  k.updated_at = stamp;
  return k;
}

struct Fixture {
  TempDir dir;
  std::filesystem::path path = dir.path / "vault.json";
  UnlockedVault v = crypto_test::cheap_vault(path);

  VaultFile cloud() const {
    VaultFile c = v.file;
    c.version = 9;  // neither version nor kdf of the cloud copy matter
    c.kdf.t_cost = 5;
    return c;
  }
  std::vector<std::string> markers() const {
    std::vector<std::string> out;
    for (const auto& e : v.file.entries) out.push_back(e.ct);
    return out;
  }
};

TEST(MergeCloudVault, LaterWinsAndNothingIsDeleted) {
  Fixture f;
  f.v.file.entries = {entry(1, 100, "L1"), entry(2, 100, "L2"), entry(3, 100, "L3"), entry(4, 100, "L4")};
  VaultFile c = f.cloud();
  c.entries = {entry(5, 1, "C5"),  entry(2, 100, "C2"), entry(3, 99, "C3"), entry(1, 101, "C1"),
               entry(6, 1, "C6a"), entry(6, 1, "C6b"),  entry(6, 2, "C6c")};
  auto r = merge_cloud_vault(f.v, vault_file_to_compact(c));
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
  f.v.file.entries = {entry(1, 100, "first"), entry(1, 100, "second")};
  VaultFile c = f.cloud();
  c.entries = {entry(1, 200, "cloud")};
  auto r = merge_cloud_vault(f.v, vault_file_to_compact(c));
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
    if (c.local) f.v.file.profile = entry(0, *c.local, "local");
    VaultFile cloud = f.cloud();
    cloud.profile = c.cloud ? std::optional(entry(0, *c.cloud, "cloud")) : std::nullopt;
    auto r = merge_cloud_vault(f.v, vault_file_to_compact(cloud));
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, c.report);
    EXPECT_EQ(f.v.file.profile ? std::optional(f.v.file.profile->ct) : std::nullopt, c.result);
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
    if (c.local) f.v.file.recovery = kit(*c.local, "local");
    VaultFile cloud = f.cloud();
    cloud.recovery = c.cloud ? std::optional(kit(*c.cloud, "cloud")) : std::nullopt;
    auto r = merge_cloud_vault(f.v, vault_file_to_compact(cloud));
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, (MergeReport{0, 0, 0}));
    EXPECT_EQ(f.v.file.recovery ? std::optional(f.v.file.recovery->wrapped_key) : std::nullopt, c.result);
    EXPECT_FALSE(std::filesystem::exists(f.path));  // a kit alone is not saved by the merge
  }
}

TEST(MergeCloudVault, IdenticalCopyChangesNothing) {
  Fixture f;
  f.v.file.entries = {entry(1, 1, "a"), entry(2, 2, "b")};
  f.v.file.profile = entry(0, 3, "p");
  auto before = f.v.file;
  auto r = merge_cloud_vault(f.v, vault_file_to_compact(f.v.file));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (MergeReport{0, 3, 2}));
  EXPECT_EQ(f.v.file, before);
  EXPECT_FALSE(std::filesystem::exists(f.path));
}

TEST(MergeCloudVault, RefusalsLeaveTheVault) {
  Fixture f;
  f.v.file.entries = {entry(1, 1, "a")};
  auto before = f.v.file;
  VaultFile other = f.cloud();
  other.verifier = crypto_test::cheap_vault(f.path, "another password").file.verifier;
  other.entries = {entry(2, 1, "x")};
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
    auto r = merge_cloud_vault(f.v, c.text);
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
  c.entries = {entry(1, 1, "new")};
  std::filesystem::create_directory(f.dir.path / "vault.tmp");
  auto r = merge_cloud_vault(f.v, vault_file_to_compact(c));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "保存合并结果失败");
  EXPECT_EQ(r.error().chain().size(), 2u);
  EXPECT_EQ(f.markers(), std::vector<std::string>{"new"});
  EXPECT_EQ(crypto_test::slurp(f.path), on_disk);
}

TEST(MergeCloudVault, ManyEntriesStayLinear) {
  Fixture f;
  for (int i = 0; i < 20000; ++i) {
    auto e = entry(0, 1, "l");
    e.id.bytes[0] = static_cast<uint8_t>(i);
    e.id.bytes[1] = static_cast<uint8_t>(i >> 8);
    f.v.file.entries.push_back(e);
  }
  VaultFile c = f.cloud();
  c.entries = f.v.file.entries;
  for (auto& e : c.entries) e.updated_at = 2;
  auto r = merge_cloud_vault(f.v, vault_file_to_compact(c));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (MergeReport{20000, 0, 20000}));
}

}  // namespace
}  // namespace corvane
