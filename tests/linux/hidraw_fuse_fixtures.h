// What the tests of the hidraw backend's system calls stand on: hidraw nodes
// that a FUSE daemon in the test process serves, beside a made-up sysfs, and
// nodes made by hand on it, each with a device that answers every request.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/clock.h"
#include "build_settings.h"
#include "device/hid_platform.h"
#include "device/linux/hidraw_platform.h"
#include "protocol/report_layout.h"
#include "tests/linux/fake_sysfs.h"
#include "tests/linux/fuse_hidraw.h"
#include "tests/linux/temp_dir.h"

namespace quelvar::hidraw {

inline constexpr std::uint16_t kVendor = build::kVendorId;
inline constexpr std::uint16_t kApp = report::kProductIdApplication;
inline constexpr std::uint16_t kBoot = report::kProductIdBootloader;
inline constexpr HidUsage kPointer{0x0001, 0x0002};
inline constexpr HidUsage kUpdate{report::kUpdateUsagePage, report::kUpdateUsage};
// The mouse's update nodes in both modes, as the flasher describes them.
inline const SoughtNodes kOurMouse{kVendor, {kApp, kBoot}, kUpdate};

class FuseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir.Path() / "dev");
    std::string whyNot;
    devices = test::FuseHidrawDevices::Mount(dir.Path() / "dev", whyNot);
    if (!devices) {
      GTEST_SKIP() << "FUSE cannot be mounted on this machine, so the hidraw system calls are not tested: "
                   << whyNot;
    }
  }
  // Unmounts while the simulated mouse still lives; every file is closed by now.
  void TearDown() override { devices.reset(); }

  HidrawRoots Roots() const { return {dir.Path() / "sys", dir.Path() / "dev"}; }
  std::string Dev(const std::string& name) const { return (dir.Path() / "dev" / name).string(); }

  test::TempDir dir;
  test::FakeSysfs sysfs{dir.Path() / "sys"};
  std::unique_ptr<test::FuseHidrawDevices> devices;
  HidrawPlatform backend{Roots()};
  VirtualClock clock;
};

// ---- Hand-made nodes -------------------------------------------------------

// A device that answers every feature read with the last report set, status 1.
class AnsweringInterface final : public HidInterface {
 public:
  explicit AnsweringInterface(HidAttributes attributes) : attributes_(attributes) {}
  std::optional<HidAttributes> Attributes() override { return attributes_; }
  std::optional<std::vector<HidUsage>> TopLevelCollections() override { return std::nullopt; }
  std::optional<std::string> Location() override { return std::nullopt; }
  ErrorCode SetFeature(std::span<const std::uint8_t> report) override {
    last_.assign(report.begin(), report.end());
    return error::kSuccess;
  }
  ErrorCode GetFeature(std::span<std::uint8_t> report) override {
    if (last_.size() != report.size()) return error::kInvalidParameter;
    std::copy(last_.begin(), last_.end(), report.begin());
    report[report::kStatusOffset] = report::kStatusDone;
    return error::kSuccess;
  }

 private:
  HidAttributes attributes_;
  std::vector<std::uint8_t> last_;
};

struct HandMadeNode {
  std::string name;
  HidAttributes attributes{kVendor, kApp, 0x0301};
  std::vector<HidUsage> collections{kUpdate};
  int openError = 0;
  bool descriptorInSysfs = true;
  std::optional<std::vector<std::uint8_t>> nodeDescriptor = std::nullopt;  // what HIDIOCGRDESC gives, if not the collections'
  std::optional<HidAttributes> rawInfo = std::nullopt;      // what HIDIOCGRAWINFO gives, if not the attributes
};

class HandMadeNodeTest : public FuseTest {
 protected:
  void Add(const HandMadeNode& node) {
    const std::vector<std::uint8_t> descriptor = test::DescriptorWithCollections(node.collections);
    test::FakeSysfs::Node entry;
    entry.name = node.name;
    entry.vendorId = node.attributes.vendorId;
    entry.productId = node.attributes.productId;
    entry.usbVersion = node.attributes.versionNumber;
    if (node.descriptorInSysfs) entry.reportDescriptor = descriptor;
    sysfs.Add(entry);

    test::FuseHidrawDevices::NodeSetup setup;
    setup.open = [attributes = node.attributes] { return std::make_unique<AnsweringInterface>(attributes); };
    setup.reportDescriptor = node.nodeDescriptor.value_or(descriptor);
    setup.openError = node.openError;
    setup.rawInfo = node.rawInfo;
    devices->SetNode(node.name, std::move(setup));
  }
};

}  // namespace quelvar::hidraw
