// A HID platform that answers from a field recording (recording.h): the run
// replays the recorded run's HID traffic on virtual time. Each request the
// program makes is matched against the next recorded event: the same kind, the
// same interface, the same path, report ID, length and bytes (or digest). A
// match returns what was recorded (the paths, the attributes, the reply and
// its error code). The first request that differs is kept as the difference,
// and from then on every request fails as if the mouse were gone, so the run
// ends at once; the caller reports the difference.
//
// Threading: calls may come from the window thread and an attempt's worker
// thread, one at a time as with any platform; the matching is under a lock.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "device/hid_platform.h"
#include "recording/recording.h"

namespace quelvar::recording {

class ReplayPlatform final : public HidPlatform {
 public:
  // recording must outlive the platform and every interface it opened.
  explicit ReplayPlatform(const Recording& recording) : recording_(recording) {}

  std::vector<std::string> Enumerate() override;
  std::unique_ptr<HidInterface> Open(const std::string& path) override;

  // The first request that differed from the recording, in words naming both.
  std::optional<std::string> Difference() const;

  // Once the run is over: whether it made every recorded request and ended as
  // the recorded run did; the difference in words if not.
  std::optional<std::string> Conclude(int exitStatus, const std::string& status) const;

 private:
  class Interface;

  // The recorded event that answers asked, the program's request; nothing
  // once the run and the recording part (the difference is kept).
  // bytes: a set request's report.
  const Event* Next(const Event& asked, std::span<const std::uint8_t> bytes = {});

  const Recording& recording_;
  mutable std::mutex mutex_;
  std::size_t next_ = 0;
  std::optional<std::string> difference_;
};

}  // namespace quelvar::recording
