#include "app/win32/program_device.h"
#include "build_settings.h"
#include "device/win32/win32_hid_platform.h"

namespace quelvar::win32 {

ProgramDevice TheProgramDevice() {
  static RealClock clock;
  static Win32HidPlatform platform;
  static DeviceLink link(platform, clock, build::kVendorId);
  return {clock, link};
}

}  // namespace quelvar::win32
