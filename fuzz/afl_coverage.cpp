// Edge coverage for AFL++ from gcc's -fsanitize-coverage=trace-pc: gcc calls
// this at the start of every basic block, and the pair (previous block,
// this block) bumps one byte of AFL's shared map, as AFL's own
// instrumentation does. The function itself must not be instrumented.
#include <cstdint>

extern "C" unsigned char* __afl_area_ptr;

namespace {
// AFL's default map is 64 KiB; afl-fuzz is started with AFL_MAP_SIZE unset.
constexpr uintptr_t kMapMask = (1u << 16) - 1;
thread_local uintptr_t previous_block;
}  // namespace

extern "C" __attribute__((no_sanitize_coverage, no_sanitize("address", "undefined"))) void
__sanitizer_cov_trace_pc() {
  const auto pc = reinterpret_cast<uintptr_t>(__builtin_return_address(0));
  const uintptr_t block = (pc ^ (pc >> 16)) & kMapMask;
  __afl_area_ptr[block ^ previous_block]++;
  previous_block = block >> 1;
}
