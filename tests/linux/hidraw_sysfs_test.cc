// What the backend reads from sysfs without opening anything: the node list
// and each node's IDs, version and descriptor.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "device/linux/hidraw_platform.h"
#include "protocol/report_layout.h"
#include "device/linux/access_check.h"
#include "tests/linux/fake_sysfs.h"
#include "tests/linux/temp_dir.h"

namespace quelvar::hidraw {
namespace {

namespace fs = std::filesystem;
using test::DescriptorWithCollections;
using test::FakeSysfs;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr std::uint16_t kVendor = 0x4F51;
constexpr HidUsage kUpdate{report::kUpdateUsagePage, report::kUpdateUsage};

class HidrawSysfsTest : public ::testing::Test {
 protected:
  test::TempDir dir;
  FakeSysfs sysfs{dir.Path() / "sys"};
  HidrawPlatform platform{{dir.Path() / "sys", dir.Path() / "dev"}};

  FakeSysfs::Node Mouse(std::string name) {
    FakeSysfs::Node node;
    node.name = std::move(name);
    node.vendorId = kVendor;
    node.productId = report::kProductIdApplication;
    node.usbVersion = 0x0301;
    node.reportDescriptor = DescriptorWithCollections({kUpdate});
    return node;
  }
  std::string Dev(const std::string& name) { return (dir.Path() / "dev" / name).string(); }
};

TEST_F(HidrawSysfsTest, ListsNodesInNumericOrderAndIgnoresOtherEntries) {
  sysfs.Add(Mouse("hidraw10"));
  sysfs.Add(Mouse("hidraw2"));
  sysfs.Add(Mouse("hidraw0"));
  for (const char* junk : {"hidraw", "hidrawX", "hidraw3a", "uhid1"}) {
    fs::create_directory(dir.Path() / "sys" / "class" / "hidraw" / junk);
  }
  EXPECT_THAT(platform.Enumerate(), ElementsAre(Dev("hidraw0"), Dev("hidraw2"), Dev("hidraw10")));
}

TEST_F(HidrawSysfsTest, NoHidrawClassMeansNoNodes) {
  HidrawPlatform empty{{dir.Path() / "nothing-here", dir.Path() / "dev"}};
  EXPECT_THAT(empty.Enumerate(), IsEmpty());
  EXPECT_THAT(platform.Enumerate(), IsEmpty());
}

// A kernel without hidraw has no class/hidraw at all: said at once, with
// why it matters, instead of a search that cannot succeed.
TEST_F(HidrawSysfsTest, NoHidrawClassIsAProblemOfTheSystem) {
  const std::optional<std::string> problem = HidrawSupportProblem({dir.Path() / "nothing-here", dir.Path() / "dev"});
  ASSERT_TRUE(problem);
  EXPECT_EQ(*problem, "this system has no hidraw support (there is no " +
                          (dir.Path() / "nothing-here" / "class" / "hidraw").string() +
                          "). The mouse is reached through the kernel's hidraw device nodes, so without them it "
                          "cannot be found or updated here; use a kernel built with CONFIG_HIDRAW (or load its "
                          "hidraw module)");
  // A class without nodes is a machine with hidraw and no device yet.
  fs::create_directories(dir.Path() / "sys" / "class" / "hidraw");
  EXPECT_EQ(HidrawSupportProblem({dir.Path() / "sys", dir.Path() / "dev"}), std::nullopt);
}

TEST_F(HidrawSysfsTest, ReadsIdsVersionAndDescriptorOfAUsbNode) {
  sysfs.Add(Mouse("hidraw4"));
  const std::optional<NodeInfo> info = platform.ReadNodeInfo("hidraw4");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->bus, 0x0003);
  EXPECT_EQ(info->attributes.vendorId, kVendor);
  EXPECT_EQ(info->attributes.productId, report::kProductIdApplication);
  // The mouse's own bcdDevice, not the root hub's further up.
  EXPECT_EQ(info->attributes.versionNumber, 0x0301);
  EXPECT_EQ(info->reportDescriptor, DescriptorWithCollections({kUpdate}));
}

TEST_F(HidrawSysfsTest, ANodeWithNoUsbDeviceAboveHasVersionZero) {
  FakeSysfs::Node node = Mouse("hidraw1");
  node.bus = 0x0005;
  node.usbVersion.reset();
  sysfs.Add(node);
  const std::optional<NodeInfo> info = platform.ReadNodeInfo("hidraw1");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->bus, 0x0005);
  EXPECT_EQ(info->attributes.vendorId, kVendor);
  EXPECT_EQ(info->attributes.versionNumber, 0);
}

TEST_F(HidrawSysfsTest, DescriptorIsOptional) {
  FakeSysfs::Node node = Mouse("hidraw0");
  node.reportDescriptor.reset();
  sysfs.Add(node);
  const std::optional<NodeInfo> info = platform.ReadNodeInfo("hidraw0");
  ASSERT_TRUE(info);
  EXPECT_FALSE(info->reportDescriptor);
}

TEST_F(HidrawSysfsTest, AGoneNodeHasNoInfo) {
  sysfs.Add(Mouse("hidraw0"));
  sysfs.Remove("hidraw0");
  EXPECT_FALSE(platform.ReadNodeInfo("hidraw0"));
  EXPECT_FALSE(platform.ReadNodeInfo("hidraw7"));
}

struct HidIdCase {
  const char* name;
  const char* hidId;
  std::optional<HidAttributes> expected;  // version aside
};

void PrintTo(const HidIdCase& c, std::ostream* os) { *os << c.name; }

class HidIdTest : public HidrawSysfsTest, public ::testing::WithParamInterface<HidIdCase> {};

TEST_P(HidIdTest, ParsesBusVendorAndProduct) {
  FakeSysfs::Node node = Mouse("hidraw0");
  node.hidIdText = GetParam().hidId;
  sysfs.Add(node);
  const std::optional<NodeInfo> info = platform.ReadNodeInfo("hidraw0");
  ASSERT_EQ(info.has_value(), GetParam().expected.has_value());
  if (info) {
    EXPECT_EQ(info->attributes.vendorId, GetParam().expected->vendorId);
    EXPECT_EQ(info->attributes.productId, GetParam().expected->productId);
  }
}

INSTANTIATE_TEST_SUITE_P(
    HidIds, HidIdTest,
    ::testing::Values(HidIdCase{"Kernel", "0003:00004F51:00001982", HidAttributes{0x4F51, 0x1982, 0}},
                      HidIdCase{"LowerCase", "0003:00004f51:00001981", HidAttributes{0x4F51, 0x1981, 0}},
                      HidIdCase{"Short", "3:4F51:1982", HidAttributes{0x4F51, 0x1982, 0}},
                      HidIdCase{"VendorBeyond16Bits", "0003:00014F51:00001982", std::nullopt},
                      HidIdCase{"ProductMissing", "0003:00004F51", std::nullopt},
                      HidIdCase{"EmptyField", "0003::00001982", std::nullopt},
                      HidIdCase{"NotHexadecimal", "0003:0000XF51:00001982", std::nullopt},
                      HidIdCase{"TrailingText", "0003:00004F51:00001982 x", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(HidrawSysfsTest, MissingDeviceNodeIsNotAPermissionProblem) {
  sysfs.Add(Mouse("hidraw0"));  // in sysfs, but no dev/hidraw0
  const SoughtNodes mouse{kVendor, {report::kProductIdApplication, report::kProductIdBootloader}, kUpdate};
  EXPECT_THAT(platform.FindInaccessibleNodes(mouse), IsEmpty());
  EXPECT_EQ(platform.Open(Dev("hidraw0")), nullptr);
}

}  // namespace
}  // namespace quelvar::hidraw
