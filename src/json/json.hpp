// The JSON value type of every record we write: keys keep their insertion order.
#pragma once

#include <nlohmann/json.hpp>

namespace corvane {

using Json = nlohmann::ordered_json;

namespace json {
using corvane::Json;
}

}  // namespace corvane
