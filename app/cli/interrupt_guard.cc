#include "app/cli/interrupt_guard.h"

#include <atomic>

namespace quelvar::cli {
namespace {

// Written by the signal handler, so it must be lock-free.
std::atomic<int> interrupts{0};
static_assert(std::atomic<int>::is_always_lock_free);

extern "C" void CountInterrupt(int) { interrupts.fetch_add(1, std::memory_order_relaxed); }

}  // namespace

InterruptGuard::InterruptGuard() {
  interrupts.store(0);
  struct sigaction action {};
  action.sa_handler = CountInterrupt;
  sigemptyset(&action.sa_mask);
  // Interrupted system calls carry on; the pauses of the update stay whole.
  action.sa_flags = SA_RESTART;
  sigaction(SIGINT, &action, &previous_);
}

InterruptGuard::~InterruptGuard() { sigaction(SIGINT, &previous_, nullptr); }

int InterruptGuard::Count() const { return interrupts.load(std::memory_order_relaxed); }

}  // namespace quelvar::cli
