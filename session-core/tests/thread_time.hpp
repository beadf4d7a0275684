// The processor time the calling thread has used. Tests that bound how long
// work takes measure it with this: other work on a busy machine does not
// inflate it as it inflates the clock.
#pragma once

#include <time.h>

#include <chrono>

namespace session_core::testing {

inline std::chrono::nanoseconds thread_time() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
}

}  // namespace session_core::testing
