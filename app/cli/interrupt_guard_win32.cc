// The interrupt guard on Windows: a console control handler for Ctrl-C and
// Ctrl-Break, and a hidden window for the end of the session. While the
// flasher only looks for the mouse, the handler lets Windows end the process
// as usual (after a line saying nothing was written) and the window lets the
// session end; once the update writes to the mouse, Ctrl-C and Ctrl-Break are
// only counted and the window refuses log-off and shutdown
// (app/win32/session_end.h). Closing the console window ends the process
// whatever a handler answers; that is left to Windows.
#include <windows.h>

#include <atomic>
#include <csignal>
#include <cstdio>

#include "app/cli/interrupt_guard.h"
#include "app/cli/interrupt_phase.h"
#include "app/win32/session_end.h"

namespace quelvar::cli {
namespace {

namespace phases = interrupt_phase;

// What a signal that ends the program writes to standard output, by event
// (Ctrl-C, Ctrl-Break). Windows calls the handler on a thread of its own.
static_assert(CTRL_C_EVENT == 0 && CTRL_BREAK_EVENT == 1);
std::atomic<const std::string*> endingOutput[2] = {nullptr, nullptr};

// The C runtime's stand-ins for the two events.
int SignalOf(DWORD event) { return event == CTRL_BREAK_EVENT ? SIGBREAK : SIGINT; }

BOOL WINAPI HoldInterrupt(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
  const phases::Arrival arrival = phases::Arrive(SignalOf(event));
  if (arrival == phases::Arrival::kEndsTheProgram) {
    if (const std::string* ending = endingOutput[event].load()) {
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
  static const std::vector<int> held = {SIGINT, SIGBREAK};
  return held;
}

InterruptGuard::InterruptGuard() : sessionEnd_(std::make_unique<win32::SessionEndWindow>(kSessionEndWindowClass)) {
  phases::Reset();
  for (auto& ending : endingOutput) ending.store(nullptr);
  SetConsoleCtrlHandler(HoldInterrupt, TRUE);
}

InterruptGuard::~InterruptGuard() {
  SetConsoleCtrlHandler(HoldInterrupt, FALSE);
  for (auto& ending : endingOutput) ending.store(nullptr);
  sessionEnd_.reset();
}

// The console of Windows has no bar to clear (the progress is a line per
// percentage there).
void InterruptGuard::SetEndingOutput(bool, const std::function<std::string(int signal)>& finalOutput) {
  if (!endings_.empty()) return;
  for (const int signal : HeldSignals()) endings_.push_back(finalOutput ? finalOutput(signal) : "");
  endingOutput[CTRL_C_EVENT].store(&endings_[0]);
  endingOutput[CTRL_BREAK_EVENT].store(&endings_[1]);
}

bool InterruptGuard::Commit() {
  if (!phases::Commit()) return false;
  sessionEnd_->SetWriting(true);
  return true;
}

int InterruptGuard::Count() const { return phases::counted.load(); }

int InterruptGuard::FirstSignal() const { return phases::firstSignal.load(); }

std::string SignalName(int signal) {
  if (signal == SIGINT) return "Ctrl-C";
  if (signal == SIGBREAK) return "Ctrl-Break";
  return "signal " + std::to_string(signal);
}

}  // namespace quelvar::cli
