// A HID platform that wraps another and asks before the first feature report
// is sent through it: the moment from which the mouse is changed and an update
// must not be cut short. Everything else passes through unchanged.
//
// Threading: as device/hid_platform.h says; the question is asked on the
// thread that sends.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "device/hid_platform.h"

namespace quelvar::cli {

class WriteGate final : public HidPlatform {
 public:
  // beforeWrite is asked before every send until it has said yes once; while
  // it says no, the send fails with error::kGenFailure and reaches nothing.
  // inner must outlive this platform and every interface it opened.
  WriteGate(HidPlatform& inner, std::function<bool()> beforeWrite);

  std::vector<std::string> Enumerate() override;
  std::unique_ptr<HidInterface> Open(const std::string& path) override;

  // beforeWrite said yes: a request has gone out to the mouse (or was about
  // to, when it failed on its way).
  bool Opened() const { return opened_.load(); }
  // The feature reports sent through the gate so far.
  std::uint64_t Sent() const { return sent_.load(); }

 private:
  class Interface;
  bool MayWrite();

  HidPlatform& inner_;
  const std::function<bool()> beforeWrite_;
  std::atomic<bool> opened_{false};  // beforeWrite_ said yes
  std::atomic<std::uint64_t> sent_{0};
};

}  // namespace quelvar::cli
