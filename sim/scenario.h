// Scenario files: a simulated mouse described in JSON, so the flasher, the
// tests and the benchmark can run the update against any behaviour the mouse
// can show (late, absent, busy, refusing, vanishing ...). docs/scenarios.md
// describes the format.
//
// A file is checked completely before anything runs: anything after the JSON
// value but white space (a NUL byte included), nesting deeper than 32 levels,
// an unknown field, a field given twice, a value of the wrong type or out of
// range (a number beyond a double included), and two faults that hit the same
// transfer are refused with a message that names the field, e.g.
// "faults[1].count: must be at least 1". Messages show control characters from
// the file as escapes (base/visible_text.h) and keep to 400 bytes: a longer one
// keeps its beginning and its end around " [...] ".
//
// The names the format uses are in sim/scenario_names.h; reading the JSON
// itself, with the path of each field, is sim/json_reader.h's.
#pragma once

#include <cstddef>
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

// The largest scenario file read; anything that is not a regular file of at
// most this size is refused before it is read.
inline constexpr std::size_t kMaxScenarioFileSize = 1024 * 1024;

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

// The same from a file; a file that cannot be read is an error too, and so is
// anything but a regular file of at most kMaxScenarioFileSize bytes. On Linux
// the file is opened first (without blocking, close-on-exec) and judged by the
// open descriptor, so nothing put at the name meanwhile is read; the files of
// the kernel's own filesystems (/proc, /sys, ...) are refused, as their size is
// not their content.
ScenarioResult LoadScenarioFile(const std::string& path, std::uint16_t vendorId, const BootloaderGuard& guard);

}  // namespace quelvar::sim
