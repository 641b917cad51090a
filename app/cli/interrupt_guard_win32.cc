// The interrupt guard on Windows: a console control handler counts Ctrl-C and
// Ctrl-Break instead of letting them end the process. Closing the console
// window, logging off and shutting down end the process whatever a handler
// answers; those are left to Windows.
#include <windows.h>

#include <atomic>

#include "app/cli/interrupt_guard.h"

namespace quelvar::cli {
namespace {

// Windows calls the handler on a thread of its own.
std::atomic<int> interrupts{0};

BOOL WINAPI CountInterrupt(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
  interrupts.fetch_add(1, std::memory_order_relaxed);
  return TRUE;
}

}  // namespace

InterruptGuard::InterruptGuard() {
  interrupts.store(0);
  SetConsoleCtrlHandler(CountInterrupt, TRUE);
}

InterruptGuard::~InterruptGuard() { SetConsoleCtrlHandler(CountInterrupt, FALSE); }

int InterruptGuard::Count() const { return interrupts.load(std::memory_order_relaxed); }

}  // namespace quelvar::cli
