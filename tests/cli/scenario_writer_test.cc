// A scenario written by WriteScenario reads back as the same scenario: the
// fault sweep's failing schedules replay exactly as they ran.
#include "sim/scenario_writer.h"

#include <filesystem>
#include <string>
#include <variant>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "build_settings.h"
#include "protocol/report_layout.h"
#include "sim/scenario_names.h"

namespace quelvar::sim {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;
using namespace report;

// The writer and the reader are both given this vendor and guard. The text leaves out an identity
// equal to the build's, so the reader has to fill in the same one for a round trip to hold.
constexpr std::uint16_t kVendor = build::kVendorId;
constexpr BootloaderGuard kGuard = build::kBootloaderGuard;

// A refused text is recorded as a failure with its message and JSON, and an empty scenario comes
// back. The caller then carries on and compares that, so one refusal can be followed by several
// mismatches that are only its consequence.
Scenario Parse(const std::string& json) {
  ScenarioResult result = ParseScenario(json, kVendor, kGuard);
  if (const auto* error = std::get_if<ScenarioError>(&result)) {
    ADD_FAILURE() << "refused: " << error->message << "\n" << json;
    return {};
  }
  return std::get<Scenario>(result);
}

// Compares field by field so that a failure names the field that changed. An ASSERT here returns
// from this function only; the calling test carries on, so a size mismatch skips the later checks
// of this scenario but not those of the next one.
void ExpectSameScenario(const Scenario& actual, const Scenario& expected) {
  EXPECT_EQ(actual.description, expected.description);
  EXPECT_EQ(actual.expectedStatus, expected.expectedStatus);
  const MouseSettings& a = actual.mouse;
  const MouseSettings& e = expected.mouse;
  EXPECT_EQ(a.vendorId, e.vendorId);
  EXPECT_EQ(a.guard, e.guard);
  EXPECT_EQ(a.startMode, e.startMode);
  EXPECT_EQ(a.appearsAfter, e.appearsAfter);
  EXPECT_EQ(a.versionBefore, e.versionBefore);
  EXPECT_EQ(a.versionAfter, e.versionAfter);
  EXPECT_EQ(a.bootloaderDelay, e.bootloaderDelay);
  EXPECT_EQ(a.applicationDelay, e.applicationDelay);
  ASSERT_EQ(a.decoys.size(), e.decoys.size());
  for (std::size_t i = 0; i < a.decoys.size(); ++i) {
    SCOPED_TRACE("decoy " + std::to_string(i));
    EXPECT_EQ(a.decoys[i].name, e.decoys[i].name);
    EXPECT_EQ(a.decoys[i].attributes.vendorId, e.decoys[i].attributes.vendorId);
    EXPECT_EQ(a.decoys[i].attributes.productId, e.decoys[i].attributes.productId);
    EXPECT_EQ(a.decoys[i].attributes.versionNumber, e.decoys[i].attributes.versionNumber);
    EXPECT_EQ(a.decoys[i].collections, e.decoys[i].collections);
  }
  EXPECT_EQ(a.location, e.location);
  EXPECT_EQ(a.locationsKnown, e.locationsKnown);
  for (std::size_t i = 0; i < a.decoys.size(); ++i) EXPECT_EQ(a.decoys[i].location, e.decoys[i].location);
  ASSERT_EQ(a.otherMice.size(), e.otherMice.size());
  for (std::size_t i = 0; i < a.otherMice.size(); ++i) {
    SCOPED_TRACE("other mouse " + std::to_string(i));
    // The ModelSettings part and the location of another mouse are compared by placing them in two
    // fresh scenarios and calling this function again. Whatever lies outside them keeps the same
    // default on both sides and so compares equal.
    Scenario otherActual;
    Scenario otherExpected;
    static_cast<ModelSettings&>(otherActual.mouse) = a.otherMice[i].model;
    static_cast<ModelSettings&>(otherExpected.mouse) = e.otherMice[i].model;
    otherActual.mouse.location = a.otherMice[i].location;
    otherExpected.mouse.location = e.otherMice[i].location;
    ExpectSameScenario(otherActual, otherExpected);
  }
  ASSERT_EQ(a.faults.size(), e.faults.size());
  for (std::size_t i = 0; i < a.faults.size(); ++i) {
    SCOPED_TRACE("fault " + std::to_string(i));
    EXPECT_EQ(a.faults[i].command, e.faults[i].command);
    EXPECT_EQ(a.faults[i].action, e.faults[i].action);
    EXPECT_EQ(a.faults[i].first, e.faults[i].first);
    EXPECT_EQ(a.faults[i].count, e.faults[i].count);
    EXPECT_EQ(a.faults[i].returnsAfter, e.faults[i].returnsAfter);
    EXPECT_EQ(a.faults[i].replyLength, e.faults[i].replyLength);
    // The error and the status only mean something for the actions that take them.
    if (e.faults[i].action == Fault::Action::kFailSend || e.faults[i].action == Fault::Action::kFailRead) {
      EXPECT_EQ(a.faults[i].error, e.faults[i].error);
    }
    if (e.faults[i].action == Fault::Action::kStatus) {
      EXPECT_EQ(a.faults[i].status, e.faults[i].status);
    }
  }
}

Scenario RoundTrip(const Scenario& scenario) {
  const std::string text = WriteScenario(scenario, kVendor, kGuard);
  SCOPED_TRACE(text);
  return Parse(text);
}

// Each file is loaded, written and read again, and the two scenarios are compared rather than the
// two texts, so a file's own layout or order of fields does not matter. The count at the end keeps
// a directory without .json files from passing with nothing checked.
TEST(ScenarioWriter, EveryExampleFileReadsBackAsItWasRead) {
  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(QUELVAR_SCENARIO_DIR)) {
    if (entry.path().extension() != ".json") continue;
    SCOPED_TRACE(entry.path().filename().string());
    ScenarioResult loaded = LoadScenarioFile(entry.path().string(), kVendor, kGuard);
    ASSERT_TRUE(std::holds_alternative<Scenario>(loaded));
    const Scenario& scenario = std::get<Scenario>(loaded);
    ExpectSameScenario(RoundTrip(scenario), scenario);
    ++files;
  }
  EXPECT_GT(files, 0) << "no example scenarios found in " << QUELVAR_SCENARIO_DIR;
}

// Every value the format can carry, away from its default.
TEST(ScenarioWriter, EveryFieldAndEveryFaultKindReadsBack) {
  Scenario scenario;
  // Quotes, a new line and a tab must be escaped in a JSON string, so this text comes back intact
  // only if writing and reading agree on the escapes.
  scenario.description = "all \"kinds\" of fault, a\nsecond line and a tab\t";
  scenario.expectedStatus = "send block data request failed";
  MouseSettings& mouse = scenario.mouse;
  mouse = DefaultMouse(kVendor, kGuard);
  // Flipping the lowest bit of both bytes gives a vendor other than the build's, whatever that is:
  // 0x4F51 would become 0x4E50. The writer then has to state it.
  mouse.vendorId = static_cast<std::uint16_t>(kVendor ^ 0x0101);
  mouse.guard = {0x00, 0xFF, 0x7E};
  mouse.startMode = MouseMode::kBootloader;
  mouse.appearsAfter = 4321ms;
  mouse.versionBefore = 0x0120;
  mouse.versionAfter = 0xA1B2;
  // The default mouse waits 1200 ms here, so a zero must be written out and not be treated as a
  // missing value.
  mouse.bootloaderDelay = 0ms;
  mouse.applicationDelay = 600000ms;
  mouse.decoys = {{"ours, update collection only", {kVendor, kProductIdBootloader, 0}, {{kUpdateUsagePage, kUpdateUsage}}},
                  {"someone else's, no collections", {0x1234, 0x0001, 0x0099}, {}}};
  using A = Fault::Action;
  // The columns are command, action, first, count, error, status and return time. First counts
  // from 1, so {1, 4} covers transfers 1 to 4, and the later enter-bootloader fault starts at 5.
  // Status 0 and 255 are the two ends of a byte, and 0 ms beside an empty return time checks that
  // the two stay apart.
  mouse.faults = {
      {kCommandEnterBootloader, A::kFailSend, 1, 4, error::kAccessDenied, 0, std::nullopt},
      {kCommandEcho, A::kFailRead, 2, 1, error::kNotReady, 0, std::nullopt},
      {kCommandEcho, A::kCorruptEcho, 5, 2, error::kGenFailure, 0, std::nullopt},
      {kCommandStart, A::kStatus, 1, 3, error::kGenFailure, kStatusBusy, std::nullopt},
      {kCommandStart, A::kStatus, 4, 1, error::kGenFailure, 0, std::nullopt},
      {kCommandBlock, A::kStatus, 100, 1000000, error::kGenFailure, 255, std::nullopt},
      {kCommandBlock, A::kFailSend, 7, 1, 4242, 0, std::nullopt},
      {kCommandBlock, A::kVanish, 1000000, 1, error::kGenFailure, 0, 0ms},
      {kCommandComplete, A::kVanish, 1, 1, error::kGenFailure, 0, std::nullopt},
      {kCommandComplete, A::kStayAway, 2, 1, error::kGenFailure, 0, std::nullopt},
      {kCommandEnterBootloader, A::kStayAway, 5, 1, error::kGenFailure, 0, std::nullopt},
      {kCommandPostUpdate, A::kVanish, 1, 1, error::kGenFailure, 0, 600000ms},
      {kCommandPostUpdate, A::kFailRead, 1, 2, error::kFunctionFailed, 0, std::nullopt},
      {kCommandBlock, A::kSilent, 17, 3, error::kGenFailure, 0, std::nullopt},
  };
  // One block reply read each, so that no two faults hit the same transfer.
  int read = 3;
  // The seven codes take block reads 3 to 9, one each, which stays below the silent fault at 17.
  // The bare numbers 1 and 65535 go through beside the named constants.
  for (ErrorCode code : {error::kCrc, error::kWriteFault, error::kGenFailure, error::kInvalidParameter,
                         error::kDeviceNotConnected, ErrorCode{1}, ErrorCode{65535}}) {
    mouse.faults.push_back({kCommandBlock, A::kFailRead, read++, 1, code, 0, std::nullopt});
  }
  ExpectSameScenario(RoundTrip(scenario), scenario);

  mouse.startMode = MouseMode::kAbsent;
  mouse.appearsAfter = 0ms;
  mouse.decoys.clear();
  ExpectSameScenario(RoundTrip(scenario), scenario);

  // More mice, each with its own place and faults, on a machine that cannot
  // tell places.
  mouse.location = "4-1.2";
  mouse.locationsKnown = false;
  mouse.decoys = {{"placed", {kVendor, kProductIdApplication, 0x0250}, {{kUpdateUsagePage, kUpdateUsage}}, "9-9"}};
  OtherMouse second;
  second.model = DefaultMouse(kVendor, kGuard);
  second.model.startMode = MouseMode::kBootloader;
  second.model.versionAfter = 0x0400;
  second.model.faults = {{kCommandBlock, A::kSilent, 3, 1, error::kGenFailure, 0, std::nullopt}};
  second.location = "1-2";
  OtherMouse third;
  // The mouse before this one has the build's vendor, this one a vendor that differs in the lowest
  // bit, so the identity must be kept for each mouse and not once for the scenario.
  third.model = DefaultMouse(static_cast<std::uint16_t>(kVendor ^ 1), {1, 2, 3});
  third.location = "7-7";
  mouse.otherMice = {second, third};
  ExpectSameScenario(RoundTrip(scenario), scenario);
}

// Every name of the format's tables is written as it is read: each kind of
// fault, command, error and start mode, and the decoys' shorthands, come back
// as what they name. An alias is never written but reads as its action.
TEST(ScenarioWriter, EveryNameOfTheFormatIsWrittenAndReadBack) {
  Scenario scenario;
  scenario.mouse = DefaultMouse(kVendor, kGuard);
  std::vector<Fault>& faults = scenario.mouse.faults;
  int first = 1;  // each fault on transfers of its own
  for (const FaultKind& kind : kFaultKinds) {
    Fault fault;
    fault.command = kind.commands.empty() ? kCommandBlock : kind.commands.back();
    fault.action = kind.action;
    fault.first = first++;
    if (kind.status) fault.status = *kind.status;
    if (kind.takesStatus) fault.status = 3;
    if (kind.takesError) fault.error = error::kCrc;
    if (kind.takesReturnsAfter) fault.returnsAfter = 1500ms;
    if (kind.takesLength) fault.replyLength = 17;
    faults.push_back(fault);
  }
  for (const CommandName& command : kCommandNames) {
    faults.push_back({command.command, Fault::Action::kFailSend, first++, 1, error::kAccessDenied, 0, std::nullopt});
  }
  for (const ErrorName& name : kErrorNames) {
    faults.push_back({kCommandEcho, Fault::Action::kFailRead, first++, 1, name.code, 0, std::nullopt});
  }

  for (const StartModeName& mode : kStartModeNames) {
    SCOPED_TRACE(mode.name);
    scenario.mouse.startMode = mode.mode;
    for (bool defaultDecoys : {true, false}) {
      // DefaultDecoys and the empty list are the two cases with a shorthand: the text must say
      // "default" or "none" in place of a list of devices.
      scenario.mouse.decoys = defaultDecoys ? DefaultDecoys(kVendor) : std::vector<DecoyDevice>{};
      const std::string text = WriteScenario(scenario, kVendor, kGuard);
      SCOPED_TRACE(text);
      ExpectSameScenario(Parse(text), scenario);
      EXPECT_THAT(text, HasSubstr("\"start\": \"" + std::string(mode.name) + "\""));
      EXPECT_THAT(text, HasSubstr(std::string("\"decoys\": \"") + (defaultDecoys ? "default" : "none") + "\""));
      for (const CommandName& command : kCommandNames) {
        EXPECT_THAT(text, HasSubstr("\"command\":\"" + std::string(command.name) + "\""));
      }
      for (const ErrorName& name : kErrorNames) {
        EXPECT_THAT(text, HasSubstr("\"error\":\"" + std::string(name.name) + "\""));
      }
      for (const FaultKind& kind : kFaultKinds) {
        const std::string written = "\"action\":\"" + std::string(kind.name) + "\"";
        if (!kind.alias) {
          EXPECT_THAT(text, HasSubstr(written));
          continue;
        }
        EXPECT_THAT(text, Not(HasSubstr(written)));
        // Its action's own name, given as the alias instead, reads the same.
        Fault plain;
        plain.action = kind.action;
        const std::string own = "\"action\":\"" + std::string(FaultKindOf(plain)->name) + "\"";
        std::string aliased = text;
        // The search resumes after the inserted text, by its own length and not the replaced
        // one's, so no match is skipped or replaced twice. The closing quote in the pattern keeps
        // a name from matching the start of a longer one.
        for (std::size_t at = aliased.find(own); at != std::string::npos; at = aliased.find(own, at)) {
          aliased.replace(at, own.size(), written);
          at += written.size();
        }
        // Without at least one replacement the parse below would only repeat the check already
        // made on the unchanged text.
        ASSERT_NE(aliased, text);
        ExpectSameScenario(Parse(aliased), scenario);
      }
    }
  }
}

// The exact text is compared, so a change of field order, spacing or number format shows here. No
// vendor or guard field appears because both equal the build's, nor do the description and the
// expected status, which were left unset.
TEST(ScenarioWriter, AMouseOfTheBuildIsWrittenWithoutTheBuildsIdentity) {
  Scenario scenario;
  scenario.mouse = DefaultMouse(kVendor, kGuard);
  // The second fault has status kStatusBusy and is written as the action "busy" with no status
  // field; its unset return time leaves that field out too.
  scenario.mouse.faults = {{kCommandBlock, Fault::Action::kVanish, 50, 1, error::kGenFailure, 0, 2000ms},
                           {kCommandEcho, Fault::Action::kStatus, 1, 3, error::kGenFailure, kStatusBusy, std::nullopt}};
  // One field a line, one fault a line: the file reads like the schedule.
  EXPECT_EQ(WriteScenario(scenario, kVendor, kGuard),
            "{\n"
            "  \"format\": 1,\n"
            "  \"start\": \"application\",\n"
            "  \"version_before\": \"0x0301\",\n"
            "  \"version_after\": \"0x0302\",\n"
            "  \"bootloader_delay_ms\": 1200,\n"
            "  \"application_delay_ms\": 2500,\n"
            "  \"decoys\": \"default\",\n"
            "  \"faults\": [\n"
            "    {\"command\":\"block\",\"action\":\"vanish\",\"first\":50,\"count\":1,\"returns_after_ms\":2000},\n"
            "    {\"command\":\"echo\",\"action\":\"busy\",\"first\":1,\"count\":3}\n"
            "  ]\n"
            "}\n");
}

}  // namespace
}  // namespace quelvar::sim
