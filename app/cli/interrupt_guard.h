// Keeps Ctrl-C from cutting a flash short: while a guard lives, SIGINT no
// longer ends the process; it is only counted, and the program tells the user
// the update will finish first. A mouse cut off mid-transfer would be left in
// its bootloader.
//
// One guard at a time per process.
#pragma once

#include <csignal>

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
  struct sigaction previous_ {};
};

}  // namespace quelvar::cli
