// The names of the scenario format (docs/scenarios.md), each written once:
// ParseScenario reads these tables and WriteScenario writes from them, so a
// file and its messages can never disagree on a name.
//
// A new kind of fault is a Fault::Action with its behaviour in the mouse model
// (and its side in IsSendSide), and one row of kFaultKinds saying its name and
// the fields and commands it takes.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <type_traits>

#include "device/error_codes.h"
#include "protocol/report_layout.h"
#include "sim/mouse_model.h"

namespace quelvar::sim {

// The fields of a file. A mouse's fields are read at the top level and in each
// element of "mice".
namespace scenario_field {
// The top level.
inline constexpr const char* kFormat = "format";
inline constexpr const char* kDescription = "description";
inline constexpr const char* kExpectedStatus = "expected_status";
inline constexpr const char* kDecoys = "decoys";
inline constexpr const char* kMice = "mice";
inline constexpr const char* kLocationsKnown = "locations_known";
// A mouse.
inline constexpr const char* kStart = "start";
inline constexpr const char* kAppearsAfter = "appears_after_ms";
inline constexpr const char* kVersionBefore = "version_before";
inline constexpr const char* kVersionAfter = "version_after";
inline constexpr const char* kBootloaderDelay = "bootloader_delay_ms";
inline constexpr const char* kApplicationDelay = "application_delay_ms";
inline constexpr const char* kVendorId = "vendor_id";  // of a decoy too
inline constexpr const char* kGuard = "guard";
inline constexpr const char* kLocation = "location";  // of a decoy too
inline constexpr const char* kFaults = "faults";
// A decoy, and each of its collections.
inline constexpr const char* kName = "name";
inline constexpr const char* kProductId = "product_id";
inline constexpr const char* kVersion = "version";
inline constexpr const char* kCollections = "collections";
inline constexpr const char* kUsagePage = "usage_page";
inline constexpr const char* kUsage = "usage";
// A fault.
inline constexpr const char* kCommand = "command";
inline constexpr const char* kAction = "action";
inline constexpr const char* kFirst = "first";
inline constexpr const char* kCount = "count";
inline constexpr const char* kError = "error";
inline constexpr const char* kStatus = "status";
inline constexpr const char* kReturnsAfter = "returns_after_ms";
inline constexpr const char* kLength = "length";
}  // namespace scenario_field

// The values of "decoys" besides an array of devices.
inline constexpr const char* kDefaultDecoysName = "default";  // DefaultDecoys()
inline constexpr const char* kNoDecoysName = "none";

struct StartModeName {
  const char* name;
  MouseMode mode;
};

// "start": the modes a mouse can start in.
inline constexpr StartModeName kStartModeNames[] = {
    {"application", MouseMode::kApplication},
    {"bootloader", MouseMode::kBootloader},
    {"absent", MouseMode::kAbsent},
};

struct CommandName {
  const char* name;
  std::uint8_t command;
};

// A fault's "command".
inline constexpr CommandName kCommandNames[] = {
    {"enter_bootloader", report::kCommandEnterBootloader},
    {"echo", report::kCommandEcho},
    {"start", report::kCommandStart},
    {"block", report::kCommandBlock},
    {"complete", report::kCommandComplete},
    {"post_update", report::kCommandPostUpdate},
};

struct ErrorName {
  const char* name;
  ErrorCode code;
};

// A fault's "error", by name; any other code from 1 to 65535 is given as a
// number.
inline constexpr ErrorName kErrorNames[] = {
    {"access_denied", error::kAccessDenied},
    {"not_ready", error::kNotReady},
    {"crc", error::kCrc},
    {"write_fault", error::kWriteFault},
    {"gen_failure", error::kGenFailure},
    {"invalid_parameter", error::kInvalidParameter},
    {"device_not_connected", error::kDeviceNotConnected},
    {"function_failed", error::kFunctionFailed},
};

// A fault's "action": one kind of fault, what it is called and which of the
// optional fields and which commands it takes.
struct FaultKind {
  const char* name;
  Fault::Action action;
  // A shorthand for the action with this status ("busy"); the writer gives a
  // fault with that status this name.
  std::optional<std::uint8_t> status = std::nullopt;
  bool takesError = false;         // "error": the code its transfer fails with
  bool takesStatus = false;        // "status", required: the status its reply carries
  bool takesReturnsAfter = false;  // "returns_after_ms": when the mouse comes back
  bool takesLength = false;        // "length", required: how many bytes of the reply are sent
  // Another name of an action that has one already: read, never written.
  bool alias = false;
  // The commands it means something for; empty: every command. More than one
  // are described as "the commands <commandsAre>".
  std::span<const std::uint8_t> commands = {};
  const char* commandsAre = "";
};

inline constexpr std::uint8_t kEchoOnly[] = {report::kCommandEcho};
inline constexpr std::uint8_t kRestartingCommands[] = {report::kCommandEnterBootloader, report::kCommandComplete};

inline constexpr FaultKind kFaultKinds[] = {
    {.name = "fail_send", .action = Fault::Action::kFailSend, .takesError = true},
    {.name = "fail_read", .action = Fault::Action::kFailRead, .takesError = true},
    {.name = "status", .action = Fault::Action::kStatus, .takesStatus = true},
    {.name = "busy", .action = Fault::Action::kStatus, .status = report::kStatusBusy},
    {.name = "corrupt_echo", .action = Fault::Action::kCorruptEcho, .commands = kEchoOnly},
    {.name = "vanish", .action = Fault::Action::kVanish, .takesReturnsAfter = true},
    {.name = "stay_away",
     .action = Fault::Action::kStayAway,
     .commands = kRestartingCommands,
     .commandsAre = "that restart the mouse"},
    {.name = "silent", .action = Fault::Action::kSilent},
    {.name = "short_reply", .action = Fault::Action::kShortReply, .takesLength = true},
    // The mouse leaving the bus mid-transfer is what pulling its plug does.
    {.name = "unplug", .action = Fault::Action::kVanish, .takesReturnsAfter = true, .alias = true},
};

// The row a fault is written as: the shorthand for its action and status if
// there is one, else its action's own name; nothing for an action without a
// name.
constexpr const FaultKind* FaultKindOf(const Fault& fault) {
  const FaultKind* plain = nullptr;
  for (const FaultKind& kind : kFaultKinds) {
    if (kind.action != fault.action || kind.alias) continue;
    if (!kind.status) {
      if (!plain) plain = &kind;
    } else if (*kind.status == fault.status) {
      return &kind;
    }
  }
  return plain;
}

// The name of the entry of table whose field member is value; nothing when no
// entry has it.
template <typename Table, typename Entry, typename Value>
constexpr const char* NameOf(const Table& table, Value Entry::*member, std::type_identity_t<Value> value) {
  for (const Entry& entry : table) {
    if (entry.*member == value) return entry.name;
  }
  return nullptr;
}

}  // namespace quelvar::sim
