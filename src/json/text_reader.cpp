// The reader over a JSON text: positions, white space, numbers, strings and escapes.
#include "json/reader.hpp"

#include <cmath>

#include "base/utf8.hpp"
#include "json/reader_detail.hpp"

namespace corvane::json {

using namespace detail;

// ---------------------------------------------------------------- TextDeserializer

struct TextDeserializer::Number {
  // Only the member matching kind is set. Non-negative integers that fit in 64 bits are Unsigned
  // and negative ones down to INT64_MIN are Signed. Everything else is Float, including -0,
  // fractions, exponents and integers too long for 64 bits.
  enum class Kind { Unsigned, Signed, Float } kind = Kind::Unsigned;
  uint64_t u = 0;
  int64_t i = 0;
  double f = 0;
  std::string describe() const {
    switch (kind) {
      case Kind::Unsigned: return unsigned_text(u);
      case Kind::Signed: return signed_text(i);
      case Kind::Float: return float_desc(f);
    }
    return {};
  }
};

// Walks the members of an object whose '{' the caller has already consumed. first_ decides whether
// a comma must come before the next key. The caller reads each key, the colon and the value from
// the same TextDeserializer before asking for the next key, and the closing '}' is left for
// end_map.
class TextMapAccess final : public MapAccess {
 public:
  explicit TextMapAccess(TextDeserializer& de) : de_(de) {}
  Res<std::optional<std::string>> next_key() override {
    TextDeserializer& de = de_;
    int c = de.parse_whitespace();
    if (c == '}') return std::optional<std::string>{};
    // After the first member a comma is required. Before it, a comma is not skipped; it falls
    // through to the key check and fails as "key must be a string".
    if (c == ',' && !first_) {
      ++de.i_;
      c = de.parse_whitespace();
    } else if (c >= 0) {
      if (!first_) return std::unexpected(de.peek_error(kExpectedObjectCommaOrEnd));
      first_ = false;
    } else {
      return std::unexpected(de.peek_error(kEofObject));
    }
    if (c == '"') {
      ++de.i_;
      auto s = de.parse_str();
      if (!s) return std::unexpected(std::move(s).error());
      return std::optional<std::string>(std::move(*s));
    }
    // This is reachable only after a comma, as in {"a":1,}.
    if (c == '}') return std::unexpected(de.peek_error(kTrailingComma));
    if (c >= 0) return std::unexpected(de.peek_error(kKeyMustBeString));
    return std::unexpected(de.peek_error(kEofValue));
  }
  // Consumes the colon and returns the same deserializer, positioned at the value.
  Res<Deserializer*> next_value() override {
    TRY(de_.parse_object_colon());
    return static_cast<Deserializer*>(&de_);
  }

 private:
  TextDeserializer& de_;
  bool first_ = true;
};

// Follows the same protocol for a list. next_element returns the deserializer itself, positioned
// at the element, which must be read before asking again. At ']' it returns nullptr and leaves the
// bracket for end_seq.
class TextSeqAccess final : public SeqAccess {
 public:
  explicit TextSeqAccess(TextDeserializer& de) : de_(de) {}
  Res<Deserializer*> next_element() override {
    TextDeserializer& de = de_;
    int c = de.parse_whitespace();
    if (c == ']') return static_cast<Deserializer*>(nullptr);
    if (c == ',' && !first_) {
      ++de.i_;
      c = de.parse_whitespace();
    } else if (c >= 0) {
      if (!first_) return std::unexpected(de.peek_error(kExpectedListCommaOrEnd));
      first_ = false;
    } else {
      return std::unexpected(de.peek_error(kEofList));
    }
    if (c == ']') return std::unexpected(de.peek_error(kTrailingComma));
    if (c >= 0) return static_cast<Deserializer*>(&de);
    return std::unexpected(de.peek_error(kEofValue));
  }

 private:
  TextDeserializer& de_;
  bool first_ = true;
};

// Skips the four JSON white space characters. Returns the next byte as 0-255 without consuming it,
// or -1 at the end of the text.
int TextDeserializer::parse_whitespace() {
  while (i_ < s_.size()) {
    char c = s_[i_];
    if (c == ' ' || c == '\n' || c == '\t' || c == '\r')
      ++i_;
    else
      return static_cast<unsigned char>(c);
  }
  return -1;
}

void TextDeserializer::place(ReadError& e, size_t index) const {
  size_t line_start = 0;
  size_t line = 1;
  for (size_t k = 0; k < index; ++k)
    if (s_[k] == '\n') {
      ++line;
      line_start = k + 1;
    }
  e.line = line;
  e.column = index - line_start;
}

ReadError TextDeserializer::error(std::string_view msg) const {
  ReadError e{std::string(msg)};
  place(e, i_);
  return e;
}

ReadError TextDeserializer::peek_error(std::string_view msg) const {
  ReadError e{std::string(msg)};
  place(e, std::min(s_.size(), i_ + 1));
  return e;
}

ReadError TextDeserializer::fix(ReadError e) {
  if (e.line == 0) place(e, i_);
  return e;
}

// depth_ counts down, and nesting fails when it reaches zero. Every caller below pairs a
// successful enter with leave, on error paths too.
Res<void> TextDeserializer::enter() {
  if (--depth_ == 0) return std::unexpected(peek_error(kRecursionLimit));
  return {};
}

Res<void> TextDeserializer::end() {
  if (parse_whitespace() >= 0) return std::unexpected(peek_error(kTrailingCharacters));
  return {};
}

// Matches the rest of a keyword after its first letter was consumed. The end of the text and a
// wrong letter give different errors.
Res<void> TextDeserializer::parse_ident(std::string_view rest) {
  for (char expected : rest) {
    int c = next_char();
    if (c < 0) return std::unexpected(error(kEofValue));
    if (c != static_cast<unsigned char>(expected)) return std::unexpected(error(kExpectedIdent));
  }
  return {};
}

// After an optional '-' has been consumed.
Res<TextDeserializer::Number> TextDeserializer::parse_integer(bool positive) {
  // start includes a '-' already consumed, so parse_float_tail hands the signed text to c_strtod.
  size_t start = positive ? i_ : i_ - 1;
  int c = next_char();
  if (c < 0) return std::unexpected(error(kEofValue));
  uint64_t sig = 0;
  // A leading zero may not be followed by another digit, so "01" is invalid while "0", "0.5" and
  // "0e1" are not.
  if (c == '0') {
    if (is_digit(peek())) return std::unexpected(peek_error(kInvalidNumber));
  } else if (c >= '1' && c <= '9') {
    sig = static_cast<uint64_t>(c - '0');
    while (is_digit(peek())) {
      uint64_t digit = static_cast<uint64_t>(peek() - '0');
      // Stops before the value would pass UINT64_MAX. With sig = 1844674407370955161 and digit 6
      // the test is true, so 18446744073709551616 is read as a float; a last digit of 5 still fits
      // as 18446744073709551615.
      if (sig > (UINT64_MAX - digit) / 10) return parse_float_tail(start, positive);  // too long for u64
      ++i_;
      sig = sig * 10 + digit;
    }
  } else {
    return std::unexpected(error(kInvalidNumber));
  }
  int p = peek();
  if (p == '.' || p == 'e' || p == 'E') return parse_float_tail(start, positive);
  Number n;
  if (positive) {
    n.kind = Number::Kind::Unsigned;
    n.u = sig;
  } else {
    // The negation is taken modulo 2^64 and then converted. A sig up to 2^63 gives a negative
    // result (2^63 gives INT64_MIN). A larger sig wraps to a non-negative number, and sig = 0
    // gives 0; both of these become Float.
    int64_t neg = static_cast<int64_t>(0 - sig);  // wrapping negation
    if (neg >= 0 || sig == 0) {
      n.kind = Number::Kind::Float;  // below i64, or "-0"
      n.f = -static_cast<double>(sig);
    } else {
      n.kind = Number::Kind::Signed;
      n.i = neg;
    }
  }
  return n;
}

// The rest of a number that is read as a float: more integer digits, a fraction, an exponent.
Res<TextDeserializer::Number> TextDeserializer::parse_float_tail(size_t start, bool positive) {
  while (is_digit(peek())) ++i_;
  // Any digits left after an integer overflow were consumed just above. A '.' needs at least one
  // digit after it, so "1." fails.
  if (peek() == '.') {
    ++i_;
    if (!is_digit(peek())) return std::unexpected(peek_error(peek() >= 0 ? kInvalidNumber : kEofValue));
    while (is_digit(peek())) ++i_;
  }
  // An exponent needs a digit after its optional sign. "1e" fails at the end of the text and "1ex"
  // fails as an invalid number.
  if (peek() == 'e' || peek() == 'E') {
    ++i_;
    if (peek() == '+' || peek() == '-') ++i_;
    int c = next_char();
    if (c < 0) return std::unexpected(error(kEofValue));
    if (!is_digit(c)) return std::unexpected(error(kInvalidNumber));
    while (is_digit(peek())) ++i_;
  }
  // The whole number is converted at once. An overflow to infinity, e.g. "1e400", is an error. The
  // sign is then taken from positive, so "-0.0" gives -0.
  double v = c_strtod(std::string(s_.substr(start, i_ - start)));
  if (std::isinf(v)) return std::unexpected(error(kNumberOutOfRange));
  Number n;
  n.kind = Number::Kind::Float;
  n.f = positive ? std::fabs(v) : -std::fabs(v);
  return n;
}

// After the opening quote.
Res<std::string> TextDeserializer::parse_str() {
  // Unescaped runs are appended as whole slices from start to the current index, with decoded
  // escapes between them. UTF-8 is checked once on the finished string, so invalid bytes are
  // reported at the closing quote.
  std::string out;
  size_t start = i_;
  for (;;) {
    if (i_ >= s_.size()) return std::unexpected(error(kEofString));
    unsigned char c = static_cast<unsigned char>(s_[i_]);
    if (c == '"') {
      out.append(s_.substr(start, i_ - start));
      ++i_;
      if (!utf8_valid(out)) return std::unexpected(error(kInvalidUnicode));
      return out;
    }
    if (c == '\\') {
      out.append(s_.substr(start, i_ - start));
      ++i_;
      TRY(parse_escape(out));
      start = i_;
      continue;
    }
    ++i_;
    if (c < 0x20) return std::unexpected(error(kControlChar));
  }
}

Res<uint16_t> TextDeserializer::decode_hex_escape() {
  // When fewer than four characters remain, the index moves to the end so the error is reported
  // there.
  if (s_.size() - i_ < 4) {
    i_ = s_.size();
    return std::unexpected(error(kEofString));
  }
  uint16_t v = 0;
  bool ok = true;
  // All four characters are read even if one is not hex. The index always moves past them, and the
  // error points at the fourth.
  for (int k = 0; k < 4; ++k) {
    int h = hex_digit(static_cast<unsigned char>(s_[i_ + k]));
    if (h < 0) ok = false;
    v = static_cast<uint16_t>(v << 4 | (h < 0 ? 0 : h));
  }
  i_ += 4;
  if (!ok) return std::unexpected(error(kInvalidEscape));
  return v;
}

Res<void> TextDeserializer::parse_escape(std::string& out) {
  int c = next_char();
  if (c < 0) return std::unexpected(error(kEofString));
  switch (c) {
    case '"': out += '"'; return {};
    case '\\': out += '\\'; return {};
    case '/': out += '/'; return {};
    case 'b': out += '\b'; return {};
    case 'f': out += '\f'; return {};
    case 'n': out += '\n'; return {};
    case 'r': out += '\r'; return {};
    case 't': out += '\t'; return {};
    case 'u': break;
    default: return std::unexpected(error(kInvalidEscape));
  }
  auto n = decode_hex_escape();
  if (!n) return std::unexpected(std::move(n).error());
  // A trailing surrogate with no leading one is rejected. Code points outside D800-DFFF are
  // written directly as UTF-8.
  if (*n >= 0xDC00 && *n <= 0xDFFF) return std::unexpected(error(kLoneSurrogate));
  if (*n < 0xD800 || *n > 0xDBFF) {
    append_utf8(out, *n);
    return {};
  }
  // A leading surrogate must be followed by an escaped trailing one.
  for (char want : {'\\', 'u'}) {
    int p = peek();
    if (p < 0) return std::unexpected(error(kEofString));
    ++i_;
    if (p != want) return std::unexpected(error(kUnexpectedEndOfHex));
  }
  auto n2 = decode_hex_escape();
  if (!n2) return std::unexpected(std::move(n2).error());
  if (*n2 < 0xDC00 || *n2 > 0xDFFF) return std::unexpected(error(kLoneSurrogate));
  // Combines the pair, e.g. D83D and DE00 give ((0x3D << 10) | 0x200) + 0x10000 = 0x1F600.
  append_utf8(out, ((static_cast<uint32_t>(*n - 0xD800) << 10) | (*n2 - 0xDC00)) + 0x10000);
  return {};
}

// Checks quoting, escape letters, hex digits and control characters without building a string.
Res<void> TextDeserializer::ignore_str() {
  for (;;) {
    if (i_ >= s_.size()) return std::unexpected(error(kEofString));
    unsigned char c = static_cast<unsigned char>(s_[i_]);
    ++i_;
    if (c == '"') return {};
    if (c == '\\') {
      TRY(ignore_escape());
      continue;
    }
    if (c < 0x20) return std::unexpected(error(kControlChar));
  }
}

Res<void> TextDeserializer::ignore_escape() {
  int c = next_char();
  if (c < 0) return std::unexpected(error(kEofString));
  switch (c) {
    case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't': return {};
    case 'u': {
      auto n = decode_hex_escape();
      if (!n) return std::unexpected(std::move(n).error());
      return {};
    }
    default: return std::unexpected(error(kInvalidEscape));
  }
}

// Moves past a number without converting it; a leading '-' has already been consumed by the
// caller.
Res<void> TextDeserializer::ignore_integer() {
  int c = next_char();
  if (c == '0') {
    if (is_digit(peek())) return std::unexpected(peek_error(kInvalidNumber));
  } else if (c >= '1' && c <= '9') {
    while (is_digit(peek())) ++i_;
  } else {
    return std::unexpected(error(kInvalidNumber));
  }
  int p = peek();
  if (p == '.') return ignore_decimal();
  if (p == 'e' || p == 'E') return ignore_exponent();
  return {};
}

Res<void> TextDeserializer::ignore_decimal() {
  ++i_;
  bool digit = false;
  while (is_digit(peek())) {
    ++i_;
    digit = true;
  }
  if (!digit) return std::unexpected(peek_error(kInvalidNumber));
  if (peek() == 'e' || peek() == 'E') return ignore_exponent();
  return {};
}

Res<void> TextDeserializer::ignore_exponent() {
  ++i_;
  if (peek() == '+' || peek() == '-') ++i_;
  if (!is_digit(next_char())) return std::unexpected(error(kInvalidNumber));
  while (is_digit(peek())) ++i_;
  return {};
}

// Consumes a value that has the wrong type and words the error; brackets are left in place.
ReadError TextDeserializer::peek_invalid_type(std::string_view expected) {
  std::string what;
  switch (peek()) {
    case 'n':
      ++i_;
      if (auto r = parse_ident("ull"); !r) return std::move(r).error();
      what = "null";
      break;
    case 't':
      ++i_;
      if (auto r = parse_ident("rue"); !r) return std::move(r).error();
      what = "boolean `true`";
      break;
    case 'f':
      ++i_;
      if (auto r = parse_ident("alse"); !r) return std::move(r).error();
      what = "boolean `false`";
      break;
    case '-': {
      ++i_;
      auto n = parse_integer(false);
      if (!n) return std::move(n).error();
      what = n->describe();
      break;
    }
    case '0': case '1': case '2': case '3': case '4': case '5': case '6': case '7': case '8': case '9': {
      auto n = parse_integer(true);
      if (!n) return std::move(n).error();
      what = n->describe();
      break;
    }
    case '"': {
      ++i_;
      auto s = parse_str();
      if (!s) return std::move(s).error();
      what = "string " + debug_quote(*s);
      break;
    }
    case '[': what = "sequence"; break;
    case '{': what = "map"; break;
    default: return peek_error(kExpectedValue);
  }
  // fix gives the error the current index, which lies after any scalar read above.
  return fix(ReadError{invalid_type_text(what, expected)});
}

Res<void> TextDeserializer::parse_object_colon() {
  int c = parse_whitespace();
  if (c == ':') {
    ++i_;
    return {};
  }
  if (c >= 0) return std::unexpected(peek_error(kExpectedColon));
  return std::unexpected(peek_error(kEofObject));
}

Res<void> TextDeserializer::end_map() {
  int c = parse_whitespace();
  if (c == '}') {
    ++i_;
    return {};
  }
  if (c == ',') return std::unexpected(peek_error(kTrailingComma));
  if (c >= 0) return std::unexpected(peek_error(kTrailingCharacters));
  return std::unexpected(peek_error(kEofObject));
}

Res<void> TextDeserializer::end_seq() {
  int c = parse_whitespace();
  if (c == ']') {
    ++i_;
    return {};
  }
  // A comma here means elements were left unread. If only ']' follows, it is a trailing comma;
  // otherwise it is trailing characters.
  if (c == ',') {
    ++i_;
    if (parse_whitespace() == ']') return std::unexpected(peek_error(kTrailingComma));
    return std::unexpected(peek_error(kTrailingCharacters));
  }
  if (c >= 0) return std::unexpected(peek_error(kTrailingCharacters));
  return std::unexpected(peek_error(kEofList));
}

Res<bool> TextDeserializer::read_bool() {
  int c = parse_whitespace();
  if (c < 0) return std::unexpected(peek_error(kEofValue));
  Res<bool> r;
  if (c == 't') {
    ++i_;
    if (auto e = parse_ident("rue"); !e) return std::unexpected(std::move(e).error());
    r = true;
  } else if (c == 'f') {
    ++i_;
    if (auto e = parse_ident("alse"); !e) return std::unexpected(std::move(e).error());
    r = false;
  } else {
    r = std::unexpected(peek_invalid_type("a boolean"));
  }
  if (!r) return std::unexpected(fix(std::move(r).error()));
  return r;
}

Res<std::string> TextDeserializer::read_string(std::string_view expected) {
  int c = parse_whitespace();
  if (c < 0) return std::unexpected(peek_error(kEofValue));
  if (c == '"') {
    ++i_;
    return parse_str();
  }
  return std::unexpected(peek_invalid_type(expected));
}

// Any number is parsed first and then checked. An Unsigned above max and any Signed are value
// errors, and a Float is a type error. E.g. with max 255, the text 256 gives "invalid value:
// integer `256`, …" and 1.5 gives "invalid type: floating point …".
Res<uint64_t> TextDeserializer::read_unsigned(uint64_t max, std::string_view name) {
  int c = parse_whitespace();
  if (c < 0) return std::unexpected(peek_error(kEofValue));
  Res<Number> n;
  if (c == '-') {
    ++i_;
    n = parse_integer(false);
  } else if (is_digit(c)) {
    n = parse_integer(true);
  } else {
    return std::unexpected(peek_invalid_type(name));
  }
  if (!n) return std::unexpected(std::move(n).error());
  switch (n->kind) {
    case Number::Kind::Unsigned:
      if (n->u <= max) return n->u;
      return std::unexpected(fix(ReadError{invalid_value_text(n->describe(), name)}));
    case Number::Kind::Signed: return std::unexpected(fix(ReadError{invalid_value_text(n->describe(), name)}));
    case Number::Kind::Float: break;
  }
  return std::unexpected(fix(ReadError{invalid_type_text(n->describe(), name)}));
}

// An Unsigned is accepted up to max and a Signed within min..max, while a Float is a type error.
// "-0" parses as a Float and is therefore rejected here.
Res<int64_t> TextDeserializer::read_signed(int64_t min, int64_t max, std::string_view name) {
  int c = parse_whitespace();
  if (c < 0) return std::unexpected(peek_error(kEofValue));
  Res<Number> n;
  if (c == '-') {
    ++i_;
    n = parse_integer(false);
  } else if (is_digit(c)) {
    n = parse_integer(true);
  } else {
    return std::unexpected(peek_invalid_type(name));
  }
  if (!n) return std::unexpected(std::move(n).error());
  switch (n->kind) {
    case Number::Kind::Unsigned:
      if (n->u <= static_cast<uint64_t>(max)) return static_cast<int64_t>(n->u);
      return std::unexpected(fix(ReadError{invalid_value_text(n->describe(), name)}));
    case Number::Kind::Signed:
      if (n->i >= min && n->i <= max) return n->i;
      return std::unexpected(fix(ReadError{invalid_value_text(n->describe(), name)}));
    case Number::Kind::Float: break;
  }
  return std::unexpected(fix(ReadError{invalid_type_text(n->describe(), name)}));
}

// Any number is accepted. Integers are converted to double, so magnitudes beyond 2^53 may round.
Res<double> TextDeserializer::read_float() {
  int c = parse_whitespace();
  if (c < 0) return std::unexpected(peek_error(kEofValue));
  Res<Number> n;
  if (c == '-') {
    ++i_;
    n = parse_integer(false);
  } else if (is_digit(c)) {
    n = parse_integer(true);
  } else {
    return std::unexpected(peek_invalid_type("f64"));
  }
  if (!n) return std::unexpected(std::move(n).error());
  switch (n->kind) {
    case Number::Kind::Unsigned: return static_cast<double>(n->u);
    case Number::Kind::Signed: return static_cast<double>(n->i);
    case Number::Kind::Float: return n->f;
  }
  return 0.0;
}

// When the next value does not start with 'n', returns false without consuming anything, so the
// caller can read it as another type. The end of the text also gives false.
Res<bool> TextDeserializer::read_null() {
  if (parse_whitespace() != 'n') return false;
  ++i_;
  TRY(parse_ident("ull"));
  return true;
}

Res<void> TextDeserializer::read_unit() {
  int c = parse_whitespace();
  if (c < 0) return std::unexpected(peek_error(kEofValue));
  if (c == 'n') {
    ++i_;
    return parse_ident("ull");
  }
  return std::unexpected(peek_invalid_type("unit"));
}

// Iterative, so a deeply nested value that nobody reads cannot exhaust the stack.
Res<void> TextDeserializer::skip() {
  // stack holds the opening bracket of each container that encloses the current frame. frame is
  // the container whose contents are being walked.
  std::string stack;  // enclosing brackets
  for (;;) {
    int c = parse_whitespace();
    if (c < 0) return std::unexpected(peek_error(kEofValue));
    // Each pass reads one value. opened is set when that value is a list or object whose contents
    // come next.
    int opened = 0;
    switch (c) {
      case 'n': ++i_; TRY(parse_ident("ull")); break;
      case 't': ++i_; TRY(parse_ident("rue")); break;
      case 'f': ++i_; TRY(parse_ident("alse")); break;
      case '-': ++i_; TRY(ignore_integer()); break;
      case '0': case '1': case '2': case '3': case '4': case '5': case '6': case '7': case '8': case '9':
        TRY(ignore_integer());
        break;
      case '"': ++i_; TRY(ignore_str()); break;
      case '[': case '{': ++i_; opened = c; break;
      default: return std::unexpected(peek_error(kExpectedValue));
    }
    bool accept_comma;
    int frame;
    // Right after an opening bracket, a comma is not allowed yet. After a scalar inside a
    // container, that container becomes the frame again and a comma or its close is expected. A
    // scalar at the top ends the skip.
    if (opened) {
      accept_comma = false;
      frame = opened;
    } else if (!stack.empty()) {
      accept_comma = true;
      frame = static_cast<unsigned char>(stack.back());
      stack.pop_back();
    } else {
      return {};
    }
    // Closes every container that ends here, e.g. in [[1]] the 1 is followed by two ']', each
    // popping a frame. A comma moves on to the next element or member.
    for (;;) {
      int p = parse_whitespace();
      if (p == ',' && accept_comma) {
        ++i_;
        break;
      }
      if ((p == ']' && frame == '[') || (p == '}' && frame == '{')) {
        ++i_;
        if (stack.empty()) return {};
        frame = static_cast<unsigned char>(stack.back());
        stack.pop_back();
        accept_comma = true;
        continue;
      }
      // With no comma allowed, any other byte starts the first element or member.
      if (p >= 0) {
        if (accept_comma)
          return std::unexpected(peek_error(frame == '[' ? kExpectedListCommaOrEnd : kExpectedObjectCommaOrEnd));
        break;
      }
      return std::unexpected(peek_error(frame == '[' ? kEofList : kEofObject));
    }
    // In an object, every value is preceded by a string key and a colon, which are consumed here.
    if (frame == '{') {
      int p = parse_whitespace();
      if (p == '"')
        ++i_;
      else if (p >= 0)
        return std::unexpected(peek_error(kKeyMustBeString));
      else
        return std::unexpected(peek_error(kEofObject));
      TRY(ignore_str());
      p = parse_whitespace();
      if (p == ':')
        ++i_;
      else if (p >= 0)
        return std::unexpected(peek_error(kExpectedColon));
      else
        return std::unexpected(peek_error(kEofObject));
    }
    // The frame is pushed back so it is popped again once the next value has been read.
    stack.push_back(static_cast<char>(frame));
  }
}

// Builds a Content tree by recursion, with enter and leave around each list or object so nesting
// depth is bounded. "null" returns a default-constructed Content.
Res<Content> TextDeserializer::parse_any() {
  int c = parse_whitespace();
  if (c < 0) return std::unexpected(peek_error(kEofValue));
  Content out;
  switch (c) {
    case 'n': ++i_; TRY(parse_ident("ull")); return out;
    case 't':
      ++i_;
      TRY(parse_ident("rue"));
      out.kind = Content::Kind::Bool;
      out.boolean = true;
      return out;
    case 'f':
      ++i_;
      TRY(parse_ident("alse"));
      out.kind = Content::Kind::Bool;
      return out;
    case '"': {
      ++i_;
      auto s = parse_str();
      if (!s) return std::unexpected(std::move(s).error());
      out.kind = Content::Kind::String;
      out.str = std::move(*s);
      return out;
    }
    case '[': case '{': {
      TRY(enter());
      ++i_;
      // r keeps the first error from the contents, and the loop stops there. leave and the
      // closing-bracket check run either way, and the contents' error takes precedence.
      Res<void> r;
      if (c == '[') {
        out.kind = Content::Kind::Array;
        TextSeqAccess seq(*this);
        for (;;) {
          auto e = seq.next_element();
          if (!e) {
            r = std::unexpected(std::move(e).error());
            break;
          }
          if (!*e) break;
          auto v = parse_any();
          if (!v) {
            r = std::unexpected(std::move(v).error());
            break;
          }
          out.items.push_back(std::move(*v));
        }
      } else {
        out.kind = Content::Kind::Object;
        TextMapAccess map(*this);
        for (;;) {
          auto k = map.next_key();
          if (!k) {
            r = std::unexpected(std::move(k).error());
            break;
          }
          if (!*k) break;
          // next_key does not consume the colon, so it is read here before the value.
          if (auto col = parse_object_colon(); !col) {
            r = std::unexpected(std::move(col).error());
            break;
          }
          auto v = parse_any();
          if (!v) {
            r = std::unexpected(std::move(v).error());
            break;
          }
          out.members.push_back({std::move(**k), std::move(*v)});
        }
      }
      leave();
      auto e = c == '[' ? end_seq() : end_map();
      if (!r) return std::unexpected(fix(std::move(r).error()));
      if (!e) return std::unexpected(std::move(e).error());
      return out;
    }
    default: break;
  }
  if (c == '-' || is_digit(c)) {
    if (c == '-') ++i_;
    auto n = parse_integer(c != '-');
    if (!n) return std::unexpected(std::move(n).error());
    switch (n->kind) {
      case Number::Kind::Unsigned: out.kind = Content::Kind::Unsigned; out.u = n->u; break;
      case Number::Kind::Signed: out.kind = Content::Kind::Signed; out.i = n->i; break;
      case Number::Kind::Float: out.kind = Content::Kind::Float; out.f = n->f; break;
    }
    return out;
  }
  return std::unexpected(peek_error(kExpectedValue));
}

Res<Content> TextDeserializer::read_content() { return parse_any(); }

// The closing bracket is looked for even after the visitor failed, as the position of an error that
// has none yet (missing field, duplicate field) is taken after it.
Res<void> TextDeserializer::read_struct(std::string_view expecting, MapVisit on_map, SeqVisit on_seq) {
  int c = parse_whitespace();
  if (c < 0) return std::unexpected(peek_error(kEofValue));
  // r holds the visitor's result; the closing-bracket error replaces it only when the visitor
  // succeeded.
  Res<void> r;
  if (c == '[') {
    TRY(enter());
    ++i_;
    TextSeqAccess seq(*this);
    r = on_seq(seq);
    leave();
    auto e = end_seq();
    if (r && !e) r = std::move(e);
  } else if (c == '{') {
    TRY(enter());
    ++i_;
    TextMapAccess map(*this);
    r = on_map(map);
    leave();
    auto e = end_map();
    if (r && !e) r = std::move(e);
  } else {
    // Any other value is a type error naming expecting, e.g. "invalid type: integer `3`, expected
    // …".
    r = std::unexpected(peek_invalid_type(expecting));
  }
  if (!r) return std::unexpected(fix(std::move(r).error()));
  return r;
}

// Accepts only a list. An object gives "invalid type: map, expected …".
Res<void> TextDeserializer::read_seq(std::string_view expecting, SeqVisit on_seq) {
  int c = parse_whitespace();
  if (c < 0) return std::unexpected(peek_error(kEofValue));
  Res<void> r;
  if (c == '[') {
    TRY(enter());
    ++i_;
    TextSeqAccess seq(*this);
    r = on_seq(seq);
    leave();
    auto e = end_seq();
    if (r && !e) r = std::move(e);
  } else {
    r = std::unexpected(peek_invalid_type(expecting));
  }
  if (!r) return std::unexpected(fix(std::move(r).error()));
  return r;
}

Res<void> TextDeserializer::read_map(std::string_view expecting, MapVisit on_map) {
  int c = parse_whitespace();
  if (c < 0) return std::unexpected(peek_error(kEofValue));
  Res<void> r;
  if (c == '{') {
    TRY(enter());
    ++i_;
    TextMapAccess map(*this);
    r = on_map(map);
    leave();
    auto e = end_map();
    if (r && !e) r = std::move(e);
  } else {
    r = std::unexpected(peek_invalid_type(expecting));
  }
  if (!r) return std::unexpected(fix(std::move(r).error()));
  return r;
}

// A variant is accepted either as a bare string such as "A" or as an object with one member whose
// value is null, such as {"A":null}. Both give the index of A in variants.
Res<size_t> TextDeserializer::read_unit_enum(std::span<const std::string_view> variants) {
  int c = parse_whitespace();
  if (c == '"') return read_variant_name(*this, variants);
  if (c != '{') return std::unexpected(peek_error(c < 0 ? kEofValue : kExpectedValue));
  TRY(enter());
  ++i_;
  auto idx = read_variant_name(*this, variants);
  Res<void> body;
  // The colon and the null are read only while the previous step succeeded. leave runs in every
  // case before the errors are returned.
  if (idx) body = parse_object_colon();
  if (idx && body) body = read_unit();
  leave();
  if (!idx) return idx;
  if (!body) return std::unexpected(std::move(body).error());
  int p = parse_whitespace();
  if (p == '}') {
    ++i_;
    return idx;
  }
  // A second member, or a missing '}', ends here.
  return std::unexpected(error(p < 0 ? kEofObject : kExpectedValue));
}

}  // namespace corvane::json
