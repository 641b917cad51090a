// Feeds arbitrary bytes to the recording reader, as a file sent in by anyone
// would: it must answer with a recording or a message, never crash, throw or
// hang. Beyond that, what it answers must hold together: a refusal says where
// in words fit for a terminal, and a recording is what the writer's own lines
// of it read back into, event for event, so the reader and the writer agree
// on every field the reader lets through.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/visible_text.h"
#include "recording/recording.h"
#include "recording/recording_reader.h"

namespace {

using namespace quelvar;
using namespace quelvar::recording;

bool SameAttributes(const std::optional<HidAttributes>& a, const std::optional<HidAttributes>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || (a->vendorId == b->vendorId && a->productId == b->productId && a->versionNumber == b->versionNumber);
}

bool SameEvent(const Event& a, const Event& b) {
  return a.kind == b.kind && a.time == b.time && a.handle == b.handle && a.path == b.path && a.paths == b.paths &&
         SameAttributes(a.attributes, b.attributes) && a.collections == b.collections && a.location == b.location &&
         a.report.length == b.report.length && a.report.bytes == b.report.bytes && a.report.digest == b.report.digest &&
         a.result == b.result;
}

bool SameHeader(const Header& a, const Header& b) {
  return a.format == b.format && a.program == b.program && a.programVersion == b.programVersion &&
         a.imageSha256 == b.imageSha256 && a.platform == b.platform && a.arguments == b.arguments;
}

// What a recording read holds together: its lines are numbered as they stand
// in the file, each event's report fits its length, a reply is whole.
void CheckRecording(const Recording& recording) {
  if (recording.header.format != kFormat) __builtin_trap();
  if (recording.lines != 1 + recording.events.size() + (recording.ending ? 1 : 0)) __builtin_trap();
  for (std::size_t i = 0; i < recording.events.size(); ++i) {
    const Event& event = recording.events[i];
    if (event.line != i + 2) __builtin_trap();
    if (event.kind == HidEvent::Kind::kSetFeature || event.kind == HidEvent::Kind::kGetFeature) {
      if (event.report.length < 1 || event.report.length > kMaxReportBytes) __builtin_trap();
      if (event.report.bytes.empty() || event.report.bytes.size() > event.report.length) __builtin_trap();
      if (event.kind == HidEvent::Kind::kGetFeature && event.report.digest) __builtin_trap();
      if (event.report.Whole().size() != event.report.length) __builtin_trap();
    }
    // Every event can be told in words (a replay's difference message).
    if (Describe(event).empty()) __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const RecordingResult result = ParseRecording(text);
  if (const auto* error = std::get_if<RecordingError>(&result)) {
    // A refusal says why and where, and nothing from the file reaches a
    // terminal raw.
    const std::string& message = error->message;
    if (message.empty() || message.size() > 400 || VisibleText(message) != message) __builtin_trap();
    if (!message.starts_with("line ") && message != "empty: not a recording" &&
        !message.starts_with("larger than a recording can be")) {
      __builtin_trap();
    }
    return 0;
  }
  const Recording& recording = std::get<Recording>(result);
  CheckRecording(recording);

  // The writer's lines of what was read read back into the same recording.
  std::string written = HeaderLine(recording.header) + "\n";
  for (const Event& event : recording.events) written += EventLine(event) + "\n";
  if (recording.ending) written += EndingLine(*recording.ending) + "\n";
  const RecordingResult again = ParseRecording(written);
  if (!std::holds_alternative<Recording>(again)) __builtin_trap();
  const Recording& reread = std::get<Recording>(again);
  if (!SameHeader(reread.header, recording.header)) __builtin_trap();
  if (reread.events.size() != recording.events.size()) __builtin_trap();
  for (std::size_t i = 0; i < recording.events.size(); ++i) {
    if (!SameEvent(reread.events[i], recording.events[i])) __builtin_trap();
  }
  if (reread.ending.has_value() != recording.ending.has_value()) __builtin_trap();
  if (recording.ending && (reread.ending->exitStatus != recording.ending->exitStatus ||
                           reread.ending->status != recording.ending->status)) {
    __builtin_trap();
  }
  return 0;
}
