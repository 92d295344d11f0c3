// Buffered values (Content) and the reader over them, for command arguments and tagged-union members.
#include "json/reader.hpp"

#include "json/reader_detail.hpp"

namespace corvane::json {

using namespace detail;

// ---------------------------------------------------------------- Content

std::string describe(const Content& v) {
  // Scalars name their value and strings are quoted; arrays and objects are named only by kind,
  // never by their contents.
  switch (v.kind) {
    case Content::Kind::Null: return "null";
    case Content::Kind::Bool: return std::string("boolean `") + (v.boolean ? "true" : "false") + "`";
    case Content::Kind::Unsigned: return unsigned_text(v.u);
    case Content::Kind::Signed: return signed_text(v.i);
    case Content::Kind::Float: return float_desc(v.f);
    case Content::Kind::String: return "string " + debug_quote(v.str);
    case Content::Kind::Array: return "sequence";
    case Content::Kind::Object: return "map";
  }
  // Reached only for a kind value outside the enumeration.
  return "value";
}

// Objects are rebuilt with operator[], so a repeated key keeps its first position and takes its
// last value.
Json to_json(const Content& v) {
  switch (v.kind) {
    case Content::Kind::Null: return nullptr;
    case Content::Kind::Bool: return v.boolean;
    case Content::Kind::Unsigned: return v.u;
    case Content::Kind::Signed: return v.i;
    case Content::Kind::Float: return v.f;
    case Content::Kind::String: return v.str;
    case Content::Kind::Array: {
      Json a = Json::array();
      for (const auto& e : v.items) a.push_back(to_json(e));
      return a;
    }
    case Content::Kind::Object: {
      Json o = Json::object();
      for (const auto& m : v.members) o[m.key] = to_json(m.value);
      return o;
    }
  }
  return nullptr;
}

// depth counts down from kMaxDepth, and a container at depth 1 fails. Starting from 3, an array
// inside an array is accepted, but a third nested array fails.
static Res<Content> to_content_at(const Json& v, int depth) {
  Content c;
  switch (v.type()) {
    case Json::value_t::boolean:
      c.kind = Content::Kind::Bool;
      c.boolean = v.get<bool>();
      break;
    case Json::value_t::number_unsigned:
      c.kind = Content::Kind::Unsigned;
      c.u = v.get<uint64_t>();
      break;
    // Non-negative signed integers become Unsigned, matching text input where Signed is always
    // negative, so one number has one Kind whichever source it came from.
    case Json::value_t::number_integer: {
      int64_t n = v.get<int64_t>();
      if (n >= 0) {
        c.kind = Content::Kind::Unsigned;
        c.u = static_cast<uint64_t>(n);
      } else {
        c.kind = Content::Kind::Signed;
        c.i = n;
      }
      break;
    }
    case Json::value_t::number_float:
      c.kind = Content::Kind::Float;
      c.f = v.get<double>();
      break;
    case Json::value_t::string:
      c.kind = Content::Kind::String;
      c.str = v.get_ref<const std::string&>();
      break;
    case Json::value_t::array:
      if (depth <= 1) return read_fail(std::string(kRecursionLimit));
      c.kind = Content::Kind::Array;
      c.items.reserve(v.size());
      for (const auto& e : v) {
        auto r = to_content_at(e, depth - 1);
        if (!r) return r;
        c.items.push_back(std::move(*r));
      }
      break;
    case Json::value_t::object:
      if (depth <= 1) return read_fail(std::string(kRecursionLimit));
      c.kind = Content::Kind::Object;
      c.members.reserve(v.size());
      // A tree's object has unique keys, so Content built here never holds duplicate members.
      for (auto it = v.begin(); it != v.end(); ++it) {
        auto r = to_content_at(it.value(), depth - 1);
        if (!r) return r;
        c.members.push_back({it.key(), std::move(*r)});
      }
      break;
    // Null, binary and discarded values all stay the default Null kind.
    default:  // null, binary, discarded
      break;
  }
  return c;
}

Res<Content> to_content(const Json& v) { return to_content_at(v, kMaxDepth); }

// ---------------------------------------------------------------- ContentDeserializer

namespace {

// Walks an Object's members in order. next_key does not advance; next_value does, so consumed()
// counts values handed out. child_ is reassigned for each value, so the returned pointer is valid
// only until the next call. It starts on obj only because it must be constructed.
class ContentMapAccess final : public MapAccess {
 public:
  ContentMapAccess(const Content& obj, Flavor flavor) : obj_(obj), child_(obj, flavor), flavor_(flavor) {}
  Res<std::optional<std::string>> next_key() override {
    if (next_ >= obj_.members.size()) return std::optional<std::string>{};
    return std::optional<std::string>(obj_.members[next_].key);
  }
  Res<Deserializer*> next_value() override {
    child_ = ContentDeserializer(obj_.members[next_++].value, flavor_);
    return static_cast<Deserializer*>(&child_);
  }
  size_t consumed() const { return next_; }

 private:
  const Content& obj_;
  ContentDeserializer child_;
  Flavor flavor_;
  size_t next_ = 0;
};

// Same scheme as the map access: one reused child reader, and next_ counts the elements handed
// out.
class ContentSeqAccess final : public SeqAccess {
 public:
  ContentSeqAccess(const Content& arr, Flavor flavor) : arr_(arr), child_(arr, flavor), flavor_(flavor) {}
  Res<Deserializer*> next_element() override {
    if (next_ >= arr_.items.size()) return static_cast<Deserializer*>(nullptr);
    child_ = ContentDeserializer(arr_.items[next_++], flavor_);
    return static_cast<Deserializer*>(&child_);
  }
  size_t consumed() const { return next_; }

 private:
  const Content& arr_;
  ContentDeserializer child_;
  Flavor flavor_;
  size_t next_ = 0;
};

}  // namespace

Res<bool> ContentDeserializer::read_bool() {
  if (v_->kind == Content::Kind::Bool) return v_->boolean;
  return read_fail(invalid_type_text(describe(*v_), "a boolean"));
}

Res<std::string> ContentDeserializer::read_string(std::string_view expected) {
  if (v_->kind == Content::Kind::String) return v_->str;
  return read_fail(invalid_type_text(describe(*v_), expected));
}

// A negative or too-large number is an invalid value and any non-integer an invalid type; 5.0 is
// refused. With max 65535 and name "u16", 70000 fails as an invalid value.
Res<uint64_t> ContentDeserializer::read_unsigned(uint64_t max, std::string_view name) {
  switch (v_->kind) {
    case Content::Kind::Unsigned:
      if (v_->u <= max) return v_->u;
      return read_fail(invalid_value_text(describe(*v_), name));
    case Content::Kind::Signed:
      if (v_->i >= 0 && static_cast<uint64_t>(v_->i) <= max) return static_cast<uint64_t>(v_->i);
      return read_fail(invalid_value_text(describe(*v_), name));
    default: return read_fail(invalid_type_text(describe(*v_), name));
  }
}

// Unsigned values are bounded only by max, so 2^63 fails against INT64_MAX; Signed values are
// checked against both bounds.
Res<int64_t> ContentDeserializer::read_signed(int64_t min, int64_t max, std::string_view name) {
  switch (v_->kind) {
    case Content::Kind::Unsigned:
      if (v_->u <= static_cast<uint64_t>(max)) return static_cast<int64_t>(v_->u);
      return read_fail(invalid_value_text(describe(*v_), name));
    case Content::Kind::Signed:
      if (v_->i >= min && v_->i <= max) return v_->i;
      return read_fail(invalid_value_text(describe(*v_), name));
    default: return read_fail(invalid_type_text(describe(*v_), name));
  }
}

// Integers are widened to double; an unsigned above 2^53 may lose precision.
Res<double> ContentDeserializer::read_float() {
  switch (v_->kind) {
    case Content::Kind::Unsigned: return static_cast<double>(v_->u);
    case Content::Kind::Signed: return static_cast<double>(v_->i);
    case Content::Kind::Float: return v_->f;
    default: return read_fail(invalid_type_text(describe(*v_), "f64"));
  }
}

// A tree value needs no consuming; this only reports whether it is null.
Res<bool> ContentDeserializer::read_null() { return v_->kind == Content::Kind::Null; }

// Null is the unit value in every flavor; an empty object is also accepted only under
// Flavor::Content.
Res<void> ContentDeserializer::read_unit() {
  if (v_->kind == Content::Kind::Null) return {};
  // Buffered members also take an empty object as a unit value.
  if (flavor_ == Flavor::Content && v_->kind == Content::Kind::Object && v_->members.empty()) return {};
  return read_fail(invalid_type_text(describe(*v_), "unit"));
}

// Members the visitor left unread are an error after it returns. Value flavor uses a fixed "fewer
// elements" text; the others build the text from how many were read.
Res<void> ContentDeserializer::visit_map(MapVisit on_map) {
  ContentMapAccess map(*v_, flavor_);
  TRY(on_map(map));
  size_t total = v_->members.size();
  if (map.consumed() < total)
    return read_fail(invalid_length_text(
        total, flavor_ == Flavor::Value ? "fewer elements in map" : elements_text(map.consumed(), "map")));
  return {};
}

// Mirrors visit_map: elements left over after the visitor make an invalid-length error.
Res<void> ContentDeserializer::visit_seq(SeqVisit on_seq) {
  ContentSeqAccess seq(*v_, flavor_);
  TRY(on_seq(seq));
  size_t total = v_->items.size();
  if (seq.consumed() < total)
    return read_fail(invalid_length_text(
        total, flavor_ == Flavor::Value ? "fewer elements in array" : elements_text(seq.consumed(), "sequence")));
  return {};
}

// An object goes to the map visitor and an array to the sequence visitor; any other kind is an
// invalid type naming `expecting`.
Res<void> ContentDeserializer::read_struct(std::string_view expecting, MapVisit on_map, SeqVisit on_seq) {
  if (v_->kind == Content::Kind::Object) return visit_map(on_map);
  if (v_->kind == Content::Kind::Array) return visit_seq(on_seq);
  return read_fail(invalid_type_text(describe(*v_), expecting));
}

Res<void> ContentDeserializer::read_seq(std::string_view expecting, SeqVisit on_seq) {
  if (v_->kind == Content::Kind::Array) return visit_seq(on_seq);
  return read_fail(invalid_type_text(describe(*v_), expecting));
}

Res<void> ContentDeserializer::read_map(std::string_view expecting, MapVisit on_map) {
  if (v_->kind == Content::Kind::Object) return visit_map(on_map);
  return read_fail(invalid_type_text(describe(*v_), expecting));
}

// An object must have exactly one member, whose key is matched against variants in order and whose
// value must read as unit. With variants {"a","b"}, {"b": null} gives 1; {} or two members fail.
Res<size_t> ContentDeserializer::read_unit_enum(std::span<const std::string_view> variants) {
  if (v_->kind == Content::Kind::String) return read_variant_name(*this, variants);
  if (v_->kind != Content::Kind::Object) return read_fail(invalid_type_text(describe(*v_), "string or map"));
  if (v_->members.size() != 1) return read_fail(invalid_value_text("map", "map with a single key"));
  const auto& m = v_->members.front();
  for (size_t i = 0; i < variants.size(); ++i)
    if (variants[i] == m.key) {
      ContentDeserializer value(m.value, flavor_);
      TRY(value.read_unit());
      return i;
    }
  return read_fail(unknown_variant_text(m.key, variants));
}

}  // namespace corvane::json
