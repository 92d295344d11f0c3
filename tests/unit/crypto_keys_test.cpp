/*
 * Tests the crypto pieces used by the vault: a strict standard-alphabet base64 codec and Argon2
 * derivation of an encryption key and an auth key from a secret. It also tests the 44-character
 * verifier computed from those keys and the sealing of entries under a random nonce. Derivation
 * and decryption are checked against fixture vectors. Parameter limits, failing randomness and key
 * wiping are checked directly.
 */
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstring>

#include "crypto/base64.hpp"
#include "crypto/keys.hpp"
#include "crypto/vault.hpp"
#include "crypto_support.hpp"

namespace corvane {
namespace {

using crypto_test::cheap_params;
using crypto_test::unhex;

// Copies the string's bytes into a vector.
std::vector<uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

// ---- base64 ----

TEST(Base64, EncodesRfc4648Vectors) {
  struct Case {
    const char* in;
    const char* padded;
    const char* unpadded;
  } cases[] = {{"", "", ""},           {"f", "Zg==", "Zg"},         {"fo", "Zm8=", "Zm8"},
               {"foo", "Zm9v", "Zm9v"}, {"foob", "Zm9vYg==", "Zm9vYg"}, {"fooba", "Zm9vYmE=", "Zm9vYmE"},
               {"foobar", "Zm9vYmFy", "Zm9vYmFy"}};
  // Each vector is checked in padded and unpadded form, and the padded form must decode back to
  // the input.
  for (const auto& c : cases) {
    auto in = bytes(c.in);
    EXPECT_EQ(b64::encode(in), c.padded) << c.in;
    EXPECT_EQ(b64::encode_unpadded(in), c.unpadded) << c.in;
    auto back = b64::decode(c.padded);
    ASSERT_TRUE(back) << c.padded;
    EXPECT_EQ(*back, in);
  }
  // These bytes produce both non-alphanumeric symbols of the standard alphabet.
  std::vector<uint8_t> all{0xfb, 0xff, 0xbf};
  EXPECT_EQ(b64::encode(all), "+/+/");
  // 32 bytes are 256 bits; at 6 bits per character that is 42.67, rounded up to 43 characters
  // without padding.
  EXPECT_EQ(b64::encode_unpadded(std::vector<uint8_t>(32, 0)).size(), 43u);
}

// By the cases, the decoder requires padding to a multiple of four, zero unused bits in the last
// symbol, no whitespace, no "=" before the end and only the standard alphabet. The error names the
// offending byte value and its offset. For example, in "Zh==" the 'h' (104) at offset 1 leaves
// nonzero trailing bits.
TEST(Base64, DecoderIsStrict) {
  struct Case {
    const char* in;
    const char* error;
  } cases[] = {
      {"Zg", "Invalid padding"},                          // padding required
      {"Zm8", "Invalid padding"},
      {"Z", "Invalid input length."},
      {"Zh==", "Invalid last symbol 104, offset 1."},    // trailing bits not zero
      {"Zm9=", "Invalid last symbol 57, offset 2."},
      {"Zm 9v", "Invalid symbol 32, offset 2."},         // no white space
      {"Zm9v\n", "Invalid symbol 10, offset 4."},
      {"Zm=v", "Invalid symbol 61, offset 2."},          // "=" inside
      {"Z===", "Invalid symbol 61, offset 1."},
      {"====", "Invalid symbol 61, offset 0."},
      {"Zm9v-_==", "Invalid symbol 45, offset 4."},       // URL alphabet is not ours
      {"Zg=", "Invalid padding"},
      {"Zm9vZg=", "Invalid padding"},
  };
  for (const auto& c : cases) {
    auto r = b64::decode(c.in);
    ASSERT_FALSE(r) << c.in;
    EXPECT_EQ(r.error(), c.error) << c.in;
  }
}

TEST(Base64, RoundTripsEveryLength) {
  std::vector<uint8_t> data;
  // Lengths 0 to 69 cover every remainder of the three-byte grouping many times; the first pass
  // round-trips an empty vector.
  for (int n = 0; n < 70; ++n) {
    auto r = b64::decode(b64::encode(data));
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, data);
    data.push_back(static_cast<uint8_t>(n * 37 + 11));
  }
}

// ---- key derivation against values computed by the argon2 command and python3-cryptography ----

void check_vector(const nlohmann::json& c) {
  // Parameters and salt come from each fixture entry, and both keys and the verifier must equal
  // its precomputed values.
  auto keys = derive_keys(c["password"].get<std::string>(), crypto_test::params_from(c));
  ASSERT_TRUE(keys) << keys.error().message();
  EXPECT_EQ(std::vector<uint8_t>(keys->enc_key.begin(), keys->enc_key.end()), unhex(c["enc_key"]));
  EXPECT_EQ(std::vector<uint8_t>(keys->auth_key.begin(), keys->auth_key.end()), unhex(c["auth_key"]));
  EXPECT_EQ(compute_verifier(*keys), c["verifier"].get<std::string>());
}

TEST(DeriveKeys, MatchesIndependentVectorsCheapParams) {
  auto cases = nlohmann::json::parse(crypto_test::read_fixture("kdf_vectors.json"));
  int n = 0;
  for (const auto& c : cases) {
    // Only vectors with m_cost of at most 1024 run here, and exactly three such vectors are
    // expected.
    if (c["m_cost"].get<uint32_t>() > 1024) continue;
    SCOPED_TRACE(c["password"].get<std::string>());
    check_vector(c);
    ++n;
  }
  EXPECT_EQ(n, 3);
}

TEST(DeriveKeys, MatchesIndependentVectorRealCost) {
  auto cases = nlohmann::json::parse(crypto_test::read_fixture("kdf_vectors.json"));
  for (const auto& c : cases) {
    // Checks the first vector at the default memory cost and stops there.
    if (c["m_cost"].get<uint32_t>() == kDefaultMCost) return check_vector(c);
  }
  FAIL() << "no 65536/3/4 vector";
}

// The same secret and parameters give identical keys, the two keys differ from each other, and
// flipping one salt bit changes both.
TEST(DeriveKeys, DeterministicAndSaltSensitive) {
  auto p = cheap_params();
  auto a = derive_keys("pw", p), b = derive_keys("pw", p);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->enc_key, b->enc_key);
  EXPECT_EQ(a->auth_key, b->auth_key);
  EXPECT_EQ(compute_verifier(*a), compute_verifier(*b));
  EXPECT_NE(a->enc_key, a->auth_key);
  p.salt[31] ^= 1;
  auto c = derive_keys("pw", p);
  ASSERT_TRUE(c);
  EXPECT_NE(a->enc_key, c->enc_key);
  EXPECT_NE(a->auth_key, c->auth_key);
  auto empty = derive_keys("", cheap_params());
  ASSERT_TRUE(empty);  // an empty secret is derived like any other
  EXPECT_NE(empty->enc_key, a->enc_key);
}

// By the cases, the lower-bound and lane-count checks come first, in the order memory, passes,
// lanes. That is why a huge memory cost with too many lanes reports lanes. The stricter bounds on
// what a file may request follow: memory above 1048576, more than 10 passes, or more than 16
// lanes.
TEST(DeriveKeys, RefusesParametersInOrder) {
  struct Case {
    uint32_t m, t, p;
    const char* error;
  } cases[] = {
      {31, 3, 4, "KDF 失败: MemoryTooLittle"},
      {7, 1, 1, "KDF 失败: MemoryTooLittle"},
      {65536, 0, 0, "KDF 失败: TimeTooSmall"},  // passes are tested before lanes
      {64, 1, 0, "KDF 失败: ThreadsTooFew"},
      {0xFFFFFFFFu, 1, 16777216, "KDF 失败: ThreadsTooMany"},
      // Bounds on what a file may ask for.
      {1048577, 1, 1, "KDF 失败: MemoryTooMuch"},
      {64, 11, 1, "KDF 失败: TimeTooLarge"},
      {1048576, 64, 1, "KDF 失败: TimeTooLarge"},
      {1024, 1, 17, "KDF 失败: ThreadsTooMany"},
  };
  for (const auto& c : cases) {
    KdfParams p = cheap_params();
    p.m_cost = c.m;
    p.t_cost = c.t;
    p.p_cost = c.p;
    auto r = derive_keys("pw", p);
    ASSERT_FALSE(r) << c.m << "/" << c.t << "/" << c.p;
    EXPECT_EQ(r.error().message(), c.error);
    // Each parameter error is a single error with no wrapped cause.
    EXPECT_EQ(r.error().chain().size(), 1u);
  }
  KdfParams ok = cheap_params();
  ok.m_cost = 32;
  ok.t_cost = 3;
  EXPECT_TRUE(derive_keys("pw", ok));
}

TEST(DeriveKeys, RefusesSecretOf4GiB) {
  // Address space only: the length is refused before a byte is read.
  size_t len = (size_t(1) << 32);
  void* p = mmap(nullptr, len, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(p, MAP_FAILED);
  // A length of 2^32 bytes is refused with PwdTooLong.
  auto r = derive_keys(std::span<const uint8_t>(static_cast<const uint8_t*>(p), len), cheap_params());
  // The mapping is released before the assertions, so a failing check does not leave it mapped.
  munmap(p, len);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "KDF 失败: PwdTooLong");
}

// Three salts are tried. Each verifier is 44 characters with exactly one trailing "=", which is
// how 32 bytes look in padded base64.
TEST(Verifier, Is44CharactersWithOnePad) {
  for (uint8_t s = 1; s < 4; ++s) {
    auto k = derive_keys("x", cheap_params(s));
    ASSERT_TRUE(k);
    auto v = compute_verifier(*k);
    EXPECT_EQ(v.size(), 44u);
    EXPECT_EQ(v.back(), '=');
    EXPECT_NE(v[42], '=');
  }
  // verifiers_equal treats different lengths as unequal and two empty strings as equal.
  EXPECT_TRUE(verifiers_equal("abc", "abc"));
  EXPECT_FALSE(verifiers_equal("abc", "abd"));
  EXPECT_FALSE(verifiers_equal("abc", "abcd"));
  EXPECT_TRUE(verifiers_equal("", ""));
}

// Each call gives the default costs with a fresh random salt. While a FailingRandom object is
// alive, generating a salt fails with the random-failure error.
TEST(KdfParams, NewParamsAreFreshAndDefault) {
  auto a = new_kdf_params(), b = new_kdf_params();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->m_cost, 65536u);
  EXPECT_EQ(a->t_cost, 3u);
  EXPECT_EQ(a->p_cost, 4u);
  EXPECT_NE(a->salt, b->salt);
  crypto_test::FailingRandom broken;
  auto c = new_kdf_params();
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message(), "随机数生成失败");
}

// Moving out of DerivedKeys zeroes the source's keys, and the destructor zeroes every byte of the
// object.
TEST(DerivedKeys, WipedWhenMovedFromAndDropped) {
  auto k = derive_keys("pw", cheap_params());
  ASSERT_TRUE(k);
  DerivedKeys moved = std::move(*k);
  std::array<uint8_t, 32> zero{};
  EXPECT_EQ(k->enc_key, zero);
  EXPECT_EQ(k->auth_key, zero);
  EXPECT_NE(moved.enc_key, zero);
  // Destroy in place and look at the bytes the keys occupied.
  alignas(DerivedKeys) unsigned char storage[sizeof(DerivedKeys)];
  // Placement new keeps the object in a buffer the test can still read after the destructor runs.
  auto* placed = new (storage) DerivedKeys(std::move(moved));
  placed->~DerivedKeys();
  for (unsigned char b : storage) EXPECT_EQ(b, 0);
}

// ---- sealing ----

UnlockedVault test_vault(uint8_t salt_byte = 7) {
  auto keys = derive_keys("pw", cheap_params(salt_byte));
  return new_unlocked_vault("/nonexistent/vault.json", VaultFile{}, std::move(*keys));
}

// A 12-byte nonce encodes to 16 base64 characters. Two seals of the same plaintext get different
// nonces and ciphertexts, and both decrypt back.
TEST(Sealing, SealsFreshAndOpens) {
  auto v = test_vault();
  auto id = Uuid::new_v4();
  auto pt = bytes("hello, 世界");
  auto a = encrypt_entry(v, id, pt), b = encrypt_entry(v, id, pt);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->id, id);
  EXPECT_EQ(a->nonce.size(), 16u);
  EXPECT_NE(a->nonce, b->nonce);
  EXPECT_NE(a->ct, b->ct);
  // updated_at is checked to be a millisecond timestamp after a fixed cutoff.
  EXPECT_GT(a->updated_at, 1600000000000u);
  for (const auto* e : {&*a, &*b}) {
    auto back = decrypt_entry(v, *e);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(back->vec(), pt);
  }
  // Sealing empty input leaves only the 16-byte tag, which is 24 base64 characters.
  auto empty = encrypt_entry(v, id, {});
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->ct.size(), 24u);  // the tag alone
  auto e = decrypt_entry(v, *empty);
  ASSERT_TRUE(e);
  EXPECT_TRUE(e->empty());
}

TEST(Sealing, NeverSealsWithoutAFreshNonce) {
  auto v = test_vault();
  crypto_test::FailingRandom broken;
  // When the random source fails, encrypt_entry returns an error instead of a sealed entry.
  auto r = encrypt_entry(v, Uuid::new_v4(), bytes("x"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "加密条目失败");
}

TEST(Sealing, OpeningFailures) {
  auto v = test_vault();
  // Uuid::parse accepts upper-case hex with no hyphens.
  auto id = *Uuid::parse("3F2A5C1E8B7D4E6F9A0B1C2D3E4F5A6B");
  auto good = *encrypt_entry(v, id, bytes("secret record"));
  // Errors name the entry id in lower-case hyphenated form.
  const std::string idtext = "3f2a5c1e-8b7d-4e6f-9a0b-1c2d3e4f5a6b";
  auto raw_ct = *b64::decode(good.ct);

  // Copies the good entry, applies one change and decrypts the copy.
  auto with = [&](auto change) {
    EncryptedEntry e = good;
    change(e);
    return decrypt_entry(v, e);
  };
  // Flips the lowest bit of one raw ciphertext byte and re-encodes the bytes.
  auto flip = [&](size_t at) {
    return with([&](EncryptedEntry& e) {
      auto c = raw_ct;
      c[at] ^= 0x01;
      e.ct = b64::encode(c);
    });
  };
  struct Case {
    const char* what;
    Result<SecretBytes> r;
    std::string message;
    size_t chain;
  };
  std::vector<Case> cases;
  // The nonce is checked first: a wrong length or bad base64 gives a nonce error with a wrapped
  // cause, so its chain has two entries.
  cases.push_back({"11-byte nonce", with([](auto& e) { e.nonce = b64::encode(std::vector<uint8_t>(11, 1)); }), "nonce 解码失败: " + idtext, 2});
  cases.push_back({"13-byte nonce", with([](auto& e) { e.nonce = b64::encode(std::vector<uint8_t>(13, 1)); }), "nonce 解码失败: " + idtext, 2});
  cases.push_back({"empty nonce", with([](auto& e) { e.nonce = ""; }), "nonce 解码失败: " + idtext, 2});
  // With both fields broken, only the nonce error is reported.
  cases.push_back({"bad nonce and bad ct", with([](auto& e) { e.nonce = "!!"; e.ct = "??"; }), "nonce 解码失败: " + idtext, 2});
  // Removing the padding makes the strict decoder reject the ciphertext.
  cases.push_back({"ct without padding", with([](auto& e) { while (e.ct.back() == '=') e.ct.pop_back(); }), "密文解码失败: " + idtext, 2});
  // Once both fields decode, tampering, a too-short ciphertext or a wrong nonce all give one
  // generic error with no cause.
  cases.push_back({"bit flip in body", flip(0), "解密失败（密钥不匹配或数据损坏）", 1});
  cases.push_back({"bit flip in tag", flip(raw_ct.size() - 1), "解密失败（密钥不匹配或数据损坏）", 1});
  cases.push_back({"ct shorter than tag", with([](auto& e) { e.ct = b64::encode(std::vector<uint8_t>(15, 0)); }), "解密失败（密钥不匹配或数据损坏）", 1});
  cases.push_back({"other nonce", with([](auto& e) { e.nonce = b64::encode(std::vector<uint8_t>(12, 9)); }), "解密失败（密钥不匹配或数据损坏）", 1});
  for (auto& c : cases) {
    ASSERT_FALSE(c.r) << c.what;
    EXPECT_EQ(c.r.error().message(), c.message) << c.what;
    EXPECT_EQ(c.r.error().chain().size(), c.chain) << c.what;
  }
  // A vault with a different salt derives different keys and cannot open the entry.
  auto other = test_vault(8);
  auto r = decrypt_entry(other, good);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "解密失败（密钥不匹配或数据损坏）");
}

TEST(Sealing, OpensEntriesSealedByAnotherImplementation) {
  auto plain = nlohmann::json::parse(crypto_test::read_fixture("vault.plain.json"));
  auto file = nlohmann::json::parse(crypto_test::read_fixture("vault.json"));
  // The keys come from the fixture's secret and the file's KDF parameters, and must reproduce its
  // encryption key and verifier.
  auto keys = derive_keys(plain["master"].get<std::string>(), crypto_test::params_from(file["kdf"]));
  ASSERT_TRUE(keys);
  EXPECT_EQ(std::vector<uint8_t>(keys->enc_key.begin(), keys->enc_key.end()), unhex(plain["enc_key"]));
  EXPECT_EQ(compute_verifier(*keys), file["verifier"].get<std::string>());
  auto v = new_unlocked_vault("/nonexistent", VaultFile{}, std::move(*keys));
  for (size_t i = 0; i < 2; ++i) {
    const auto& e = file["entries"][i];
    // The fixture fields map in order onto id, nonce, ct and updated_at.
    EncryptedEntry ee{*Uuid::parse(e["id"].get<std::string>()), e["nonce"], e["ct"], e["updated_at"]};
    auto pt = decrypt_entry(v, ee);
    ASSERT_TRUE(pt) << pt.error().message();
    // Each decrypted plaintext must parse to the matching plain host record.
    EXPECT_EQ(nlohmann::json::parse(pt->view()), plain["hosts"][i]);
  }
}

}  // namespace
}  // namespace corvane
