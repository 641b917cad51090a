// The backend on this machine's own /sys and /dev. Build and CI machines have
// no mouse of ours, so the backend must find none, and an update attempt over
// it must end the way it does with no mouse plugged in.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "build_settings.h"
#include "device/device_link.h"
#include "device/linux/hidraw_platform.h"
#include "image/embedded_resource.h"
#include "protocol/report_layout.h"
#include "tests/support/event_log.h"
#include "update/updater.h"

namespace quelvar::hidraw {
namespace {

using namespace std::chrono_literals;
using ::testing::IsEmpty;

TEST(RealSystemTest, FindsNoMouseOfOursInEitherMode) {
  HidrawPlatform platform;
  VirtualClock clock;
  DeviceLink link(platform, clock, build::kVendorId);
  EXPECT_FALSE(link.OpenDevice(report::kProductIdApplication));
  EXPECT_FALSE(link.OpenDevice(report::kProductIdBootloader));
  EXPECT_FALSE(link.IsOpen());
  const std::uint16_t products[] = {report::kProductIdApplication, report::kProductIdBootloader};
  EXPECT_THAT(platform.FindInaccessibleNodes(build::kVendorId, products), IsEmpty());
}

TEST(RealSystemTest, AnUpdateAttemptEndsWithDeviceNotFoundAfterTheWholeSearch) {
  HidrawPlatform platform;
  VirtualClock clock;
  DeviceLink link(platform, clock, build::kVendorId);
  test::RecordingView view;
  Updater updater(link, clock, BootloaderGuard(build::kBootloaderGuard), view, [] { return FindEmbeddedFirmware(); });

  updater.OnBnClickedUpdate();
  updater.WaitForAttempt();

  EXPECT_EQ(view.LastStatus(), status::kDeviceNotFound);
  EXPECT_FALSE(updater.IsAttemptRunning());
  // Three application tries 500 ms x k apart, then eleven alternating tries
  // 300 ms x n apart: 19.5 s in all.
  EXPECT_EQ(clock.Pauses(), (std::vector<Milliseconds>{500ms, 1000ms, 1500ms, 3000ms, 2700ms, 2400ms, 2100ms, 1800ms,
                                                       1500ms, 1200ms, 900ms, 600ms, 300ms, 0ms}));
}

}  // namespace
}  // namespace quelvar::hidraw
