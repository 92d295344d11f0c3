// The strict JSON reader. A pull parser over the text with typed readers on top, so that every error is
// reported where it is found, in stream order, with the established wording and position
// ("missing field `port` at line 1 column 30"). The same typed readers also run over an already parsed
// tree (command arguments, buffered members of tagged unions), where errors carry no position.
//
// Hand-written rather than on nlohmann's SAX interface: the SAX callbacks give no byte offset at the
// point a typed reader decides (duplicate key, unknown variant, value out of range), and they cannot
// skip a member's value without building it.
//
// What a record reader gets (see read_record): object form (keys in any order, unknown keys skipped,
// a key twice refused, or last-wins on request) and array form (values in field order); internally
// tagged unions with the tag anywhere in the object (read_tagged); unsigned integers without fraction
// or exponent; a byte-order mark or text after the value refused (parse_text).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "json/value.hpp"

namespace corvane::json {

// A reader failure: the message and, for text input, the position (line 1-based; column = bytes
// consumed on that line). line == 0 means no position.
struct ReadError {
  std::string message;
  size_t line = 0;
  size_t column = 0;
  // "msg at line L column C", or just "msg" without a position.
  std::string text() const;
};

template <class T>
using Res = std::expected<T, ReadError>;

inline std::unexpected<ReadError> read_fail(std::string message) {
  return std::unexpected(ReadError{std::move(message)});
}

// The reader's standard texts.
std::string missing_field_text(std::string_view field);    // missing field `x`
std::string duplicate_field_text(std::string_view field);  // duplicate field `x`
// unknown variant `x`, expected `a` | `a` or `b` | one of `a`, `b`, `c`
std::string unknown_variant_text(std::string_view got, std::span<const std::string_view> expected);
std::string invalid_length_text(size_t len, std::string_view expected);  // invalid length N, expected ...

// A buffered JSON value that keeps every object member in text order, duplicates included.
struct Content {
  enum class Kind : uint8_t { Null, Bool, Unsigned, Signed, Float, String, Array, Object };
  struct Member;

  Kind kind = Kind::Null;
  bool boolean = false;
  uint64_t u = 0;  // Unsigned
  int64_t i = 0;   // Signed (always negative when read from text)
  double f = 0;    // Float
  std::string str;
  std::vector<Content> items;     // Array
  std::vector<Member> members;    // Object
};
struct Content::Member {
  std::string key;
  Content value;
};

// What a value is, in the reader's words ("null", "integer `5`", "string \"x\"", "map", ...).
std::string describe(const Content& v);
// Content -> tree (duplicate keys: the last one wins).
Json to_json(const Content& v);
// Tree -> Content. Deeper than the reader's nesting limit fails with "recursion limit exceeded".
Res<Content> to_content(const Json& v);

// Where a value comes from, which decides the few rules that differ:
// Text: a JSON text, errors with positions. Value: an already parsed argument tree.
// Content: members buffered while reading a tagged union (a unit value may also be an empty object).
enum class Flavor : uint8_t { Text, Value, Content };

// A non-owning reference to a callable, for visitors passed down a call.
template <class Sig>
class FnRef;
template <class R, class... A>
class FnRef<R(A...)> {
 public:
  template <class F>
    requires(!std::is_same_v<std::remove_cvref_t<F>, FnRef> && std::is_invocable_r_v<R, F&, A...>)
  FnRef(F&& f) noexcept  // NOLINT: implicit on purpose
      : obj_(const_cast<void*>(static_cast<const void*>(std::addressof(f)))),
        call_([](void* o, A... a) -> R { return (*static_cast<std::remove_reference_t<F>*>(o))(std::forward<A>(a)...); }) {}
  R operator()(A... a) const { return call_(obj_, std::forward<A>(a)...); }

 private:
  void* obj_;
  R (*call_)(void*, A...);
};

class Deserializer;

// The members of an object, in order. next_value must be called once after each key.
class MapAccess {
 public:
  // The next key, or nullopt at the closing brace.
  virtual Res<std::optional<std::string>> next_key() = 0;
  // A reader placed on the value of the key just returned.
  virtual Res<Deserializer*> next_value() = 0;

 protected:
  ~MapAccess() = default;
};

// The elements of an array, in order.
class SeqAccess {
 public:
  // A reader placed on the next element, or nullptr at the closing bracket.
  virtual Res<Deserializer*> next_element() = 0;

 protected:
  ~SeqAccess() = default;
};

using MapVisit = FnRef<Res<void>(MapAccess&)>;
using SeqVisit = FnRef<Res<void>(SeqAccess&)>;

// Reads one value at the current place. Each read consumes exactly one value (or fails).
// `expected` names what was wanted in "invalid type: ..., expected X" texts.
class Deserializer {
 public:
  virtual Flavor flavor() const = 0;

  virtual Res<bool> read_bool() = 0;                                          // "a boolean"
  virtual Res<std::string> read_string(std::string_view expected = "a string") = 0;
  virtual Res<uint64_t> read_unsigned(uint64_t max, std::string_view name) = 0;  // name: "u16", ...
  virtual Res<int64_t> read_signed(int64_t min, int64_t max, std::string_view name) = 0;
  virtual Res<double> read_float() = 0;  // "f64"
  // For an optional value: a null is consumed and gives true; anything else is left in place (false).
  virtual Res<bool> read_null() = 0;
  virtual Res<void> read_unit() = 0;  // "unit"
  // Skips one well-formed value of any kind.
  virtual Res<void> skip() = 0;
  // Buffers one value of any kind.
  virtual Res<Content> read_content() = 0;
  // A record: an object (on_map) or an array (on_seq); anything else is "invalid type: ..., expected
  // <expecting>". After on_seq, elements left over are an error.
  virtual Res<void> read_struct(std::string_view expecting, MapVisit on_map, SeqVisit on_seq) = 0;
  virtual Res<void> read_seq(std::string_view expecting, SeqVisit on_seq) = 0;  // e.g. "a sequence"
  virtual Res<void> read_map(std::string_view expecting, MapVisit on_map) = 0;  // e.g. "a map"
  // An enumeration without data: a string naming the variant, or an object with exactly one member
  // whose key names it and whose value is null. Gives the variant's index.
  virtual Res<size_t> read_unit_enum(std::span<const std::string_view> variants) = 0;
  // Gives an error raised by a caller right after a read the current position (text only), as if the
  // reader had raised it (e.g. a UUID text that does not parse).
  virtual ReadError fix(ReadError e) = 0;

 protected:
  ~Deserializer() = default;
};

// ---- helpers on top of a Deserializer ----

// Stores a read value into a record field: `return store(rec.port, d.read_unsigned(UINT16_MAX, "u16"));`
template <class T, class U>
Res<void> store(T& dst, Res<U>&& r) {
  if (!r) return std::unexpected(std::move(r).error());
  dst = static_cast<T>(std::move(*r));
  return {};
}

// Reads a string naming one of `variants` (a tag value); another name is an "unknown variant" error.
Res<size_t> read_variant_name(Deserializer& d, std::span<const std::string_view> variants);

template <class T>
Res<std::optional<T>> read_optional(Deserializer& d, FnRef<Res<T>(Deserializer&)> read) {
  auto n = d.read_null();
  if (!n) return std::unexpected(std::move(n).error());
  if (*n) return std::optional<T>{};
  auto v = read(d);
  if (!v) return std::unexpected(std::move(v).error());
  return std::optional<T>(std::move(*v));
}

Res<std::optional<std::string>> read_optional_string(Deserializer& d);

// A list of T ("a sequence").
template <class T>
Res<std::vector<T>> read_vec(Deserializer& d, FnRef<Res<T>(Deserializer&)> read) {
  std::vector<T> out;
  auto r = d.read_seq("a sequence", [&](SeqAccess& s) -> Res<void> {
    for (;;) {
      auto e = s.next_element();
      if (!e) return std::unexpected(std::move(e).error());
      if (!*e) return {};
      auto v = read(**e);
      if (!v) return std::unexpected(std::move(v).error());
      out.push_back(std::move(*v));
    }
  });
  if (!r) return std::unexpected(std::move(r).error());
  return out;
}

// What a record field takes when its key is missing in the object form.
enum class Absent : uint8_t {
  Required,  // "missing field `x`"; in the array form the element is required
  None,      // an optional field: stays empty; in the array form the element is still required
  Default,   // stays at its default, in both forms (the array may end before it)
};

struct FieldSpec {
  std::string_view name;
  Absent absent = Absent::Required;
};

enum class Duplicates : uint8_t { Refuse, LastWins };

// Reads a record by its field table. `read(i, value)` reads field i's value into the caller's record.
// Object form: unknown keys skipped; a known key twice refused ("duplicate field `x`") or re-read;
// missing keys checked in field order at the closing brace. Array form: values in field order.
// `expecting` is the record's name for type errors, e.g. "struct ProxyConfig".
Res<void> read_record(Deserializer& d, std::string_view expecting, std::span<const FieldSpec> fields,
                      FnRef<Res<void>(size_t, Deserializer&)> read, Duplicates dup = Duplicates::Refuse);

// An internally tagged union: the tag member may stand anywhere in the object (or first in the array
// form); a second tag is "duplicate field", none is "missing field". `rest` holds the other members
// (an Object) or the elements after the tag (an Array), to be read with a ContentDeserializer.
struct Tagged {
  size_t variant = 0;
  Content rest;
};
Res<Tagged> read_tagged(Deserializer& d, std::string_view tag, std::string_view expecting,
                        std::span<const std::string_view> variants);
// The body of a variant without fields: any members are ignored.
Res<void> read_empty_variant(Deserializer& d, std::string_view expecting);

// ---- the two readers ----

// Over a JSON text. Call end() after the top value to refuse trailing text.
class TextDeserializer final : public Deserializer {
 public:
  explicit TextDeserializer(std::string_view text) : s_(text) {}

  // Only white space (space, tab, line feed, carriage return) may remain.
  Res<void> end();

  Flavor flavor() const override { return Flavor::Text; }
  Res<bool> read_bool() override;
  Res<std::string> read_string(std::string_view expected = "a string") override;
  Res<uint64_t> read_unsigned(uint64_t max, std::string_view name) override;
  Res<int64_t> read_signed(int64_t min, int64_t max, std::string_view name) override;
  Res<double> read_float() override;
  Res<bool> read_null() override;
  Res<void> read_unit() override;
  Res<void> skip() override;
  Res<Content> read_content() override;
  Res<void> read_struct(std::string_view expecting, MapVisit on_map, SeqVisit on_seq) override;
  Res<void> read_seq(std::string_view expecting, SeqVisit on_seq) override;
  Res<void> read_map(std::string_view expecting, MapVisit on_map) override;
  Res<size_t> read_unit_enum(std::span<const std::string_view> variants) override;
  ReadError fix(ReadError e) override;

 private:
  friend class TextMapAccess;
  friend class TextSeqAccess;
  struct Number;

  int peek() const { return i_ < s_.size() ? static_cast<unsigned char>(s_[i_]) : -1; }
  int next_char() { return i_ < s_.size() ? static_cast<unsigned char>(s_[i_++]) : -1; }
  int parse_whitespace();
  void place(ReadError& e, size_t index) const;
  ReadError error(std::string_view msg) const;
  ReadError peek_error(std::string_view msg) const;
  Res<void> enter();
  void leave() { ++depth_; }

  Res<void> parse_ident(std::string_view rest);
  Res<Number> parse_integer(bool positive);
  Res<Number> parse_float_tail(size_t start, bool positive);
  Res<std::string> parse_str();
  Res<void> parse_escape(std::string& out);
  Res<uint16_t> decode_hex_escape();
  Res<void> ignore_str();
  Res<void> ignore_escape();
  Res<void> ignore_integer();
  Res<void> ignore_decimal();
  Res<void> ignore_exponent();
  ReadError peek_invalid_type(std::string_view expected);
  Res<void> parse_object_colon();
  Res<void> end_map();
  Res<void> end_seq();
  Res<Content> parse_any();

  std::string_view s_;
  size_t i_ = 0;
  int depth_ = 128;
};

// Over a tree (Flavor::Value for command arguments, Flavor::Content for buffered members).
class ContentDeserializer final : public Deserializer {
 public:
  explicit ContentDeserializer(const Content& v, Flavor flavor = Flavor::Content) : v_(&v), flavor_(flavor) {}

  Flavor flavor() const override { return flavor_; }
  Res<bool> read_bool() override;
  Res<std::string> read_string(std::string_view expected = "a string") override;
  Res<uint64_t> read_unsigned(uint64_t max, std::string_view name) override;
  Res<int64_t> read_signed(int64_t min, int64_t max, std::string_view name) override;
  Res<double> read_float() override;
  Res<bool> read_null() override;
  Res<void> read_unit() override;
  Res<void> skip() override { return {}; }
  Res<Content> read_content() override { return *v_; }
  Res<void> read_struct(std::string_view expecting, MapVisit on_map, SeqVisit on_seq) override;
  Res<void> read_seq(std::string_view expecting, SeqVisit on_seq) override;
  Res<void> read_map(std::string_view expecting, MapVisit on_map) override;
  Res<size_t> read_unit_enum(std::span<const std::string_view> variants) override;
  ReadError fix(ReadError e) override { return e; }

 private:
  Res<void> visit_map(MapVisit on_map);
  Res<void> visit_seq(SeqVisit on_seq);

  const Content* v_;
  Flavor flavor_;
};

// ---- top level ----

// Reads one value from a whole text: `read` gets the reader; white space may follow, nothing else.
template <class F>
auto parse_text(std::string_view text, F&& read) -> std::invoke_result_t<F&, Deserializer&> {
  TextDeserializer d(text);
  auto r = read(static_cast<Deserializer&>(d));
  if (!r) return r;  // every reader places its own errors; one raised after the value keeps none
  auto e = d.end();
  if (!e) return std::unexpected(std::move(e).error());
  return r;
}

// Reads one value from an already parsed tree (command argument); errors carry no position.
template <class F>
auto parse_value(const Json& v, F&& read) -> std::invoke_result_t<F&, Deserializer&> {
  auto c = to_content(v);
  if (!c) return std::unexpected(std::move(c).error());
  ContentDeserializer d(*c, Flavor::Value);
  return read(static_cast<Deserializer&>(d));
}

}  // namespace corvane::json
