// Reads its input as a scenario file (docs/scenarios.md) and holds the update
// to its promise on the mouse it describes, the way the fault sweep does
// (tests/sweep/update_promise.h): the attempt ends properly, success only for
// the embedded image, and a mouse a failure leaves is updated by a second
// press. Inputs that are not scenarios are passed over; a scenario's mouse is
// first confined to a mouse of ours within the flows' waits, its faults kept.
//
// A broken promise prints what broke and the scenario that replays it, and
// aborts, so libFuzzer keeps the input as a crash.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>

#include "build_settings.h"
#include "image/embedded_resource.h"
#include "sim/scenario.h"
#include "tests/sweep/update_promise.h"

namespace {

using namespace quelvar;

const sweep::Program& TheProgram() {
  static const sweep::Program program{build::kVendorId, build::kBootloaderGuard, *FindEmbeddedFirmware()};
  return program;
}

// One program for every input, as in the sweep.
sweep::PromiseChecker& TheChecker() {
  static sweep::PromiseChecker checker(TheProgram());
  return checker;
}

[[noreturn]] void Broken(const std::string& report) {
  std::fputs(report.c_str(), stderr);
  std::fflush(stderr);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const sweep::Program& program = TheProgram();
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  sim::ScenarioResult parsed = sim::ParseScenario(text, program.vendorId, program.guard);
  if (!std::holds_alternative<sim::Scenario>(parsed)) return 0;

  const sim::MouseSettings settings = sweep::ConfineToReachableMouse(std::get<sim::Scenario>(parsed).mouse, program);
  const std::string name = "fault schedule fuzz input";
  const sweep::PromiseResult result = TheChecker().Check(settings, [&](const std::string& what) {
    Broken(name + " broke the update promise: " + what + "\n" +
           sweep::ScheduleFile(name, settings, std::nullopt, program));
  });
  if (!result.Held()) {
    Broken(sweep::FailureReport(name, result, "<the file below>") +
           sweep::ScheduleFile(name, settings, result.firstStatus, program));
  }
  return 0;
}
