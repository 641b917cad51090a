// The backend's real system calls with the simulated mouse behind the nodes:
// HIDIOCSFEATURE and HIDIOCGFEATURE go to hidraw nodes that a FUSE daemon in
// this process serves from the simulated mouse, with a made-up sysfs beside
// them that follows the mouse as it re-enumerates. Errors injected into the
// ioctls, the device link's retries on them, and whole updates through the
// backend against the same updates without it.
#include <fcntl.h>
#include <linux/hidraw.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "build_settings.h"
#include "device/device_link.h"
#include "device/linux/hidraw_errors.h"
#include "device/linux/hidraw_platform.h"
#include "image/embedded_resource.h"
#include "protocol/commands.h"
#include "protocol/report_layout.h"
#include "sim/simulated_mouse.h"
#include "tests/linux/hidraw_fuse_fixtures.h"
#include "tests/linux/simulated_machine.h"
#include "tests/linux/transfer_errno_cases.h"
#include "tests/support/event_log.h"
#include "update/updater.h"

namespace quelvar::hidraw {
namespace {

using namespace std::chrono_literals;
using test::FuseHidrawDevices;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Direction = FuseHidrawDevices::Direction;
using Injection = FuseHidrawDevices::Injection;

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
