// Keeps signals from cutting a flash short; a mouse cut off mid-transfer would
// be left in its bootloader. While a guard lives:
// - Ctrl-C (SIGINT) no longer ends the process; it is only counted, and the
//   program tells the user the update will finish first;
// - a closed terminal (SIGHUP) or a reader of our output that went away
//   (SIGPIPE) are ignored: output is lost, the update goes on.
//
// On Windows a console control handler does the same for Ctrl-C and
// Ctrl-Break; a write to a reader that went away fails without a signal.
//
// One guard at a time per process.
#pragma once

#if !defined(_WIN32)
#include <csignal>
#endif

namespace quelvar::cli {

class InterruptGuard {
 public:
  InterruptGuard();
  ~InterruptGuard();
  InterruptGuard(const InterruptGuard&) = delete;
  InterruptGuard& operator=(const InterruptGuard&) = delete;

  // Interrupts received since this guard was made.
  int Count() const;

 private:
#if !defined(_WIN32)
  struct sigaction previousInterrupt_ {};
  struct sigaction previousHangUp_ {};
  struct sigaction previousPipe_ {};
#endif
};

}  // namespace quelvar::cli
