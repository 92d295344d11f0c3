// minisign signatures, checked with OpenSSL: the public key and .minisig texts, and the check of a payload
// against them. Both forms are read: "ED" signs the BLAKE2b-512 digest of the payload (minisign's default),
// the legacy "Ed" signs the payload itself. The trusted comment carries its own (global) signature over
// the payload signature and the comment, so a changed comment is refused like a changed payload.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace corvane::update {

struct PublicKey {
  std::array<uint8_t, 8> key_id{};
  std::array<uint8_t, 32> key{};
};

struct Signature {
  bool prehashed = true;  // "ED"; false for the legacy "Ed"
  std::array<uint8_t, 8> key_id{};
  std::array<uint8_t, 64> sig{};
  std::string trusted_comment;  // the text after "trusted comment: "
  std::array<uint8_t, 64> global_sig{};
};

// A public key: the whole .pub file (its comment line first) or just its base64 line.
Result<PublicKey> parse_public_key(std::string_view text);

// The whole text of a .minisig file.
Result<Signature> parse_signature(std::string_view text);

// Checks the payload against the signature and the key: key id, payload signature, trusted comment.
Result<void> verify(std::span<const uint8_t> payload, const Signature& sig, const PublicKey& key);

}  // namespace corvane::update
