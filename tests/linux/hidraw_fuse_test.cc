// The backend's real system calls: open, HIDIOCGRAWINFO, HIDIOCGRDESCSIZE,
// HIDIOCGRDESC, HIDIOCSFEATURE and HIDIOCGFEATURE go to hidraw nodes that a
// FUSE daemon in this process serves, mostly from the simulated mouse, with
// a made-up sysfs beside them that follows the mouse as it re-enumerates.
#include <fcntl.h>
#include <linux/hidraw.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <fstream>
#include <functional>
#include <iterator>

#include "build_settings.h"
#include "device/device_link.h"
#include "device/linux/access_check.h"
#include "device/linux/hidraw_errors.h"
#include "device/linux/hidraw_platform.h"
#include "device/linux/machine_platform.h"
#include "image/embedded_resource.h"
#include "protocol/commands.h"
#include "protocol/report_layout.h"
#include "sim/simulated_mouse.h"
#include "tests/linux/fake_sysfs.h"
#include "tests/linux/fuse_hidraw.h"
#include "tests/linux/simulated_machine.h"
#include "tests/linux/temp_dir.h"
#include "tests/linux/transfer_errno_cases.h"
#include "tests/support/event_log.h"
#include "update/updater.h"

namespace quelvar::hidraw {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::FakeSysfs;
using test::FuseHidrawDevices;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Direction = FuseHidrawDevices::Direction;
using Injection = FuseHidrawDevices::Injection;

constexpr std::uint16_t kVendor = build::kVendorId;
constexpr std::uint16_t kApp = report::kProductIdApplication;
constexpr std::uint16_t kBoot = report::kProductIdBootloader;
constexpr HidUsage kPointer{0x0001, 0x0002};
constexpr HidUsage kUpdate{report::kUpdateUsagePage, report::kUpdateUsage};
// The mouse's update nodes in both modes, as the flasher describes them.
const SoughtNodes kOurMouse{kVendor, {kApp, kBoot}, kUpdate};

class FuseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir.Path() / "dev");
    std::string whyNot;
    devices = FuseHidrawDevices::Mount(dir.Path() / "dev", whyNot);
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
  FakeSysfs sysfs{dir.Path() / "sys"};
  std::unique_ptr<FuseHidrawDevices> devices;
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
    FakeSysfs::Node entry;
    entry.name = node.name;
    entry.vendorId = node.attributes.vendorId;
    entry.productId = node.attributes.productId;
    entry.usbVersion = node.attributes.versionNumber;
    if (node.descriptorInSysfs) entry.reportDescriptor = descriptor;
    sysfs.Add(entry);

    FuseHidrawDevices::NodeSetup setup;
    setup.open = [attributes = node.attributes] { return std::make_unique<AnsweringInterface>(attributes); };
    setup.reportDescriptor = node.nodeDescriptor.value_or(descriptor);
    setup.openError = node.openError;
    setup.rawInfo = node.rawInfo;
    devices->SetNode(node.name, std::move(setup));
  }
};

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

#ifdef QUELVAR_FLASH_ON_MADE_UP_MACHINE
// quelvar-flash as a user runs it, with no options, over this test's machine
// (the test program takes the roots as its first two arguments): what it
// printed and how it exited.
struct FlasherRun {
  int exitCode = -1;
  int signal = 0;
  std::string out;
  std::string err;
};

struct FlasherStart {
  // A standard descriptor (0, 1 or 2) the flasher is started without, as by
  // "quelvar-flash >&-"; -1 starts it with all three.
  int closed = -1;
  // Called with the flasher's process ID once it runs, before its end is
  // awaited; may end it.
  std::function<void(pid_t)> whileRunning;
};

FlasherRun RunFlasher(const fs::path& scratch, const HidrawRoots& roots, std::vector<std::string> args = {},
                      const FlasherStart& start = {}) {
  const std::string inFile = "/dev/null";
  const std::string outFile = (scratch / "out").string();
  const std::string errFile = (scratch / "err").string();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const std::pair<int, std::string> standard[] = {{STDIN_FILENO, inFile}, {STDOUT_FILENO, outFile}, {STDERR_FILENO, errFile}};
  for (const auto& [fd, file] : standard) {
    if (fd == start.closed) {
      posix_spawn_file_actions_addclose(&actions, fd);
    } else {
      posix_spawn_file_actions_addopen(&actions, fd, file.c_str(),
                                       fd == STDIN_FILENO ? O_RDONLY : O_WRONLY | O_CREAT | O_TRUNC, 0600);
    }
  }
  std::string program = QUELVAR_FLASH_ON_MADE_UP_MACHINE;
  std::string sysfs = roots.sysfs.string();
  std::string dev = roots.dev.string();
  std::vector<char*> argv{program.data(), sysfs.data(), dev.data()};
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  FlasherRun run;
  const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return run;
  if (start.whileRunning) start.whileRunning(pid);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) run.exitCode = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) run.signal = WTERMSIG(status);
  auto slurp = [](const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  };
  run.out = start.closed == STDOUT_FILENO ? "" : slurp(outFile);
  run.err = start.closed == STDERR_FILENO ? "" : slurp(errFile);
  return run;
}

// Started with standard input, output or error closed, the flasher must not
// let the mouse's node take that number: its status line, or the notice a
// Ctrl-C prints while it writes to the mouse, would be written into the node,
// and on a real hidraw node a write() is an output report sent to the mouse.
// Each run is stopped once the mouse has been asked to restart (the made-up
// mouse never does): by then both lines have been written.
TEST_F(HandMadeNodeTest, FlasherStartedWithAStandardDescriptorClosedSendsTheMouseOnlyFeatureReports) {
  Add({.name = "hidraw0", .attributes = {kVendor, kApp, 0x0301}});
  fs::create_directory(dir.Path() / "run");
  for (const int closed : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
    SCOPED_TRACE("descriptor " + std::to_string(closed) + " closed");
    // The records of this run are those after what earlier runs left.
    const std::size_t eventsBefore = devices->FileEvents().size();
    const std::size_t transfersBefore = devices->Transfers().size();
    int setsBefore = 0;
    for (const auto& t : devices->Transfers()) setsBefore += t.direction == Direction::kSet;

    // At the first feature report, while the flasher waits for it: what its
    // standard descriptors are, and a Ctrl-C, whose notice goes to standard
    // error before the report is answered.
    std::atomic<pid_t> flasher{0};
    std::mutex mutex;
    std::vector<std::string> standardAtFirstReport;
    devices->SetInjector([&](const FuseHidrawDevices::Transfer& transfer) {
      if (transfer.direction != Direction::kSet || transfer.index != setsBefore + 1) return Injection::None();
      for (int wait = 0; flasher.load() == 0 && wait < 1000; ++wait) std::this_thread::sleep_for(1ms);
      std::vector<std::string> links;
      for (int fd = 0; fd <= 2; ++fd) {
        std::error_code ec;
        links.push_back(fs::read_symlink("/proc/" + std::to_string(flasher.load()) + "/fd/" + std::to_string(fd), ec).string());
      }
      ::kill(flasher.load(), SIGINT);
      std::this_thread::sleep_for(600ms);  // the notice is printed within 0.2 s
      std::lock_guard lock(mutex);
      standardAtFirstReport = links;
      return Injection::None();
    });
    FlasherStart start;
    start.closed = closed;
    start.whileRunning = [&](pid_t pid) {
      flasher = pid;
      // The restart request and its reply went through; the flasher now
      // waits seconds for a bootloader that never comes.
      for (int wait = 0; devices->Transfers().size() < transfersBefore + 2 && wait < 10000; ++wait) std::this_thread::sleep_for(1ms);
      std::this_thread::sleep_for(200ms);
      ::kill(pid, SIGKILL);
    };
    const FlasherRun run = RunFlasher(dir.Path() / "run", Roots(), {}, start);
    EXPECT_EQ(run.signal, SIGKILL);

    const std::vector<FuseHidrawDevices::Transfer> transfers = devices->Transfers();
    ASSERT_GE(transfers.size(), transfersBefore + 2);
    EXPECT_EQ(transfers[transfersBefore].command, report::kCommandEnterBootloader);
    const std::vector<std::string> events = devices->FileEvents();
    for (std::size_t i = eventsBefore; i < events.size(); ++i) {
      EXPECT_TRUE(events[i].starts_with("open ") || events[i].starts_with("close ")) << events[i];
    }
    std::lock_guard lock(mutex);
    ASSERT_EQ(standardAtFirstReport.size(), 3u);
    for (int fd = 0; fd <= 2; ++fd) {
      EXPECT_NE(standardAtFirstReport[static_cast<std::size_t>(fd)], Dev("hidraw0")) << "descriptor " << fd;
    }
    EXPECT_EQ(standardAtFirstReport[static_cast<std::size_t>(closed)], "/dev/null");
    if (closed != STDOUT_FILENO) {
      EXPECT_EQ(run.out, "Mouse firmware current version 3.01\n");
    }
    if (closed != STDERR_FILENO) {
      EXPECT_EQ(run.err, "Ctrl-C: the update will finish first; quelvar-flash ends when it is done.\n");
    }
  }
}

TEST_F(HandMadeNodeTest, FlasherPointsAtTheUdevRuleInsteadOfSearchingInVain) {
  Add({.name = "hidraw0", .collections = {kPointer}});
  Add({.name = "hidraw1", .openError = EACCES});
  const std::optional<std::string> problem = MouseAccessProblem(backend, kOurMouse);
  ASSERT_TRUE(problem);
  fs::create_directory(dir.Path() / "run");

  const FlasherRun run = RunFlasher(dir.Path() / "run", Roots());
  EXPECT_EQ(run.exitCode, 2) << run.err;
  EXPECT_EQ(run.err, "quelvar-flash: " + *problem + "\n");
  EXPECT_EQ(run.out, "");
}

// --list shows the mouse's nodes in both modes, the one this user may open and
// the one it may not, and nothing of other devices or the pointer node.
TEST_F(HandMadeNodeTest, FlasherListsOpenAndClosedNodesOfTheMouse) {
  Add({.name = "hidraw0", .attributes = {0x046D, kApp, 0x0100}});      // another vendor
  Add({.name = "hidraw1", .collections = {kPointer}});                 // our pointer node
  Add({.name = "hidraw2", .attributes = {kVendor, kApp, 0x0301}});
  Add({.name = "hidraw3", .attributes = {kVendor, kBoot, 0x0100}, .openError = EACCES});
  fs::create_directory(dir.Path() / "run");

  FlasherRun run = RunFlasher(dir.Path() / "run", Roots(), {"--list"});
  EXPECT_EQ(run.exitCode, 0) << run.err;
  // Each hand-made node hangs on a USB port of its own: hidraw2 at 1-3, hidraw3 at 1-4.
  EXPECT_EQ(run.out, "application mode, version 3.01, at 1-3: " + Dev("hidraw2") + " (can be opened); needs the update to 3.02\n"
                     "bootloader mode, version 1.00, at 1-4: " + Dev("hidraw3") +
                     " (this user may not open it: Permission denied); needs the update to 3.02\n");
  EXPECT_EQ(run.err, "");
  // The permission check tries our mouse's nodes; the list opens every node to
  // read its attributes and collections. Each is closed again; nothing is sent.
  EXPECT_THAT(devices->FileEvents(), ElementsAre("open hidraw2", "close hidraw2", "open hidraw0", "close hidraw0",
                                                 "open hidraw1", "close hidraw1", "open hidraw2", "close hidraw2"));
  EXPECT_THAT(devices->Transfers(), IsEmpty());

  run = RunFlasher(dir.Path() / "run", Roots(), {"--list", "--json"});
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(run.out,
            R"({"format":1,"event":"mouse","mode":"application","version":"3.01","location":"1-3","path":")" + Dev("hidraw2") +
                R"(","openable":true,"problem":null,"up_to_date":false})" "\n"
                R"({"format":1,"event":"mouse","mode":"bootloader","version":"1.00","location":"1-4","path":")" + Dev("hidraw3") +
                R"(","openable":false,"problem":"Permission denied","up_to_date":false})" "\n"
                R"({"format":1,"event":"result","exit_status":0,"succeeded":true,"changed":false,"mice":2})" "\n");
}

TEST_F(HandMadeNodeTest, FlasherListOfAMachineWithoutTheMouseIsStatus1) {
  Add({.name = "hidraw0", .attributes = {0x046D, kApp, 0x0100}});
  fs::create_directory(dir.Path() / "run");
  const FlasherRun run = RunFlasher(dir.Path() / "run", Roots(), {"--list"});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(run.out, "No Orvalen Quelvar mouse found\n");
}

// No hidraw in the kernel: the flasher says so at once (exit 2) instead of
// searching 19.5 s and answering "Device not found". With --json the result
// says it too, in the shape of the run asked for: a list's has its count of
// mice.
TEST(FlasherOnAMachineWithoutHidraw, SaysSoAtOnce) {
  test::TempDir dir;
  fs::create_directories(dir.Path() / "sys" / "class" / "input");
  fs::create_directories(dir.Path() / "dev");
  fs::create_directory(dir.Path() / "run");
  const HidrawRoots roots{dir.Path() / "sys", dir.Path() / "dev"};
  const std::optional<std::string> problem = HidrawSupportProblem(roots);
  ASSERT_TRUE(problem);
  FlasherRun run = RunFlasher(dir.Path() / "run", roots);
  EXPECT_EQ(run.exitCode, 2);
  EXPECT_EQ(run.err, "quelvar-flash: " + *problem + "\n");
  EXPECT_EQ(run.out, "");

  const std::string common = R"({"format":1,"event":"result","exit_status":2,"succeeded":false,"changed":false,)";
  struct Case {
    std::vector<std::string> args;
    std::string result;
  };
  const Case cases[] = {
      {{"--json"}, common + R"("status":null,"version_before":null,"version_after":null,"error":")" + *problem + "\"}\n"},
      {{"--if-older", "--json"},
       common + R"("status":null,"version_before":null,"version_after":null,"error":")" + *problem + "\"}\n"},
      {{"--list", "--json"}, common + R"("mice":0,"error":")" + *problem + "\"}\n"},
  };
  for (const Case& c : cases) {
    run = RunFlasher(dir.Path() / "run", roots, c.args);
    EXPECT_EQ(run.exitCode, 2) << c.args.front();
    EXPECT_EQ(run.err, "quelvar-flash: " + *problem + "\n");
    EXPECT_EQ(run.out, c.result);
  }
}
#endif  // QUELVAR_FLASH_ON_MADE_UP_MACHINE

// ---- The simulated mouse behind the nodes ---------------------------------

// What an update attempt left behind.
struct AttemptOutcome {
  std::vector<std::string> statuses;
  std::vector<int> progress;
  std::vector<Milliseconds> pauses;
  std::vector<std::string> trace;  // the mouse's view of every transfer
  sim::MouseMode mode = sim::MouseMode::kAbsent;
  std::vector<std::uint8_t> installed;
};

// One transfer the mouse saw, in a line: time, direction, interface, length,
// a hash of the bytes and the result.
std::string Describe(const RecordedHidEvent& transfer) {
  std::uint32_t hash = 2166136261u;  // FNV-1a
  for (std::uint8_t byte : transfer.report) hash = (hash ^ byte) * 16777619u;
  return std::to_string(transfer.time.count()) + " ms " +
         (transfer.kind == HidEvent::Kind::kSetFeature ? "set " : "get ") + transfer.path + " " +
         std::to_string(transfer.report.size()) + " bytes #" + std::to_string(hash) + " result " +
         std::to_string(transfer.result);
}

AttemptOutcome RunAttempt(HidPlatform& platform, VirtualClock& clock, sim::SimulatedMouse& mouse) {
  DeviceLink link(platform, clock, kVendor);
  test::RecordingView view;
  {
    Updater updater(link, clock, build::kBootloaderGuard, view, [] { return FindEmbeddedFirmware(); });
    updater.OnBnClickedUpdate();
    updater.WaitForAttempt();
  }
  AttemptOutcome outcome{view.Statuses(), view.Progress(), clock.Pauses(), {}, mouse.Mode(), mouse.InstalledImage()};
  for (const RecordedHidEvent& transfer : mouse.Trace()) outcome.trace.push_back(Describe(transfer));
  return outcome;
}

// The same attempt with the updater talking to the simulated mouse directly.
AttemptOutcome RunDirectly(const sim::MouseSettings& settings) {
  VirtualClock clock;
  sim::SimulatedMouse mouse(clock, settings);
  return RunAttempt(mouse, clock, mouse);
}

class SimulatedMachineTest : public FuseTest {
 protected:
  void Plug(const sim::MouseSettings& settings) {
    mouse.emplace(clock, settings);
    machine.emplace(*mouse, sysfs, *devices);
    platform.emplace(*machine, backend);
  }
  // The path of the node the machine shows for a simulated interface.
  std::string NodeOf(const std::string& simulatedPath) {
    for (const auto& [name, path] : machine->Nodes()) {
      if (path == simulatedPath) return name;
    }
    return "";
  }
  // The nodes the mouse itself shows now, in order.
  std::vector<std::string> MouseNodes() {
    std::vector<std::string> names;
    for (const auto& [name, path] : machine->Nodes()) {
      if (path.rfind("sim:mouse/", 0) == 0) names.push_back(name);
    }
    return names;
  }
  // Every transfer of one direction from now on gets injections[i] for its
  // i-th occurrence, and goes through once they are used up.
  void Inject(Direction direction, std::vector<Injection> injections) {
    const int before = Count(direction);
    devices->SetInjector([=](const FuseHidrawDevices::Transfer& t) {
      const int nth = t.index - before - 1;
      if (t.direction != direction || nth < 0 || nth >= static_cast<int>(injections.size())) return Injection{};
      return injections[static_cast<std::size_t>(nth)];
    });
  }
  int Count(Direction direction) {
    int n = 0;
    for (const auto& t : devices->Transfers()) n += t.direction == direction;
    return n;
  }
  int MouseSaw(HidEvent::Kind kind) {
    int n = 0;
    for (const auto& e : mouse->Trace()) n += e.kind == kind;
    return n;
  }

  std::optional<sim::SimulatedMouse> mouse;
  std::optional<test::SimulatedHidrawMachine> machine;
  std::optional<test::SyncingPlatform> platform;
};

// A fault on transfers first .. first + count - 1 of command; a vanishing
// mouse stays away.
sim::Fault MakeFault(std::uint8_t command, sim::Fault::Action action, int first, int count,
                     ErrorCode error = error::kGenFailure, std::uint8_t status = 0) {
  sim::Fault fault;
  fault.command = command;
  fault.action = action;
  fault.first = first;
  fault.count = count;
  fault.error = error;
  fault.status = status;
  return fault;
}

sim::MouseSettings Healthy() { return sim::DefaultMouse(kVendor, build::kBootloaderGuard); }

TEST_F(SimulatedMachineTest, FindsTheMouseAmongItsDecoysClosingEachOtherNodeFirst) {
  Plug(Healthy());
  DeviceLink link(*platform, clock, kVendor);
  ASSERT_TRUE(link.OpenDevice(kApp));
  EXPECT_EQ(link.DeviceVersion(), 301);

  // Nodes in order: a decoy, the mouse's pointer, a decoy, the mouse's update
  // interface. Each one that does not match is closed before the next opens.
  const std::string update = NodeOf("sim:mouse/0/update");
  EXPECT_EQ(update, "hidraw3");
  EXPECT_THAT(devices->FileEvents(), ElementsAre("open hidraw0", "close hidraw0", "open hidraw1", "close hidraw1",
                                                 "open hidraw2", "close hidraw2", "open hidraw3"));
  for (int flags : devices->OpenFlags()) EXPECT_EQ(flags & O_ACCMODE, O_RDWR);

  EXPECT_FALSE(link.OpenDevice(kBoot));
  EXPECT_EQ(devices->FileEvents().at(7), "close hidraw3");
}

TEST_F(SimulatedMachineTest, FeatureReportsTravelThroughIoctlsOfTheirExactLength) {
  Plug(Healthy());
  DeviceLink link(*platform, clock, kVendor);
  ASSERT_TRUE(link.OpenDevice(kApp));

  ASSERT_TRUE(link.SetFeatureReport(MakePostUpdateRequest()));
  PostUpdateReport reply{};
  reply[0] = report::kPostUpdateReportId;
  ASSERT_TRUE(link.GetFeatureReport(reply));
  EXPECT_EQ(reply[report::kStatusOffset], report::kStatusDone);
  EXPECT_EQ(mouse->PostUpdateCommands(), 1);

  const auto transfers = devices->Transfers();
  ASSERT_EQ(transfers.size(), 2u);
  EXPECT_EQ(transfers[0].direction, Direction::kSet);
  EXPECT_EQ(transfers[0].length, report::kPostUpdateReportLength);
  EXPECT_EQ(transfers[0].reportId, report::kPostUpdateReportId);
  EXPECT_EQ(transfers[0].command, report::kCommandPostUpdate);
  EXPECT_EQ(transfers[1].direction, Direction::kGet);
  EXPECT_EQ(transfers[1].length, report::kPostUpdateReportLength);
  EXPECT_THAT(devices->IoctlCommands(), Contains(HIDIOCSFEATURE(report::kPostUpdateReportLength)));
  EXPECT_THAT(devices->IoctlCommands(), Contains(HIDIOCGFEATURE(report::kPostUpdateReportLength)));
}

// A reply the mouse leaves unanswered fails in memory with the code the
// backend gives a timed-out ioctl, so the update sees one thing on both.
TEST_F(SimulatedMachineTest, ASilentReplyIsATimeoutInMemoryAndThroughHidrawAlike) {
  sim::MouseSettings settings = Healthy();
  settings.faults = {MakeFault(report::kCommandPostUpdate, sim::Fault::Action::kSilent, 1, 1)};
  Plug(settings);
  DeviceLink link(*platform, clock, kVendor);
  ASSERT_TRUE(link.OpenDevice(kApp));
  ASSERT_TRUE(link.SetFeatureReport(MakePostUpdateRequest()));
  PostUpdateReport reply{};
  reply[0] = report::kPostUpdateReportId;
  ASSERT_TRUE(link.GetFeatureReport(reply)) << "a timeout is worth asking again";
  EXPECT_EQ(reply[report::kStatusOffset], report::kStatusDone);

  const auto transfers = devices->Transfers();
  ASSERT_EQ(transfers.size(), 3u);
  EXPECT_EQ(transfers[1].direction, Direction::kGet);
  EXPECT_EQ(transfers[1].result, -ETIMEDOUT);
  const auto seen = mouse->Trace();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[1].result, hidraw::MapTransferErrno(ETIMEDOUT, hidraw::Transfer::kGet));
  EXPECT_EQ(seen[2].result, error::kSuccess);
}

// An errno the node fails with reaches the caller unchanged (ENOSYS excepted:
// the kernel makes it ENOTTY), and the backend maps it by its table.
struct ErrnoThroughIoctlCase {
  std::string name;
  int injected;
  int seen;
  ErrorCode onSet;
  ErrorCode onGet;
};

void PrintTo(const ErrnoThroughIoctlCase& c, std::ostream* os) { *os << c.name; }

std::vector<ErrnoThroughIoctlCase> ErrnoThroughIoctlCases() {
  std::vector<ErrnoThroughIoctlCase> cases;
  for (const auto& c : test::TransferErrnoCases()) cases.push_back({c.name, c.errnoValue, c.errnoValue, c.onSet, c.onGet});
  cases.push_back({"ENOSYS", ENOSYS, ENOTTY, error::kGenFailure, error::kGenFailure});
  return cases;
}

class ErrnoThroughIoctlTest : public SimulatedMachineTest,
                              public ::testing::WithParamInterface<ErrnoThroughIoctlCase> {};

TEST_P(ErrnoThroughIoctlTest, ReachesTheCallerAndIsMappedByTheTable) {
  Plug(Healthy());
  machine->Sync();
  const std::string node = Dev(NodeOf("sim:mouse/0/update"));
  const int injected = GetParam().injected;
  devices->SetInjector([injected](const FuseHidrawDevices::Transfer&) { return Injection{injected, {}}; });

  const int fd = ::open(node.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  BootloaderReport raw{};
  raw[0] = report::kBootloaderReportId;
  errno = 0;
  EXPECT_EQ(::ioctl(fd, HIDIOCSFEATURE(raw.size()), raw.data()), -1);
  EXPECT_EQ(errno, GetParam().seen);
  errno = 0;
  EXPECT_EQ(::ioctl(fd, HIDIOCGFEATURE(raw.size()), raw.data()), -1);
  EXPECT_EQ(errno, GetParam().seen);
  ::close(fd);

  std::unique_ptr<HidInterface> device = backend.Open(node);
  ASSERT_NE(device, nullptr);
  EXPECT_EQ(device->SetFeature(raw), GetParam().onSet);
  EXPECT_EQ(device->GetFeature(raw), GetParam().onGet);
  EXPECT_THAT(mouse->Trace(), IsEmpty()) << "an injected failure reached the mouse";
}

INSTANTIATE_TEST_SUITE_P(Errnos, ErrnoThroughIoctlTest, ::testing::ValuesIn(ErrnoThroughIoctlCases()),
                         [](const auto& info) { return info.param.name; });

TEST_F(SimulatedMachineTest, AFailureOnceReturnedDoesNotStickToTheNode) {
  Plug(Healthy());
  DeviceLink link(*platform, clock, kVendor);
  ASSERT_TRUE(link.OpenDevice(kApp));
  Inject(Direction::kSet, {Injection{ENOSYS, {}}});
  EXPECT_FALSE(link.SetFeatureReport(MakePostUpdateRequest()));
  EXPECT_TRUE(link.SetFeatureReport(MakePostUpdateRequest()));
  EXPECT_EQ(MouseSaw(HidEvent::Kind::kSetFeature), 1);
}

// The device link's retry rule, on errors that come from real ioctl calls.
struct RetryCase {
  const char* name;
  Direction direction;
  std::vector<Injection> injections;
  bool succeeds;
  std::vector<Milliseconds> pauses;
  int ioctls;  // transfers of that direction the node saw
};

void PrintTo(const RetryCase& c, std::ostream* os) { *os << c.name; }

class RetryThroughIoctlTest : public SimulatedMachineTest, public ::testing::WithParamInterface<RetryCase> {};

TEST_P(RetryThroughIoctlTest, RetriesExactlyTheTransientFailures) {
  Plug(Healthy());
  DeviceLink link(*platform, clock, kVendor);
  ASSERT_TRUE(link.OpenDevice(kApp));
  const RetryCase& c = GetParam();
  PostUpdateReport reply{};
  reply[0] = report::kPostUpdateReportId;

  bool result = false;
  if (c.direction == Direction::kSet) {
    Inject(Direction::kSet, c.injections);
    result = link.SetFeatureReport(MakePostUpdateRequest());
  } else {
    ASSERT_TRUE(link.SetFeatureReport(MakePostUpdateRequest()));
    Inject(Direction::kGet, c.injections);
    result = link.GetFeatureReport(reply);
  }
  EXPECT_EQ(result, c.succeeds);
  EXPECT_EQ(clock.Pauses(), c.pauses);
  EXPECT_EQ(Count(c.direction), c.ioctls);
  // Injected failures never reach the mouse; the one success does.
  const auto seen = c.direction == Direction::kSet ? HidEvent::Kind::kSetFeature : HidEvent::Kind::kGetFeature;
  EXPECT_EQ(MouseSaw(seen), c.succeeds ? 1 : 0);
  if (c.direction == Direction::kGet && c.succeeds) {
    EXPECT_EQ(reply[report::kStatusOffset], report::kStatusDone);
  }
}

Injection Fail(int e) { return Injection{e, {}}; }
Injection Short(std::size_t length) { return Injection{0, length}; }

INSTANTIATE_TEST_SUITE_P(
    Errors, RetryThroughIoctlTest,
    ::testing::Values(
        RetryCase{"SetTimedOutTwiceThenSent", Direction::kSet, {Fail(ETIMEDOUT), Fail(ETIMEDOUT)}, true, {50ms}, 3},
        RetryCase{"GetTimedOutTwiceThenRead", Direction::kGet, {Fail(ETIMEDOUT), Fail(ETIMEDOUT)}, true, {50ms}, 3},
        RetryCase{"SetStalledIsNotRetried", Direction::kSet, {Fail(EPIPE)}, false, {}, 1},
        RetryCase{"GetStalledIsNotRetried", Direction::kGet, {Fail(EPIPE)}, false, {}, 1},
        RetryCase{"SetToAGoneDeviceIsNotRetried", Direction::kSet, {Fail(ENODEV)}, false, {}, 1},
        RetryCase{"ShortSetIsRetried", Direction::kSet, {Short(10)}, true, {}, 2},
        RetryCase{"ShortGetIsRetried", Direction::kGet, {Short(1)}, true, {}, 2},
        RetryCase{"GarbledThenInterruptedThenRead", Direction::kGet, {Fail(EPROTO), Fail(EINTR), Fail(EOVERFLOW)},
                  true, {50ms, 50ms}, 4},
        RetryCase{"RetriesGoOnWhateverTheyFailWith", Direction::kSet,
                  {Fail(EIO), Fail(ENODEV), Fail(EPIPE), Fail(ENODEV)}, false, {50ms, 50ms, 50ms}, 4},
        RetryCase{"UnsupportedIsNotRetried", Direction::kGet, {Fail(ENOSYS)}, false, {}, 1}),
    [](const auto& info) { return std::string(info.param.name); });

// A whole update through real ioctl calls behaves exactly as the same update
// with the updater talking to the simulated mouse directly: same texts, same
// progress, same pauses, and the mouse sees the same transfers at the same
// virtual times.
struct UpdateCase {
  const char* name;
  std::function<sim::MouseSettings()> settings;
  std::string status;  // the text the attempt ends with
};

void PrintTo(const UpdateCase& c, std::ostream* os) { *os << c.name; }

class UpdateThroughHidrawTest : public SimulatedMachineTest, public ::testing::WithParamInterface<UpdateCase> {};

TEST_P(UpdateThroughHidrawTest, MatchesTheSameUpdateWithoutTheBackend) {
  const sim::MouseSettings settings = GetParam().settings();
  Plug(settings);
  const AttemptOutcome throughHidraw = RunAttempt(*platform, clock, *mouse);
  const AttemptOutcome direct = RunDirectly(settings);

  ASSERT_FALSE(throughHidraw.statuses.empty());
  EXPECT_EQ(throughHidraw.statuses.back(), GetParam().status);
  EXPECT_EQ(throughHidraw.statuses, direct.statuses);
  EXPECT_EQ(throughHidraw.progress, direct.progress);
  EXPECT_EQ(throughHidraw.pauses, direct.pauses);
  EXPECT_EQ(throughHidraw.trace, direct.trace);
  EXPECT_EQ(throughHidraw.mode, direct.mode);
  EXPECT_EQ(throughHidraw.installed, direct.installed);
}

std::string Success(const char* version) { return std::string(status::kSuccessPrefix) + version; }

INSTANTIATE_TEST_SUITE_P(
    Mice, UpdateThroughHidrawTest,
    ::testing::Values(
        UpdateCase{"FromApplicationMode", Healthy, Success("3.02")},
        UpdateCase{"FromBootloaderMode",
                   [] {
                     sim::MouseSettings s = Healthy();
                     s.startMode = sim::MouseMode::kBootloader;
                     return s;
                   },
                   Success("3.02")},
        UpdateCase{"BusyGarbledAndSlowReplies",
                   [] {
                     sim::MouseSettings s = Healthy();
                     s.faults = {MakeFault(report::kCommandStart, sim::Fault::Action::kFailRead, 1, 1, error::kNotReady),
                                 MakeFault(report::kCommandBlock, sim::Fault::Action::kStatus, 3, 2, error::kSuccess,
                                           report::kStatusBusy),
                                 MakeFault(report::kCommandBlock, sim::Fault::Action::kFailSend, 10, 2, error::kCrc)};
                     s.bootloaderDelay = 4000ms;
                     return s;
                   },
                   Success("3.02")},
        UpdateCase{"BootloaderRefusesTheGuard",
                   [] {
                     sim::MouseSettings s = Healthy();
                     s.guard = {0, 0, 0};
                     return s;
                   },
                   status::kOpenBootloaderFailed},
        UpdateCase{"SilentBlockReplies",
                   [] {
                     sim::MouseSettings s = Healthy();
                     s.faults = {MakeFault(report::kCommandBlock, sim::Fault::Action::kSilent, 10, 2)};
                     return s;
                   },
                   Success("3.02")},
        UpdateCase{"MouseVanishesMidTransfer",
                   [] {
                     sim::MouseSettings s = Healthy();
                     s.faults = {MakeFault(report::kCommandBlock, sim::Fault::Action::kVanish, 100, 1)};
                     return s;
                   },
                   status::kSendBlockFailed}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SimulatedMachineTest, ASuccessfulUpdateInstallsTheImageAcrossBothReEnumerations) {
  Plug(Healthy());
  const AttemptOutcome outcome = RunAttempt(*platform, clock, *mouse);
  EXPECT_EQ(outcome.statuses.back(), Success("3.02"));
  const std::span<const std::uint8_t> image = *FindEmbeddedFirmware();
  ASSERT_GE(outcome.installed.size(), image.size());
  EXPECT_TRUE(std::equal(image.begin(), image.end(), outcome.installed.begin()));
  EXPECT_EQ(outcome.progress.back(), 101);
  EXPECT_EQ(mouse->PostUpdateCommands(), 1);

  // sysfs shows the mouse back in application mode, on the node numbers its
  // first interfaces had, with the new version.
  machine->Sync();
  EXPECT_THAT(MouseNodes(), ElementsAre("hidraw1", "hidraw3"));
  const std::optional<NodeInfo> info = backend.ReadNodeInfo("hidraw3");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->attributes.productId, kApp);
  EXPECT_EQ(info->attributes.versionNumber, 0x0302);
}

// The mouse drops off the bus in the middle of the transfer: its node answers
// ENODEV from then on, which is not worth a retry, and the flow gives up on
// the block after five tries with its own text.
TEST_F(SimulatedMachineTest, DeviceGoneMidTransferEndsWithTheFlowsFailureText) {
  sim::MouseSettings settings = Healthy();
  settings.faults = {MakeFault(report::kCommandBlock, sim::Fault::Action::kVanish, 100, 1)};
  Plug(settings);
  const AttemptOutcome outcome = RunAttempt(*platform, clock, *mouse);

  EXPECT_EQ(outcome.statuses.back(), status::kSendBlockFailed);
  std::vector<FuseHidrawDevices::Transfer> gone;
  for (const auto& t : devices->Transfers()) {
    if (t.result < 0) gone.push_back(t);
  }
  ASSERT_EQ(gone.size(), 5u) << "one send per try of the block, none retried by the link";
  for (const auto& t : gone) {
    EXPECT_EQ(t.result, -ENODEV);
    EXPECT_EQ(t.direction, Direction::kSet);
    EXPECT_EQ(t.command, report::kCommandBlock);
  }
  EXPECT_EQ(devices->Transfers().back().result, -ENODEV) << "nothing was read after the mouse left";
  // Each try: the block command's 30 ms, then the flow's 70 ms.
  const std::vector<Milliseconds> tail(outcome.pauses.end() - 10, outcome.pauses.end());
  EXPECT_EQ(tail, (std::vector<Milliseconds>{30ms, 70ms, 30ms, 70ms, 30ms, 70ms, 30ms, 70ms, 30ms, 70ms}));
  // The mouse's node went with it; only the decoys are left.
  machine->Sync();
  EXPECT_THAT(MouseNodes(), IsEmpty());
  EXPECT_THAT(backend.Enumerate(), ElementsAre(Dev("hidraw0"), Dev("hidraw2")));
}

}  // namespace
}  // namespace quelvar::hidraw
