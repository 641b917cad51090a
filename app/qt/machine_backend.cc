// The shipped program: the machine's own HID interfaces.
#include "app/qt/hid_backend.h"

namespace quelvar::qtui {
namespace {

// TODO: replace with the hidraw backend (device/linux/) once it is in the
// tree. Until then the program sees no HID interface: pressing the button ends
// in "Device not found".
class NoHidInterfaces final : public HidPlatform {
 public:
  std::vector<std::string> Enumerate() override { return {}; }
  std::unique_ptr<HidInterface> Open(const std::string&) override { return nullptr; }
};

}  // namespace

std::unique_ptr<HidPlatform> MakeHidPlatform(Clock&) { return std::make_unique<NoHidInterfaces>(); }

}  // namespace quelvar::qtui
