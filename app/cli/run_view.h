// What a run of quelvar-flash shows, whichever form it takes: lines for a
// person (ConsoleView) or JSON objects for a program (JsonView). The run talks
// to this; the Updater sees the UpdateView underneath.
//
// Threading: as UpdateView; every member may be called from any thread.
#pragma once

#include <memory>
#include <optional>
#include <ostream>
#include <string>

#include "base/clock.h"
#include "update/update_view.h"

namespace quelvar::cli {

// How a run that went as far as the mouse ended.
struct RunEnding {
  int exitStatus = 0;
  bool changed = false;  // a request was written to the mouse
  // --if-older: the version was looked at before anything was written.
  bool versionChecked = false;
  // With versionChecked: the mouse needed nothing (true) or was older or in
  // its bootloader (false); nothing when no mouse was seen.
  std::optional<bool> upToDate;
  // The place of the mouse the run chose (--device, --all); nothing: the
  // first mouse found.
  std::optional<std::string> location;
  // One of the updates of --all: the run's own result follows after the last.
  bool oneOfSeveral = false;
  // Why the attempt could not begin (the embedded image failed its check);
  // nothing when it could.
  std::optional<std::string> error;
};

class RunView : public UpdateView {
 public:
  // The run's first line, saying which mouse it works on (simulated runs).
  virtual void PrintMouse(const std::string& text) = 0;
  // One feature-report exchange or device opening (--trace).
  virtual void PrintTrace(const std::string& line) = 0;
  // A message of the program's own to the user (Ctrl-C, access problems).
  virtual void PrintNotice(const std::string& line) = 0;
  // Moves a live display on while nothing else happens.
  virtual void Tick() = 0;
  // The terminal is now columns wide (a live display fits itself to it).
  virtual void SetColumns(int columns) = 0;
  // The mouse already runs this program's firmware or a newer one
  // (--if-older): line says so, version is the mouse's ("3.02"). No attempt
  // follows, so no AttemptResult: the line is the flasher's own, not an end
  // of the update, and the run's result says so in its own fields.
  virtual void ShowUpToDate(const std::string& line, const std::string& version) = 0;
  // The run is over; ending.exitStatus is what the process ends with.
  virtual void Finish(const RunEnding& ending) = 0;
  // The last status text.
  virtual std::string Status() const = 0;
  // How the attempt ended (UpdateView::AttemptEnded); nothing while none has.
  virtual std::optional<AttemptResult> EndOfAttempt() const = 0;
};

// Lines for a person: status texts, a progress bar on a terminal or a line for
// each new percentage, notices on err.
std::unique_ptr<RunView> MakeConsoleRunView(std::ostream& out, std::ostream& err, const Clock& clock, bool terminal,
                                            int columns);

}  // namespace quelvar::cli
