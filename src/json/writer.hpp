// The two written JSON forms: pretty for settings and vault files, compact for replies and nested records.
#pragma once

#include <string>

#include "json/value.hpp"

namespace corvane::json {

// Two-space indent, one member or element per line, "key": value, "{}" / "[]" when empty; strings with
// the standard escapes (\b \t \n \f \r, other controls as \u00xx lower-case), non-ASCII as plain UTF-8;
// no line break at the end. Invalid UTF-8 in a string is written as U+FFFD rather than failing.
std::string pretty(const Json& v);
// No white space at all: members separated by ",", keys from values by ":".
std::string compact(const Json& v);

}  // namespace corvane::json
