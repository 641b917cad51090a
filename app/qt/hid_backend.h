// The HID interfaces the window's program talks to. The shipped program uses
// the machine's; the simulated build uses an in-memory mouse. Each executable
// links exactly one definition.
#pragma once

#include <memory>

#include "base/clock.h"
#include "device/hid_platform.h"

namespace quelvar::qtui {

std::unique_ptr<HidPlatform> MakeHidPlatform(Clock& clock);

}  // namespace quelvar::qtui
