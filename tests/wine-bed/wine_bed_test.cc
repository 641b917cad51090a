// The wine test bed's cases, checked on what the guest reported (run-bed.sh
// splits the report into one file per case and unpacks the files the guest
// wrote). Each case ran the shipped 32-bit Windows program under wine in the
// guest, clicked with the X server's pointer, over the guest kernel's USB HID
// stack to the gadget mouse; a failing case prints the whole report of its
// case: what the window showed, the gadget's log, the program's output and
// the guest's dmesg.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <iostream>
#include <iterator>
#include <map>
#include <optional>
#include <ostream>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/bed_report.h"

namespace quelvar {
namespace {

namespace fs = std::filesystem;

const fs::path kResults = QUELVAR_BED_RESULTS;
const fs::path kFirmwareImage = QUELVAR_FIRMWARE_IMAGE_FILE;
constexpr const char* kVersionLine = "Mouse firmware current version 3.01";
constexpr const char* kSuccess = "Firmware update successful! Your mouse firmware is now: version 3.02";
constexpr const char* kBlockFailed = "send block data request failed";
constexpr const char* kDeviceNotFound = "Device not found";

using test::Lines;
using test::ReadFile;

// One click and the attempt it started, as the window showed it.
struct Attempt {
  double clickedAt = 0;            // seconds since 1970, by the guest's clock
  std::optional<double> endedAt;   // the same clock
  std::vector<std::string> statuses;  // each status text as it changed
  std::vector<int> progress;          // each bar position as it changed
  std::vector<double> progressAt;     // when it did, seconds after the probe began to follow
  std::vector<std::string> buttonStates;
  std::optional<std::string> close;  // "refused" or "accepted", when a close was tried

  std::string FinalStatus() const { return statuses.empty() ? std::string() : statuses.back(); }
  // The status texts other than the empty one the click clears it to.
  std::vector<std::string> ShownStatuses() const {
    std::vector<std::string> shown;
    std::copy_if(statuses.begin(), statuses.end(), std::back_inserter(shown),
                 [](const std::string& s) { return !s.empty(); });
    return shown;
  }
  double Seconds() const { return endedAt ? *endedAt - clickedAt : -1; }
  // The longest time the bar stood at one position while the blocks went:
  // between two of its moves, from its first position above 0 to the last
  // move below 100 (the last rise waits for the restart as well).
  double LongestStandstill() const {
    double longest = 0;
    for (std::size_t i = 1; i < progress.size(); ++i) {
      if (progress[i - 1] > 0 && progress[i] < 100) longest = std::max(longest, progressAt[i] - progressAt[i - 1]);
    }
    return longest;
  }
};

// What the gadget's log says befell one block: its SET_REPORTs and
// GET_REPORTs as the mouse model took them ("set done", "get status 1",
// "get refused", "get no answer") and the requests the gadget stalled on the
// bus ("stalled"), in order, each with the gadget's clock.
struct BlockStep {
  double at = 0;
  std::string what;
};

// One interface of the mouse as the HID backend saw it (the probe's "mice").
struct SeenInterface {
  std::string productId;    // "0x1982"
  std::string collections;  // "ff01:0002", one or more, space-separated
  std::optional<std::string> location;
};

struct CaseReport {
  std::vector<Attempt> attempts;
  std::vector<std::vector<SeenInterface>> mice;  // one list per "mice" step
  std::optional<std::string> programExit;  // the exit code, or "timeout"
  std::vector<std::string> gadget;
  std::vector<std::string> dmesg;

  std::vector<std::string> GadgetLines(const std::string& part) const {
    std::vector<std::string> found;
    std::copy_if(gadget.begin(), gadget.end(), std::back_inserter(found),
                 [&](const std::string& l) { return l.find(part) != std::string::npos; });
    return found;
  }

  // The mouse's final state, "final: mode ..., feature requests N", as the
  // gadget printed it when the case ended it; empty when it printed none.
  std::string FinalState() const {
    const std::vector<std::string> lines = GadgetLines("final: ");
    return lines.size() == 1 ? lines[0].substr(lines[0].find("final: ")) : std::string();
  }

  // Every block the mouse was sent, by number, with what befell it. A GET or a
  // stall belongs to the block the last SET_REPORT sent.
  std::map<std::uint32_t, std::vector<BlockStep>> Blocks() const {
    static const std::regex timed(R"(gadget\s+([\d.]+) s  (.*))");
    static const std::regex blockSet(R"(model: set report 0xA0 command 0x06 block (\d+): (.*))");
    static const std::regex otherSet(R"(model: set report .*)");
    static const std::regex get(R"(model: get report 0xA0: (.*))");
    static const std::regex stall(R"(request a1/01 value 0x03a0 .*: stalled)");
    std::map<std::uint32_t, std::vector<BlockStep>> blocks;
    std::vector<BlockStep>* current = nullptr;
    for (const std::string& line : gadget) {
      std::smatch m;
      if (!std::regex_match(line, m, timed)) continue;
      const double at = std::stod(m[1].str());
      const std::string text = m[2].str();
      if (std::regex_match(text, m, blockSet)) {
        current = &blocks[static_cast<std::uint32_t>(std::stoul(m[1].str()))];
        current->push_back({at, "set " + m[2].str()});
      } else if (std::regex_match(text, otherSet)) {
        current = nullptr;
      } else if (current && std::regex_match(text, m, get)) {
        current->push_back({at, "get " + m[1].str()});
      } else if (current && std::regex_match(text, stall)) {
        current->push_back({at, "stalled"});
      }
    }
    return blocks;
  }
};

std::vector<std::string> What(const std::vector<BlockStep>& steps) {
  std::vector<std::string> what;
  for (const BlockStep& step : steps) what.push_back(step.what);
  return what;
}

CaseReport Parse(const std::string& text) {
  CaseReport report;
  enum class Part { kNone, kFollow, kMice, kGadget, kDmesg } part = Part::kNone;
  static const std::regex event(R"(\s*[\d.]+ (status|progress|button|close) (.*))");
  static const std::regex ended(R"(\s*[\d.]+ attempt ended at ([\d.]+))");
  static const std::regex quoted(R"re("(.*)")re");
  static const std::regex seen(R"re(interface product (0x[0-9a-f]{4}) collections ([0-9a-f: ]*) location (none|"(.*)"))re");
  for (const std::string& line : Lines(text)) {
    std::smatch m;
    if (line.starts_with("--- click at ")) {
      report.attempts.push_back({});
      report.attempts.back().clickedAt = std::stod(line.substr(13));
      part = Part::kNone;
    } else if (line == "--- follow") {
      part = report.attempts.empty() ? Part::kNone : Part::kFollow;
    } else if (line == "--- mice") {
      report.mice.emplace_back();
      part = Part::kMice;
    } else if (line.starts_with("--- program exit ")) {
      report.programExit = line.substr(17);
      part = Part::kNone;
    } else if (line.starts_with("--- gadget exit")) {
      part = Part::kGadget;
    } else if (line == "--- dmesg") {
      part = Part::kDmesg;
    } else if (line.starts_with("--- ") || line.starts_with("=== ")) {
      part = Part::kNone;
    } else if (part == Part::kFollow) {
      Attempt& attempt = report.attempts.back();
      if (std::regex_match(line, m, ended)) {
        attempt.endedAt = std::stod(m[1].str());
      } else if (std::regex_match(line, m, event)) {
        const std::string kind = m[1].str();
        const std::string value = m[2].str();
        std::smatch q;
        if (kind == "status" && std::regex_match(value, q, quoted)) attempt.statuses.push_back(q[1].str());
        if (kind == "progress") {
          attempt.progress.push_back(std::stoi(value));
          attempt.progressAt.push_back(std::stod(line));
        }
        if (kind == "button") attempt.buttonStates.push_back(value);
        if (kind == "close") attempt.close = value;
      }
    } else if (part == Part::kMice) {
      if (std::regex_match(line, m, seen)) {
        report.mice.back().push_back(
            {m[1].str(), m[2].str(), m[3].str() == "none" ? std::nullopt : std::optional<std::string>(m[4].str())});
      }
    } else if (part == Part::kGadget) {
      report.gadget.push_back(line);
    } else if (part == Part::kDmesg) {
      report.dmesg.push_back(line);
    }
  }
  return report;
}

// The embedded image as the mouse keeps it: in whole blocks of 1024 bytes, a
// short last block zero-filled (image/block_buffer.h).
struct EmbeddedBlocks {
  static constexpr std::size_t kBlockLength = 1024;
  static constexpr std::uint32_t kFirstNumber = 52;  // the first block's number on the wire
  std::size_t count = 0;
  std::string bytes;  // count * kBlockLength
};

std::optional<EmbeddedBlocks> LoadEmbeddedBlocks() {
  std::optional<std::string> image = ReadFile(kFirmwareImage);
  if (!image || image->empty()) return std::nullopt;
  EmbeddedBlocks blocks;
  blocks.count = (image->size() + EmbeddedBlocks::kBlockLength - 1) / EmbeddedBlocks::kBlockLength;
  blocks.bytes = std::move(*image);
  blocks.bytes.resize(blocks.count * EmbeddedBlocks::kBlockLength, '\0');
  return blocks;
}

class WineBed : public test::BedCaseTest {
 protected:
  WineBed() : BedCaseTest(kResults, "wine.bed") {}

  void SetUp() override {
    BedCaseTest::SetUp();
    if (IsSkipped()) return;
    std::optional<EmbeddedBlocks> loaded = LoadEmbeddedBlocks();
    ASSERT_TRUE(loaded.has_value()) << "no embedded image at " << kFirmwareImage;
    embedded_ = std::move(*loaded);
  }

  bool Load(const std::string& name) {
    name_ = name;
    const std::optional<std::string> text = LoadReport(name);
    if (text) report_ = Parse(*text);
    return text.has_value();
  }

  // The image the gadget mouse holds after the case is the embedded one in
  // whole blocks, byte for byte.
  void ExpectTheEmbeddedImageInstalled() const {
    const std::optional<std::string> installed = ReadFile(kResults / (name_ + ".image"));
    ASSERT_TRUE(installed.has_value()) << "the gadget wrote no image";
    EXPECT_EQ(installed->size(), embedded_.bytes.size());
    EXPECT_TRUE(*installed == embedded_.bytes) << "the installed image differs from the embedded one";
  }

  // The mouse's final state after an update of the embedded image: from its
  // bootloader a SET_REPORT and a GET_REPORT each for the start, every block,
  // complete and the post-update command; from application mode the restart
  // request and the echo as well; extraRequests feature requests more.
  std::string FinalStateAfterUpdate(bool fromApplication, std::size_t extraRequests = 0) const {
    return "final: mode application, version 0x0302, post-update commands 1, image " +
           std::to_string(embedded_.bytes.size()) + " bytes, feature requests " +
           std::to_string(2 * (embedded_.count + 3) + (fromApplication ? 4 : 0) + extraRequests);
  }

  // Every block number of the embedded image, in order, as the gadget took
  // them, each one SET_REPORT answered by one GET_REPORT done, but for those
  // named in others, which must be as given.
  void ExpectTheBlocks(const std::map<std::uint32_t, std::vector<std::string>>& others) const {
    const std::map<std::uint32_t, std::vector<BlockStep>> blocks = report_.Blocks();
    ASSERT_EQ(blocks.size(), embedded_.count);
    std::uint32_t number = EmbeddedBlocks::kFirstNumber;
    for (const auto& [seen, steps] : blocks) {
      EXPECT_EQ(seen, number++);
      const auto other = others.find(seen);
      const std::vector<std::string> expected =
          other != others.end() ? other->second : std::vector<std::string>{"set done", "get status 1"};
      EXPECT_EQ(What(steps), expected) << "block " << seen;
    }
  }

  // A whole update shown as a user sees it: the bar rising to full, the
  // button back, the success text last.
  static void ExpectSuccessShown(const Attempt& attempt) {
    EXPECT_EQ(attempt.FinalStatus(), kSuccess);
    ASSERT_FALSE(attempt.progress.empty());
    EXPECT_TRUE(std::is_sorted(attempt.progress.begin(), attempt.progress.end())) << "the bar went back";
    EXPECT_EQ(attempt.progress.back(), 100);
    ASSERT_FALSE(attempt.buttonStates.empty());
    EXPECT_EQ(attempt.buttonStates.back(), "enabled");
    EXPECT_TRUE(attempt.endedAt.has_value()) << "the attempt did not end";
  }

  EmbeddedBlocks embedded_;
  std::string name_;
  CaseReport report_;
};

TEST_F(WineBed, WithoutAMouseAClickEndsInDeviceNotFoundAfterTheWholeSearch) {
  if (!Load("no-mouse")) return;
  ASSERT_EQ(report_.attempts.size(), 1u);
  const Attempt& attempt = report_.attempts[0];
  EXPECT_EQ(attempt.ShownStatuses(), std::vector<std::string>{kDeviceNotFound});
  EXPECT_EQ(attempt.buttonStates, (std::vector<std::string>{"disabled", "enabled"}));
  for (int position : attempt.progress) EXPECT_EQ(position, 0);
  // Fifteen tries with 19.5 s of pauses between them: the search cannot end sooner.
  ASSERT_TRUE(attempt.endedAt.has_value());
  EXPECT_GE(attempt.Seconds(), 19.5);
  std::cout << "figure: wine no-mouse search " << attempt.Seconds() << " s from the click\n";
  EXPECT_EQ(report_.programExit, "0");
}

TEST_F(WineBed, CompleteUpdateFromApplicationMode) {
  if (!Load("complete-update")) return;
  ASSERT_EQ(report_.attempts.size(), 1u);
  const Attempt& attempt = report_.attempts[0];
  // The version before, read from the mouse's bcdDevice through HidD, then the
  // version after, from the re-enumerated mouse.
  EXPECT_EQ(attempt.ShownStatuses(), (std::vector<std::string>{kVersionLine, kSuccess}));
  ExpectSuccessShown(attempt);
  ExpectTheEmbeddedImageInstalled();
  std::cout << "figure: wine complete update " << attempt.Seconds() << " s from the click to the success text\n";

  EXPECT_EQ(report_.FinalState(), FinalStateAfterUpdate(true));
  ExpectTheBlocks({});

  // The blocks as the gadget took them: 30 ms of pause before the reply is
  // read and 70 ms after it are the least a block may take; what is beyond
  // them is one SET_REPORT and one GET_REPORT through wine, the kernel and
  // the bus.
  std::vector<double> times;
  for (const auto& [number, steps] : report_.Blocks()) times.push_back(steps.front().at);
  ASSERT_EQ(times.size(), embedded_.count);
  ASSERT_GE(times.size(), 2u);
  const double perBlock = (times.back() - times.front()) / static_cast<double>(times.size() - 1);
  EXPECT_GE(perBlock, 0.100);
  std::cout << "figure: wine blocks " << times.back() - times.front() << " s for " << times.size() - 1
            << " block intervals, " << perBlock * 1000 << " ms each against 100 ms of pauses; the bar stood at most "
            << attempt.LongestStandstill() << " s at one position\n";
}

TEST_F(WineBed, ClosingIsRefusedDuringTheUpdateAndEndsTheProgramAfterIt) {
  if (!Load("complete-update")) return;
  ASSERT_EQ(report_.attempts.size(), 1u);
  EXPECT_EQ(report_.attempts[0].close, "refused");
  EXPECT_EQ(report_.attempts[0].FinalStatus(), kSuccess);
  EXPECT_EQ(report_.programExit, "0");
  // run-bed.sh removes the last run's results and screenshots before it
  // starts: these are this run's.
  EXPECT_TRUE(fs::exists(kResults / "complete-update.png")) << "no screenshot of the window after the update";
  EXPECT_TRUE(fs::exists(kResults.parent_path() / "updater-in-guest.png")) << "no copy of it beside the results";
}

// The post-update command travels in report 0xA1, 64 bytes on the wire, even
// though the program hands the class driver a buffer as long as the
// collection's longest feature report; its answer is read back whole.
TEST_F(WineBed, PostUpdateReportKeepsItsOwnLengthOnTheWire) {
  if (!Load("complete-update")) return;
  // The data stage of the SET_REPORT as the gadget received it.
  std::string expected = "set report a1 13";
  for (int i = 0; i < 62; ++i) expected += " 00";
  const std::vector<std::string> sent = report_.GadgetLines("set report a1");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].substr(sent[0].find("set report")), expected);
  EXPECT_EQ(report_.GadgetLines("model: get report 0xA1: status 1").size(), 1u);
  EXPECT_TRUE(report_.GadgetLines("value 0x03a1").empty()) << "a request on report 0xA1 was stalled or failed";
}

TEST_F(WineBed, MouseInItsBootloaderIsFlashed) {
  if (!Load("bootloader-start")) return;
  ASSERT_EQ(report_.attempts.size(), 1u);
  const Attempt& attempt = report_.attempts[0];
  EXPECT_EQ(attempt.ShownStatuses(), std::vector<std::string>{kSuccess});
  ExpectSuccessShown(attempt);
  ExpectTheEmbeddedImageInstalled();
  EXPECT_EQ(report_.FinalState(), FinalStateAfterUpdate(false));
  ExpectTheBlocks({});
  EXPECT_EQ(report_.programExit, "0");
}

// The faults of one block's reply, each on a mouse in application mode at
// 3.01: the window ends in success, the gadget took every block once but the
// faulty one, whose exchanges are exactly these (set: a SET_REPORT; get: a
// GET_REPORT, with the status the mouse answered, or none; stalled: the gadget
// stalled it on the bus), no sooner than the pauses and timeouts between them
// allow, and the mouse holds the embedded image.
struct FaultyBlockCase {
  const char* name;
  std::uint32_t block;  // its number on the wire
  std::vector<std::string> exchanges;
  std::size_t requestsBeyond;  // the block's feature requests beyond one SET_REPORT and one GET_REPORT
  double leastSeconds;         // from the block's first exchange to its last, by the gadget's clock
  // The least time the bar stands still for it, where the user sees it wait.
  std::optional<double> standstill;

  friend void PrintTo(const FaultyBlockCase& c, std::ostream* out) { *out << c.name; }
};

class FaultyBlock : public WineBed, public ::testing::WithParamInterface<FaultyBlockCase> {};

TEST_P(FaultyBlock, IsRecoveredAndTheUpdateCompletes) {
  const FaultyBlockCase& c = GetParam();
  if (!Load(c.name)) return;
  ASSERT_EQ(report_.attempts.size(), 1u);
  const Attempt& attempt = report_.attempts[0];
  EXPECT_EQ(attempt.ShownStatuses(), (std::vector<std::string>{kVersionLine, kSuccess}));
  ExpectSuccessShown(attempt);
  EXPECT_EQ(report_.FinalState(), FinalStateAfterUpdate(true, c.requestsBeyond));
  ExpectTheBlocks({{c.block, c.exchanges}});
  ExpectTheEmbeddedImageInstalled();
  EXPECT_EQ(report_.programExit, "0");

  const std::map<std::uint32_t, std::vector<BlockStep>> blocks = report_.Blocks();
  const auto block = blocks.find(c.block);
  ASSERT_NE(block, blocks.end());
  const double seconds = block->second.back().at - block->second.front().at;
  EXPECT_GE(seconds, c.leastSeconds);
  if (c.standstill) {
    EXPECT_GE(attempt.LongestStandstill(), *c.standstill);
  }
  std::cout << "figure: wine " << c.name << " " << attempt.Seconds() << " s from the click to the success text; block "
            << c.block << " took " << seconds << " s; the bar stood at most " << attempt.LongestStandstill()
            << " s at one position\n";
}

INSTANTIATE_TEST_SUITE_P(
    WineBed, FaultyBlock,
    ::testing::Values(
        // The twentieth block's reply stalled twice. wine takes the stall
        // (EPIPE from hidraw) for a failure of the device, error 31, not worth
        // reading again: the flow sends the block again, twice, each time 70
        // ms after the failed read, which came 30 ms after its block.
        FaultyBlockCase{"stalled-block",
                        71,
                        {"set done", "get refused", "stalled", "set done", "get refused", "stalled", "set done",
                         "get status 1"},
                        4,
                        3 * 0.030 + 2 * 0.070,
                        std::nullopt},
        // The thirtieth block's reply never answered once: the host gives up
        // after its 5 s control timeout (ETIMEDOUT), which wine turns into
        // error 31 as well: the block is sent again. The bar stands for those
        // 5 s (less the probe's look every 0.1 s, and the time it takes).
        FaultyBlockCase{"silent-block", 81, {"set done", "get no answer", "set done", "get status 1"}, 2, 5.0, 4.5},
        // The fortieth block's reply busy six times: the device link reads it
        // again, pausing 0, 100, 200, 300 and 400 ms after the second to the
        // sixth busy answer; the block is sent once.
        FaultyBlockCase{"busy-block",
                        91,
                        {"set done", "get status 4", "get status 4", "get status 4", "get status 4", "get status 4",
                         "get status 4", "get status 1"},
                        6,
                        0.030 + 1.0,
                        std::nullopt}),
    [](const ::testing::TestParamInfo<FaultyBlockCase>& info) {
      std::string name = info.param.name;
      std::erase(name, '-');
      return name;
    });

TEST_F(WineBed, UnpluggedMidTransferThenCompletedByASecondClick) {
  if (!Load("unplug")) return;
  ASSERT_EQ(report_.attempts.size(), 2u);
  EXPECT_EQ(report_.attempts[0].FinalStatus(), kBlockFailed);
  EXPECT_EQ(report_.attempts[0].buttonStates.back(), "enabled");
  // The second click finds the mouse in its bootloader: never a bricked mouse.
  EXPECT_EQ(report_.attempts[1].ShownStatuses(), std::vector<std::string>{kSuccess});
  ExpectSuccessShown(report_.attempts[1]);
  EXPECT_FALSE(report_.GadgetLines("the mouse leaves the bus").empty());
  ExpectTheEmbeddedImageInstalled();
}

// Where wine lets the program see the mouse plugged in, through the Win32
// backend's walk up the device tree (the probe reads it with the program's
// code), once the mouse is back in its bootloader after the unplug and once it
// is back with its new firmware after the second click: every interface of
// the mouse, in both modes, gives the one answer, so an attempt follows the
// mouse through its restarts (or, with nothing, relies on there being one
// mouse only).
TEST_F(WineBed, TheMouseKeepsOnePlaceThroughItsRestarts) {
  if (!Load("unplug")) return;
  ASSERT_EQ(report_.mice.size(), 2u) << "the case lists the mouse after each click";
  const std::pair<const char*, const std::vector<SeenInterface>&> listings[] = {{"0x1981", report_.mice[0]},
                                                                               {"0x1982", report_.mice[1]}};
  ASSERT_FALSE(report_.mice[0].empty());
  const std::optional<std::string> location = report_.mice[0][0].location;
  for (const auto& [productId, interfaces] : listings) {
    const bool updateInterfaceSeen = std::any_of(interfaces.begin(), interfaces.end(), [&](const SeenInterface& i) {
      return i.productId == productId && i.collections == "ff01:0002";
    });
    EXPECT_TRUE(updateInterfaceSeen) << "no update interface of product " << productId;
    for (const SeenInterface& i : interfaces) {
      EXPECT_EQ(i.location, location) << "product " << i.productId << ", collections " << i.collections;
    }
  }
  std::cout << "measured: wine location of the gadget mouse: " << location.value_or("none") << "\n";
}

}  // namespace
}  // namespace quelvar
