/*
 * Real time sleeps the thread and measures on the steady clock, which system time changes do not
 * move; virtual time only advances a counter under a mutex.
 */
#include "base/clock.h"

#include <thread>

namespace quelvar {

void RealClock::Sleep(Milliseconds duration) {
  if (duration.count() <= 0) {
    std::this_thread::yield();
    return;
  }
  std::this_thread::sleep_for(duration);
}

Milliseconds RealClock::Now() const {
  // The cast drops fractions: 1.9 ms reads as 1.
  return std::chrono::duration_cast<Milliseconds>(std::chrono::steady_clock::now() - start_);
}

void VirtualClock::Sleep(Milliseconds duration) {
  std::lock_guard lock(mutex_);
  now_ += duration;
  pauses_.push_back(duration);
}

Milliseconds VirtualClock::Now() const {
  std::lock_guard lock(mutex_);
  return now_;
}

std::vector<Milliseconds> VirtualClock::Pauses() const {
  std::lock_guard lock(mutex_);
  return pauses_;
}

}  // namespace quelvar
