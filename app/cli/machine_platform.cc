/*
 * Chooses the HID backend for the system the program is compiled for and returns it with two
 * optional callbacks about interfaces this user may not open. On Linux, support for hidraw is
 * checked first, and a failure gives a null platform with a message. Elsewhere both callbacks stay
 * empty, so a caller must test the platform and each callback before using them.
 */
#include "app/cli/machine_platform.h"

#if defined(__linux__)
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

std::vector<ClosedInterface> ClosedHidrawNodes(const hidraw::HidrawRoots& roots, const hidraw::SoughtNodes& mouse) {
  std::vector<ClosedInterface> closed;
  for (const hidraw::InaccessibleNode& node : hidraw::HidrawPlatform(roots).FindInaccessibleNodes(mouse)) {
    closed.push_back({node.path, node.attributes, std::strerror(node.error), node.location});
  }
  return closed;
}

}  // namespace

MachinePlatform OpenHidrawMachine(const hidraw::HidrawRoots& roots) {
  // The mouse's update nodes, in both modes.
  const hidraw::SoughtNodes mouse{build::kVendorId,
                                  {report::kProductIdApplication, report::kProductIdBootloader},
                                  {report::kUpdateUsagePage, report::kUpdateUsage}};
  // Checked before a HidrawPlatform is made for the caller; the callbacks stay empty because there
  // are no nodes to ask about.
  if (std::optional<std::string> problem = hidraw::HidrawSupportProblem(roots)) return {nullptr, *problem, {}, {}};
  // The lambdas hold copies of roots and mouse, since they run after this function has returned
  // and its locals are gone.
  return {std::make_unique<hidraw::HidrawPlatform>(roots), "",
          [roots, mouse] { return hidraw::MouseAccessProblem(hidraw::HidrawPlatform(roots), mouse); },
          [roots, mouse] { return ClosedHidrawNodes(roots, mouse); }};
}
#endif

MachinePlatform OpenMachinePlatform() {
#if defined(__linux__)
  return OpenHidrawMachine(hidraw::HidrawRoots{});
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
