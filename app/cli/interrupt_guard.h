// Keeps signals from cutting a flash short; a mouse cut off mid-transfer would
// be left in its bootloader. A guard has two phases:
//
// - Looking: from its making until Commit(), while the flasher only looks for
//   the mouse and nothing has been written to it. Ctrl-C (SIGINT), SIGTERM and
//   every other terminating signal that can be caught end the program at once,
//   as that signal would (exit status 128 + the signal's number in a shell),
//   after a line on standard error saying nothing was written.
// - Committed: from Commit(), called before the first request is written to
//   the mouse (the restart into its bootloader, or the first request to a
//   mouse found there). Every such signal is only counted: the program tells
//   the user once that the update will finish first, and ends with the
//   attempt's own status.
//
// Throughout, a reader of our output that went away (SIGPIPE) is ignored: the
// write fails instead, the output is lost, the update goes on.
//
// On Windows a console control handler does the same for Ctrl-C and
// Ctrl-Break; a write to a reader that went away fails without a signal. There
// the committed phase also holds off log-off and shutdown: a hidden window of
// class kSessionEndWindowClass answers Windows' question before the session
// ends with no while the mouse is written to, and yes before
// (app/win32/session_end.h).
//
// One guard at a time per process.
#pragma once

#if !defined(_WIN32)
#include <csignal>
#endif
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#if !defined(_WIN32)
#include "base/terminating_signals.h"
#endif

#if defined(_WIN32)
namespace quelvar::win32 {
class SessionEndWindow;
}
#endif

namespace quelvar::cli {

#if defined(_WIN32)
// The class of the hidden window that answers for the flasher when the
// session is about to end; tests find the window by it.
inline constexpr wchar_t kSessionEndWindowClass[] = L"QuelvarFlashSessionEnd";
#endif

class InterruptGuard {
 public:
  InterruptGuard();
  ~InterruptGuard();
  InterruptGuard(const InterruptGuard&) = delete;
  InterruptGuard& operator=(const InterruptGuard&) = delete;

  // What goes to standard output when a signal ends the program while it
  // looks: with clearBar the progress bar is taken off the terminal's last
  // line; then finalOutput(signal), e.g. the result object of --json. The
  // texts are made here, for every held signal, so that the handler only
  // writes them.
  void SetEndingOutput(bool clearBar, const std::function<std::string(int signal)>& finalOutput);

  // The update is about to write to the mouse: from now on signals are only
  // counted. False when a signal is already ending the program; the caller
  // must not write then.
  bool Commit();

  // Signals counted since Commit().
  int Count() const;
  // The first of them, 0 when none came.
  int FirstSignal() const;

  // The signals a guard holds: the terminating ones that can be caught.
  static const std::vector<int>& HeldSignals();

 private:
  std::vector<std::string> endings_;  // by the index of HeldSignals()
#if defined(_WIN32)
  std::unique_ptr<win32::SessionEndWindow> sessionEnd_;
#else
  std::optional<TerminatingSignalHandlers> handlers_;
#endif
};

// How the notice names a signal: "Ctrl-C" for SIGINT, else "SIGTERM" etc.; on
// Windows "Ctrl-Break" for SIGBREAK, which stands for it there.
std::string SignalName(int signal);

}  // namespace quelvar::cli
