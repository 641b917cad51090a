/*
 * Puts calls and state changes into one ordered list of strings. RecordingView, LoggingClock and
 * LoggingPlatform turn each call they log into an event text and pass it to EventLog::Record(),
 * which first looks at the two probes and so places a state change ahead of the event that
 * revealed it. The view's readers work the other way, picking events by prefix and parsing the
 * rest. The wrappers hold references to the log, which must outlive them.
 */
#include "tests/support/event_log.h"

#include <cstdio>
#include <utility>

namespace quelvar::test {

std::string Status(std::string_view text) { return "status: " + std::string(text); }
std::string Progress(int position) { return "progress " + std::to_string(position); }
std::string Button(bool enabled) { return enabled ? "button on" : "button off"; }
std::string Pause(Milliseconds duration) { return "pause " + std::to_string(duration.count()); }

std::string Sent(std::uint8_t command) {
  char text[16];
  // Two upper-case hex digits, zero-padded: command 10 gives "send 0x0A", which fits the buffer
  // with room to spare.
  std::snprintf(text, sizeof text, "send 0x%02X", static_cast<unsigned>(command));
  return text;
}

void EventLog::Record(std::string event) {
  std::lock_guard lock(mutex_);
  LookAtProbes();
  events_.push_back(std::move(event));
}

void EventLog::WatchBusy(std::function<bool()> busy) {
  std::lock_guard lock(mutex_);
  busy_ = std::move(busy);
}

void EventLog::WatchDevice(std::function<bool()> open) {
  std::lock_guard lock(mutex_);
  device_ = std::move(open);
}

void EventLog::Settle() {
  std::lock_guard lock(mutex_);
  LookAtProbes();
}

// Runs the probes while the mutex is held, and that mutex is not recursive, so a probe must not
// call back into the log. A state that changes and changes back between two looks leaves no event.
void EventLog::LookAtProbes() {
  // The busy flag first: when a handle closes (LoggingPlatform), a flag
  // cleared before it shows before "device closed".
  if (busy_ && busy_() != busySeen_) {
    // The probe differed from the last seen state, so flipping that state gives the new one
    // without asking the probe again.
    busySeen_ = !busySeen_;
    events_.push_back(busySeen_ ? kBusyOn : kBusyOff);
  }
  if (device_ && device_() != deviceSeen_) {
    deviceSeen_ = !deviceSeen_;
    events_.push_back(deviceSeen_ ? kDeviceOpen : kDeviceClosed);
  }
}

std::vector<std::string> EventLog::Events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

void EventLog::Clear() {
  std::lock_guard lock(mutex_);
  events_.clear();
}

// own_ is declared before log_ and therefore initialised first, which lets log_ point into it.
// With a log passed in, own_ stays null and the caller keeps ownership.
RecordingView::RecordingView(EventLog* log)
    : own_(log == nullptr ? std::make_unique<EventLog>() : nullptr), log_(log == nullptr ? own_.get() : log) {}

void RecordingView::SetStatusText(const std::string& text) { log_->Record(Status(text)); }
void RecordingView::SetUpdateButtonEnabled(bool enabled) { log_->Record(Button(enabled)); }
// The qualifier is needed because the member Progress() hides the free function of that name.
void RecordingView::SetProgress(int position) { log_->Record(test::Progress(position)); }
void RecordingView::AttemptEnded(const AttemptResult& result) { kept_.AttemptEnded(result); }

namespace {

// The events of the log that start with prefix, without it.
std::vector<std::string> WithPrefix(const EventLog& log, std::string_view prefix) {
  std::vector<std::string> found;
  for (const std::string& event : log.Events()) {
    if (event.starts_with(prefix)) found.push_back(event.substr(prefix.size()));
  }
  return found;
}

}  // namespace

std::vector<std::string> RecordingView::Statuses() const { return WithPrefix(*log_, "status: "); }

std::vector<bool> RecordingView::Buttons() const {
  std::vector<bool> buttons;
  // The prefix includes the space, so "button on" leaves exactly "on".
  for (const std::string& state : WithPrefix(*log_, "button ")) buttons.push_back(state == "on");
  return buttons;
}

std::vector<int> RecordingView::Progress() const {
  std::vector<int> progress;
  for (const std::string& position : WithPrefix(*log_, "progress ")) progress.push_back(std::stoi(position));
  return progress;
}

std::string RecordingView::LastStatus() const {
  const std::vector<std::string> statuses = Statuses();
  return statuses.empty() ? std::string() : statuses.back();
}

void LoggingClock::Sleep(Milliseconds duration) {
  // Recorded before sleeping, so whatever another thread logs during the pause comes after it.
  log_.Record(Pause(duration));
  inner_.Sleep(duration);
}

namespace {

class LoggingInterface final : public HidInterface {
 public:
  LoggingInterface(std::unique_ptr<HidInterface> inner, EventLog& log) : inner_(std::move(inner)), log_(log) {}
  // The device link has let go of this handle (or never kept it): the device
  // probe shows whether the device is now closed.
  ~LoggingInterface() override { log_.Settle(); }
  std::optional<HidAttributes> Attributes() override { return inner_->Attributes(); }
  std::optional<std::vector<HidUsage>> TopLevelCollections() override { return inner_->TopLevelCollections(); }
  std::optional<std::string> Location() override { return inner_->Location(); }
  ErrorCode SetFeature(std::span<const std::uint8_t> report) override {
    // Byte 1 exists only in a report of two bytes or more; a shorter one is passed on without an
    // event. Recording comes before the call, so a request that fails to go out is logged too.
    if (report.size() > 1) log_.Record(Sent(report[1]));
    return inner_->SetFeature(report);
  }
  ErrorCode GetFeature(std::span<std::uint8_t> report) override { return inner_->GetFeature(report); }

 private:
  // Destroyed only after the destructor's body has run, so Settle() looks at the probes while the
  // inner handle still exists.
  std::unique_ptr<HidInterface> inner_;
  EventLog& log_;
};

}  // namespace

std::vector<std::string> LoggingPlatform::Enumerate() {
  log_.Record(kSearch);
  return inner_.Enumerate();
}

std::unique_ptr<HidInterface> LoggingPlatform::Open(const std::string& path) {
  // Opening adds no event of its own: "device open" appears when the device probe is next looked
  // at. A failed open stays null and is not wrapped.
  std::unique_ptr<HidInterface> opened = inner_.Open(path);
  if (!opened) return nullptr;
  return std::make_unique<LoggingInterface>(std::move(opened), log_);
}

}  // namespace quelvar::test
