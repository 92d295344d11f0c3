#include "json/writer.hpp"

namespace corvane::json {

std::string pretty(const Json& v) { return v.dump(2, ' ', false, Json::error_handler_t::replace); }

std::string compact(const Json& v) { return v.dump(-1, ' ', false, Json::error_handler_t::replace); }

}  // namespace corvane::json
