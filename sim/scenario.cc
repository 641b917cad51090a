/*
 * Turns the JSON text of a scenario into the settings of a simulated mouse, its decoys and the
 * other mice beside it, or into one message saying which field is wrong. LoadScenarioFile reads
 * the file and hands its text to ParseScenario, which parses it and lets ReadScenario walk the
 * tree. One Reader goes down through the whole walk: a function that finds a bad value calls Fail
 * on it and returns false, its callers return false in turn, and ParseScenario picks the message
 * up from the Reader. Fields are fetched from an object with Take, and Finish comes after the last
 * Take on that object. Defaults are put in place before the fields are read, so a field left out
 * of the file keeps its default.
 */
#include "sim/scenario.h"

#include <algorithm>
#include <map>
#include <utility>
#include <vector>

#include "base/visible_text.h"
#include "sim/bounded_file.h"
#include "sim/json_reader.h"
#include "sim/scenario_names.h"

namespace quelvar::sim {
namespace {

using json::ElementPath;
using json::Quoted;
using json::Reader;
using Json = json::Value;
namespace field = scenario_field;

// Longest delay a file may ask for: the update's longest wait is well below.
constexpr std::int64_t kMaxDelayMs = 600'000;
// Transfers are counted over the mouse's life; an update makes a few thousand.
constexpr std::int64_t kMaxOccurrence = 1'000'000;
// A scenario nests five deep (decoys[0].collections[0]); a file nested far
// deeper is no scenario, and its path alone would fill the screen.
constexpr std::size_t kMaxNesting = 32;
// The longest message, in bytes, that quotes the file: a longer one keeps its
// beginning (where the field is named) and its end (what is wrong).
constexpr std::size_t kMaxMessageBytes = 400;
// The same for the file's name as the messages show it.
constexpr std::size_t kMaxShownNameBytes = 200;

// Falls back to "?" because NameOf gives a null pointer for a command missing from the table, and
// a std::string must not be built from null.
std::string CommandNameOf(std::uint8_t command) {
  const char* name = NameOf(kCommandNames, &CommandName::command, command);
  return name ? name : "?";
}

// There is no fallback here as in CommandNameOf, so the mode passed must be listed in
// kStartModeNames.
std::string StartNameOf(MouseMode mode) { return NameOf(kStartModeNames, &StartModeName::mode, mode); }

// "the action \"status\"", "the actions \"fail_send\" and \"fail_read\"": the
// kinds of fault that take the field flag says.
std::string ActionsTaking(bool FaultKind::*flag) {
  // Collected first because the wording depends on how many there are: singular for one, and " and
  // " only before the last.
  std::vector<std::string> names;
  for (const FaultKind& kind : kFaultKinds) {
    if (kind.*flag) names.push_back(Quoted(kind.name));
  }
  if (names.size() == 1) return "the action " + names[0];
  std::string text = "the actions ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    // With three names a, b and c the separators are "", ", " and " and ", giving "a, b and c".
    text += (i == 0 ? "" : i + 1 == names.size() ? " and " : ", ") + names[i];
  }
  return text;
}

// Why a kind of fault that means something for some commands only cannot hit
// another one.
std::string OnlyForCommandsText(const FaultKind& kind) {
  // Expects a kind with a list of commands. An empty list means that the kind fits every command,
  // and ReadFault does not ask for this text then.
  std::string commands;
  for (const std::uint8_t command : kind.commands) {
    if (!commands.empty()) commands += ", ";
    commands += Quoted(CommandNameOf(command));
  }
  if (kind.commands.size() == 1) return Quoted(kind.name) + " applies to the " + commands + " command only";
  return Quoted(kind.name) + " applies to the commands " + kind.commandsAre + " only (" + commands + ")";
}

// Takes whole milliseconds from 0 to kMaxDelayMs. The value goes through a local, so out keeps its
// default when the field is refused.
bool ReadDelay(Reader& reader, const Json& json, const std::string& path, Milliseconds& out) {
  std::int64_t value = 0;
  if (!reader.ReadInteger(json, path, 0, kMaxDelayMs, value)) return false;
  out = Milliseconds(value);
  return true;
}

// Adds to out without clearing it, so the caller passes an empty list. An empty array is accepted
// and leaves the decoy without collections.
bool ReadCollections(Reader& reader, const Json& json, const std::string& path, std::vector<HidUsage>& out) {
  if (!json.is_array()) return reader.Fail(path, "expected an array");
  for (std::size_t i = 0; i < json.size(); ++i) {
    const std::string itemPath = ElementPath(path, i);
    if (!reader.ExpectObject(json[i], itemPath)) return false;
    Reader::Object item(reader, json[i], itemPath);
    HidUsage usage;
    const Json* page = item.Take(field::kUsagePage);
    const Json* use = item.Take(field::kUsage);
    // Both fields are required, and both are looked for before either value is read: a missing
    // usage is reported ahead of a bad value in the usage page.
    if (!page) return reader.Fail(item.PathOf(field::kUsagePage), "required");
    if (!use) return reader.Fail(item.PathOf(field::kUsage), "required");
    if (!reader.ReadWord(*page, item.PathOf(field::kUsagePage), usage.usagePage)) return false;
    if (!reader.ReadWord(*use, item.PathOf(field::kUsage), usage.usage)) return false;
    if (!item.Finish()) return false;
    out.push_back(usage);
  }
  return true;
}

// A place a device is plugged in: any text a platform could give, not empty.
bool ReadLocation(Reader& reader, const Json& json, const std::string& path, std::string& out) {
  if (!reader.ReadString(json, path, out)) return false;
  return !out.empty() || reader.Fail(path, "must not be empty");
}

// Name, product id and collections are required; vendor id, version and location may be left out.
// A location left out is not an error: it stays as DecoyDevice sets it, and CheckLocations passes
// over an empty one.
bool ReadDecoy(Reader& reader, const Json& json, const std::string& path, std::uint16_t vendorId,
               DecoyDevice& out) {
  if (!reader.ExpectObject(json, path)) return false;
  Reader::Object decoy(reader, json, path);
  // Set before the fields are read, so that a decoy without a vendor id of its own gets the one
  // passed in. That is the id ParseScenario was given, not one the file sets for the mouse.
  out.attributes.vendorId = vendorId;
  if (const Json* name = decoy.Take(field::kName)) {
    if (!reader.ReadString(*name, decoy.PathOf(field::kName), out.name)) return false;
  } else {
    return reader.Fail(decoy.PathOf(field::kName), "required");
  }
  if (const Json* vendor = decoy.Take(field::kVendorId)) {
    if (!reader.ReadWord(*vendor, decoy.PathOf(field::kVendorId), out.attributes.vendorId)) return false;
  }
  if (const Json* product = decoy.Take(field::kProductId)) {
    if (!reader.ReadWord(*product, decoy.PathOf(field::kProductId), out.attributes.productId)) return false;
  } else {
    return reader.Fail(decoy.PathOf(field::kProductId), "required");
  }
  if (const Json* version = decoy.Take(field::kVersion)) {
    if (!reader.ReadWord(*version, decoy.PathOf(field::kVersion), out.attributes.versionNumber)) return false;
  }
  if (const Json* collections = decoy.Take(field::kCollections)) {
    if (!ReadCollections(reader, *collections, decoy.PathOf(field::kCollections), out.collections)) return false;
  } else {
    return reader.Fail(decoy.PathOf(field::kCollections), "required");
  }
  if (const Json* location = decoy.Take(field::kLocation)) {
    if (!ReadLocation(reader, *location, decoy.PathOf(field::kLocation), out.location)) return false;
  }
  return decoy.Finish();
}

// Accepts either one of two words, for the default set or for none, or an array that spells out
// the devices.
bool ReadDecoys(Reader& reader, const Json& json, const std::string& path, std::uint16_t vendorId,
                std::vector<DecoyDevice>& out) {
  const std::string expected = "expected " + Quoted(kDefaultDecoysName) + ", " + Quoted(kNoDecoysName) +
                               " or an array of devices";
  if (json.is_string()) {
    const std::string choice = json.get<std::string>();
    if (choice == kDefaultDecoysName) {
      out = DefaultDecoys(vendorId);
      return true;
    }
    if (choice == kNoDecoysName) {
      out.clear();
      return true;
    }
    return reader.Fail(path, expected + ", not " + Quoted(choice));
  }
  if (!json.is_array()) return reader.Fail(path, expected);
  // The list may already hold decoys from DefaultMouse. The array replaces them instead of adding
  // to them, so an empty array means the same as the word for no decoys.
  out.clear();
  for (std::size_t i = 0; i < json.size(); ++i) {
    DecoyDevice decoy;
    if (!ReadDecoy(reader, json[i], ElementPath(path, i), vendorId, decoy)) return false;
    out.push_back(std::move(decoy));
  }
  return true;
}

// Takes a name from kErrorNames or a bare number from 1 to 0xFFFF. Zero is refused, and anything
// that is neither a string nor an integer gets the message listing the names.
bool ReadErrorCode(Reader& reader, const Json& json, const std::string& path, ErrorCode& out) {
  if (json.is_string()) {
    ErrorName named{};
    if (!reader.ReadName(json, path, kErrorNames, named)) return false;
    out = named.code;
    return true;
  }
  if (!json.is_number_integer()) {
    return reader.Fail(path, "expected an error name (" + json::ChoicesOf(kErrorNames) + ") or an integer");
  }
  std::int64_t code = 0;
  if (!reader.ReadInteger(json, path, 1, 0xFFFF, code)) return false;
  out = static_cast<ErrorCode>(code);
  return true;
}

// The command is read first and the action second, since the action is checked against the command
// and the kind of action then decides which of the other fields are required, allowed or refused.
// A field the kind has no use for is an error, not ignored, so a file cannot seem to ask for
// something that has no effect.
bool ReadFault(Reader& reader, const Json& json, const std::string& path, Fault& out) {
  if (!reader.ExpectObject(json, path)) return false;
  Reader::Object fault(reader, json, path);

  const Json* command = fault.Take(field::kCommand);
  if (!command) return reader.Fail(fault.PathOf(field::kCommand), "required");
  CommandName namedCommand{};
  if (!reader.ReadName(*command, fault.PathOf(field::kCommand), kCommandNames, namedCommand)) return false;
  out.command = namedCommand.command;

  const Json* action = fault.Take(field::kAction);
  if (!action) return reader.Fail(fault.PathOf(field::kAction), "required");
  FaultKind kind{};
  if (!reader.ReadName(*action, fault.PathOf(field::kAction), kFaultKinds, kind)) return false;
  out.action = kind.action;
  // An empty list of commands stands for all of them.
  const bool forCommand =
      kind.commands.empty() || std::find(kind.commands.begin(), kind.commands.end(), out.command) != kind.commands.end();
  if (!forCommand) return reader.Fail(fault.PathOf(field::kAction), OnlyForCommandsText(kind));

  // Shared by the integer fields below. The casts to int, to a byte and to a size lose nothing,
  // because ReadInteger has checked the range first. Without first or count in the file, the
  // values Fault starts with stay.
  std::int64_t number = 0;
  if (const Json* first = fault.Take(field::kFirst)) {
    if (!reader.ReadInteger(*first, fault.PathOf(field::kFirst), 1, kMaxOccurrence, number)) return false;
    out.first = static_cast<int>(number);
  }
  if (const Json* count = fault.Take(field::kCount)) {
    if (!reader.ReadInteger(*count, fault.PathOf(field::kCount), 1, kMaxOccurrence, number)) return false;
    out.count = static_cast<int>(number);
  }

  if (const Json* code = fault.Take(field::kError)) {
    if (!kind.takesError) {
      return reader.Fail(fault.PathOf(field::kError), "only for " + ActionsTaking(&FaultKind::takesError));
    }
    if (!ReadErrorCode(reader, *code, fault.PathOf(field::kError), out.error)) return false;
  }

  const Json* status = fault.Take(field::kStatus);
  // Four cases: the kind needs a status from the file; it takes none but the file gives one, which
  // is refused; it carries a fixed status of its own, which is copied; or it has no status and the
  // field is left alone.
  if (kind.takesStatus) {
    if (!status) return reader.Fail(fault.PathOf(field::kStatus), "required with the action " + Quoted(kind.name));
    if (!reader.ReadInteger(*status, fault.PathOf(field::kStatus), 0, 0xFF, number)) return false;
    out.status = static_cast<std::uint8_t>(number);
  } else if (status) {
    return reader.Fail(fault.PathOf(field::kStatus), "only for " + ActionsTaking(&FaultKind::takesStatus));
  } else if (kind.status) {
    out.status = *kind.status;
  }

  const Json* length = fault.Take(field::kLength);
  if (kind.takesLength) {
    if (!length) return reader.Fail(fault.PathOf(field::kLength), "required with the action " + Quoted(kind.name));
    // Shorter than the reply it cuts: the report the command's reply comes in.
    const std::size_t whole =
        out.command == report::kCommandPostUpdate ? report::kPostUpdateReportLength : report::kBootloaderReportLength;
    // The upper limit is one less than the whole report, so the reply is always cut: for a report
    // of 10 bytes, lengths 0 to 9 would pass and 10 would be refused. Which report counts depends
    // on out.command, set above.
    if (!reader.ReadInteger(*length, fault.PathOf(field::kLength), 0, static_cast<std::int64_t>(whole) - 1, number)) {
      return false;
    }
    out.replyLength = static_cast<std::size_t>(number);
  } else if (length) {
    return reader.Fail(fault.PathOf(field::kLength), "only for " + ActionsTaking(&FaultKind::takesLength));
  }

  if (const Json* returns = fault.Take(field::kReturnsAfter)) {
    if (!kind.takesReturnsAfter) {
      return reader.Fail(fault.PathOf(field::kReturnsAfter),
                         "only for " + ActionsTaking(&FaultKind::takesReturnsAfter));
    }
    Milliseconds delay{0};
    if (!ReadDelay(reader, *returns, fault.PathOf(field::kReturnsAfter), delay)) return false;
    out.returnsAfter = delay;
  }
  return fault.Finish();
}

// A transfer takes one fault: of two that hit it, only the first in the file
// would apply, and the order of the file would decide the update.
bool CheckOverlap(Reader& reader, const std::vector<Fault>& earlier, const Fault& fault, const std::string& path) {
  for (std::size_t i = 0; i < earlier.size(); ++i) {
    const Fault& other = earlier[i];
    if (other.command != fault.command || IsSendSide(other.action) != IsSendSide(fault.action)) continue;
    // A fault hits the transfers first to first + count - 1, and from and to bound what two faults
    // share. With first 3 and count 4 (3 to 6) against first 5 and count 1, from is 5 and to is
    // min(7, 6) - 1 = 5, so they clash on transfer 5. Against first 7 and count 1, from is 7 and
    // to is 6: nothing shared. The sums are made in 64 bits, so they cannot overflow an int
    // whatever count a Fault starts with.
    const std::int64_t from = std::max<std::int64_t>(other.first, fault.first);
    const std::int64_t to = std::min<std::int64_t>(std::int64_t{other.first} + other.count,
                                                   std::int64_t{fault.first} + fault.count) - 1;
    if (from > to) continue;
    const char* transfers = IsSendSide(fault.action) ? " sends " : " reply reads ";
    return reader.Fail(path, "overlaps " + ElementPath(field::kFaults, i) + ": both hit " +
                                 Quoted(CommandNameOf(fault.command)) + transfers + std::to_string(from) +
                                 (from == to ? "" : " to " + std::to_string(to)) +
                                 "; a transfer can take only one fault");
  }
  return true;
}

// The array must have exactly as many bytes as the guard: a shorter one is refused, not filled up.
// A bad byte halfway leaves out partly written, which does no harm as the whole scenario is then
// dropped.
bool ReadGuard(Reader& reader, const Json& json, const std::string& path, BootloaderGuard& out) {
  if (!json.is_array() || json.size() != out.size()) {
    return reader.Fail(path, "expected an array of " + std::to_string(out.size()) + " bytes");
  }
  for (std::size_t i = 0; i < out.size(); ++i) {
    std::int64_t byte = 0;
    if (!reader.ReadInteger(json[i], ElementPath(path, i), 0, 0xFF, byte)) return false;
    out[i] = static_cast<std::uint8_t>(byte);
  }
  return true;
}

// The fields that describe one mouse, at the top level for the mouse and in
// each element of "mice" for another one.
bool ReadMouseFields(Reader& reader, Reader::Object& object, ModelSettings& mouse, std::string& location) {
  // Must come before the appearance delay, whose check depends on the start mode. When the file
  // names no start, the mode already in mouse is the one checked.
  if (const Json* start = object.Take(field::kStart)) {
    std::string mode;
    StartModeName named{};
    if (!reader.ReadString(*start, object.PathOf(field::kStart), mode)) return false;
    if (!reader.FindName(mode, object.PathOf(field::kStart), kStartModeNames, named)) return false;
    mouse.startMode = named.mode;
  }
  if (const Json* appears = object.Take(field::kAppearsAfter)) {
    if (!ReadDelay(reader, *appears, object.PathOf(field::kAppearsAfter), mouse.appearsAfter)) return false;
    // Refused even with a delay of 0: the field itself contradicts a mouse that never appears.
    if (mouse.startMode == MouseMode::kAbsent) {
      return reader.Fail(object.PathOf(field::kAppearsAfter),
                         "a mouse that starts " + Quoted(StartNameOf(MouseMode::kAbsent)) +
                             " never appears; start it in " + Quoted(StartNameOf(MouseMode::kApplication)) + " or " +
                             Quoted(StartNameOf(MouseMode::kBootloader)));
    }
  }
  if (const Json* before = object.Take(field::kVersionBefore)) {
    if (!reader.ReadWord(*before, object.PathOf(field::kVersionBefore), mouse.versionBefore)) return false;
  }
  if (const Json* after = object.Take(field::kVersionAfter)) {
    if (!reader.ReadWord(*after, object.PathOf(field::kVersionAfter), mouse.versionAfter)) return false;
  }
  if (const Json* delay = object.Take(field::kBootloaderDelay)) {
    if (!ReadDelay(reader, *delay, object.PathOf(field::kBootloaderDelay), mouse.bootloaderDelay)) return false;
  }
  if (const Json* delay = object.Take(field::kApplicationDelay)) {
    if (!ReadDelay(reader, *delay, object.PathOf(field::kApplicationDelay), mouse.applicationDelay)) return false;
  }
  if (const Json* vendor = object.Take(field::kVendorId)) {
    if (!reader.ReadWord(*vendor, object.PathOf(field::kVendorId), mouse.vendorId)) return false;
  }
  if (const Json* mouseGuard = object.Take(field::kGuard)) {
    if (!ReadGuard(reader, *mouseGuard, object.PathOf(field::kGuard), mouse.guard)) return false;
  }
  if (const Json* place = object.Take(field::kLocation)) {
    if (!ReadLocation(reader, *place, object.PathOf(field::kLocation), location)) return false;
  }
  if (const Json* faults = object.Take(field::kFaults)) {
    if (!faults->is_array()) return reader.Fail(object.PathOf(field::kFaults), "expected an array");
    for (std::size_t i = 0; i < faults->size(); ++i) {
      Fault fault;
      const std::string path = ElementPath(object.PathOf(field::kFaults), i);
      if (!ReadFault(reader, (*faults)[i], path, fault)) return false;
      // Checked before the fault is added, so that it is not compared with itself. The message
      // names the later fault as the one at fault and points back to the earlier one.
      if (!CheckOverlap(reader, mouse.faults, fault, path)) return false;
      mouse.faults.push_back(fault);
    }
  }
  return true;
}

// Each mouse starts from the ModelSettings defaults with the vendor id and guard passed in, not
// from what the file sets for the main mouse. Its own fields may then change them.
bool ReadOtherMice(Reader& reader, const Json& json, std::uint16_t vendorId, const BootloaderGuard& guard,
                   std::vector<OtherMouse>& out) {
  if (!json.is_array()) return reader.Fail(field::kMice, "expected an array of mice");
  for (std::size_t i = 0; i < json.size(); ++i) {
    const std::string path = ElementPath(field::kMice, i);
    if (!reader.ExpectObject(json[i], path)) return false;
    Reader::Object object(reader, json[i], path);
    OtherMouse other;
    other.model.vendorId = vendorId;
    other.model.guard = guard;
    // A place for a mouse that names none, different for each index: the first gets "1-2", the
    // second "1-3". ReadMouseFields overwrites it when the file gives one.
    other.location = "1-" + std::to_string(i + 2);
    // Finish runs only once the fields were read without error.
    if (!ReadMouseFields(reader, object, other.model, other.location) || !object.Finish()) return false;
    out.push_back(std::move(other));
  }
  return true;
}

// Two devices cannot be plugged into one port.
bool CheckLocations(Reader& reader, const MouseSettings& machine) {
  // Maps each place to the path of the field that claimed it first, starting with the main mouse,
  // so that a clash can name both sides.
  std::map<std::string, std::string> taken{{machine.location, field::kLocation}};
  auto place = [&](const std::string& location, const std::string& owner) {
    const std::string path = owner + "." + field::kLocation;
    // emplace does not replace an existing entry: on a clash, at points to the first claimant,
    // whose path ends the message. A default place counts too: if mice[1] asks for "1-2" while
    // mice[0] gives no location, mice[1] is refused.
    const auto [at, added] = taken.emplace(location, path);
    return added || reader.Fail(path, Quoted(location) + " is already the place of " + at->second);
  };
  for (std::size_t i = 0; i < machine.otherMice.size(); ++i) {
    if (!place(machine.otherMice[i].location, ElementPath(field::kMice, i))) return false;
  }
  for (std::size_t i = 0; i < machine.decoys.size(); ++i) {
    const std::string& given = machine.decoys[i].location;
    // An empty place means that none was given. Such decoys are skipped, or two of them would
    // clash with each other.
    if (!given.empty() && !place(given, ElementPath(field::kDecoys, i))) return false;
  }
  return true;
}

bool ReadScenario(Reader& reader, const Json& json, std::uint16_t vendorId, const BootloaderGuard& guard,
                  Scenario& out) {
  if (!json.is_object()) return reader.Fail("", "a scenario is a JSON object");
  Reader::Object top(reader, json, "");

  const std::string reads = "this program reads format " + std::to_string(kScenarioFormat);
  // Checked ahead of all other fields, so that a file in another format is refused for its format
  // and not for some field that differs.
  const Json* format = top.Take(field::kFormat);
  if (!format) return reader.Fail(field::kFormat, "required (" + reads + ")");
  if (!format->is_number_integer()) return reader.Fail(field::kFormat, "expected an integer");
  if (*format != kScenarioFormat) return reader.Fail(field::kFormat, reads + ", not " + format->dump());

  // The whole default mouse goes in before any of its fields is read. Moved further down, it would
  // wipe out what the file had set.
  out.mouse = DefaultMouse(vendorId, guard);
  MouseSettings& mouse = out.mouse;

  if (const Json* description = top.Take(field::kDescription)) {
    if (!reader.ReadString(*description, field::kDescription, out.description)) return false;
  }
  if (const Json* expected = top.Take(field::kExpectedStatus)) {
    // Read into a local first, so expectedStatus is set only when the field holds a string. The
    // text is kept as written and not compared with any list here.
    std::string text;
    if (!reader.ReadString(*expected, field::kExpectedStatus, text)) return false;
    out.expectedStatus = text;
  }
  if (!ReadMouseFields(reader, top, mouse, mouse.location)) return false;
  if (const Json* decoys = top.Take(field::kDecoys)) {
    if (!ReadDecoys(reader, *decoys, field::kDecoys, vendorId, mouse.decoys)) return false;
  }
  if (const Json* mice = top.Take(field::kMice)) {
    if (!ReadOtherMice(reader, *mice, vendorId, guard, mouse.otherMice)) return false;
  }
  if (const Json* known = top.Take(field::kLocationsKnown)) {
    if (!reader.ReadBoolean(*known, field::kLocationsKnown, mouse.locationsKnown)) return false;
  }
  // Done whatever locationsKnown says: two devices in one place are refused even when the
  // locations are not known.
  if (!CheckLocations(reader, mouse)) return false;
  return top.Finish();
}

}  // namespace

ScenarioResult ParseScenario(std::string_view text, std::uint16_t vendorId, const BootloaderGuard& guard) {
  // Every message may quote the file: it is made fit for a terminal, and
  // short enough to read.
  auto refuse = [](const std::string& message) { return ScenarioError{ShortVisibleText(message, kMaxMessageBytes)}; };
  // Holds either the parsed tree or a parse error. The nesting limit is applied here, before any
  // path is built from the tree.
  std::variant<Json, json::ParseError> parsed = json::Parse(text, kMaxNesting);
  if (const auto* error = std::get_if<json::ParseError>(&parsed)) return refuse(error->message);
  Reader reader;
  Scenario scenario;
  // A Json exception thrown while the tree is read becomes a refusal like any other. If the Reader
  // already holds a message, that one is preferred, since it names the field.
  try {
    if (!ReadScenario(reader, std::get<Json>(parsed), vendorId, guard, scenario)) return refuse(reader.Error());
  } catch (const Json::exception& e) {
    return refuse(reader.Error().empty() ? json::LibraryMessage(e) : reader.Error());
  }
  // Reached only when every check has passed: a half-filled scenario is never returned.
  return scenario;
}

// Messages show the shortened name, while the file is opened by the full path. Problems of reading
// and of content come back alike, as a ScenarioError that begins with the name.
ScenarioResult LoadScenarioFile(const std::string& path, std::uint16_t vendorId, const BootloaderGuard& guard) {
  const std::string shown = ShortVisibleText(path, kMaxShownNameBytes);
  // Caught here because the messages below would otherwise show nothing where the name belongs.
  if (path.empty()) return ScenarioError{"no scenario file named (an empty name)"};
  std::string text;
  if (std::optional<std::string> problem = ReadBoundedFile(path, kMaxScenarioFileSize, "a scenario", text)) {
    return ScenarioError{"cannot read " + shown + ": " + *problem};
  }
  ScenarioResult result = ParseScenario(text, vendorId, guard);
  // Added after ParseScenario has cut its message to kMaxMessageBytes, so a long name takes no
  // room from the explanation. With the limits above, 200 bytes of name, ": " and 400 of message
  // make 602 at most.
  if (auto* refused = std::get_if<ScenarioError>(&result)) refused->message = shown + ": " + refused->message;
  return result;
}

}  // namespace quelvar::sim
