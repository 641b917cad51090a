// The mouse the core's tests describe: its vendor ID and the guard its
// bootloader takes, passed to the core as the programs pass theirs.
#pragma once

#include <cstdint>

#include "protocol/commands.h"

namespace quelvar::test {

inline constexpr std::uint16_t kVendor = 0x4F51;
inline constexpr BootloaderGuard kGuard{0x51, 0x56, 0x4C};

}  // namespace quelvar::test
