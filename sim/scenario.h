// Scenario files: a simulated mouse described in JSON, so the flasher, the
// tests and the benchmark can run the update against any behaviour the mouse
// can show (late, absent, busy, refusing, vanishing ...). docs/scenarios.md
// describes the format.
//
// A file is checked completely before anything runs: an unknown field, a value
// of the wrong type or out of range is refused with a message that names the
// field, e.g. "faults[1].count: must be at least 1".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "protocol/commands.h"
#include "sim/simulated_mouse.h"

namespace quelvar::sim {

// The version of the format this parser reads; a file states it in "format".
inline constexpr int kScenarioFormat = 1;

struct Scenario {
  std::string description;
  // The status text the update is expected to end with, when the file says.
  std::optional<std::string> expectedStatus;
  MouseSettings mouse;
};

struct ScenarioError {
  std::string message;
};

using ScenarioResult = std::variant<Scenario, ScenarioError>;

// Reads a scenario from JSON text. vendorId and guard are the build's: a mouse
// of ours carries them unless the file says otherwise, and they are the
// defaults of the file's decoys' vendor ID.
ScenarioResult ParseScenario(std::string_view json, std::uint16_t vendorId, const BootloaderGuard& guard);

// The same from a file; a file that cannot be read is an error too.
ScenarioResult LoadScenarioFile(const std::string& path, std::uint16_t vendorId, const BootloaderGuard& guard);

}  // namespace quelvar::sim
