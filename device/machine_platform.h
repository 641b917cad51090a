// The machine's own HID interfaces, through the backend built for its
// operating system: the one place a program opens them. Each program calls
// OpenMachinePlatform once; the backend that answers is chosen when the
// program is built (device/linux/machine_platform.cc over hidraw,
// device/win32/machine_platform.cc over the Windows HID class driver,
// device/no_machine_platform.cc where this build has no backend). Nothing
// outside the program (no environment variable, no file) changes where the
// interfaces are looked for. A program on the simulated mouse does not call
// it: that choice is the program's own.
//
// Threading: the platform as device/hid_platform.h says; the two checks open
// platforms of their own and may be called from any one thread at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "device/hid_platform.h"

namespace quelvar {

// An interface of the mouse that the platform knows but this user cannot open
// (on Linux a hidraw node without the udev rule): its attributes are known
// without opening it.
struct ClosedInterface {
  std::string path;
  HidAttributes attributes;
  std::string problem;  // why it cannot be opened, for the user ("Permission denied")
  std::optional<std::string> location{};
};

struct MachinePlatform {
  // The machine's HID interfaces; nothing when this build has no backend for
  // its operating system.
  std::unique_ptr<HidPlatform> platform;
  // Why no mouse can be reached through the platform on this machine (a Linux
  // kernel without hidraw), for the user; empty when one can. A program that
  // can say so at once does; through the platform a search finds nothing.
  std::string unavailable;
  // When set: a message when the mouse is connected but this user may not
  // open it, nothing otherwise. Unset where every user may open the mouse.
  std::function<std::optional<std::string>()> accessProblem;
  // When set: the mouse's interfaces this user may not open, in enumeration
  // order. Unset where every user may open the mouse.
  std::function<std::vector<ClosedInterface>()> closedInterfaces;
};

// The machine's HID interfaces, for a mouse of vendorId (the mouse's product
// IDs and update collection are base/mouse_identity.h's).
MachinePlatform OpenMachinePlatform(std::uint16_t vendorId);

}  // namespace quelvar
