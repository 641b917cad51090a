// The device side of the program: the process's one clock and one device link.
// The shipped program links program_device_hid.cc (the machine's HID
// interfaces, device/machine_platform.h); the simulated-mouse build links
// program_device_simulated.cc instead.
#pragma once

#include "base/clock.h"
#include "device/device_link.h"

namespace quelvar::win32 {

struct ProgramDevice {
  Clock& clock;
  DeviceLink& link;
};

// Made on first use, kept until the process ends.
ProgramDevice TheProgramDevice();

}  // namespace quelvar::win32
