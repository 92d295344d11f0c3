// Wall-clock stamps the system records itself (updated_at, started_at, ...).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace corvane {

// Milliseconds since 1970 from the system clock; 0 before 1970.
uint64_t unix_time_ms();

// "{what}超时（N 秒）" for a limit of N seconds: how a bound that ran out is named to the user.
std::string timeout_text(std::string_view what, std::chrono::milliseconds limit);

}  // namespace corvane
