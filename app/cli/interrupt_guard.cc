#include "app/cli/interrupt_guard.h"

#include <atomic>

namespace quelvar::cli {
namespace {

// Written by the signal handler, so it must be lock-free.
std::atomic<int> interrupts{0};
static_assert(std::atomic<int>::is_always_lock_free);

extern "C" void CountInterrupt(int) { interrupts.fetch_add(1, std::memory_order_relaxed); }

void Install(int signal, void (*handler)(int), struct sigaction& previous) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  // Interrupted system calls carry on; the pauses of the update stay whole.
  action.sa_flags = SA_RESTART;
  sigaction(signal, &action, &previous);
}

}  // namespace

InterruptGuard::InterruptGuard() {
  interrupts.store(0);
  Install(SIGINT, CountInterrupt, previousInterrupt_);
  Install(SIGHUP, SIG_IGN, previousHangUp_);
  Install(SIGPIPE, SIG_IGN, previousPipe_);
}

InterruptGuard::~InterruptGuard() {
  sigaction(SIGPIPE, &previousPipe_, nullptr);
  sigaction(SIGHUP, &previousHangUp_, nullptr);
  sigaction(SIGINT, &previousInterrupt_, nullptr);
}

int InterruptGuard::Count() const { return interrupts.load(std::memory_order_relaxed); }

}  // namespace quelvar::cli
