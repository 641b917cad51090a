// Tells "no mouse here" from "a mouse this user may not open": without the
// udev rule in data/linux/, the mouse's hidraw nodes belong to root and an
// ordinary user's search ends in "Device not found" although the mouse is
// plugged in.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "device/linux/hidraw_platform.h"

namespace quelvar::hidraw {

// The name the udev rule is installed under.
inline constexpr const char* kUdevRuleName = "70-quelvar-mouse.rules";

// A message for the user when this system has no hidraw support (no
// class/hidraw in sysfs: a kernel without CONFIG_HIDRAW), saying why that
// matters; nothing otherwise. Without hidraw no search can find the mouse, so
// there is no use looking for it.
std::optional<std::string> HidrawSupportProblem(const HidrawRoots& roots);

// A message for the user when the mouse (its update nodes as the caller
// describes them: vendor, the product IDs of both modes, the update
// collection) is connected but a node cannot be opened for lack of
// permission, naming the node and the rule to install; nothing otherwise.
std::optional<std::string> MouseAccessProblem(const HidrawPlatform& platform, const SoughtNodes& mouse);

}  // namespace quelvar::hidraw
