// The wine test bed's cases, checked on what the guest reported (run-bed.sh
// splits the report into one file per case and unpacks the files the guest
// wrote). Each case ran a shipped 32-bit Windows program under wine in the
// guest over the guest kernel's USB HID stack to the gadget mouse: the dialog,
// clicked with the X server's pointer, or the console flasher, run by the
// guest's shell. A failing case prints the whole report of its case: what the
// window showed or the flasher printed, the gadget's log, the program's output
// and the guest's dmesg.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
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

#include <nlohmann/json.hpp>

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

// One standard output or error of a console flasher's run, as the guest's
// shell received it: its lines (without their line ends), how many there
// were, how many CRs they held and how many ended in CR LF.
struct RunOutput {
  std::vector<std::string> lines;
  int lineCount = -1;
  int crs = -1;
  int crlfEnds = -1;
};

// One run of the console flasher (a "flash" step).
struct FlashRun {
  std::string arguments;  // space-separated, as the step gave them
  RunOutput out;
  RunOutput err;
  std::optional<int> exitStatus;  // as the guest's shell saw it
  double seconds = -1;            // from its start to its end, in the guest

  // The status lines of a run without --json: its output but the percentages
  // ("57%") it prints when its output is no terminal, and but trace lines.
  std::vector<std::string> StatusLines() const {
    static const std::regex skipped(R"(\d+%|\s*\d+\.\d{3} s  #\d+.*)");
    std::vector<std::string> statuses;
    std::copy_if(out.lines.begin(), out.lines.end(), std::back_inserter(statuses),
                 [](const std::string& l) { return !std::regex_match(l, skipped); });
    return statuses;
  }
  // The percentages of a run without --json, in order.
  std::vector<int> Percentages() const {
    static const std::regex percent(R"((\d+)%)");
    std::vector<int> found;
    for (const std::string& l : out.lines) {
      std::smatch m;
      if (std::regex_match(l, m, percent)) found.push_back(std::stoi(m[1].str()));
    }
    return found;
  }
  // The lines of a run with --json, each parsed; a line that is not JSON is a
  // failure and is left out.
  std::vector<nlohmann::json> Objects() const {
    std::vector<nlohmann::json> objects;
    for (const std::string& l : out.lines) {
      nlohmann::json object = nlohmann::json::parse(l, nullptr, false);
      if (object.is_discarded() || !object.is_object()) {
        ADD_FAILURE() << "not a JSON object: " << l;
        continue;
      }
      objects.push_back(std::move(object));
    }
    return objects;
  }
  // The "trace" lines of a run with --trace that name block NUMBER.
  std::vector<std::string> TraceOfBlock(std::uint32_t number) const {
    static const std::regex block(R"(\s*\d+\.\d{3} s  #\d+\s+(set|get)\s+A0 block \(0x06\) (\d+)  (.*))");
    std::vector<std::string> found;
    for (const std::string& l : out.lines) {
      std::smatch m;
      if (std::regex_match(l, m, block) && std::stoul(m[2].str()) == number) found.push_back(m[1].str() + " " + m[3].str());
    }
    return found;
  }
};

struct CaseReport {
  std::vector<Attempt> attempts;
  std::vector<FlashRun> flashes;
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
  enum class Part { kNone, kFollow, kMice, kFlashOut, kFlashErr, kGadget, kDmesg } part = Part::kNone;
  static const std::regex event(R"(\s*[\d.]+ (status|progress|button|close) (.*))");
  static const std::regex ended(R"(\s*[\d.]+ attempt ended at ([\d.]+))");
  static const std::regex quoted(R"re("(.*)")re");
  static const std::regex seen(R"re(interface product (0x[0-9a-f]{4}) collections ([0-9a-f: ]*) location (none|"(.*)"))re");
  static const std::regex output(R"(--- (stdout|stderr): (\d+) lines, (\d+) CRs, (\d+) ending in CR LF)");
  static const std::regex flashEnded(R"(--- flash exit (\d+) after ([\d.]+) s)");
  for (const std::string& line : Lines(text)) {
    std::smatch m;
    if (std::regex_match(line, m, flashEnded)) {
      if (!report.flashes.empty()) {
        report.flashes.back().exitStatus = std::stoi(m[1].str());
        report.flashes.back().seconds = std::stod(m[2].str());
      }
      part = Part::kNone;
    } else if (line.starts_with("--- flash ")) {
      report.flashes.push_back({});
      report.flashes.back().arguments = line.substr(10);
      part = Part::kNone;
    } else if (!report.flashes.empty() && std::regex_match(line, m, output)) {
      const bool isOut = m[1].str() == "stdout";
      RunOutput& o = isOut ? report.flashes.back().out : report.flashes.back().err;
      o.lineCount = std::stoi(m[2].str());
      o.crs = std::stoi(m[3].str());
      o.crlfEnds = std::stoi(m[4].str());
      part = isOut ? Part::kFlashOut : Part::kFlashErr;
    } else if (line.starts_with("--- click at ")) {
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
    } else if (part == Part::kFlashOut) {
      report.flashes.back().out.lines.push_back(line);
    } else if (part == Part::kFlashErr) {
      report.flashes.back().err.lines.push_back(line);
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

// The console flasher's cases: the shipped quelvar-flash.exe run by the
// guest's shell in a wine session held open for the case, as a user's. Every
// run's standard output and error are the program's alone (wine's own
// messages off), each line ended by CR LF as a Windows program writes it.
class ConsoleFlasher : public WineBed {
 protected:
  // The case's runs, exactly arguments (space-separated) each, in order.
  bool LoadRuns(const std::string& name, const std::vector<std::string>& arguments) {
    if (!Load(name)) return false;
    std::vector<std::string> seen;
    for (const FlashRun& run : report_.flashes) seen.push_back(run.arguments);
    EXPECT_EQ(seen, arguments) << "the case's runs";
    if (seen != arguments) return false;
    for (const FlashRun& run : report_.flashes) {
      EXPECT_TRUE(run.exitStatus.has_value()) << "run \"" << run.arguments << "\" has no exit status";
      for (const auto& [what, output] : {std::pair<const char*, const RunOutput&>{"stdout", run.out}, {"stderr", run.err}}) {
        EXPECT_EQ(static_cast<int>(output.lines.size()), output.lineCount) << what << " of \"" << run.arguments << "\"";
        EXPECT_EQ(output.crs, output.lineCount) << what << " of \"" << run.arguments << "\": a CR within a line";
        EXPECT_EQ(output.crlfEnds, output.lineCount) << what << " of \"" << run.arguments << "\": a line not ended by CR LF";
      }
    }
    return true;
  }

  const FlashRun& Run(std::size_t i) const { return report_.flashes.at(i); }

  // The run's objects of one event.
  static std::vector<nlohmann::json> Events(const std::vector<nlohmann::json>& objects, const std::string& event) {
    std::vector<nlohmann::json> found;
    std::copy_if(objects.begin(), objects.end(), std::back_inserter(found),
                 [&](const nlohmann::json& o) { return o.value("event", "") == event; });
    return found;
  }
  static std::vector<std::string> StatusTexts(const std::vector<nlohmann::json>& objects) {
    std::vector<std::string> texts;
    for (const nlohmann::json& o : Events(objects, "status")) texts.push_back(o.value("text", "?"));
    return texts;
  }

  // A --json run's one result, its last object, exactly expected; and its
  // bar, where it moved, rising to full for a success.
  static void ExpectResult(const std::vector<nlohmann::json>& objects, const nlohmann::json& expected) {
    ASSERT_FALSE(objects.empty());
    EXPECT_EQ(Events(objects, "result").size(), 1u);
    EXPECT_EQ(objects.back(), expected);
    std::vector<int> positions;
    for (const nlohmann::json& o : Events(objects, "progress")) positions.push_back(o.value("position", -1));
    EXPECT_TRUE(std::is_sorted(positions.begin(), positions.end())) << "the bar went back";
    if (expected.value("succeeded", false) && expected.value("changed", false)) {
      ASSERT_FALSE(positions.empty());
      EXPECT_EQ(positions.back(), 101);
      EXPECT_EQ(Events(objects, "progress").back().value("percent", -1), 100);
    }
  }

  // One --list line of the mouse's update interface, at its device interface
  // path: no location under wine (it tells no parent of a HID node).
  static void ExpectListLine(const FlashRun& run, const std::string& head, std::uint16_t product,
                             const std::string& tail) {
    ASSERT_EQ(run.out.lines.size(), 1u);
    const std::string& line = run.out.lines[0];
    EXPECT_TRUE(line.starts_with(head + ": \\\\?\\")) << line;
    EXPECT_TRUE(line.ends_with(tail)) << line;
    char pid[16];
    std::snprintf(pid, sizeof pid, "pid_%04x", product);
    std::string lower = line;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    EXPECT_NE(lower.find(std::string("vid_4f51&") + pid), std::string::npos) << line;
  }
};

TEST_F(ConsoleFlasher, WithoutAMouseListsNoneAndEndsInDeviceNotFoundAfterTheWholeSearch) {
  if (!LoadRuns("console-no-mouse", {"--list", ""})) return;
  const FlashRun& list = Run(0);
  EXPECT_EQ(list.exitStatus, 1);
  EXPECT_EQ(list.out.lines, std::vector<std::string>{"No Orvalen Quelvar mouse found"});
  EXPECT_TRUE(list.err.lines.empty());

  const FlashRun& update = Run(1);
  EXPECT_EQ(update.exitStatus, 1);
  EXPECT_EQ(update.out.lines, std::vector<std::string>{kDeviceNotFound});
  EXPECT_TRUE(update.err.lines.empty());
  // Fifteen tries with 19.5 s of pauses between them.
  EXPECT_GE(update.seconds, 19.5);
  std::cout << "figure: wine console no-mouse search " << update.seconds << " s from the shell's start of the run\n";
}

TEST_F(ConsoleFlasher, ListsUpdatesWithAJsonResultAndListsTheUpdatedMouse) {
  if (!LoadRuns("console-update", {"--list", "--json", "--list"})) return;
  const FlashRun& before = Run(0);
  EXPECT_EQ(before.exitStatus, 0);
  ExpectListLine(before, "application mode, version 3.01", 0x1982, " (can be opened); needs the update to 3.02");
  EXPECT_TRUE(before.err.lines.empty());

  const FlashRun& update = Run(1);
  EXPECT_EQ(update.exitStatus, 0);
  const std::vector<nlohmann::json> objects = update.Objects();
  EXPECT_EQ(StatusTexts(objects), (std::vector<std::string>{kVersionLine, kSuccess}));
  ExpectResult(objects, {{"format", 1},
                         {"event", "result"},
                         {"exit_status", 0},
                         {"succeeded", true},
                         {"changed", true},
                         {"status", kSuccess},
                         {"version_before", "3.01"},
                         {"version_after", "3.02"}});
  EXPECT_TRUE(update.err.lines.empty());

  const FlashRun& after = Run(2);
  EXPECT_EQ(after.exitStatus, 0);
  ExpectListLine(after, "application mode, version 3.02", 0x1982, " (can be opened); up to date (this program installs 3.02)");
  EXPECT_TRUE(after.err.lines.empty());

  // The lists sent nothing: the mouse's requests are one update's.
  EXPECT_EQ(report_.FinalState(), FinalStateAfterUpdate(true));
  ExpectTheBlocks({});
  ExpectTheEmbeddedImageInstalled();

  std::vector<double> times;
  for (const auto& [number, steps] : report_.Blocks()) times.push_back(steps.front().at);
  ASSERT_GE(times.size(), 2u);
  const double perBlock = (times.back() - times.front()) / static_cast<double>(times.size() - 1);
  EXPECT_GE(perBlock, 0.100);
  std::cout << "figure: wine console complete update " << update.seconds << " s from the shell's start of the run, "
            << perBlock * 1000 << " ms a block against 100 ms of pauses; lists " << before.seconds << " s and "
            << after.seconds << " s\n";
}

// The twentieth block's reply stalled twice, as in the dialog's case: the
// flasher's trace shows what wine made of each stall, error 31 (a failure of
// the device, not worth reading again), and the block sent again.
TEST_F(ConsoleFlasher, RecoversAStalledBlock) {
  if (!LoadRuns("console-stalled-block", {"--trace"})) return;
  const FlashRun& update = Run(0);
  EXPECT_EQ(update.exitStatus, 0);
  EXPECT_EQ(update.StatusLines(), (std::vector<std::string>{kVersionLine, kSuccess}));
  EXPECT_TRUE(update.err.lines.empty());
  EXPECT_EQ(update.TraceOfBlock(71), (std::vector<std::string>{"set ok", "get error 31", "set ok", "get error 31",
                                                              "set ok", "get status 1"}));
  EXPECT_EQ(update.TraceOfBlock(72), (std::vector<std::string>{"set ok", "get status 1"}));
  ExpectTheBlocks({{71,
                    {"set done", "get refused", "stalled", "set done", "get refused", "stalled", "set done",
                     "get status 1"}}});
  EXPECT_EQ(report_.FinalState(), FinalStateAfterUpdate(true, 4));
  ExpectTheEmbeddedImageInstalled();
  std::cout << "figure: wine console stalled-block update " << update.seconds << " s\n";
}

// Unplugged mid-transfer: the run (with --trace) fails with exit status 1;
// the mouse comes back in its bootloader, --list --json shows it there, and a
// second run completes the update from it.
TEST_F(ConsoleFlasher, UnpluggedMidTransferThenListedInItsBootloaderAndCompletedByASecondRun) {
  if (!LoadRuns("console-unplug", {"--trace", "--list --json", "--json"})) return;
  const FlashRun& first = Run(0);
  EXPECT_EQ(first.exitStatus, 1);
  EXPECT_EQ(first.StatusLines(), (std::vector<std::string>{kVersionLine, kBlockFailed}));
  const std::vector<int> percentages = first.Percentages();
  EXPECT_TRUE(std::is_sorted(percentages.begin(), percentages.end()));
  ASSERT_FALSE(percentages.empty());
  EXPECT_LT(percentages.back(), 100);
  EXPECT_TRUE(first.err.lines.empty());
  // The fiftieth block (number 101) as the program saw the mouse leave: sent,
  // then every exchange failed, the block sent five times in all. On the real
  // path the reply's read failed (error 31) and each resend was refused
  // (error 5, the node gone); how many reads came between depends on when
  // winebus saw the mouse leave, so the errors are not counted one by one.
  const std::vector<std::string> trace = first.TraceOfBlock(101);
  ASSERT_FALSE(trace.empty());
  EXPECT_EQ(trace.front(), "set ok");
  EXPECT_EQ(std::count_if(trace.begin(), trace.end(), [](const std::string& t) { return t.starts_with("set "); }), 5)
      << ::testing::PrintToString(trace);
  EXPECT_TRUE(std::all_of(trace.begin() + 1, trace.end(), [](const std::string& t) {
    return t.starts_with("set error ") || t.starts_with("get error ");
  })) << ::testing::PrintToString(trace);
  EXPECT_FALSE(report_.GadgetLines("the mouse leaves the bus").empty());

  const FlashRun& list = Run(1);
  EXPECT_EQ(list.exitStatus, 0);
  const std::vector<nlohmann::json> listed = list.Objects();
  ASSERT_EQ(listed.size(), 2u);
  nlohmann::json mouse = listed[0];
  ASSERT_TRUE(mouse.contains("path") && mouse["path"].is_string()) << mouse.dump();
  std::string path = mouse["path"].get<std::string>();
  std::transform(path.begin(), path.end(), path.begin(), [](unsigned char c) { return std::tolower(c); });
  EXPECT_TRUE(path.starts_with("\\\\?\\hid#vid_4f51&pid_1981")) << path;
  mouse.erase("path");
  EXPECT_EQ(mouse, nlohmann::json({{"format", 1},
                                   {"event", "mouse"},
                                   {"mode", "bootloader"},
                                   {"version", "1.00"},
                                   {"location", nullptr},
                                   {"openable", true},
                                   {"problem", nullptr},
                                   {"up_to_date", false}}));
  EXPECT_EQ(listed[1], nlohmann::json({{"format", 1},
                                       {"event", "result"},
                                       {"exit_status", 0},
                                       {"succeeded", true},
                                       {"changed", false},
                                       {"mice", 1}}));
  EXPECT_TRUE(list.err.lines.empty());

  const FlashRun& second = Run(2);
  EXPECT_EQ(second.exitStatus, 0);
  const std::vector<nlohmann::json> objects = second.Objects();
  EXPECT_EQ(StatusTexts(objects), std::vector<std::string>{kSuccess});
  ExpectResult(objects, {{"format", 1},
                         {"event", "result"},
                         {"exit_status", 0},
                         {"succeeded", true},
                         {"changed", true},
                         {"status", kSuccess},
                         {"version_before", nullptr},
                         {"version_after", "3.02"}});
  EXPECT_TRUE(second.err.lines.empty());
  ExpectTheEmbeddedImageInstalled();
  std::cout << "figure: wine console unplug: failed run " << first.seconds << " s, list " << list.seconds
            << " s, second run " << second.seconds << " s\n";
}

}  // namespace
}  // namespace quelvar
