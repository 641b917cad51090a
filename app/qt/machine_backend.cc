// The shipped program: the machine's own HID interfaces, its hidraw nodes.
#include "app/qt/hid_backend.h"
#include "device/linux/hidraw_platform.h"

namespace quelvar::qtui {

std::unique_ptr<HidPlatform> MakeHidPlatform(Clock&) { return std::make_unique<hidraw::HidrawPlatform>(); }

}  // namespace quelvar::qtui
