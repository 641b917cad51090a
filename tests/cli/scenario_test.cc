/*
 * Checks how JSON text becomes the settings of a simulated mouse, and which message comes back
 * when the text or its file is refused. ParseGood and ParseBad each take one side of
 * ParseScenario's variant result and report a test failure when the other side came, so most tests
 * are a literal or a table run through one of them. The tests on files call LoadScenarioFile
 * instead, with files written to the test's temporary directory or special files of the system.
 * Refusals are mostly compared as whole strings, so rewording a message in the parser means
 * changing the tables here too. Where a load could block, it runs in a child process or a thread
 * with a deadline, so that blocking shows as a failure.
 */
#include "sim/scenario.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/visible_text.h"
#include "build_settings.h"
#include "protocol/report_layout.h"
#include "tests/support/read_file.h"

namespace quelvar::sim {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// The same vendor ID and guard go into every parse and load below. They are what a mouse gets when
// its file names none, so the expected defaults are compared with these constants and not with
// literal numbers.
constexpr std::uint16_t kVendor = build::kVendorId;
constexpr BootloaderGuard kGuard = build::kBootloaderGuard;

// A refusal is a non-fatal failure that prints the message and the JSON, and a default Scenario is
// returned so that the caller can go on. A test that indexes into the result must therefore assert
// the size first: after a refusal the fault list is not the one it wrote.
Scenario ParseGood(const std::string& json) {
  ScenarioResult result = ParseScenario(json, kVendor, kGuard);
  if (const auto* error = std::get_if<ScenarioError>(&result)) {
    ADD_FAILURE() << "refused: " << error->message << "\n" << json;
    return {};
  }
  return std::get<Scenario>(result);
}

// The mirror of ParseGood: the refusal's message is the result. Accepted text adds a failure and
// returns an empty string, which then also fails the caller's comparison with the expected
// message.
std::string ParseBad(const std::string& json) {
  ScenarioResult result = ParseScenario(json, kVendor, kGuard);
  if (const auto* error = std::get_if<ScenarioError>(&result)) return error->message;
  ADD_FAILURE() << "accepted: " << json;
  return {};
}

// Compares the name, the three numbers of the attributes and the collections, in order. A fatal
// assertion leaves only this helper, not the test that called it; here it keeps the loop from
// indexing past the end of the shorter list.
void ExpectSameDecoys(const std::vector<DecoyDevice>& actual, const std::vector<DecoyDevice>& expected) {
  ASSERT_EQ(actual.size(), expected.size());
  for (std::size_t i = 0; i < actual.size(); ++i) {
    EXPECT_EQ(actual[i].name, expected[i].name);
    EXPECT_EQ(actual[i].attributes.vendorId, expected[i].attributes.vendorId);
    EXPECT_EQ(actual[i].attributes.productId, expected[i].attributes.productId);
    EXPECT_EQ(actual[i].attributes.versionNumber, expected[i].attributes.versionNumber);
    EXPECT_EQ(actual[i].collections, expected[i].collections);
  }
}

// Every field but the format is optional. The versions and delays are compared with DefaultMouse
// and the decoys with DefaultDecoys, so a changed default needs no change here, while the start
// mode, the zero appearance time and the empty fault list are fixed by this test.
TEST(ScenarioFormat, TheSmallestFileIsTheDefaultMouse) {
  const Scenario scenario = ParseGood(R"({"format": 1})");
  const MouseSettings expected = DefaultMouse(kVendor, kGuard);
  EXPECT_EQ(scenario.description, "");
  EXPECT_EQ(scenario.expectedStatus, std::nullopt);
  EXPECT_EQ(scenario.mouse.vendorId, kVendor);
  EXPECT_EQ(scenario.mouse.guard, kGuard);
  EXPECT_EQ(scenario.mouse.startMode, MouseMode::kApplication);
  EXPECT_EQ(scenario.mouse.appearsAfter, Milliseconds(0));
  EXPECT_EQ(scenario.mouse.versionBefore, expected.versionBefore);
  EXPECT_EQ(scenario.mouse.versionAfter, expected.versionAfter);
  EXPECT_EQ(scenario.mouse.bootloaderDelay, expected.bootloaderDelay);
  EXPECT_EQ(scenario.mouse.applicationDelay, expected.applicationDelay);
  ExpectSameDecoys(scenario.mouse.decoys, DefaultDecoys(kVendor));
  EXPECT_TRUE(scenario.mouse.faults.empty());
}

// Each value differs from the default or sits on a limit, so a field that was read but not stored
// would show. The two delays take both ends of their range, 0 and 600000 ms, and the guard's last
// byte is the largest a byte can hold.
TEST(ScenarioFormat, ReadsEveryMouseSetting) {
  const Scenario scenario = ParseGood(R"({
    "format": 1,
    "description": "everything",
    "expected_status": "Device not found",
    "start": "bootloader",
    "appears_after_ms": 4000,
    "version_before": "0x0120",
    "version_after": 770,
    "bootloader_delay_ms": 0,
    "application_delay_ms": 600000,
    "vendor_id": "0xbeef",
    "guard": [1, 2, 255],
    "decoys": "none"
  })");
  EXPECT_EQ(scenario.description, "everything");
  EXPECT_EQ(scenario.expectedStatus, "Device not found");
  EXPECT_EQ(scenario.mouse.startMode, MouseMode::kBootloader);
  EXPECT_EQ(scenario.mouse.appearsAfter, Milliseconds(4000));
  EXPECT_EQ(scenario.mouse.versionBefore, 0x0120);
  // The file gives this version as the plain integer 770, which is 3 * 256 + 2 and so 0x0302.
  // Numbers of this kind may be written as an integer or as a hexadecimal string, like
  // version_before above.
  EXPECT_EQ(scenario.mouse.versionAfter, 0x0302);
  EXPECT_EQ(scenario.mouse.bootloaderDelay, Milliseconds(0));
  EXPECT_EQ(scenario.mouse.applicationDelay, Milliseconds(600000));
  // The file's own vendor ID wins over the one passed to ParseScenario, and its hexadecimal digits
  // may be lower case.
  EXPECT_EQ(scenario.mouse.vendorId, 0xBEEF);
  EXPECT_EQ(scenario.mouse.guard, (BootloaderGuard{1, 2, 255}));
  EXPECT_TRUE(scenario.mouse.decoys.empty());
}

TEST(ScenarioFormat, ReadsStartModes) {
  EXPECT_EQ(ParseGood(R"({"format": 1, "start": "application"})").mouse.startMode, MouseMode::kApplication);
  EXPECT_EQ(ParseGood(R"({"format": 1, "start": "bootloader"})").mouse.startMode, MouseMode::kBootloader);
  EXPECT_EQ(ParseGood(R"({"format": 1, "start": "absent"})").mouse.startMode, MouseMode::kAbsent);
}

// A decoy that leaves out vendor_id gets the vendor ID passed to the parser, and one that leaves
// out version gets 0. The second decoy's product_id of 6530 is 0x1982 written in decimal, and an
// empty list of collections is accepted as long as the field is there.
TEST(ScenarioFormat, ReadsDecoysWithOurVendorIdAsTheirDefault) {
  const Scenario scenario = ParseGood(R"({
    "format": 1,
    "decoys": [
      {"name": "keyboard", "vendor_id": "0x046D", "product_id": "0xC31C", "version": "0x6400",
       "collections": [{"usage_page": 1, "usage": 6}]},
      {"name": "our IDs, pointer only", "product_id": 6530,
       "collections": [{"usage_page": "0x0001", "usage": "0x0002"}, {"usage_page": "0xFF01", "usage": 1}]},
      {"name": "no collections", "product_id": "0x1981", "collections": []}
    ]
  })");
  ExpectSameDecoys(scenario.mouse.decoys,
                   {{"keyboard", {0x046D, 0xC31C, 0x6400}, {{1, 6}}},
                    {"our IDs, pointer only", {kVendor, 0x1982, 0}, {{1, 2}, {0xFF01, 1}}},
                    {"no collections", {kVendor, 0x1981, 0}, {}}});
  ExpectSameDecoys(ParseGood(R"({"format": 1, "decoys": "default"})").mouse.decoys, DefaultDecoys(kVendor));
}

// Entries of "mice" become otherMice, while the fields at the top level describe the first mouse.
// Each entry starts from the defaults and not from the first mouse's settings: the second mouse
// names no version_after and still gets 0x0302.
TEST(ScenarioFormat, ReadsSeveralMiceEachWithItsOwnPlaceAndBehaviour) {
  const Scenario scenario = ParseGood(R"({
    "format": 1,
    "location": "3-2.1",
    "mice": [
      {"start": "bootloader", "version_before": "0x0250", "location": "3-2.4",
       "faults": [{"command": "block", "action": "busy"}]},
      {"guard": [9, 9, 9]}
    ],
    "locations_known": false
  })");
  EXPECT_EQ(scenario.mouse.location, "3-2.1");
  EXPECT_FALSE(scenario.mouse.locationsKnown);
  ASSERT_EQ(scenario.mouse.otherMice.size(), 2u);
  const OtherMouse& second = scenario.mouse.otherMice[0];
  EXPECT_EQ(second.location, "3-2.4");
  EXPECT_EQ(second.model.startMode, MouseMode::kBootloader);
  EXPECT_EQ(second.model.versionBefore, 0x0250);
  EXPECT_EQ(second.model.versionAfter, 0x0302);
  EXPECT_EQ(second.model.vendorId, kVendor) << "a mouse of ours, like the first";
  ASSERT_EQ(second.model.faults.size(), 1u);
  EXPECT_EQ(second.model.faults[0].status, 4);
  const OtherMouse& third = scenario.mouse.otherMice[1];
  // The default place follows from the position in the list, counted after the first mouse at 1-1:
  // mice[0] would be at 1-2 and mice[1] is at 1-3. Naming a place for mice[0] does not move the
  // ones after it.
  EXPECT_EQ(third.location, "1-3") << "the n-th other mouse's port by default";
  EXPECT_EQ(third.model.guard, (BootloaderGuard{9, 9, 9}));
  EXPECT_EQ(third.model.startMode, MouseMode::kApplication);
  EXPECT_TRUE(scenario.mouse.faults.empty()) << "the first mouse keeps its own faults";

  const Scenario plain = ParseGood(R"({"format": 1})");
  EXPECT_EQ(plain.mouse.location, "1-1");
  EXPECT_TRUE(plain.mouse.locationsKnown);
  EXPECT_TRUE(plain.mouse.otherMice.empty());
}

// Several names in a file lead to one action in memory. "busy" is stored as kStatus with the busy
// status, and "unplug" as kVanish, so code that reads a Fault cannot tell which of the two words
// was written.
TEST(ScenarioFormat, ReadsEveryKindOfFault) {
  const Scenario scenario = ParseGood(R"({
    "format": 1,
    "faults": [
      {"command": "enter_bootloader", "action": "fail_send"},
      {"command": "echo", "action": "fail_read", "first": 3, "count": 2, "error": "crc"},
      {"command": "start", "action": "fail_send", "error": 1167},
      {"command": "block", "action": "status", "status": 3, "first": 100, "count": 5},
      {"command": "complete", "action": "busy", "count": 9},
      {"command": "echo", "action": "corrupt_echo", "first": 5, "count": 10},
      {"command": "block", "action": "vanish", "first": 50, "returns_after_ms": 2000},
      {"command": "block", "action": "vanish"},
      {"command": "complete", "action": "stay_away"},
      {"command": "post_update", "action": "fail_read", "error": "function_failed"},
      {"command": "block", "action": "silent", "first": 7, "count": 3},
      {"command": "start", "action": "unplug", "first": 2, "returns_after_ms": 1500},
      {"command": "complete", "action": "unplug", "first": 2}
    ]
  })");
  using Action = Fault::Action;
  // What one parsed fault must hold, field by field. The reply length is not here: it belongs to
  // "short_reply", which is checked in EachKindOfFaultTakesOnlyItsOwnFieldsAndCommands.
  struct Expected {
    std::uint8_t command;
    Action action;
    int first;
    int count;
    ErrorCode error;
    std::uint8_t status;
    std::optional<Milliseconds> returnsAfter;
  };
  // The rows stand in the order of the faults in the JSON above and are matched by index, so a
  // fault added there needs its row at the same place. Left-out fields show the defaults: first 1,
  // count 1, error kGenFailure, status 0 and no return time. An error may be a name or a number,
  // as 1167 gives kDeviceNotConnected.
  const Expected expected[] = {
      {report::kCommandEnterBootloader, Action::kFailSend, 1, 1, error::kGenFailure, 0, std::nullopt},
      {report::kCommandEcho, Action::kFailRead, 3, 2, error::kCrc, 0, std::nullopt},
      {report::kCommandStart, Action::kFailSend, 1, 1, error::kDeviceNotConnected, 0, std::nullopt},
      {report::kCommandBlock, Action::kStatus, 100, 5, error::kGenFailure, 3, std::nullopt},
      {report::kCommandComplete, Action::kStatus, 1, 9, error::kGenFailure, report::kStatusBusy, std::nullopt},
      {report::kCommandEcho, Action::kCorruptEcho, 5, 10, error::kGenFailure, 0, std::nullopt},
      {report::kCommandBlock, Action::kVanish, 50, 1, error::kGenFailure, 0, Milliseconds(2000)},
      {report::kCommandBlock, Action::kVanish, 1, 1, error::kGenFailure, 0, std::nullopt},
      {report::kCommandComplete, Action::kStayAway, 1, 1, error::kGenFailure, 0, std::nullopt},
      {report::kCommandPostUpdate, Action::kFailRead, 1, 1, error::kFunctionFailed, 0, std::nullopt},
      {report::kCommandBlock, Action::kSilent, 7, 3, error::kGenFailure, 0, std::nullopt},
      {report::kCommandStart, Action::kVanish, 2, 1, error::kGenFailure, 0, Milliseconds(1500)},
      {report::kCommandComplete, Action::kVanish, 2, 1, error::kGenFailure, 0, std::nullopt},
  };
  // Fatal, because the loop below indexes the parsed faults by the size of the expected table.
  ASSERT_EQ(scenario.mouse.faults.size(), std::size(expected));
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    SCOPED_TRACE("faults[" + std::to_string(i) + "]");
    const Fault& fault = scenario.mouse.faults[i];
    EXPECT_EQ(fault.command, expected[i].command);
    EXPECT_EQ(fault.action, expected[i].action);
    EXPECT_EQ(fault.first, expected[i].first);
    EXPECT_EQ(fault.count, expected[i].count);
    EXPECT_EQ(fault.error, expected[i].error);
    EXPECT_EQ(fault.status, expected[i].status);
    EXPECT_EQ(fault.returnsAfter, expected[i].returnsAfter);
  }
}

// Each message begins with the path of the field at fault, with list positions counted from 0,
// such as decoys[0].collections[0].usage. Errors about an object as a whole, such as an unknown
// field, name the object, or nothing when it is the outermost one.
TEST(ScenarioFormat, RefusesABadFileNamingTheField) {
  struct Case {
    const char* json;
    const char* message;
  };
  // Some rows hold two mistakes and so fix which one is reported. The fault with "first": -1e309
  // also lacks its action, yet the overflow is named. The fault with "count" given twice also
  // overlaps the one before it, yet the repeated field is named. Moving a check earlier or later
  // in the parser can change these answers.
  const Case cases[] = {
      {R"([1, 2])", "a scenario is a JSON object"},
      {R"({})", "format: required (this program reads format 1)"},
      {R"({"format": 2})", "format: this program reads format 1, not 2"},
      {R"({"format": "1"})", "format: expected an integer"},
      {R"({"format": 1, "colour": "red"})", "unknown field \"colour\""},
      {R"({"format": 1, "description": 5})", "description: expected a string"},
      {R"({"format": 1, "expected_status": null})", "expected_status: expected a string"},
      {R"({"format": 1, "start": "asleep"})",
       "start: \"asleep\" is not one of \"application\", \"bootloader\", \"absent\""},
      {R"({"format": 1, "appears_after_ms": -1})", "appears_after_ms: must be from 0 to 600000"},
      {R"({"format": 1, "appears_after_ms": 1.5})", "appears_after_ms: expected an integer"},
      {R"({"format": 1, "start": "absent", "appears_after_ms": 100})",
       "appears_after_ms: a mouse that starts \"absent\" never appears; start it in \"application\" or \"bootloader\""},
      {R"({"format": 1, "bootloader_delay_ms": 600001})", "bootloader_delay_ms: must be from 0 to 600000"},
      {R"({"format": 1, "application_delay_ms": 18446744073709551615})",
       "application_delay_ms: must be from 0 to 600000"},
      {R"({"format": 1, "version_before": "0x12345"})",
       "version_before: expected a hexadecimal string such as \"0x1982\" or an integer, not \"0x12345\""},
      {R"({"format": 1, "version_before": "3.01"})",
       "version_before: expected a hexadecimal string such as \"0x1982\" or an integer, not \"3.01\""},
      {R"({"format": 1, "version_after": 65536})", "version_after: must be from 0 to 65535"},
      {R"({"format": 1, "vendor_id": true})",
       "vendor_id: expected a hexadecimal string such as \"0x1982\" or an integer"},
      {R"({"format": 1, "guard": [1, 2]})", "guard: expected an array of 3 bytes"},
      {R"({"format": 1, "guard": [1, 2, 256]})", "guard[2]: must be from 0 to 255"},
      {R"({"format": 1, "decoys": "some"})",
       "decoys: expected \"default\", \"none\" or an array of devices, not \"some\""},
      {R"({"format": 1, "decoys": [{"product_id": 1, "collections": []}]})", "decoys[0].name: required"},
      {R"({"format": 1, "decoys": [{"name": "x", "collections": []}]})", "decoys[0].product_id: required"},
      {R"({"format": 1, "decoys": [{"name": "x", "product_id": 1}]})", "decoys[0].collections: required"},
      {R"({"format": 1, "decoys": [{"name": "x", "product_id": 1, "collections": [{"usage_page": 1, "usage": -2}]}]})",
       "decoys[0].collections[0].usage: must be from 0 to 65535"},
      {R"({"format": 1, "decoys": [{"name": "x", "product_id": 1, "collections": [], "colour": 1}]})",
       "decoys[0]: unknown field \"colour\""},
      {R"({"format": 1, "faults": {}})", "faults: expected an array"},
      {R"({"format": 1, "faults": [7]})", "faults[0]: expected an object"},
      {R"({"format": 1, "faults": [{"action": "busy"}]})", "faults[0].command: required"},
      {R"({"format": 1, "faults": [{"command": "reboot", "action": "busy"}]})",
       "faults[0].command: \"reboot\" is not one of \"enter_bootloader\", \"echo\", \"start\", \"block\", "
       "\"complete\", \"post_update\""},
      {R"({"format": 1, "faults": [{"command": "echo"}]})", "faults[0].action: required"},
      {R"({"format": 1, "faults": [{"command": "echo", "action": "explode"}]})",
       "faults[0].action: \"explode\" is not one of \"fail_send\", \"fail_read\", \"status\", \"busy\", "
       "\"corrupt_echo\", \"vanish\", \"stay_away\", \"silent\", \"short_reply\", \"unplug\""},
      {R"({"format": 1, "faults": [{"command": "echo", "action": "busy"}, {"command": "block", "action": "busy", "count": 0}]})",
       "faults[1].count: must be from 1 to 1000000"},
      {R"({"format": 1, "faults": [{"command": "block", "action": "busy", "first": 0}]})",
       "faults[0].first: must be from 1 to 1000000"},
      {R"({"format": 1, "faults": [{"command": "block", "action": "status"}]})",
       "faults[0].status: required with the action \"status\""},
      {R"({"format": 1, "faults": [{"command": "block", "action": "status", "status": 256}]})",
       "faults[0].status: must be from 0 to 255"},
      {R"({"format": 1, "faults": [{"command": "block", "action": "short_reply"}]})",
       "faults[0].length: required with the action \"short_reply\""},
      // Shorter than the reply it cuts: 1041 bytes for report 0xA0, 64 for 0xA1.
      {R"({"format": 1, "faults": [{"command": "block", "action": "short_reply", "length": 1041}]})",
       "faults[0].length: must be from 0 to 1040"},
      {R"({"format": 1, "faults": [{"command": "post_update", "action": "short_reply", "length": 64}]})",
       "faults[0].length: must be from 0 to 63"},
      {R"({"format": 1, "faults": [{"command": "echo", "action": "short_reply", "length": -1}]})",
       "faults[0].length: must be from 0 to 1040"},
      {R"({"format": 1, "faults": [{"command": "block", "action": "fail_send", "error": "melted"}]})",
       "faults[0].error: \"melted\" is not one of \"access_denied\", \"not_ready\", \"crc\", \"write_fault\", "
       "\"gen_failure\", \"invalid_parameter\", \"device_not_connected\", \"function_failed\""},
      {R"({"format": 1, "faults": [{"command": "block", "action": "fail_read", "error": 0}]})",
       "faults[0].error: must be from 1 to 65535"},
      {R"({"format": 1, "faults": [{"command": "block", "action": "busy", "when": "always"}]})",
       "faults[0]: unknown field \"when\""},
      // Several mice, and where each device is plugged in.
      {R"({"format": 1, "location": ""})", "location: must not be empty"},
      {R"({"format": 1, "location": 11})", "location: expected a string"},
      {R"({"format": 1, "mice": {}})", "mice: expected an array of mice"},
      {R"({"format": 1, "mice": [3]})", "mice[0]: expected an object"},
      {R"({"format": 1, "mice": [{"decoys": "none"}]})", "mice[0]: unknown field \"decoys\""},
      {R"({"format": 1, "mice": [{}, {"start": "sleeping"}]})",
       "mice[1].start: \"sleeping\" is not one of \"application\", \"bootloader\", \"absent\""},
      {R"({"format": 1, "mice": [{"faults": [{"command": "echo", "action": "busy"}, {"command": "echo", "action": "busy"}]}]})",
       "mice[0].faults[1]: overlaps faults[0]: both hit \"echo\" reply reads 1; a transfer can take only one fault"},
      {R"({"format": 1, "mice": [{"location": "1-1"}]})", "mice[0].location: \"1-1\" is already the place of location"},
      {R"({"format": 1, "mice": [{}, {"location": "1-2"}]})",
       "mice[1].location: \"1-2\" is already the place of mice[0].location"},
      {R"({"format": 1, "location": "5-5", "decoys": [{"name": "x", "product_id": 1, "collections": [], "location": "5-5"}]})",
       "decoys[0].location: \"5-5\" is already the place of location"},
      {R"({"format": 1, "locations_known": "no"})", "locations_known: expected true or false"},
      // Numbers beyond a double are the library's to refuse, named by field.
      {R"({"format": 1e400})", "format: number overflow parsing '1e400'"},
      {R"({"format": 1, "faults": [{"command": "block", "action": "busy"}, {"command": "echo", "first": -1e309}]})",
       "faults[1].first: number overflow parsing '-1e309'"},
      {R"({"format": 1, "decoys": [{"name": "x", "product_id": 1, "collections": [{"usage": 1e999}]}]})",
       "decoys[0].collections[0].usage: number overflow parsing '1e999'"},
      {R"(1e400)", "number overflow parsing '1e400'"},
      {R"({"format": 18446744073709551615})", "format: this program reads format 1, not 18446744073709551615"},
      {R"({"format": -1})", "format: this program reads format 1, not -1"},
      {R"({"format": 1.0})", "format: expected an integer"},
      // A field given twice: the library would keep the last one silently.
      {R"({"format": 1, "start": "bootloader", "start": "absent"})", "the field \"start\" appears more than once"},
      {R"({"format": 1, "faults": [{"command": "echo", "action": "busy"}, {"command": "echo", "action": "busy", "count": 2, "count": 3}]})",
       "faults[1]: the field \"count\" appears more than once"},
      {R"({"format": 1, "decoys": [{"name": "x", "product_id": 1, "collections": [{"usage_page": 1, "usage": 2, "usage_page": 3}]}]})",
       "decoys[0].collections[0]: the field \"usage_page\" appears more than once"},
      // Keys and values from the file reach the message with their control
      // characters made visible.
      {"{\"format\": 1, \"\\u001b]0;owned\\u0007\": 1}", "unknown field \"\\x1B]0;owned\\x07\""},
      {"{\"format\": 1, \"start\": \"\\u001b[2J\\u009b1m\"}",
       "start: \"\\x1B[2J\\u009B1m\" is not one of \"application\", \"bootloader\", \"absent\""},
  };
  // The whole message must match, and the JSON is printed on a mismatch because the rows have no
  // names of their own.
  for (const Case& c : cases) EXPECT_EQ(ParseBad(c.json), c.message) << c.json;
}

// Each kind of fault takes the optional fields that mean something for it, and
// hits the commands it means something for; anything else is refused, named.
TEST(ScenarioFormat, EachKindOfFaultTakesOnlyItsOwnFieldsAndCommands) {
  // The ten action names a file may use. Both halves of the test walk this list: 4 optional fields
  // by 10 kinds give 40 files, of which 6 are accepted, and 10 kinds by 6 commands give 60 files,
  // of which 51 are accepted. A new action must be added here to be covered.
  const std::string kinds[] = {"fail_send", "fail_read", "status",      "busy",  "corrupt_echo",
                               "vanish",    "stay_away", "silent",      "short_reply", "unplug"};
  struct Command {
    std::string name;
    std::uint8_t code;
  };
  const Command commands[] = {
      {"enter_bootloader", report::kCommandEnterBootloader}, {"echo", report::kCommandEcho},
      {"start", report::kCommandStart},                      {"block", report::kCommandBlock},
      {"complete", report::kCommandComplete},                {"post_update", report::kCommandPostUpdate},
  };
  // A file of one fault; "status" needs its status and "short_reply" its
  // length unless the field is given.
  auto file = [](const std::string& kind, const std::string& command, const std::string& field = "",
                 const std::string& value = "") {
    // The fault is left open here and closed by the return below, so that fields can be appended.
    // For example kind "busy", command "block", field "error" and value "\"not_ready\"" give
    // {"command": "block", "action": "busy", "error": "not_ready"}. The value is pasted in as it
    // stands, so a string must bring its own quotes.
    std::string fault = R"({"command": ")" + command + R"(", "action": ")" + kind + "\"";
    // Without its status the fault would be refused for the missing field and not for what the
    // test is about. When the status is itself the field under test it must not be added here, or
    // it would appear twice and be refused for that.
    if (kind == "status" && field != "status") fault += R"(, "status": 3)";
    if (kind == "short_reply" && field != "length") fault += R"(, "length": 2)";
    if (!field.empty()) fault += ", \"" + field + "\": " + value;
    return R"({"format": 1, "faults": [)" + fault + "}]}";
  };

  // One optional field with a valid value for it, the kinds that accept it, and the end of the
  // message every other kind gives. The beginning of the message, such as "faults[0].error: ", is
  // put in front when it is compared.
  struct OptionalField {
    std::string name;
    std::string value;
    std::vector<std::string> takenBy;
    std::string refusal;
  };
  const OptionalField fields[] = {
      {"error", "\"not_ready\"", {"fail_send", "fail_read"}, "only for the actions \"fail_send\" and \"fail_read\""},
      {"status", "4", {"status"}, "only for the action \"status\""},
      {"returns_after_ms", "5", {"vanish", "unplug"}, "only for the actions \"vanish\" and \"unplug\""},
      {"length", "7", {"short_reply"}, "only for the action \"short_reply\""},
  };
  for (const OptionalField& field : fields) {
    for (const std::string& kind : kinds) {
      SCOPED_TRACE(kind + " with " + field.name);
      // Picks a command the kind may be used with, so that the only thing left to refuse is the
      // field. With "block" throughout, "corrupt_echo" and "stay_away" would break their rule
      // about commands as well.
      const std::string command = kind == "corrupt_echo" ? "echo" : kind == "stay_away" ? "complete" : "block";
      const std::string text = file(kind, command, field.name, field.value);
      if (std::find(field.takenBy.begin(), field.takenBy.end(), kind) == field.takenBy.end()) {
        EXPECT_EQ(ParseBad(text), "faults[0]." + field.name + ": " + field.refusal);
        continue;
      }
      // The kind takes the field, so the value must also arrive in the parsed fault. The list is
      // copied out because the Scenario that ParseGood returns is gone at the end of this
      // statement.
      const std::vector<Fault> faults = ParseGood(text).mouse.faults;
      ASSERT_EQ(faults.size(), 1u);
      if (field.name == "error") {
        EXPECT_EQ(faults[0].error, error::kNotReady);
      } else if (field.name == "status") {
        EXPECT_EQ(faults[0].status, 4);
      } else if (field.name == "length") {
        EXPECT_EQ(faults[0].replyLength, 7u);
      } else {
        EXPECT_EQ(faults[0].returnsAfter, Milliseconds(5));
      }
    }
  }

  // A kind that may hit only some commands, those commands, and the end of its refusal. Kinds
  // without an entry are expected to work with all six.
  struct Restriction {
    std::string kind;
    std::vector<std::string> commands;
    std::string refusal;
  };
  const Restriction restrictions[] = {
      {"corrupt_echo", {"echo"}, "\"corrupt_echo\" applies to the \"echo\" command only"},
      {"stay_away", {"enter_bootloader", "complete"},
       "\"stay_away\" applies to the commands that restart the mouse only (\"enter_bootloader\", \"complete\")"},
  };
  for (const std::string& kind : kinds) {
    // Stays null for a kind without a restriction. The condition below tests the pointer first, so
    // such a kind goes straight on to the part that expects the file to be accepted.
    const Restriction* restriction = nullptr;
    for (const Restriction& r : restrictions) {
      if (r.kind == kind) restriction = &r;
    }
    for (const Command& command : commands) {
      SCOPED_TRACE(kind + " on " + command.name);
      const std::string text = file(kind, command.name);
      if (restriction && std::find(restriction->commands.begin(), restriction->commands.end(), command.name) ==
                             restriction->commands.end()) {
        EXPECT_EQ(ParseBad(text), "faults[0].action: " + restriction->refusal);
        continue;
      }
      const std::vector<Fault> faults = ParseGood(text).mouse.faults;
      ASSERT_EQ(faults.size(), 1u);
      EXPECT_EQ(faults[0].command, command.code);
    }
  }
}

// Two faults that hit the same transfer: only the first would apply, so the
// order of the file would decide the update.
TEST(ScenarioFormat, RefusesFaultsThatHitTheSameTransfer) {
  // Holds only the inside of the "faults" array; the loop below wraps it into a whole file. The
  // positions in the messages count from the first fault in this text.
  struct Case {
    const char* faults;
    const char* message;
  };
  // A fault covers the transfers from first to first + count - 1, and the message gives the part
  // two faults share. Sends 3 to 7 and send 7 share 7; sends 1000000 to 1999999 and 999999 to
  // 1999998 share 1000000 to 1999998. The later fault in the file is the one refused, even when
  // its range begins earlier, and a fault on another command in between does not hide the overlap.
  const Case cases[] = {
      {R"({"command": "echo", "action": "status", "status": 3, "count": 10},
          {"command": "echo", "action": "corrupt_echo", "count": 10})",
       "faults[1]: overlaps faults[0]: both hit \"echo\" reply reads 1 to 10; a transfer can take only one fault"},
      {R"({"command": "block", "action": "fail_send", "first": 3, "count": 5},
          {"command": "start", "action": "busy"},
          {"command": "block", "action": "vanish", "first": 7})",
       "faults[2]: overlaps faults[0]: both hit \"block\" sends 7; a transfer can take only one fault"},
      {R"({"command": "block", "action": "silent", "first": 10, "count": 2},
          {"command": "block", "action": "busy", "first": 11})",
       "faults[1]: overlaps faults[0]: both hit \"block\" reply reads 11; a transfer can take only one fault"},
      {R"({"command": "block", "action": "vanish", "first": 4},
          {"command": "block", "action": "unplug", "first": 2, "count": 3})",
       "faults[1]: overlaps faults[0]: both hit \"block\" sends 4; a transfer can take only one fault"},
      {R"({"command": "complete", "action": "busy", "first": 2, "count": 4},
          {"command": "complete", "action": "fail_read", "first": 1, "count": 2})",
       "faults[1]: overlaps faults[0]: both hit \"complete\" reply reads 2; a transfer can take only one fault"},
      {R"({"command": "complete", "action": "stay_away", "first": 1000000, "count": 1000000},
          {"command": "complete", "action": "fail_send", "first": 999999, "count": 1000000})",
       "faults[1]: overlaps faults[0]: both hit \"complete\" sends 1000000 to 1999998; a transfer can take only one "
       "fault"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParseBad(std::string(R"({"format": 1, "faults": [)") + c.faults + "]}"), c.message) << c.faults;
  }
  // Next to each other, on the other side of the same transfers, or on
  // another command: each transfer still takes one fault.
  const Scenario scenario = ParseGood(R"({"format": 1, "faults": [
      {"command": "echo", "action": "status", "status": 3, "count": 10},
      {"command": "echo", "action": "corrupt_echo", "first": 11},
      {"command": "echo", "action": "fail_send", "count": 10},
      {"command": "block", "action": "busy", "count": 10}]})");
  // Reply reads 1 to 10 and 11 of "echo" touch but share nothing, sends 1 to 10 of "echo" are
  // counted apart from its reply reads, and "block" has counts of its own. So all four are kept.
  EXPECT_EQ(scenario.mouse.faults.size(), 4u);
}

TEST(ScenarioFormat, RefusesTextThatIsNotJsonWithItsPosition) {
  // Only the beginning is compared. The line number proves that the newline was counted, and the
  // exact column and the words after it are left open.
  EXPECT_THAT(ParseBad("{\"format\": 1,\n  \"start\": }"), StartsWith("not valid JSON: parse error at line 2, column"));
  EXPECT_THAT(ParseBad(""), StartsWith("not valid JSON: "));
}

// The value is all a file holds: white space may follow it, nothing else, not
// even after a NUL byte (which ends a C string but not a file).
TEST(ScenarioFormat, RefusesAnythingButWhiteSpaceAfterTheValue) {
  struct Case {
    // A std::string and not a C string, because some rows hold NUL bytes. Those rows pass their
    // length, as a constructor without one would stop at the first NUL and the parser would see a
    // good file.
    std::string json;
    std::string message;  // its beginning
  };
  const Case cases[] = {
      {std::string("{\"format\": 1}\0garbage", 22),
       "not valid JSON: parse error at line 1, column 14: a NUL byte, which JSON text never holds"},
      {std::string("{\"format\": 1}\n\0", 16),
       "not valid JSON: parse error at line 2, column 1: a NUL byte, which JSON text never holds"},
      {std::string("{\"format\": 1, \"description\": \"a\0b\"}", 35),
       "not valid JSON: parse error at line 1, column 32: a NUL byte"},
      {"{\"format\": 1} x", "not valid JSON: parse error at line 1, column 15"},
      {"{\"format\": 1}{\"format\": 1}", "not valid JSON: parse error at line 1, column 14"},
      {"{\"format\": 1}\f", "not valid JSON: parse error at line 1, column 14"},
      {"{\"format\": 1}\n]", "not valid JSON: parse error at line 2, column 1"},
  };
  // The input is printed through VisibleText because it may hold NUL bytes and other control
  // characters.
  for (const Case& c : cases) EXPECT_THAT(ParseBad(c.json), StartsWith(c.message)) << VisibleText(c.json);

  // Space, tab, carriage return and newline are all the white space JSON knows, and any run of
  // them may end the file.
  EXPECT_EQ(ParseGood("{\"format\": 1} \t\r\n\n").mouse.startMode, MouseMode::kApplication);
}

// A message names the field and says what is wrong in a few hundred bytes at
// most, whatever the file: a long name or value keeps its beginning and its
// end, deep nesting is refused where it begins.
TEST(ScenarioFormat, MessagesStayShortWhateverTheFile) {
  // Both texts are 100,000 levels deep, far beyond the limit of 32. The second also holds a number
  // too large for a double at its centre, so it shows that the nesting is refused before that
  // number is.
  const std::string deep(100'000, '[');
  const std::string deepNumber = deep + "1e400" + std::string(100'000, ']');
  // The path of 32 steps into nested arrays, three characters a step. The cases below cut it with
  // substr(0, n * 3) to get the path of n steps.
  std::string arrays32;
  for (int i = 0; i < 32; ++i) arrays32 += "[0]";
  std::string escapes;
  for (int i = 0; i < 50'000; ++i) escapes += "\\u001b";
  struct Case {
    const char* name;
    std::string json;
    std::string begins;
    std::string ends;
  };
  // The path names the first container beyond the limit, the 33rd. For plain arrays that is 32
  // steps below the outermost one. Under "faults" the object and the field's own array use up two
  // levels, which leaves 31 steps; under decoys[1], three levels are used and 30 steps are left.
  // The unclosed string begins after 30 characters, so the text ends at column 100031.
  const Case cases[] = {
      {"deep and cut short", deep, arrays32 + ": nested", "deeper than 32 levels"},
      {"deep under a field", "{\"format\": 1, \"faults\": " + deepNumber + "}", "faults" + arrays32.substr(0, 31 * 3) + ":",
       ": nested deeper than 32 levels"},
      {"deep in the second of two decoys", "{\"format\": 1, \"decoys\": [{}, " + std::string(40, '[') + "]}",
       "decoys[1]" + arrays32.substr(0, 30 * 3) + ":", ": nested deeper than 32 levels"},
      {"a long field name", "{\"format\": 1, \"" + std::string(100'000, 'a') + "\": 1}", "unknown field \"aaaa",
       "aaaa\""},
      {"a long value of escapes", "{\"format\": 1, \"start\": \"" + escapes + "\"}", "start: \"\\x1B\\x1B",
       "\\x1B\" is not one of \"application\", \"bootloader\", \"absent\""},
      {"a string never closed", "{\"format\": 1, \"description\": \"" + std::string(100'000, 'b'),
       "not valid JSON: parse error at line 1, column 100031", "bbbb'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string message = ParseBad(c.json);
    EXPECT_LE(message.size(), 400u);
    EXPECT_THAT(message, StartsWith(c.begins));
    EXPECT_THAT(message, ::testing::EndsWith(c.ends));
    // Cut between whole escapes: each backslash begins one.
    for (std::size_t at = message.find('\\'); at != std::string::npos; at = message.find('\\', at + 1)) {
      // A message cut inside an escape would hold something like \x1 followed by other text and
      // fail here. The check knows only the escape of this one control character, so a case with
      // another one in its message needs a wider comparison.
      EXPECT_EQ(message.substr(at, 4), "\\x1B") << message;
    }
  }

  // 32 levels (the object and 31 arrays) are only an unknown field; 33 are
  // too deep.
  const std::string arrays30 = std::string(30, '[') + std::string(30, ']');
  // The object, the array around arrays30 and its 30 arrays make exactly 32 levels, so the parser
  // gets as far as the unknown field. One more pair of brackets makes 33, and the nesting is
  // reported in its place.
  EXPECT_EQ(ParseBad("{\"format\": 1, \"x\": [" + arrays30 + "]}"), "unknown field \"x\"");
  EXPECT_EQ(ParseBad("{\"format\": 1, \"x\": [[" + arrays30 + "]]}"),
            "x" + arrays32.substr(0, 31 * 3) + ": nested deeper than 32 levels");
}

class ScenarioFileTest : public ::testing::Test {
 protected:
  // Writes the text under the temporary directory and returns the full path. The stream is a
  // temporary, so the file is flushed and closed before the path is handed out. A file left by an
  // earlier run is overwritten, and NUL bytes in the text are written like any others.
  std::string Write(const std::string& name, const std::string& text) {
    const std::filesystem::path path = std::filesystem::path(::testing::TempDir()) / name;
    std::ofstream(path) << text;
    return path.string();
  }
};

TEST_F(ScenarioFileTest, LoadsAFile) {
  // "bootloader" is not the default start, so the check below shows that the file's content was
  // used and not just the defaults.
  const std::string path = Write("scenario_test_good.json", R"({"format": 1, "start": "bootloader"})");
  ScenarioResult result = LoadScenarioFile(path, kVendor, kGuard);
  ASSERT_TRUE(std::holds_alternative<Scenario>(result));
  EXPECT_EQ(std::get<Scenario>(result).mouse.startMode, MouseMode::kBootloader);
}

TEST_F(ScenarioFileTest, NamesTheFileInItsErrors) {
  // When the file can be read but its content is refused, the message is the path, a colon and
  // what ParseScenario would say. When it cannot be read, as in the two loads below, the message
  // begins with "cannot read" and the path.
  const std::string bad = Write("scenario_test_bad.json", R"({"format": 1, "faults": [{"command": "x"}]})");
  ScenarioResult result = LoadScenarioFile(bad, kVendor, kGuard);
  ASSERT_TRUE(std::holds_alternative<ScenarioError>(result));
  EXPECT_EQ(std::get<ScenarioError>(result).message, bad + ": faults[0].command: \"x\" is not one of \"enter_bootloader\", "
                                                           "\"echo\", \"start\", \"block\", \"complete\", \"post_update\"");

  const std::string missing = (std::filesystem::path(::testing::TempDir()) / "no_such_scenario.json").string();
  result = LoadScenarioFile(missing, kVendor, kGuard);
  ASSERT_TRUE(std::holds_alternative<ScenarioError>(result));
  EXPECT_EQ(std::get<ScenarioError>(result).message, "cannot read " + missing + ": No such file or directory");

  // Opening a directory for reading can succeed on Linux, so this needs an answer of its own and
  // not just the error of a failed open.
  result = LoadScenarioFile(::testing::TempDir(), kVendor, kGuard);
  ASSERT_TRUE(std::holds_alternative<ScenarioError>(result));
  EXPECT_THAT(std::get<ScenarioError>(result).message, HasSubstr("it is a directory"));
}

// Nothing but a regular file of at most 1 MiB is read: a device would be read
// forever, a FIFO would block, a huge file would fill memory first.
TEST_F(ScenarioFileTest, ReadsOnlyARegularFileOfAtMostOneMebibyte) {
  const std::string limit = " (a scenario is a file of at most 1048576 bytes)";
  struct Case {
    std::string path;
    std::string message;
  };
  const std::string fifo = (std::filesystem::path(::testing::TempDir()) / "scenario_test_fifo").string();
  // mkfifo fails when the name already exists, as it would after an earlier run that left its FIFO
  // behind.
  std::filesystem::remove(fifo);
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
  // One byte over the limit, 1048577 in all. Thirteen spaces are replaced by the 13 characters of
  // a good scenario, so the length stays the same. The rest is white space, which may follow the
  // value, so the size is the only reason to refuse the file.
  std::string big(kMaxScenarioFileSize + 1, ' ');
  big.replace(0, 13, R"({"format": 1})");
  const std::string tooBig = Write("scenario_test_too_big.json", big);
  // The length is given so that the text goes on past the NUL byte. Read as a C string it would be
  // a good scenario, so the refusal shows that the loader passes on every byte it read.
  const std::string nulAndMore = Write("scenario_test_nul.json", std::string("{\"format\": 1}\0{\"start\": 1}", 27));
  std::vector<Case> cases = {
      {"/dev/zero", "cannot read /dev/zero: not a regular file" + limit},
      {"/dev/null", "cannot read /dev/null: not a regular file" + limit},
      {fifo, "cannot read " + fifo + ": not a regular file" + limit},
      {tooBig, "cannot read " + tooBig + ": 1048577 bytes is too large" + limit},
      {"", "no scenario file named (an empty name)"},
      // Regular files to stat(), but the kernel's: their size is not their
      // content, and reading one may block or take what it reads.
      {"/proc/self/status", "cannot read /proc/self/status: a file of the kernel's proc filesystem, not a regular file" +
                                limit},
      {nulAndMore, nulAndMore + ": not valid JSON: parse error at line 1, column 14: a NUL byte, which JSON text never "
                                "holds"},
  };
  // Not every machine or container has this file, so its case is added only where it can be looked
  // at.
  if (std::filesystem::is_regular_file("/sys/kernel/uevent_seqnum")) {
    cases.push_back({"/sys/kernel/uevent_seqnum", "cannot read /sys/kernel/uevent_seqnum: a file of the kernel's sysfs "
                                                  "filesystem, not a regular file" + limit});
  }
  for (const Case& c : cases) {
    ScenarioResult result = LoadScenarioFile(c.path, kVendor, kGuard);
    ASSERT_TRUE(std::holds_alternative<ScenarioError>(result)) << c.path;
    EXPECT_EQ(std::get<ScenarioError>(result).message, c.message);
  }

  // The same content at 1048576 bytes must load, which fixes the limit as the largest size allowed
  // and not the first one refused.
  big.pop_back();  // exactly the limit
  ScenarioResult result = LoadScenarioFile(Write("scenario_test_at_limit.json", big), kVendor, kGuard);
  EXPECT_TRUE(std::holds_alternative<Scenario>(result));
}

// The message LoadScenarioFile gives for path, from a child process that is
// given up on when it has not answered within a generous while: a load that
// blocks ends the test as a failure, not as a hang.
std::optional<std::string> RefusalFromChild(const std::string& path) {
  int answer[2];
  if (pipe(answer) != 0) return std::nullopt;
  const pid_t child = fork();
  if (child == 0) {
    close(answer[0]);
    ScenarioResult result = LoadScenarioFile(path, kVendor, kGuard);
    const auto* error = std::get_if<ScenarioError>(&result);
    const std::string message = error != nullptr ? error->message : "(accepted)";
    const bool written = write(answer[1], message.data(), message.size()) == static_cast<ssize_t>(message.size());
    // _exit ends the child at once, without running exit handlers or flushing output buffers
    // copied from the parent. With a plain return it would carry on as a second copy of the test
    // program.
    _exit(written ? 0 : 1);
  }
  // The parent must give up its own writing end. The read below reports the end of the data only
  // when no writer is left, so with this end open the loop would run to the deadline even after a
  // good answer.
  close(answer[1]);
  std::string message;
  pollfd reading{answer[0], POLLIN, 0};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  bool ended = false;
  while (!ended && std::chrono::steady_clock::now() < deadline) {
    // Waits at most 100 ms at a time, so that the deadline is looked at again even when nothing
    // arrives. A timeout and an interrupted poll both just go round once more.
    if (poll(&reading, 1, 100) <= 0) continue;
    char buffer[4096];
    const ssize_t n = read(answer[0], buffer, sizeof buffer);
    if (n > 0) message.append(buffer, static_cast<std::size_t>(n));
    // The end of the pipe is what counts as an answer, not the first bytes: it comes when the
    // child has exited, so the message is whole by then. A failed read ends the loop as well.
    ended = n <= 0;
  }
  close(answer[0]);
  // Must come before waitpid, which would otherwise wait for a child that is itself waiting. The
  // waitpid is needed in both cases so that no zombie process is left.
  if (!ended) kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  if (!ended) return std::nullopt;
  return message;
}

// /proc/kmsg is a regular file of size 0 whose read waits for the kernel's
// next message and takes it from everyone else: never read, whoever may open it.
TEST_F(ScenarioFileTest, NeverReadsTheKernelLog) {
  if (!std::filesystem::exists("/proc/kmsg")) GTEST_SKIP() << "no /proc/kmsg here";
  const std::optional<std::string> message = RefusalFromChild("/proc/kmsg");
  ASSERT_TRUE(message) << "the load waited on /proc/kmsg";
  // Open to root only; anyone else is refused the open.
  if (geteuid() == 0) {
    EXPECT_EQ(*message, "cannot read /proc/kmsg: a file of the kernel's proc filesystem, not a regular file (a scenario "
                        "is a file of at most 1048576 bytes)");
  } else {
    EXPECT_THAT(*message, StartsWith("cannot read /proc/kmsg: "));
  }
}

// A FIFO and a scenario take turns at one name while it is loaded, each put
// there by a rename: whatever the loader finds when it looks, it reads only
// what it opened, and a FIFO it opened is refused, never waited on.
TEST_F(ScenarioFileTest, AFifoRenamedOntoTheNameIsNeverWaitedOn) {
  const std::filesystem::path dir = std::filesystem::path(::testing::TempDir()) / "scenario_test_race";
  // Clears what a run that was cut short may have left; the mkfifo and link calls below fail on
  // names that exist.
  std::filesystem::remove_all(dir);
  std::filesystem::create_directory(dir);
  const std::string name = (dir / "scenario.json").string();
  const std::string file = Write("scenario_test_race_file.json", R"({"format": 1, "start": "bootloader"})");
  const std::string fifo = (dir / "fifo").string();
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
  const std::string next = (dir / "next").string();
  // Gives source a second name and renames that onto the scenario's name. The rename is atomic, so
  // the name always leads to something, and source keeps its own name for the next turn. FIFO and
  // file must alternate: renaming one link onto another link of the same file does nothing and
  // leaves "next" behind, and the next link call would then fail.
  auto putAtName = [&](const std::string& source) {
    return link(source.c_str(), next.c_str()) == 0 && rename(next.c_str(), name.c_str()) == 0;
  };
  // Puts the file there first, so that the loader finds something from its first load on and the
  // swapper can begin with the FIFO.
  ASSERT_TRUE(putAtName(file)) << std::strerror(errno);

  std::atomic<bool> stop{false};
  std::atomic<bool> swapFailed{false};
  std::thread swapper([&] {
    while (!stop.load()) {
      // Each full turn ends with the file at the name, so once the swapper has stopped without a
      // failure any load still to come finds a scenario. A failed turn is only noted here and
      // checked at the end.
      if (!putAtName(fifo) || !putAtName(file)) swapFailed = true;
    }
  });
  constexpr int kLoads = 3000;
  std::atomic<int> loads{0};
  // Plain integers, because only the loader thread changes them and the test reads them after
  // joining it. The loads counter is atomic because it is read while the loader runs.
  int scenarios = 0;
  int refusals = 0;
  std::thread loader([&] {
    for (int i = 0; i < kLoads; ++i) {
      ScenarioResult result = LoadScenarioFile(name, kVendor, kGuard);
      if (const auto* scenario = std::get_if<Scenario>(&result)) {
        EXPECT_EQ(scenario->mouse.startMode, MouseMode::kBootloader);
        ++scenarios;
      } else {
        // Only the FIFO's refusal is allowed here. A message such as "No such file or directory"
        // would mean that the name was missing for a moment or that the loader looked it up in
        // some other way.
        EXPECT_EQ(std::get<ScenarioError>(result).message,
                  "cannot read " + name + ": not a regular file (a scenario is a file of at most 1048576 bytes)");
        ++refusals;
      }
      // Set only after a load has returned, so a loader that is stuck shows as a count that stays
      // below kLoads.
      loads = i + 1;
    }
  });
  // A load that waits on the FIFO would never end: after a generous while,
  // a writer that comes and goes lets it go, and the test fails.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (loads.load() < kLoads && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  stop = true;
  swapper.join();
  const bool finished = loads.load() == kLoads;
  if (!finished) {
    ADD_FAILURE() << "a load waited on the FIFO after " << loads.load() << " loads";
    while (loads.load() < kLoads) {
      // Opening a FIFO for writing without blocking succeeds only while someone has it open for
      // reading or is waiting to. When it does, the waiting open returns, and closing at once
      // gives the reader the end of the file. It is repeated because the loader may not be waiting
      // at the moment of one try.
      const int writer = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
      if (writer >= 0) close(writer);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  // Can only return once every load has ended, which the loop above sees to when the deadline has
  // passed.
  loader.join();
  EXPECT_FALSE(swapFailed.load());
  // How many loads met the FIFO and how many the file depends on timing, so only the sum is
  // checked.
  EXPECT_EQ(scenarios + refusals, kLoads);
  std::filesystem::remove_all(dir);
}

// The fuzzer's corpus (fuzz/corpus/scenario): each input that once broke the
// parser is answered again, with a message fit for a terminal when refused.
TEST(ScenarioFuzzCorpus, EveryInputIsAnsweredWithoutRawControlCharacters) {
  int regressions = 0;
  for (const auto& entry : std::filesystem::directory_iterator(QUELVAR_SCENARIO_CORPUS)) {
    SCOPED_TRACE(entry.path().filename().string());
    const std::string text = test::ReadFile(entry.path()).value_or("");
    const ScenarioResult result = ParseScenario(text, kVendor, kGuard);
    // The name decides what is expected: an input whose name starts with "regression-" must be
    // refused, while any other may be accepted or refused.
    const bool regression = entry.path().filename().string().starts_with("regression-");
    if (regression) ++regressions;
    if (const auto* error = std::get_if<ScenarioError>(&result)) {
      // VisibleText changes a text that holds control characters, so a message equal to its own
      // visible form holds none that would need it.
      EXPECT_EQ(error->message, VisibleText(error->message));
    } else {
      EXPECT_FALSE(regression) << "each input that once broke the parser is a bad scenario";
    }
  }
  // Keeps the test from passing over an empty or wrong folder, where the loop would find nothing
  // to check. The bound is a minimum, so new regression inputs can be added without changing it.
  EXPECT_GE(regressions, 6) << "the regression inputs in " << QUELVAR_SCENARIO_CORPUS << " are missing";
}

}  // namespace
}  // namespace quelvar::sim
