/*
 * Turns traced HID calls into events and writes each as one line of JSON. FromTrace copies a call
 * and has Keep shorten its report; KeptReport's methods later compare or expand that short form.
 * The line functions fill an ordered JSON object, so keys appear in the order they are assigned,
 * and Dump makes the text. Describe words the same event for people instead.
 */
#include "recording/recording.h"

#include <algorithm>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "protocol/report_layout.h"

namespace quelvar::recording {
namespace {

using Json = nlohmann::ordered_json;

// The longest result, such as 0xFFFF, is six characters and a terminator, which fits the eight.
std::string HexWord(std::uint16_t value) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%04X", value);
  return text;
}

std::string HexByte(std::uint8_t value) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%02X", value);
  return text;
}

std::string HexBytes(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(bytes.size() * 2);
  for (const std::uint8_t byte : bytes) {
    // High half first, always two digits a byte, so 0x05 gives 05 and the text is twice as long as
    // the data.
    text += kDigits[byte >> 4];
    text += kDigits[byte & 0x0F];
  }
  return text;
}

// These names are part of the file format: the reader has to accept the same words, so renaming
// one changes what a recording says.
const char* EventName(HidEvent::Kind kind) {
  switch (kind) {
    case HidEvent::Kind::kEnumerated: return "enumerate";
    case HidEvent::Kind::kOpened: return "open";
    case HidEvent::Kind::kOpenFailed: return "open-failed";
    case HidEvent::Kind::kAttributes: return "attributes";
    case HidEvent::Kind::kCollections: return "collections";
    case HidEvent::Kind::kLocation: return "location";
    case HidEvent::Kind::kClosed: return "close";
    case HidEvent::Kind::kSetFeature: return "set";
    case HidEvent::Kind::kGetFeature: return "get";
  }
  return "?";
}

// Text from the machine (a path) may hold bytes that are not UTF-8: they
// are written as U+FFFD rather than stopping the recording.
std::string Dump(const Json& json) { return json.dump(-1, ' ', false, Json::error_handler_t::replace); }

}  // namespace

// Trailing zeros are dropped because length is enough to restore them: a 1041-byte request whose
// last nonzero byte is at offset 2 keeps three bytes. An all-zero report keeps none. With whole
// set, no digest is ever made, however long the report.
KeptReport Keep(std::span<const std::uint8_t> report, bool whole) {
  KeptReport kept;
  kept.length = report.size();
  std::size_t used = report.size();
  while (used > 0 && report[used - 1] == 0) --used;
  if (whole || used <= kMaxFullReportBytes) {
    kept.bytes.assign(report.begin(), report.begin() + static_cast<std::ptrdiff_t>(used));
  } else {
    // More than kMaxFullReportBytes are in use here, so the head stays inside the report as long
    // as kReportHeadBytes is no larger than that limit.
    kept.bytes.assign(report.begin(), report.begin() + static_cast<std::ptrdiff_t>(kReportHeadBytes));
    // The digest covers the full report, trailing zeros included, so Matches must hash the full
    // report too.
    kept.digest = Sha256(report);
  }
  return kept;
}

bool KeptReport::Matches(std::span<const std::uint8_t> report) const {
  // Checked first: the comparisons below read bytes.size() bytes of report, and Keep never stores
  // more bytes than length.
  if (report.size() != length) return false;
  // The head is compared before hashing, so a report that differs early costs no SHA-256.
  if (digest) return std::equal(bytes.begin(), bytes.end(), report.begin()) && Sha256(report) == *digest;
  if (!std::equal(bytes.begin(), bytes.end(), report.begin())) return false;
  // Keep dropped nothing but zeros, so a nonzero byte past the kept ones means a different report.
  return std::all_of(report.begin() + static_cast<std::ptrdiff_t>(bytes.size()), report.end(),
                     [](std::uint8_t byte) { return byte == 0; });
}

// With a digest, everything past the head comes back as zeros, not as the original bytes. The
// larger of the two sizes is used so that kept bytes are never cut off.
std::vector<std::uint8_t> KeptReport::Whole() const {
  std::vector<std::uint8_t> whole(bytes);
  whole.resize(std::max(length, bytes.size()), 0);
  return whole;
}

Event FromTrace(const HidEvent& traced) {
  Event event;
  event.kind = traced.kind;
  event.time = traced.time;
  event.handle = traced.handle;
  event.path = traced.path;
  event.paths.assign(traced.paths.begin(), traced.paths.end());
  event.attributes = traced.attributes;
  event.collections = traced.collections;
  event.location = traced.location;
  // Other kinds leave report and result at the defaults of Event, and EventLine does not write
  // them.
  if (traced.kind == HidEvent::Kind::kSetFeature || traced.kind == HidEvent::Kind::kGetFeature) {
    event.report = Keep(traced.report, traced.kind == HidEvent::Kind::kGetFeature);
    event.result = traced.result;
  }
  return event;
}

// The line comes back without its newline, which the caller adds. A newline inside an argument is
// escaped by the JSON writer, so it cannot split the line.
std::string HeaderLine(const Header& header) {
  Json json;
  json["format"] = header.format;
  json["program"] = header.program;
  json["program_version"] = header.programVersion;
  json["image_sha256"] = header.imageSha256;
  json["platform"] = header.platform;
  json["arguments"] = header.arguments;
  return Dump(json);
}

std::string EventLine(const Event& event) {
  Json json;
  json["t"] = event.time.count();
  json["event"] = EventName(event.kind);
  switch (event.kind) {
    case HidEvent::Kind::kEnumerated:
      json["paths"] = event.paths;
      break;
    case HidEvent::Kind::kOpened:
      json["handle"] = event.handle;
      json["path"] = event.path;
      break;
    case HidEvent::Kind::kOpenFailed:
      json["path"] = event.path;
      break;
    case HidEvent::Kind::kAttributes:
      json["handle"] = event.handle;
      if (event.attributes) {
        json["attributes"] = {{"vendor_id", HexWord(event.attributes->vendorId)},
                              {"product_id", HexWord(event.attributes->productId)},
                              {"version", HexWord(event.attributes->versionNumber)}};
      } else {
        // The key stays with a null value, so a call that gave no attributes is still recorded as
        // made.
        json["attributes"] = nullptr;
      }
      break;
    case HidEvent::Kind::kCollections:
      json["handle"] = event.handle;
      if (event.collections) {
        // Starting from an explicit array makes an empty list come out as [], distinct from the
        // null for no list; an untouched Json value would be written as null as well.
        json["collections"] = Json::array();
        for (const HidUsage& usage : *event.collections) {
          json["collections"].push_back({{"usage_page", HexWord(usage.usagePage)}, {"usage", HexWord(usage.usage)}});
        }
      } else {
        json["collections"] = nullptr;
      }
      break;
    case HidEvent::Kind::kLocation:
      json["handle"] = event.handle;
      json["location"] = event.location ? Json(*event.location) : Json(nullptr);
      break;
    case HidEvent::Kind::kClosed:
      json["handle"] = event.handle;
      break;
    case HidEvent::Kind::kSetFeature:
    case HidEvent::Kind::kGetFeature:
      json["handle"] = event.handle;
      json["length"] = event.report.length;
      // The keys tell the two forms apart: head with sha256 for a shortened report, bytes when
      // only trailing zeros are missing.
      if (event.report.digest) {
        json["head"] = HexBytes(event.report.bytes);
        json["sha256"] = HexDigest(*event.report.digest);
      } else {
        json["bytes"] = HexBytes(event.report.bytes);
      }
      json["result"] = event.result;
      break;
  }
  return Dump(json);
}

std::string EndingLine(const Ending& ending) {
  Json json;
  // This word is none of the names EventName gives, so an ending cannot pass for an event.
  json["event"] = "end";
  json["exit_status"] = ending.exitStatus;
  json["status"] = ending.status;
  return Dump(json);
}

std::string Describe(const Event& event) {
  // The leading space lets it follow a word directly: handle 3 makes "close interface 3".
  const std::string on = " interface " + std::to_string(event.handle);
  switch (event.kind) {
    case HidEvent::Kind::kEnumerated: return "enumerate the HID interfaces";
    case HidEvent::Kind::kOpened:
    case HidEvent::Kind::kOpenFailed: return "open " + event.path;
    case HidEvent::Kind::kAttributes: return "read the attributes of" + on;
    case HidEvent::Kind::kCollections: return "read the top-level collections of" + on;
    case HidEvent::Kind::kLocation: return "ask where" + on + " is plugged in";
    case HidEvent::Kind::kClosed: return "close" + on;
    case HidEvent::Kind::kSetFeature:
    case HidEvent::Kind::kGetFeature: {
      const bool set = event.kind == HidEvent::Kind::kSetFeature;
      std::string text = std::string(set ? "set" : "get") + " feature report " + HexByte(event.report.ReportId()) +
                         " on" + on + " (" + std::to_string(event.report.length) + " bytes";
      // Byte 1 is a command only in a request; in a reply it is the status. The size test is
      // needed because trailing zeros were dropped. An enter-bootloader request on handle 3 reads
      // "set feature report 0xA0 on interface 3 (1041 bytes, command 0x3A)".
      if (set && event.report.bytes.size() > report::kCommandOffset) {
        text += ", command " + HexByte(event.report.bytes[report::kCommandOffset]);
      }
      return text + ")";
    }
  }
  return "?";
}

}  // namespace quelvar::recording
