// The view: the three window operations through which an update attempt shows
// itself. The Windows dialog, the Linux window and the command line each
// implement it; the update code knows nothing else of the window.
//
// Threading: every operation may be called from the window thread and from the
// attempt's worker thread, and has taken effect when it returns. A front end
// whose window lives on another thread must carry the call over and wait for it
// (the Windows dialog sends a window message; SendMessage waits).
#pragma once

#include <string>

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
};

}  // namespace quelvar
