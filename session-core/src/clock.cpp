/*
 * Reads system time as milliseconds since the Unix epoch and shares one process-wide clock
 * instance.
 */
#include "clock.hpp"

#include <chrono>

namespace session_core::clock {

std::int64_t SystemClock::now_unix_ms() const {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

const Clock& system_clock() {
  static const SystemClock clock;
  return clock;
}

}  // namespace session_core::clock
