/*
 * Builds one JSON document from a scenario and prints it as text. WriteScenario fills the top
 * level in order: the head fields, the first mouse, the decoys, the faults and last the other
 * mice, which go through the same WriteMouseFields and FaultsJson as the first. The document is an
 * ordered_json, which keeps fields in the order they were added, so the order of the assignments
 * is the order in the file. Names come from the tables of scenario_names.h, and several values
 * that equal their default are left out. Layout then sets the line breaks.
 */
#include "sim/scenario_writer.h"

#include <nlohmann/json.hpp>

#include "sim/scenario_names.h"

namespace quelvar::sim {
namespace {

using Json = nlohmann::ordered_json;

namespace field = scenario_field;

Json CommandValue(std::uint8_t command) {
  if (const char* name = NameOf(kCommandNames, &CommandName::command, command)) return name;
  return command;  // not a command of the format: refused on reading
}

Json ErrorValue(ErrorCode code) {
  if (const char* name = NameOf(kErrorNames, &ErrorName::code, code)) return name;
  return code;
}

// A 16-bit value the way the examples write it: "0x0301".
std::string Word(std::uint16_t value) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string text = "0x";
  // The shift runs 12, 8, 4, 0, one digit each from the top, so leading zeros stay: 0x46 becomes
  // "0x0046".
  for (int shift = 12; shift >= 0; shift -= 4) text += kDigits[(value >> shift) & 0xF];
  return text;
}

// A mode without a row in kStartModeNames is written as "application", so the result is never
// null.
const char* StartName(MouseMode mode) {
  const char* name = NameOf(kStartModeNames, &StartModeName::mode, mode);
  return name ? name : NameOf(kStartModeNames, &StartModeName::mode, MouseMode::kApplication);
}

Json FaultJson(const Fault& fault) {
  const FaultKind* kind = FaultKindOf(fault);
  Json json = {{field::kCommand, CommandValue(fault.command)}, {field::kAction, kind ? kind->name : "?"},
               {field::kFirst, fault.first}, {field::kCount, fault.count}};
  // The row decides which fields appear. A kStatus fault with the busy status gets the row "busy",
  // which takes no status, so the name alone carries it; with another status it gets the row
  // "status" and the number is written beside it.
  if (kind && kind->takesError) json[field::kError] = ErrorValue(fault.error);
  if (kind && kind->takesStatus) json[field::kStatus] = fault.status;
  if (kind && kind->takesLength) json[field::kLength] = fault.replyLength;
  if (fault.returnsAfter) json[field::kReturnsAfter] = fault.returnsAfter->count();
  return json;
}

Json DecoyJson(const DecoyDevice& decoy, std::uint16_t vendorId) {
  // The double braces make an object with one field; single braces would make an array of two
  // strings.
  Json json = {{field::kName, decoy.name}};
  if (decoy.attributes.vendorId != vendorId) json[field::kVendorId] = Word(decoy.attributes.vendorId);
  json[field::kProductId] = Word(decoy.attributes.productId);
  if (decoy.attributes.versionNumber != 0) json[field::kVersion] = Word(decoy.attributes.versionNumber);
  Json collections = Json::array();
  for (const HidUsage& usage : decoy.collections) {
    collections.push_back({{field::kUsagePage, Word(usage.usagePage)}, {field::kUsage, Word(usage.usage)}});
  }
  json[field::kCollections] = std::move(collections);
  if (!decoy.location.empty()) json[field::kLocation] = decoy.location;
  return json;
}

// Order counts as well as content, because a decoy's place in the list decides its path and, when
// it has no location, the port it is given.
bool SameDecoys(const std::vector<DecoyDevice>& a, const std::vector<DecoyDevice>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].name != b[i].name || a[i].attributes.vendorId != b[i].attributes.vendorId ||
        a[i].attributes.productId != b[i].attributes.productId ||
        a[i].attributes.versionNumber != b[i].attributes.versionNumber || !(a[i].collections == b[i].collections) ||
        a[i].location != b[i].location) {
      return false;
    }
  }
  return true;
}

// The fields of one mouse, as ReadMouseFields reads them.
void WriteMouseFields(const ModelSettings& mouse, const std::string& location, const std::string& defaultLocation,
                      std::uint16_t vendorId, const BootloaderGuard& guard, Json& json) {
  json[field::kStart] = StartName(mouse.startMode);
  if (mouse.appearsAfter.count() != 0) json[field::kAppearsAfter] = mouse.appearsAfter.count();
  json[field::kVersionBefore] = Word(mouse.versionBefore);
  json[field::kVersionAfter] = Word(mouse.versionAfter);
  json[field::kBootloaderDelay] = mouse.bootloaderDelay.count();
  json[field::kApplicationDelay] = mouse.applicationDelay.count();
  if (mouse.vendorId != vendorId) json[field::kVendorId] = Word(mouse.vendorId);
  if (mouse.guard != guard) json[field::kGuard] = mouse.guard;
  // A location that equals the default is left out, as the place in the file already implies it.
  if (!location.empty() && location != defaultLocation) json[field::kLocation] = location;
}

Json FaultsJson(const std::vector<Fault>& faults) {
  Json json = Json::array();
  for (const Fault& fault : faults) json.push_back(FaultJson(fault));
  return json;
}

// One field per line, and one line per fault or decoy, as the examples are
// written: the file reads like the schedule it is.
std::string Layout(const Json& document) {
  std::string text = "{\n";
  bool firstField = true;
  for (auto it = document.begin(); it != document.end(); ++it) {
    if (!firstField) text += ",\n";
    firstField = false;
    text += "  " + Json(it.key()).dump() + ": ";
    // Only a list that starts with an object is spread over lines; an empty list stays "[]". Each
    // element is dumped compactly, so another mouse takes one line together with all its faults.
    if (it->is_array() && !it->empty() && it->front().is_object()) {
      text += "[\n";
      for (std::size_t i = 0; i < it->size(); ++i) {
        text += "    " + (*it)[i].dump() + (i + 1 < it->size() ? ",\n" : "\n");
      }
      text += "  ]";
    } else {
      // Strings have to be valid UTF-8 here and above: dump throws a type_error otherwise.
      text += it->dump();
    }
  }
  return text + "\n}\n";
}

}  // namespace

std::string WriteScenario(const Scenario& scenario, std::uint16_t vendorId, const BootloaderGuard& guard) {
  const MouseSettings& mouse = scenario.mouse;
  Json document = {{field::kFormat, kScenarioFormat}};
  if (!scenario.description.empty()) document[field::kDescription] = scenario.description;
  if (scenario.expectedStatus) document[field::kExpectedStatus] = *scenario.expectedStatus;
  WriteMouseFields(mouse, mouse.location, kFirstMouseLocation, vendorId, guard, document);
  if (SameDecoys(mouse.decoys, DefaultDecoys(vendorId))) {
    document[field::kDecoys] = kDefaultDecoysName;
  } else if (mouse.decoys.empty()) {
    document[field::kDecoys] = kNoDecoysName;
  } else {
    Json decoys = Json::array();
    for (const DecoyDevice& decoy : mouse.decoys) decoys.push_back(DecoyJson(decoy, vendorId));
    document[field::kDecoys] = std::move(decoys);
  }
  document[field::kFaults] = FaultsJson(mouse.faults);
  if (!mouse.otherMice.empty()) {
    Json mice = Json::array();
    for (std::size_t i = 0; i < mouse.otherMice.size(); ++i) {
      const OtherMouse& other = mouse.otherMice[i];
      Json json = Json::object();
      // The default has to match the one LocationsOf gives in simulated_mouse.cc: the first of the
      // other mice (i = 0) is at "1-2", the next at "1-3".
      WriteMouseFields(other.model, other.location, "1-" + std::to_string(i + 2), vendorId, guard, json);
      json[field::kFaults] = FaultsJson(other.model.faults);
      mice.push_back(std::move(json));
    }
    document[field::kMice] = std::move(mice);
  }
  // Written only when false, so a file without the field stands for known locations.
  if (!mouse.locationsKnown) document[field::kLocationsKnown] = false;
  return Layout(document);
}

}  // namespace quelvar::sim
