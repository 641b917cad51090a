// quelvar-flash run as a separate process, on virtual time unless a test needs
// a signal to arrive mid-update.
#include <signal.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <thread>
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
#include <nlohmann/json.hpp>

#include "app/cli/image_info.h"
#include "build_settings.h"
#include "device/device_link.h"
#include "protocol/report_layout.h"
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
using test::ProgramRun;
using test::RunOptions;

constexpr const char* kProgram = QUELVAR_FLASH_PROGRAM;
const std::string kSuccess = std::string(status::kSuccessPrefix) + "3.02";

ProgramRun Flash(const std::vector<std::string>& args, const RunOptions& options = {}) {
  return test::RunProgram(kProgram, args, options);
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

std::string Scenario(const std::string& name) { return std::string(QUELVAR_SCENARIO_DIR) + "/" + name; }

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

// A healthy mouse in application mode at version (as it reports it, "0x0302").
std::string MouseAt(const std::string& version) {
  return TempFile("quelvar_flash_mouse_at_" + version + ".json",
                  R"({"format": 1, "version_before": ")" + version + R"("})");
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

  const std::vector<std::string> screen = test::ScreenLines(run.out);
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

// --- --json -----------------------------------------------------------------

using Json = nlohmann::json;

// Every line of out as a JSON object of format 1 with an event; a line that is
// anything else fails the test.
std::vector<Json> JsonLines(const std::string& out) {
  std::vector<Json> objects;
  for (const std::string& line : Lines(out)) {
    Json object = Json::parse(line, nullptr, false);
    if (!object.is_object()) {
      ADD_FAILURE() << "not a JSON object: " << line;
      continue;
    }
    EXPECT_EQ(object["format"], 1) << line;
    EXPECT_TRUE(object["event"].is_string()) << line;
    objects.push_back(std::move(object));
  }
  return objects;
}

std::vector<Json> Events(const std::vector<Json>& objects, const std::string& event) {
  std::vector<Json> found;
  std::copy_if(objects.begin(), objects.end(), std::back_inserter(found),
               [&event](const Json& o) { return o["event"] == event; });
  return found;
}

TEST(QuelvarFlashJson, ShowsEveryStepOfAnUpdateAsOneObjectPerLine) {
  const ProgramRun run = Flash({"--simulate", "--virtual-time", "--json"});
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(run.err, "");
  const std::vector<Json> objects = JsonLines(run.out);
  ASSERT_FALSE(objects.empty());
  EXPECT_EQ(objects.front(), Json::parse(R"({"format": 1, "event": "simulated_mouse",
      "text": "Simulated mouse on virtual time: in application mode at version 3.01, comes back as 3.02"})"));

  std::vector<std::string> statuses;
  for (const Json& o : Events(objects, "status")) statuses.push_back(o["text"]);
  EXPECT_THAT(statuses, ElementsAre("Mouse firmware current version 3.01", kSuccess));

  // Each position the bar takes, once, in order: from the reset to 0 up to
  // 101 after the last of the 205 blocks; the percentage stops at 100.
  const std::vector<Json> progress = Events(objects, "progress");
  ASSERT_GE(progress.size(), 3u);
  EXPECT_EQ(progress.front()["position"], 0);
  EXPECT_EQ(progress.back()["position"], 101);
  EXPECT_EQ(progress.back()["percent"], 100);
  for (std::size_t i = 1; i < progress.size(); ++i) {
    EXPECT_LT(progress[i - 1]["position"].get<int>(), progress[i]["position"].get<int>());
    EXPECT_EQ(progress[i]["percent"], std::min(progress[i]["position"].get<int>(), 100));
  }

  EXPECT_EQ(objects.back(), Json::parse(R"({"format": 1, "event": "result", "exit_status": 0, "succeeded": true,
      "changed": true, "status": "Firmware update successful! Your mouse firmware is now: version 3.02",
      "version_before": "3.01", "version_after": "3.02"})"));
  // Nothing but these events.
  for (const Json& o : objects) {
    EXPECT_THAT(o["event"].get<std::string>(), ::testing::AnyOf("simulated_mouse", "status", "progress", "result"));
  }
}

TEST(QuelvarFlashJson, TraceLinesAreObjectsToo) {
  const ProgramRun run =
      Flash({"--simulate", std::string(QUELVAR_SCENARIO_DIR) + "/block-refused.json", "--virtual-time", "--trace", "--json"});
  EXPECT_EQ(run.exitCode, 1);
  const std::vector<Json> objects = JsonLines(run.out);
  const std::vector<Json> trace = Events(objects, "trace");
  EXPECT_EQ(std::count_if(trace.begin(), trace.end(),
                          [](const Json& o) { return o["text"].get<std::string>().ends_with("get   A0 block (0x06) 151  status 3"); }),
            5);
  ASSERT_FALSE(objects.empty());
  EXPECT_EQ(objects.back()["status"], status::kSendBlockFailed);
  EXPECT_EQ(objects.back()["version_before"], "3.01");
  EXPECT_TRUE(objects.back()["version_after"].is_null());
}

TEST(QuelvarFlashJson, ABadScenarioEndsInAResultWithTheErrorAndStatus2) {
  const std::string bad =
      TempFile("quelvar_flash_json_bad.json", R"({"format": 1, "faults": [{"command": "block", "action": "busy", "count": 0}]})");
  const ProgramRun run = Flash({"--simulate", bad, "--virtual-time", "--json"});
  EXPECT_EQ(run.exitCode, 2);
  const std::string message = "bad scenario: " + bad + ": faults[0].count: must be from 1 to 1000000";
  EXPECT_EQ(run.err, "quelvar-flash: " + message + "\n");
  const std::vector<Json> objects = JsonLines(run.out);
  ASSERT_EQ(objects.size(), 1u) << run.out;
  EXPECT_EQ(objects[0], Json({{"format", 1}, {"event", "result"}, {"exit_status", 2}, {"succeeded", false},
                              {"changed", false}, {"status", nullptr}, {"version_before", nullptr}, {"version_after", nullptr},
                              {"error", message}}));
}

TEST(QuelvarFlashJson, VersionDescribesTheImageAsTheTextDoes) {
  const ProgramRun text = Flash({"--version"});
  const ProgramRun json = Flash({"--version", "--json"});
  EXPECT_EQ(json.exitCode, 0);
  const std::vector<Json> objects = JsonLines(json.out);
  ASSERT_EQ(objects.size(), 2u);
  const Json& v = objects[0];
  EXPECT_EQ(v["event"], "version");
  EXPECT_EQ(v["program_version"], build::kProgramVersion);
  EXPECT_EQ(objects[1], Json({{"format", 1}, {"event", "result"}, {"exit_status", 0}, {"succeeded", true},
                              {"changed", false}}));
  const std::vector<std::string> lines = Lines(text.out);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[1], "Firmware image: " + std::to_string(v["image_bytes"].get<int>()) + " bytes, " +
                          std::to_string(v["image_blocks"].get<int>()) + " blocks of 1024 bytes");
  EXPECT_EQ(lines[2], "Firmware SHA-256: " + v["image_sha256"].get<std::string>());
  EXPECT_EQ(lines[3], "Firmware version: " + v["image_version"].get<std::string>());
}

// --- --list ----------------------------------------------------------------


TEST(QuelvarFlashList, ListsTheMouseInEitherModeWithItsVersionAndPath) {
  struct Case {
    std::vector<std::string> simulate;
    std::string line;
    Json object;
  };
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
    EXPECT_EQ(text.out, c.line + "\n");
    EXPECT_EQ(text.err, "");

    args.push_back("--json");
    const ProgramRun json = Flash(args);
    EXPECT_EQ(json.exitCode, 0) << c.line;
    EXPECT_EQ(json.err, "");
    EXPECT_THAT(JsonLines(json.out),
                ElementsAre(c.object, Json({{"format", 1}, {"event", "result"}, {"exit_status", 0}, {"succeeded", true},
                                            {"changed", false}, {"mice", 1}})));
  }
}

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
    const ProgramRun run = Flash({"--simulate", Scenario(scenario), "--virtual-time", "--list", "--trace"});
    const std::vector<std::string> lines = Lines(run.out);
    const auto traces = std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.find(" s  #") != std::string::npos; });
    for (const std::string& line : lines) {
      EXPECT_THAT(line, Not(ContainsRegex(" (set|get) "))) << scenario;
      if (line.find(" s  #") != std::string::npos) {
        EXPECT_THAT(line, StartsWith("     0.000 s")) << scenario;
      }
    }
    if (std::string(scenario) != "late-mouse.json") {
      EXPECT_GT(traces, 0) << scenario;
    }
  }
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

// --- Several mice ------------------------------------------------------------

// A machine with three mice of ours where the one at 1-2 refuses every block.
std::string ThreeMiceOneRefusing() {
  return TempFile("quelvar_flash_three_mice_one_refusing.json", R"({
    "format": 1,
    "mice": [
      {"version_before": "0x0250", "version_after": "0x0251",
       "faults": [{"command": "block", "action": "status", "status": 3, "count": 5}]},
      {"start": "bootloader", "location": "3-1"}
    ]
  })");
}

std::string TwoMiceNowhere() {
  return TempFile("quelvar_flash_two_mice_nowhere.json",
                  R"({"format": 1, "mice": [{"version_before": "0x0250"}], "locations_known": false})");
}

// Every way of choosing among several mice, in text and as JSON: the exit
// status, the last text line, and the results each mouse and the run give.
TEST(QuelvarFlashSeveralMice, EachWayOfChoosingEndsAsItSays) {
  const std::string success251 = std::string(status::kSuccessPrefix) + "2.51";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int exitCode;
    std::string lastLine;                       // of the text run's standard output
    std::vector<std::string> mouseResults;      // "location status" of each mouse_result, with --json
    std::string error;                          // the JSON result's error, if any
  };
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
    args.push_back("--virtual-time");
    const ProgramRun text = Flash(args);
    EXPECT_EQ(text.exitCode, c.exitCode) << text.err;
    if (!c.lastLine.empty()) {
      EXPECT_EQ(LastLine(text.out), c.lastLine);
    }
    EXPECT_EQ(text.err, c.error.empty() ? "" : "quelvar-flash: " + c.error + "\n");

    args.push_back("--json");
    const ProgramRun json = Flash(args);
    EXPECT_EQ(json.exitCode, c.exitCode);
    const std::vector<Json> objects = JsonLines(json.out);
    ASSERT_FALSE(objects.empty());
    std::vector<std::string> mouseResults;
    int results = 0;
    for (const Json& object : objects) {
      if (object["event"] == "mouse_result") {
        mouseResults.push_back(object["location"].get<std::string>() + " " + object["status"].get<std::string>());
        EXPECT_EQ(object["exit_status"], object["succeeded"] ? 0 : 1);
        EXPECT_TRUE(object["changed"]);
      }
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
    if (!c.mouseResults.empty()) {
      EXPECT_EQ(result["mice"], c.mouseResults.size());
    }
    if (c.args.size() == 3 && c.args[1] == "--device" && c.exitCode != 2) {
      EXPECT_EQ(result["location"], c.args[2]);
    }
  }
}

// Refused without a choice: the mice are listed (as --list lists them) and
// nothing is sent to any of them.
TEST(QuelvarFlashSeveralMice, WithoutAChoiceNothingIsSentAndTheMiceAreListed) {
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
  EXPECT_THAT(listed, ElementsAre("1-1", "1-4.1", "1-4.2"));
  EXPECT_EQ(objects.back()["mice"], 3);
  EXPECT_EQ(objects.back()["changed"], false);
}

TEST(QuelvarFlashSeveralMice, AChoiceDoesNotGoWithAListOrWithAll) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--simulate", "--device", "1-1", "--all"},
        std::vector<std::string>{"--simulate", "--list", "--device", "1-1"},
        std::vector<std::string>{"--simulate", "--list", "--all"}}) {
    const ProgramRun run = Flash(args);
    EXPECT_EQ(run.exitCode, 2) << args[1] << " " << args[2];
    EXPECT_THAT(run.err, HasSubstr("excludes")) << args[1] << " " << args[2];
  }
}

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

// --- Signals ---------------------------------------------------------------

// Real time: a signal must arrive while the attempt runs. The trace's first
// request line is printed once the mouse has been asked to restart into its
// bootloader: from then on no signal cuts the attempt short.
const std::string kFirstRequestTraced = "set   A0 enter-bootloader (0x3A)  ok";

// This mouse fails its link check about 3 s into the attempt.
std::string EchoFailsScenario() {
  return TempFile("quelvar_flash_echo_fails.json", R"({
    "format": 1,
    "bootloader_delay_ms": 0,
    "faults": [{"command": "echo", "action": "corrupt_echo", "count": 10}]
  })");
}

// Sends signals once out holds text: the first, then after a pause the rest
// (pending signals are delivered lowest number first, not in sending order).
RunOptions SignalsOnceShown(const std::string& text, std::vector<int> signals, bool& sent) {
  RunOptions options;
  options.onOutput = [text, signals, &sent](int pid, const std::string& out) {
    if (sent || out.find(text) == std::string::npos) return;
    for (std::size_t i = 0; i < signals.size(); ++i) {
      kill(pid, signals[i]);
      if (i == 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    sent = true;
  };
  return options;
}

TEST(QuelvarFlash, CtrlCOrAClosedTerminalLetTheUpdateFinish) {
  bool interrupted = false;
  const ProgramRun run = Flash({"--simulate", EchoFailsScenario(), "--trace"},
                               SignalsOnceShown(kFirstRequestTraced, {SIGINT, SIGINT, SIGHUP}, interrupted));
  ASSERT_TRUE(interrupted);
  EXPECT_EQ(run.signal, 0);
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(run.err, "Ctrl-C: the update will finish first; quelvar-flash ends when it is done.\n");
  EXPECT_EQ(LastLine(run.out), status::kSendEchoFailed);
}

// With --json the notice is an object on standard output, and standard error
// stays empty.
TEST(QuelvarFlashJson, CtrlCNoticeIsAnObject) {
  const std::string scenario = TempFile("quelvar_flash_json_ctrl_c.json", R"({
    "format": 1,
    "bootloader_delay_ms": 0,
    "faults": [{"command": "echo", "action": "corrupt_echo", "count": 10}]
  })");
  // Sent once the first request is on its way: before it, a signal ends the
  // search at once.
  bool interrupted = false;
  const ProgramRun run = Flash({"--simulate", scenario, "--json", "--trace"},
                               SignalsOnceShown(kFirstRequestTraced, {SIGINT}, interrupted));
  ASSERT_TRUE(interrupted);
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(run.err, "");
  const std::vector<Json> objects = JsonLines(run.out);
  const std::vector<Json> notices = Events(objects, "notice");
  ASSERT_EQ(notices.size(), 1u) << run.out;
  EXPECT_EQ(notices[0]["text"], "Ctrl-C: the update will finish first; quelvar-flash ends when it is done.");
  ASSERT_FALSE(objects.empty());
  EXPECT_EQ(objects.back()["status"], status::kSendEchoFailed);
}

// SIGTERM (a logout, "systemctl stop", "timeout"), SIGQUIT and the rest are
// handled as Ctrl-C is: one notice naming the first, the attempt ends as it
// would have, the exit status is the attempt's.
TEST(QuelvarFlash, AnySignalThatWouldEndTheProgramLetsAStartedAttemptEnd) {
  for (const int first : {SIGTERM, SIGQUIT, SIGHUP, SIGUSR1}) {
    bool sent = false;
    const ProgramRun run = Flash({"--simulate", EchoFailsScenario(), "--trace"},
                                 SignalsOnceShown(kFirstRequestTraced, {first, SIGINT, SIGTERM, SIGQUIT}, sent));
    ASSERT_TRUE(sent);
    EXPECT_EQ(run.signal, 0) << strsignal(first);
    EXPECT_EQ(run.exitCode, 1) << strsignal(first);
    EXPECT_EQ(run.err, "SIG" + std::string(sigabbrev_np(first)) +
                           ": the update will finish first; quelvar-flash ends when it is done.\n");
    EXPECT_EQ(LastLine(run.out), status::kSendEchoFailed);
  }
}

// Halfway through the blocks, after a Ctrl-C already said the update would
// finish: the flash completes and succeeds.
TEST(QuelvarFlash, SignalsMidFlashLeaveTheMouseUpdated) {
  const std::string scenario = TempFile("quelvar_flash_mid_flash.json", R"({
    "format": 1, "bootloader_delay_ms": 0, "application_delay_ms": 0
  })");
  bool sent = false;
  const ProgramRun run = Flash({"--simulate", scenario, "--trace"},
                               SignalsOnceShown("set   A0 block (0x06) 133  ok",
                                                {SIGINT, SIGTERM, SIGQUIT, SIGHUP, SIGUSR2, SIGALRM, SIGRTMIN}, sent));
  ASSERT_TRUE(sent);
  EXPECT_EQ(run.signal, 0);
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(run.err, "Ctrl-C: the update will finish first; quelvar-flash ends when it is done.\n");
  EXPECT_EQ(LastLine(run.out), kSuccess);
}

// While it only looks for the mouse nothing has been written: the signal ends
// the program at once instead of after the whole search (19.5 s), as the
// signal's own action would (a shell shows 130 for Ctrl-C, 143 for SIGTERM).
TEST(QuelvarFlash, SignalsWhileLookingForTheMouseEndTheProgramAtOnce) {
  const std::string absent = TempFile("quelvar_flash_absent.json", R"({"format": 1, "start": "absent"})");
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
    bool sent = false;
    RunOptions options = SignalsOnceShown("Simulated mouse: ", {signal}, sent);
    options.terminal = signal == SIGINT;  // a bar on the screen is taken away first
    const ProgramRun run = Flash({"--simulate", absent}, options);
    ASSERT_TRUE(sent);
    EXPECT_EQ(run.signal, signal) << strsignal(signal);
    EXPECT_EQ(run.exitCode, -1);
    EXPECT_THAT(run.out, Not(HasSubstr(status::kDeviceNotFound)));
    EXPECT_EQ(run.err, "quelvar-flash: stopped while looking for the mouse; nothing was written to it.\n");
    if (options.terminal) {
      EXPECT_THAT(test::ScreenLines(run.out), ElementsAre(StartsWith("Simulated mouse: ")));
    }
  }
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
      // An empty name is no file, and not the default mouse either.
      {{"--simulate", "", "--virtual-time"},
       "quelvar-flash: --simulate: the scenario file name is empty; leave SCENARIO out for the default simulated "
       "mouse\n"},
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

// Whatever a file holds, the flasher answers "bad scenario" and status 2:
// numbers beyond a double, devices, FIFOs, files over 1 MiB.
TEST(QuelvarFlash, RefusesEveryHostileScenarioFileWithStatus2) {
  const std::string overflow = TempFile("quelvar_flash_overflow.json", R"({"format": 1e400})");
  const std::string negative =
      TempFile("quelvar_flash_negative.json", R"({"format": 1, "bootloader_delay_ms": -1e309})");
  const std::string fifo = (std::filesystem::path(::testing::TempDir()) / "quelvar_flash_fifo").string();
  std::filesystem::remove(fifo);
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string limit = " (a scenario is a file of at most 1048576 bytes)";
  struct Case {
    std::string file;
    std::string message;
  };
  const Case cases[] = {
      {overflow, overflow + ": format: number overflow parsing '1e400'"},
      {negative, negative + ": bootloader_delay_ms: number overflow parsing '-1e309'"},
      {"/dev/zero", "cannot read /dev/zero: not a regular file" + limit},
      {fifo, "cannot read " + fifo + ": not a regular file" + limit},
  };
  for (const Case& c : cases) {
    const ProgramRun run = Flash({"--simulate", c.file, "--virtual-time"});
    EXPECT_EQ(run.signal, 0) << c.file;
    EXPECT_EQ(run.exitCode, 2) << c.file;
    EXPECT_EQ(run.err, "quelvar-flash: bad scenario: " + c.message + "\n");
    EXPECT_EQ(run.out, "");
  }
}

// Text from the file never reaches the terminal raw: a description that
// would set the title and clear the screen shows its escapes.
TEST(QuelvarFlash, ShowsControlCharactersFromTheFile) {
  const std::string scenario = TempFile("quelvar_flash_escapes.json",
                                        R"({"format": 1, "description": "\u001b]0;owned\u0007\u001b[2J\u009b1mhi"})");
  ProgramRun run = Flash({"--simulate", scenario, "--virtual-time"});
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(Lines(run.out).front(),
            "Simulated mouse on virtual time: quelvar_flash_escapes.json: \\x1B]0;owned\\x07\\x1B[2J\\u009B1mhi");
  EXPECT_THAT(run.out, AllOf(Not(HasSubstr("\x1b")), Not(HasSubstr("\x07")), Not(HasSubstr("\xc2\x9b"))));

  const std::string badKey = TempFile("quelvar_flash_bad_key.json", "{\"format\": 1, \"\\u001b[31mred\": 1}");
  run = Flash({"--simulate", badKey});
  EXPECT_EQ(run.exitCode, 2);
  EXPECT_EQ(run.err, "quelvar-flash: bad scenario: " + badKey + ": unknown field \"\\x1B[31mred\"\n");
}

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

// A run without --simulate reaches the machine through the hidraw backend; its
// test against a FUSE-served machine is in tests/linux/hidraw_fuse_test.cc.

TEST(QuelvarFlash, HelpListsTheOptionsAndExitStatuses) {
  const ProgramRun run = Flash({"--help"});
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_THAT(run.out, AllOf(HasSubstr("--simulate [SCENARIO]"), HasSubstr("--virtual-time"), HasSubstr("--trace"),
                             HasSubstr("--version"), HasSubstr("--list"), HasSubstr("--json"),
                             HasSubstr("Exit status: 0 when the update succeeded")));
  EXPECT_EQ(run.err, "");
}

TEST(QuelvarFlash, HelpReadsCleanlyAtEightyColumns) {
  const ProgramRun run = Flash({"--help"});
  for (const std::string& line : Lines(run.out)) EXPECT_LE(line.size(), 80u) << line;
  EXPECT_THAT(run.out, AllOf(Not(HasSubstr("Needs:")), Not(HasSubstr("\t"))));
  // Each option's description starts in one column, beside the option.
  for (const char* option : {"  -h, --help ", "  --simulate [SCENARIO] ", "  --virtual-time ", "  --trace ", "  --version "}) {
    const std::vector<std::string> lines = Lines(run.out);
    const auto line = std::find_if(lines.begin(), lines.end(), [option](const std::string& l) { return l.starts_with(option); });
    ASSERT_NE(line, lines.end()) << option;
    EXPECT_EQ(line->find_first_not_of(' ', std::string(option).size()), 25u) << *line;
  }
  EXPECT_THAT(run.out, HasSubstr("SIGTERM"));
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
                          "Firmware SHA-256: " + *digest, "Firmware version: 3.02"));
  EXPECT_EQ(std::string(build::kProgramVersion), "1.0.3.0");
}

// --- Every way a run ends, with --json --------------------------------------

// Whatever ends the run, --json writes JSON objects only, and exactly one
// result, last: its exit status is the one the shell sees (128 + N for a
// signal), and its fields are those of the run's kind (an update's status and
// versions, a list's count of mice, neither for help and version).
TEST(QuelvarFlashJson, EveryWayARunEndsWritesOneResultLast) {
  const std::string absent = TempFile("quelvar_flash_json_absent.json", R"({"format": 1, "start": "absent"})");
  const std::string bad =
      TempFile("quelvar_flash_json_bad_count.json", R"({"format": 1, "faults": [{"command": "block", "action": "busy", "count": 0}]})");
  enum class Kind { kUpdate, kList, kOther };
  struct Case {
    std::string name;
    std::vector<std::string> args;  // --json is added
    int exitStatus;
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
    bool sent = false;
    RunOptions options = c.signal != 0 ? SignalsOnceShown("Simulated mouse: ", {c.signal}, sent) : RunOptions{};
    options.terminal = c.terminal;
    const ProgramRun run = Flash(args, options);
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
    EXPECT_EQ(result.contains("status") && result.contains("version_before") && result.contains("version_after"),
              c.kind == Kind::kUpdate)
        << result;
    EXPECT_EQ(result.contains("mice"), c.kind == Kind::kList) << result;
    EXPECT_EQ(result.contains("error"), c.exitStatus >= 2) << result;
    for (const auto& [key, value] : c.fields.items()) EXPECT_EQ(result[key], value) << key;
  }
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
}  // namespace quelvar
