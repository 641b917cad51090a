/*
 * Wraps another HidPlatform and reports its calls to a listener, passing results on unchanged.
 * Open wraps the interface it gets in an Interface, whose queries and transfers run through
 * Report: call the inner interface, stamp the time, notify, return. Events of one opened interface
 * share a handle number, which ties them together even when a path is opened again. HidEventLog is
 * a store for such events, with a mutex around its list.
 */
#include "device/tracing_platform.h"

#include <utility>

namespace quelvar {

class TracingPlatform::Interface final : public HidInterface {
 public:
  Interface(std::unique_ptr<HidInterface> inner, const TracingPlatform& owner, std::uint64_t handle,
            std::string path)
      : inner_(std::move(inner)), owner_(owner), handle_(handle), path_(std::move(path)) {}

  ~Interface() override {
    // Closes the inner interface first, so the event is stamped and sent after the close; left to
    // the member destructors, that would happen only after this body.
    inner_.reset();
    HidEvent event = MakeEvent(HidEvent::Kind::kClosed);
    owner_.listener_(event);
  }

  std::optional<HidAttributes> Attributes() override {
    return Report(HidEvent::Kind::kAttributes, [&](HidEvent& event) { event.attributes = inner_->Attributes(); })
        .attributes;
  }

  std::optional<std::vector<HidUsage>> TopLevelCollections() override {
    return Report(HidEvent::Kind::kCollections,
                  [&](HidEvent& event) { event.collections = inner_->TopLevelCollections(); })
        .collections;
  }

  std::optional<std::string> Location() override {
    return Report(HidEvent::Kind::kLocation, [&](HidEvent& event) { event.location = inner_->Location(); }).location;
  }

  ErrorCode SetFeature(std::span<const std::uint8_t> report) override {
    return Report(HidEvent::Kind::kSetFeature, [&](HidEvent& event) {
             event.result = inner_->SetFeature(report);
             event.report = report;
           }).result;
  }

  ErrorCode GetFeature(std::span<std::uint8_t> report) override {
    return Report(HidEvent::Kind::kGetFeature, [&](HidEvent& event) {
             // The report is attached after the call, so the listener sees the bytes the transfer
             // left in the buffer.
             event.result = inner_->GetFeature(report);
             event.report = report;
           }).result;
  }

 private:
  HidEvent MakeEvent(HidEvent::Kind kind) const {
    HidEvent event;
    event.kind = kind;
    event.time = owner_.clock_.Now();
    event.handle = handle_;
    event.path = path_;
    return event;
  }

  // One call to the interface beneath: call fills in what it returned, and
  // the listener hears of it stamped with the time it returned.
  template <typename Call>
  HidEvent Report(HidEvent::Kind kind, Call&& call) {
    HidEvent event = MakeEvent(kind);
    call(event);
    // Replaces the time set by MakeEvent, which was taken before the call. The listener runs on
    // the calling thread before the result is returned, so a slow listener delays the caller.
    event.time = owner_.clock_.Now();
    owner_.listener_(event);
    return event;
  }

  std::unique_ptr<HidInterface> inner_;
  // A reference, also used by the destructor, so the TracingPlatform must outlive the interfaces
  // it opened.
  const TracingPlatform& owner_;
  const std::uint64_t handle_;
  const std::string path_;
};

// An empty listener is replaced by one that does nothing, so the places that notify need no test.
// inner and clock are kept by reference and must outlive this object.
TracingPlatform::TracingPlatform(HidPlatform& inner, const Clock& clock, Listener listener)
    : inner_(inner), clock_(clock), listener_(listener ? std::move(listener) : [](const HidEvent&) {}) {}

std::vector<std::string> TracingPlatform::Enumerate() {
  std::vector<std::string> paths = inner_.Enumerate();
  HidEvent event;
  event.kind = HidEvent::Kind::kEnumerated;
  event.time = clock_.Now();
  event.paths = paths;
  listener_(event);
  return paths;
}

std::unique_ptr<HidInterface> TracingPlatform::Open(const std::string& path) {
  std::unique_ptr<HidInterface> opened = inner_.Open(path);
  HidEvent event;
  event.time = clock_.Now();
  event.path = path;
  if (!opened) {
    event.kind = HidEvent::Kind::kOpenFailed;
    listener_(event);
    return nullptr;
  }
  event.kind = HidEvent::Kind::kOpened;
  // Counted up only after a successful open, so failed opens use no number and their events carry
  // none from here.
  event.handle = ++lastHandle_;
  listener_(event);
  return std::make_unique<Interface>(std::move(opened), *this, event.handle, path);
}

void HidEventLog::Record(const HidEvent& event) {
  // Copies the paths and report bytes into vectors of its own, so the record does not depend on
  // the caller's buffers. This happens before the lock, which then covers only the append.
  RecordedHidEvent recorded{event.kind,
                            event.time,
                            event.handle,
                            event.path,
                            std::vector<std::string>(event.paths.begin(), event.paths.end()),
                            event.attributes,
                            event.collections,
                            event.location,
                            std::vector<std::uint8_t>(event.report.begin(), event.report.end()),
                            event.result};
  std::lock_guard lock(mutex_);
  events_.push_back(std::move(recorded));
}

std::vector<RecordedHidEvent> HidEventLog::Events() const {
  // The copy is made under the lock, so the caller can go through it while other threads keep
  // recording.
  std::lock_guard lock(mutex_);
  return events_;
}

std::vector<RecordedHidEvent> HidEventLog::Transfers() const {
  std::lock_guard lock(mutex_);
  std::vector<RecordedHidEvent> transfers;
  for (const RecordedHidEvent& event : events_) {
    if (event.IsTransfer()) transfers.push_back(event);
  }
  return transfers;
}

}  // namespace quelvar
