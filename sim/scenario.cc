#include "sim/scenario.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <map>
#include <set>
#include <sstream>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "device/error_codes.h"
#include "protocol/report_layout.h"

namespace quelvar::sim {
namespace {

using Json = nlohmann::json;

// Longest delay a file may ask for: the update's longest wait is well below.
constexpr std::int64_t kMaxDelayMs = 600'000;
// Transfers are counted over the mouse's life; an update makes a few thousand.
constexpr std::int64_t kMaxOccurrence = 1'000'000;

struct Named {
  const char* name;
  std::uint8_t value;
};

constexpr Named kCommands[] = {
    {"enter_bootloader", report::kCommandEnterBootloader},
    {"echo", report::kCommandEcho},
    {"start", report::kCommandStart},
    {"block", report::kCommandBlock},
    {"complete", report::kCommandComplete},
    {"post_update", report::kCommandPostUpdate},
};

struct NamedError {
  const char* name;
  ErrorCode code;
};

constexpr NamedError kErrors[] = {
    {"access_denied", error::kAccessDenied},
    {"not_ready", error::kNotReady},
    {"crc", error::kCrc},
    {"write_fault", error::kWriteFault},
    {"gen_failure", error::kGenFailure},
    {"invalid_parameter", error::kInvalidParameter},
    {"device_not_connected", error::kDeviceNotConnected},
    {"function_failed", error::kFunctionFailed},
};

struct NamedAction {
  const char* name;
  Fault::Action action;
  std::optional<std::uint8_t> status;  // the status a shorthand stands for
};

constexpr NamedAction kActions[] = {
    {"fail_send", Fault::Action::kFailSend, std::nullopt},
    {"fail_read", Fault::Action::kFailRead, std::nullopt},
    {"status", Fault::Action::kStatus, std::nullopt},
    {"busy", Fault::Action::kStatus, report::kStatusBusy},
    {"corrupt_echo", Fault::Action::kCorruptEcho, std::nullopt},
    {"vanish", Fault::Action::kVanish, std::nullopt},
    {"stay_away", Fault::Action::kStayAway, std::nullopt},
    {"silent", Fault::Action::kSilent, std::nullopt},
    // Another name for "vanish": the mouse leaving the bus mid-transfer is what
    // pulling its plug does.
    {"unplug", Fault::Action::kVanish, std::nullopt},
};

template <typename Table>
std::string ChoicesOf(const Table& table) {
  std::string text;
  for (const auto& entry : table) {
    if (!text.empty()) text += ", ";
    text += std::string("\"") + entry.name + "\"";
  }
  return text;
}

std::string Quoted(std::string_view text) { return "\"" + std::string(text) + "\""; }

// Walks a parsed document, remembering the first problem with the path of the
// field it was found at. Every reader returns false once something is wrong.
class Reader {
 public:
  const std::string& Error() const { return error_; }

  bool Fail(const std::string& path, const std::string& message) {
    if (error_.empty()) error_ = path.empty() ? message : path + ": " + message;
    return false;
  }

  // An object whose every field must be known: each Take marks a field as
  // known, Finish refuses whatever was left over.
  class Object {
   public:
    Object(Reader& reader, const Json& json, std::string path) : reader_(reader), json_(json), path_(std::move(path)) {}

    const Json* Take(const char* name) {
      taken_.insert(name);
      auto found = json_.find(name);
      return found == json_.end() ? nullptr : &*found;
    }
    std::string PathOf(const char* name) const { return path_.empty() ? name : path_ + "." + name; }
    const std::string& Path() const { return path_; }

    bool Finish() {
      for (auto it = json_.begin(); it != json_.end(); ++it) {
        if (!taken_.contains(it.key())) return reader_.Fail(path_, "unknown field " + Quoted(it.key()));
      }
      return true;
    }

   private:
    Reader& reader_;
    const Json& json_;
    const std::string path_;
    std::set<std::string> taken_;
  };

  bool ExpectObject(const Json& json, const std::string& path) {
    return json.is_object() || Fail(path, "expected an object");
  }

  bool ReadInteger(const Json& json, const std::string& path, std::int64_t min, std::int64_t max,
                   std::int64_t& out) {
    if (!json.is_number_integer()) return Fail(path, "expected an integer");
    if (json.is_number_unsigned() && json.get<std::uint64_t>() > static_cast<std::uint64_t>(max)) {
      return Fail(path, RangeText(min, max));
    }
    const std::int64_t value = json.get<std::int64_t>();
    if (value < min || value > max) return Fail(path, RangeText(min, max));
    out = value;
    return true;
  }

  bool ReadString(const Json& json, const std::string& path, std::string& out) {
    if (!json.is_string()) return Fail(path, "expected a string");
    out = json.get<std::string>();
    return true;
  }

  bool ReadDelay(const Json& json, const std::string& path, Milliseconds& out) {
    std::int64_t value = 0;
    if (!ReadInteger(json, path, 0, kMaxDelayMs, value)) return false;
    out = Milliseconds(value);
    return true;
  }

  // A 16-bit value: an integer, or a hexadecimal string such as "0x1982".
  bool ReadWord(const Json& json, const std::string& path, std::uint16_t& out) {
    if (json.is_string()) {
      const std::string text = json.get<std::string>();
      const bool hex = text.size() > 2 && text.size() <= 6 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X') &&
                       text.find_first_not_of("0123456789abcdefABCDEF", 2) == std::string::npos;
      if (!hex) return Fail(path, "expected a hexadecimal string such as \"0x1982\" or an integer, not " + Quoted(text));
      out = static_cast<std::uint16_t>(std::stoul(text.substr(2), nullptr, 16));
      return true;
    }
    if (!json.is_number_integer()) return Fail(path, "expected a hexadecimal string such as \"0x1982\" or an integer");
    std::int64_t value = 0;
    if (!ReadInteger(json, path, 0, 0xFFFF, value)) return false;
    out = static_cast<std::uint16_t>(value);
    return true;
  }

  template <typename Table, typename Value>
  bool ReadName(const Json& json, const std::string& path, const Table& table, Value& out) {
    if (!json.is_string()) return Fail(path, "expected one of " + ChoicesOf(table));
    const std::string name = json.get<std::string>();
    for (const auto& entry : table) {
      if (name == entry.name) {
        out = entry;
        return true;
      }
    }
    return Fail(path, Quoted(name) + " is not one of " + ChoicesOf(table));
  }

 private:
  static std::string RangeText(std::int64_t min, std::int64_t max) {
    if (max == std::numeric_limits<std::int64_t>::max()) return "must be at least " + std::to_string(min);
    return "must be from " + std::to_string(min) + " to " + std::to_string(max);
  }

  std::string error_;
};

bool ReadCollections(Reader& reader, const Json& json, const std::string& path, std::vector<HidUsage>& out) {
  if (!json.is_array()) return reader.Fail(path, "expected an array");
  for (std::size_t i = 0; i < json.size(); ++i) {
    const std::string itemPath = path + "[" + std::to_string(i) + "]";
    if (!reader.ExpectObject(json[i], itemPath)) return false;
    Reader::Object item(reader, json[i], itemPath);
    HidUsage usage;
    const Json* page = item.Take("usage_page");
    const Json* use = item.Take("usage");
    if (!page) return reader.Fail(item.PathOf("usage_page"), "required");
    if (!use) return reader.Fail(item.PathOf("usage"), "required");
    if (!reader.ReadWord(*page, item.PathOf("usage_page"), usage.usagePage)) return false;
    if (!reader.ReadWord(*use, item.PathOf("usage"), usage.usage)) return false;
    if (!item.Finish()) return false;
    out.push_back(usage);
  }
  return true;
}

bool ReadDecoy(Reader& reader, const Json& json, const std::string& path, std::uint16_t vendorId,
               DecoyDevice& out) {
  if (!reader.ExpectObject(json, path)) return false;
  Reader::Object decoy(reader, json, path);
  out.attributes.vendorId = vendorId;
  if (const Json* name = decoy.Take("name")) {
    if (!reader.ReadString(*name, decoy.PathOf("name"), out.name)) return false;
  } else {
    return reader.Fail(decoy.PathOf("name"), "required");
  }
  if (const Json* vendor = decoy.Take("vendor_id")) {
    if (!reader.ReadWord(*vendor, decoy.PathOf("vendor_id"), out.attributes.vendorId)) return false;
  }
  if (const Json* product = decoy.Take("product_id")) {
    if (!reader.ReadWord(*product, decoy.PathOf("product_id"), out.attributes.productId)) return false;
  } else {
    return reader.Fail(decoy.PathOf("product_id"), "required");
  }
  if (const Json* version = decoy.Take("version")) {
    if (!reader.ReadWord(*version, decoy.PathOf("version"), out.attributes.versionNumber)) return false;
  }
  if (const Json* collections = decoy.Take("collections")) {
    if (!ReadCollections(reader, *collections, decoy.PathOf("collections"), out.collections)) return false;
  } else {
    return reader.Fail(decoy.PathOf("collections"), "required");
  }
  return decoy.Finish();
}

bool ReadDecoys(Reader& reader, const Json& json, const std::string& path, std::uint16_t vendorId,
                std::vector<DecoyDevice>& out) {
  if (json.is_string()) {
    const std::string choice = json.get<std::string>();
    if (choice == "default") {
      out = DefaultDecoys(vendorId);
      return true;
    }
    if (choice == "none") {
      out.clear();
      return true;
    }
    return reader.Fail(path, "expected \"default\", \"none\" or an array of devices, not " + Quoted(choice));
  }
  if (!json.is_array()) return reader.Fail(path, "expected \"default\", \"none\" or an array of devices");
  out.clear();
  for (std::size_t i = 0; i < json.size(); ++i) {
    DecoyDevice decoy;
    if (!ReadDecoy(reader, json[i], path + "[" + std::to_string(i) + "]", vendorId, decoy)) return false;
    out.push_back(std::move(decoy));
  }
  return true;
}

bool ReadErrorCode(Reader& reader, const Json& json, const std::string& path, ErrorCode& out) {
  if (json.is_string()) {
    NamedError named{};
    if (!reader.ReadName(json, path, kErrors, named)) return false;
    out = named.code;
    return true;
  }
  if (!json.is_number_integer()) return reader.Fail(path, "expected an error name (" + ChoicesOf(kErrors) + ") or an integer");
  std::int64_t code = 0;
  if (!reader.ReadInteger(json, path, 1, 0xFFFF, code)) return false;
  out = static_cast<ErrorCode>(code);
  return true;
}

bool ReadFault(Reader& reader, const Json& json, const std::string& path, Fault& out) {
  if (!reader.ExpectObject(json, path)) return false;
  Reader::Object fault(reader, json, path);

  const Json* command = fault.Take("command");
  if (!command) return reader.Fail(fault.PathOf("command"), "required");
  Named namedCommand{};
  if (!reader.ReadName(*command, fault.PathOf("command"), kCommands, namedCommand)) return false;
  out.command = namedCommand.value;

  const Json* action = fault.Take("action");
  if (!action) return reader.Fail(fault.PathOf("action"), "required");
  NamedAction namedAction{};
  if (!reader.ReadName(*action, fault.PathOf("action"), kActions, namedAction)) return false;
  out.action = namedAction.action;
  const std::string actionName = namedAction.name;

  // Actions that only mean something for some commands.
  if (out.action == Fault::Action::kCorruptEcho && out.command != report::kCommandEcho) {
    return reader.Fail(fault.PathOf("action"), "\"corrupt_echo\" applies to the \"echo\" command only");
  }
  if (out.action == Fault::Action::kStayAway && out.command != report::kCommandEnterBootloader &&
      out.command != report::kCommandComplete) {
    return reader.Fail(fault.PathOf("action"),
                       "\"stay_away\" applies to the commands that restart the mouse only (\"enter_bootloader\", \"complete\")");
  }

  std::int64_t number = 0;
  if (const Json* first = fault.Take("first")) {
    if (!reader.ReadInteger(*first, fault.PathOf("first"), 1, kMaxOccurrence, number)) return false;
    out.first = static_cast<int>(number);
  }
  if (const Json* count = fault.Take("count")) {
    if (!reader.ReadInteger(*count, fault.PathOf("count"), 1, kMaxOccurrence, number)) return false;
    out.count = static_cast<int>(number);
  }

  const bool takesError = out.action == Fault::Action::kFailSend || out.action == Fault::Action::kFailRead;
  if (const Json* code = fault.Take("error")) {
    if (!takesError) return reader.Fail(fault.PathOf("error"), "only for the actions \"fail_send\" and \"fail_read\"");
    if (!ReadErrorCode(reader, *code, fault.PathOf("error"), out.error)) return false;
  }

  const Json* status = fault.Take("status");
  if (actionName == "status") {
    if (!status) return reader.Fail(fault.PathOf("status"), "required with the action \"status\"");
    if (!reader.ReadInteger(*status, fault.PathOf("status"), 0, 0xFF, number)) return false;
    out.status = static_cast<std::uint8_t>(number);
  } else if (status) {
    return reader.Fail(fault.PathOf("status"), "only for the action \"status\"");
  } else if (namedAction.status) {
    out.status = *namedAction.status;
  }

  if (const Json* returns = fault.Take("returns_after_ms")) {
    if (out.action != Fault::Action::kVanish) {
      return reader.Fail(fault.PathOf("returns_after_ms"), "only for the actions \"vanish\" and \"unplug\"");
    }
    Milliseconds delay{0};
    if (!reader.ReadDelay(*returns, fault.PathOf("returns_after_ms"), delay)) return false;
    out.returnsAfter = delay;
  }
  return fault.Finish();
}

bool ReadGuard(Reader& reader, const Json& json, const std::string& path, BootloaderGuard& out) {
  if (!json.is_array() || json.size() != out.size()) {
    return reader.Fail(path, "expected an array of " + std::to_string(out.size()) + " bytes");
  }
  for (std::size_t i = 0; i < out.size(); ++i) {
    std::int64_t byte = 0;
    if (!reader.ReadInteger(json[i], path + "[" + std::to_string(i) + "]", 0, 0xFF, byte)) return false;
    out[i] = static_cast<std::uint8_t>(byte);
  }
  return true;
}

bool ReadScenario(Reader& reader, const Json& json, std::uint16_t vendorId, const BootloaderGuard& guard,
                  Scenario& out) {
  if (!json.is_object()) return reader.Fail("", "a scenario is a JSON object");
  Reader::Object top(reader, json, "");

  const Json* format = top.Take("format");
  if (!format) return reader.Fail("format", "required (this program reads format " + std::to_string(kScenarioFormat) + ")");
  std::int64_t version = 0;
  if (!reader.ReadInteger(*format, "format", 0, std::numeric_limits<std::int64_t>::max(), version)) return false;
  if (version != kScenarioFormat) {
    return reader.Fail("format", "this program reads format " + std::to_string(kScenarioFormat) + ", not " +
                                     std::to_string(version));
  }

  out.mouse = DefaultMouse(vendorId, guard);
  MouseSettings& mouse = out.mouse;

  if (const Json* description = top.Take("description")) {
    if (!reader.ReadString(*description, "description", out.description)) return false;
  }
  if (const Json* expected = top.Take("expected_status")) {
    std::string text;
    if (!reader.ReadString(*expected, "expected_status", text)) return false;
    out.expectedStatus = text;
  }
  if (const Json* start = top.Take("start")) {
    std::string mode;
    if (!reader.ReadString(*start, "start", mode)) return false;
    if (mode == "application") {
      mouse.startMode = MouseMode::kApplication;
    } else if (mode == "bootloader") {
      mouse.startMode = MouseMode::kBootloader;
    } else if (mode == "absent") {
      mouse.startMode = MouseMode::kAbsent;
    } else {
      return reader.Fail("start", Quoted(mode) + " is not one of \"application\", \"bootloader\", \"absent\"");
    }
  }
  if (const Json* appears = top.Take("appears_after_ms")) {
    if (!reader.ReadDelay(*appears, "appears_after_ms", mouse.appearsAfter)) return false;
    if (mouse.startMode == MouseMode::kAbsent) {
      return reader.Fail("appears_after_ms", "a mouse that starts \"absent\" never appears; start it in \"application\" or \"bootloader\"");
    }
  }
  if (const Json* before = top.Take("version_before")) {
    if (!reader.ReadWord(*before, "version_before", mouse.versionBefore)) return false;
  }
  if (const Json* after = top.Take("version_after")) {
    if (!reader.ReadWord(*after, "version_after", mouse.versionAfter)) return false;
  }
  if (const Json* delay = top.Take("bootloader_delay_ms")) {
    if (!reader.ReadDelay(*delay, "bootloader_delay_ms", mouse.bootloaderDelay)) return false;
  }
  if (const Json* delay = top.Take("application_delay_ms")) {
    if (!reader.ReadDelay(*delay, "application_delay_ms", mouse.applicationDelay)) return false;
  }
  if (const Json* vendor = top.Take("vendor_id")) {
    if (!reader.ReadWord(*vendor, "vendor_id", mouse.vendorId)) return false;
  }
  if (const Json* mouseGuard = top.Take("guard")) {
    if (!ReadGuard(reader, *mouseGuard, "guard", mouse.guard)) return false;
  }
  if (const Json* decoys = top.Take("decoys")) {
    if (!ReadDecoys(reader, *decoys, "decoys", vendorId, mouse.decoys)) return false;
  }
  if (const Json* faults = top.Take("faults")) {
    if (!faults->is_array()) return reader.Fail("faults", "expected an array");
    for (std::size_t i = 0; i < faults->size(); ++i) {
      Fault fault;
      if (!ReadFault(reader, (*faults)[i], "faults[" + std::to_string(i) + "]", fault)) return false;
      mouse.faults.push_back(fault);
    }
  }
  return top.Finish();
}

}  // namespace

ScenarioResult ParseScenario(std::string_view text, std::uint16_t vendorId, const BootloaderGuard& guard) {
  Json json;
  try {
    json = Json::parse(text.begin(), text.end());
  } catch (const Json::parse_error& e) {
    // "[json.exception.parse_error.101] parse error at line 3, column 5: ..."
    std::string what = e.what();
    const std::size_t start = what.find("] ");
    return ScenarioError{"not valid JSON: " + (start == std::string::npos ? what : what.substr(start + 2))};
  }
  Reader reader;
  Scenario scenario;
  if (!ReadScenario(reader, json, vendorId, guard, scenario)) return ScenarioError{reader.Error()};
  return scenario;
}

ScenarioResult LoadScenarioFile(const std::string& path, std::uint16_t vendorId, const BootloaderGuard& guard) {
  std::error_code ignored;
  if (std::filesystem::is_directory(path, ignored)) return ScenarioError{"cannot read " + path + ": it is a directory"};
  std::ifstream file(path, std::ios::binary);
  if (!file) return ScenarioError{"cannot read " + path + ": " + std::strerror(errno)};
  std::ostringstream text;
  text << file.rdbuf();
  if (file.bad()) return ScenarioError{"cannot read " + path + ": " + std::strerror(errno)};
  ScenarioResult result = ParseScenario(text.str(), vendorId, guard);
  if (auto* error = std::get_if<ScenarioError>(&result)) error->message = path + ": " + error->message;
  return result;
}

}  // namespace quelvar::sim
