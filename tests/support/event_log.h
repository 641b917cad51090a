// One ordered log of everything an update attempt does that the user or the
// mouse could notice: the window operations (status text, progress, button),
// the busy flag, the device opening and closing, every pause with its length
// and every request sent. The order of the events is the thing under test: an
// attempt ends by closing the device, then the text, then busy cleared, then
// the button; a test that keeps one list per kind could not see that.
//
// The window operations, pauses, device searches and requests are recorded as
// they are made. The busy flag and the device handle are state, not calls: the
// log looks at them (the probes) before every event and when a device handle
// is closed, and records a change as its own event, so "busy off" lands
// between the two calls it happened between and "device closed" where the
// handle went. Settle() looks once more when the attempt is over.
//
// Threading: events come from the window thread and the worker; the log locks.
// A probe runs on the thread that records the event, which is the thread that
// changes what the probe looks at.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "device/hid_platform.h"
#include "tests/support/status_view.h"
#include "update/update_view.h"

namespace quelvar::test {

// The texts of the events, so expectations and the log spell them alike.
std::string Status(std::string_view text);
std::string Progress(int position);
std::string Button(bool enabled);
std::string Pause(Milliseconds duration);
std::string Sent(std::uint8_t command);  // a request with this command code went out
inline const std::string kBusyOn = "busy on";
inline const std::string kBusyOff = "busy off";
inline const std::string kDeviceOpen = "device open";
inline const std::string kDeviceClosed = "device closed";
inline const std::string kSearch = "search";  // one OpenDevice: the interfaces were listed

class EventLog {
 public:
  // Records event, after any change the probes show.
  void Record(std::string event);

  // What the log looks at before each event. Both start as off/closed.
  void WatchBusy(std::function<bool()> busy);
  void WatchDevice(std::function<bool()> open);

  // Records what the probes show now, with no event of its own.
  void Settle();

  std::vector<std::string> Events() const;
  // Forgets the events; the probes keep their last seen state.
  void Clear();

 private:
  void LookAtProbes();  // with mutex_ held

  mutable std::mutex mutex_;
  std::vector<std::string> events_;
  std::function<bool()> busy_;
  std::function<bool()> device_;
  bool busySeen_ = false;
  bool deviceSeen_ = false;
};

// The view: records the three window operations. The attempt's end is kept,
// not logged: the log holds what the user or the mouse could notice.
class RecordingView final : public UpdateView {
 public:
  // Records into log, or into a log of its own.
  explicit RecordingView(EventLog* log = nullptr);

  void SetStatusText(const std::string& text) override;
  void SetUpdateButtonEnabled(bool enabled) override;
  void SetProgress(int position) override;
  void AttemptEnded(const AttemptResult& result) override;

  // The last attempt's end, and how many there were (StatusView).
  std::optional<AttemptResult> Result() const { return kept_.Result(); }
  int Endings() const { return kept_.Endings(); }

  EventLog& Log() { return *log_; }

  // The window operations of one kind, in order, read from the log.
  std::vector<std::string> Statuses() const;
  std::vector<bool> Buttons() const;
  std::vector<int> Progress() const;
  std::string LastStatus() const;
  // Forgets the events and the kept end.
  void Clear() {
    log_->Clear();
    kept_.Forget();
  }

 private:
  std::unique_ptr<EventLog> own_;
  EventLog* log_;
  StatusView kept_;
};

// A clock that records every pause, then lets inner take it.
class LoggingClock final : public Clock {
 public:
  LoggingClock(Clock& inner, EventLog& log) : inner_(inner), log_(log) {}
  void Sleep(Milliseconds duration) override;
  Milliseconds Now() const override { return inner_.Now(); }

 private:
  Clock& inner_;
  EventLog& log_;
};

// A HID platform that records every search for the device (a listing of the
// interfaces) and the command code of every request sent (byte 1 of the
// report), and has the log look at its probes whenever a handle closes; it
// passes everything on to inner.
class LoggingPlatform final : public HidPlatform {
 public:
  LoggingPlatform(HidPlatform& inner, EventLog& log) : inner_(inner), log_(log) {}
  std::vector<std::string> Enumerate() override;
  std::unique_ptr<HidInterface> Open(const std::string& path) override;

 private:
  HidPlatform& inner_;
  EventLog& log_;
};

}  // namespace quelvar::test
