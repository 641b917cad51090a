/*
 * Turns two reasons for not finding the mouse, no hidraw in the kernel and no permission on a
 * node, into messages for the user, with an empty result when the problem is absent.
 */
#include "device/linux/access_check.h"

#include <cstring>
#include <filesystem>
#include <system_error>

namespace quelvar::hidraw {

std::optional<std::string> HidrawSupportProblem(const HidrawRoots& roots) {
  const std::filesystem::path classDir = roots.sysfs / "class" / "hidraw";
  std::error_code error;
  // The error_code overload does not throw; a path that cannot be examined counts as missing too.
  if (std::filesystem::is_directory(classDir, error)) return std::nullopt;
  return "this system has no hidraw support (there is no " + classDir.string() +
         "). The mouse is reached through the kernel's hidraw device nodes, so without them it cannot be found "
         "or updated here; use a kernel built with CONFIG_HIDRAW (or load its hidraw module)";
}

std::optional<std::string> MouseAccessProblem(const HidrawPlatform& platform, const SoughtNodes& mouse) {
  const std::vector<InaccessibleNode> nodes = platform.FindInaccessibleNodes(mouse);
  if (nodes.empty()) return std::nullopt;
  // Only the first node is named, even if several are refused.
  const InaccessibleNode& node = nodes.front();
  return "the mouse is connected (" + node.path + ") but this user may not open it (" +
         std::strerror(node.error) + "). Install the udev rule " + kUdevRuleName +
         " into /etc/udev/rules.d/, then run: udevadm control --reload-rules && udevadm trigger";
}

}  // namespace quelvar::hidraw
