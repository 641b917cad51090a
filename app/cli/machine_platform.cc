#include "app/cli/machine_platform.h"

#if defined(__linux__)
#include <cstdlib>
#include <cstring>

#include "base/mouse_identity.h"

#include "build_settings.h"
#include "device/linux/access_check.h"
#include "device/linux/hidraw_platform.h"
#elif defined(_WIN32)
#include "device/win32/win32_hid_platform.h"
#endif

namespace quelvar::cli {

#if defined(__linux__)
namespace {

std::vector<ClosedInterface> ClosedHidrawNodes(const hidraw::HidrawRoots& roots) {
  const std::uint16_t productIds[] = {report::kProductIdApplication, report::kProductIdBootloader};
  std::vector<ClosedInterface> closed;
  for (const hidraw::InaccessibleNode& node :
       hidraw::HidrawPlatform(roots).FindInaccessibleNodes(build::kVendorId, productIds)) {
    closed.push_back({node.path, node.attributes, std::strerror(node.error)});
  }
  return closed;
}

}  // namespace
#endif

MachinePlatform OpenMachinePlatform() {
#if defined(__linux__)
  hidraw::HidrawRoots roots;
  // Tests point these at a made-up machine.
  if (const char* sysfs = std::getenv("QUELVAR_HIDRAW_SYSFS")) roots.sysfs = sysfs;
  if (const char* dev = std::getenv("QUELVAR_HIDRAW_DEV")) roots.dev = dev;
  return {std::make_unique<hidraw::HidrawPlatform>(roots), "",
          [roots] { return hidraw::MouseAccessProblem(hidraw::HidrawPlatform(roots), build::kVendorId); },
          [roots] { return ClosedHidrawNodes(roots); }};
#elif defined(_WIN32)
  // Windows opens the mouse's HID interfaces to every user.
  return {std::make_unique<win32::Win32HidPlatform>(), "", {}, {}};
#else
  return {nullptr,
          "this build of quelvar-flash has no HID backend for this operating system yet, so it cannot reach a real "
          "mouse; use --simulate to run the update against the simulated mouse",
          {}};
#endif
}

}  // namespace quelvar::cli
