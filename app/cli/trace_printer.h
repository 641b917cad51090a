// Turns the events of a TracingPlatform into trace lines: one line per
// feature-report transfer with its time, interface, report, command, block
// number and status or error, and one line for each interface of our vendor
// the device search opens. Other vendors' devices stay out of the trace.
//
//      1.820 s  #15  open  sim:mouse/2/update  vendor 0x4F51 product 0x1981 version 0x0100
//      2.820 s  #15  set   A0 echo (0x01)  ok
//      2.840 s  #15  get   A0 echo (0x01)  status 1
//      4.640 s  #15  set   A0 block (0x06) 52  ok
//
// Threading: Format may be called from any thread; it locks.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "device/tracing_platform.h"

namespace quelvar::cli {

class TracePrinter {
 public:
  explicit TracePrinter(std::uint16_t vendorId) : vendorId_(vendorId) {}

  // The line for event, or nothing when the event is not worth a line.
  std::optional<std::string> Format(const HidEvent& event);

 private:
  struct Request {
    std::uint8_t command = 0;
    std::optional<std::uint32_t> blockNumber;
  };

  std::mutex mutex_;
  const std::uint16_t vendorId_;
  // The last request sent on each handle and report ID: a reply does not say
  // which command it answers.
  std::map<std::pair<std::uint64_t, std::uint8_t>, Request> lastRequest_;
};

// Our name of a command code, e.g. "block" for 0x06; "?" for unknown codes.
const char* CommandName(std::uint8_t command);

}  // namespace quelvar::cli
