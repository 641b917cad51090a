// A field recording: every HID event of one quelvar-flash run, as the run's
// platform saw it, kept in a file a user can send to support and a test can
// replay on virtual time (replay_platform.h). The file is JSON Lines: a header
// line, one line per event as it happened, and an end line once the run
// ended; docs/recordings.md describes each field.
//
// A report is kept in full, its trailing zero bytes left out, unless what is
// left is longer than kMaxFullReportBytes: then only its first
// kReportHeadBytes and the SHA-256 of the whole report are kept. The firmware
// image's blocks travel in such reports, so a complete update stays far under
// 1 MB and holds no copy of the image; every reply, and every request that is
// only a command, is kept whole.
//
// Threading: plain data and functions of their arguments.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/clock.h"
#include "device/hid_platform.h"
#include "device/tracing_platform.h"
#include "image/sha256.h"

namespace quelvar::recording {

// The version of the format this program writes and reads.
inline constexpr int kFormat = 1;
// A longer file is refused unread: a complete update takes about 70 KB.
inline constexpr std::size_t kMaxRecordingBytes = 4 * 1024 * 1024;
// Events and the paths of their searches, in all: a complete update has
// about 1,100. Bounds what a file read whole takes in memory (tens of MB),
// however small its lines are.
inline constexpr std::size_t kMaxRecordingItems = 100'000;
// The longest report this program sends or reads is 1,041 bytes.
inline constexpr std::size_t kMaxReportBytes = 4096;
inline constexpr std::size_t kMaxFullReportBytes = 64;
inline constexpr std::size_t kReportHeadBytes = 16;

struct Header {
  int format = kFormat;
  std::string program;         // "quelvar-flash"
  std::string programVersion;  // "1.0.3.0"
  std::string imageSha256;     // the embedded image's digest, 64 hex digits
  std::string platform;        // "linux-hidraw", "windows-hid", "simulated"
  // The options of the recorded run that choose what it does (--device X,
  // --all, --if-older); the replay runs with them.
  std::vector<std::string> arguments;
};

// A report as the file keeps it: whole (bytes, trailing zeros left out), or
// its head and digest.
struct KeptReport {
  std::size_t length = 0;
  std::vector<std::uint8_t> bytes;     // whole: the first bytes, the rest zero
  std::optional<Sha256Digest> digest;  // set: bytes holds the head only

  bool Matches(std::span<const std::uint8_t> report) const;
  // The whole report, zero-filled past its bytes. Meaningless for a digest.
  std::vector<std::uint8_t> Whole() const;
  // 0 when the report is empty.
  std::uint8_t ReportId() const { return bytes.empty() ? 0 : bytes[0]; }
};

// A request as the file keeps it (a digest when long); a reply (whole) is
// always kept whole.
KeptReport Keep(std::span<const std::uint8_t> report, bool whole = false);

struct Event {
  HidEvent::Kind kind = HidEvent::Kind::kEnumerated;
  Milliseconds time{0};
  std::uint64_t handle = 0;
  std::string path;                                  // kOpened, kOpenFailed
  std::vector<std::string> paths;                    // kEnumerated
  std::optional<HidAttributes> attributes;           // kAttributes
  std::optional<std::vector<HidUsage>> collections;  // kCollections
  std::optional<std::string> location;               // kLocation
  KeptReport report;                                 // kSetFeature, kGetFeature
  ErrorCode result = error::kSuccess;                // kSetFeature, kGetFeature
  std::size_t line = 0;  // where it stands in the file, from 1; 0 when made, not read
};

// How the recorded run ended.
struct Ending {
  int exitStatus = 0;
  std::string status;  // the attempt's last status line
};

struct Recording {
  Header header;
  std::vector<Event> events;
  std::optional<Ending> ending;  // nothing: the run was cut short
  std::size_t lines = 0;
};

// An event of a TracingPlatform as the file keeps it.
Event FromTrace(const HidEvent& traced);

// The lines of the file, without their line end.
std::string HeaderLine(const Header& header);
std::string EventLine(const Event& event);
std::string EndingLine(const Ending& ending);

// The event in words, for the message that tells where a replay parted from
// its recording: "set feature report 0xA0 on interface 3 (1041 bytes,
// command 0x06)".
std::string Describe(const Event& event);

}  // namespace quelvar::recording
