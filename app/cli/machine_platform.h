// The HID interfaces of this machine, through the backend built for its
// operating system. The one place that chooses the backend.
#pragma once

#include <memory>
#include <string>

#include "device/hid_platform.h"

namespace quelvar::cli {

struct MachinePlatform {
  std::unique_ptr<HidPlatform> platform;  // nothing when this build has no backend
  std::string unavailable;                // why not, for the user
};

MachinePlatform OpenMachinePlatform();

}  // namespace quelvar::cli
