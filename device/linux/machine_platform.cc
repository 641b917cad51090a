/*
 * Builds the MachinePlatform for Linux: a HidrawPlatform for normal use, the result of one support
 * check made now, and two functions that look at the nodes again whenever they are called.
 */
#include "device/linux/machine_platform.h"

#include <cstring>

#include "base/mouse_identity.h"
#include "device/linux/access_check.h"

namespace quelvar {

namespace hidraw {

SoughtNodes MouseNodes(std::uint16_t vendorId) {
  return {vendorId,
          {report::kProductIdApplication, report::kProductIdBootloader},
          {report::kUpdateUsagePage, report::kUpdateUsage}};
}

MachinePlatform OpenHidrawMachine(const HidrawRoots& roots, std::uint16_t vendorId) {
  const SoughtNodes mouse = MouseNodes(vendorId);
  MachinePlatform machine;
  machine.platform = std::make_unique<HidrawPlatform>(roots);
  machine.unavailable = HidrawSupportProblem(roots).value_or("");
  // Each check reads the nodes as they are when it is asked.
  machine.accessProblem = [roots, mouse] { return MouseAccessProblem(HidrawPlatform(roots), mouse); };
  // Captures copies, because the function can be called long after the reference roots has ended.
  machine.closedInterfaces = [roots, mouse] {
    std::vector<ClosedInterface> closed;
    for (const InaccessibleNode& node : HidrawPlatform(roots).FindInaccessibleNodes(mouse)) {
      // strerror may reuse its buffer on the next call, so its text is copied into the string
      // problem here.
      closed.push_back({node.path, node.attributes, std::strerror(node.error), node.location});
    }
    return closed;
  };
  return machine;
}

}  // namespace hidraw

MachinePlatform OpenMachinePlatform(std::uint16_t vendorId) {
  return hidraw::OpenHidrawMachine(hidraw::HidrawRoots{}, vendorId);
}

}  // namespace quelvar
