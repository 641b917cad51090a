// quelvar-flash --list: the mouse's interfaces, sending nothing, waiting for
// nothing.
#include <algorithm>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/cli/flash_program.h"

namespace quelvar::test {
namespace {

using ::testing::ContainsRegex;
using ::testing::ElementsAre;
using ::testing::Not;
using ::testing::StartsWith;

// --- --list ----------------------------------------------------------------


TEST(QuelvarFlashList, ListsTheMouseInEitherModeWithItsVersionAndPath) {
  // One simulated mouse in both forms: line is the plain text without its newline, object the
  // event that --json writes for the same mouse.
  struct Case {
    std::vector<std::string> simulate;
    std::string line;
    Json object;
  };
  // In application mode the version decides: 3.01 is below the installed 3.02 and needs the
  // update, 3.02 equals it, and 3.10 is above it, so a newer mouse counts as up to date too.
  const Case cases[] = {
      {{"--simulate"},
       "application mode, version 3.01, at 1-1: sim:mouse/0/update (can be opened); needs the update to 3.02",
       {{"format", 1}, {"event", "mouse"}, {"mode", "application"}, {"version", "3.01"}, {"location", "1-1"},
        {"path", "sim:mouse/0/update"}, {"openable", true}, {"problem", nullptr}, {"up_to_date", false}}},
      // Decoys of our vendor without the update collection are not listed. A
      // mouse in its bootloader is never up to date.
      {{"--simulate", Scenario("bootloader-start.json")},
       "bootloader mode, version 1.00, at 1-1: sim:mouse/0/update (can be opened); needs the update to 3.02",
       {{"format", 1}, {"event", "mouse"}, {"mode", "bootloader"}, {"version", "1.00"}, {"location", "1-1"},
        {"path", "sim:mouse/0/update"}, {"openable", true}, {"problem", nullptr}, {"up_to_date", false}}},
      {{"--simulate", MouseAt("0x0302")},
       "application mode, version 3.02, at 1-1: sim:mouse/0/update (can be opened); up to date (this program installs 3.02)",
       {{"format", 1}, {"event", "mouse"}, {"mode", "application"}, {"version", "3.02"}, {"location", "1-1"},
        {"path", "sim:mouse/0/update"}, {"openable", true}, {"problem", nullptr}, {"up_to_date", true}}},
      {{"--simulate", MouseAt("0x0310")},
       "application mode, version 3.10, at 1-1: sim:mouse/0/update (can be opened); up to date (this program installs 3.02)",
       {{"format", 1}, {"event", "mouse"}, {"mode", "application"}, {"version", "3.10"}, {"location", "1-1"},
        {"path", "sim:mouse/0/update"}, {"openable", true}, {"problem", nullptr}, {"up_to_date", true}}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.simulate;
    args.push_back("--list");
    const ProgramRun text = Flash(args);
    EXPECT_EQ(text.exitCode, 0) << c.line;
    // Comparing the whole output, not a part of it, also proves that a single interface is listed.
    EXPECT_EQ(text.out, c.line + "\n");
    EXPECT_EQ(text.err, "");

    // The arguments are extended rather than rebuilt, so the second run differs from the first by
    // --json alone.
    args.push_back("--json");
    const ProgramRun json = Flash(args);
    EXPECT_EQ(json.exitCode, 0) << c.line;
    EXPECT_EQ(json.err, "");
    // ElementsAre fixes both number and order: the mouse's object, then the result, whose mice
    // field counts the one object before it.
    EXPECT_THAT(JsonLines(json.out),
                ElementsAre(c.object, Json({{"format", 1}, {"event", "result"}, {"exit_status", 0}, {"succeeded", true},
                                            {"changed", false}, {"mice", 1}})));
  }
}

// Finding no mouse is an ordinary outcome with status 1 and a count of 0; the exact result object
// also shows that it carries no error field.
TEST(QuelvarFlashList, NoMouseIsStatus1) {
  // Absent, and not there yet: a list does not wait for a late mouse.
  for (const char* scenario : {"device-not-found.json", "late-mouse.json"}) {
    const ProgramRun text = Flash({"--simulate", Scenario(scenario), "--list"});
    EXPECT_EQ(text.exitCode, 1) << scenario;
    EXPECT_EQ(text.out, "No Orvalen Quelvar mouse found\n") << scenario;
    const ProgramRun json = Flash({"--simulate", Scenario(scenario), "--list", "--json"});
    EXPECT_EQ(json.exitCode, 1) << scenario;
    EXPECT_THAT(JsonLines(json.out),
                ElementsAre(Json({{"format", 1}, {"event", "result"}, {"exit_status", 1}, {"succeeded", false},
                                  {"changed", false}, {"mice", 0}})));
  }
}

// The trace shows every opening and transfer: a list opens the interfaces of
// our vendor, sends and reads nothing, and no pause of the clock passes.
TEST(QuelvarFlashList, SendsNothingAndDoesNotWait) {
  for (const char* scenario : {"healthy-mouse.json", "bootloader-start.json", "custom-decoys.json", "late-mouse.json"}) {
    // Virtual time makes waiting visible: a pause would move the clock on, and later trace lines
    // would carry a time above zero.
    const ProgramRun run = Flash({"--simulate", Scenario(scenario), "--virtual-time", "--list", "--trace"});
    const std::vector<std::string> lines = Lines(run.out);
    // The text " s  #" marks a trace line and tells it from the list's own lines in the same
    // output.
    const auto traces = std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.find(" s  #") != std::string::npos; });
    for (const std::string& line : lines) {
      // Applied to the list's own lines too, since neither kind may mention a transfer.
      EXPECT_THAT(line, Not(ContainsRegex(" (set|get) "))) << scenario;
      if (line.find(" s  #") != std::string::npos) {
        EXPECT_THAT(line, StartsWith("     0.000 s")) << scenario;
      }
    }
    // Without this a run that traced nothing would pass, as the loop would have no trace line to
    // look at. The late mouse is exempt: it is not there yet, so there may be nothing to open.
    if (std::string(scenario) != "late-mouse.json") {
      EXPECT_GT(traces, 0) << scenario;
    }
  }
}

}  // namespace
}  // namespace quelvar::test
