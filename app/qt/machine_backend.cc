// The shipped program: the machine's own HID interfaces, its hidraw nodes.
#include "app/qt/hid_backend.h"
#include "base/mouse_identity.h"
#include "build_settings.h"
#include "device/linux/access_check.h"
#include "device/linux/hidraw_platform.h"

namespace quelvar::qtui {

std::unique_ptr<HidPlatform> MakeHidPlatform(Clock&) { return std::make_unique<hidraw::HidrawPlatform>(); }

std::function<std::optional<std::string>()> MakeAccessProblem() {
  // The mouse's update nodes, in both modes.
  const hidraw::SoughtNodes mouse{build::kVendorId,
                                  {report::kProductIdApplication, report::kProductIdBootloader},
                                  {report::kUpdateUsagePage, report::kUpdateUsage}};
  return [mouse] { return hidraw::MouseAccessProblem(hidraw::HidrawPlatform(), mouse); };
}

}  // namespace quelvar::qtui
