// A HID platform that wraps another and reports everything that passes
// through it: interfaces opened and closed, their attributes, and every
// feature-report transfer with its bytes and result. It changes nothing on the
// way, so the update behaves exactly as on the wrapped platform; it works the
// same over a real backend and over the simulated mouse.
//
// Threading: the listener is called on the thread that made the call, after
// the wrapped platform returned. It must be safe to call from the window thread
// and the worker thread of an attempt.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/clock.h"
#include "device/hid_platform.h"

namespace quelvar {

struct HidEvent {
  enum class Kind {
    kEnumerated,   // the interfaces present: `paths`
    kOpened,       // path opened as interface `handle`
    kOpenFailed,   // path could not be opened (handle is 0)
    kAttributes,   // attributes read from `handle` (nothing when unreadable)
    kCollections,  // top-level collections read from `handle` (nothing when unreadable)
    kLocation,     // where `handle`'s device is plugged in (nothing when the platform cannot tell)
    kClosed,       // `handle` was closed
    kSetFeature,   // report sent on `handle`, with its result
    kGetFeature,   // report read on `handle`, with its result
  };

  Kind kind = Kind::kOpened;
  Milliseconds time{0};  // the clock's Now() when the call returned
  std::uint64_t handle = 0;  // numbers the interfaces opened through this platform, from 1
  std::string path;
  std::span<const std::string> paths;       // kEnumerated; valid during the call only
  std::optional<HidAttributes> attributes;  // kAttributes
  std::optional<std::vector<HidUsage>> collections;  // kCollections
  std::optional<std::string> location;               // kLocation
  // kSetFeature: the bytes sent. kGetFeature: the buffer after the read (what
  // the device returned when result is kSuccess). Valid during the call only.
  std::span<const std::uint8_t> report;
  ErrorCode result = error::kSuccess;  // kSetFeature, kGetFeature
};

class TracingPlatform final : public HidPlatform {
 public:
  using Listener = std::function<void(const HidEvent&)>;

  // inner and clock must outlive this platform and every interface it opened.
  TracingPlatform(HidPlatform& inner, const Clock& clock, Listener listener);

  std::vector<std::string> Enumerate() override;
  std::unique_ptr<HidInterface> Open(const std::string& path) override;

 private:
  class Interface;

  HidPlatform& inner_;
  const Clock& clock_;
  const Listener listener_;
  std::atomic<std::uint64_t> lastHandle_{0};
};

// A HidEvent kept after the call: the same fields, the report's bytes copied.
struct RecordedHidEvent {
  HidEvent::Kind kind = HidEvent::Kind::kOpened;
  Milliseconds time{0};
  std::uint64_t handle = 0;
  std::string path;
  std::vector<std::string> paths;
  std::optional<HidAttributes> attributes;
  std::optional<std::vector<HidUsage>> collections;
  std::optional<std::string> location;
  std::vector<std::uint8_t> report;
  ErrorCode result = error::kSuccess;

  bool IsTransfer() const { return kind == HidEvent::Kind::kSetFeature || kind == HidEvent::Kind::kGetFeature; }
};

// Keeps every event a TracingPlatform reports: Record is its listener. Safe to
// call from several threads.
class HidEventLog {
 public:
  void Record(const HidEvent& event);

  std::vector<RecordedHidEvent> Events() const;
  // The feature-report transfers only, in order.
  std::vector<RecordedHidEvent> Transfers() const;

 private:
  mutable std::mutex mutex_;
  std::vector<RecordedHidEvent> events_;
};

}  // namespace quelvar
