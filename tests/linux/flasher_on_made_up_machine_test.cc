// quelvar-flash run as a program over the FUSE-served machine (built only
// when the build has the flasher): it reaches the mouse's nodes through the
// hidraw backend, lists them, says what keeps it from them, and never lets a
// node stand in for a closed standard descriptor.
#include <signal.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "device/linux/access_check.h"
#include "device/linux/hidraw_platform.h"
#include "protocol/report_layout.h"
#include "tests/linux/hidraw_fuse_fixtures.h"
#include "tests/support/program_run.h"

namespace quelvar::hidraw {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::FuseHidrawDevices;
using test::ProgramRun;
using test::RunOptions;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Direction = FuseHidrawDevices::Direction;
using Injection = FuseHidrawDevices::Injection;

// quelvar-flash as a user runs it, with no options, over this test's machine
// (the test program takes the roots as its first two arguments): what it
// printed and how it exited.
ProgramRun RunFlasher(const HidrawRoots& roots, const std::vector<std::string>& args = {},
                      const RunOptions& options = {}) {
  std::vector<std::string> arguments{roots.sysfs.string(), roots.dev.string()};
  arguments.insert(arguments.end(), args.begin(), args.end());
  return test::RunProgram(QUELVAR_FLASH_ON_MADE_UP_MACHINE, arguments, options);
}

// Started with standard input, output or error closed, the flasher must not
// let the mouse's node take that number: its status line, or the notice a
// Ctrl-C prints while it writes to the mouse, would be written into the node,
// and on a real hidraw node a write() is an output report sent to the mouse.
// Each run is stopped once the mouse has been asked to restart (the made-up
// mouse never does): by then both lines have been written.
TEST_F(HandMadeNodeTest, FlasherStartedWithAStandardDescriptorClosedSendsTheMouseOnlyFeatureReports) {
  Add({.name = "hidraw0", .attributes = {kVendor, kApp, 0x0301}});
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
    RunOptions start;
    start.closedDescriptor = closed;
    start.whileRunning = [&](pid_t pid) {
      flasher = pid;
      // The restart request and its reply went through; the flasher now
      // waits seconds for a bootloader that never comes.
      for (int wait = 0; devices->Transfers().size() < transfersBefore + 2 && wait < 10000; ++wait) std::this_thread::sleep_for(1ms);
      std::this_thread::sleep_for(200ms);
      ::kill(pid, SIGKILL);
    };
    const ProgramRun run = RunFlasher(Roots(), {}, start);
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

  const ProgramRun run = RunFlasher(Roots());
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

  ProgramRun run = RunFlasher(Roots(), {"--list"});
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

  run = RunFlasher(Roots(), {"--list", "--json"});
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
  const ProgramRun run = RunFlasher(Roots(), {"--list"});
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
  const HidrawRoots roots{dir.Path() / "sys", dir.Path() / "dev"};
  const std::optional<std::string> problem = HidrawSupportProblem(roots);
  ASSERT_TRUE(problem);
  ProgramRun run = RunFlasher(roots);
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
    run = RunFlasher(roots, c.args);
    EXPECT_EQ(run.exitCode, 2) << c.args.front();
    EXPECT_EQ(run.err, "quelvar-flash: " + *problem + "\n");
    EXPECT_EQ(run.out, c.result);
  }
}

}  // namespace
}  // namespace quelvar::hidraw
