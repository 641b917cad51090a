// The guard's phases, shared by its handler and the flasher on every system:
// the POSIX signal handler and the Windows console handler (which runs on a
// thread of its own) both decide with Arrive() what an arriving signal does.
// Lock-free, as a signal handler may only touch such state.
#pragma once

#include <atomic>

namespace quelvar::cli::interrupt_phase {

enum Phase : int { kLooking, kCommitted, kEnding };
inline std::atomic<int> phase{kLooking};
inline std::atomic<int> counted{0};
inline std::atomic<int> firstSignal{0};
static_assert(std::atomic<int>::is_always_lock_free);

// A new guard: looking, nothing counted.
inline void Reset() {
  phase.store(kLooking);
  counted.store(0);
  firstSignal.store(0);
}

enum class Arrival {
  kEndsTheProgram,  // the first while looking: the handler ends the program
  kAlreadyEnding,   // another one ends it already
  kCounted,         // committed: counted, the update goes on
};

inline Arrival Arrive(int signal) {
  int expected = kLooking;
  if (phase.compare_exchange_strong(expected, kEnding)) return Arrival::kEndsTheProgram;
  if (expected == kEnding) return Arrival::kAlreadyEnding;
  int none = 0;
  firstSignal.compare_exchange_strong(none, signal);
  counted.fetch_add(1);
  return Arrival::kCounted;
}

// Looking becomes committed; false when a signal is already ending the program.
inline bool Commit() {
  int expected = kLooking;
  return phase.compare_exchange_strong(expected, kCommitted) || expected == kCommitted;
}

}  // namespace quelvar::cli::interrupt_phase
