// The view: the window operations through which an update attempt shows
// itself, and the one call that tells how it ended. The Windows dialog, the
// Linux window and the command line each implement it; the update code knows
// nothing else of the window.
//
// Threading: every operation may be called from the window thread and from the
// attempt's worker thread, and has taken effect when it returns. A front end
// whose window lives on another thread must carry the call over and wait for it
// (the Windows dialog sends a window message; SendMessage waits).
#pragma once

#include <string>

#include "update/attempt_result.h"

namespace quelvar {

class UpdateView {
 public:
  virtual ~UpdateView() = default;

  // Replaces the status line with text (English, ASCII).
  virtual void SetStatusText(const std::string& text) = 0;

  // Enables or disables the "Update Firmware" button.
  virtual void SetUpdateButtonEnabled(bool enabled) = 0;

  // Moves the progress bar. The range is 0 to 100; a position above 100 shows
  // as full (the last block of an image sets 101).
  virtual void SetProgress(int position) = 0;

  // The attempt has ended with result: called once per attempt, after the
  // window operations of its ending (the status line already shows
  // StatusText(result) and the button is enabled), on the thread that ended
  // it: the window thread for an attempt refused before its worker, the worker
  // otherwise. Until it returns the attempt still runs (a click is refused),
  // so it keeps what it needs and returns; it need not wait for the window
  // thread. A front end that decides anything from how an attempt ended (an
  // exit status, a hint, a report) reads it here, never from the text. Pure
  // virtual so that every view says what it does with it, if only nothing.
  virtual void AttemptEnded(const AttemptResult& result) = 0;
};

}  // namespace quelvar
