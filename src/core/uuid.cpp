/*
 * Generates, parses and formats 16-byte UUIDs. parse chooses one of the four accepted forms by
 * text length, and every form ends in parse_hex. read reruns those checks only after parse fails,
 * to build a message. to_string always writes the hyphenated lower-case form.
 */
#include "core/uuid.hpp"

#include <openssl/rand.h>

#include <cstdio>
#include <stdexcept>

namespace corvane {

Uuid Uuid::new_v4() {
  Uuid u;
  if (RAND_bytes(u.bytes.data(), static_cast<int>(u.bytes.size())) != 1) throw std::runtime_error("system random generator failed");
  // Sets the version nibble to 4 and the variant bits to binary 10; for example, random bytes 0xff
  // and 0xff become 0x4f and 0xbf.
  u.bytes[6] = (u.bytes[6] & 0x0f) | 0x40;
  u.bytes[8] = (u.bytes[8] & 0x3f) | 0x80;
  return u;
}

static int hexval(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// There are no bounds checks: callers pass exactly 32 digits, or 36 characters with hyphens. A
// hyphen before bytes 4, 6, 8 and 10 gives the 8-4-4-4-12 grouping.
static std::optional<Uuid> parse_hex(std::string_view s, bool hyphens) {
  Uuid u;
  size_t pos = 0;
  for (int i = 0; i < 16; ++i) {
    if (hyphens && (i == 4 || i == 6 || i == 8 || i == 10)) {
      if (s[pos] != '-') return std::nullopt;
      ++pos;
    }
    int hi = hexval(s[pos]), lo = hexval(s[pos + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    u.bytes[i] = static_cast<uint8_t>(hi << 4 | lo);
    pos += 2;
  }
  return u;
}

std::optional<Uuid> Uuid::parse(std::string_view t) {
  if (t.size() == 32) return parse_hex(t, false);
  if (t.size() == 36) return parse_hex(t, true);
  // The braced and urn forms strip their wrapper and reuse the hyphenated path; 9 prefix
  // characters plus 36 give 45.
  if (t.size() == 38 && t.front() == '{' && t.back() == '}') return parse_hex(t.substr(1, 36), true);
  if (t.size() == 45 && t.substr(0, 9) == "urn:uuid:") return parse_hex(t.substr(9), true);
  return std::nullopt;
}

std::expected<Uuid, std::string> Uuid::read(std::string_view t) {
  if (auto u = parse(t)) return *u;
  size_t n = t.size();
  if (n != 32 && n != 36 && n != 38 && n != 45)
    return std::unexpected("invalid UUID length: expected 32, 36, 38 or 45 characters, found " + std::to_string(n));
  // Reports the first character outside hex digits, '-', braces, ':' and lower-case letters.
  // Lower-case letters pass because the urn prefix uses them, so a stray 'g' falls through to the
  // generic message. Non-printable bytes are shown as codes such as 0x0a.
  for (char c : t) {
    if (hexval(c) >= 0 || c == '-' || c == '{' || c == '}' || c == ':' || (c >= 'a' && c <= 'z')) continue;
    bool printable = c > 0x20 && c < 0x7f;
    char code[8];
    std::snprintf(code, sizeof code, "0x%02x", static_cast<unsigned char>(c));
    return std::unexpected("invalid UUID character: found " + (printable ? "`" + std::string(1, c) + "`" : std::string(code)) +
                           ", expected [0-9a-fA-F-]");
  }
  return std::unexpected("invalid UUID: `" + std::string(t) + "` is not a hyphenated, simple, braced or urn:uuid: UUID");
}

std::string Uuid::to_string() const {
  static const char* hex = "0123456789abcdef";
  std::string s;
  s.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) s += '-';
    s += hex[bytes[i] >> 4];
    s += hex[bytes[i] & 15];
  }
  return s;
}

}  // namespace corvane
