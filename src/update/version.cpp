/*
 * Parses semantic version text into a Version and orders two Versions. parse_version cuts build
 * metadata at the first '+', then the pre-release at the first '-' of what remains, and needs
 * exactly three dot-separated numbers in the core. Pre-release identifiers are kept in order,
 * while build identifiers are only checked and then dropped, so they never affect a comparison.
 */
#include "update/version.hpp"

#include <algorithm>
#include <charconv>

namespace corvane::update {
namespace {

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<uint64_t> numeric(std::string_view s) {
  // "0" passes but "01" does not; a number beyond the uint64_t range makes from_chars report out
  // of range, so it fails instead of wrapping.
  if (!all_digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

bool ident_ok(std::string_view s, bool pre) {
  if (s.empty()) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-')) return false;
  // Numeric pre-release identifiers carry no leading zeros; build identifiers may.
  if (pre && all_digits(s) && s.size() > 1 && s[0] == '0') return false;
  return true;
}

// Empty pieces are kept: "1..2" gives "1", "", "2" and "" gives one empty piece, so doubled or
// trailing dots fail the later checks.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    size_t p = s.find(sep);
    out.push_back(s.substr(0, p));
    if (p == std::string_view::npos) return out;
    s.remove_prefix(p + 1);
  }
}

}  // namespace

std::optional<Version> parse_version(std::string_view text) {
  std::string_view core = text, pre, build;
  bool has_pre = false, has_build = false;
  // The '+' is cut first so that a hyphen inside build metadata, as in "1.2.3+a-b", is not taken
  // for the start of a pre-release.
  if (size_t plus = core.find('+'); plus != std::string_view::npos) {
    build = core.substr(plus + 1);
    core = core.substr(0, plus);
    has_build = true;
  }
  if (size_t dash = core.find('-'); dash != std::string_view::npos) {
    pre = core.substr(dash + 1);
    core = core.substr(0, dash);
    has_pre = true;
  }
  auto parts = split(core, '.');
  if (parts.size() != 3) return std::nullopt;
  Version v;
  auto a = numeric(parts[0]), b = numeric(parts[1]), c = numeric(parts[2]);
  if (!a || !b || !c) return std::nullopt;
  v.major = *a, v.minor = *b, v.patch = *c;
  // "1.2.3-" yields a single empty identifier, which ident_ok rejects.
  if (has_pre) {
    for (auto id : split(pre, '.')) {
      if (!ident_ok(id, true)) return std::nullopt;
      v.pre.emplace_back(id);
    }
  }
  if (has_build) {
    for (auto id : split(build, '.'))
      if (!ident_ok(id, false)) return std::nullopt;
  }
  return v;
}

std::strong_ordering Version::operator<=>(const Version& o) const {
  if (auto c = major <=> o.major; c != 0) return c;
  if (auto c = minor <=> o.minor; c != 0) return c;
  if (auto c = patch <=> o.patch; c != 0) return c;
  // A missing pre-release means a release, which outranks any pre-release of the same core: 1.2.3
  // > 1.2.3-rc.1.
  if (pre.empty() || o.pre.empty()) {
    if (pre.empty() && o.pre.empty()) return std::strong_ordering::equal;
    return pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  }
  for (size_t i = 0; i < pre.size() && i < o.pre.size(); ++i) {
    const std::string& x = pre[i];
    const std::string& y = o.pre[i];
    bool xn = all_digits(x), yn = all_digits(y);
    // For "9" against "10" the sizes 1 and 2 decide, so 9 sorts first; equal sizes fall to
    // character order.
    if (xn && yn) {
      // No leading zeros: a longer number is the larger one.
      if (auto c = x.size() <=> y.size(); c != 0) return c;
      if (auto c = x.compare(y) <=> 0; c != 0) return c;
    } else if (xn != yn) {
      return xn ? std::strong_ordering::less : std::strong_ordering::greater;  // numbers sort first
    } else if (auto c = x.compare(y) <=> 0; c != 0) {
      return c;
    }
  }
  // When all shared identifiers are equal, the longer list is greater, so "rc" < "rc.1".
  return pre.size() <=> o.pre.size();
}

}  // namespace corvane::update
