// The backend's real system calls on nodes made by hand: open,
// HIDIOCGRAWINFO, HIDIOCGRDESCSIZE and HIDIOCGRDESC go to hidraw nodes that a
// FUSE daemon in this process serves, with a made-up sysfs beside them; which
// nodes the backend matches, and which it reports closed to this user.
#include <fcntl.h>
#include <linux/hidraw.h>
#include <sys/ioctl.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "device/device_link.h"
#include "device/linux/access_check.h"
#include "device/linux/hidraw_platform.h"
#include "device/linux/machine_platform.h"
#include "tests/linux/hidraw_fuse_fixtures.h"

namespace quelvar::hidraw {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST_F(HandMadeNodeTest, NodesOpenReadWriteAndCloseOnExec) {
  Add({"hidraw0"});
  std::unique_ptr<HidInterface> node = backend.Open(Dev("hidraw0"));
  ASSERT_NE(node, nullptr);

  int found = -1;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (fs::read_symlink(entry.path(), ec) == Dev("hidraw0")) found = std::stoi(entry.path().filename().string());
  }
  ASSERT_GE(found, 0) << "no descriptor of this process is open on the node";
  EXPECT_NE(::fcntl(found, F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_EQ(::fcntl(found, F_GETFL) & O_ACCMODE, O_RDWR);
  EXPECT_THAT(devices->OpenFlags(), ElementsAre(::testing::Truly([](int f) { return (f & O_ACCMODE) == O_RDWR; })));

  node.reset();
  EXPECT_THAT(devices->FileEvents(), ElementsAre("open hidraw0", "close hidraw0"));
}

TEST_F(HandMadeNodeTest, AttributesComeFromSysfsConfirmedByTheNode) {
  Add({"hidraw0", {kVendor, kApp, 0x0302}});
  std::unique_ptr<HidInterface> node = backend.Open(Dev("hidraw0"));
  ASSERT_NE(node, nullptr);
  const std::optional<HidAttributes> attributes = node->Attributes();
  ASSERT_TRUE(attributes);
  EXPECT_EQ(attributes->vendorId, kVendor);
  EXPECT_EQ(attributes->productId, kApp);
  EXPECT_EQ(attributes->versionNumber, 0x0302);
  EXPECT_THAT(devices->IoctlCommands(), ElementsAre(HIDIOCGRAWINFO));
}

// Between listing and opening, the mouse re-enumerated and its old node number
// went to another device: sysfs and the open node disagree, nothing matches.
TEST_F(HandMadeNodeTest, ANodeTakenOverByAnotherDeviceDoesNotMatch) {
  Add({.name = "hidraw0", .rawInfo = HidAttributes{kVendor, kBoot, 0}});
  DeviceLink link(backend, clock, kVendor);
  EXPECT_FALSE(link.OpenDevice(kApp));
  EXPECT_FALSE(link.OpenDevice(kBoot));
}

TEST_F(HandMadeNodeTest, DescriptorFromTheNodeWhenSysfsHasNone) {
  Add({.name = "hidraw0", .collections = {kPointer, kUpdate}, .descriptorInSysfs = false});
  DeviceLink link(backend, clock, kVendor);
  ASSERT_TRUE(link.OpenDevice(kApp));
  EXPECT_THAT(devices->IoctlCommands(), ElementsAre(HIDIOCGRAWINFO, HIDIOCGRDESCSIZE, HIDIOCGRDESC));
}

TEST_F(HandMadeNodeTest, SysfsDescriptorIsPreferredAndNodeIsNotAsked) {
  // The node would say "no update collection"; sysfs is read first.
  Add({.name = "hidraw0", .nodeDescriptor = test::DescriptorWithCollections({kPointer})});
  DeviceLink link(backend, clock, kVendor);
  ASSERT_TRUE(link.OpenDevice(kApp));
  EXPECT_THAT(devices->IoctlCommands(), ElementsAre(HIDIOCGRAWINFO));
}

TEST_F(HandMadeNodeTest, MalformedDescriptorFromTheNodeDoesNotMatch) {
  std::vector<std::uint8_t> cut = test::DescriptorWithCollections({kUpdate});
  cut.pop_back();  // End Collection lost
  Add({.name = "hidraw0", .descriptorInSysfs = false, .nodeDescriptor = cut});
  DeviceLink link(backend, clock, kVendor);
  EXPECT_FALSE(link.OpenDevice(kApp));
}

TEST_F(HandMadeNodeTest, OnlyMouseUpdateNodesDeniedForPermissionAreReported) {
  Add({.name = "hidraw0", .attributes = {0x046D, kApp, 0x0100}, .openError = EACCES});  // another vendor
  Add({.name = "hidraw1", .collections = {kPointer}, .openError = EACCES});             // our pointer node
  Add({.name = "hidraw2", .openError = EACCES});
  Add({.name = "hidraw3", .attributes = {kVendor, kBoot, 0x0100}, .openError = EPERM});
  Add({.name = "hidraw4", .openError = ENXIO});  // gone, not forbidden
  Add({.name = "hidraw5", .openError = EACCES, .descriptorInSysfs = false});  // collections unknown: counted
  Add({.name = "hidraw6"});                                                     // open to us

  const std::vector<InaccessibleNode> denied = backend.FindInaccessibleNodes(kOurMouse);
  ASSERT_EQ(denied.size(), 3u);
  EXPECT_EQ(denied[0].path, Dev("hidraw2"));
  EXPECT_EQ(denied[0].error, EACCES);
  EXPECT_EQ(denied[0].attributes.productId, kApp);
  EXPECT_EQ(denied[1].path, Dev("hidraw3"));
  EXPECT_EQ(denied[1].error, EPERM);
  EXPECT_EQ(denied[1].attributes.productId, kBoot);
  EXPECT_EQ(denied[2].path, Dev("hidraw5"));

  ASSERT_EQ(backend.FindInaccessibleNodes({kVendor, {kBoot}, kUpdate}).size(), 1u);
  // The collection is the caller's: asked for the pointer, the search reports
  // our pointer node and the node whose collections are unknown.
  const std::vector<InaccessibleNode> pointers = backend.FindInaccessibleNodes({kVendor, {kApp, kBoot}, kPointer});
  ASSERT_EQ(pointers.size(), 2u);
  EXPECT_EQ(pointers[0].path, Dev("hidraw1"));
  EXPECT_EQ(pointers[1].path, Dev("hidraw5"));

  // The search opened the one node it may open and closed it again; the
  // device link passes over what it cannot open and takes that node.
  DeviceLink link(backend, clock, kVendor);
  ASSERT_TRUE(link.OpenDevice(kApp));
  EXPECT_THAT(devices->FileEvents(), ElementsAre("open hidraw6", "close hidraw6", "open hidraw6"));
}

TEST_F(HandMadeNodeTest, AccessProblemNamesTheNodeAndTheRule) {
  EXPECT_EQ(MouseAccessProblem(backend, kOurMouse), std::nullopt);
  Add({.name = "hidraw0", .collections = {kPointer}, .openError = EACCES});
  EXPECT_EQ(MouseAccessProblem(backend, kOurMouse), std::nullopt) << "the pointer node is not ours to update";
  Add({.name = "hidraw1", .attributes = {kVendor, kBoot, 0x0100}, .openError = EACCES});

  const std::optional<std::string> problem = MouseAccessProblem(backend, kOurMouse);
  ASSERT_TRUE(problem);
  EXPECT_THAT(*problem, ::testing::HasSubstr("(" + Dev("hidraw1") + ")"));
  EXPECT_THAT(*problem, ::testing::HasSubstr("Permission denied"));
  EXPECT_THAT(*problem, ::testing::HasSubstr(kUdevRuleName));
  EXPECT_THAT(*problem, ::testing::HasSubstr("udevadm control --reload-rules && udevadm trigger"));
}

// The machine as the programs open it: its checks look at the mouse's update
// nodes in both modes and at nothing else, anew each time they are asked.
TEST_F(HandMadeNodeTest, MachinePlatformChecksTheMouseUpdateNodesInBothModes) {
  Add({.name = "hidraw0", .attributes = {0x046D, kApp, 0x0100}, .openError = EACCES});  // another vendor
  Add({.name = "hidraw1", .collections = {kPointer}, .openError = EACCES});             // our pointer node
  const MachinePlatform machine = OpenHidrawMachine(Roots(), kVendor);
  ASSERT_TRUE(machine.platform);
  EXPECT_EQ(machine.unavailable, "");
  ASSERT_TRUE(machine.accessProblem);
  ASSERT_TRUE(machine.closedInterfaces);
  EXPECT_EQ(machine.accessProblem(), std::nullopt);
  EXPECT_THAT(machine.closedInterfaces(), IsEmpty());

  Add({.name = "hidraw2", .attributes = {kVendor, kBoot, 0x0100}, .openError = EACCES});
  Add({.name = "hidraw3", .attributes = {kVendor, kApp, 0x0301}, .openError = EPERM});
  Add({.name = "hidraw4", .attributes = {kVendor, kApp, 0x0301}});  // open to us
  const std::optional<std::string> problem = machine.accessProblem();
  ASSERT_TRUE(problem);
  EXPECT_THAT(*problem, ::testing::HasSubstr("(" + Dev("hidraw2") + ") but this user may not open it (Permission denied)"));
  const std::vector<ClosedInterface> closed = machine.closedInterfaces();
  ASSERT_EQ(closed.size(), 2u);
  EXPECT_EQ(closed[0].path, Dev("hidraw2"));
  EXPECT_EQ(closed[0].attributes.productId, kBoot);
  EXPECT_EQ(closed[0].problem, "Permission denied");
  EXPECT_EQ(closed[0].location, "1-3");
  EXPECT_EQ(closed[1].path, Dev("hidraw3"));
  EXPECT_EQ(closed[1].attributes.productId, kApp);
  EXPECT_EQ(closed[1].problem, "Operation not permitted");

  // Its platform is the same nodes: the device link passes over the closed
  // ones and takes the mouse's open node.
  DeviceLink link(*machine.platform, clock, kVendor);
  ASSERT_TRUE(link.OpenDevice(kApp));
  const std::vector<std::string> events = devices->FileEvents();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back(), "open hidraw4");
}

// Without hidraw in the kernel the machine says why no mouse can be reached;
// its platform is still there, and a search through it finds nothing.
TEST(MachinePlatformWithoutHidraw, SaysWhyNoMouseCanBeReached) {
  test::TempDir dir;
  fs::create_directories(dir.Path() / "sys" / "class" / "input");
  fs::create_directories(dir.Path() / "dev");
  const HidrawRoots roots{dir.Path() / "sys", dir.Path() / "dev"};
  const MachinePlatform machine = OpenHidrawMachine(roots, kVendor);
  ASSERT_TRUE(machine.platform);
  EXPECT_EQ(machine.unavailable, HidrawSupportProblem(roots).value_or("(no problem found)"));
  EXPECT_THAT(machine.unavailable, ::testing::HasSubstr("no hidraw support"));
  EXPECT_THAT(machine.platform->Enumerate(), IsEmpty());
}

}  // namespace
}  // namespace quelvar::hidraw
