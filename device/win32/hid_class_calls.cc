/*
 * Passes each call straight to the system's HidD or HidP function through one stateless object, so
 * a refusal's GetLastError code is still there for the caller to read.
 */
#include "device/win32/hid_class_calls.h"

namespace quelvar::win32 {
namespace {

class SystemCalls final : public HidClassCalls {
 public:
  bool GetAttributes(HANDLE device, HIDD_ATTRIBUTES& attributes) override {
    return HidD_GetAttributes(device, &attributes);
  }
  bool GetPreparsedData(HANDLE device, PHIDP_PREPARSED_DATA& preparsed) override {
    return HidD_GetPreparsedData(device, &preparsed);
  }
  NTSTATUS GetCaps(PHIDP_PREPARSED_DATA preparsed, HIDP_CAPS& caps) override { return HidP_GetCaps(preparsed, &caps); }
  void FreePreparsedData(PHIDP_PREPARSED_DATA preparsed) override { HidD_FreePreparsedData(preparsed); }
  bool SetFeature(HANDLE device, std::span<std::uint8_t> buffer) override {
    return HidD_SetFeature(device, buffer.data(), static_cast<ULONG>(buffer.size()));
  }
  bool GetFeature(HANDLE device, std::span<std::uint8_t> buffer) override {
    // The buffer is input as well: the driver takes the report ID from byte 0 before it fills the
    // rest.
    return HidD_GetFeature(device, buffer.data(), static_cast<ULONG>(buffer.size()));
  }
};

}  // namespace

HidClassCalls& SystemHidClassCalls() {
  // Built on the first call, once even if threads race there; callers share it and must not delete
  // it.
  static SystemCalls calls;
  return calls;
}

}  // namespace quelvar::win32
