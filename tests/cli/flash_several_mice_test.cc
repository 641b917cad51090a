// quelvar-flash on a machine with more than one mouse: every way of choosing
// among them (--device, --all, none) and how each run ends.
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/cli/flash_program.h"
#include "update/updater.h"

namespace quelvar::test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// --- Several mice ------------------------------------------------------------

// A machine with three mice of ours where the one at 1-2 refuses every block.
std::string ThreeMiceOneRefusing() {
  // The entries of "mice" stand beside a first mouse that takes the defaults, so two entries make
  // three mice. An entry without a location still gets one: the results expected below place the
  // refusing mouse at 1-2, between the default one at 1-1 and the one set to 3-1.
  return TempFile("quelvar_flash_three_mice_one_refusing.json", R"({
    "format": 1,
    "mice": [
      {"version_before": "0x0250", "version_after": "0x0251",
       "faults": [{"command": "block", "action": "status", "status": 3, "count": 5}]},
      {"start": "bootloader", "location": "3-1"}
    ]
  })");
}

// One entry beside the default mouse makes two. With "locations_known" false neither mouse can be
// named by place, so both --device and --all have to be refused with exit status 2.
std::string TwoMiceNowhere() {
  return TempFile("quelvar_flash_two_mice_nowhere.json",
                  R"({"format": 1, "mice": [{"version_before": "0x0250"}], "locations_known": false})");
}

// Every way of choosing among several mice, in text and as JSON: the exit
// status, the last text line, and the results each mouse and the run give.
TEST(QuelvarFlashSeveralMice, EachWayOfChoosingEndsAsItSays) {
  // The status of a mouse whose version after the update is 2.51; kSuccess, used for the other
  // mice, carries a different version.
  const std::string success251 = std::string(status::kSuccessPrefix) + "2.51";
  struct Case {
    const char* name;
    // Starts with the scenario file, because the loop puts "--simulate" directly before these
    // arguments; the choice, if there is one, follows. The check of the result's location relies
    // on this order.
    std::vector<std::string> args;
    int exitCode;
    // Empty leaves the last line unchecked; it does not ask for empty output.
    std::string lastLine;                       // of the text run's standard output
    // Compared in order and in full, so an empty list means the run must give no mouse_result at
    // all, as with --device.
    std::vector<std::string> mouseResults;      // "location status" of each mouse_result, with --json
    // Empty also asks that standard error of the text run stay empty, even when an update fails
    // with exit status 1: that failure is told on standard output.
    std::string error;                          // the JSON result's error, if any
  };
  // Exit status 2 stands for a run refused before any update, 1 for an update that failed or a
  // mouse not found. With --all one failure among three gives 1, yet the mouse after it at 3-1 is
  // still updated.
  const Case cases[] = {
      {"none chosen", {Scenario("two-mice.json")}, 2,
       "application mode, version 2.50, at 1-2: sim:mouse2/0/update (can be opened); needs the update to 3.02", {},
       "2 mice found; choose one with --device LOCATION, or update each in turn with --all"},
      {"the first", {Scenario("two-mice.json"), "--device", "1-1"}, 0, kSuccess, {}, ""},
      {"the second", {Scenario("two-mice.json"), "--device", "1-2"}, 0, success251, {}, ""},
      {"one that is not there", {Scenario("two-mice.json"), "--device", "7-7"}, 1, "Device not found", {}, ""},
      {"the one in its bootloader beside a mute one", {Scenario("mute-mouse-beside-bootloader.json"), "--device", "1-1"},
       1, "Update failed, try again", {}, ""},
      {"all", {Scenario("three-mice.json"), "--all"}, 0, "3 of 3 mice updated",
       {"1-1 " + kSuccess, "1-4.1 " + std::string(status::kSuccessPrefix) + "3.10", "1-4.2 " + success251}, ""},
      {"all, one failing", {ThreeMiceOneRefusing(), "--all"}, 1,
       "2 of 3 mice updated; the update failed for the mouse at 1-2",
       {"1-1 " + kSuccess, "1-2 send block data request failed", "3-1 " + kSuccess}, ""},
      {"a choice where places are unknown", {TwoMiceNowhere(), "--device", "1-1"}, 2, "", {},
       "--device: this system does not tell where each mouse is plugged in; connect only the mouse to update"},
      {"all where places are unknown", {TwoMiceNowhere(), "--all"}, 2, "", {},
       "--all: this system does not tell where each mouse is plugged in; connect only the mouse to update"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args{"--simulate"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // For "the first" the whole command line is now --simulate, the path of two-mice.json,
    // --device 1-1 --virtual-time.
    args.push_back("--virtual-time");
    const ProgramRun text = Flash(args);
    EXPECT_EQ(text.exitCode, c.exitCode) << text.err;
    if (!c.lastLine.empty()) {
      EXPECT_EQ(LastLine(text.out), c.lastLine);
    }
    EXPECT_EQ(text.err, c.error.empty() ? "" : "quelvar-flash: " + c.error + "\n");

    // The same arguments run a second time with only the output format changed, so both formats
    // are held to one expected exit status.
    args.push_back("--json");
    const ProgramRun json = Flash(args);
    EXPECT_EQ(json.exitCode, c.exitCode);
    const std::vector<Json> objects = JsonLines(json.out);
    // Stops the test here when nothing was printed, since objects.back() below needs at least one
    // element.
    ASSERT_FALSE(objects.empty());
    std::vector<std::string> mouseResults;
    int results = 0;
    for (const Json& object : objects) {
      if (object["event"] == "mouse_result") {
        mouseResults.push_back(object["location"].get<std::string>() + " " + object["status"].get<std::string>());
        EXPECT_EQ(object["exit_status"], object["succeeded"] ? 0 : 1);
        // True for the failing mouse as well: the one at 1-2 refuses its blocks and still counts
        // as changed.
        EXPECT_TRUE(object["changed"]);
      }
      // The comparison adds 1 for a result object and 0 for another. A total of 1, together with
      // the check that the last object is a result, proves that nothing follows it.
      results += object["event"] == "result";
    }
    EXPECT_EQ(results, 1) << "one result, at the end";
    const Json& result = objects.back();
    EXPECT_EQ(result["event"], "result");
    EXPECT_EQ(result["exit_status"], c.exitCode);
    EXPECT_EQ(mouseResults, c.mouseResults);
    if (!c.error.empty()) {
      EXPECT_EQ(result["error"], c.error);
    }
    // Only the --all cases list mouse results; for them the count covers failed mice too, so "all,
    // one failing" still expects 3.
    if (!c.mouseResults.empty()) {
      EXPECT_EQ(result["mice"], c.mouseResults.size());
    }
    // The size is tested first, so args[1] and args[2] are not read for the shorter cases, such as
    // the one with no choice. Runs refused with status 2 are left out. The mouse that is not there
    // stays in: its result must still name 7-7, the place asked for.
    if (c.args.size() == 3 && c.args[1] == "--device" && c.exitCode != 2) {
      EXPECT_EQ(result["location"], c.args[2]);
    }
  }
}

// Refused without a choice: the mice are listed (as --list lists them) and
// nothing is sent to any of them.
TEST(QuelvarFlashSeveralMice, WithoutAChoiceNothingIsSentAndTheMiceAreListed) {
  // --trace makes requests visible in the output; without it, finding none there would prove
  // nothing about what was sent.
  const ProgramRun run = Flash({"--simulate", Scenario("three-mice.json"), "--virtual-time", "--trace"});
  EXPECT_EQ(run.exitCode, 2);
  EXPECT_THAT(run.out, Not(HasSubstr("->"))) << "a request was traced";
  EXPECT_THAT(Lines(run.out), ::testing::Contains(StartsWith("bootloader mode, version 1.00, at 1-4.1: ")));

  const ProgramRun json = Flash({"--simulate", Scenario("three-mice.json"), "--virtual-time", "--json"});
  const std::vector<Json> objects = JsonLines(json.out);
  std::vector<std::string> listed;
  for (const Json& object : objects) {
    if (object["event"] == "mouse") listed.push_back(object["location"].get<std::string>());
  }
  // ElementsAre also fixes the order and rules out a mouse listed twice.
  EXPECT_THAT(listed, ElementsAre("1-1", "1-4.1", "1-4.2"));
  EXPECT_EQ(objects.back()["mice"], 3);
  EXPECT_EQ(objects.back()["changed"], false);
}

// Takes --device, --all and --list two at a time; each pair must be refused while the arguments
// are read, with a message that says one excludes the other.
TEST(QuelvarFlashSeveralMice, AChoiceDoesNotGoWithAListOrWithAll) {
  // The vector type is spelled out because a range-for cannot deduce an element type from nested
  // braces. Each list has at least three arguments, which the failure messages below rely on when
  // they read args[1] and args[2].
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--simulate", "--device", "1-1", "--all"},
        std::vector<std::string>{"--simulate", "--list", "--device", "1-1"},
        std::vector<std::string>{"--simulate", "--list", "--all"}}) {
    const ProgramRun run = Flash(args);
    EXPECT_EQ(run.exitCode, 2) << args[1] << " " << args[2];
    EXPECT_THAT(run.err, HasSubstr("excludes")) << args[1] << " " << args[2];
  }
}

}  // namespace
}  // namespace quelvar::test
