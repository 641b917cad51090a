// The Windows side of the device link and the program's runtime helpers, on
// Windows itself (under wine in CI). wine shows two HID devices of its own, a
// mouse and a keyboard of vendor 0x845E; neither is ours.
//
// Usage: quelvar_win32_backend_test <firmware image file> [gtest flags]
#include <windows.h>

extern "C" {
#include <hidsdi.h>
}

#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "app/win32/tick_count_xp.h"
#include "build_settings.h"
#include "base/clock.h"
#include "device/device_link.h"
#include "device/win32/win32_hid_platform.h"
#include "image/embedded_resource.h"
#include "protocol/report_layout.h"
#include "tests/support/read_file.h"

namespace quelvar::win32 {
namespace {

constexpr std::uint16_t kWineVendorId = 0x845E;
constexpr HidUsage kGenericDesktopMouse{0x01, 0x02};
constexpr HidUsage kGenericDesktopKeyboard{0x01, 0x06};

std::string g_imagePath;

struct PresentDevice {
  std::string path;
  HidAttributes attributes;
  std::vector<HidUsage> collections;
};

std::vector<PresentDevice> PresentDevices() {
  Win32HidPlatform platform;
  std::vector<PresentDevice> devices;
  for (const std::string& path : platform.Enumerate()) {
    std::unique_ptr<HidInterface> device = platform.Open(path);
    if (!device) {
      ADD_FAILURE() << "cannot open " << path;
      continue;
    }
    const std::optional<HidAttributes> attributes = device->Attributes();
    const std::optional<std::vector<HidUsage>> collections = device->TopLevelCollections();
    if (!attributes || !collections) {
      ADD_FAILURE() << "cannot read " << path;
      continue;
    }
    devices.push_back({path, *attributes, *collections});
  }
  return devices;
}

TEST(Win32HidPlatform, ListsOpensAndReadsWinesMouseAndKeyboard) {
  const std::vector<PresentDevice> devices = PresentDevices();
  ASSERT_EQ(devices.size(), 2u);
  std::set<std::pair<int, int>> usages;
  for (const PresentDevice& device : devices) {
    EXPECT_EQ(device.attributes.vendorId, kWineVendorId) << device.path;
    // One interface per top-level collection on Windows.
    ASSERT_EQ(device.collections.size(), 1u) << device.path;
    usages.insert({device.collections[0].usagePage, device.collections[0].usage});
  }
  const std::set<std::pair<int, int>> expected = {{kGenericDesktopMouse.usagePage, kGenericDesktopMouse.usage},
                                                  {kGenericDesktopKeyboard.usagePage, kGenericDesktopKeyboard.usage}};
  EXPECT_EQ(usages, expected);
}

TEST(Win32HidPlatform, OpenFailsForAPathThatIsNotThere) {
  Win32HidPlatform platform;
  EXPECT_EQ(platform.Open(R"(\\?\hid#vid_4f51&pid_1982#0&0&0#{4d1e55b2-f16f-11cf-88cb-001111000030})"), nullptr);
  EXPECT_EQ(platform.Open(""), nullptr);
}

// wine's HID devices are on no USB port: no location, never a made-up one.
// They hang under wine's own bus, WINEBUS\...; wine 8's CM_Get_Parent does
// not even tell that (CR_NO_SUCH_DEVNODE), so the walk up the tree ends at the
// interface's own node. That node is read: the walk finds the interface by its
// path and reaches the configuration manager.
TEST(Win32HidPlatform, WinesDevicesAreOnNoUsbPort) {
  const std::vector<PresentDevice> devices = PresentDevices();
  ASSERT_EQ(devices.size(), 2u);
  Win32HidPlatform platform;
  for (const PresentDevice& device : devices) {
    const std::vector<DeviceNode> nodes = DeviceNodesOf(device.path);
    std::string tree;
    for (const DeviceNode& node : nodes) tree += "\n  " + node.instanceId;
    ASSERT_FALSE(nodes.empty()) << device.path;
    EXPECT_TRUE(nodes[0].instanceId.starts_with("HID\\VID_845E&PID_")) << device.path << tree;
    EXPECT_LE(nodes.size(), kUsbPortAncestry) << tree;
    for (const DeviceNode& node : nodes) EXPECT_FALSE(node.instanceId.starts_with("USB\\")) << tree;

    std::unique_ptr<HidInterface> open = platform.Open(device.path);
    ASSERT_NE(open, nullptr);
    EXPECT_EQ(open->Location(), std::nullopt) << device.path << tree;
  }
  // The path's letters in another case name the same interface.
  std::string upper = devices[0].path;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::vector<DeviceNode> byUpperCasePath = DeviceNodesOf(upper);
  ASSERT_FALSE(byUpperCasePath.empty()) << upper;
  EXPECT_EQ(byUpperCasePath[0].instanceId, DeviceNodesOf(devices[0].path)[0].instanceId);
  EXPECT_TRUE(DeviceNodesOf(R"(\\?\hid#vid_4f51&pid_1982#0&0&0#{4d1e55b2-f16f-11cf-88cb-001111000030})").empty());
  EXPECT_TRUE(DeviceNodesOf("").empty());
}

// A feature transfer the device refuses reports GetLastError as HidD left it.
TEST(Win32HidPlatform, FeatureTransferFailuresCarryTheSystemErrorCode) {
  const std::vector<PresentDevice> devices = PresentDevices();
  ASSERT_FALSE(devices.empty());
  const std::string& path = devices[0].path;

  Win32HidPlatform platform;
  std::unique_ptr<HidInterface> device = platform.Open(path);
  ASSERT_NE(device, nullptr);
  const std::wstring widePath(path.begin(), path.end());
  const HANDLE raw = CreateFileW(widePath.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                 nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(raw, INVALID_HANDLE_VALUE);

  std::vector<std::uint8_t> report(report::kBootloaderReportLength, 0);
  report[0] = report::kBootloaderReportId;
  const ErrorCode getError = device->GetFeature(report);
  EXPECT_NE(getError, error::kSuccess);
  std::vector<std::uint8_t> rawReport(report.size(), 0);
  rawReport[0] = report::kBootloaderReportId;
  ASSERT_FALSE(HidD_GetFeature(raw, rawReport.data(), static_cast<ULONG>(rawReport.size())));
  EXPECT_EQ(getError, GetLastError());

  report.assign(report.size(), 0);
  report[0] = report::kBootloaderReportId;
  const ErrorCode setError = device->SetFeature(report);
  EXPECT_NE(setError, error::kSuccess);
  ASSERT_FALSE(HidD_SetFeature(raw, report.data(), static_cast<ULONG>(report.size())));
  EXPECT_EQ(setError, GetLastError());
  CloseHandle(raw);
}

// The device link over the backend: wine's devices are passed over, by their
// IDs and by their collections, and nothing stays open.
TEST(Win32HidPlatform, DeviceLinkFindsNoMouseAmongWinesDevices) {
  const std::vector<PresentDevice> devices = PresentDevices();
  ASSERT_FALSE(devices.empty());
  Win32HidPlatform platform;
  VirtualClock clock;

  DeviceLink ours(platform, clock, build::kVendorId);
  EXPECT_FALSE(ours.OpenDevice(report::kProductIdApplication));
  EXPECT_FALSE(ours.OpenDevice(report::kProductIdBootloader));
  EXPECT_FALSE(ours.IsOpen());

  // Right vendor and product, wrong collection.
  DeviceLink wines(platform, clock, kWineVendorId);
  for (const PresentDevice& device : devices) {
    EXPECT_FALSE(wines.OpenDevice(device.attributes.productId)) << device.path;
    EXPECT_FALSE(wines.IsOpen());
  }
  EXPECT_EQ(wines.DeviceVersion(), 0);
  EXPECT_TRUE(clock.Pauses().empty());
}

TEST(EmbeddedResource, FindsTheFirmwareResourceOfThisExecutable) {
  const std::vector<std::uint8_t> expected = test::ReadBytes(g_imagePath);
  ASSERT_FALSE(expected.empty()) << "cannot read " << g_imagePath;
  const std::optional<std::span<const std::uint8_t>> image = FindEmbeddedFirmware();
  ASSERT_TRUE(image.has_value());
  EXPECT_EQ(std::vector<std::uint8_t>(image->begin(), image->end()), expected);
  // Mapped for the life of the process: a second look gives the same bytes.
  EXPECT_EQ(FindEmbeddedResource("FWFILE", 137)->data(), image->data());
}

TEST(EmbeddedResource, FindsNothingUnderAnotherTypeOrId) {
  EXPECT_FALSE(FindEmbeddedResource("FWFILE", 138).has_value());
  EXPECT_FALSE(FindEmbeddedResource("FWFILX", 137).has_value());
  EXPECT_FALSE(FindEmbeddedResource("RCDATA", 137).has_value());
}

TEST(TickCount, ExtendsThe32BitCountWithoutGoingBack) {
  struct Case {
    std::uint64_t previous;
    std::uint32_t now;
    std::uint64_t expected;
  };
  const Case cases[] = {
      {0, 0, 0},
      {1000, 1500, 1500},
      {1000, 1000, 1000},
      {0xFFFFFF00u, 0x10u, 0x100000010ull},                       // the 32-bit count wrapped
      {0x3FFFFFFF0ull, 0x5u, 0x400000005ull},                     // and again, three wraps later
      {0x100000010ull, 0x20u, 0x100000020ull},                    // after a wrap
      {5000, 4990, 5000},                                         // an older reading
      {0x100000010ull, 0xFFFFFFF0u, 0x100000010ull},              // older, from before the wrap
      {1000, 1000 + 0x7FFFFFFFu, 1000 + 0x7FFFFFFFull},            // the longest step it takes
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ExtendTickCount(c.previous, c.now), c.expected) << c.previous << " then " << c.now;
  }
}

TEST(TickCount, ForwardsToTheSystemsGetTickCount64) {
  using Function = ULONGLONG(WINAPI*)();
  const FARPROC found = GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "GetTickCount64");
  ASSERT_NE(found, nullptr);
  const auto system = reinterpret_cast<Function>(reinterpret_cast<void*>(found));
  const ULONGLONG before = system();
  const ULONGLONG ours = TickCount64();
  const ULONGLONG after = system();
  EXPECT_LE(before, ours);
  EXPECT_LE(ours, after);
}

TEST(TickCount, FallbackFollowsGetTickCount) {
  const DWORD before = GetTickCount();
  const ULONGLONG first = TickCount64FromTickCount();
  const ULONGLONG second = TickCount64FromTickCount();
  const DWORD after = GetTickCount();
  ASSERT_LE(before, after) << "GetTickCount wrapped during the test";
  EXPECT_LE(before, first);
  EXPECT_LE(first, second);
  EXPECT_LE(second, after);
}

}  // namespace
}  // namespace quelvar::win32

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <firmware image file> [gtest flags]\n", argv[0]);
    return 2;
  }
  quelvar::win32::g_imagePath = argv[1];
  return RUN_ALL_TESTS();
}
