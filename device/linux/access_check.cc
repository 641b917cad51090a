#include "device/linux/access_check.h"

#include <cstring>

namespace quelvar::hidraw {

std::optional<std::string> MouseAccessProblem(const HidrawPlatform& platform, const SoughtNodes& mouse) {
  const std::vector<InaccessibleNode> nodes = platform.FindInaccessibleNodes(mouse);
  if (nodes.empty()) return std::nullopt;
  const InaccessibleNode& node = nodes.front();
  return "the mouse is connected (" + node.path + ") but this user may not open it (" +
         std::strerror(node.error) + "). Install the udev rule " + kUdevRuleName +
         " into /etc/udev/rules.d/, then run: udevadm control --reload-rules && udevadm trigger";
}

}  // namespace quelvar::hidraw
