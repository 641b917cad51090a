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
#if defined(__linux__)
#include "device/linux/hidraw_platform.h"
#endif

namespace quelvar::cli {

struct MachinePlatform {
  std::unique_ptr<HidPlatform> platform;  // nothing when this build or system has no backend
  std::string unavailable;                // why not, for the user
  // When set: a message when the mouse is connected but this user may not
  // open it, nothing otherwise.
  std::function<std::optional<std::string>()> accessProblem;
  // When set: the interfaces of our vendor this user may not open (--list).
  std::function<std::vector<ClosedInterface>()> closedInterfaces;
};

// The machine's own HID interfaces. Nothing outside the program (no
// environment variable, no file) changes where they are looked for.
MachinePlatform OpenMachinePlatform();

#if defined(__linux__)
// The same over the hidraw nodes and sysfs found under roots. The shipped
// program uses the machine's roots; a test program passes made-up ones.
MachinePlatform OpenHidrawMachine(const hidraw::HidrawRoots& roots);
#endif

}  // namespace quelvar::cli
