// The kernel test bed's cases, checked on what the guest reported (run-bed.sh
// splits the report into one file per case). Each case ran in the guest with
// the real quelvar-flash on the real hidraw stack against the gadget mouse; a
// failing case prints the whole report of its case: the programs' output, the
// gadget's log and the guest's dmesg.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <variant>
#include <vector>

#include "base/clock.h"
#include "build_settings.h"
#include "device/device_link.h"
#include "image/block_buffer.h"
#include "image/embedded_resource.h"
#include "image/sha256.h"
#include "recording/recording_reader.h"
#include "sim/scenario.h"
#include "sim/simulated_mouse.h"
#include "tests/kernel/guest_report.h"
#include "tests/support/bed_report.h"
#include "tests/support/program_run.h"
#include "tests/support/status_view.h"
#include "update/updater.h"

namespace quelvar {
namespace {

namespace fs = std::filesystem;

const fs::path kResults = QUELVAR_BED_RESULTS;
const fs::path kScenarios = QUELVAR_BED_SCENARIOS;
constexpr const char* kSuccess = "Firmware update successful! Your mouse firmware is now: version 3.02";

using ::testing::StartsWith;
using test::CaseReport;
using test::GuestRun;
using test::Lines;
using test::ParseCaseReport;
using test::ReadFile;

// A device the host enumerated, from dmesg: the line that gave it its
// number and the line with its IDs, e.g.
//   [   82.666542] usb 1-1: new high-speed USB device number 7 using dummy_hcd
//   [   82.854834] usb 1-1: New USB device found, idVendor=4f51, idProduct=1981, bcdDevice= 1.00
struct Enumeration {
  std::string port;  // "1-1"
  std::string productId;
  std::string bcdDevice;  // "1.00"
  std::string numberLine;
  std::string foundLine;
};

std::vector<Enumeration> Enumerations(const std::vector<std::string>& dmesg) {
  static const std::regex numbered(R"(.*usb (\S+): new .*USB device number \d+ using .*)");
  static const std::regex found(
      R"(.*usb (\S+): New USB device found, idVendor=[0-9a-f]{4}, idProduct=([0-9a-f]{4}), bcdDevice=\s*([\d.]+).*)");
  std::map<std::string, std::string> lastNumberLine;
  std::vector<Enumeration> enumerations;
  for (const std::string& line : dmesg) {
    std::smatch m;
    if (std::regex_match(line, m, numbered)) {
      lastNumberLine[m[1].str()] = line;
    } else if (std::regex_match(line, m, found)) {
      enumerations.push_back({m[1].str(), m[2].str(), m[3].str(), lastNumberLine[m[1].str()], line});
    }
  }
  return enumerations;
}

// The SHA-256 quelvar-flash --version printed in the guest.
std::string EmbeddedImageSha256() {
  const std::optional<std::string> bed = ReadFile(kResults / "bed.txt");
  static const std::regex sha(R"(Firmware SHA-256: ([0-9a-f]{64}))");
  std::smatch m;
  if (bed && std::regex_search(*bed, m, sha)) return m[1].str();
  return "(not reported)";
}

// The image this build embeds (this test program carries the same one as the
// guest's quelvar-flash), and what a mouse keeps of it once installed: whole
// 1024-byte blocks, the last one zero-filled, as the flow sends them.
struct BuildImage {
  std::int32_t blocks = 0;
  std::string sha256;           // of the image as embedded
  std::string installedSha256;  // of its blocks, zero-filled
};

const BuildImage& TheBuildImage() {
  static const BuildImage image = [] {
    BuildImage made;
    const std::optional<std::span<const std::uint8_t>> embedded = FindEmbeddedFirmware();
    if (!embedded) return made;
    auto blocks = std::make_unique<BlockArray>();
    const std::optional<std::int32_t> count = FillBlocks(*embedded, *blocks);
    if (!count) return made;
    made.blocks = *count;
    made.sha256 = HexDigest(Sha256(*embedded));
    const std::span<const std::uint8_t> installed(blocks->front().data(), kBlockSize * static_cast<std::size_t>(*count));
    made.installedSha256 = HexDigest(Sha256(installed));
    return made;
  }();
  return image;
}

// The SHA-256 the gadget's image of a complete update must have.
std::string InstalledImageSha256() { return TheBuildImage().installedSha256; }

// The pauses a flow made: how many, and their sum.
struct PauseTotal {
  long long count = 0;
  Milliseconds sum{0};
  bool operator==(const PauseTotal&) const = default;
};

std::ostream& operator<<(std::ostream& out, const PauseTotal& total) {
  return out << total.count << " pauses of " << total.sum.count() << " ms in all";
}

// The update run on the in-memory face of the same scenario file, on virtual
// time: the pauses its schedule makes, exactly.
std::optional<PauseTotal> InMemoryPauses(const std::string& scenarioFile) {
  sim::ScenarioResult loaded =
      sim::LoadScenarioFile((kScenarios / scenarioFile).string(), build::kVendorId, build::kBootloaderGuard);
  if (const auto* error = std::get_if<sim::ScenarioError>(&loaded)) {
    ADD_FAILURE() << scenarioFile << ": " << error->message;
    return std::nullopt;
  }
  VirtualClock clock;
  sim::SimulatedMouse mouse(clock, std::get<sim::Scenario>(loaded).mouse);
  DeviceLink link(mouse, clock, build::kVendorId);
  test::StatusView view;
  {
    Updater updater(link, clock, build::kBootloaderGuard, view, [] { return FindEmbeddedFirmware(); });
    updater.OnBnClickedUpdate();
    updater.WaitForAttempt();
  }
  PauseTotal total;
  for (const Milliseconds pause : clock.Pauses()) {
    ++total.count;
    total.sum += pause;
  }
  return total;
}

// A figure line "figure: LABEL N echo exchanges (...): median X ms, ..."
// of a program's output: the median.
std::optional<double> MedianOf(const std::vector<std::string>& output, const std::string& label) {
  static const std::regex line(R"(figure: (.+) \d+ echo exchanges .*: median ([\d.]+) ms, .*)");
  for (const std::string& l : output) {
    std::smatch m;
    if (std::regex_match(l, m, line) && m[1].str() == label) return std::stod(m[2].str());
  }
  return std::nullopt;
}

class KernelBed : public test::BedCaseTest {
 protected:
  KernelBed() : BedCaseTest(kResults, "kernel.bed") {}

  // Loads the case's report.
  bool Load(const std::string& name) {
    const std::optional<std::string> text = LoadReport(name);
    if (text) report_ = ParseCaseReport(*text);
    return text.has_value();
  }

  CaseReport report_;
};

TEST_F(KernelBed, CompleteUpdateFromApplicationMode) {
  if (!Load("complete-update")) return;
  ASSERT_EQ(report_.runs.size(), 1u);
  const GuestRun& run = report_.runs[0];
  EXPECT_EQ(run.exitStatus, 0);
  // The version before comes from bcdDevice on the USB device in sysfs.
  EXPECT_TRUE(run.Says("Mouse firmware current version 3.01"));
  EXPECT_EQ(run.Status(), kSuccess);
  // The guest's quelvar-flash carries this build's image, and the mouse keeps
  // it in whole blocks: the image the gadget received is the embedded one,
  // byte for byte, zero-filled to the end of its last block.
  const BuildImage& image = TheBuildImage();
  ASSERT_GT(image.blocks, 0) << "this test program carries no firmware image";
  EXPECT_EQ(EmbeddedImageSha256(), image.sha256);
  EXPECT_EQ(report_.imageSha256, image.installedSha256);
  const std::string final = "final: mode application, version 0x0302, post-update commands 1, image " +
                            std::to_string(image.blocks * kBlockSize) + " bytes,";
  EXPECT_TRUE(report_.GadgetSays(final)) << final;
  // The host saw the mouse re-enumerate twice with the IDs the model gave.
  int bootloader = 0;
  int application302 = 0;
  for (const std::string& line : report_.dmesg) {
    if (line.find("idProduct=1981, bcdDevice= 1.00") != std::string::npos) ++bootloader;
    if (line.find("idProduct=1982, bcdDevice= 3.02") != std::string::npos) ++application302;
  }
  EXPECT_EQ(bootloader, 1);
  EXPECT_EQ(application302, 1);
}

TEST_F(KernelBed, PostUpdateCommandReachesTheGadgetWithItsBytes) {
  if (!Load("complete-update")) return;
  // Report 0xA1 of 64 bytes: the ID, command 0x13, 62 zero bytes.
  std::string expected = "set report a1 13";
  for (int i = 0; i < 62; ++i) expected += " 00";
  int seen = 0;
  for (const std::string& line : report_.gadget) {
    if (line.find("set report a1") == std::string::npos) continue;
    ++seen;
    EXPECT_EQ(line.substr(line.find("set report")), expected);
  }
  EXPECT_EQ(seen, 1);
  EXPECT_TRUE(report_.GadgetSays("post-update commands 1,"));
}

TEST_F(KernelBed, MouseInItsBootloaderIsFoundAtTheFifthTryAndFlashed) {
  if (!Load("bootloader-start")) return;
  ASSERT_EQ(report_.runs.size(), 1u);
  const GuestRun& run = report_.runs[0];
  EXPECT_EQ(run.exitStatus, 0);
  EXPECT_EQ(run.Status(), kSuccess);
  EXPECT_FALSE(run.Says("Mouse firmware current version 3.01"));
  // Four application-mode tries, each opening the bootloader's node and
  // passing over it, with pauses of 0.5, 1.0 and 1.5 s after the last three;
  // the fifth try looks for the bootloader and keeps it: five opens, then the
  // first request, after 3.0 s of pauses.
  const std::vector<GuestRun::TraceLine> trace = run.Trace("");
  std::size_t opens = 0;
  std::optional<double> firstRequest;
  for (const auto& line : trace) {
    if (line.text.starts_with("open ")) {
      EXPECT_NE(line.text.find("product 0x1981"), std::string::npos) << line.text;
      ++opens;
    } else {
      firstRequest = line.time;
      break;
    }
  }
  EXPECT_EQ(opens, 5u);
  ASSERT_TRUE(firstRequest.has_value());
  EXPECT_GE(*firstRequest, 3.0);
  EXPECT_EQ(report_.imageSha256, InstalledImageSha256());
}

TEST_F(KernelBed, StalledBlockReplyIsRecoveredByTheFlow) {
  if (!Load("stalled-block")) return;
  ASSERT_EQ(report_.runs.size(), 1u);
  const GuestRun& run = report_.runs[0];
  EXPECT_EQ(run.exitStatus, 0);
  EXPECT_EQ(run.Status(), kSuccess);
  // The twentieth block (number 71): its reply stalled twice. A stall reads
  // EPIPE, not transient (31): the link does not read again, the flow sends
  // the block again.
  const std::vector<GuestRun::TraceLine> block = run.Trace("block (0x06) 71 ");
  std::vector<std::string> texts;
  for (const auto& line : block) texts.push_back(line.text);
  const std::vector<std::string> expected = {
      "set   A0 block (0x06) 71  ok", "get   A0 block (0x06) 71  error 31",
      "set   A0 block (0x06) 71  ok", "get   A0 block (0x06) 71  error 31",
      "set   A0 block (0x06) 71  ok", "get   A0 block (0x06) 71  status 1"};
  EXPECT_EQ(texts, expected);
  EXPECT_TRUE(report_.GadgetSays("stalled"));
  EXPECT_EQ(report_.imageSha256, InstalledImageSha256());
}

TEST_F(KernelBed, SilentBlockReplyIsRecoveredByTheLink) {
  if (!Load("silent-block")) return;
  ASSERT_EQ(report_.runs.size(), 1u);
  const GuestRun& run = report_.runs[0];
  EXPECT_EQ(run.exitStatus, 0);
  EXPECT_EQ(run.Status(), kSuccess);
  // The thirtieth block (number 81): the host gave up after its control
  // timeout, ETIMEDOUT, transient (21): the link read again, without sending
  // the block again, and the reply was still there.
  const std::vector<GuestRun::TraceLine> block = run.Trace("block (0x06) 81 ");
  std::vector<std::string> texts;
  for (const auto& line : block) texts.push_back(line.text);
  const std::vector<std::string> expected = {"set   A0 block (0x06) 81  ok", "get   A0 block (0x06) 81  error 21",
                                             "get   A0 block (0x06) 81  status 1"};
  ASSERT_EQ(texts, expected);
  // The kernel's timeout for a control request is 5 s.
  EXPECT_GE(block[1].time - block[0].time, 4.5);
  EXPECT_TRUE(report_.GadgetSays("no answer"));
  EXPECT_EQ(report_.imageSha256, InstalledImageSha256());
}

// The mouse leaves the bus on the 50th block (number 101): the gadget takes
// the block's SET_REPORT (FunctionFS answers its data stage before the model
// sees it) and leaves on it, so the send reads ok and the reply's GET_REPORT
// fails as the device goes: error 31, what the backend makes of EPIPE, ENODEV
// and ESHUTDOWN, none of which the link retries. The flow sends the block four
// more times, each failing at once (the node is gone), and gives up. The
// mouse comes back in its bootloader, and the host hands it the node name its
// bootloader had before the unplug, /dev/hidraw0 (the guest has no other HID
// device): a second run finds it there and completes the update.
TEST_F(KernelBed, UnpluggedMidTransferThenCompletedByASecondRun) {
  if (!Load("unplug")) return;
  ASSERT_EQ(report_.runs.size(), 2u);
  const GuestRun& first = report_.runs[0];
  EXPECT_EQ(first.exitStatus, 1);
  EXPECT_EQ(first.Status(), "send block data request failed");
  std::vector<std::string> left;
  for (const auto& line : first.Trace("block (0x06) 101 ")) left.push_back(line.text);
  const std::vector<std::string> expected = {
      "set   A0 block (0x06) 101  ok",       "get   A0 block (0x06) 101  error 31",
      "set   A0 block (0x06) 101  error 31", "set   A0 block (0x06) 101  error 31",
      "set   A0 block (0x06) 101  error 31", "set   A0 block (0x06) 101  error 31"};
  EXPECT_EQ(left, expected);
  // Nothing went to the mouse after the last try of that block.
  const std::vector<GuestRun::TraceLine> firstTrace = first.Trace("");
  ASSERT_FALSE(firstTrace.empty());
  EXPECT_EQ(firstTrace.back().text, "set   A0 block (0x06) 101  error 31");
  EXPECT_TRUE(report_.GadgetSays("the mouse leaves the bus"));

  // The node of the bootloader the first run wrote to, and the one the second
  // run opened first.
  static const std::regex open(R"(open  (\S+)  vendor 0x4F51 product (0x\d{4}) version (0x\d{4}))");
  std::vector<std::string> firstOpens;
  for (const auto& line : first.Trace("open ")) {
    std::smatch m;
    if (std::regex_match(line.text, m, open)) firstOpens.push_back(m[1].str() + " " + m[2].str());
  }
  ASSERT_FALSE(firstOpens.empty());
  EXPECT_EQ(firstOpens.back(), "/dev/hidraw0 0x1981");

  // The second run finds the mouse in its bootloader and completes: never a bricked mouse.
  const GuestRun& second = report_.runs[1];
  EXPECT_EQ(second.exitStatus, 0);
  EXPECT_EQ(second.Status(), kSuccess);
  EXPECT_FALSE(second.Says("Mouse firmware current version 3.01"));
  const std::vector<GuestRun::TraceLine> opens = second.Trace("open ");
  ASSERT_FALSE(opens.empty());
  std::smatch m;
  ASSERT_TRUE(std::regex_match(opens.front().text, m, open)) << opens.front().text;
  EXPECT_EQ(m[1].str() + " " + m[2].str(), "/dev/hidraw0 0x1981");
  EXPECT_EQ(report_.imageSha256, InstalledImageSha256());

  // The host's side: the bootloader enumerated, left ("USB disconnect" with
  // its device number) and came back under a new number, given hidraw0 again.
  static const std::regex numbered(R"(.*usb 1-1: new .*USB device number (\d+) using .*)");
  static const std::regex disconnect(R"(.*usb 1-1: USB disconnect, device number (\d+))");
  static const std::regex bootloaderNode(R"(.*hid-generic 0003:4F51:1981\.[0-9A-F]+: hiddev\d+,(hidraw\d+): .*)");
  std::vector<std::string> events;
  std::string number;
  for (const std::string& line : report_.dmesg) {
    if (std::regex_match(line, m, numbered)) {
      number = m[1].str();
    } else if (std::regex_match(line, m, disconnect)) {
      events.push_back("disconnect " + m[1].str());
    } else if (std::regex_match(line, m, bootloaderNode)) {
      events.push_back("bootloader " + number + " at " + m[1].str());
    }
  }
  // The application (number n), the bootloader (n + 1) left mid-transfer, the
  // bootloader again (n + 2), flashed, the new firmware (n + 3).
  ASSERT_GE(events.size(), 5u);
  const int n = std::stoi(events[0].substr(events[0].find(' ') + 1));
  const std::vector<std::string> expectedEvents = {
      "disconnect " + std::to_string(n),
      "bootloader " + std::to_string(n + 1) + " at hidraw0",
      "disconnect " + std::to_string(n + 1),
      "bootloader " + std::to_string(n + 2) + " at hidraw0",
      "disconnect " + std::to_string(n + 2),
      "disconnect " + std::to_string(n + 3)};
  EXPECT_EQ(events, expectedEvents);
}

// Two devices of ours on two controllers: a mouse in its bootloader at 1-1
// that never comes back after complete, and a mute mouse (our IDs and update
// collection, every feature report stalled) in application mode at 2.50 at
// 2-1. The Linux window's attempt takes the first mouse found, the mute one,
// and follows it: its restart request fails and the other mouse's bootloader
// is never written, where once it was flashed and the mute mouse's 2.50 was
// reported as the new firmware.
TEST_F(KernelBed, AttemptFollowsTheFirstMouseFoundAndNeverWritesAnothersBootloader) {
  if (!Load("mute-mouse")) return;
  ASSERT_EQ(report_.runs.size(), 1u);
  const GuestRun& run = report_.runs[0];
  EXPECT_EQ(run.exitStatus, 1);
  EXPECT_TRUE(run.Says("Mouse firmware current version 2.50"));
  EXPECT_EQ(run.Status(), "send bldr request failed");
  EXPECT_EQ(report_.FinalOf("mouse 1"),
            "final: mode bootloader, version 0x0301, post-update commands 0, image 0 bytes, feature requests 0");
  EXPECT_EQ(report_.imageSha256, "none");
  // The restart request, four tries, each stalled.
  EXPECT_EQ(report_.FinalOf("decoy 1"), "final: feature requests 4, all stalled");
}

// The same machine, the mouse chosen by its port: the bootloader at 1-1 is
// flashed and never comes back, and the mute mouse is not taken for it.
TEST_F(KernelBed, ChosenMouseThatNeverComesBackIsNotReplacedByTheMuteOne) {
  if (!Load("mute-mouse-device")) return;
  ASSERT_EQ(report_.runs.size(), 1u);
  const GuestRun& run = report_.runs[0];
  EXPECT_EQ(run.exitStatus, 1);
  EXPECT_EQ(run.Status(), "Update failed, try again");
  EXPECT_FALSE(run.Says("Mouse firmware current version 2.50"));
  EXPECT_EQ(report_.imageSha256, InstalledImageSha256());
  EXPECT_EQ(report_.FinalOf("decoy 1"), "final: feature requests 0, all stalled");
}

// Two healthy mice at 1-1 (3.01) and 2-1 (2.50). The list shows both with
// their places; a run that names neither updates none; the mouse at 1-1,
// chosen, is updated and reported on, the other one gets no request, though
// the restarted mouse enumerates behind it.
TEST_F(KernelBed, OfTwoMiceTheChosenOneIsUpdatedAndTheOtherLeftAlone) {
  if (!Load("two-mice")) return;
  ASSERT_EQ(report_.runs.size(), 3u);
  const GuestRun& list = report_.runs[0];
  EXPECT_EQ(list.exitStatus, 0);
  EXPECT_TRUE(list.LineStartingWith("application mode, version 3.01, at 1-1: /dev/hidraw"));
  EXPECT_TRUE(list.LineStartingWith("application mode, version 2.50, at 2-1: /dev/hidraw"));
  const GuestRun& unchosen = report_.runs[1];
  EXPECT_EQ(unchosen.exitStatus, 2);
  EXPECT_TRUE(unchosen.Says(
      "quelvar-flash: 2 mice found; choose one with --device LOCATION, or update each in turn with --all"));
  EXPECT_TRUE(unchosen.LineStartingWith("application mode, version 2.50, at 2-1: /dev/hidraw"));
  const GuestRun& chosen = report_.runs[2];
  EXPECT_EQ(chosen.exitStatus, 0);
  EXPECT_TRUE(chosen.Says("Mouse firmware current version 3.01"));
  EXPECT_EQ(chosen.Status(), kSuccess);
  EXPECT_EQ(report_.imageSha256, InstalledImageSha256());
  EXPECT_THAT(report_.FinalOf("mouse 1"),
              StartsWith("final: mode application, version 0x0302, post-update commands 1,"));
  EXPECT_EQ(report_.FinalOf("mouse 2"),
            "final: mode application, version 0x0250, post-update commands 0, image 0 bytes, feature requests 0");
  EXPECT_EQ(report_.otherImagesSha256[2], "none");
}

// --all: both mice, one after the other, each with its own result; each
// mouse's bootloader and new firmware enumerate at its own port.
TEST_F(KernelBed, AllMiceAreUpdatedInTurnEachAtItsOwnPort) {
  if (!Load("two-mice-all")) return;
  ASSERT_EQ(report_.runs.size(), 1u);
  const GuestRun& run = report_.runs[0];
  EXPECT_EQ(run.exitStatus, 0);
  EXPECT_EQ(run.Status(), "2 of 2 mice updated");
  std::map<std::string, std::vector<std::string>> parts = run.PartsPerMouse();
  EXPECT_EQ(parts.size(), 2u);
  EXPECT_THAT(parts["1-1"], ::testing::Contains("Mouse firmware current version 3.01"));
  EXPECT_EQ(GuestRun::StatusOf(parts["1-1"]), kSuccess);
  EXPECT_THAT(parts["2-1"], ::testing::Contains("Mouse firmware current version 2.50"));
  EXPECT_EQ(GuestRun::StatusOf(parts["2-1"]),
            "Firmware update successful! Your mouse firmware is now: version 2.51");
  EXPECT_EQ(report_.imageSha256, InstalledImageSha256());
  EXPECT_EQ(report_.otherImagesSha256[2], InstalledImageSha256());
  EXPECT_THAT(report_.FinalOf("mouse 1"),
              StartsWith("final: mode application, version 0x0302, post-update commands 1,"));
  EXPECT_THAT(report_.FinalOf("mouse 2"),
              StartsWith("final: mode application, version 0x0251, post-update commands 1,"));

  // After the two mice in application mode: at each port its bootloader,
  // then its new firmware.
  std::map<std::string, std::vector<std::string>> seen;
  for (const Enumeration& e : Enumerations(report_.dmesg)) {
    seen[e.port].push_back(e.productId + " " + e.bcdDevice);
    if (e.productId == "1981") {
      std::cout << "bootloader at " << e.port << ":\n  " << e.numberLine << "\n  " << e.foundLine << "\n";
    }
  }
  EXPECT_EQ(seen["1-1"], (std::vector<std::string>{"1982 3.01", "1981 1.00", "1982 3.02"}));
  EXPECT_EQ(seen["2-1"], (std::vector<std::string>{"1982 2.50", "1981 1.00", "1982 2.51"}));
  EXPECT_EQ(seen.size(), 2u);
}

// A scenario with more devices than the machine has controllers: the gadget
// says why and ends before anything is on the bus.
TEST_F(KernelBed, GadgetRefusesAScenarioTheMachineCannotShow) {
  if (!Load("too-many-devices")) return;
  EXPECT_TRUE(report_.runs.empty());
  EXPECT_EQ(report_.gadgetExit, 1);
  EXPECT_TRUE(report_.GadgetSays(
      "quelvar-gadget-mouse: cannot present the scenario: the scenario puts 6 devices on the bus (6 mice), each on a "
      "USB device controller of its own, and the machine has 5 controllers (dummy_udc.0, dummy_udc.1, dummy_udc.2, "
      "dummy_udc.3, dummy_udc.4); dummy_hcd makes more with num=6"));
  for (const std::string& line : report_.dmesg) {
    EXPECT_EQ(line.find("New USB device found"), std::string::npos) << line;
  }
}

// The runs made with --record (flash-record in cases.txt): each recording came
// back from the guest whole, ends as the run in the guest ended, and replays
// on this machine's quelvar-flash, on virtual time, through the same
// exchanges to the same end. The real stack's recordings are the ones
// tests/recordings/ keeps (tools/refresh-recordings copies them there).
struct RecordedRun {
  const char* caseName;
  std::size_t run;  // from 0, in the case's order
  const char* file;
};

const RecordedRun kRecordedRuns[] = {
    {"complete-update", 0, "complete-update.jsonl"},
    {"stalled-block", 0, "stalled-block.jsonl"},
    {"silent-block", 0, "silent-block.jsonl"},
    {"unplug", 0, "unplug-1.jsonl"},
    {"unplug", 1, "unplug-2.jsonl"},
};

void PrintTo(const RecordedRun& recorded, std::ostream* out) {
  *out << recorded.file << " (case " << recorded.caseName << ", run " << recorded.run + 1 << ")";
}

// The exchanges a run's trace shows, without their times and handles.
std::vector<std::string> TraceTexts(const GuestRun& run) {
  std::vector<std::string> texts;
  for (const auto& line : run.Trace("")) texts.push_back(line.text);
  return texts;
}

class KernelBedRecording : public KernelBed, public ::testing::WithParamInterface<RecordedRun> {};

TEST_P(KernelBedRecording, CameBackAndReplaysOnTheHostAsItRan) {
  const RecordedRun& recorded = GetParam();
  if (!Load(recorded.caseName)) return;
  ASSERT_GT(report_.runs.size(), recorded.run);
  const GuestRun& run = report_.runs[recorded.run];
  EXPECT_TRUE(run.Says(GuestRun::kRecordedTo + std::string("/tmp/") + recorded.file)) << run.command;

  const fs::path path = kResults / "recordings" / recorded.file;
  ASSERT_TRUE(fs::exists(path)) << "the recording did not come back from the guest: " << path;
  const recording::RecordingResult loaded = recording::LoadRecordingFile(path.string());
  if (const auto* error = std::get_if<recording::RecordingError>(&loaded)) FAIL() << error->message;
  const recording::Recording& file = std::get<recording::Recording>(loaded);
  EXPECT_EQ(file.header.platform, "linux-hidraw");
  EXPECT_EQ(file.header.imageSha256, TheBuildImage().sha256);
  ASSERT_TRUE(file.ending.has_value()) << "the recording holds no end line";
  EXPECT_EQ(file.ending->exitStatus, run.exitStatus);
  EXPECT_EQ(file.ending->status, run.Status());

  // The replay on this machine: the exchanges the guest's run traced, in the
  // same order, and its end.
  const test::ProgramRun replay = test::RunProgram(QUELVAR_FLASH_PROGRAM, {"--replay", path.string(), "--trace"});
  EXPECT_EQ(replay.exitCode, run.exitStatus) << replay.out << replay.err;
  EXPECT_EQ(replay.err.find("parted from the recording"), std::string::npos) << replay.err;
  const GuestRun replayed{"quelvar-flash --replay", Lines(replay.out), replay.exitCode};
  EXPECT_EQ(replayed.Status(), run.Status());
  EXPECT_EQ(TraceTexts(replayed), TraceTexts(run));
  EXPECT_FALSE(TraceTexts(run).empty());
}

INSTANTIATE_TEST_SUITE_P(Runs, KernelBedRecording, ::testing::ValuesIn(kRecordedRuns),
                         [](const ::testing::TestParamInfo<RecordedRun>& info) {
                           std::string name = fs::path(info.param.file).stem().string();
                           for (char& c : name) {
                             if (c == '-') c = '_';
                           }
                           return name;
                         });

// The figures are printed for README; a test does not judge speed. What it
// holds: the update succeeded, and the pauses the probe's clock made are the
// schedule's exactly, as the same flow on the in-memory face of the same
// scenario makes them: as many, and as long in all. Every pause of the flow
// goes through the clock, so a pause the flow on the real stack made beyond
// its schedule (a retry after an error the bus gave, a busy reply polled, a
// poll more for a mouse slower back than its model) shows here, as do pauses
// the clock lost. The model comes back 1.2 s (bootloader) and 2.5 s
// (application) after the request that restarts it; the next poll after
// either is 0.6 s later, while the host takes 0.2-0.5 s to show the new node.
//
// Printed beside them, to tell what is ours from what is the emulated bus's:
// the wall time against the pauses plus one bare round trip of the stack
// (the round-trip case's bare exchanges, the same kernel and bus) for each
// block.
TEST_F(KernelBed, FiguresOfACompleteUpdate) {
  if (!Load("figures")) return;
  ASSERT_EQ(report_.runs.size(), 1u);
  const GuestRun& run = report_.runs[0];
  EXPECT_EQ(run.exitStatus, 0);
  static const std::regex figure(
      R"(figure: update wall ([\d.]+) s, scheduled pauses ([\d.]+) s in (\d+) pauses, slept ([\d.]+) s beyond them, ratio [\d.]+)");
  std::optional<std::string> line = run.LineStartingWith("figure: update wall ");
  ASSERT_TRUE(line.has_value());
  std::smatch m;
  ASSERT_TRUE(std::regex_match(*line, m, figure)) << *line;
  std::cout << *line << "\n";
  const double wall = std::stod(m[1].str());
  const double paused = std::stod(m[2].str());
  const PauseTotal guest{std::stoll(m[3].str()), Milliseconds{std::llround(paused * 1000)}};
  const std::optional<PauseTotal> inMemory = InMemoryPauses("complete-update.json");
  ASSERT_TRUE(inMemory.has_value());
  EXPECT_EQ(guest, *inMemory) << "the guest's flow made other pauses than the schedule of the same scenario in memory";

  const std::optional<std::string> roundTrip = ReadFile(kResults / "round-trip.txt");
  const CaseReport roundTripReport = roundTrip ? ParseCaseReport(*roundTrip) : CaseReport{};
  std::optional<double> bare;
  for (const GuestRun& r : roundTripReport.runs) {
    if (!bare) bare = MedianOf(r.output, "bare roundtrip");
  }
  if (bare) {
    const std::int32_t blocks = TheBuildImage().blocks;
    const double expected = paused + blocks * *bare / 1000.0;
    std::printf("figure: update wall %.3f s against pauses %.3f s + %d bare round trips of %.2f ms = %.3f s: %.3f\n",
                wall, paused, blocks, *bare, expected, wall / expected);
  }
}

// The device link's round trip against the stack's own, exchange for
// exchange the same (1041-byte echo reports, each probe given back, the two
// kinds in turns); the ratio is printed (the target is at most 1.05), not
// judged.
TEST_F(KernelBed, FiguresOfOneFeatureReportExchange) {
  if (!Load("round-trip")) return;
  ASSERT_EQ(report_.runs.size(), 1u);
  std::optional<double> link;
  std::optional<double> bare;
  for (const GuestRun& run : report_.runs) {
    EXPECT_EQ(run.exitStatus, 0) << run.command;
    for (const std::string& line : run.output) {
      if (line.starts_with("figure: ")) std::cout << line << "\n";
    }
    if (!link) link = MedianOf(run.output, "roundtrip");
    if (!bare) bare = MedianOf(run.output, "bare roundtrip");
  }
  ASSERT_TRUE(link.has_value());
  ASSERT_TRUE(bare.has_value());
  std::printf("figure: round trip through the device link / bare: %.2f ms / %.2f ms = %.3f (target <= 1.05)\n", *link,
              *bare, *link / *bare);
}

}  // namespace
}  // namespace quelvar
