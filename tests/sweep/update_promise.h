// The update's promise, checked against the simulated mouse on virtual time:
// whatever goes wrong during an attempt, the attempt ends properly, it says
// "successful" only for a mouse that really runs the embedded image, and a
// mouse it leaves behind can always be updated by trying again.
//
// The fault sweep (fault_sweep_test.cc) and the fuzz target
// (fuzz/fault_schedule_fuzzer.cc) run every schedule through a
// PromiseChecker.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/clock.h"
#include "protocol/commands.h"
#include "sim/simulated_mouse.h"
#include "update/attempt_result.h"

namespace quelvar::sweep {

// The longest one attempt can take on virtual time, from the click to its end,
// with an image of blockCount blocks: the sum of the longest wait of every
// step of detection and of both flows, each command counted with its own pause
// and the device link's longest retry and busy polling on both its transfers.
// No schedule of faults can make an attempt take longer.
Milliseconds LongestAttempt(std::int32_t blockCount);

// How an attempt left the program and the device.
struct AttemptEnd {
  std::string status;                 // the status line at the end
  Milliseconds took{0};               // virtual time from the click to the end
  bool attemptRunning = false;        // Updater::IsAttemptRunning() afterwards
  bool deviceOpen = false;            // the device link still holds a device
  int openHandles = 0;                // interfaces of the mouse still open
  std::optional<bool> buttonEnabled;  // the button's last state; nothing if never set
  std::optional<AttemptResult> result;  // the end the view was handed; nothing if none
  int endings = 0;                      // how many times the view was handed an end

  bool Succeeded() const { return result && result->Succeeded(); }
};

// The mouse after an attempt that said "successful", once it is on the bus.
struct MouseEnd {
  sim::MouseMode mode = sim::MouseMode::kAbsent;
  std::uint16_t version = 0;
  std::vector<std::uint8_t> installedImage;
};

// The attempt ended within bound, closed the device, cleared busy, enabled the
// button, handed the view exactly one end (a new version with a success and
// only then) and shows that end's text. Each broken rule as a sentence.
std::vector<std::string> CheckAttemptEnd(const AttemptEnd& end, Milliseconds bound);

// Success is claimed only for a mouse in application mode with versionAfter,
// the version the result names, whose installed image is image byte for byte
// (whole blocks, a short last block zero-filled). Nothing for a failure.
std::vector<std::string> CheckSuccessClaim(const AttemptResult& result, const MouseEnd& mouse,
                                           std::uint16_t versionAfter, std::span<const std::uint8_t> image);

struct Program {
  std::uint16_t vendorId = 0;
  BootloaderGuard guard{};
  std::span<const std::uint8_t> image;  // what the updater installs (the embedded image)
};

struct PromiseResult {
  std::vector<std::string> broken;  // empty: the promise held
  std::string firstStatus;
  sim::MouseMode leftIn = sim::MouseMode::kAbsent;  // the mouse as the first attempt left it
  bool replugged = false;                           // it had left the bus and was plugged back
  std::optional<std::string> secondStatus;          // the attempt after a failure
  Milliseconds longestAttempt{0};                   // of the one or two attempts, virtual time
  bool Held() const { return broken.empty(); }
  bool NeededSecondAttempt() const { return secondStatus.has_value(); }
};

// Called, with what was found, when an attempt runs past its bound: the
// attempt may never end, so the caller reports and stops the program there.
using OverrunHandler = std::function<void(const std::string& what)>;

// One press of the button against a new simulated machine made from settings,
// to its end. If it failed: the same mouse, in the state the failure left it
// (plugged back in if it had left the bus), with its faults cleared, gets a
// second press of the same program, which must succeed. Every attempt is
// checked with CheckAttemptEnd and CheckSuccessClaim, and with other mice on
// the machine: requests reach one mouse only, a success is checked against
// that mouse, and the second press is made for that mouse by its location.
//
// One checker is one program (updater, device link, window) on virtual time,
// used for every schedule it checks: a new mouse is plugged in for each. The
// flows run on the thread that calls Check.
class PromiseChecker {
 public:
  explicit PromiseChecker(const Program& program);
  ~PromiseChecker();
  PromiseChecker(const PromiseChecker&) = delete;
  PromiseChecker& operator=(const PromiseChecker&) = delete;

  PromiseResult Check(const sim::MouseSettings& settings, const OverrunHandler& onOverrun);

 private:
  class Machine;
  std::unique_ptr<Machine> machine_;
};

// The mice the promise is about: ours (the build's vendor ID and guard, no
// decoy that passes for it), plugged in, restarting within the waits the flows
// allow for, on a machine that tells where they are when there are several. Anything a scenario file can say is brought into that range, so
// the fuzz target can check the promise on any file; faults stay as they are.
sim::MouseSettings ConfineToReachableMouse(sim::MouseSettings settings, const Program& program);

// What broke, and the scenario file that replays the first attempt (name is
// the scenario's description, e.g. "fault sweep seed 42").
std::string FailureReport(const std::string& name, const PromiseResult& result, const std::string& scenarioFile);

// The scenario file text of a schedule, for replaying with
// `quelvar-flash --simulate FILE --virtual-time --trace`.
std::string ScheduleFile(const std::string& name, const sim::MouseSettings& settings,
                         const std::optional<std::string>& firstStatus, const Program& program);

}  // namespace quelvar::sweep
