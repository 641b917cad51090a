// An attempt watched by the event log, as the attempt tests drive it: the
// healthy simulated mouse at 3.01 as a case changes it, a platform that
// records every transfer into the log, the device link and the updater with
// the case's image source and worker launcher (nothing: the 205-block image
// the schedules are written for, tests/support/test_image.h, and a thread). While it lives the log also records the busy flag and
// whether the device is open.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "base/clock.h"
#include "device/device_link.h"
#include "image/embedded_resource.h"
#include "sim/simulated_mouse.h"
#include "tests/support/event_log.h"
#include "tests/support/test_image.h"
#include "tests/support/test_mouse.h"
#include "update/update_view.h"
#include "update/updater.h"

namespace quelvar::test {

class LoggedAttempt {
 public:
  // The mouse runs on mouseClock, the update on clock (the same clock, or one
  // that also logs the update's pauses).
  LoggedAttempt(Clock& mouseClock, Clock& clock, EventLog& log, UpdateView& view,
                const std::function<void(sim::MouseSettings&)>& changeMouse,
                const std::optional<Updater::FirmwareSource>& firmware,
                const std::optional<Updater::WorkerLauncher>& launcher)
      : log_(log) {
    sim::MouseSettings settings = sim::DefaultMouse(kVendor, kGuard);
    if (changeMouse) changeMouse(settings);
    mouse = std::make_unique<sim::SimulatedMouse>(mouseClock, settings);
    platform = std::make_unique<LoggingPlatform>(*mouse, log);
    link = std::make_unique<DeviceLink>(*platform, clock, kVendor);
    updater = std::make_unique<Updater>(*link, clock, kGuard, view,
                                        firmware.value_or([] { return std::optional(Image205Blocks()); }),
                                        launcher.value_or(Updater::LaunchThread));
    log.WatchBusy([this] { return updater->IsBusy(); });
    log.WatchDevice([this] { return link->IsOpen(); });
  }
  ~LoggedAttempt() {
    log_.WatchBusy(nullptr);
    log_.WatchDevice(nullptr);
  }
  LoggedAttempt(const LoggedAttempt&) = delete;
  LoggedAttempt& operator=(const LoggedAttempt&) = delete;

  std::unique_ptr<sim::SimulatedMouse> mouse;
  std::unique_ptr<LoggingPlatform> platform;
  std::unique_ptr<DeviceLink> link;
  std::unique_ptr<Updater> updater;

 private:
  EventLog& log_;
};

}  // namespace quelvar::test
