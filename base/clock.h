// The clock: every pause of the updater goes through it. The device link's
// retries, the protocol's command pauses and the flows' schedules all call
// Sleep, so a test on VirtualClock sees the exact schedule and takes no time.
//
// Threading: one clock serves the window thread and the worker thread of an
// attempt; both implementations are safe to call from several threads.
#pragma once

#include <chrono>
#include <mutex>
#include <vector>

namespace quelvar {

using Milliseconds = std::chrono::milliseconds;

class Clock {
 public:
  virtual ~Clock() = default;

  // Pauses the calling thread for duration. A pause of zero still counts as a
  // pause (it is a point in the schedule) and yields the thread.
  virtual void Sleep(Milliseconds duration) = 0;

  // Time elapsed since the clock was made. The simulated mouse schedules its
  // re-enumeration on it and traces carry it.
  virtual Milliseconds Now() const = 0;
};

// Wall-clock time: Sleep really sleeps.
class RealClock final : public Clock {
 public:
  void Sleep(Milliseconds duration) override;
  Milliseconds Now() const override;

 private:
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

// Virtual time: Sleep returns at once, advances Now by duration and records the
// pause, so tests assert pause schedules exactly.
class VirtualClock final : public Clock {
 public:
  void Sleep(Milliseconds duration) override;
  Milliseconds Now() const override;

  // Every pause so far, in order.
  std::vector<Milliseconds> Pauses() const;

 private:
  mutable std::mutex mutex_;
  Milliseconds now_{0};
  std::vector<Milliseconds> pauses_;
};

}  // namespace quelvar
