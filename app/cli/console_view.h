// The command line's view of an update attempt. Each status text goes on its
// own line when it changes. On a terminal the progress is a bar redrawn in
// place with the time elapsed since the view was made; otherwise each new
// percentage is a plain line ("57%"), which suits logs and scripts.
//
// Other lines (trace lines, notices) go through the view too, so that on a
// terminal they never tear the bar: the bar is taken off its line, the line
// is printed, and the bar is drawn again below it.
//
// Threading: every member may be called from any thread; one lock orders the
// output, and each call has written and flushed its output when it returns.
#pragma once

#include <mutex>
#include <ostream>
#include <string>

#include "base/clock.h"
#include "update/update_view.h"

namespace quelvar::cli {

class ConsoleView final : public UpdateView {
 public:
  // out takes the status and progress; notices go to err. terminal: out is a
  // terminal of columns characters. Elapsed times are read from clock.
  ConsoleView(std::ostream& out, std::ostream& err, const Clock& clock, bool terminal, int columns = 80);

  // The terminal is now columns wide: the bar is fitted to it and, when on
  // screen, redrawn. The bar takes one line, one column short of the edge;
  // below 27 columns it drops the time, below 11 the bar, showing the
  // percentage alone. Below 5 columns not even "100%" fits on such a line:
  // each new percentage is then a line of its own, as in plain output.
  void SetColumns(int columns);

  // UpdateView
  void SetStatusText(const std::string& text) override;
  void SetUpdateButtonEnabled(bool enabled) override;
  void SetProgress(int position) override;
  // Prints nothing: the ending's status text is already the last line.
  void AttemptEnded(const AttemptResult&) override {}

  // A line of output that is not a status, e.g. a trace line.
  void PrintLine(const std::string& line);
  // A message of our own to the user, on err.
  void PrintNotice(const std::string& line);
  // Redraws the bar so its elapsed time moves on while nothing else happens.
  void Tick();
  // Leaves the output tidy after the attempt: a bar that made progress stays
  // as it ended, an empty one is taken away, so the final status text is the
  // last line.
  void Finish();

  std::string Status() const;
  bool UpdateButtonEnabled() const;

 private:
  // The bar is redrawn in place: a terminal wide enough for the percentage.
  bool InPlaceLocked() const;
  void PrintPercentLocked();
  void DrawBarLocked();
  void HideBarLocked();
  void FreezeBarLocked();
  std::string BarTextLocked() const;

  mutable std::mutex mutex_;
  std::ostream& out_;
  std::ostream& err_;
  const Clock& clock_;
  const bool terminal_;
  int columns_;
  const Milliseconds start_;

  std::string status_;
  bool buttonEnabled_ = true;
  int position_ = 0;
  bool barActive_ = false;  // the progress was set and the bar belongs on screen
  bool barOnScreen_ = false;  // the bar is drawn on the current (last) line
  int lastPercentPrinted_ = 0;  // plain output, and a terminal too narrow for the bar
};

}  // namespace quelvar::cli
