// Where quelvar-flash's output goes: the bar on a terminal of any width, a
// terminal resized mid-update, a reader that goes away, a full device.
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/cli/flash_program.h"
#include "tests/cli/terminal_screen.h"
#include "update/updater.h"

namespace quelvar::test {
namespace {

using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::Not;

TEST(QuelvarFlash, DrawsABarOnATerminalAndEndsWithTheStatus) {
  RunOptions options;
  options.terminal = true;
  options.columns = 100;
  const ProgramRun run = Flash({"--simulate", "--virtual-time"}, options);
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(run.err, "");
  EXPECT_THAT(run.out, HasSubstr("\x1b[K"));

  const std::vector<std::string> screen = test::ScreenLines(run.out);
  ASSERT_EQ(screen.size(), 4u) << run.out;
  EXPECT_EQ(screen[1], "Mouse firmware current version 3.01");
  // The bar stays as the update left it, full, with the schedule's time.
  EXPECT_THAT(screen[2], ContainsRegex("^\\[#{50}\\] 100%  00:[23][0-9]\\.[0-9]$"));
  EXPECT_EQ(screen[3], kSuccess);
}

TEST(QuelvarFlash, AReaderThatGoesAwayDoesNotCutTheUpdateShort) {
  RunOptions options;
  options.closeOutputAfter = "Mouse firmware current version";
  const ProgramRun run = Flash({"--simulate", "--virtual-time", "--trace"}, options);
  EXPECT_EQ(run.signal, 0);
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_THAT(run.out, Not(HasSubstr(status::kSuccessPrefix)));
}

constexpr const char* kProgram = QUELVAR_FLASH_PROGRAM;

// Runs quelvar-flash with its standard output on a full device.
ProgramRun FlashIntoFullDevice(const std::vector<std::string>& args) {
  std::vector<std::string> shellArgs = {"-c", "exec \"$0\" \"$@\" >/dev/full", kProgram};
  shellArgs.insert(shellArgs.end(), args.begin(), args.end());
  return test::RunProgram("/bin/sh", shellArgs);
}

// Output that could not be written is an error, as with the standard tools:
// into a full device or a pipe whose reader went away, status 2 and one line
// on standard error saying so, never a silent status 0 or an end by SIGPIPE.
// Once the mouse was written to, the update's status stands and tells its
// outcome; lost output is told apart.
TEST(QuelvarFlash, SaysWhenItsOutputCouldNotBeWritten) {
  const std::string bad =
      TempFile("quelvar_flash_lost_bad.json", R"({"format": 1, "faults": [{"command": "block", "action": "busy", "count": 0}]})");
  const std::string badMessage = "quelvar-flash: bad scenario: " + bad + ": faults[0].count: must be from 1 to 1000000\n";
  const std::string lost = "quelvar-flash: some output was lost: standard output could not be written\n";
  struct Case {
    std::vector<std::string> args;
    int exitStatus;
    std::string errBefore;  // what standard error holds before the line about the output
    bool mouseWritten = false;
  };
  const Case cases[] = {
      {{"--version"}, 2, ""},
      {{"--version", "--json"}, 2, ""},
      {{"--help"}, 2, ""},
      {{"--help", "--json"}, 2, ""},
      {{"--simulate", "--list"}, 2, ""},
      {{"--simulate", "--list", "--json"}, 2, ""},
      {{"--simulate", Scenario("device-not-found.json"), "--list"}, 2, ""},
      {{"--simulate", bad, "--json"}, 2, badMessage},
      {{"--simulate", MouseAt("0x0302"), "--virtual-time", "--if-older"}, 2, ""},
      {{"--simulate", Scenario("device-not-found.json"), "--virtual-time"}, 2, ""},
      {{"--simulate", "--virtual-time"}, 0, "", true},
      {{"--simulate", Scenario("block-refused.json"), "--virtual-time", "--json"}, 1, "", true},
  };
  for (const Case& c : cases) {
    std::string shown;
    for (const std::string& arg : c.args) shown += " " + arg;
    SCOPED_TRACE("quelvar-flash" + shown);
    RunOptions closedPipe;
    closedPipe.closeOutputAtOnce = true;
    const std::pair<ProgramRun, std::string> runs[] = {
        {FlashIntoFullDevice(c.args), "No space left on device"},
        {Flash(c.args, closedPipe), "Broken pipe"},
    };
    for (const auto& [run, reason] : runs) {
      EXPECT_EQ(run.signal, 0) << reason;
      EXPECT_EQ(run.exitCode, c.exitStatus) << reason;
      EXPECT_EQ(run.err, c.errBefore + (c.mouseWritten ? lost : "quelvar-flash: cannot write to standard output: " + reason + "\n"));
    }
  }
}

// On a terminal narrower than the bar, the bar shrinks to one line redrawn in
// place; none is left behind.
TEST(QuelvarFlash, FitsTheBarToANarrowTerminal) {
  for (const int columns : {20, 8}) {
    RunOptions options;
    options.terminal = true;
    options.columns = columns;
    const ProgramRun run = Flash({"--simulate", "--virtual-time"}, options);
    EXPECT_EQ(run.exitCode, 0);
    // Each redraw: from a carriage return (not the terminal's end of line)
    // to the erase after it.
    for (std::size_t at = run.out.find('\r'); at != std::string::npos; at = run.out.find('\r', at + 1)) {
      if (run.out.compare(at, 2, "\r\n") == 0) continue;
      const std::size_t end = run.out.find("\x1b[K", at);
      ASSERT_NE(end, std::string::npos);
      ASSERT_LT(end - at - 1, static_cast<std::size_t>(columns)) << run.out.substr(at + 1, end - at - 1);
    }
    const std::vector<std::string> screen = test::ScreenLines(run.out);
    ASSERT_EQ(screen.size(), 4u) << run.out;
    EXPECT_EQ(screen[2], columns == 20 ? "[############] 100%" : "100%");
    EXPECT_EQ(screen[3], kSuccess);
  }
}

// Real time: the terminal shrinks from 80 to 20 columns while the blocks are
// written; from the next redraw on the bar fits the new width.
TEST(QuelvarFlash, FollowsTheTerminalWhenItIsResized) {
  const std::string scenario = TempFile("quelvar_flash_resize.json", R"({
    "format": 1, "bootloader_delay_ms": 0, "application_delay_ms": 0
  })");
  RunOptions options;
  options.terminal = true;
  options.columns = 80;
  options.resizeAfter = "] " + std::string(" 20%");
  options.resizeTo = 20;
  const ProgramRun run = Flash({"--simulate", scenario}, options);
  EXPECT_EQ(run.exitCode, 0);
  std::vector<std::string> draws;
  for (std::size_t at = run.out.find('\r'); at != std::string::npos; at = run.out.find('\r', at + 1)) {
    if (run.out.compare(at, 2, "\r\n") == 0) continue;
    const std::size_t end = run.out.find("\x1b[K", at);
    if (end != std::string::npos) draws.push_back(run.out.substr(at + 1, end - at - 1));
  }
  ASSERT_FALSE(draws.empty());
  EXPECT_EQ(draws.front().size(), 50u + 16u) << draws.front();  // the full bar at 80 columns
  EXPECT_EQ(draws.back(), "[############] 100%");
  const std::vector<std::string> screen = test::ScreenLines(run.out);
  ASSERT_GE(screen.size(), 2u);
  EXPECT_EQ(screen[screen.size() - 2], "[############] 100%");
  EXPECT_EQ(screen.back(), kSuccess);
}

}  // namespace
}  // namespace quelvar::test
