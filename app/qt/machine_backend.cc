// The shipped program: the machine's own HID interfaces, its hidraw nodes.
#include "app/qt/hid_backend.h"
#include "build_settings.h"
#include "device/machine_platform.h"

namespace quelvar::qtui {

// Where the machine has no hidraw, the window's search ends in "Device not
// found" as without a mouse.
HidBackend MakeHidBackend(Clock&) {
  MachinePlatform machine = OpenMachinePlatform(build::kVendorId);
  return {std::move(machine.platform), std::move(machine.accessProblem)};
}

}  // namespace quelvar::qtui
