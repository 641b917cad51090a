// The updater window over a healthy simulated mouse on virtual time, for a
// test program that makes its own application (its screen, font DPI or scale
// set before): the controls found by their object names.
#pragma once

#include <QString>

#include "app/qt/updater_dialog.h"
#include "base/clock.h"
#include "build_settings.h"
#include "device/device_link.h"
#include "image/embedded_resource.h"
#include "sim/simulated_mouse.h"

namespace quelvar::qtui {

struct SimulatedWindow {
  template <typename Control>
  Control& Find(const char* name) {
    return *dialog.findChild<Control*>(QString::fromLatin1(name));
  }

  VirtualClock clock;
  sim::SimulatedMouse mouse{clock, sim::DefaultMouse(build::kVendorId, build::kBootloaderGuard)};
  DeviceLink link{mouse, clock, build::kVendorId};
  UpdaterDialog dialog{link, clock, build::kBootloaderGuard, FindEmbeddedFirmware};
};

}  // namespace quelvar::qtui
