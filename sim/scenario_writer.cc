#include "sim/scenario_writer.h"

#include <nlohmann/json.hpp>

#include "device/error_codes.h"
#include "protocol/report_layout.h"

namespace quelvar::sim {
namespace {

using Json = nlohmann::ordered_json;

Json CommandName(std::uint8_t command) {
  switch (command) {
    case report::kCommandEnterBootloader: return "enter_bootloader";
    case report::kCommandEcho: return "echo";
    case report::kCommandStart: return "start";
    case report::kCommandBlock: return "block";
    case report::kCommandComplete: return "complete";
    case report::kCommandPostUpdate: return "post_update";
  }
  return command;  // not a command of the format: refused on reading
}

std::string ActionName(const Fault& fault) {
  switch (fault.action) {
    case Fault::Action::kFailSend: return "fail_send";
    case Fault::Action::kFailRead: return "fail_read";
    case Fault::Action::kStatus: return fault.status == report::kStatusBusy ? "busy" : "status";
    case Fault::Action::kCorruptEcho: return "corrupt_echo";
    case Fault::Action::kVanish: return "vanish";
    case Fault::Action::kStayAway: return "stay_away";
    case Fault::Action::kSilent: return "silent";
  }
  return "?";
}

Json ErrorValue(ErrorCode code) {
  switch (code) {
    case error::kAccessDenied: return "access_denied";
    case error::kNotReady: return "not_ready";
    case error::kCrc: return "crc";
    case error::kWriteFault: return "write_fault";
    case error::kGenFailure: return "gen_failure";
    case error::kInvalidParameter: return "invalid_parameter";
    case error::kDeviceNotConnected: return "device_not_connected";
    case error::kFunctionFailed: return "function_failed";
  }
  return code;
}

// A 16-bit value the way the examples write it: "0x0301".
std::string Word(std::uint16_t value) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string text = "0x";
  for (int shift = 12; shift >= 0; shift -= 4) text += kDigits[(value >> shift) & 0xF];
  return text;
}

const char* StartName(MouseMode mode) {
  switch (mode) {
    case MouseMode::kBootloader: return "bootloader";
    case MouseMode::kAbsent: return "absent";
    default: return "application";
  }
}

Json FaultJson(const Fault& fault) {
  Json json = {{"command", CommandName(fault.command)}, {"action", ActionName(fault)},
               {"first", fault.first}, {"count", fault.count}};
  if (fault.action == Fault::Action::kFailSend || fault.action == Fault::Action::kFailRead) {
    json["error"] = ErrorValue(fault.error);
  }
  if (fault.action == Fault::Action::kStatus && fault.status != report::kStatusBusy) json["status"] = fault.status;
  if (fault.returnsAfter) json["returns_after_ms"] = fault.returnsAfter->count();
  return json;
}

Json DecoyJson(const DecoyDevice& decoy, std::uint16_t vendorId) {
  Json json = {{"name", decoy.name}};
  if (decoy.attributes.vendorId != vendorId) json["vendor_id"] = Word(decoy.attributes.vendorId);
  json["product_id"] = Word(decoy.attributes.productId);
  if (decoy.attributes.versionNumber != 0) json["version"] = Word(decoy.attributes.versionNumber);
  Json collections = Json::array();
  for (const HidUsage& usage : decoy.collections) {
    collections.push_back({{"usage_page", Word(usage.usagePage)}, {"usage", Word(usage.usage)}});
  }
  json["collections"] = std::move(collections);
  if (!decoy.location.empty()) json["location"] = decoy.location;
  return json;
}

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
  json["start"] = StartName(mouse.startMode);
  if (mouse.appearsAfter.count() != 0) json["appears_after_ms"] = mouse.appearsAfter.count();
  json["version_before"] = Word(mouse.versionBefore);
  json["version_after"] = Word(mouse.versionAfter);
  json["bootloader_delay_ms"] = mouse.bootloaderDelay.count();
  json["application_delay_ms"] = mouse.applicationDelay.count();
  if (mouse.vendorId != vendorId) json["vendor_id"] = Word(mouse.vendorId);
  if (mouse.guard != guard) json["guard"] = mouse.guard;
  if (!location.empty() && location != defaultLocation) json["location"] = location;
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
    if (it->is_array() && !it->empty() && it->front().is_object()) {
      text += "[\n";
      for (std::size_t i = 0; i < it->size(); ++i) {
        text += "    " + (*it)[i].dump() + (i + 1 < it->size() ? ",\n" : "\n");
      }
      text += "  ]";
    } else {
      text += it->dump();
    }
  }
  return text + "\n}\n";
}

}  // namespace

std::string WriteScenario(const Scenario& scenario, std::uint16_t vendorId, const BootloaderGuard& guard) {
  const MouseSettings& mouse = scenario.mouse;
  Json document = {{"format", kScenarioFormat}};
  if (!scenario.description.empty()) document["description"] = scenario.description;
  if (scenario.expectedStatus) document["expected_status"] = *scenario.expectedStatus;
  WriteMouseFields(mouse, mouse.location, kFirstMouseLocation, vendorId, guard, document);
  if (SameDecoys(mouse.decoys, DefaultDecoys(vendorId))) {
    document["decoys"] = "default";
  } else if (mouse.decoys.empty()) {
    document["decoys"] = "none";
  } else {
    Json decoys = Json::array();
    for (const DecoyDevice& decoy : mouse.decoys) decoys.push_back(DecoyJson(decoy, vendorId));
    document["decoys"] = std::move(decoys);
  }
  document["faults"] = FaultsJson(mouse.faults);
  if (!mouse.otherMice.empty()) {
    Json mice = Json::array();
    for (std::size_t i = 0; i < mouse.otherMice.size(); ++i) {
      const OtherMouse& other = mouse.otherMice[i];
      Json json = Json::object();
      WriteMouseFields(other.model, other.location, "1-" + std::to_string(i + 2), vendorId, guard, json);
      json["faults"] = FaultsJson(other.model.faults);
      mice.push_back(std::move(json));
    }
    document["mice"] = std::move(mice);
  }
  if (!mouse.locationsKnown) document["locations_known"] = false;
  return Layout(document);
}

}  // namespace quelvar::sim
