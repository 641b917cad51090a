/*
 * Plays a recorded run back to a program that must ask for the same things in the same order. Each
 * call, on the platform or on an Interface, makes an Event of what is asked and passes it to Next,
 * which compares it with the next recorded event and, if they agree, returns that one for its
 * answer. At the first disagreement Next notes it in words and gives null from then on. All
 * interfaces share the position and the difference under one mutex. Conclude belongs after the run
 * and checks that the recording is used up and ended alike.
 */
#include "recording/replay_platform.h"

#include <algorithm>
#include <cstddef>
#include <cstdio>

namespace quelvar::recording {
namespace {

// Compares what the program chose and leaves out what it was answered and when. bytes matters for
// kSetFeature alone: asked holds only the head of that report.
bool SameRequest(const Event& asked, std::span<const std::uint8_t> bytes, const Event& recorded) {
  switch (asked.kind) {
    case HidEvent::Kind::kOpened:
      // Whether it opened is the recording's answer, not part of the request.
      return (recorded.kind == HidEvent::Kind::kOpened || recorded.kind == HidEvent::Kind::kOpenFailed) &&
             recorded.path == asked.path;
    case HidEvent::Kind::kEnumerated:
      return recorded.kind == asked.kind;
    case HidEvent::Kind::kSetFeature:
      return recorded.kind == asked.kind && recorded.handle == asked.handle && recorded.report.Matches(bytes);
    // The rest of the buffer is not compared: past the first byte the recording holds the reply,
    // not what was asked.
    case HidEvent::Kind::kGetFeature:
      return recorded.kind == asked.kind && recorded.handle == asked.handle &&
             recorded.report.length == asked.report.length && recorded.report.ReportId() == asked.report.ReportId();
    default:
      return recorded.kind == asked.kind && recorded.handle == asked.handle;
  }
}

std::string HexByte(std::uint8_t value) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%02X", value);
  return text;
}

// What sets two requests for the same report apart, when it is their bytes.
std::string BytesDetail(std::span<const std::uint8_t> bytes, const Event& recorded) {
  // Different lengths need no detail, as Describe tells them. Equal ones also keep std::mismatch
  // inside bytes, since kept is never longer than the recorded report.
  if (recorded.report.length != bytes.size()) return "";
  // A digest keeps the head: what differs there is told as of a whole report.
  const std::vector<std::uint8_t> kept =
      recorded.report.digest ? recorded.report.bytes : recorded.report.Whole();
  // With 06 01 02 recorded and 06 01 05 asked, differs stands at offset 2, told as recorded 0x02,
  // now 0x05.
  const auto differs = std::mismatch(kept.begin(), kept.end(), bytes.begin()).first;
  const std::size_t offset = static_cast<std::size_t>(differs - kept.begin());
  if (offset < kept.size()) {
    return "; their bytes differ first at offset " + std::to_string(offset) + " (recorded " + HexByte(kept[offset]) +
           ", now " + HexByte(bytes[offset]) + ")";
  }
  if (recorded.report.digest) {
    return "; their bytes differ after the first " + std::to_string(kept.size()) +
           " (the recording keeps a digest of the rest)";
  }
  return "";
}

}  // namespace

// An open interface of the replay, known by its recorded handle. Its ReplayPlatform must outlive
// it, because even the destructor calls Next.
class ReplayPlatform::Interface final : public HidInterface {
 public:
  Interface(ReplayPlatform& owner, std::uint64_t handle) : owner_(owner), handle_(handle) {}

  // Closing is a request too: the program must close where the recorded run did, or the replay
  // parts here. The answer is not needed, and a difference stays with the owner.
  ~Interface() override { owner_.Next(Asked(HidEvent::Kind::kClosed)); }

  std::optional<HidAttributes> Attributes() override {
    const Event* recorded = owner_.Next(Asked(HidEvent::Kind::kAttributes));
    return recorded ? recorded->attributes : std::nullopt;
  }

  std::optional<std::vector<HidUsage>> TopLevelCollections() override {
    const Event* recorded = owner_.Next(Asked(HidEvent::Kind::kCollections));
    return recorded ? recorded->collections : std::nullopt;
  }

  std::optional<std::string> Location() override {
    const Event* recorded = owner_.Next(Asked(HidEvent::Kind::kLocation));
    return recorded ? recorded->location : std::nullopt;
  }

  ErrorCode SetFeature(std::span<const std::uint8_t> report) override {
    // The request is matched on its bytes; its head is enough to word it.
    Event asked = Asked(HidEvent::Kind::kSetFeature);
    // The full length, though only the head is copied: SameRequest and Describe go by it.
    asked.report.length = report.size();
    asked.report.bytes.assign(report.begin(), report.begin() + static_cast<std::ptrdiff_t>(
                                                                   std::min(report.size(), kReportHeadBytes)));
    const Event* recorded = owner_.Next(asked, report);
    // After a parting the program sees a device that is gone, and can end its run by its usual
    // path.
    return recorded ? recorded->result : error::kDeviceNotConnected;
  }

  ErrorCode GetFeature(std::span<std::uint8_t> report) override {
    Event asked = Asked(HidEvent::Kind::kGetFeature);
    asked.report.length = report.size();
    // Taken before the reply overwrites the buffer: on entry the first byte is the report ID asked
    // for.
    if (!report.empty()) asked.report.bytes = {report[0]};
    const Event* recorded = owner_.Next(asked);
    if (!recorded) return error::kDeviceNotConnected;
    const std::vector<std::uint8_t> reply = recorded->report.Whole();
    // Copied even when the recorded result is a failure, so the program finds what the recording
    // kept.
    std::copy_n(reply.begin(), std::min(reply.size(), report.size()), report.begin());
    return recorded->result;
  }

 private:
  Event Asked(HidEvent::Kind kind) const {
    Event asked;
    asked.kind = kind;
    asked.handle = handle_;
    return asked;
  }

  ReplayPlatform& owner_;
  const std::uint64_t handle_;
};

std::vector<std::string> ReplayPlatform::Enumerate() {
  Event asked;
  asked.kind = HidEvent::Kind::kEnumerated;
  const Event* recorded = Next(asked);
  return recorded ? recorded->paths : std::vector<std::string>{};
}

std::unique_ptr<HidInterface> ReplayPlatform::Open(const std::string& path) {
  Event asked;
  asked.kind = HidEvent::Kind::kOpened;
  asked.path = path;
  const Event* recorded = Next(asked);
  // A recorded kOpenFailed is a match and moves the replay on. The program gets null for it as for
  // a parting; only Difference tells the two apart.
  if (!recorded || recorded->kind != HidEvent::Kind::kOpened) return nullptr;
  return std::make_unique<Interface>(*this, recorded->handle);
}

// The pointer returned leads into recording_.events and is used after the lock is released, so
// that list must not change during a replay.
const Event* ReplayPlatform::Next(const Event& asked, std::span<const std::uint8_t> bytes) {
  std::lock_guard lock(mutex_);
  // The first difference is kept; any later one could be a mere result of it.
  if (difference_) return nullptr;
  // Worded only once the run and the recording part.
  auto request = [&asked] { return "the program asked to " + Describe(asked); };
  if (next_ == recording_.events.size()) {
    difference_ = request() + ", but the recorded run " +
                  (recording_.ending ? "ended there (line " + std::to_string(recording_.lines) + ")"
                                     : "was cut short there (after line " + std::to_string(recording_.lines) + ")");
    return nullptr;
  }
  const Event& recorded = recording_.events[next_];
  if (!SameRequest(asked, bytes, recorded)) {
    std::string detail;
    // Bytes are worth comparing only for the same kind and handle; otherwise the two descriptions
    // tell enough.
    if (asked.kind == HidEvent::Kind::kSetFeature && recorded.kind == asked.kind && recorded.handle == asked.handle) {
      detail = BytesDetail(bytes, recorded);
    }
    difference_ = request() + ", but line " + std::to_string(recorded.line) + " of the recording has: " +
                  Describe(recorded) + detail;
    return nullptr;
  }
  // Moves on only after a match, so a parting leaves the position at the event that did not fit.
  ++next_;
  return &recorded;
}

std::optional<std::string> ReplayPlatform::Difference() const {
  std::lock_guard lock(mutex_);
  return difference_;
}

// Nothing means that the run matched to its last status. The order of the checks picks the
// earliest cause: a program that stopped too soon is told by the event it left, not by its status.
// A recording without an ending never counts as matched.
std::optional<std::string> ReplayPlatform::Conclude(int exitStatus, const std::string& status) const {
  std::lock_guard lock(mutex_);
  if (difference_) return difference_;
  if (next_ < recording_.events.size()) {
    const Event& left = recording_.events[next_];
    return "the program's run ended, but line " + std::to_string(left.line) + " of the recording goes on: " +
           Describe(left);
  }
  if (!recording_.ending) {
    return "the recorded run was cut short (after line " + std::to_string(recording_.lines) +
           "): it holds no ending to compare with";
  }
  const Ending& ending = *recording_.ending;
  if (ending.status != status || ending.exitStatus != exitStatus) {
    return "the run ended with \"" + status + "\" (exit status " + std::to_string(exitStatus) +
           "), the recorded run with \"" + ending.status + "\" (exit status " + std::to_string(ending.exitStatus) + ")";
  }
  return std::nullopt;
}

}  // namespace quelvar::recording
