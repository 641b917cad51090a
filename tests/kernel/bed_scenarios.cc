#include "tests/kernel/bed_scenarios.h"

#include <algorithm>

#include "build_settings.h"
#include "sim/simulated_mouse.h"

namespace quelvar::test {
namespace {

namespace fs = std::filesystem;

// The named finds of fuzz/corpus/fault_schedule/ that the bed runs too: each
// takes seconds of the guest's time and shows the bus in a way the examples
// do not.
const char* const kFinds[] = {
    // The bootloader leaves the bus mid-echo and is back after the attempt gave up.
    "bootloader-gone-mid-echo-then-back.json",
    // The mouse leaves the bus on the post-update command, after the update succeeded.
    "post-update-vanishes-after-success.json",
    // A complete answered with status 5 and a restart of 20 s: the longest waits of a reconnection.
    "complete-answer-lost-slow-restart.json",
};

// The scenarios that need what the guest's bus cannot show, with the gadget's
// refusal. Every device goes on a controller of its own, and the guest has
// five (dummy_hcd num=5): enough for every example today, three-mice.json's
// three mice and two default decoys the most.
const std::vector<InMemoryOnly> kInMemoryOnly = {};

}  // namespace

std::vector<BedScenario> BedScenarios(const fs::path& source) {
  std::vector<BedScenario> scenarios;
  std::error_code ec;
  for (const fs::directory_entry& entry : fs::directory_iterator(source / "sim/scenarios", ec)) {
    if (entry.path().extension() == ".json") {
      scenarios.push_back({"scenario-" + entry.path().stem().string(), entry.path()});
    }
  }
  std::sort(scenarios.begin(), scenarios.end(),
            [](const BedScenario& a, const BedScenario& b) { return a.caseName < b.caseName; });
  for (const char* find : kFinds) {
    const fs::path file = source / "fuzz/corpus/fault_schedule" / find;
    scenarios.push_back({"find-" + file.stem().string(), file});
  }
  return scenarios;
}

std::vector<std::string> FirstMouseChoice(const sim::Scenario& scenario, bool onTheBus) {
  bool others = !scenario.mouse.otherMice.empty();
  for (const sim::DecoyDevice& decoy : scenario.mouse.decoys) {
    others |= sim::PassesForOurMouse(decoy, build::kVendorId);
  }
  if (!others) return {};
  return {"--device", onTheBus ? "1-1" : scenario.mouse.location};
}

std::string BedProgram(const sim::Scenario& scenario) {
  const std::vector<std::string> choice = FirstMouseChoice(scenario, true);
  return choice.empty() ? "flash" : "flash-device:" + choice[1];
}

const std::vector<InMemoryOnly>& InMemoryOnlyScenarios() { return kInMemoryOnly; }

std::optional<InMemoryOnly> InMemoryOnlyScenario(const std::string& caseName) {
  for (const InMemoryOnly& entry : kInMemoryOnly) {
    if (caseName == entry.caseName) return entry;
  }
  return std::nullopt;
}

}  // namespace quelvar::test
