#include "app/cli/machine_platform.h"

#if defined(__linux__)
#include <cstdlib>

#include "build_settings.h"
#include "device/linux/access_check.h"
#include "device/linux/hidraw_platform.h"
#endif

namespace quelvar::cli {

MachinePlatform OpenMachinePlatform() {
#if defined(__linux__)
  hidraw::HidrawRoots roots;
  // Tests point these at a made-up machine.
  if (const char* sysfs = std::getenv("QUELVAR_HIDRAW_SYSFS")) roots.sysfs = sysfs;
  if (const char* dev = std::getenv("QUELVAR_HIDRAW_DEV")) roots.dev = dev;
  return {std::make_unique<hidraw::HidrawPlatform>(roots), "",
          [roots] { return hidraw::MouseAccessProblem(hidraw::HidrawPlatform(roots), build::kVendorId); }};
#else
  return {nullptr,
          "this build of quelvar-flash has no HID backend for this operating system yet, so it cannot reach a real "
          "mouse; use --simulate to run the update against the simulated mouse",
          {}};
#endif
}

}  // namespace quelvar::cli
