// quelvar-flash run as a separate process, on virtual time unless a test needs
// a signal to arrive mid-update.
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/cli/image_info.h"
#include "build_settings.h"
#include "sim/scenario.h"
#include "tests/cli/program_run.h"
#include "tests/cli/terminal_screen.h"
#include "update/updater.h"

namespace quelvar {
namespace {

using ::testing::AllOf;
using ::testing::ContainsRegex;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;
using testing::ProgramRun;
using testing::RunOptions;

constexpr const char* kProgram = QUELVAR_FLASH_PROGRAM;
const std::string kSuccess = std::string(status::kSuccessPrefix) + "3.02";

ProgramRun Flash(const std::vector<std::string>& args, const RunOptions& options = {}) {
  return testing::RunProgram(kProgram, args, options);
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  return lines;
}

std::string LastLine(const std::string& text) {
  const std::vector<std::string> lines = Lines(text);
  return lines.empty() ? "" : lines.back();
}

std::string TempFile(const std::string& name, const std::string& text) {
  const std::filesystem::path path = std::filesystem::path(::testing::TempDir()) / name;
  std::ofstream(path) << text;
  return path.string();
}

std::vector<std::string> ScenarioFiles() {
  std::vector<std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(QUELVAR_SCENARIO_DIR)) {
    if (entry.path().extension() == ".json") files.push_back(entry.path().string());
  }
  std::sort(files.begin(), files.end());
  return files;
}

sim::Scenario LoadExample(const std::string& path) {
  sim::ScenarioResult result = sim::LoadScenarioFile(path, build::kVendorId, build::kBootloaderGuard);
  if (const auto* error = std::get_if<sim::ScenarioError>(&result)) {
    ADD_FAILURE() << error->message;
    return {};
  }
  return std::get<sim::Scenario>(result);
}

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

TEST(QuelvarFlash, DrawsABarOnATerminalAndEndsWithTheStatus) {
  RunOptions options;
  options.terminal = true;
  options.columns = 100;
  const ProgramRun run = Flash({"--simulate", "--virtual-time"}, options);
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(run.err, "");
  EXPECT_THAT(run.out, HasSubstr("\x1b[K"));

  const std::vector<std::string> screen = testing::ScreenLines(run.out);
  ASSERT_EQ(screen.size(), 4u) << run.out;
  EXPECT_EQ(screen[1], "Mouse firmware current version 3.01");
  // The bar stays as the update left it, full, with the schedule's time.
  EXPECT_THAT(screen[2], ContainsRegex("^\\[#{50}\\] 100%  00:[23][0-9]\\.[0-9]$"));
  EXPECT_EQ(screen[3], kSuccess);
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
  EXPECT_EQ(count("set   A0 block (0x06) "), 205);
  EXPECT_EQ(count("get   A0 block (0x06) 52  status 1"), 1);
  EXPECT_EQ(count("get   A0 block (0x06) 256  status 1"), 1);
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

// --- Every example scenario ends as it says --------------------------------

class ExampleScenario : public ::testing::TestWithParam<std::string> {};

TEST_P(ExampleScenario, EndsWithItsExpectedStatus) {
  const sim::Scenario scenario = LoadExample(GetParam());
  ASSERT_TRUE(scenario.expectedStatus.has_value()) << "each example says how it ends";
  const ProgramRun run = Flash({"--simulate", GetParam(), "--virtual-time"});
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

// --- Ctrl-C ----------------------------------------------------------------

// Real time: the signal must arrive while the worker runs. This mouse fails
// its link check about 3 s into the attempt.
TEST(QuelvarFlash, CtrlCOrAClosedTerminalLetTheUpdateFinish) {
  const std::string scenario = TempFile("quelvar_flash_ctrl_c.json", R"({
    "format": 1,
    "bootloader_delay_ms": 0,
    "faults": [{"command": "echo", "action": "corrupt_echo", "count": 10}]
  })");
  bool interrupted = false;
  RunOptions options;
  options.onOutput = [&interrupted](int pid, const std::string& out) {
    if (!interrupted && out.find(status::kCurrentVersionPrefix) != std::string::npos) {
      kill(pid, SIGINT);
      kill(pid, SIGINT);
      kill(pid, SIGHUP);  // the terminal closed
      interrupted = true;
    }
  };
  const ProgramRun run = Flash({"--simulate", scenario}, options);
  ASSERT_TRUE(interrupted);
  EXPECT_EQ(run.signal, 0);
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(run.err, "Ctrl-C: the update will finish first; quelvar-flash ends when it is done.\n");
  EXPECT_EQ(LastLine(run.out), status::kSendEchoFailed);
}

TEST(QuelvarFlash, AReaderThatGoesAwayDoesNotCutTheUpdateShort) {
  RunOptions options;
  options.closeOutputAfter = "Mouse firmware current version";
  const ProgramRun run = Flash({"--simulate", "--virtual-time", "--trace"}, options);
  EXPECT_EQ(run.signal, 0);
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_THAT(run.out, Not(HasSubstr(status::kSuccessPrefix)));
}

// --- Usage -----------------------------------------------------------------

TEST(QuelvarFlash, RefusesBadUsageWithStatus2AndRunsNothing) {
  struct Case {
    std::vector<std::string> args;
    const char* message;
  };
  const Case cases[] = {
      {{"--bogus"}, "The following argument was not expected: --bogus"},
      {{"--virtual-time"}, "--virtual-time requires --simulate"},
      {{"--simulate", "a.json", "b.json"}, "The following argument was not expected: b.json"},
      {{"--simulate", "--virtual-time", "extra"}, "The following argument was not expected: extra"},
  };
  for (const Case& c : cases) {
    const ProgramRun run = Flash(c.args);
    EXPECT_EQ(run.exitCode, 2) << c.args.front();
    EXPECT_THAT(run.err, HasSubstr(c.message));
    EXPECT_EQ(run.out, "") << c.args.front();
  }
}

TEST(QuelvarFlash, RefusesABadScenarioNamingTheField) {
  const std::string bad =
      TempFile("quelvar_flash_bad.json", R"({"format": 1, "faults": [{"command": "block", "action": "busy", "count": 0}]})");
  ProgramRun run = Flash({"--simulate", bad, "--virtual-time"});
  EXPECT_EQ(run.exitCode, 2);
  EXPECT_EQ(run.err, "quelvar-flash: bad scenario: " + bad + ": faults[0].count: must be from 1 to 1000000\n");
  EXPECT_EQ(run.out, "");

  const std::string missing = (std::filesystem::path(::testing::TempDir()) / "quelvar_flash_missing.json").string();
  run = Flash({"--simulate", missing});
  EXPECT_EQ(run.exitCode, 2);
  EXPECT_EQ(run.err, "quelvar-flash: bad scenario: cannot read " + missing + ": No such file or directory\n");
  EXPECT_EQ(run.out, "");
}

// A run without --simulate reaches the machine through the hidraw backend; its
// test against a FUSE-served machine is in tests/linux/hidraw_fuse_test.cc.

TEST(QuelvarFlash, HelpListsTheOptionsAndExitStatuses) {
  const ProgramRun run = Flash({"--help"});
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_THAT(run.out, AllOf(HasSubstr("--simulate [SCENARIO]"), HasSubstr("--virtual-time"), HasSubstr("--trace"),
                             HasSubstr("--version"), HasSubstr("Exit status: 0 when the update succeeded")));
  EXPECT_EQ(run.err, "");
}

TEST(QuelvarFlash, VersionDescribesTheEmbeddedImage) {
  std::ifstream file(QUELVAR_FIRMWARE_IMAGE_FILE, std::ios::binary);
  ASSERT_TRUE(file) << QUELVAR_FIRMWARE_IMAGE_FILE;
  const std::vector<std::uint8_t> image((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  const std::optional<std::string> digest = cli::Sha256Hex(image);
  ASSERT_TRUE(digest.has_value());

  const ProgramRun run = Flash({"--version"});
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(run.err, "");
  const std::size_t blocks = (image.size() + 1023) / 1024;
  EXPECT_THAT(Lines(run.out),
              ElementsAre(std::string("quelvar-flash ") + build::kProgramVersion + " (Orvalen Quelvar Firmware Updater)",
                          "Firmware image: " + std::to_string(image.size()) + " bytes, " + std::to_string(blocks) +
                              " blocks of 1024 bytes",
                          "Firmware SHA-256: " + *digest));
  EXPECT_EQ(std::string(build::kProgramVersion), "1.0.3.0");
}

}  // namespace
}  // namespace quelvar
