// Writes a scenario as a file of the format ParseScenario reads
// (docs/scenarios.md), so a mouse built in code, such as a schedule of the
// fault sweep, can be replayed with `quelvar-flash --simulate FILE`.
//
// Parsing what WriteScenario wrote with the same vendor ID and guard gives the
// same scenario back, for every scenario whose values the format can express
// (delays within 0 to 600000 ms, transfer counts within 1 to 1000000, error
// codes 1 to 65535; anything else is written as it is and refused on reading).
#pragma once

#include <cstdint>
#include <string>

#include "protocol/commands.h"
#include "sim/scenario.h"

namespace quelvar::sim {

// The JSON text of scenario. vendorId and guard are the build's: a mouse or
// decoy that carries them is written without them, so the file means "ours"
// in whatever build replays it, as a hand-written file does.
std::string WriteScenario(const Scenario& scenario, std::uint16_t vendorId, const BootloaderGuard& guard);

}  // namespace quelvar::sim
