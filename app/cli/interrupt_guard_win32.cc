// The interrupt guard on Windows: a console control handler for Ctrl-C and
// Ctrl-Break. While the flasher only looks for the mouse, the handler lets
// Windows end the process as usual (after a line saying nothing was written);
// once the update writes to the mouse, they are only counted. Closing the
// console window, logging off and shutting down end the process whatever a
// handler answers; those are left to Windows.
#include <windows.h>

#include <atomic>
#include <csignal>
#include <cstdio>

#include "app/cli/interrupt_guard.h"
#include "app/cli/interrupt_phase.h"

namespace quelvar::cli {
namespace {

namespace phases = interrupt_phase;

// Windows calls the handler on a thread of its own.
std::atomic<const std::string*> endingOutput{nullptr};

// Both events stand for SIGINT, as the C runtime maps them.
BOOL WINAPI HoldInterrupt(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
  const phases::Arrival arrival = phases::Arrive(SIGINT);
  if (arrival == phases::Arrival::kEndsTheProgram) {
    if (const std::string* ending = endingOutput.load()) {
      std::fwrite(ending->data(), 1, ending->size(), stdout);
      std::fflush(stdout);
    }
    std::fputs("quelvar-flash: stopped while looking for the mouse; nothing was written to it.\n", stderr);
    return FALSE;  // the next handler, Windows' own, ends the process
  }
  return arrival == phases::Arrival::kCounted ? TRUE : FALSE;
}

}  // namespace

const std::vector<int>& InterruptGuard::HeldSignals() {
  static const std::vector<int> held = {SIGINT};
  return held;
}

InterruptGuard::InterruptGuard() {
  phases::Reset();
  endingOutput.store(nullptr);
  SetConsoleCtrlHandler(HoldInterrupt, TRUE);
}

InterruptGuard::~InterruptGuard() {
  SetConsoleCtrlHandler(HoldInterrupt, FALSE);
  endingOutput.store(nullptr);
}

// The console of Windows has no bar to clear (the progress is a line per
// percentage there).
void InterruptGuard::SetEndingOutput(bool, const std::function<std::string(int signal)>& finalOutput) {
  if (!endings_.empty()) return;
  endings_.push_back(finalOutput ? finalOutput(SIGINT) : "");
  endingOutput.store(&endings_.front());
}

bool InterruptGuard::Commit() { return phases::Commit(); }

int InterruptGuard::Count() const { return phases::counted.load(); }

int InterruptGuard::FirstSignal() const { return phases::firstSignal.load(); }

std::string SignalName(int signal) { return signal == SIGINT ? "Ctrl-C" : "signal " + std::to_string(signal); }

}  // namespace quelvar::cli
