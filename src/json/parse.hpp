// Parsing JSON that arrives from outside (the page's messages, test-host bodies) into a tree.
// Nesting is bounded before anything recursive can touch the value, and an object's keys are kept
// in text order with the last of a repeated key winning, in time linear in the number of keys
// (nlohmann's ordered_json looks every key up in a vector, which makes 100k keys quadratic).
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "json/value.hpp"

namespace corvane::json {

constexpr int kMaxParseDepth = 128;

// The value, or the parser's error text ("recursion limit exceeded" past kMaxParseDepth levels).
std::expected<Json, std::string> parse_bounded(std::string_view text, int max_depth = kMaxParseDepth);

}  // namespace corvane::json
