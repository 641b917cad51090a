// The program the update tests make: the simulated mouse a test describes,
// the device link to it and the updater, on one virtual clock, with a view
// that records every window operation; and the texts the attempts end with.
#pragma once

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "device/device_link.h"
#include "image/embedded_resource.h"
#include "sim/simulated_mouse.h"
#include "tests/support/event_log.h"
#include "tests/support/test_image.h"
#include "tests/support/test_mouse.h"
#include "update/updater.h"

namespace quelvar::test {

inline const std::string kVersion301 = "Mouse firmware current version 3.01";
inline const std::string kVersion250 = "Mouse firmware current version 2.50";
inline const std::string kSuccess302 = "Firmware update successful! Your mouse firmware is now: version 3.02";

class UpdaterFixture : public ::testing::Test {
 protected:
  VirtualClock clock;
  sim::MouseSettings settings = sim::DefaultMouse(kVendor, kGuard);
  RecordingView view;
  // The 205-block image the schedules are written for (update_schedule.h),
  // whatever the build embeds; a test of the embedded image sets it.
  Updater::FirmwareSource firmware = [] { return std::optional(Image205Blocks()); };
  Updater::WorkerLauncher launcher = Updater::LaunchThread;

  std::unique_ptr<sim::SimulatedMouse> mouse;
  std::unique_ptr<DeviceLink> link;
  std::unique_ptr<Updater> updater;

  // Plugs in the mouse described by settings and makes the program.
  void Start() {
    mouse = std::make_unique<sim::SimulatedMouse>(clock, settings);
    link = std::make_unique<DeviceLink>(*mouse, clock, kVendor);
    updater = std::make_unique<Updater>(*link, clock, kGuard, view, firmware, launcher);
  }

  // One press of the button, and the attempt it starts, to its end.
  void Click() {
    updater->OnBnClickedUpdate();
    updater->WaitForAttempt();
  }
};

}  // namespace quelvar::test
