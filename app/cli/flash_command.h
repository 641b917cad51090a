// quelvar-flash: one press of "Update Firmware" from a terminal. It reads its
// options, picks the mouse (the machine's or the simulated one), runs one
// update attempt through the Updater and ends with the attempt's final status
// text as its last line (with --json, the run's one result object, however
// the run ends). With --if-older it first looks at the mouse, as --list does,
// and leaves one that is not older than the embedded image alone.
#pragma once

#include <functional>
#include <optional>
#include <ostream>

#include "device/machine_platform.h"
#include "update/attempt_result.h"

namespace quelvar::cli {

// Exit statuses.
inline constexpr int kExitSuccess = 0;      // the update succeeded (or, with --if-older, was not needed)
inline constexpr int kExitUpdateFailed = 1;  // the attempt ended with a failure text
inline constexpr int kExitUsage = 2;  // bad options or scenario, no way to reach a mouse, or output that
                                      // could not be written while nothing was written to the mouse

// The exit status of a run whose update attempt ended with result: success
// only for a succeeded attempt; every other end, or none, is a failed update.
int UpdateExitStatus(const std::optional<AttemptResult>& result);

struct Console {
  std::ostream& out;
  std::ostream& err;
  bool terminal = false;  // out is a terminal: draw a progress bar
  int columns = 80;
  // With terminal: reads the terminal's width now, to follow resizes.
  std::function<int()> terminalColumns;
};

// openMachine gives the HID interfaces used without --simulate; unset, the
// machine's own (OpenMachinePlatform), as in the shipped program. A test
// program passes a made-up machine.
int RunFlashCommand(int argc, const char* const* argv, Console console,
                    const std::function<MachinePlatform()>& openMachine = {});

}  // namespace quelvar::cli
