// Real time that keeps account of the pauses asked of it: how many, how long
// in all, and how much longer the sleeps really took. A run's wall time set
// against its schedule (the benchmark, the kernel bed's probe) reads them.
#pragma once

#include <chrono>
#include <mutex>

#include "base/clock.h"

namespace quelvar::test {

class PauseCountingClock final : public Clock {
 public:
  void Sleep(Milliseconds duration) override;
  Milliseconds Now() const override { return real_.Now(); }

  // The pauses so far: their number, the time they asked for, and the time
  // the sleeps took beyond that.
  long long PauseCount() const;
  Milliseconds Asked() const;
  std::chrono::nanoseconds Overshoot() const;

 private:
  RealClock real_;
  mutable std::mutex mutex_;
  long long pauses_ = 0;
  Milliseconds asked_{0};
  std::chrono::nanoseconds overshoot_{0};
};

}  // namespace quelvar::test
