// The device link: finds the mouse's update interface among the HID interfaces
// of the machine, keeps it open, and moves feature reports to and from it with
// the retry rules for transient errors and busy replies.
//
// A program has one DeviceLink for its whole life (the one device state of the
// process); tests make their own. It holds at most one open interface.
//
// Threading: not locked. The window thread uses it during mode detection and
// then hands it to the attempt's worker thread; the attempt's busy flag orders
// the two.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/clock.h"
#include "device/hid_platform.h"

namespace quelvar {

// A HID version number read the way the mouse writes it: its hexadecimal
// digits read as a decimal number, stopping at the first that is not decimal.
// 0x0301 gives 301, 0x1A0 gives 1 (its text "1a0" stops after one digit).
std::uint16_t DecimalVersion(std::uint32_t versionNumber);

// The update interface of one mouse of ours, as a search sees it.
struct FoundMouse {
  std::string path;
  HidAttributes attributes;
  std::optional<std::string> location;  // HidInterface::Location
};

// Every interface present now that a search for either mode would take (our
// vendor ID, the product ID of either mode, the update collection), in
// enumeration order. Opens each interface and closes it again; sends nothing
// and waits for nothing.
std::vector<FoundMouse> FindMice(HidPlatform& platform, std::uint16_t vendorId);

class DeviceLink {
 public:
  DeviceLink(HidPlatform& platform, Clock& clock, std::uint16_t vendorId);
  DeviceLink(const DeviceLink&) = delete;
  DeviceLink& operator=(const DeviceLink&) = delete;

  // Closes any open device, then opens the first interface in enumeration order
  // whose attributes carry our vendor ID and productId and one of whose
  // top-level collections is the update collection, and that is at the
  // followed location if there is one. True when it is now open.
  bool OpenDevice(std::uint16_t productId);

  // From now on OpenDevice takes only an interface at location: a matching
  // interface elsewhere, or one whose platform cannot tell where it is, is
  // passed over like another vendor's device. A mouse keeps its port while it
  // restarts, so this follows one mouse through its restarts when others of
  // its kind are plugged in too.
  void FollowLocation(std::string location);
  // Takes interfaces wherever they are again.
  void StopFollowing();

  // The location of the last matched interface; nothing before any match or
  // when its platform cannot tell.
  const std::optional<std::string>& DeviceLocation() const { return deviceLocation_; }

  // FindMice on this link's platform and vendor ID. The open device, if any,
  // stays open.
  std::vector<FoundMouse> FindMice();

  // Closes the open device, if any.
  void CloseDevice();

  bool IsOpen() const { return device_ != nullptr; }

  // The version number of the last matched interface as DecimalVersion reads
  // it: 0x0301 gives 301. 0 before any match.
  std::uint16_t DeviceVersion() const;

  // Sends report (byte 0 the report ID) as a feature report. A first failure
  // with a transient code is retried up to three times, 50 ms after each failed
  // retry. False when nothing is open or every try failed.
  bool SetFeatureReport(std::span<const std::uint8_t> report);

  // Reads the feature report whose ID is in report[0] (the rest zero) into
  // report. A failed read is retried like a send. A busy reply (status 4) is
  // polled up to ten more times, pausing 100 ms x poll after each busy answer.
  // True when the last read made succeeded, whatever status it carries.
  bool GetFeatureReport(std::span<std::uint8_t> report);

 private:
  bool Matches(HidInterface& candidate, std::uint16_t productId);
  template <typename Transfer>
  bool RetryTransient(ErrorCode firstError, Transfer transfer);

  HidPlatform& platform_;
  Clock& clock_;
  const std::uint16_t vendorId_;
  std::unique_ptr<HidInterface> device_;
  std::uint32_t deviceVersion_ = 0;
  std::optional<std::string> deviceLocation_;
  std::optional<std::string> followed_;
};

}  // namespace quelvar
