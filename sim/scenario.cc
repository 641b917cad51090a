#include "sim/scenario.h"

#if defined(_WIN32)
#include <filesystem>
#include <fstream>
#else
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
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
// A scenario nests five deep (decoys[0].collections[0]); a file nested far
// deeper is no scenario, and its path alone would fill the screen.
constexpr std::size_t kMaxNesting = 32;
// The longest message, in bytes, that quotes the file: a longer one keeps its
// beginning (where the field is named) and its end (what is wrong).
constexpr std::size_t kMaxMessageBytes = 400;
// The same for the file's name as the messages show it.
constexpr std::size_t kMaxShownNameBytes = 200;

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

// Which transfers of its command a fault counts: the sends of the request or
// the reads of its reply.
enum class Side { kSend, kReply };

Side SideOf(Fault::Action action) {
  switch (action) {
    case Fault::Action::kFailSend:
    case Fault::Action::kVanish:
    case Fault::Action::kStayAway:
      return Side::kSend;
    case Fault::Action::kFailRead:
    case Fault::Action::kStatus:
    case Fault::Action::kCorruptEcho:
    case Fault::Action::kSilent:
      return Side::kReply;
  }
  return Side::kSend;
}

const char* CommandNameOf(std::uint8_t command) {
  for (const Named& entry : kCommands) {
    if (entry.value == command) return entry.name;
  }
  return "?";
}

// Follows the parser through the document, so that an error the JSON library
// raises while it reads can name the field it was reading, and refuses a key
// that appears twice in one object (the library would keep the last one).
// What is nested deeper than kMaxNesting is dropped as it is read (the
// library's parser itself keeps no recursion) and the file refused.
class PathTracker {
 public:
  bool operator()(int depth, Json::parse_event_t event, Json& parsed) {
    // The library tells only the starts and keys of what is dropped, at
    // depths below the deepest kept.
    if (static_cast<std::size_t>(depth) > kMaxNesting) return false;
    switch (event) {
      case Json::parse_event_t::object_start:
      case Json::parse_event_t::array_start:
        if (frames_.size() == kMaxNesting) {
          if (!tooDeepPath_) tooDeepPath_ = Path();
          return false;
        }
        frames_.push_back({event == Json::parse_event_t::array_start, 0, std::nullopt, {}});
        break;
      case Json::parse_event_t::key: {
        std::string key = parsed.get<std::string>();
        if (!frames_.back().keys.insert(key).second && !duplicateKey_) {
          duplicatePath_ = Path();
          duplicateKey_ = key;
        }
        frames_.back().key = std::move(key);
        break;
      }
      case Json::parse_event_t::object_end:
      case Json::parse_event_t::array_end:
        frames_.pop_back();
        ValueDone();
        break;
      case Json::parse_event_t::value:
        ValueDone();
        break;
    }
    return true;
  }

  // Where the first value nested deeper than kMaxNesting began, once one did.
  const std::optional<std::string>& TooDeepPath() const { return tooDeepPath_; }

  // Where the parser is: "faults[1].count"; empty at the top.
  std::string Path() const {
    std::string path;
    for (const Frame& frame : frames_) {
      if (frame.array) {
        path += "[" + std::to_string(frame.count) + "]";
      } else if (frame.key) {
        if (!path.empty()) path += ".";
        path += *frame.key;
      }
    }
    return path;
  }

  // The first key that appeared twice in its object, and the object's path.
  const std::optional<std::string>& DuplicateKey() const { return duplicateKey_; }
  const std::string& DuplicatePath() const { return duplicatePath_; }

 private:
  struct Frame {
    bool array = false;
    std::size_t count = 0;           // array: elements read so far
    std::optional<std::string> key;  // object: the key whose value is being read
    std::set<std::string> keys;      // object: the keys seen so far
  };

  void ValueDone() {
    if (frames_.empty()) return;
    Frame& parent = frames_.back();
    if (parent.array) {
      ++parent.count;
    } else {
      parent.key.reset();
    }
  }

  std::vector<Frame> frames_;
  std::optional<std::string> duplicateKey_;
  std::string duplicatePath_;
  std::optional<std::string> tooDeepPath_;
};

// "[json.exception.parse_error.101] parse error at ..." without its prefix.
std::string LibraryMessage(const std::exception& e) {
  std::string what = e.what();
  const std::size_t start = what.find("] ");
  return start == std::string::npos ? what : what.substr(start + 2);
}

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

// A place a device is plugged in: any text a platform could give, not empty.
bool ReadLocation(Reader& reader, const Json& json, const std::string& path, std::string& out) {
  if (!reader.ReadString(json, path, out)) return false;
  return !out.empty() || reader.Fail(path, "must not be empty");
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
  if (const Json* location = decoy.Take("location")) {
    if (!ReadLocation(reader, *location, decoy.PathOf("location"), out.location)) return false;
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

// The fields that describe one mouse, at the top level for the mouse and in
// each element of "mice" for another one.
bool ReadMouseFields(Reader& reader, Reader::Object& object, ModelSettings& mouse, std::string& location) {
  if (const Json* start = object.Take("start")) {
    std::string mode;
    if (!reader.ReadString(*start, object.PathOf("start"), mode)) return false;
    if (mode == "application") {
      mouse.startMode = MouseMode::kApplication;
    } else if (mode == "bootloader") {
      mouse.startMode = MouseMode::kBootloader;
    } else if (mode == "absent") {
      mouse.startMode = MouseMode::kAbsent;
    } else {
      return reader.Fail(object.PathOf("start"), Quoted(mode) + " is not one of \"application\", \"bootloader\", \"absent\"");
    }
  }
  if (const Json* appears = object.Take("appears_after_ms")) {
    if (!reader.ReadDelay(*appears, object.PathOf("appears_after_ms"), mouse.appearsAfter)) return false;
    if (mouse.startMode == MouseMode::kAbsent) {
      return reader.Fail(object.PathOf("appears_after_ms"),
                         "a mouse that starts \"absent\" never appears; start it in \"application\" or \"bootloader\"");
    }
  }
  if (const Json* before = object.Take("version_before")) {
    if (!reader.ReadWord(*before, object.PathOf("version_before"), mouse.versionBefore)) return false;
  }
  if (const Json* after = object.Take("version_after")) {
    if (!reader.ReadWord(*after, object.PathOf("version_after"), mouse.versionAfter)) return false;
  }
  if (const Json* delay = object.Take("bootloader_delay_ms")) {
    if (!reader.ReadDelay(*delay, object.PathOf("bootloader_delay_ms"), mouse.bootloaderDelay)) return false;
  }
  if (const Json* delay = object.Take("application_delay_ms")) {
    if (!reader.ReadDelay(*delay, object.PathOf("application_delay_ms"), mouse.applicationDelay)) return false;
  }
  if (const Json* vendor = object.Take("vendor_id")) {
    if (!reader.ReadWord(*vendor, object.PathOf("vendor_id"), mouse.vendorId)) return false;
  }
  if (const Json* mouseGuard = object.Take("guard")) {
    if (!ReadGuard(reader, *mouseGuard, object.PathOf("guard"), mouse.guard)) return false;
  }
  if (const Json* place = object.Take("location")) {
    if (!ReadLocation(reader, *place, object.PathOf("location"), location)) return false;
  }
  if (const Json* faults = object.Take("faults")) {
    if (!faults->is_array()) return reader.Fail(object.PathOf("faults"), "expected an array");
    for (std::size_t i = 0; i < faults->size(); ++i) {
      Fault fault;
      const std::string path = object.PathOf("faults") + "[" + std::to_string(i) + "]";
      if (!ReadFault(reader, (*faults)[i], path, fault)) return false;
      // A transfer takes one fault: of two that hit it, only the first in the
      // file would apply, and the order of the file would decide the update.
      for (std::size_t earlier = 0; earlier < mouse.faults.size(); ++earlier) {
        const Fault& other = mouse.faults[earlier];
        if (other.command != fault.command || SideOf(other.action) != SideOf(fault.action)) continue;
        const std::int64_t from = std::max<std::int64_t>(other.first, fault.first);
        const std::int64_t to = std::min<std::int64_t>(std::int64_t{other.first} + other.count,
                                                       std::int64_t{fault.first} + fault.count) - 1;
        if (from > to) continue;
        const char* transfers = SideOf(fault.action) == Side::kSend ? " sends " : " reply reads ";
        return reader.Fail(path, "overlaps faults[" + std::to_string(earlier) + "]: both hit " +
                                     Quoted(CommandNameOf(fault.command)) + transfers + std::to_string(from) +
                                     (from == to ? "" : " to " + std::to_string(to)) +
                                     "; a transfer can take only one fault");
      }
      mouse.faults.push_back(fault);
    }
  }
  return true;
}

bool ReadOtherMice(Reader& reader, const Json& json, std::uint16_t vendorId, const BootloaderGuard& guard,
                   std::vector<OtherMouse>& out) {
  if (!json.is_array()) return reader.Fail("mice", "expected an array of mice");
  for (std::size_t i = 0; i < json.size(); ++i) {
    const std::string path = "mice[" + std::to_string(i) + "]";
    if (!reader.ExpectObject(json[i], path)) return false;
    Reader::Object object(reader, json[i], path);
    OtherMouse other;
    other.model.vendorId = vendorId;
    other.model.guard = guard;
    other.location = "1-" + std::to_string(i + 2);
    if (!ReadMouseFields(reader, object, other.model, other.location) || !object.Finish()) return false;
    out.push_back(std::move(other));
  }
  return true;
}

// Two devices cannot be plugged into one port.
bool CheckLocations(Reader& reader, const MouseSettings& machine) {
  std::map<std::string, std::string> taken{{machine.location, "location"}};
  auto place = [&](const std::string& location, const std::string& field) {
    const auto [at, added] = taken.emplace(location, field);
    return added || reader.Fail(field, Quoted(location) + " is already the place of " + at->second);
  };
  for (std::size_t i = 0; i < machine.otherMice.size(); ++i) {
    if (!place(machine.otherMice[i].location, "mice[" + std::to_string(i) + "].location")) return false;
  }
  for (std::size_t i = 0; i < machine.decoys.size(); ++i) {
    const std::string& given = machine.decoys[i].location;
    if (!given.empty() && !place(given, "decoys[" + std::to_string(i) + "].location")) return false;
  }
  return true;
}

bool ReadScenario(Reader& reader, const Json& json, std::uint16_t vendorId, const BootloaderGuard& guard,
                  Scenario& out) {
  if (!json.is_object()) return reader.Fail("", "a scenario is a JSON object");
  Reader::Object top(reader, json, "");

  const Json* format = top.Take("format");
  if (!format) return reader.Fail("format", "required (this program reads format " + std::to_string(kScenarioFormat) + ")");
  if (!format->is_number_integer()) return reader.Fail("format", "expected an integer");
  if (*format != kScenarioFormat) {
    return reader.Fail("format", "this program reads format " + std::to_string(kScenarioFormat) + ", not " +
                                     format->dump());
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
  if (!ReadMouseFields(reader, top, mouse, mouse.location)) return false;
  if (const Json* decoys = top.Take("decoys")) {
    if (!ReadDecoys(reader, *decoys, "decoys", vendorId, mouse.decoys)) return false;
  }
  if (const Json* mice = top.Take("mice")) {
    if (!ReadOtherMice(reader, *mice, vendorId, guard, mouse.otherMice)) return false;
  }
  if (const Json* known = top.Take("locations_known")) {
    if (!known->is_boolean()) return reader.Fail("locations_known", "expected true or false");
    mouse.locationsKnown = known->get<bool>();
  }
  if (!CheckLocations(reader, mouse)) return false;
  return top.Finish();
}

// "line 2, column 7" for the byte at offset, counted as the JSON library
// counts: lines from 1 at each line feed, columns in bytes from 1.
std::string PositionOf(std::string_view text, std::size_t offset) {
  const std::string_view before = text.substr(0, offset);
  const std::size_t lineStart = before.rfind('\n') == std::string_view::npos ? 0 : before.rfind('\n') + 1;
  return "line " + std::to_string(std::count(before.begin(), before.end(), '\n') + 1) + ", column " +
         std::to_string(offset - lineStart + 1);
}

// Characters shown as their code even when well-formed: the C1 controls
// (U+0080 to U+009F, CSI among them) and the controls of bidirectional text,
// which would show the rest of a line in another order than it is.
bool ShownAsCode(unsigned codePoint) {
  return (codePoint >= 0x80 && codePoint <= 0x9F) || codePoint == 0x061C || codePoint == 0x200E ||
         codePoint == 0x200F || (codePoint >= 0x202A && codePoint <= 0x202E) ||
         (codePoint >= 0x2066 && codePoint <= 0x2069);
}

// The length of the well-formed UTF-8 sequence at the start of text and its
// code point; length 0 when the first byte does not begin one (a continuation
// byte, 0xC0, 0xC1, 0xF5 to 0xFF, a sequence cut short, an overlong form, a
// surrogate, or beyond U+10FFFF).
std::pair<std::size_t, unsigned> DecodeUtf8(std::string_view text) {
  const auto lead = static_cast<unsigned char>(text[0]);
  const std::size_t length = lead >= 0xF5 ? 0 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC2 ? 2 : 0;
  if (length == 0 || length > text.size()) return {0, 0};
  unsigned codePoint = lead & (0x7Fu >> length);
  for (std::size_t k = 1; k < length; ++k) {
    const auto next = static_cast<unsigned char>(text[k]);
    if ((next & 0xC0u) != 0x80u) return {0, 0};
    codePoint = codePoint << 6 | (next & 0x3Fu);
  }
  constexpr unsigned kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
  if (codePoint < kSmallest[length] || codePoint > 0x10FFFF || (codePoint >= 0xD800 && codePoint <= 0xDFFF)) {
    return {0, 0};
  }
  return {length, codePoint};
}

// Walks text as VisibleText shows it: appends each character, or its escape,
// to out and calls shown() after each.
template <typename Shown>
void AppendVisible(std::string_view text, std::string& out, Shown&& shown) {
  auto escape = [&out](unsigned value, const char* format) {
    char code[12];
    std::snprintf(code, sizeof code, format, value);
    out += code;
  };
  std::size_t i = 0;
  while (i < text.size()) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x20 || byte == 0x7F) {
      switch (byte) {
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default: escape(byte, "\\x%02X");
      }
      ++i;
    } else if (byte < 0x80) {
      out += static_cast<char>(byte);
      ++i;
    } else if (const auto [length, codePoint] = DecodeUtf8(text.substr(i)); length == 0) {
      escape(byte, "\\x%02X");
      ++i;
    } else {
      if (ShownAsCode(codePoint)) {
        escape(codePoint, "\\u%04X");
      } else {
        out.append(text.substr(i, length));
      }
      i += length;
    }
    shown();
  }
}

// VisibleText, at most limit bytes of it: a longer text keeps its beginning
// and its end, cut between whole characters and escapes, around " [...] ".
std::string ShortVisibleText(std::string_view text, std::size_t limit) {
  std::string shown;
  std::vector<std::size_t> ends;  // where each character's text ends in shown
  AppendVisible(text, shown, [&] { ends.push_back(shown.size()); });
  if (shown.size() <= limit) return shown;
  static constexpr std::string_view kCut = " [...] ";
  const std::size_t room = limit > kCut.size() ? limit - kCut.size() : 0;
  const std::size_t headRoom = room * 2 / 3;
  const std::size_t tailRoom = room - headRoom;
  // The head: whole characters up to headRoom bytes. The tail: from the end
  // of the first character after which at most tailRoom bytes are left.
  const auto headEnd = std::upper_bound(ends.begin(), ends.end(), headRoom);
  const std::size_t head = headEnd == ends.begin() ? 0 : *(headEnd - 1);
  const auto tailStart = std::lower_bound(ends.begin(), ends.end(), shown.size() - tailRoom);
  const std::size_t tail = tailStart == ends.end() ? shown.size() : *tailStart;
  return shown.substr(0, head) + std::string(kCut) + shown.substr(tail);
}

std::string NotAFileText() {
  return "not a regular file (a scenario is a file of at most " + std::to_string(kMaxScenarioFileSize) + " bytes)";
}

std::string TooLargeText(std::uintmax_t size) {
  return std::to_string(size) + " bytes is too large (a scenario is a file of at most " +
         std::to_string(kMaxScenarioFileSize) + " bytes)";
}

std::string GrewText() {
  return "it grew beyond " + std::to_string(kMaxScenarioFileSize) + " bytes while it was read";
}

#if defined(_WIN32)

// Reads the file at path into text, or says why it cannot.
std::optional<std::string> ReadScenarioText(const std::string& path, std::string& text) {
  // Checked before reading: a device or a huge file would never end or take
  // all memory.
  std::error_code error;
  const std::filesystem::file_status status = std::filesystem::status(path, error);
  if (error) return error.message();
  if (std::filesystem::is_directory(status)) return "it is a directory";
  if (!std::filesystem::is_regular_file(status)) return NotAFileText();
  const std::uintmax_t size = std::filesystem::file_size(path, error);
  if (error) return error.message();
  if (size > kMaxScenarioFileSize) return TooLargeText(size);
  std::ifstream file(path, std::ios::binary);
  if (!file) return std::string(std::strerror(errno));
  // At most one byte more than allowed, should the file have grown since.
  text.assign(kMaxScenarioFileSize + 1, '\0');
  file.read(text.data(), static_cast<std::streamsize>(text.size()));
  if (file.bad()) return std::string(std::strerror(errno));
  text.resize(static_cast<std::size_t>(file.gcount()));
  if (text.size() > kMaxScenarioFileSize) return GrewText();
  return std::nullopt;
}

#else

// The kernel's own filesystems, whose files are interfaces: a file's size is
// not its content, a read may wait for an event (/proc/kmsg, trace_pipe) or
// take what it reads from everyone else (/proc/kmsg).
struct KernelFilesystem {
  unsigned long magic;
  const char* name;
};

constexpr KernelFilesystem kKernelFilesystems[] = {
    {PROC_SUPER_MAGIC, "proc"},     {SYSFS_MAGIC, "sysfs"},         {DEBUGFS_MAGIC, "debugfs"},
    {TRACEFS_MAGIC, "tracefs"},     {SECURITYFS_MAGIC, "securityfs"}, {CGROUP_SUPER_MAGIC, "cgroup"},
    {CGROUP2_SUPER_MAGIC, "cgroup2"}, {BPF_FS_MAGIC, "bpf"},
};

// Why a file of this kind is no scenario; nothing for a regular file.
std::optional<std::string> KindProblem(const struct stat& file) {
  if (S_ISDIR(file.st_mode)) return "it is a directory";
  if (!S_ISREG(file.st_mode)) return NotAFileText();
  if (static_cast<std::uintmax_t>(file.st_size) > kMaxScenarioFileSize) {
    return TooLargeText(static_cast<std::uintmax_t>(file.st_size));
  }
  return std::nullopt;
}

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Reads the file at path into text, or says why it cannot.
//
// What is read is decided by the open descriptor, never by the name: a FIFO
// or a device put at the name after a look at it would otherwise be read (a
// FIFO blocks, a device never ends). Opened without blocking (a FIFO without
// a writer, a line waiting for its carrier) and without becoming the
// program's terminal. A look before the open spares the devices an open at
// all (a tape rewinds when closed, a watchdog starts); it decides nothing.
std::optional<std::string> ReadScenarioText(const std::string& path, std::string& text) {
  struct stat before {};
  if (stat(path.c_str(), &before) == 0) {
    if (std::optional<std::string> problem = KindProblem(before)) return problem;
  }
  const FileDescriptor file(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (file.get() < 0) return std::string(std::strerror(errno));
  struct stat opened {};
  if (fstat(file.get(), &opened) != 0) return std::string(std::strerror(errno));
  if (std::optional<std::string> problem = KindProblem(opened)) return problem;
  struct statfs filesystem {};
  if (fstatfs(file.get(), &filesystem) != 0) return std::string(std::strerror(errno));
  for (const KernelFilesystem& kernel : kKernelFilesystems) {
    if (static_cast<unsigned long>(filesystem.f_type) == kernel.magic) {
      return std::string("a file of the kernel's ") + kernel.name + " filesystem, " + NotAFileText();
    }
  }
  // At most one byte more than allowed, should the file have grown since.
  text.assign(kMaxScenarioFileSize + 1, '\0');
  std::size_t length = 0;
  while (length < text.size()) {
    const ssize_t n = read(file.get(), text.data() + length, text.size() - length);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::string(std::strerror(errno));
    if (n == 0) break;
    length += static_cast<std::size_t>(n);
  }
  text.resize(length);
  if (length > kMaxScenarioFileSize) return GrewText();
  return std::nullopt;
}

#endif

}  // namespace

ScenarioResult ParseScenario(std::string_view text, std::uint16_t vendorId, const BootloaderGuard& guard) {
  // Every message may quote the file: it is made fit for a terminal, and
  // short enough to read.
  auto refuse = [](const std::string& message) { return ScenarioError{ShortVisibleText(message, kMaxMessageBytes)}; };
  // The library takes a NUL byte for the end of the text and would not look
  // at what follows it.
  if (const std::size_t nul = text.find('\0'); nul != std::string_view::npos) {
    return refuse("not valid JSON: parse error at " + PositionOf(text, nul) + ": a NUL byte, which JSON text never holds");
  }
  Json json;
  PathTracker tracker;
  auto tooDeep = [&] {
    const std::string& path = *tracker.TooDeepPath();
    return refuse((path.empty() ? "" : path + ": ") + "nested deeper than " + std::to_string(kMaxNesting) + " levels");
  };
  try {
    json = Json::parse(text.begin(), text.end(), std::ref(tracker));
  } catch (const Json::parse_error& e) {
    if (tracker.TooDeepPath()) return tooDeep();
    // "parse error at line 3, column 5: ..."
    return refuse("not valid JSON: " + LibraryMessage(e));
  } catch (const Json::exception& e) {
    if (tracker.TooDeepPath()) return tooDeep();
    // A number beyond a double (1e400), and whatever else the library may
    // raise while it reads: named by the field it was reading.
    const std::string path = tracker.Path();
    return refuse((path.empty() ? "" : path + ": ") + LibraryMessage(e));
  }
  if (tracker.TooDeepPath()) return tooDeep();
  if (tracker.DuplicateKey()) {
    const std::string& path = tracker.DuplicatePath();
    return refuse((path.empty() ? "" : path + ": ") + "the field " + Quoted(*tracker.DuplicateKey()) +
                  " appears more than once");
  }
  Reader reader;
  Scenario scenario;
  try {
    if (!ReadScenario(reader, json, vendorId, guard, scenario)) return refuse(reader.Error());
  } catch (const Json::exception& e) {
    return refuse(reader.Error().empty() ? LibraryMessage(e) : reader.Error());
  }
  return scenario;
}

ScenarioResult LoadScenarioFile(const std::string& path, std::uint16_t vendorId, const BootloaderGuard& guard) {
  const std::string shown = ShortVisibleText(path, kMaxShownNameBytes);
  if (path.empty()) return ScenarioError{"no scenario file named (an empty name)"};
  std::string text;
  if (std::optional<std::string> problem = ReadScenarioText(path, text)) {
    return ScenarioError{"cannot read " + shown + ": " + *problem};
  }
  ScenarioResult result = ParseScenario(text, vendorId, guard);
  if (auto* refused = std::get_if<ScenarioError>(&result)) refused->message = shown + ": " + refused->message;
  return result;
}

std::string VisibleText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  AppendVisible(text, out, [] {});
  return out;
}

}  // namespace quelvar::sim
