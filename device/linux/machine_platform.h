// The machine's HID interfaces on Linux (device/machine_platform.h): its hidraw
// nodes, with the checks that tell a mouse this user may not open from no
// mouse at all.
#pragma once

#include <cstdint>

#include "device/linux/hidraw_platform.h"
#include "device/machine_platform.h"

namespace quelvar::hidraw {

// The mouse's update nodes in both modes: our vendor, the product IDs of the
// application and the bootloader, the update collection.
SoughtNodes MouseNodes(std::uint16_t vendorId);

// The hidraw nodes and sysfs found under roots. OpenMachinePlatform passes the
// machine's roots; a test program passes made-up ones.
MachinePlatform OpenHidrawMachine(const HidrawRoots& roots, std::uint16_t vendorId);

}  // namespace quelvar::hidraw
