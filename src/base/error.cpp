/*
 * Builds OS error texts from errno values and joins an error's chain into one line, outermost
 * message first.
 */
#include "base/error.hpp"

#include <cstring>

namespace corvane {

std::string os_error_text(int errnum) {
  char buf[256];
  const char* text = strerror_r(errnum, buf, sizeof buf);  // GNU form: may return a static string
  return std::string(text) + " (os error " + std::to_string(errnum) + ")";
}

Error Error::os(int errnum) { return Error(os_error_text(errnum)); }

std::string Error::full() const {
  std::string out;
  for (size_t i = 0; i < chain_.size(); ++i) {
    // The separator goes only between levels, so a one-level chain comes out as its bare message.
    if (i) out += ": ";
    out += chain_[i];
  }
  return out;
}

}  // namespace corvane
