// Feeds g++'s -fsanitize-coverage=trace-pc callbacks to libFuzzer as inline 8-bit counters, hashed by
// the calling address. libFuzzer's own trace_pc entry point only reports that g++'s mode is unsupported.
#include <cstddef>
#include <cstdint>

namespace {
constexpr size_t kCounters = size_t(1) << 16;
alignas(64) uint8_t counters[kCounters];
uintptr_t pc_table[kCounters * 2];
}  // namespace

extern "C" void __sanitizer_cov_8bit_counters_init(uint8_t* begin, uint8_t* end);
extern "C" void __sanitizer_cov_pcs_init(const uintptr_t* begin, const uintptr_t* end);

extern "C" __attribute__((no_sanitize("address", "undefined"))) void __sanitizer_cov_trace_pc() {
  auto pc = reinterpret_cast<uintptr_t>(__builtin_return_address(0));
  uint64_t h = static_cast<uint64_t>(pc) * 0x9e3779b97f4a7c15ull;
  counters[(h >> 40) & (kCounters - 1)]++;
}

__attribute__((constructor)) static void register_counters() {
  for (size_t i = 0; i < kCounters; ++i) {
    pc_table[2 * i] = i + 1;  // stand-in addresses: one per counter
    pc_table[2 * i + 1] = 0;
  }
  __sanitizer_cov_8bit_counters_init(counters, counters + kCounters);
  __sanitizer_cov_pcs_init(pc_table, pc_table + 2 * kCounters);
}

// g++ also traces floating-point comparisons, which libFuzzer has no hooks for.
extern "C" void __sanitizer_cov_trace_cmpf(float, float) {}
extern "C" void __sanitizer_cov_trace_cmpd(double, double) {}
