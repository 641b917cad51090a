// The backend on this machine's own /sys and /dev. Build and CI machines have
// no mouse of ours; a developer's machine may have one plugged in. The tests
// hold on both: what the device link finds agrees with what sysfs shows, and
// an update attempt runs only where no mouse of ours could receive it.
#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/mouse_identity.h"
#include "build_settings.h"
#include "device/device_link.h"
#include "device/linux/hidraw_platform.h"
#include "image/embedded_resource.h"
#include "tests/support/event_log.h"
#include "tests/update/update_schedule.h"
#include "update/updater.h"

namespace quelvar::hidraw {
namespace {

using namespace std::chrono_literals;
using ::testing::IsEmpty;

const SoughtNodes kOurMouse{build::kVendorId,
                            {report::kProductIdApplication, report::kProductIdBootloader},
                            {report::kUpdateUsagePage, report::kUpdateUsage}};

// The hidraw nodes that sysfs says belong to a mouse of ours under productId.
std::vector<std::string> OurNodes(HidrawPlatform& platform, std::uint16_t productId) {
  std::vector<std::string> nodes;
  for (const std::string& path : platform.Enumerate()) {
    const std::optional<NodeInfo> info = platform.ReadNodeInfo(std::filesystem::path(path).filename().string());
    if (info && info->attributes.vendorId == build::kVendorId && info->attributes.productId == productId) {
      nodes.push_back(path);
    }
  }
  return nodes;
}

TEST(RealSystemTest, TheDeviceLinkFindsOurMouseExactlyWhereSysfsShowsIt) {
  HidrawPlatform platform;
  VirtualClock clock;
  DeviceLink link(platform, clock, build::kVendorId);
  const bool accessDenied = !platform.FindInaccessibleNodes(kOurMouse).empty();
  for (const std::uint16_t productId : kOurMouse.productIds) {
    SCOPED_TRACE(productId == report::kProductIdApplication ? "application mode" : "bootloader mode");
    const bool shown = !OurNodes(platform, productId).empty();
    const bool found = link.OpenDevice(productId);
    if (!shown) {
      EXPECT_FALSE(found) << "a mouse of ours that sysfs does not show";
    } else if (!found) {
      // Plugged in but closed to this user (no udev rule): the access check
      // says so instead of "Device not found".
      EXPECT_TRUE(accessDenied) << "sysfs shows a mouse of ours that can neither be opened nor is refused";
    }
    link.CloseDevice();
  }
  EXPECT_FALSE(link.IsOpen());
  if (OurNodes(platform, report::kProductIdApplication).empty() &&
      OurNodes(platform, report::kProductIdBootloader).empty()) {
    EXPECT_THAT(platform.FindInaccessibleNodes(kOurMouse), IsEmpty());
  }
}

TEST(RealSystemTest, AnUpdateAttemptEndsWithDeviceNotFoundAfterTheWholeSearch) {
  HidrawPlatform platform;
  const std::vector<std::string> application = OurNodes(platform, report::kProductIdApplication);
  const std::vector<std::string> bootloader = OurNodes(platform, report::kProductIdBootloader);
  if (!application.empty() || !bootloader.empty()) {
    GTEST_SKIP() << "a mouse of ours is plugged into this machine ("
                 << (application.empty() ? bootloader.front() : application.front())
                 << "): this test would update its firmware";
  }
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
  EXPECT_EQ(clock.Pauses(), test::kDetectionPauses);
}

}  // namespace
}  // namespace quelvar::hidraw
