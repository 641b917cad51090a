// The simulated build: a healthy mouse at version 3.01 that updates to 3.02,
// among other HID devices, on the program's own clock. Never shipped.
#include "app/qt/hid_backend.h"
#include "build_settings.h"
#include "sim/simulated_mouse.h"

namespace quelvar::qtui {

// The simulated mouse is never closed to anyone.
HidBackend MakeHidBackend(Clock& clock) {
  return {std::make_unique<sim::SimulatedMouse>(clock, sim::DefaultMouse(build::kVendorId, build::kBootloaderGuard)),
          {}};
}

}  // namespace quelvar::qtui
