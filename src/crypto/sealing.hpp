// AES-256-GCM with a 96-bit nonce and a 128-bit tag, no associated data.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <span>
#include <vector>

#include <openssl/crypto.h>

namespace corvane {

// Bytes that are zeroed when released (opened records, serialised plaintext).
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(std::vector<uint8_t> v) : v_(std::move(v)) {}
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  SecretBytes(SecretBytes&& o) noexcept : v_(std::move(o.v_)) { o.v_.clear(); }
  SecretBytes& operator=(SecretBytes&& o) noexcept {
    if (this != &o) {
      wipe();
      v_ = std::move(o.v_);
      o.v_.clear();
    }
    return *this;
  }
  ~SecretBytes() { wipe(); }

  const uint8_t* data() const { return v_.data(); }
  uint8_t* data() { return v_.data(); }
  size_t size() const { return v_.size(); }
  bool empty() const { return v_.empty(); }
  std::span<const uint8_t> span() const { return v_; }
  std::string_view view() const { return {reinterpret_cast<const char*>(v_.data()), v_.size()}; }
  const std::vector<uint8_t>& vec() const { return v_; }

 private:
  void wipe() noexcept {
    if (!v_.empty()) OPENSSL_cleanse(v_.data(), v_.size());
    v_.clear();
  }
  std::vector<uint8_t> v_;
};

inline constexpr size_t kNonceLen = 12;
inline constexpr size_t kTagLen = 16;
// The cipher refuses plaintexts longer than this (GCM's counter limit).
inline constexpr uint64_t kMaxPlaintext = uint64_t(1) << 36;

// Keyed once; each seal or open works on a copy of the keyed context, so const calls may run
// from several threads.
class GcmCipher {
 public:
  explicit GcmCipher(std::span<const uint8_t, 32> key);
  GcmCipher(const GcmCipher&) = delete;
  GcmCipher& operator=(const GcmCipher&) = delete;
  GcmCipher(GcmCipher&& o) noexcept;
  GcmCipher& operator=(GcmCipher&& o) noexcept;
  ~GcmCipher();

  // Ciphertext followed by the 16-byte tag; nullopt only for an over-long plaintext or a library failure.
  std::optional<std::vector<uint8_t>> seal(std::span<const uint8_t, kNonceLen> nonce, std::span<const uint8_t> plaintext) const;
  // Plaintext, or nullopt when the tag does not verify (also for input shorter than the tag).
  std::optional<SecretBytes> open(std::span<const uint8_t, kNonceLen> nonce, std::span<const uint8_t> sealed) const;

 private:
  void release() noexcept;
  struct evp_cipher_ctx_st* enc_ = nullptr;
  struct evp_cipher_ctx_st* dec_ = nullptr;
};

}  // namespace corvane
