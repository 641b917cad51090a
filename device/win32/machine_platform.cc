// The machine's HID interfaces on Windows (device/machine_platform.h).
#include "device/machine_platform.h"

#include "device/win32/win32_hid_platform.h"

namespace quelvar {

// Windows opens the mouse's HID interfaces to every user: there is no access
// to check.
MachinePlatform OpenMachinePlatform(std::uint16_t) { return {std::make_unique<win32::Win32HidPlatform>(), "", {}, {}}; }

}  // namespace quelvar
