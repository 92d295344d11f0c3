// Keys derived from a secret text (master password or recovery code), the verifier, and the random source.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/time.hpp"

namespace corvane {

// Argon2id parameters; every set the system makes comes from new_kdf_params.
struct KdfParams {
  std::array<uint8_t, 32> salt{};
  uint32_t m_cost = 0;  // KiB
  uint32_t t_cost = 0;  // passes
  uint32_t p_cost = 0;  // lanes
  bool operator==(const KdfParams&) const = default;
};

// The two keys of one secret. Zeroed when dropped or moved from.
struct DerivedKeys {
  std::array<uint8_t, 32> enc_key{};
  std::array<uint8_t, 32> auth_key{};

  DerivedKeys() = default;
  DerivedKeys(const DerivedKeys&) = delete;
  DerivedKeys& operator=(const DerivedKeys&) = delete;
  DerivedKeys(DerivedKeys&& o) noexcept;
  DerivedKeys& operator=(DerivedKeys&& o) noexcept;
  ~DerivedKeys();

  void wipe() noexcept;
};

inline constexpr uint32_t kDefaultMCost = 65536;
inline constexpr uint32_t kDefaultTCost = 3;
inline constexpr uint32_t kDefaultPCost = 4;

// Upper bounds on costs read from a file or a cloud copy (Bitwarden-class ranges): a hostile copy costs
// seconds, not minutes or terabytes.
inline constexpr uint32_t kMaxMCost = 1048576;
inline constexpr uint32_t kMaxTCost = 10;
inline constexpr uint32_t kMaxPCost = 16;

// 32 fresh salt bytes, 65536 KiB, 3 passes, 4 lanes. Fails only when the random generator does.
Result<KdfParams> new_kdf_params();

// Argon2id (v0x13, 32-byte tag) then HKDF-SHA-256 with the salt, giving enc_key and auth_key.
// Errors: "KDF 失败: {}" with the violated limit's name (MemoryTooLittle, TimeTooSmall, ...).
Result<DerivedKeys> derive_keys(std::span<const uint8_t> secret, const KdfParams& params);
inline Result<DerivedKeys> derive_keys(std::string_view secret, const KdfParams& params) {
  return derive_keys(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(secret.data()), secret.size()), params);
}

// Overwrites a secret held as text (a typed password or code, serialised plaintext) before it is freed.
void wipe_text(std::string& s) noexcept;

// Padded standard base64 of SHA-256(auth_key): 44 characters.
std::string compute_verifier(const DerivedKeys& keys);

// Exact comparison of two verifier texts, lengths first; the bytes are compared in constant time.
bool verifiers_equal(std::string_view a, std::string_view b);

// Fills `out` from the system's random generator; false when the generator fails.
[[nodiscard]] bool fill_random(std::span<uint8_t> out);

// Replaces the random source (tests only); nullptr restores the system generator.
using RandomSource = bool (*)(std::span<uint8_t>);
void set_random_source_for_testing(RandomSource source);

}  // namespace corvane
