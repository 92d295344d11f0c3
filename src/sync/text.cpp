/*
 * Splits text into words at Unicode White_Space characters, and turns HTTP status codes into "code
 * reason" text. split_white walks the bytes, asking white_len whether a space character starts at
 * each position and, inside a word, seq_len how far to step. This way a multibyte character is
 * never cut in two, while a byte that begins no valid sequence is stepped over alone and stays
 * part of the word.
 */
#include "sync/text.hpp"
#include "base/utf8.hpp"

#include <algorithm>
#include <cstdint>

namespace corvane::sync_text {

namespace {

// Length of a valid UTF-8 sequence at s[i], or 0.
size_t seq_len(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) return 1;
  size_t n;
  uint32_t cp;
  // Lead bytes 0xc0, 0xc1 and 0xf5 to 0xff, and bare continuation bytes, fall through to 0 because
  // none can start a valid sequence. `cp` keeps the lead byte's payload bits.
  if (c >= 0xc2 && c <= 0xdf) n = 2, cp = c & 0x1f;
  else if (c >= 0xe0 && c <= 0xef) n = 3, cp = c & 0x0f;
  else if (c >= 0xf0 && c <= 0xf4) n = 4, cp = c & 0x07;
  else return 0;
  // A sequence cut off by the end of the text is invalid.
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xc0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3f);
  }
  // This rejects overlong forms, values past U+10FFFF and surrogates. For example, E0 80 80
  // decodes to 0, below 0x800, so it returns 0. Two-byte overlongs were already excluded by the
  // 0xc2 floor.
  if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10ffff)) || (cp >= 0xd800 && cp <= 0xdfff)) return 0;
  return n;
}

// Length of a Unicode White_Space character at s[i] (valid UTF-8), or 0.
size_t white_len(std::string_view s, size_t i) {
  unsigned char c = s[i];
  // These are ASCII space and the controls tab through carriage return.
  if (c == ' ' || (c >= 0x09 && c <= 0x0d)) return 1;
  auto at = [&](std::string_view seq) { return s.substr(i, seq.size()) == seq ? seq.size() : 0; };
  // These are U+0085 and U+00A0. `at` returns 0 on a mismatch, so the larger of the two is the
  // length that matched.
  if (c == 0xc2) return std::max(at("\xc2\x85"), at("\xc2\xa0"));
  if (c == 0xe1) return at("\xe1\x9a\x80");
  // E2 80 xx covers U+2000 to U+200A, U+2028, U+2029 and U+202F. For example, E2 80 A8 (U+2028)
  // returns 3.
  if (c == 0xe2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80) {
    unsigned char d = s[i + 2];
    if ((d >= 0x80 && d <= 0x8a) || d == 0xa8 || d == 0xa9 || d == 0xaf) return 3;
  }
  // These are U+205F here and U+3000 below.
  if (c == 0xe2) return at("\xe2\x81\x9f");
  if (c == 0xe3) return at("\xe3\x80\x80");
  return 0;
}

}  // namespace

std::vector<std::string_view> split_white(std::string_view text) {
  std::vector<std::string_view> out;
  size_t start = std::string_view::npos;
  for (size_t i = 0; i < text.size();) {
    size_t w = white_len(text, i);
    if (w) {
      // A run of spaces closes at most one word and never yields empty pieces. For example, "a  b"
      // gives "a" and "b", and an empty or all-space text gives nothing.
      if (start != std::string_view::npos) out.push_back(text.substr(start, i - start));
      start = std::string_view::npos;
      i += w;
    } else {
      if (start == std::string_view::npos) start = i;
      size_t len = seq_len(text, i);
      // A byte that begins no valid sequence advances by one, so the loop always moves forward.
      i += len ? len : 1;
    }
  }
  // The last word has no space after it and is added here.
  if (start != std::string_view::npos) out.push_back(text.substr(start));
  return out;
}

std::string status_text(long status) {
  const char* p = nullptr;
  switch (status) {
    case 100: p = "Continue"; break;
    case 101: p = "Switching Protocols"; break;
    case 102: p = "Processing"; break;
    case 200: p = "OK"; break;
    case 201: p = "Created"; break;
    case 202: p = "Accepted"; break;
    case 203: p = "Non Authoritative Information"; break;
    case 204: p = "No Content"; break;
    case 205: p = "Reset Content"; break;
    case 206: p = "Partial Content"; break;
    case 207: p = "Multi-Status"; break;
    case 208: p = "Already Reported"; break;
    case 226: p = "IM Used"; break;
    case 300: p = "Multiple Choices"; break;
    case 301: p = "Moved Permanently"; break;
    case 302: p = "Found"; break;
    case 303: p = "See Other"; break;
    case 304: p = "Not Modified"; break;
    case 305: p = "Use Proxy"; break;
    case 307: p = "Temporary Redirect"; break;
    case 308: p = "Permanent Redirect"; break;
    case 400: p = "Bad Request"; break;
    case 401: p = "Unauthorized"; break;
    case 402: p = "Payment Required"; break;
    case 403: p = "Forbidden"; break;
    case 404: p = "Not Found"; break;
    case 405: p = "Method Not Allowed"; break;
    case 406: p = "Not Acceptable"; break;
    case 407: p = "Proxy Authentication Required"; break;
    case 408: p = "Request Timeout"; break;
    case 409: p = "Conflict"; break;
    case 410: p = "Gone"; break;
    case 411: p = "Length Required"; break;
    case 412: p = "Precondition Failed"; break;
    case 413: p = "Payload Too Large"; break;
    case 414: p = "URI Too Long"; break;
    case 415: p = "Unsupported Media Type"; break;
    case 416: p = "Range Not Satisfiable"; break;
    case 417: p = "Expectation Failed"; break;
    case 418: p = "I'm a teapot"; break;
    case 421: p = "Misdirected Request"; break;
    case 422: p = "Unprocessable Entity"; break;
    case 423: p = "Locked"; break;
    case 424: p = "Failed Dependency"; break;
    case 426: p = "Upgrade Required"; break;
    case 428: p = "Precondition Required"; break;
    case 429: p = "Too Many Requests"; break;
    case 431: p = "Request Header Fields Too Large"; break;
    case 451: p = "Unavailable For Legal Reasons"; break;
    case 500: p = "Internal Server Error"; break;
    case 501: p = "Not Implemented"; break;
    case 502: p = "Bad Gateway"; break;
    case 503: p = "Service Unavailable"; break;
    case 504: p = "Gateway Timeout"; break;
    case 505: p = "HTTP Version Not Supported"; break;
    case 506: p = "Variant Also Negotiates"; break;
    case 507: p = "Insufficient Storage"; break;
    case 508: p = "Loop Detected"; break;
    case 510: p = "Not Extended"; break;
    case 511: p = "Network Authentication Required"; break;
    default: break;
  }
  // Codes missing from the table keep their number. For example, 200 gives "200 OK" and 299 gives
  // "299 <unknown status code>".
  return std::to_string(status) + " " + (p ? p : "<unknown status code>");
}

}  // namespace corvane::sync_text
