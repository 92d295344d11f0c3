// Wall-clock stamps the system records itself (updated_at, started_at, ...).
#pragma once

#include <cstdint>

namespace corvane {

// Milliseconds since 1970 from the system clock; 0 before 1970.
uint64_t unix_time_ms();

}  // namespace corvane
