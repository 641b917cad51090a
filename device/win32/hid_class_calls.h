// The calls the backend makes to the Windows HID class driver on an open
// interface (win32_hid_platform.cc), behind one interface a test can stand in
// for, to see every buffer the driver is handed. Each call is the HidD or HidP
// function of its name and does nothing more; SystemHidClassCalls() makes them
// to the system's driver.
#pragma once

#include <windows.h>

extern "C" {
#include <hidsdi.h>
}

#include <cstdint>
#include <span>

namespace quelvar::win32 {

class HidClassCalls {
 public:
  virtual ~HidClassCalls() = default;

  // attributes.Size is the caller's to set: the driver checks it.
  virtual bool GetAttributes(HANDLE device, HIDD_ATTRIBUTES& attributes) = 0;

  // The collection's preparsed data, which GetCaps reads and FreePreparsedData
  // gives back.
  virtual bool GetPreparsedData(HANDLE device, PHIDP_PREPARSED_DATA& preparsed) = 0;
  virtual NTSTATUS GetCaps(PHIDP_PREPARSED_DATA preparsed, HIDP_CAPS& caps) = 0;
  virtual void FreePreparsedData(PHIDP_PREPARSED_DATA preparsed) = 0;

  // A feature buffer, report ID first, sent whole or filled whole. False, with
  // the reason in GetLastError, when the driver refuses it.
  virtual bool SetFeature(HANDLE device, std::span<std::uint8_t> buffer) = 0;
  virtual bool GetFeature(HANDLE device, std::span<std::uint8_t> buffer) = 0;
};

// The system's HID class driver, for the life of the program.
HidClassCalls& SystemHidClassCalls();

}  // namespace quelvar::win32
