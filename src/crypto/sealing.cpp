/*
 * Wraps AES-256-GCM under one key held in two OpenSSL contexts, one for encrypting and one for
 * decrypting, both keyed once at construction. seal and open copy the keyed context into a fresh
 * context for each call and set the caller's nonce only there. After construction, the object's
 * own contexts therefore keep just the key. Sealed data is the ciphertext followed by the
 * kTagLen-byte tag, and open splits it back and fails unless the tag verifies.
 */
#include "crypto/sealing.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <climits>
#include <new>

namespace corvane {
namespace {

// Feeds `in` through the cipher in pieces that fit an int.
bool update_all(EVP_CIPHER_CTX* c, bool enc, const uint8_t* in, size_t n, uint8_t* out) {
  // Pieces of 2^30 bytes fit an int. GCM emits exactly as many bytes as it takes, so any update
  // where outl differs from len is treated as failure.
  constexpr size_t kChunk = size_t(1) << 30;
  while (n > 0) {
    int len = static_cast<int>(std::min(n, kChunk));
    int outl = 0;
    int ok = enc ? EVP_EncryptUpdate(c, out, &outl, in, len) : EVP_DecryptUpdate(c, out, &outl, in, len);
    if (ok != 1 || outl != len) return false;
    in += len;
    out += len;
    n -= static_cast<size_t>(len);
  }
  return true;
}

struct CtxGuard {
  EVP_CIPHER_CTX* c;
  ~CtxGuard() { EVP_CIPHER_CTX_free(c); }
};

}  // namespace

GcmCipher::GcmCipher(std::span<const uint8_t, 32> key) {
  enc_ = EVP_CIPHER_CTX_new();
  dec_ = EVP_CIPHER_CTX_new();
  // The key is set without a nonce; each seal or open call supplies its own.
  if (!enc_ || !dec_ || EVP_EncryptInit_ex(enc_, EVP_aes_256_gcm(), nullptr, key.data(), nullptr) != 1 ||
      EVP_DecryptInit_ex(dec_, EVP_aes_256_gcm(), nullptr, key.data(), nullptr) != 1) {
    // Frees whichever of the two contexts was allocated before the failure.
    release();
    throw std::bad_alloc();
  }
}

// The moved-from object holds nulls, so seal and open on it return nullopt.
GcmCipher::GcmCipher(GcmCipher&& o) noexcept : enc_(o.enc_), dec_(o.dec_) { o.enc_ = o.dec_ = nullptr; }

GcmCipher& GcmCipher::operator=(GcmCipher&& o) noexcept {
  if (this != &o) {
    release();
    enc_ = o.enc_;
    dec_ = o.dec_;
    o.enc_ = o.dec_ = nullptr;
  }
  return *this;
}

GcmCipher::~GcmCipher() { release(); }

void GcmCipher::release() noexcept {
  EVP_CIPHER_CTX_free(enc_);  // frees the key schedule with it, zeroed by the provider
  EVP_CIPHER_CTX_free(dec_);
  enc_ = dec_ = nullptr;
}

std::optional<std::vector<uint8_t>> GcmCipher::seal(std::span<const uint8_t, kNonceLen> nonce,
                                                    std::span<const uint8_t> pt) const {
  if (!enc_ || pt.size() > kMaxPlaintext) return std::nullopt;
  // Works on a copy, so each call starts from the key-only state regardless of earlier nonces.
  CtxGuard g{EVP_CIPHER_CTX_new()};
  if (!g.c || EVP_CIPHER_CTX_copy(g.c, enc_) != 1) return std::nullopt;
  if (EVP_EncryptInit_ex(g.c, nullptr, nullptr, nullptr, nonce.data()) != 1) return std::nullopt;
  std::vector<uint8_t> out(pt.size() + kTagLen);
  if (!update_all(g.c, true, pt.data(), pt.size(), out.data())) return std::nullopt;
  int fin = 0;
  // GCM finalises without extra output, so any nonzero fin is rejected before the tag is read into
  // the last kTagLen bytes.
  if (EVP_EncryptFinal_ex(g.c, out.data() + pt.size(), &fin) != 1 || fin != 0) return std::nullopt;
  if (EVP_CIPHER_CTX_ctrl(g.c, EVP_CTRL_GCM_GET_TAG, kTagLen, out.data() + pt.size()) != 1) return std::nullopt;
  return out;
}

std::optional<SecretBytes> GcmCipher::open(std::span<const uint8_t, kNonceLen> nonce, std::span<const uint8_t> sealed) const {
  // Input shorter than a tag cannot be sealed data; exactly kTagLen bytes opens to an empty
  // plaintext.
  if (!dec_ || sealed.size() < kTagLen) return std::nullopt;
  size_t n = sealed.size() - kTagLen;
  CtxGuard g{EVP_CIPHER_CTX_new()};
  if (!g.c || EVP_CIPHER_CTX_copy(g.c, dec_) != 1) return std::nullopt;
  if (EVP_DecryptInit_ex(g.c, nullptr, nullptr, nullptr, nonce.data()) != 1) return std::nullopt;
  // Plaintext is written before the tag is checked but is returned only after the final step
  // succeeds.
  SecretBytes out{std::vector<uint8_t>(n)};
  if (!update_all(g.c, false, sealed.data(), n, out.data())) return std::nullopt;
  uint8_t tag[kTagLen];
  std::copy(sealed.begin() + static_cast<std::ptrdiff_t>(n), sealed.end(), tag);
  if (EVP_CIPHER_CTX_ctrl(g.c, EVP_CTRL_GCM_SET_TAG, kTagLen, tag) != 1) return std::nullopt;
  int fin = 0;
  // For GCM the final step writes no bytes; this buffer exists only to satisfy the call.
  uint8_t none[kTagLen];
  if (EVP_DecryptFinal_ex(g.c, none, &fin) != 1) return std::nullopt;  // tag mismatch
  return out;
}

}  // namespace corvane
