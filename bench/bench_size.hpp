// Benchmark sizes: the full figure, or a small one for the CI's short run (CORVANE_BENCH_SHORT=1), which
// only has to show the ratios are still in their range.
#pragma once

#include <cstdint>
#include <cstdlib>

namespace corvane {

inline int64_t bench_size(int64_t full, int64_t short_run) {
  const char* s = std::getenv("CORVANE_BENCH_SHORT");
  return s && *s && *s != '0' ? short_run : full;
}

}  // namespace corvane
