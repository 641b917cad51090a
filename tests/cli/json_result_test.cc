// The --json "result" of an update is made from the attempt's AttemptResult:
// for every way an attempt ends, its status, succeeded, exit status and
// versions as the table of endings says; and the versions stay right however
// the status texts read.
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/cli/flash_command.h"
#include "app/cli/json_view.h"
#include "device/device_link.h"
#include "image/embedded_resource.h"
#include "sim/simulated_mouse.h"
#include "tests/support/outcome_cases.h"
#include "update/updater.h"

namespace quelvar::cli {
namespace {

using Json = nlohmann::json;

constexpr std::uint16_t kVendor = 0x4F51;
constexpr BootloaderGuard kGuard{0x51, 0x56, 0x4C};

std::vector<Json> Objects(const std::string& text) {
  std::vector<Json> objects;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) objects.push_back(Json::parse(line));
  return objects;
}

Json Version(const std::optional<std::uint16_t>& version) { return version ? Json(FormatVersion(*version)) : Json(); }

class JsonResultTest : public ::testing::TestWithParam<test::OutcomeCase> {};

// The update runs with a JsonView as its view and ends as quelvar-flash ends
// it; the result object carries what the table says of its end.
TEST_P(JsonResultTest, TheResultObjectIsMadeFromTheAttemptsEnd) {
  const test::OutcomeCase& c = GetParam();
  VirtualClock clock;
  sim::MouseSettings settings = sim::DefaultMouse(kVendor, kGuard);
  if (c.mouse) c.mouse(settings);
  sim::SimulatedMouse mouse(clock, settings);
  DeviceLink link(mouse, clock, kVendor);
  std::ostringstream out;
  JsonView view(out);
  {
    Updater updater(link, clock, kGuard, view, c.firmware.value_or([] { return FindEmbeddedFirmware(); }),
                    c.launcher.value_or(Updater::LaunchThread));
    updater.OnBnClickedUpdate();
    updater.WaitForAttempt();
  }
  ASSERT_EQ(view.EndOfAttempt(), c.expected);
  RunEnding ending;
  ending.exitStatus = UpdateExitStatus(view.EndOfAttempt());
  ending.changed = true;
  view.Finish(ending);

  const std::vector<Json> objects = Objects(out.str());
  ASSERT_FALSE(objects.empty());
  const Json& result = objects.back();
  const bool success = c.expected.outcome == AttemptOutcome::kSucceeded;
  std::string text = EndingOf(c.expected.outcome).text;
  if (success) text += "3.02";
  EXPECT_EQ(result["event"], "result");
  EXPECT_EQ(result["status"], text);
  EXPECT_EQ(result["exit_status"], success ? 0 : 1);
  EXPECT_EQ(result["succeeded"], success);
  EXPECT_EQ(result["version_before"], Version(c.expected.versionBefore));
  EXPECT_EQ(result["version_after"], Version(c.expected.versionAfter));
  // The last status event is the same text.
  EXPECT_EQ(objects[objects.size() - 2], Json({{"format", 1}, {"event", "status"}, {"text", text}}));
}

INSTANTIATE_TEST_SUITE_P(Outcomes, JsonResultTest, ::testing::ValuesIn(test::OneCasePerOutcome()),
                         [](const auto& info) { return std::string(info.param.name); });

// Only a success exits 0; every other end, or no end at all, is a failed update.
TEST(UpdateExitStatus, IsSuccessForASucceededAttemptOnly) {
  for (const AttemptEnding& row : kAttemptEndings) {
    const bool success = row.outcome == AttemptOutcome::kSucceeded;
    EXPECT_EQ(UpdateExitStatus(AttemptResult{row.outcome, 301, success ? std::optional<std::uint16_t>(302) : std::nullopt}),
              success ? kExitSuccess : kExitUpdateFailed)
        << row.name;
  }
  EXPECT_EQ(UpdateExitStatus(std::nullopt), kExitUpdateFailed);
}

// Texts reworded, or one that looks like another ending: the versions and the
// status field follow the attempt's end, the status as the view was shown it.
TEST(JsonResult, VersionsComeFromTheEndNotFromTheTexts) {
  struct Case {
    const char* name;
    std::vector<std::string> texts;
    AttemptResult end;
    Json versionBefore;
    Json versionAfter;
  };
  const Case cases[] = {
      {"Reworded", {"Current firmware: 3.01", "Done, now at 3.02"}, {AttemptOutcome::kSucceeded, 301, 302}, "3.01",
       "3.02"},
      {"SuccessLookalikeOfAFailure",
       {"Mouse firmware current version 9.99", "Firmware update successful! Your mouse firmware is now: version 9.99"},
       {AttemptOutcome::kSendBlockFailed, 301, std::nullopt},
       "3.01",
       nullptr},
      {"FoundInItsBootloader", {"Firmware update successful! Your mouse firmware is now: version 3.02"},
       {AttemptOutcome::kSucceeded, std::nullopt, 302}, nullptr, "3.02"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::ostringstream out;
    JsonView view(out);
    for (const std::string& text : c.texts) view.SetStatusText(text);
    view.AttemptEnded(c.end);
    RunEnding ending;
    ending.exitStatus = UpdateExitStatus(c.end);
    ending.changed = true;
    view.Finish(ending);
    const Json result = Objects(out.str()).back();
    EXPECT_EQ(result["status"], c.texts.back());
    EXPECT_EQ(result["version_before"], c.versionBefore);
    EXPECT_EQ(result["version_after"], c.versionAfter);
    EXPECT_EQ(result["succeeded"], c.end.Succeeded());
  }
}

// --if-older with a mouse that needs nothing: no attempt, the version it found.
TEST(JsonResult, AnUpToDateMouseGivesTheVersionItWasFoundAt) {
  std::ostringstream out;
  JsonView view(out);
  view.ShowUpToDate("The mouse's firmware is up to date", "3.02");
  RunEnding ending;
  ending.versionChecked = true;
  ending.upToDate = true;
  view.Finish(ending);
  EXPECT_EQ(view.EndOfAttempt(), std::nullopt);
  const Json result = Objects(out.str()).back();
  EXPECT_EQ(result["version_before"], "3.02");
  EXPECT_EQ(result["version_after"], nullptr);
  EXPECT_EQ(result["up_to_date"], true);
}

}  // namespace
}  // namespace quelvar::cli
