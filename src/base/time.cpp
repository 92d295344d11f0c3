/*
 * Reads the wall clock as milliseconds since 1970 and formats the user-facing text for a limit
 * that ran out.
 */
#include "base/time.hpp"

#include <chrono>

namespace corvane {

uint64_t unix_time_ms() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  // A clock set before 1970 gives a negative count, which is clamped to 0.
  return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

std::string timeout_text(std::string_view what, std::chrono::milliseconds limit) {
  return std::string(what) + "超时（" +
         std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit).count()) + " 秒）";
}

}  // namespace corvane
