// The HID interfaces of this machine, through the backend built for its
// operating system. The one place that chooses the backend.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/cli/mouse_list.h"
#include "device/hid_platform.h"

namespace quelvar::cli {

struct MachinePlatform {
  std::unique_ptr<HidPlatform> platform;  // nothing when this build has no backend
  std::string unavailable;                // why not, for the user
  // When set: a message when the mouse is connected but this user may not
  // open it, nothing otherwise.
  std::function<std::optional<std::string>()> accessProblem;
  // When set: the interfaces of our vendor this user may not open (--list).
  std::function<std::vector<ClosedInterface>()> closedInterfaces;
};

MachinePlatform OpenMachinePlatform();

}  // namespace quelvar::cli
