// The HID interfaces the window's program talks to. The shipped program uses
// the machine's (device/machine_platform.h); the simulated build uses an
// in-memory mouse. Each executable links exactly one definition.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/clock.h"
#include "device/hid_platform.h"

namespace quelvar::qtui {

struct HidBackend {
  std::unique_ptr<HidPlatform> platform;
  // A message when the mouse is there but this user may not open it, nothing
  // otherwise; unset when the backend cannot tell.
  std::function<std::optional<std::string>()> accessProblem;
};

HidBackend MakeHidBackend(Clock& clock);

}  // namespace quelvar::qtui
