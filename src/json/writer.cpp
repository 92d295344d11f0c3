#include "json/writer.hpp"

#include <string_view>

namespace corvane::json {
namespace {

// Printable ASCII other than the quote and the backslash is written as it stands. The loop has no early
// exit so that it vectorises: terminal output in base64 is megabytes of such text.
bool needs_no_escape(std::string_view s) {
  bool bad = false;
  for (unsigned char c : s) bad |= (c < 0x20) | (c >= 0x7f) | (c == '"') | (c == '\\');
  return !bad;
}

void write_string(std::string_view s, std::string& out) {
  if (needs_no_escape(s)) {
    out += '"';
    out.append(s);
    out += '"';
    return;
  }
  out += Json(std::string(s)).dump(-1, ' ', false, Json::error_handler_t::replace);
}

void write_compact(const Json& v, std::string& out) {
  switch (v.type()) {
    case Json::value_t::object: {
      out += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ',';
        first = false;
        write_string(it.key(), out);
        out += ':';
        write_compact(it.value(), out);
      }
      out += '}';
      return;
    }
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& x : v) {
        if (!first) out += ',';
        first = false;
        write_compact(x, out);
      }
      out += ']';
      return;
    }
    case Json::value_t::string:
      write_string(v.get_ref<const std::string&>(), out);
      return;
    default:
      out += v.dump(-1, ' ', false, Json::error_handler_t::replace);
  }
}

}  // namespace

std::string pretty(const Json& v) { return v.dump(2, ' ', false, Json::error_handler_t::replace); }

std::string compact(const Json& v) {
  std::string out;
  write_compact(v, out);
  return out;
}

}  // namespace corvane::json
