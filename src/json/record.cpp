// The reader's standard texts and the record helpers built on any Deserializer.
#include "json/reader.hpp"

#include "json/reader_detail.hpp"

namespace corvane::json {

using namespace detail;

// ---------------------------------------------------------------- texts

std::string ReadError::text() const {
  if (line == 0) return message;
  return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

std::string missing_field_text(std::string_view field) { return "missing field `" + std::string(field) + "`"; }
std::string duplicate_field_text(std::string_view field) { return "duplicate field `" + std::string(field) + "`"; }

// The wording depends on the count. None gives "there are no variants", one gives "expected `a`",
// two give "expected `a` or `b`", and more give "expected one of `a`, `b`, `c`".
std::string unknown_variant_text(std::string_view got, std::span<const std::string_view> expected) {
  std::string out = "unknown variant `" + std::string(got) + "`, ";
  if (expected.empty()) return out + "there are no variants";
  out += "expected ";
  if (expected.size() == 1) return out + "`" + std::string(expected[0]) + "`";
  if (expected.size() == 2) return out + "`" + std::string(expected[0]) + "` or `" + std::string(expected[1]) + "`";
  out += "one of ";
  for (size_t i = 0; i < expected.size(); ++i) {
    if (i) out += ", ";
    out += "`" + std::string(expected[i]) + "`";
  }
  return out;
}

std::string invalid_length_text(size_t len, std::string_view expected) {
  return "invalid length " + std::to_string(len) + ", expected " + std::string(expected);
}

// ---------------------------------------------------------------- helpers

Res<size_t> read_variant_name(Deserializer& d, std::span<const std::string_view> variants) {
  // The name read is compared exactly and the index of the first equal entry is returned. A name
  // not in the list becomes an unknown-variant error, passed through fix so the deserializer can
  // attach its position.
  auto s = d.read_string("variant identifier");
  if (!s) return std::unexpected(std::move(s).error());
  for (size_t i = 0; i < variants.size(); ++i)
    if (variants[i] == *s) return i;
  return std::unexpected(d.fix(ReadError{unknown_variant_text(*s, variants)}));
}

Res<std::optional<std::string>> read_optional_string(Deserializer& d) {
  // A null gives an empty optional. Only a non-null value is read as a string, so any other type
  // fails inside read_string.
  auto n = d.read_null();
  if (!n) return std::unexpected(std::move(n).error());
  if (*n) return std::optional<std::string>{};
  auto s = d.read_string();
  if (!s) return std::unexpected(std::move(s).error());
  return std::optional<std::string>(std::move(*s));
}

Res<void> read_record(Deserializer& d, std::string_view expecting, std::span<const FieldSpec> fields,
                      FnRef<Res<void>(size_t, Deserializer&)> read, Duplicates dup) {
  // In object form, fields are matched by name with a linear search. seen records which fields
  // were read, so that a repeat can be refused and missing required fields can be found once the
  // object ends.
  auto on_map = [&](MapAccess& m) -> Res<void> {
    std::vector<bool> seen(fields.size(), false);
    for (;;) {
      auto key = m.next_key();
      if (!key) return std::unexpected(std::move(key).error());
      if (!*key) break;
      size_t idx = fields.size();
      for (size_t i = 0; i < fields.size(); ++i)
        if (fields[i].name == **key) {
          idx = i;
          break;
        }
      // The values of keys that match no field are skipped rather than rejected.
      if (idx == fields.size()) {
        auto v = m.next_value();
        if (!v) return std::unexpected(std::move(v).error());
        TRY((*v)->skip());
        continue;
      }
      // Under any Duplicates setting other than Refuse, a repeated key calls read again for the
      // same index.
      if (seen[idx] && dup == Duplicates::Refuse) return read_fail(duplicate_field_text(fields[idx].name));
      seen[idx] = true;
      auto v = m.next_value();
      if (!v) return std::unexpected(std::move(v).error());
      TRY(read(idx, **v));
    }
    for (size_t i = 0; i < fields.size(); ++i)
      if (!seen[i] && fields[i].absent == Absent::Required) return read_fail(missing_field_text(fields[i].name));
    return {};
  };
  // In list form, elements map to fields by position. When the list ends early, a Default field is
  // passed over and the end is asked for again, while a Required field fails. E.g. three fields
  // and a one-element list whose second field is required gives "invalid length 1, expected … with
  // 3 elements". Elements beyond the field count are left to read_struct.
  auto on_seq = [&](SeqAccess& s) -> Res<void> {
    for (size_t i = 0; i < fields.size(); ++i) {
      auto e = s.next_element();
      if (!e) return std::unexpected(std::move(e).error());
      if (!*e) {
        if (fields[i].absent == Absent::Default) continue;
        return read_fail(invalid_length_text(
            i, std::string(expecting) + " with " + std::to_string(fields.size()) +
                   (fields.size() == 1 ? " element" : " elements")));
      }
      TRY(read(i, **e));
    }
    return {};
  };
  return d.read_struct(expecting, on_map, on_seq);
}

Res<Tagged> read_tagged(Deserializer& d, std::string_view tag, std::string_view expecting,
                        std::span<const std::string_view> variants) {
  Tagged out;
  // The tag key picks the variant. Every other member is kept as Content in rest.members, in input
  // order, so it can be read once the variant is known. The tag may come anywhere, but only once.
  auto on_map = [&](MapAccess& m) -> Res<void> {
    bool have_tag = false;
    out.rest.kind = Content::Kind::Object;
    for (;;) {
      auto key = m.next_key();
      if (!key) return std::unexpected(std::move(key).error());
      if (!*key) break;
      if (**key == tag) {
        if (have_tag) return read_fail(duplicate_field_text(tag));
        have_tag = true;
        auto v = m.next_value();
        if (!v) return std::unexpected(std::move(v).error());
        auto idx = read_variant_name(**v, variants);
        if (!idx) return std::unexpected(std::move(idx).error());
        out.variant = *idx;
      } else {
        auto v = m.next_value();
        if (!v) return std::unexpected(std::move(v).error());
        auto c = (*v)->read_content();
        if (!c) return std::unexpected(std::move(c).error());
        out.rest.members.push_back({std::move(**key), std::move(*c)});
      }
    }
    if (!have_tag) return read_fail(missing_field_text(tag));
    return {};
  };
  // In list form, the first element is the tag and all later elements are kept in rest.items. An
  // empty list counts as a missing tag.
  auto on_seq = [&](SeqAccess& s) -> Res<void> {
    out.rest.kind = Content::Kind::Array;
    auto e = s.next_element();
    if (!e) return std::unexpected(std::move(e).error());
    if (!*e) return read_fail(missing_field_text(tag));
    auto idx = read_variant_name(**e, variants);
    if (!idx) return std::unexpected(std::move(idx).error());
    out.variant = *idx;
    for (;;) {
      auto n = s.next_element();
      if (!n) return std::unexpected(std::move(n).error());
      if (!*n) return {};
      auto c = (*n)->read_content();
      if (!c) return std::unexpected(std::move(c).error());
      out.rest.items.push_back(std::move(*c));
    }
  };
  auto r = d.read_struct(expecting, on_map, on_seq);
  if (!r) return std::unexpected(std::move(r).error());
  return out;
}

Res<void> read_empty_variant(Deserializer& d, std::string_view expecting) {
  // An object has all its members skipped. A list has none of its elements read, so the
  // deserializer's closing check decides about non-empty lists; with the text reader, "[1]" fails
  // there as trailing characters.
  return d.read_struct(
      expecting,
      [](MapAccess& m) -> Res<void> {
        for (;;) {
          auto key = m.next_key();
          if (!key) return std::unexpected(std::move(key).error());
          if (!*key) return {};
          auto v = m.next_value();
          if (!v) return std::unexpected(std::move(v).error());
          TRY((*v)->skip());
        }
      },
      [](SeqAccess&) -> Res<void> { return {}; });
}

}  // namespace corvane::json
