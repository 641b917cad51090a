/*
 * Turns the text of a recording into a Recording, one line at a time. ParseRecording cuts off a
 * line, parses it as JSON of its own and hands the value to ReadHeader, ReadEvent or ReadEnding,
 * by where the line stands and what it names. These take their fields through a Reader made for
 * that line, which keeps the message of a refusal; their false travels up to ParseRecording, which
 * puts the line number in front. LoadRecordingFile does the same for a file and adds the file's
 * name. The first refusal ends the reading, so a caller gets a Recording or an error, never a part
 * of each.
 */
#include "recording/recording_reader.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "base/visible_text.h"
#include "sim/bounded_file.h"
#include "sim/json_reader.h"

namespace quelvar::recording {
namespace {

namespace json = sim::json;
using Json = json::Value;
using Reader = json::Reader;

// A line is an object of values and at most one array of objects.
constexpr std::size_t kMaxNesting = 4;
// Enough for any message, short enough to read.
constexpr std::size_t kMaxMessageBytes = 400;
// The name is put in front of a message that has its own limit already, so it needs a separate
// one.
constexpr std::size_t kMaxShownNameBytes = 120;
// Far inside std::int64_t, so the cast in ReadHandle keeps the value.
constexpr std::int64_t kMaxHandle = std::int64_t{1} << 40;
constexpr std::int64_t kMaxTime = std::int64_t{1} << 40;  // 34 years in milliseconds

// A row of the table below: ReadEvent passes the table to ReadName and takes the kind from the row
// it gets back.
struct EventName {
  const char* name;
  HidEvent::Kind kind;
};
// The ending's name, "end", has no row: ParseRecording looks for it before it calls ReadEvent,
// because that line fills an Ending and not an Event.
constexpr EventName kEventNames[] = {
    {"enumerate", HidEvent::Kind::kEnumerated},  {"open", HidEvent::Kind::kOpened},
    {"open-failed", HidEvent::Kind::kOpenFailed}, {"attributes", HidEvent::Kind::kAttributes},
    {"collections", HidEvent::Kind::kCollections}, {"location", HidEvent::Kind::kLocation},
    {"close", HidEvent::Kind::kClosed},          {"set", HidEvent::Kind::kSetFeature},
    {"get", HidEvent::Kind::kGetFeature},
};

// A digit's value from 0 to 15, or -1 for any other character; 'b' and 'B' both give 1 + 10 = 11.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Two digits make a byte, the high one first: "a0" gives 10 * 16 + 0 = 160. The limit is checked
// on the text, before anything is decoded. An empty text succeeds with no bytes, so a caller that
// needs at least one must check for it.
bool ReadHex(Reader& reader, const Json& value, const std::string& path, std::size_t maxBytes,
             std::vector<std::uint8_t>& out) {
  std::string text;
  if (!reader.ReadString(value, path, text)) return false;
  if (text.size() % 2 != 0) return reader.Fail(path, "an odd number of hexadecimal digits");
  if (text.size() / 2 > maxBytes) return reader.Fail(path, "more than " + std::to_string(maxBytes) + " bytes");
  out.clear();
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int high = HexDigit(text[i]);
    const int low = HexDigit(text[i + 1]);
    // Checked before the two are joined: a -1 would otherwise vanish in the cast to a byte.
    if (high < 0 || low < 0) return reader.Fail(path, "not hexadecimal digits");
    out.push_back(static_cast<std::uint8_t>(high * 16 + low));
  }
  return true;
}

// A field that must be there.
const Json* Required(Reader& reader, Reader::Object& object, const char* name) {
  // The refusal is noted in the reader here, so a caller that gets null has only to return false.
  // A field that is there with the value null is not missing: ReadAttributes, ReadCollections and
  // the location take it as an answer.
  const Json* value = object.Take(name);
  if (value == nullptr) reader.Fail(object.PathOf(name), "required");
  return value;
}

// Starts at 1 because 0 is what an Event holds when it has no handle, as for a search or a failed
// open.
bool ReadHandle(Reader& reader, Reader::Object& object, std::uint64_t& out) {
  const Json* value = Required(reader, object, "handle");
  std::int64_t handle = 0;
  if (value == nullptr || !reader.ReadInteger(*value, object.PathOf("handle"), 1, kMaxHandle, handle)) return false;
  out = static_cast<std::uint64_t>(handle);
  return true;
}

// Reads a location's text too. An empty text is refused in both uses; a run that got no location
// has null there instead.
bool ReadPath(Reader& reader, const Json& value, const std::string& path, std::string& out) {
  if (!reader.ReadString(value, path, out)) return false;
  return !out.empty() || reader.Fail(path, "must not be empty");
}

// For null, out stays empty and the reading succeeds: the recorded run got no attributes, and the
// replay answers the same. Otherwise out is set only after all three numbers have been read.
bool ReadAttributes(Reader& reader, const Json& value, const std::string& path,
                    std::optional<HidAttributes>& out) {
  if (value.is_null()) return true;
  if (!reader.ExpectObject(value, path)) return false;
  Reader::Object object(reader, value, path);
  HidAttributes attributes;
  const Json* vendor = Required(reader, object, "vendor_id");
  if (vendor == nullptr || !reader.ReadWord(*vendor, object.PathOf("vendor_id"), attributes.vendorId)) return false;
  const Json* product = Required(reader, object, "product_id");
  if (product == nullptr || !reader.ReadWord(*product, object.PathOf("product_id"), attributes.productId)) return false;
  const Json* version = Required(reader, object, "version");
  if (version == nullptr || !reader.ReadWord(*version, object.PathOf("version"), attributes.versionNumber)) {
    return false;
  }
  out = attributes;
  return object.Finish();
}

// An empty array and null are different answers: [] gives a list with nothing in it, null gives no
// list at all, and the replay hands back whichever was recorded.
bool ReadCollections(Reader& reader, const Json& value, const std::string& path,
                     std::optional<std::vector<HidUsage>>& out) {
  if (value.is_null()) return true;
  if (!value.is_array()) return reader.Fail(path, "expected an array or null");
  std::vector<HidUsage> usages;
  for (std::size_t i = 0; i < value.size(); ++i) {
    // Each item has a path and an object of its own, so a refusal tells which item it is about.
    const std::string itemPath = json::ElementPath(path, i);
    if (!reader.ExpectObject(value[i], itemPath)) return false;
    Reader::Object item(reader, value[i], itemPath);
    HidUsage usage;
    const Json* page = Required(reader, item, "usage_page");
    if (page == nullptr || !reader.ReadWord(*page, item.PathOf("usage_page"), usage.usagePage)) return false;
    const Json* use = Required(reader, item, "usage");
    if (use == nullptr || !reader.ReadWord(*use, item.PathOf("usage"), usage.usage)) return false;
    if (!item.Finish()) return false;
    usages.push_back(usage);
  }
  out = std::move(usages);
  return true;
}

// A report: its length, and its bytes whole or its head and digest. A reply
// (get) is always whole.
bool ReadReport(Reader& reader, Reader::Object& object, bool reply, KeptReport& out) {
  // The length of the report itself, not of the bytes kept: length 8 with bytes "0102" stands for
  // two bytes and six zeros. It is read first because it is the limit for the bytes or the head
  // below.
  const Json* length = Required(reader, object, "length");
  std::int64_t bytes = 0;
  if (length == nullptr ||
      !reader.ReadInteger(*length, object.PathOf("length"), 1, static_cast<std::int64_t>(kMaxReportBytes), bytes)) {
    return false;
  }
  out.length = static_cast<std::size_t>(bytes);
  // All three are taken before any is judged, so that a line with both forms is refused instead of
  // one form silently winning.
  const Json* whole = object.Take("bytes");
  const Json* head = object.Take("head");
  const Json* digest = object.Take("sha256");
  if (whole != nullptr) {
    if (head != nullptr || digest != nullptr) {
      return reader.Fail(object.Path(), "either bytes, or head and sha256, not both");
    }
    if (!ReadHex(reader, *whole, object.PathOf("bytes"), out.length, out.bytes)) return false;
    // The replay matches a reply by its first byte; with no bytes, ReportId would give 0 whatever
    // the report was. A request may be empty here, which stands for nothing but zeros.
    if (reply && out.bytes.empty()) return reader.Fail(object.PathOf("bytes"), "a reply holds its report ID");
    return true;
  }
  // The replay must hand the reply's bytes to the program, and a digest cannot give them back.
  if (reply) return reader.Fail(object.PathOf("bytes"), "required: a reply is kept whole");
  if (head == nullptr || digest == nullptr) {
    return reader.Fail(object.PathOf(head == nullptr ? "head" : "sha256"), "required, or bytes instead");
  }
  // Holding the head to the report's length matters later: BytesDetail walks the head and a
  // request of the same length side by side.
  if (!ReadHex(reader, *head, object.PathOf("head"), out.length, out.bytes)) return false;
  if (out.bytes.empty()) return reader.Fail(object.PathOf("head"), "must hold the report ID");
  std::vector<std::uint8_t> sum;
  // ReadHex refuses more than 32 bytes and the next check fewer, so the copy fills the digest
  // exactly.
  if (!ReadHex(reader, *digest, object.PathOf("sha256"), 32, sum)) return false;
  if (sum.size() != 32) return reader.Fail(object.PathOf("sha256"), "must be 64 hexadecimal digits");
  Sha256Digest value;
  std::copy(sum.begin(), sum.end(), value.begin());
  out.digest = value;
  return true;
}

// Reads the name and the time, which every event has, then the fields of its kind. The event is
// filled as the reading goes, so after a false it may be half filled; ParseRecording drops it
// then.
bool ReadEvent(Reader& reader, const Json& value, Event& event) {
  if (!reader.ExpectObject(value, "")) return false;
  Reader::Object object(reader, value, "");
  const Json* name = Required(reader, object, "event");
  EventName found{};
  if (name == nullptr || !reader.ReadName(*name, "event", kEventNames, found)) return false;
  event.kind = found.kind;
  const Json* time = Required(reader, object, "t");
  std::int64_t t = 0;
  if (time == nullptr || !reader.ReadInteger(*time, "t", 0, kMaxTime, t)) return false;
  event.time = Milliseconds(t);
  switch (event.kind) {
    case HidEvent::Kind::kEnumerated: {
      const Json* paths = Required(reader, object, "paths");
      if (paths == nullptr) return false;
      if (!paths->is_array()) return reader.Fail("paths", "expected an array");
      for (std::size_t i = 0; i < paths->size(); ++i) {
        std::string path;
        if (!ReadPath(reader, (*paths)[i], json::ElementPath("paths", i), path)) return false;
        event.paths.push_back(std::move(path));
      }
      break;
    }
    case HidEvent::Kind::kOpened:
    case HidEvent::Kind::kOpenFailed: {
      // Only an open that worked has a handle, the one by which the interface's later events name
      // it. A failed open has just the path.
      if (event.kind == HidEvent::Kind::kOpened && !ReadHandle(reader, object, event.handle)) return false;
      const Json* path = Required(reader, object, "path");
      if (path == nullptr || !ReadPath(reader, *path, "path", event.path)) return false;
      break;
    }
    case HidEvent::Kind::kAttributes: {
      if (!ReadHandle(reader, object, event.handle)) return false;
      const Json* attributes = Required(reader, object, "attributes");
      if (attributes == nullptr || !ReadAttributes(reader, *attributes, "attributes", event.attributes)) return false;
      break;
    }
    case HidEvent::Kind::kCollections: {
      if (!ReadHandle(reader, object, event.handle)) return false;
      const Json* collections = Required(reader, object, "collections");
      if (collections == nullptr || !ReadCollections(reader, *collections, "collections", event.collections)) {
        return false;
      }
      break;
    }
    case HidEvent::Kind::kLocation: {
      if (!ReadHandle(reader, object, event.handle)) return false;
      const Json* location = Required(reader, object, "location");
      if (location == nullptr) return false;
      // For null, event.location stays empty: the interface was asked and gave none.
      if (!location->is_null()) {
        std::string text;
        if (!ReadPath(reader, *location, "location", text)) return false;
        event.location = std::move(text);
      }
      break;
    }
    case HidEvent::Kind::kClosed:
      if (!ReadHandle(reader, object, event.handle)) return false;
      break;
    case HidEvent::Kind::kSetFeature:
    case HidEvent::Kind::kGetFeature: {
      if (!ReadHandle(reader, object, event.handle)) return false;
      // The flag marks a reply, which may not be kept as a digest.
      if (!ReadReport(reader, object, event.kind == HidEvent::Kind::kGetFeature, event.report)) return false;
      const Json* result = Required(reader, object, "result");
      std::int64_t code = 0;
      if (result == nullptr ||
          !reader.ReadInteger(*result, "result", 0, std::numeric_limits<ErrorCode>::max(), code)) {
        return false;
      }
      // The cast loses nothing, since ReadInteger has held the code to what an ErrorCode can hold.
      event.result = static_cast<ErrorCode>(code);
      break;
    }
  }
  return object.Finish();
}

// Needs an object and does not check for one: ParseRecording calls it only after it has found
// "event" to be "end" in it.
bool ReadEnding(Reader& reader, const Json& value, Ending& ending) {
  Reader::Object object(reader, value, "");
  // The value is dropped, as ParseRecording has compared it already; the field is still taken,
  // like the others, before Finish.
  object.Take("event");
  const Json* exitStatus = Required(reader, object, "exit_status");
  std::int64_t status = 0;
  if (exitStatus == nullptr || !reader.ReadInteger(*exitStatus, "exit_status", 0, 255, status)) return false;
  ending.exitStatus = static_cast<int>(status);
  const Json* text = Required(reader, object, "status");
  if (text == nullptr || !reader.ReadString(*text, "status", ending.status)) return false;
  return object.Finish();
}

// Only the format is judged by its value. The texts and arguments are kept as they stand, in the
// order of the file, and what they say is for the user of the Header to judge.
bool ReadHeader(Reader& reader, const Json& value, Header& header) {
  if (!reader.ExpectObject(value, "")) return false;
  Reader::Object object(reader, value, "");
  // The format first: a later format may have other fields.
  const Json* format = object.Take("format");
  if (format == nullptr) return reader.Fail("format", "required: this is not a recording of quelvar-flash");
  std::int64_t number = 0;
  // The range goes past kFormat on purpose: a recording of format 2 must get as far as the message
  // below, which names both formats. The upper end keeps the cast to int exact.
  if (!reader.ReadInteger(*format, "format", 1, std::numeric_limits<int>::max(), number)) return false;
  if (number != kFormat) {
    return reader.Fail("format", std::to_string(number) + " is a format this program does not read (it reads " +
                                     std::to_string(kFormat) + ")");
  }
  header.format = static_cast<int>(number);
  // Pairs each field with the member it fills; the loop stops at the first one missing or not a
  // text.
  const std::pair<const char*, std::string*> texts[] = {{"program", &header.program},
                                                        {"program_version", &header.programVersion},
                                                        {"image_sha256", &header.imageSha256},
                                                        {"platform", &header.platform}};
  for (const auto& [name, out] : texts) {
    const Json* field = Required(reader, object, name);
    if (field == nullptr || !reader.ReadString(*field, name, *out)) return false;
  }
  const Json* arguments = Required(reader, object, "arguments");
  if (arguments == nullptr) return false;
  if (!arguments->is_array()) return reader.Fail("arguments", "expected an array");
  for (std::size_t i = 0; i < arguments->size(); ++i) {
    std::string argument;
    if (!reader.ReadString((*arguments)[i], json::ElementPath("arguments", i), argument)) return false;
    header.arguments.push_back(std::move(argument));
  }
  return object.Finish();
}

// A line is parsed as JSON of its own, which the JSON reader places at "line
// 1, column 15": in the file it is that line's column.
std::string InLine(std::string message) {
  constexpr std::string_view kLineOne = "at line 1, column ";
  if (const std::size_t at = message.find(kLineOne); at != std::string::npos) {
    message.replace(at, kLineOne.size(), "at column ");
  }
  return message;
}

}  // namespace

// The first line must be the header and nothing may follow an ending; each line between is one
// event, kept in the file's order. That order is what the replay goes by.
RecordingResult ParseRecording(std::string_view text) {
  // Every refusal of a line goes through here, so each starts with its line number and is held to
  // kMaxMessageBytes.
  auto refuse = [](std::size_t line, const std::string& message) {
    return RecordingError{ShortVisibleText("line " + std::to_string(line) + ": " + message, kMaxMessageBytes)};
  };
  // LoadRecordingFile has this limit already; here it covers a caller that got the text another
  // way.
  if (text.size() > kMaxRecordingBytes) {
    return RecordingError{"larger than a recording can be (" + std::to_string(kMaxRecordingBytes) + " bytes)"};
  }
  // Without this the loop would not run, and an empty text would pass as a Recording with no
  // header read.
  if (text.empty()) return RecordingError{"empty: not a recording"};
  Recording recording;
  std::size_t number = 0;
  std::size_t items = 0;  // events and the paths of their searches
  // A line end closes a line and does not begin another: "a\nb\n" is two lines, and so is "a\nb".
  while (!text.empty()) {
    ++number;
    const std::size_t end = text.find('\n');
    const bool whole = end != std::string_view::npos;
    // With no line end left, end is npos and substr takes the whole rest.
    std::string_view line = text.substr(0, end);
    text.remove_prefix(whole ? end + 1 : text.size());
    // Lets a file whose lines end in "\r\n" read like one with "\n".
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::variant<Json, json::ParseError> parsed = json::Parse(line, kMaxNesting);
    if (const auto* error = std::get_if<json::ParseError>(&parsed)) {
      // The last line of a run cut short may be only partly written.
      if (!whole && number > 1 && !recording.ending) break;
      // What comes here is no cut-off last line: a broken line that has its line end, a broken
      // header, or broken text after the ending.
      return refuse(number, InLine(error->message));
    }
    const Json& value = std::get<Json>(parsed);
    Reader reader;
    try {
      if (number == 1) {
        if (!ReadHeader(reader, value, recording.header)) return refuse(number, reader.Error());
      } else if (recording.ending) {
        // The ending is always the line just before, since the first line after it is refused.
        return refuse(number, "more after the run's end (line " + std::to_string(number - 1) + ")");
      } else if (value.is_object() && value.contains("event") && value["event"] == "end") {
        // The tests above make sure the field is there before it is compared. A value that is no
        // object falls through to ReadEvent, which refuses it.
        Ending ending;
        if (!ReadEnding(reader, value, ending)) return refuse(number, reader.Error());
        recording.ending = std::move(ending);
      } else {
        Event event;
        event.line = number;
        if (!ReadEvent(reader, value, event)) return refuse(number, reader.Error());
        // A line counts as one item and each path it lists as another: a search that found 12
        // paths adds 13. The check comes after the line is read but before it is stored, so events
        // never holds more than the limit.
        items += 1 + event.paths.size();
        if (items > kMaxRecordingItems) {
          return refuse(number, "more than " + std::to_string(kMaxRecordingItems) +
                                    " events and paths in all: larger than a recording can be");
        }
        recording.events.push_back(std::move(event));
      }
    } catch (const Json::exception& e) {
      // The reader's message is preferred because it is about a field; the library's serves when
      // the reader has noted nothing.
      return refuse(number, reader.Error().empty() ? json::LibraryMessage(e) : reader.Error());
    }
    // Not reached by a last line cut short, so lines is the last line taken in. ReplayPlatform
    // tells it as the place where the recorded run ended or was cut.
    recording.lines = number;
  }
  return recording;
}

// The shortened name is for messages only; the file is opened under path itself.
RecordingResult LoadRecordingFile(const std::string& path) {
  const std::string shown = ShortVisibleText(path, kMaxShownNameBytes);
  if (path.empty()) return RecordingError{"no recording named (an empty name)"};
  std::string text;
  if (std::optional<std::string> problem = sim::ReadBoundedFile(path, kMaxRecordingBytes, "a recording", text)) {
    return RecordingError{"cannot read " + shown + ": " + *problem};
  }
  // The Recording has strings of its own and no views into text, so text may go when this returns.
  RecordingResult result = ParseRecording(text);
  if (auto* refused = std::get_if<RecordingError>(&result)) refused->message = shown + ": " + refused->message;
  return result;
}

}  // namespace quelvar::recording
