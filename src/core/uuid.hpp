// 16-byte UUIDs: entry ids, SSH session ids, device keys.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace corvane {

struct Uuid {
  std::array<uint8_t, 16> bytes{};

  static Uuid nil() { return {}; }
  // Random version-4 UUID from the system's generator.
  static Uuid new_v4();
  // Accepts the hyphenated, simple (32 hex digits), braced and "urn:uuid:" forms, any hex case.
  static std::optional<Uuid> parse(std::string_view text);
  // Same as parse, with the reader's description of the fault (shown to the user for a bad id).
  static std::expected<Uuid, std::string> read(std::string_view text);
  // Hyphenated lower-case text, 36 characters.
  std::string to_string() const;
  bool is_nil() const { return *this == Uuid{}; }

  auto operator<=>(const Uuid&) const = default;
};

}  // namespace corvane

template <>
struct std::hash<corvane::Uuid> {
  size_t operator()(const corvane::Uuid& u) const noexcept {
    size_t h = 1469598103934665603ull;
    for (auto b : u.bytes) h = (h ^ b) * 1099511628211ull;
    return h;
  }
};
