/*
 * Sleeps on the real clock and adds each pause to running totals under a mutex.
 */
#include "tests/support/pause_counting_clock.h"

namespace quelvar::test {

void PauseCountingClock::Sleep(Milliseconds duration) {
  const auto before = std::chrono::steady_clock::now();
  real_.Sleep(duration);
  const auto slept = std::chrono::steady_clock::now() - before;
  // Taken after the sleep, so readers and other sleepers are not held up by it.
  std::lock_guard lock(mutex_);
  pauses_ += 1;
  asked_ += duration;
  // A 10 ms pause that took 10.3 ms adds 300000 ns.
  overshoot_ += std::chrono::duration_cast<std::chrono::nanoseconds>(slept - duration);
}

long long PauseCountingClock::PauseCount() const {
  std::lock_guard lock(mutex_);
  return pauses_;
}

Milliseconds PauseCountingClock::Asked() const {
  std::lock_guard lock(mutex_);
  return asked_;
}

std::chrono::nanoseconds PauseCountingClock::Overshoot() const {
  std::lock_guard lock(mutex_);
  return overshoot_;
}

}  // namespace quelvar::test
