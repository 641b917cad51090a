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

// Everything hangs off one temporary directory: the fake sysfs writes below sys, and the platform
// under test reads that same tree. The fixture itself puts nothing below dev, so a node added here
// exists in sysfs only.
class HidrawSysfsTest : public ::testing::Test {
 protected:
  // Must stay the first member. The initializers of sysfs and platform call dir.Path(), and
  // members are built in the order they are declared. It is also destroyed last, after both users
  // of the path.
  test::TempDir dir;
  FakeSysfs sysfs{dir.Path() / "sys"};
  HidrawPlatform platform{{dir.Path() / "sys", dir.Path() / "dev"}};

  // Returns a description by value; nothing appears in sysfs until a test passes it to
  // sysfs.Add(). Tests change single fields in between, so each states only how its node differs
  // from this one.
  FakeSysfs::Node Mouse(std::string name) {
    FakeSysfs::Node node;
    node.name = std::move(name);
    node.vendorId = kVendor;
    node.productId = report::kProductIdApplication;
    node.usbVersion = 0x0301;
    node.reportDescriptor = DescriptorWithCollections({kUpdate});
    return node;
  }
  // Builds the path string only and creates no file.
  std::string Dev(const std::string& name) { return (dir.Path() / "dev" / name).string(); }
};

TEST_F(HidrawSysfsTest, ListsNodesInNumericOrderAndIgnoresOtherEntries) {
  // Added neither in numeric order nor in text order, since a text sort would put hidraw10 before
  // hidraw2.
  sysfs.Add(Mouse("hidraw10"));
  sysfs.Add(Mouse("hidraw2"));
  sysfs.Add(Mouse("hidraw0"));
  // Four near misses: no number, a letter for the number, a letter after the number, and another
  // prefix. create_directory makes only the last path component, so this has to come after the
  // Add() calls that bring class/hidraw into being.
  for (const char* junk : {"hidraw", "hidrawX", "hidraw3a", "uhid1"}) {
    fs::create_directory(dir.Path() / "sys" / "class" / "hidraw" / junk);
  }
  EXPECT_THAT(platform.Enumerate(), ElementsAre(Dev("hidraw0"), Dev("hidraw2"), Dev("hidraw10")));
}

TEST_F(HidrawSysfsTest, NoHidrawClassMeansNoNodes) {
  // Two ways to have no nodes: a root that does not exist, and the fixture's own root with nothing
  // added. Both must give an empty list, not an exception.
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
  // Mouse() sets no bus, so this is the default of FakeSysfs::Node; 3 is the kernel's bus number
  // for USB.
  EXPECT_EQ(info->bus, 0x0003);
  EXPECT_EQ(info->attributes.vendorId, kVendor);
  EXPECT_EQ(info->attributes.productId, report::kProductIdApplication);
  // The mouse's own bcdDevice, not the root hub's further up.
  EXPECT_EQ(info->attributes.versionNumber, 0x0301);
  EXPECT_EQ(info->reportDescriptor, DescriptorWithCollections({kUpdate}));
}

TEST_F(HidrawSysfsTest, ANodeWithNoUsbDeviceAboveHasVersionZero) {
  FakeSysfs::Node node = Mouse("hidraw1");
  // 5 is the kernel's bus number for Bluetooth. The missing USB version must not cost the node its
  // other attributes, so the vendor ID is checked below as well.
  node.bus = 0x0005;
  node.usbVersion.reset();
  sysfs.Add(node);
  const std::optional<NodeInfo> info = platform.ReadNodeInfo("hidraw1");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->bus, 0x0005);
  EXPECT_EQ(info->attributes.vendorId, kVendor);
  EXPECT_EQ(info->attributes.versionNumber, 0);
  EXPECT_EQ(info->location, std::nullopt) << "only a USB device has a port";
}

// The location is the USB device's name, its bus and port chain; a name the
// kernel would not give a device at a port is not taken for one.
struct PortCase {
  const char* usbDeviceName;
  // Empty for a name that must be refused; otherwise the same text as the name.
  std::optional<std::string> location;
};

// The fixture already derives from ::testing::Test, so only the parameter interface is added.
// TestWithParam would bring in a second Test base.
class UsbPortPathTest : public HidrawSysfsTest, public ::testing::WithParamInterface<PortCase> {};

TEST_P(UsbPortPathTest, TheLocationIsTheUsbDevicesPortPath) {
  FakeSysfs::Node node = Mouse("hidraw3");
  node.port = GetParam().usbDeviceName;
  sysfs.Add(node);
  const std::optional<NodeInfo> info = platform.ReadNodeInfo("hidraw3");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->location, GetParam().location);
  // A refused name costs the node only its location: the version is still read from the same USB
  // device.
  EXPECT_EQ(info->attributes.versionNumber, 0x0301);
}

INSTANTIATE_TEST_SUITE_P(Names, UsbPortPathTest,
                         ::testing::Values(PortCase{"1-1", "1-1"}, PortCase{"3-10.4.2", "3-10.4.2"},
                                           PortCase{"12-3", "12-3"}, PortCase{"1-", std::nullopt},
                                           PortCase{"-1", std::nullopt}, PortCase{"1-1.", std::nullopt},
                                           PortCase{"1-1..2", std::nullopt}, PortCase{"1.1-1", std::nullopt},
                                           PortCase{"1-1-1", std::nullopt}, PortCase{"gadget", std::nullopt}),
                         [](const auto& info) {
                           // Test names may hold only letters, digits and underscores, and must
                           // differ within the suite. Dash and dot get separate words because one
                           // shared replacement would make "1-1-1" and "1.1-1" the same name. As
                           // an example, "-1" becomes n_dash_1.
                           std::string name;
                           for (const char c : std::string(info.param.usbDeviceName)) {
                             name += c == '-' ? "_dash_" : c == '.' ? "_dot_" : std::string(1, c);
                           }
                           return "n" + name;
                         });

// Two interfaces of one device, before and after it re-enumerates with other
// IDs at the same port: one location throughout.
TEST_F(HidrawSysfsTest, ADeviceKeepsItsLocationAcrossItsInterfacesAndARestart) {
  FakeSysfs::Node first = Mouse("hidraw0");
  first.port = "2-1.3";
  FakeSysfs::Node second = Mouse("hidraw1");
  second.port = "2-1.3";
  sysfs.Add(first);
  sysfs.Add(second);
  EXPECT_EQ(platform.ReadNodeInfo("hidraw0")->location, "2-1.3");
  EXPECT_EQ(platform.ReadNodeInfo("hidraw1")->location, "2-1.3");

  // Both nodes go before the bootloader arrives, which frees the name hidraw0 for it. Product ID
  // and version then change under the same node name, and only the port links the two devices.
  sysfs.Remove("hidraw0");
  sysfs.Remove("hidraw1");
  FakeSysfs::Node bootloader = Mouse("hidraw0");
  bootloader.port = "2-1.3";
  bootloader.productId = report::kProductIdBootloader;
  bootloader.usbVersion = 0x0100;
  sysfs.Add(bootloader);
  const std::optional<NodeInfo> info = platform.ReadNodeInfo("hidraw0");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->attributes.productId, report::kProductIdBootloader);
  EXPECT_EQ(info->location, "2-1.3");
}

TEST_F(HidrawSysfsTest, DescriptorIsOptional) {
  FakeSysfs::Node node = Mouse("hidraw0");
  // Without a descriptor the node is still reported, with that one field empty.
  node.reportDescriptor.reset();
  sysfs.Add(node);
  const std::optional<NodeInfo> info = platform.ReadNodeInfo("hidraw0");
  ASSERT_TRUE(info);
  EXPECT_FALSE(info->reportDescriptor);
}

TEST_F(HidrawSysfsTest, AGoneNodeHasNoInfo) {
  sysfs.Add(Mouse("hidraw0"));
  sysfs.Remove("hidraw0");
  // One node that was there and went, and one that never was: both give an empty result.
  EXPECT_FALSE(platform.ReadNodeInfo("hidraw0"));
  EXPECT_FALSE(platform.ReadNodeInfo("hidraw7"));
}

struct HidIdCase {
  const char* name;
  const char* hidId;
  // Empty means the text must be refused, and then the node has no info at all.
  std::optional<HidAttributes> expected;  // version aside
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// HidIdCase. Failures then show the case's name.
void PrintTo(const HidIdCase& c, std::ostream* os) { *os << c.name; }

class HidIdTest : public HidrawSysfsTest, public ::testing::WithParamInterface<HidIdCase> {};

TEST_P(HidIdTest, ParsesBusVendorAndProduct) {
  FakeSysfs::Node node = Mouse("hidraw0");
  node.hidIdText = GetParam().hidId;
  sysfs.Add(node);
  const std::optional<NodeInfo> info = platform.ReadNodeInfo("hidraw0");
  // Being an ASSERT, this also guards the lines below: once info has a value, expected has one too
  // and may be dereferenced.
  ASSERT_EQ(info.has_value(), GetParam().expected.has_value());
  if (info) {
    EXPECT_EQ(info->attributes.vendorId, GetParam().expected->vendorId);
    EXPECT_EQ(info->attributes.productId, GetParam().expected->productId);
  }
}

// Fields are hexadecimal in either case and of any width, so "3:4F51:1982" equals the padded form.
// A value that does not fit is refused, not cut: 00014F51 is 0x14F51, whose low 16 bits alone
// would pass for the right vendor.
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
  // The node matches on vendor, product and update collection, so only the absent device file can
  // keep it off the list of inaccessible nodes.
  const SoughtNodes mouse{kVendor, {report::kProductIdApplication, report::kProductIdBootloader}, kUpdate};
  EXPECT_THAT(platform.FindInaccessibleNodes(mouse), IsEmpty());
  EXPECT_EQ(platform.Open(Dev("hidraw0")), nullptr);
}

}  // namespace
}  // namespace quelvar::hidraw
