// The HID platform: the one seam between the device link and the operating
// system's HID stack. The Windows backend (device/win32/) speaks SetupDi and
// HidD; the Linux backend (device/linux/) speaks hidraw; the simulated mouse
// (sim/) is an in-memory platform. Nothing above this seam knows which one runs.
//
// Threading: a platform and the interfaces it opens are used by one thread at a
// time. The update attempt hands the device from the window thread to its worker
// thread; that hand-over is the only cross-thread use and it is ordered by the
// attempt's busy flag.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "device/error_codes.h"

namespace quelvar {

// What the HID attributes of an interface say about its device.
struct HidAttributes {
  std::uint16_t vendorId = 0;
  std::uint16_t productId = 0;
  std::uint16_t versionNumber = 0;  // bcdDevice: firmware 3.01 reads 0x0301
};

// The usage page and usage of one top-level collection.
struct HidUsage {
  std::uint16_t usagePage = 0;
  std::uint16_t usage = 0;

  friend bool operator==(const HidUsage&, const HidUsage&) = default;
};

// One open HID interface. Destroying it closes the operating system's handle.
class HidInterface {
 public:
  virtual ~HidInterface() = default;

  // Called once per match attempt, right after opening. Returns the interface's
  // attributes, or nothing when the platform cannot read them.
  virtual std::optional<HidAttributes> Attributes() = 0;

  // Called after the attributes matched. Returns the usage of every top-level
  // collection the interface carries (Windows shows one per interface; a hidraw
  // node carries all collections of its USB interface), or nothing when the
  // report descriptor cannot be read or parsed.
  virtual std::optional<std::vector<HidUsage>> TopLevelCollections() = 0;

  // Where the interface's device is plugged in: the USB port it hangs on, the
  // same text for every interface of the device, kept while the device
  // restarts at that port under other IDs (a mouse entering its bootloader).
  // Linux gives the USB device's sysfs name, bus and port chain ("1-1.2");
  // Windows the location of the USB device node. Nothing when the platform
  // cannot tell.
  virtual std::optional<std::string> Location() = 0;

  // Sends report (byte 0 is the report ID, the length is the whole report) as a
  // feature report. Returns error::kSuccess, or the platform's error code mapped
  // onto the codes in device/error_codes.h.
  virtual ErrorCode SetFeature(std::span<const std::uint8_t> report) = 0;

  // Reads the feature report whose ID the caller put in report[0] into report,
  // whole. Returns error::kSuccess or a mapped error code; a short read is an
  // error, never a success.
  virtual ErrorCode GetFeature(std::span<std::uint8_t> report) = 0;
};

// The HID interfaces of the machine.
class HidPlatform {
 public:
  virtual ~HidPlatform() = default;

  // Called at the start of every device search. Returns an opaque path for each
  // HID interface present now, in the platform's enumeration order; an empty
  // list when there are none or the platform cannot enumerate.
  virtual std::vector<std::string> Enumerate() = 0;

  // Opens the interface at path for reading and writing, sharing read and write
  // access with other processes (the operating system's own mouse driver keeps
  // the pointer collection open). Returns nullptr when it cannot be opened.
  virtual std::unique_ptr<HidInterface> Open(const std::string& path) = 0;
};

}  // namespace quelvar
