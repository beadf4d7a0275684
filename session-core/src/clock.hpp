// An injectable wall clock: records hold whole seconds (or milliseconds where a
// field says so) since the Unix epoch.
#pragma once

#include <cstdint>

namespace session_core::clock {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::int64_t now_unix_ms() const = 0;
  std::int64_t now_unix_seconds() const { return now_unix_ms() / 1000; }
};

class SystemClock final : public Clock {
 public:
  std::int64_t now_unix_ms() const override;
};

// A clock that tests set by hand.
class FixedClock final : public Clock {
 public:
  explicit FixedClock(std::int64_t unix_ms) : ms_(unix_ms) {}
  std::int64_t now_unix_ms() const override { return ms_; }
  void set_unix_ms(std::int64_t ms) { ms_ = ms; }
  void advance_ms(std::int64_t ms) { ms_ += ms; }

 private:
  std::int64_t ms_;
};

// The process-wide system clock.
const Clock& system_clock();

}  // namespace session_core::clock
