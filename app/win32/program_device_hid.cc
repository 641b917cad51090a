/*
 * Function statics are built in order, clock and platform before the link that takes both, and
 * destroyed in reverse.
 */
#include "app/win32/program_device.h"
#include "build_settings.h"
#include "device/machine_platform.h"

namespace quelvar::win32 {

ProgramDevice TheProgramDevice() {
  static RealClock clock;
  static MachinePlatform machine = OpenMachinePlatform(build::kVendorId);
  static DeviceLink link(*machine.platform, clock, build::kVendorId);
  return {clock, link};
}

}  // namespace quelvar::win32
