/*
 * Tests recovery codes and vault re-keying. Covered: how typed codes are normalised; how a
 * recovery kit made elsewhere opens, and how each kind of damage to it fails; how a new code
 * replaces the stored kit and is saved; how rekey_vault re-seals entries and profile under a new
 * password; and that destroying an unlocked vault zeroes its key bytes. Several tests cap the file
 * size or break the random source so that saving or code generation fails, then check what is left
 * in memory and on disk.
 */
#include <gtest/gtest.h>

#include "../support/file_size_cap.hpp"

#include "crypto/base64.hpp"
#include "crypto_support.hpp"
#include "vault/recovery.hpp"
#include "vault/rekey.hpp"

namespace corvane {
namespace {

using crypto_test::TempDir;

// The kit of the fixture vault, made by another implementation with cheap parameters.
struct FixtureKit {
  nlohmann::json plain = nlohmann::json::parse(crypto_test::read_fixture("vault.plain.json"));
  VaultFile file = *parse_vault_file(crypto_test::read_fixture("vault.json"));
  // kit is copied out of file, so file must be declared above it, since members initialise in
  // declaration order.
  RecoveryKit kit = *file.recovery;
  std::string code = plain["recovery_code"];
  // The plain fixture stores the expected encryption key as hex.
  std::vector<uint8_t> enc_key = crypto_test::unhex(plain["enc_key"]);
};

TEST(RecoveryCode, Normalisation) {
  // Normalisation lowercases, keeps only hex digits and drops everything else, including
  // whitespace, punctuation and non-hex letters, so "xyz-ghij" leaves nothing.
  const std::pair<const char*, const char*> cases[] = {
      {"0f1e-2d3c-4b5a-6978-8796-a5b4-c3d2-e1f0", "0f1e2d3c4b5a69788796a5b4c3d2e1f0"},
      {"0F1E-2D3C-4B5A-6978-8796-A5B4-C3D2-E1F0", "0f1e2d3c4b5a69788796a5b4c3d2e1f0"},
      {" 0f1e 2d3c\t4b5a.6978_8796/a5b4:c3d2—e1f0\n", "0f1e2d3c4b5a69788796a5b4c3d2e1f0"},
      {"Of1e", "f1e"},  // the letter O is not a digit and is dropped
      {"xyz-ghij", ""},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(normalize_recovery_code(in), out) << in;
}

TEST(RecoveryKit, OpensKitOfAnotherImplementationWithAnyTypedForm) {
  FixtureKit f;
  for (std::string typed : {f.code, std::string("0F1E2D3C4B5A69788796A5B4C3D2E1F0"),
                            std::string("0f1e 2d3c 4b5a 6978 8796 a5b4 c3d2 e1f0"),
                            std::string("0f1e.2d3c.4b5a.6978.8796.a5b4.c3d2.e1f0")}) {
    auto key = open_recovery_kit(f.kit, typed);
    ASSERT_TRUE(key) << typed << ": " << key.error().message();
    EXPECT_EQ(std::vector<uint8_t>(key->enc_key.begin(), key->enc_key.end()), f.enc_key);
    // An all-zero auth key shows the kit yields only the encryption key.
    EXPECT_EQ(key->auth_key, (std::array<uint8_t, 32>{}));
  }
  // The three wrong forms: the letter O normalises to 31 digits, the empty one to nothing, and the
  // last differs only in its final digit. All three give the same wrong-code message.
  for (std::string wrong : {std::string("Of1e-2d3c-4b5a-6978-8796-a5b4-c3d2-e1f0"), std::string(""),
                            std::string("0f1e-2d3c-4b5a-6978-8796-a5b4-c3d2-e1f1")}) {
    auto r = open_recovery_kit(f.kit, wrong);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "恢复码错误");
  }
}

TEST(RecoveryKit, DamagedKits) {
  FixtureKit f;
  // Derives the key the code wraps with, so a case can build a wrapped key that opens under the
  // right code but holds only 31 bytes.
  auto code_keys = derive_keys(normalize_recovery_code(f.code), f.kit.kdf);
  ASSERT_TRUE(code_keys);
  GcmCipher cipher(code_keys->enc_key);
  // The nonce is 1, 2, 3 followed by nine zero bytes.
  std::array<uint8_t, 12> nonce{1, 2, 3};
  auto short_content = *cipher.seal(nonce, std::vector<uint8_t>(31, 5));
  auto wrapped = *b64::decode(f.kit.wrapped_key);
  // Flips the top bit of the last byte, so authentication of the wrapped key fails.
  wrapped.back() ^= 0x80;

  struct Case {
    const char* what;
    std::function<void(RecoveryKit&)> damage;
    std::string message;
    // The expected length of the error chain: 2 where a decoding error sits beneath the kit's own
    // error, otherwise 1.
    size_t chain;
  };
  const Case cases[] = {
      {"nonce of 8 bytes", [](RecoveryKit& k) { k.nonce = b64::encode(std::vector<uint8_t>(8, 1)); }, "恢复套件 nonce 损坏", 1},
      {"nonce not base64", [](RecoveryKit& k) { k.nonce = "%%%%"; }, "恢复套件 nonce 损坏", 2},
      {"wrapped key not base64", [](RecoveryKit& k) { k.wrapped_key.pop_back(); }, "恢复套件密文损坏", 2},
      {"tag changed", [&](RecoveryKit& k) { k.wrapped_key = b64::encode(wrapped); }, "恢复码错误或套件损坏", 1},
      {"content of 31 bytes",
       [&](RecoveryKit& k) {
         k.nonce = b64::encode(nonce);
         k.wrapped_key = b64::encode(short_content);
       },
       "恢复套件数据损坏", 1},
      {"costs out of bounds", [](RecoveryKit& k) { k.kdf.t_cost = 0; }, "KDF 失败: TimeTooSmall", 1},
      {"verifier of another code", [](RecoveryKit& k) { k.verifier[0] ^= 1; }, "恢复码错误", 1},
  };
  for (const auto& c : cases) {
    // Each case damages a fresh copy, so earlier damage never carries over.
    RecoveryKit k = f.kit;
    c.damage(k);
    auto r = open_recovery_kit(k, f.code);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().message(), c.message) << c.what;
    EXPECT_EQ(r.error().chain().size(), c.chain) << c.what;
  }
}

TEST(RecoveryCode, NewCodeReplacesTheKit) {
  TempDir dir;
  auto path = dir.path / "vault.json";
  auto v = crypto_test::cheap_vault(path);
  auto first = new_recovery_code(v);
  ASSERT_TRUE(first) << first.error().message();
  // 39 characters is eight groups of four hex digits joined by seven dashes.
  ASSERT_EQ(first->size(), 39u);
  for (size_t i = 0; i < first->size(); ++i) {
    char c = (*first)[i];
    // (i + 1) % 5 == 0 selects indices 4, 9, …, 34, the dash positions.
    if ((i + 1) % 5 == 0) {
      EXPECT_EQ(c, '-') << i;
    } else {
      EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << i;
    }
  }
  ASSERT_TRUE(v.file.recovery);
  const auto& kit = *v.file.recovery;
  EXPECT_EQ(kit.version, 1u);
  // The new kit's KDF costs are checked against fixed values, and its salt and verifier must
  // differ from the vault's own.
  EXPECT_EQ(kit.kdf.m_cost, 65536u);
  EXPECT_EQ(kit.kdf.t_cost, 3u);
  EXPECT_EQ(kit.kdf.p_cost, 4u);
  EXPECT_NE(kit.kdf.salt, v.file.kdf.salt);
  // 16 base64 characters encode a 12-byte nonce; 64 encode a 48-byte wrapped key.
  EXPECT_EQ(kit.nonce.size(), 16u);
  EXPECT_EQ(kit.wrapped_key.size(), 64u);
  EXPECT_NE(kit.verifier, v.file.verifier);
  // The file on disk equals the pretty form of the in-memory file, so the new kit was saved.
  EXPECT_EQ(crypto_test::slurp(path), vault_file_to_pretty(v.file));

  auto second = new_recovery_code(v);
  ASSERT_TRUE(second);
  EXPECT_NE(*first, *second);
  // Once replaced, the first code no longer opens the stored kit.
  auto old = open_recovery_kit(*v.file.recovery, *first);
  ASSERT_FALSE(old);
  EXPECT_EQ(old.error().message(), "恢复码错误");
  auto key = open_recovery_kit(*v.file.recovery, *second);
  ASSERT_TRUE(key);
  EXPECT_EQ(key->enc_key, v.keys.enc_key);
}

TEST(RecoveryCode, FailedSavePutsThePreviousKitBack) {
  TempDir dir;
  auto path = dir.path / "vault.json";
  auto v = crypto_test::cheap_vault(path);
  // A placeholder kit with verifier "old" makes it visible whether the previous kit survives.
  v.file.recovery = RecoveryKit{1, crypto_test::cheap_params(), "old", "n", "w", 1};
  ASSERT_TRUE(save_vault_file(v));
  const auto before = crypto_test::slurp(path);
  // With the cap in place the save inside new_recovery_code fails, as the os error in the message
  // shows.
  test::FileSizeCap cap(16);
  auto r = new_recovery_code(v);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("(os error "), std::string::npos);
  ASSERT_TRUE(v.file.recovery);
  EXPECT_EQ(v.file.recovery->verifier, "old");
  // The in-memory kit and the file's bytes are both back as they were.
  EXPECT_EQ(crypto_test::slurp(path), before);

  // With random generation failing, no new code is made and the placeholder kit stays.
  crypto_test::FailingRandom broken;
  auto n = new_recovery_code(v);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().message(), "随机数生成失败");
  EXPECT_EQ(v.file.recovery->verifier, "old");
}

// ---- re-keying ----

EncryptedEntry seal_text(const UnlockedVault& v, const Uuid& id, std::string_view text, uint64_t stamp) {
  // Overrides updated_at after encrypting, so tests can check that stamps survive re-keying.
  auto e = *encrypt_entry(v, id, std::vector<uint8_t>(text.begin(), text.end()));
  e.updated_at = stamp;
  return e;
}

TEST(RekeyVault, ReSealsEverythingUnderTheNewPassword) {
  TempDir dir;
  auto path = dir.path / "vault.json";
  auto v = crypto_test::cheap_vault(path, "old master");
  v.file.version = 3;
  v.file.kdf.t_cost = 2;  // the stored costs differ from what re-keying makes
  // Keys and verifier are re-derived under the changed costs, so the vault stays consistent before
  // re-keying.
  auto old_keys = derive_keys("old master", v.file.kdf);
  v.keys = std::move(*old_keys);
  v.cipher = GcmCipher(v.keys.enc_key);
  v.file.verifier = compute_verifier(v.keys);
  std::vector<std::string> texts = {"first", "second", ""};
  // Stamps are 100, 101 and 102, and the third text is empty.
  for (size_t i = 0; i < texts.size(); ++i) v.file.entries.push_back(seal_text(v, Uuid::new_v4(), texts[i], 100 + i));
  v.file.profile = seal_text(v, Uuid::nil(), "{\"groups\":[]}", 77);
  v.file.recovery = RecoveryKit{1, crypto_test::cheap_params(), "old kit", "n", "w", 1};
  ASSERT_TRUE(save_vault_file(v));
  // Copies of the file and key to compare against after re-keying.
  const VaultFile before = v.file;
  const auto old_enc = v.keys.enc_key;

  const std::string code = "aaaa-bbbb-cccc-dddd-eeee-ffff-0000-1111";
  ASSERT_TRUE(rekey_vault(v, "new master", code));
  // The version is kept, while the KDF costs are reset to fixed values and the salt is renewed.
  EXPECT_EQ(v.file.version, 3u);
  EXPECT_EQ(v.file.kdf.m_cost, 65536u);
  EXPECT_EQ(v.file.kdf.t_cost, 3u);
  EXPECT_EQ(v.file.kdf.p_cost, 4u);
  EXPECT_NE(v.file.kdf.salt, before.kdf.salt);
  EXPECT_NE(v.keys.enc_key, old_enc);
  EXPECT_EQ(v.file.verifier, compute_verifier(v.keys));
  ASSERT_EQ(v.file.entries.size(), texts.size());
  for (size_t i = 0; i < texts.size(); ++i) {
    const auto& e = v.file.entries[i];
    EXPECT_EQ(e.id, before.entries[i].id);
    EXPECT_EQ(e.updated_at, before.entries[i].updated_at);
    // id and stamp carry over, but every entry gets a fresh nonce and ciphertext under the new
    // key.
    EXPECT_NE(e.nonce, before.entries[i].nonce);
    EXPECT_NE(e.ct, before.entries[i].ct);
    EXPECT_EQ(decrypt_entry(v, e)->view(), texts[i]);
  }
  ASSERT_TRUE(v.file.profile);
  EXPECT_TRUE(v.file.profile->id.is_nil());
  EXPECT_EQ(v.file.profile->updated_at, 77u);
  EXPECT_EQ(decrypt_entry(v, *v.file.profile)->view(), "{\"groups\":[]}");
  ASSERT_TRUE(v.file.recovery);
  EXPECT_NE(v.file.recovery->verifier, "old kit");
  auto key = open_recovery_kit(*v.file.recovery, code);
  ASSERT_TRUE(key);
  EXPECT_EQ(key->enc_key, v.keys.enc_key);

  // The disk holds the new state: the old password gives the wrong-password message, and the new
  // one opens a file equal to memory.
  auto stale = unlock_vault_file(path, "old master");
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().message(), "主密码错误");
  auto fresh = unlock_vault_file(path, "new master");
  ASSERT_TRUE(fresh) << fresh.error().message();
  EXPECT_EQ(fresh->file, v.file);
}

TEST(RekeyVault, DamagedEntryBlocksEverything) {
  TempDir dir;
  auto path = dir.path / "vault.json";
  auto v = crypto_test::cheap_vault(path);
  // Two entries, then the first ciphertext byte of the second is flipped so it no longer decrypts.
  v.file.entries = {seal_text(v, Uuid::new_v4(), "a", 1), seal_text(v, Uuid::new_v4(), "b", 2)};
  auto ct = *b64::decode(v.file.entries[1].ct);
  ct[0] ^= 1;
  v.file.entries[1].ct = b64::encode(ct);
  ASSERT_TRUE(save_vault_file(v));
  const VaultFile before = v.file;
  const std::string on_disk = crypto_test::slurp(path);
  // Re-keying fails before anything changes: memory equals before, the first entry still decrypts
  // under the old key, and the disk is unchanged.
  auto r = rekey_vault(v, "new", "code");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "解密失败（密钥不匹配或数据损坏）");
  EXPECT_EQ(v.file, before);
  EXPECT_EQ(decrypt_entry(v, v.file.entries[0])->view(), "a");
  EXPECT_EQ(crypto_test::slurp(path), on_disk);

  // Drops the damaged entry and makes the profile a copy of the first entry with a nil id and an
  // undecodable nonce; the error names that nil id.
  v.file.entries.pop_back();
  v.file.profile = v.file.entries[0];
  v.file.profile->id = Uuid::nil();
  v.file.profile->nonce = "bad";
  auto p = rekey_vault(v, "new", "code");
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().message(), "nonce 解码失败: 00000000-0000-0000-0000-000000000000");
}

TEST(RekeyVault, EmptyVaultAndFailedSave) {
  TempDir dir;
  auto path = dir.path / "vault.json";
  auto v = crypto_test::cheap_vault(path, "old");
  ASSERT_TRUE(save_vault_file(v));
  const VaultFile before = v.file;
  // The vault has no entries or profile, so only the save can fail.
  test::FileSizeCap cap(16);
  auto r = rekey_vault(v, "new", "0000");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("(os error "), std::string::npos);
  // In memory the vault is re-keyed; on disk the old password still opens it.
  EXPECT_TRUE(v.file.entries.empty());
  // Although saving fails, a kit and new KDF costs are already in memory.
  EXPECT_FALSE(v.file.profile);
  EXPECT_TRUE(v.file.recovery);
  EXPECT_NE(v.file.verifier, before.verifier);
  EXPECT_EQ(v.file.kdf.m_cost, 65536u);
  EXPECT_TRUE(unlock_vault_file(path, "old"));
}

TEST(UnlockedVaultDrop, LeavesNoKeyBytes) {
  auto keys = derive_keys("pw", crypto_test::cheap_params());
  const auto enc = keys->enc_key;
  // Placement new into raw storage lets the bytes be read after the destructor runs.
  alignas(UnlockedVault) unsigned char storage[sizeof(UnlockedVault)];
  auto* v = new (storage) UnlockedVault(new_unlocked_vault("/x/vault.json", VaultFile{}, std::move(*keys)));
  auto* key_bytes = reinterpret_cast<unsigned char*>(&v->keys);
  v->~UnlockedVault();
  // Every byte of the keys must be zero, and the encryption key's bytes must appear nowhere in the
  // storage.
  for (size_t i = 0; i < sizeof(DerivedKeys); ++i) EXPECT_EQ(key_bytes[i], 0) << i;
  EXPECT_EQ(std::search(storage, storage + sizeof storage, enc.begin(), enc.end()), storage + sizeof storage);
}

}  // namespace
}  // namespace corvane
