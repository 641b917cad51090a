// The scenarios both faces run, for the agreement of the in-memory face
// (quelvar-flash --simulate FILE --virtual-time --trace) with the kernel test
// bed (the same file presented by quelvar-gadget-mouse on dummy_hcd, the real
// quelvar-flash --trace on hidraw): every example of sim/scenarios/, found
// when the bed runs (a new file joins by itself), and the named finds of the
// fault-schedule corpus listed in bed_scenarios.cc.
//
// quelvar-bed-scenario-cases writes the bed's cases from this list, and
// scenario_agreement_test checks them from it: one list for both.
#pragma once

#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "sim/scenario.h"

namespace quelvar::test {

struct BedScenario {
  std::string caseName;  // "scenario-block-refused", "find-post-update-vanishes-after-success"
  std::filesystem::path file;
};

// For test names and messages: the case's name.
inline void PrintTo(const BedScenario& scenario, std::ostream* out) { *out << scenario.caseName; }

// sim/scenarios/*.json in name order, then the chosen finds, under the
// source tree source.
std::vector<BedScenario> BedScenarios(const std::filesystem::path& source);

// The options that make quelvar-flash update the scenario's first mouse:
// none when it is the only mouse of ours on the machine, --device and its
// place when there are others (more mice, or decoys that pass for one). In
// memory its place is the scenario's "location"; on the bus it is the first
// controller's port, 1-1, whatever the scenario says (onTheBus).
std::vector<std::string> FirstMouseChoice(const sim::Scenario& scenario, bool onTheBus);

// The bed's program (guest-init.sh) for those options: "flash" or
// "flash-device:1-1".
std::string BedProgram(const sim::Scenario& scenario);

// A scenario the gadget cannot present: why, and what its refusal says.
struct InMemoryOnly {
  const char* caseName;
  const char* reason;
  const char* refusal;  // a part of the gadget's message
};
const std::vector<InMemoryOnly>& InMemoryOnlyScenarios();
std::optional<InMemoryOnly> InMemoryOnlyScenario(const std::string& caseName);

}  // namespace quelvar::test
