// quelvar-flash run as a separate process, on virtual time: updates of the
// simulated mouse, its trace, every example scenario and --if-older.
#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/cli/image_info.h"
#include "build_settings.h"
#include "protocol/report_layout.h"
#include "sim/scenario.h"
#include "tests/cli/flash_program.h"
#include "tests/support/read_file.h"
#include "tests/support/test_image.h"
#include "update/updater.h"

namespace quelvar::test {
namespace {

using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// --- The default simulated mouse ------------------------------------------

TEST(QuelvarFlash, UpdatesTheDefaultSimulatedMouse) {
  const ProgramRun run = Flash({"--simulate", "--virtual-time"});
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(run.err, "");

  // Not a terminal: no bar, a line for each percentage the bar passes.
  std::vector<std::string> expected = {
      "Simulated mouse on virtual time: in application mode at version 3.01, comes back as 3.02",
      "Mouse firmware current version 3.01"};
  for (int percent = 2; percent <= 100; ++percent) expected.push_back(std::to_string(percent) + "%");
  expected.push_back(kSuccess);
  EXPECT_EQ(Lines(run.out), expected);
  EXPECT_THAT(run.out, AllOf(Not(HasSubstr("\r")), Not(HasSubstr("\x1b"))));
}

TEST(QuelvarFlash, TracesEveryExchange) {
  const ProgramRun run = Flash({"--simulate", "--virtual-time", "--trace"});
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(LastLine(run.out), kSuccess);
  const std::vector<std::string> lines = Lines(run.out);
  auto count = [&lines](const std::string& text) {
    return std::count_if(lines.begin(), lines.end(), [&text](const std::string& line) {
      return line.find(text) != std::string::npos;
    });
  };
  EXPECT_EQ(count("set   A0 enter-bootloader (0x3A)  ok"), 1);
  EXPECT_EQ(count("get   A0 enter-bootloader (0x3A)  status 1"), 1);
  EXPECT_EQ(count("get   A0 echo (0x01)  status 1"), 1);
  EXPECT_EQ(count("get   A0 start (0x03)  status 1"), 1);
  // As many blocks as the build's image takes, numbered from 52.
  const std::size_t blocks = BlocksOf(ReadBytes(QUELVAR_FIRMWARE_IMAGE_FILE).size());
  ASSERT_GT(blocks, 1u) << QUELVAR_FIRMWARE_IMAGE_FILE;
  EXPECT_EQ(count("set   A0 block (0x06) "), static_cast<std::ptrdiff_t>(blocks));
  EXPECT_EQ(count("get   A0 block (0x06) 52  status 1"), 1);
  EXPECT_EQ(count("get   A0 block (0x06) " + std::to_string(52 + blocks - 1) + "  status 1"), 1);
  EXPECT_EQ(count("get   A0 block (0x06) " + std::to_string(52 + blocks) + " "), 0);
  EXPECT_EQ(count("get   A0 complete (0x09)  status 1"), 1);
  EXPECT_EQ(count("get   A1 post-update (0x13)  status 1"), 1);
  // The pointer and update interfaces in application mode, the bootloader's,
  // and both again after the update.
  EXPECT_EQ(count("open  sim:mouse/"), 5);
}

TEST(QuelvarFlash, TraceShowsWhatTheMouseAnswered) {
  const ProgramRun run =
      Flash({"--simulate", std::string(QUELVAR_SCENARIO_DIR) + "/block-refused.json", "--virtual-time", "--trace"});
  EXPECT_EQ(run.exitCode, 1);
  const std::vector<std::string> lines = Lines(run.out);
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& line) { return line.ends_with("get   A0 block (0x06) 151  status 3"); }),
            5);
  EXPECT_EQ(lines.back(), status::kSendBlockFailed);
}

// A run without --simulate reaches the machine through the hidraw backend; its
// test against a FUSE-served machine is in tests/linux/flasher_on_made_up_machine_test.cc.

// The options that make the flasher update the mouse a scenario describes
// first: none when it is the only mouse of ours on the machine, --device and
// its location when there are others (more mice, or decoys that pass for one).
std::vector<std::string> ChoiceOfTheFirstMouse(const sim::Scenario& scenario) {
  bool others = !scenario.mouse.otherMice.empty();
  for (const sim::DecoyDevice& decoy : scenario.mouse.decoys) {
    others |= sim::PassesForOurMouse(decoy, build::kVendorId);
  }
  if (!others) return {};
  return {"--device", scenario.mouse.location};
}

// --- Every example scenario ends as it says --------------------------------

class ExampleScenario : public ::testing::TestWithParam<std::string> {};

TEST_P(ExampleScenario, EndsWithItsExpectedStatus) {
  const sim::Scenario scenario = LoadExample(GetParam());
  ASSERT_TRUE(scenario.expectedStatus.has_value()) << "each example says how it ends";
  std::vector<std::string> args{"--simulate", GetParam(), "--virtual-time"};
  for (const std::string& arg : ChoiceOfTheFirstMouse(scenario)) args.push_back(arg);
  const ProgramRun run = Flash(args);
  const bool success = scenario.expectedStatus->starts_with(status::kSuccessPrefix);
  EXPECT_EQ(run.exitCode, success ? 0 : 1);
  EXPECT_EQ(run.err, "");
  const std::vector<std::string> lines = Lines(run.out);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), "Simulated mouse on virtual time: " + std::filesystem::path(GetParam()).filename().string() +
                               ": " + scenario.description);
  EXPECT_EQ(lines.back(), *scenario.expectedStatus);
  // Only a mouse found in application mode shows its version first.
  const bool versionShown =
      std::any_of(lines.begin(), lines.end(), [](const std::string& l) { return l.starts_with(status::kCurrentVersionPrefix); });
  EXPECT_EQ(versionShown, scenario.mouse.startMode == sim::MouseMode::kApplication);
}

// The same run with --json: only JSON objects on standard output, ending in
// the result, whose fields say what the text said.
TEST_P(ExampleScenario, JsonEndsWithTheResultItsTextShows) {
  const sim::Scenario scenario = LoadExample(GetParam());
  ASSERT_TRUE(scenario.expectedStatus.has_value());
  std::vector<std::string> args{"--simulate", GetParam(), "--virtual-time", "--json"};
  for (const std::string& arg : ChoiceOfTheFirstMouse(scenario)) args.push_back(arg);
  const ProgramRun run = Flash(args);
  const bool success = scenario.expectedStatus->starts_with(status::kSuccessPrefix);
  EXPECT_EQ(run.exitCode, success ? 0 : 1);
  EXPECT_EQ(run.err, "");
  const std::vector<Json> objects = JsonLines(run.out);
  ASSERT_GE(objects.size(), 2u);
  EXPECT_EQ(objects.front()["event"], "simulated_mouse");
  const Json& result = objects.back();
  EXPECT_EQ(result["event"], "result");
  EXPECT_EQ(result["exit_status"], run.exitCode);
  EXPECT_EQ(result["succeeded"], success);
  EXPECT_EQ(result["status"], *scenario.expectedStatus);
  // The last status object is the final status.
  const auto lastStatus = std::find_if(objects.rbegin(), objects.rend(), [](const Json& o) { return o["event"] == "status"; });
  ASSERT_NE(lastStatus, objects.rend());
  EXPECT_EQ((*lastStatus)["text"], *scenario.expectedStatus);
  // The version before is the one the mouse showed in application mode; the
  // version after is the one the success text names.
  if (scenario.mouse.startMode == sim::MouseMode::kApplication) {
    EXPECT_EQ(result["version_before"], FormatVersion(DecimalVersion(scenario.mouse.versionBefore)));
  } else {
    EXPECT_TRUE(result["version_before"].is_null());
  }
  if (success) {
    EXPECT_EQ(result["version_after"], FormatVersion(DecimalVersion(scenario.mouse.versionAfter)));
  } else {
    EXPECT_TRUE(result["version_after"].is_null());
  }
}

INSTANTIATE_TEST_SUITE_P(Examples, ExampleScenario, ::testing::ValuesIn(ScenarioFiles()),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                           std::string name = std::filesystem::path(info.param).stem().string();
                           std::replace(name.begin(), name.end(), '-', '_');
                           return name;
                         });

TEST(QuelvarFlash, ExamplesCoverEveryFailureTheFlowsCanEndWith) {
  std::set<std::string> endings;
  bool bootloaderStart = false;
  bool busyButSucceeds = false;
  for (const std::string& file : ScenarioFiles()) {
    const sim::Scenario scenario = LoadExample(file);
    if (!scenario.expectedStatus) continue;
    endings.insert(*scenario.expectedStatus);
    const bool succeeds = scenario.expectedStatus->starts_with(status::kSuccessPrefix);
    bootloaderStart |= succeeds && scenario.mouse.startMode == sim::MouseMode::kBootloader;
    busyButSucceeds |= succeeds && std::any_of(scenario.mouse.faults.begin(), scenario.mouse.faults.end(),
                                               [](const sim::Fault& f) { return f.status == 4; });
  }
  for (const char* failure : {status::kDeviceNotFound, status::kSendBootloaderRequestFailed,
                              status::kOpenBootloaderFailed, status::kSendEchoFailed, status::kSendStartFailed,
                              status::kSendBlockFailed, status::kSendCompleteFailed, status::kUpdateFailed}) {
    EXPECT_TRUE(endings.contains(failure)) << "no example ends with \"" << failure << "\"";
  }
  EXPECT_TRUE(bootloaderStart) << "no example starts in bootloader mode and succeeds";
  EXPECT_TRUE(busyButSucceeds) << "no example has a busy mouse that still succeeds";
}

// --- --if-older -------------------------------------------------------------

// The flasher looks first, as --list does: a mouse at this program's version
// or a newer one is left alone at once, nothing sent, no pause; an older one
// or one in its bootloader is updated as without the option.
TEST(QuelvarFlash, IfOlderUpdatesOnlyAnOlderMouse) {
  struct Case {
    std::string scenario;
    bool updated;
    std::string line;  // the last line
  };
  const Case cases[] = {
      {MouseAt("0x0301"), true, kSuccess},
      {MouseAt("0x0302"), false,
       "The mouse's firmware is up to date: version 3.02 (this program installs 3.02); nothing was written to it"},
      {MouseAt("0x0310"), false,
       "The mouse's firmware is up to date: version 3.10 (this program installs 3.02); nothing was written to it"},
      {Scenario("bootloader-start.json"), true, kSuccess},
      // Not there yet when the flasher looks: the search finds it later.
      {Scenario("late-mouse.json"), true, kSuccess},
  };
  for (const Case& c : cases) {
    const ProgramRun run = Flash({"--simulate", c.scenario, "--virtual-time", "--if-older", "--trace"});
    EXPECT_EQ(run.exitCode, 0) << c.scenario;
    EXPECT_EQ(run.err, "") << c.scenario;
    EXPECT_EQ(LastLine(run.out), c.line) << c.scenario;
    const std::vector<std::string> lines = Lines(run.out);
    const bool sent = std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
      return l.find("set   A0 ") != std::string::npos;
    });
    EXPECT_EQ(sent, c.updated) << c.scenario;
    if (!c.updated) {
      for (const std::string& line : lines) {
        if (line.find(" s  #") != std::string::npos) {
          EXPECT_THAT(line, StartsWith("     0.000 s")) << c.scenario;
        }
      }
    }
  }
}

}  // namespace
}  // namespace quelvar::test
