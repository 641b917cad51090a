// The schedules of the fault sweep: a seed gives one simulated mouse with one
// to four faults, drawn over every command, every fault kind, the transfers
// they hit (first and count) and the delays of its restarts and returns, and
// in one schedule of four a second, healthy mouse of ours beside it. The
// same seed gives the same schedule on every machine and compiler.
#pragma once

#include <cstdint>
#include <string>

#include "protocol/commands.h"
#include "sim/simulated_mouse.h"

namespace quelvar::sweep {

sim::MouseSettings DrawSchedule(std::uint64_t seed, std::uint16_t vendorId, const BootloaderGuard& guard);

// The kind of a fault as the sweep counts them: the scenario format's action
// names, "busy" apart from other statuses and "vanish" with and without return
// apart ("vanish, returns" / "vanish, stays away").
std::string KindOf(const sim::Fault& fault);

}  // namespace quelvar::sweep
