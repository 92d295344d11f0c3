/*
 * Turns a secret text into two 32-byte keys and a verifier, and supplies random bytes. derive_keys
 * checks the Argon2id cost parameters, runs Argon2id to a 32-byte tag, then expands that tag with
 * HKDF-SHA-256 under two different info labels into enc_key and auth_key. compute_verifier hashes
 * auth_key into a storable text, and verifiers_equal compares two such texts. fill_random serves
 * salts and other random needs, and a test hook held in an atomic can redirect it.
 */
#include "crypto/keys.hpp"

#include <argon2.h>
#include <openssl/crypto.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <thread>

#include "crypto/base64.hpp"

namespace corvane {
namespace {

// These info labels are the only HKDF input that differs between the two keys; changing either one
// changes every key derived from then on.
constexpr std::string_view kEncLabel = "tarnel-gui/enc/v1";
constexpr std::string_view kAuthLabel = "tarnel-gui/auth/v1";

// Atomic so a test can swap the source while other threads draw bytes.
std::atomic<RandomSource> g_random_source{nullptr};

Error kdf_error(std::string_view what) { return Error("KDF 失败: " + std::string(what)); }

bool hkdf_sha256(std::span<const uint8_t> ikm, std::span<const uint8_t> salt, std::string_view info,
                 std::span<uint8_t, 32> out) {
  // The context keeps its own reference to the fetched KDF, so the fetch handle can be freed as
  // soon as the context exists.
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  if (!kdf) return false;
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
  EVP_KDF_free(kdf);
  if (!ctx) return false;
  // A mutable array because OSSL_PARAM_construct_utf8_string takes a non-const char pointer.
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<uint8_t*>(ikm.data()), ikm.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<uint8_t*>(salt.data()), salt.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(info.data()), info.size()),
      OSSL_PARAM_construct_end()};
  bool ok = EVP_KDF_derive(ctx, out.data(), out.size(), params) == 1;
  EVP_KDF_CTX_free(ctx);
  return ok;
}

}  // namespace

// The arrays are copied and the source is then zeroed, so only the destination still holds the
// keys.
DerivedKeys::DerivedKeys(DerivedKeys&& o) noexcept : enc_key(o.enc_key), auth_key(o.auth_key) { o.wipe(); }

DerivedKeys& DerivedKeys::operator=(DerivedKeys&& o) noexcept {
  if (this != &o) {
    enc_key = o.enc_key;
    auth_key = o.auth_key;
    o.wipe();
  }
  return *this;
}

DerivedKeys::~DerivedKeys() { wipe(); }

void wipe_text(std::string& s) noexcept {
  if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
}

void DerivedKeys::wipe() noexcept {
  OPENSSL_cleanse(enc_key.data(), enc_key.size());
  OPENSSL_cleanse(auth_key.data(), auth_key.size());
}

bool fill_random(std::span<uint8_t> out) {
  if (out.empty()) return true;
  // A test source replaces the system generator completely, including its failure result.
  if (auto src = g_random_source.load()) return src(out);
  // RAND_bytes takes an int length, so a larger request fails rather than being cut short.
  if (out.size() > static_cast<size_t>(INT_MAX)) return false;
  return RAND_bytes(out.data(), static_cast<int>(out.size())) == 1;
}

void set_random_source_for_testing(RandomSource source) { g_random_source.store(source); }

Result<KdfParams> new_kdf_params() {
  KdfParams p;
  if (!fill_random(p.salt)) return fail("随机数生成失败");
  p.m_cost = kDefaultMCost;
  p.t_cost = kDefaultTCost;
  p.p_cost = kDefaultPCost;
  return p;
}

Result<DerivedKeys> derive_keys(std::span<const uint8_t> secret, const KdfParams& params) {
  // Argon2's own limits first, in the order the error names are defined; then our bounds.
  if (params.m_cost < 8) return std::unexpected(kdf_error("MemoryTooLittle"));
  // Argon2 needs at least 8 KiB per lane; with p_cost 4, m_cost must be at least 32.
  if (uint64_t(params.m_cost) < 8 * uint64_t(params.p_cost)) return std::unexpected(kdf_error("MemoryTooLittle"));
  if (params.t_cost < 1) return std::unexpected(kdf_error("TimeTooSmall"));
  if (params.p_cost < 1) return std::unexpected(kdf_error("ThreadsTooFew"));
  if (params.p_cost > ARGON2_MAX_LANES) return std::unexpected(kdf_error("ThreadsTooMany"));
  if (secret.size() > UINT32_MAX) return std::unexpected(kdf_error("PwdTooLong"));
  // The library's own limits are checked first; these caps then bound costs read from stored
  // copies.
  if (params.m_cost > kMaxMCost) return std::unexpected(kdf_error("MemoryTooMuch"));
  if (params.t_cost > kMaxTCost) return std::unexpected(kdf_error("TimeTooLarge"));
  if (params.p_cost > kMaxPCost) return std::unexpected(kdf_error("ThreadsTooMany"));

  // hardware_concurrency may return 0, and max turns that into 1.
  uint32_t cores = std::max(1u, std::thread::hardware_concurrency());
  std::array<uint8_t, 32> tag{};
  static const uint8_t kEmpty = 0;
  argon2_context ctx{};
  ctx.out = tag.data();
  ctx.outlen = tag.size();
  // libargon2 wants a non-null pointer even for an empty password.
  ctx.pwd = const_cast<uint8_t*>(secret.empty() ? &kEmpty : secret.data());
  ctx.pwdlen = static_cast<uint32_t>(secret.size());
  ctx.salt = const_cast<uint8_t*>(params.salt.data());
  ctx.saltlen = params.salt.size();
  ctx.t_cost = params.t_cost;
  ctx.m_cost = params.m_cost;
  ctx.lanes = params.p_cost;
  // lanes stays p_cost, so the tag depends only on the parameters; only the worker threads shrink.
  // p_cost 4 on 2 cores runs 2 threads and gives the same keys.
  ctx.threads = std::min(params.p_cost, cores);
  ctx.version = ARGON2_VERSION_13;
  ctx.flags = ARGON2_DEFAULT_FLAGS;
  int rc = argon2_ctx(&ctx, Argon2_id);
  if (rc != ARGON2_OK) {
    // The tag is zeroed on the failure path as well.
    OPENSSL_cleanse(tag.data(), tag.size());
    if (rc == ARGON2_MEMORY_ALLOCATION_ERROR) return std::unexpected(kdf_error("MemoryAllocationError"));
    return std::unexpected(kdf_error(argon2_error_message(rc)));
  }

  DerivedKeys keys;
  // The Argon2 tag is the HKDF input key, and the same salt is reused as the HKDF salt.
  bool ok = hkdf_sha256(tag, params.salt, kEncLabel, keys.enc_key) &&
            hkdf_sha256(tag, params.salt, kAuthLabel, keys.auth_key);
  // The tag is zeroed whether or not HKDF succeeded, before either return.
  OPENSSL_cleanse(tag.data(), tag.size());
  if (!ok) return std::unexpected(kdf_error("HKDF"));
  return keys;
}

std::string compute_verifier(const DerivedKeys& keys) {
  std::array<uint8_t, SHA256_DIGEST_LENGTH> digest{};
  SHA256(keys.auth_key.data(), keys.auth_key.size(), digest.data());
  // A 32-byte digest encodes to 44 characters, ending in one '='.
  return b64::encode(digest);
}

bool verifiers_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Lengths are compared openly; an empty pair returns true without passing possibly null data
  // pointers to CRYPTO_memcmp.
  return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace corvane
