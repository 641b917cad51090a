// The simulated mouse in place of the HID backend: a healthy mouse at 3.01 that
// updates to 3.02, on real time, so the window shows an update as it happens.
// Never part of the shipped program.
#include "app/win32/program_device.h"
#include "build_settings.h"
#include "sim/simulated_mouse.h"

namespace quelvar::win32 {

ProgramDevice TheProgramDevice() {
  static RealClock clock;
  static sim::SimulatedMouse mouse(clock, sim::DefaultMouse(build::kVendorId, build::kBootloaderGuard));
  static DeviceLink link(mouse, clock, build::kVendorId);
  return {clock, link};
}

}  // namespace quelvar::win32
