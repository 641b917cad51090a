// The HID platform over the Windows HID class driver: SetupDi lists the present
// HID interfaces, CreateFileW opens one, HidD and HidP read its attributes and
// its top-level collection and move its feature reports, and the configuration
// manager (CM_*) tells where its USB device is plugged in. Error codes are
// GetLastError values, passed to the device link unchanged. What is done on an
// open interface goes through HidClassCalls (hid_class_calls.h), the system's
// unless a test gives its own.
//
// Threading: as the seam says; nothing here is shared between calls.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "device/hid_platform.h"
#include "device/win32/usb_port_location.h"

namespace quelvar::win32 {

class HidClassCalls;

class Win32HidPlatform final : public HidPlatform {
 public:
  // Through the system's HID class driver.
  Win32HidPlatform();
  // Through classCalls on every interface it opens; classCalls outlives the
  // platform and those interfaces.
  explicit Win32HidPlatform(HidClassCalls& classCalls);

  // The device interface path of every present HID interface, in SetupDi's
  // order, as UTF-8. The device information set lives only during the call.
  std::vector<std::string> Enumerate() override;

  // Opens a path from Enumerate for reading and writing, shared with the
  // system's own HID users. nullptr when CreateFileW fails.
  std::unique_ptr<HidInterface> Open(const std::string& path) override;

 private:
  HidClassCalls& classCalls_;
};

// The device nodes above the HID interface at interfacePath (a path from
// Enumerate), its own node first, at most kUsbPortAncestry of them, as the
// configuration manager tells them; empty when the interface is not found. An
// open interface's Location() is UsbPortLocation of these.
std::vector<DeviceNode> DeviceNodesOf(const std::string& interfacePath);

}  // namespace quelvar::win32
