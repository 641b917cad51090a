// quelvar-flash's output with --json: one object per line, whatever ends the
// run, with one result last.
#include <signal.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "build_settings.h"
#include "tests/cli/flash_program.h"
#include "update/updater.h"

namespace quelvar::test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

TEST(QuelvarFlashJson, ShowsEveryStepOfAnUpdateAsOneObjectPerLine) {
  const ProgramRun run = Flash({"--simulate", "--virtual-time", "--json"});
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(run.err, "");
  const std::vector<Json> objects = JsonLines(run.out);
  ASSERT_FALSE(objects.empty());
  // Objects are compared by content, not key order, so an extra or missing field fails too. The
  // line break inside the raw string falls between two members, where JSON allows whitespace.
  EXPECT_EQ(objects.front(), Json::parse(R"({"format": 1, "event": "simulated_mouse",
      "text": "Simulated mouse on virtual time: in application mode at version 3.01, comes back as 3.02"})"));

  std::vector<std::string> statuses;
  for (const Json& o : Events(objects, "status")) statuses.push_back(o["text"]);
  EXPECT_THAT(statuses, ElementsAre("Mouse firmware current version 3.01", kSuccess));

  // Each position the bar takes, once, in order: from the reset to 0 up to
  // 101 after the last block, however many the image takes; the percentage
  // stops at 100.
  const std::vector<Json> progress = Events(objects, "progress");
  // An ASSERT, because front() and back() below need a non-empty list; three entries also mean
  // that at least one position lies between the first and the last.
  ASSERT_GE(progress.size(), 3u);
  EXPECT_EQ(progress.front()["position"], 0);
  EXPECT_EQ(progress.back()["position"], 101);
  EXPECT_EQ(progress.back()["percent"], 100);
  for (std::size_t i = 1; i < progress.size(); ++i) {
    // Strictly rising positions rule out both repeats and steps back. The percentage follows the
    // position up to 100, so position 42 would have to show 42, and position 101 shows 100.
    EXPECT_LT(progress[i - 1]["position"].get<int>(), progress[i]["position"].get<int>());
    EXPECT_EQ(progress[i]["percent"], std::min(progress[i]["position"].get<int>(), 100));
  }

  // Without --if-older the result has no "up_to_date", and after a success no "error"; either key
  // would break this whole-object comparison.
  EXPECT_EQ(objects.back(), Json::parse(R"({"format": 1, "event": "result", "exit_status": 0, "succeeded": true,
      "changed": true, "status": "Firmware update successful! Your mouse firmware is now: version 3.02",
      "version_before": "3.01", "version_after": "3.02"})"));
  // Nothing but these events.
  for (const Json& o : objects) {
    EXPECT_THAT(o["event"].get<std::string>(), ::testing::AnyOf("simulated_mouse", "status", "progress", "result"));
  }
}

// JsonLines fails the test on a plain-text line, so parsing the output is what shows that --trace
// writes objects under --json.
TEST(QuelvarFlashJson, TraceLinesAreObjectsToo) {
  const ProgramRun run =
      Flash({"--simulate", std::string(QUELVAR_SCENARIO_DIR) + "/block-refused.json", "--virtual-time", "--trace", "--json"});
  EXPECT_EQ(run.exitCode, 1);
  const std::vector<Json> objects = JsonLines(run.out);
  const std::vector<Json> trace = Events(objects, "trace");
  // Matching just the end of the text leaves out what stands before "get", such as the time.
  // Exactly five lines for block 151 with status 3 must appear in the run.
  EXPECT_EQ(std::count_if(trace.begin(), trace.end(),
                          [](const Json& o) { return o["text"].get<std::string>().ends_with("get   A0 block (0x06) 151  status 3"); }),
            5);
  ASSERT_FALSE(objects.empty());
  EXPECT_EQ(objects.back()["status"], status::kSendBlockFailed);
  EXPECT_EQ(objects.back()["version_before"], "3.01");
  EXPECT_TRUE(objects.back()["version_after"].is_null());
}

TEST(QuelvarFlashJson, ABadScenarioEndsInAResultWithTheErrorAndStatus2) {
  // A count of 0 lies just below the accepted range of 1 to 1000000, so the scenario is refused
  // and the run ends before a simulated mouse is announced.
  const std::string bad =
      TempFile("quelvar_flash_json_bad.json", R"({"format": 1, "faults": [{"command": "block", "action": "busy", "count": 0}]})");
  const ProgramRun run = Flash({"--simulate", bad, "--virtual-time", "--json"});
  EXPECT_EQ(run.exitCode, 2);
  // One message serves both checks: standard error holds it after the program's name, and the
  // result carries it bare in its error field.
  const std::string message = "bad scenario: " + bad + ": faults[0].count: must be from 1 to 1000000";
  EXPECT_EQ(run.err, "quelvar-flash: " + message + "\n");
  const std::vector<Json> objects = JsonLines(run.out);
  ASSERT_EQ(objects.size(), 1u) << run.out;
  // nlohmann::json turns a list of pairs that each start with a string into an object. The nullptr
  // values demand keys that are present and null, not absent ones.
  EXPECT_EQ(objects[0], Json({{"format", 1}, {"event", "result"}, {"exit_status", 2}, {"succeeded", false},
                              {"changed", false}, {"status", nullptr}, {"version_before", nullptr}, {"version_after", nullptr},
                              {"error", message}}));
}

TEST(QuelvarFlashJson, VersionDescribesTheImageAsTheTextDoes) {
  // The same facts are asked for twice, as text and as JSON, and the last three text lines are
  // then rebuilt from the JSON values, so the two forms cannot drift apart unnoticed.
  const ProgramRun text = Flash({"--version"});
  const ProgramRun json = Flash({"--version", "--json"});
  EXPECT_EQ(json.exitCode, 0);
  const std::vector<Json> objects = JsonLines(json.out);
  ASSERT_EQ(objects.size(), 2u);
  const Json& v = objects[0];
  EXPECT_EQ(v["event"], "version");
  EXPECT_EQ(v["program_version"], build::kProgramVersion);
  // A result for --version leaves out the status and version keys altogether; an update that ended
  // too early to know them has them as null.
  EXPECT_EQ(objects[1], Json({{"format", 1}, {"event", "result"}, {"exit_status", 0}, {"succeeded", true},
                              {"changed", false}}));
  const std::vector<std::string> lines = Lines(text.out);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[1], "Firmware image: " + std::to_string(v["image_bytes"].get<int>()) + " bytes, " +
                          std::to_string(v["image_blocks"].get<int>()) + " blocks of 1024 bytes");
  EXPECT_EQ(lines[2], "Firmware SHA-256: " + v["image_sha256"].get<std::string>());
  EXPECT_EQ(lines[3], "Firmware version: " + v["image_version"].get<std::string>());
}

// --- Every way a run ends, with --json --------------------------------------

// Whatever ends the run, --json writes JSON objects only, and exactly one
// result, last: its exit status is the one the shell sees (128 + N for a
// signal), and its fields are those of the run's kind (an update's status and
// versions, a list's count of mice, neither for help and version).
TEST(QuelvarFlashJson, EveryWayARunEndsWritesOneResultLast) {
  // With no mouse to find and no virtual time, the program is still searching when the signal
  // arrives, which the last two cases depend on.
  const std::string absent = TempFile("quelvar_flash_json_absent.json", R"({"format": 1, "start": "absent"})");
  const std::string bad =
      TempFile("quelvar_flash_json_bad_count.json", R"({"format": 1, "faults": [{"command": "block", "action": "busy", "count": 0}]})");
  enum class Kind { kUpdate, kList, kOther };
  struct Case {
    std::string name;
    std::vector<std::string> args;  // --json is added
    int exitStatus;
    // Decides which keys the result must have. A refused command line still counts as an update,
    // or as a list when --list is among the arguments.
    Kind kind;
    Json fields;  // the result holds these
    int signal = 0;  // sent once the simulated mouse is shown
    bool terminal = false;
  };
  const std::string stopped = "while looking for the mouse; nothing was written to it";
  const Case cases[] = {
      {"success", {"--simulate", "--virtual-time"}, 0, Kind::kUpdate,
       {{"changed", true}, {"version_before", "3.01"}, {"version_after", "3.02"}}},
      {"failure after the mouse was written", {"--simulate", Scenario("block-refused.json"), "--virtual-time"}, 1,
       Kind::kUpdate, {{"changed", true}, {"status", status::kSendBlockFailed}}},
      {"no mouse", {"--simulate", Scenario("device-not-found.json"), "--virtual-time"}, 1, Kind::kUpdate,
       {{"changed", false}, {"status", status::kDeviceNotFound}}},
      {"up to date", {"--simulate", MouseAt("0x0302"), "--virtual-time", "--if-older"}, 0, Kind::kUpdate,
       {{"changed", false}, {"up_to_date", true}, {"version_before", "3.02"}, {"version_after", nullptr}}},
      {"older, so updated", {"--simulate", MouseAt("0x0301"), "--virtual-time", "--if-older"}, 0, Kind::kUpdate,
       {{"changed", true}, {"up_to_date", false}, {"version_after", "3.02"}}},
      {"no mouse seen before the search", {"--simulate", Scenario("late-mouse.json"), "--virtual-time", "--if-older"}, 0,
       Kind::kUpdate, {{"changed", true}, {"up_to_date", nullptr}}},
      {"bad scenario", {"--simulate", bad, "--virtual-time"}, 2, Kind::kUpdate,
       {{"changed", false}, {"status", nullptr},
        {"error", "bad scenario: " + bad + ": faults[0].count: must be from 1 to 1000000"}}},
      {"unknown option", {"--bogus"}, 2, Kind::kUpdate,
       {{"error", "The following argument was not expected: --bogus"}}},
      {"an option without the one it needs", {"--virtual-time"}, 2, Kind::kUpdate,
       {{"error", "--virtual-time requires --simulate"}}},
      {"empty scenario name", {"--simulate", "", "--virtual-time"}, 2, Kind::kUpdate,
       {{"error", "--simulate: the scenario file name is empty; leave SCENARIO out for the default simulated mouse"}}},
      {"help", {"--help"}, 0, Kind::kOther, {{"changed", false}}},
      {"version", {"--version"}, 0, Kind::kOther, {{"changed", false}}},
      {"list", {"--simulate", "--list"}, 0, Kind::kList, {{"changed", false}, {"mice", 1}}},
      {"empty list", {"--simulate", Scenario("device-not-found.json"), "--list"}, 1, Kind::kList, {{"mice", 0}}},
      {"list of a bad scenario", {"--simulate", bad, "--list"}, 2, Kind::kList, {{"mice", 0}}},
      {"list with an unknown option", {"--list", "--bogus"}, 2, Kind::kList, {{"mice", 0}}},
      {"Ctrl-C while looking, on a terminal", {"--simulate", absent}, 128 + SIGINT, Kind::kUpdate,
       {{"changed", false}, {"error", "stopped by Ctrl-C " + stopped}}, SIGINT, true},
      {"SIGTERM while looking", {"--simulate", absent}, 128 + SIGTERM, Kind::kUpdate,
       {{"changed", false}, {"error", "stopped by SIGTERM " + stopped}}, SIGTERM},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = c.args;
    args.push_back("--json");
    // SignalsOnceShown keeps a reference to this flag in its callback, so it has to live until
    // Flash returns.
    bool sent = false;
    // The awaited text has its colon right after "mouse". On virtual time the text reads
    // "Simulated mouse on virtual time: " instead, so a case with a signal must leave out
    // --virtual-time or the signal is never sent.
    RunOptions options = c.signal != 0 ? SignalsOnceShown("Simulated mouse: ", {c.signal}, sent) : RunOptions{};
    options.terminal = c.terminal;
    const ProgramRun run = Flash(args, options);
    // A run ended by a signal has no exit code of its own, so the shell's number is formed here:
    // SIGINT is 2 and gives 130, SIGTERM is 15 and gives 143.
    EXPECT_EQ(run.signal != 0 ? 128 + run.signal : run.exitCode, c.exitStatus);
    // No bar to clear, no escape of any kind: a terminal adds only "\r" to
    // each line's end.
    EXPECT_THAT(run.out, Not(HasSubstr("\x1b")));

    const std::vector<Json> objects = JsonLines(run.out);
    ASSERT_FALSE(objects.empty()) << run.err;
    EXPECT_EQ(Events(objects, "result").size(), 1u) << run.out;
    const Json& result = objects.back();
    ASSERT_EQ(result["event"], "result") << run.out;
    EXPECT_EQ(result["exit_status"], c.exitStatus);
    EXPECT_EQ(result["succeeded"], c.exitStatus == 0);
    EXPECT_TRUE(result["changed"].is_boolean());
    // An update must carry the three keys even when their values are null, as after a bad
    // scenario.
    EXPECT_EQ(result.contains("status") && result.contains("version_before") && result.contains("version_after"),
              c.kind == Kind::kUpdate)
        << result;
    EXPECT_EQ(result.contains("mice"), c.kind == Kind::kList) << result;
    // Among these cases an error text goes with status 2 and with the signals (130 and 143).
    // Status 1, a failed update or no mouse, is told by the status field or the count of mice
    // instead.
    EXPECT_EQ(result.contains("error"), c.exitStatus >= 2) << result;
    for (const auto& [key, value] : c.fields.items()) EXPECT_EQ(result[key], value) << key;
  }
}

}  // namespace
}  // namespace quelvar::test
