// A target that never returns for an input starting with "loop", and that
// uses a second and a half of processor time for one starting with "spin": the
// driver's per-input time limit is tested with it, so a driver that lost the
// limit fails its test instead of passing by never finishing, and one whose
// limit no longer grows with large inputs reports a hang.
#include <time.h>

#include <cstdint>
#include <cstring>

namespace {

double processor_seconds() {
  timespec t{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size >= 4 && std::memcmp(data, "loop", 4) == 0) {
    volatile bool forever = true;
    while (forever) {
    }
  }
  if (size >= 4 && std::memcmp(data, "spin", 4) == 0) {
    const double until = processor_seconds() + 1.5;
    while (processor_seconds() < until) {
    }
  }
  return 0;
}
