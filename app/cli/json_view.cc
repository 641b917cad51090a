/*
 * Turns what a run reports into JSON, one object per line, flushed as it is written. Event()
 * starts each object, Result() adds the fields results share, and Write() sends it out. JsonView
 * also remembers the last status text, progress position, attempt result and up-to-date version
 * under its mutex, because Finish() builds the closing object from the remembered texts and
 * versions. SetStatusText(), ShowUpToDate() and AttemptEnded() therefore have to come before
 * Finish() to show in it. The functions in namespace json keep no state and take no lock.
 */
#include "app/cli/json_view.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "device/device_link.h"
#include "image/block_buffer.h"
#include "image/sha256.h"
#include "update/updater.h"

namespace quelvar::cli {
namespace {

// Fields keep the order they are written in: "format" and "event" first.
using Object = nlohmann::ordered_json;

Object Event(const char* event) {
  Object object;
  object["format"] = kJsonFormat;
  object["event"] = event;
  return object;
}

// An indent of -1 gives the compact form, and line breaks inside texts are escaped, so an object
// can't spread over several lines.
std::string Line(const Object& object) {
  // Texts the program did not make itself (paths, scenario descriptions) may
  // hold bytes that are not UTF-8; they are replaced rather than refused.
  return object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + '\n';
}

void Write(std::ostream& out, const Object& object) {
  out << Line(object);
  out.flush();
}

// The fields every result starts with.
Object Result(long long exitStatus, bool changed) {
  Object object = Event("result");
  object["exit_status"] = exitStatus;
  // Derived from the status, so the two can't disagree: 0 gives true, 1 or 2 gives false.
  object["succeeded"] = exitStatus == 0;
  object["changed"] = changed;
  return object;
}

// A missing text becomes null, so the field itself is still there for readers.
Object OptionalText(const std::optional<std::string>& text) { return text ? Object(*text) : Object(nullptr); }

// One interface of --list.
Object MouseObject(const ListedMouse& mouse, std::uint16_t imageVersion) {
  Object object = Event("mouse");
  object["mode"] = ModeName(mouse.mode);
  object["version"] = mouse.version;
  object["location"] = OptionalText(mouse.location);
  object["path"] = mouse.path;
  object["openable"] = mouse.openable;
  // The problem text is passed on only for an interface that can't be opened; otherwise the field
  // is null.
  object["problem"] = mouse.openable ? Object(nullptr) : Object(mouse.problem);
  object["up_to_date"] = IsUpToDate(mouse, imageVersion);
  return object;
}

std::optional<std::string> Version(const std::optional<std::uint16_t>& deviceVersion) {
  if (!deviceVersion) return std::nullopt;
  return FormatVersion(*deviceVersion);
}

}  // namespace

void JsonView::SetStatusText(const std::string& text) {
  std::lock_guard lock(mutex_);
  StatusLocked(text);
}

// The caller must hold mutex_, which is not recursive; this is why ShowUpToDate() calls this and
// not SetStatusText(). A repeated text prints nothing, but clearing is remembered: "A", "A", "",
// "A" prints two objects.
void JsonView::StatusLocked(const std::string& text) {
  if (text == status_) return;
  status_ = text;
  if (text.empty()) return;  // a cleared status line shows nothing
  Object object = Event("status");
  object["text"] = text;
  Write(out_, object);
}

void JsonView::ShowUpToDate(const std::string& line, const std::string& version) {
  std::lock_guard lock(mutex_);
  StatusLocked(line);
  // Prints nothing itself; Finish() uses it as version_before when no attempt result was kept.
  upToDateVersion_ = version;
}

void JsonView::AttemptEnded(const AttemptResult& result) {
  std::lock_guard lock(mutex_);
  result_ = result;
}

void JsonView::SetUpdateButtonEnabled(bool) {}

void JsonView::SetProgress(int position) {
  std::lock_guard lock(mutex_);
  // position_ starts out empty, so the first call prints even for position 0.
  if (position_ == position) return;
  position_ = position;
  Object object = Event("progress");
  object["position"] = position;
  // Only percent is limited: position 120 is written as 120 with percent 100, and -5 with percent
  // 0.
  object["percent"] = std::clamp(position, 0, 100);
  Write(out_, object);
}

void JsonView::PrintMouse(const std::string& text) {
  std::lock_guard lock(mutex_);
  Object object = Event("simulated_mouse");
  object["text"] = text;
  Write(out_, object);
}

void JsonView::PrintTrace(const std::string& line) {
  std::lock_guard lock(mutex_);
  Object object = Event("trace");
  object["text"] = line;
  Write(out_, object);
}

void JsonView::PrintNotice(const std::string& line) {
  std::lock_guard lock(mutex_);
  Object object = Event("notice");
  object["text"] = line;
  Write(out_, object);
}

void JsonView::Finish(const RunEnding& ending) {
  std::lock_guard lock(mutex_);
  Object object = Result(ending.exitStatus, ending.changed);
  // Each update of --all gives its own result; the run's one "result" ends the output.
  if (ending.oneOfSeveral) object["event"] = "mouse_result";
  // Left out when unknown, unlike the mouse object, where it is null.
  if (ending.location) object["location"] = *ending.location;
  // An empty string when no status was set or the last one was cleared.
  object["status"] = status_;
  // An attempt's versions, or the one --if-older found up to date.
  object["version_before"] = OptionalText(result_ ? Version(result_->versionBefore) : upToDateVersion_);
  // Without an attempt this is null, even for a mouse found up to date.
  object["version_after"] = OptionalText(result_ ? Version(result_->versionAfter) : std::nullopt);
  // Three cases: no field when the version was not checked, null when the check gave no answer,
  // otherwise true or false.
  if (ending.versionChecked) object["up_to_date"] = ending.upToDate ? Object(*ending.upToDate) : Object(nullptr);
  if (ending.error) object["error"] = *ending.error;
  Write(out_, object);
}

std::string JsonView::Status() const {
  std::lock_guard lock(mutex_);
  return status_;
}

std::optional<AttemptResult> JsonView::EndOfAttempt() const {
  std::lock_guard lock(mutex_);
  return result_;
}

namespace json {

// Returns the line without writing it, so it can be made ahead of time. "changed" is fixed to
// false, so this suits only runs that wrote nothing to a mouse. kOther gets no fields of its own.
std::string ErrorResultLine(RunKind kind, long long exitStatus, const std::string& message) {
  Object object = Result(exitStatus, false);
  if (kind == RunKind::kUpdate) {
    object["status"] = nullptr;
    object["version_before"] = nullptr;
    object["version_after"] = nullptr;
  } else if (kind == RunKind::kList) {
    object["mice"] = 0;
  }
  object["error"] = message;
  return Line(object);
}

void PrintError(std::ostream& out, RunKind kind, int exitStatus, const std::string& message) {
  out << ErrorResultLine(kind, exitStatus, message);
  out.flush();
}

void PrintList(std::ostream& out, const std::vector<ListedMouse>& mice, std::uint16_t imageVersion, int exitStatus) {
  // The mice come first, so the result with their count stays the last line; an empty list prints
  // just that result.
  for (const ListedMouse& mouse : mice) Write(out, MouseObject(mouse, imageVersion));
  Object result = Result(exitStatus, false);
  result["mice"] = mice.size();
  Write(out, result);
}

void PrintSeveralMice(std::ostream& out, const std::vector<ListedMouse>& mice, std::uint16_t imageVersion,
                      int exitStatus, const std::string& message) {
  for (const ListedMouse& mouse : mice) Write(out, MouseObject(mouse, imageVersion));
  Object result = Result(exitStatus, false);
  // The same null fields as an update's error result, so a reader finds them whichever way the run
  // failed.
  result["status"] = nullptr;
  result["version_before"] = nullptr;
  result["version_after"] = nullptr;
  result["mice"] = mice.size();
  result["error"] = message;
  Write(out, result);
}

void PrintAllResult(std::ostream& out, int exitStatus, bool changed, std::size_t mice,
                    const std::vector<std::string>& failed) {
  Object result = Result(exitStatus, changed);
  result["mice"] = mice;
  result["failed"] = failed;
  Write(out, result);
}

void PrintVersion(std::ostream& out, const char* programVersion, std::uint16_t imageVersion,
                  std::optional<std::span<const std::uint8_t>> image) {
  Object object = Event("version");
  object["program_version"] = programVersion;
  if (image) {
    object["image_bytes"] = image->size();
    // Rounds up as VersionText() does, so a partly filled last block counts as one.
    object["image_blocks"] = (image->size() + kBlockSize - 1) / kBlockSize;
    object["image_sha256"] = HexDigest(Sha256(*image));
  } else {
    // Null rather than 0, which tells a missing image from an empty one.
    object["image_bytes"] = nullptr;
    object["image_blocks"] = nullptr;
    object["image_sha256"] = nullptr;
  }
  // Comes from its own parameter, so it is given even when there is no image.
  object["image_version"] = FormatVersion(DecimalVersion(imageVersion));
  Write(out, object);
  // The exit status is 0 with or without an image.
  Write(out, Result(0, false));
}

void PrintHelp(std::ostream& out, const std::string& text) {
  Object object = Event("help");
  object["text"] = text;
  Write(out, object);
  Write(out, Result(0, false));
}

}  // namespace json
}  // namespace quelvar::cli
