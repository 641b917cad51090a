// Error codes of the device link. They are the Windows system error codes that
// HidD_SetFeature and HidD_GetFeature leave in GetLastError; other backends map
// their own errors onto them, so the retry rules read the same everywhere.
#pragma once

#include <cstdint>

namespace quelvar {

using ErrorCode = std::uint32_t;

namespace error {
inline constexpr ErrorCode kSuccess = 0;
inline constexpr ErrorCode kAccessDenied = 5;
inline constexpr ErrorCode kNotReady = 21;
inline constexpr ErrorCode kCrc = 23;
inline constexpr ErrorCode kWriteFault = 29;
inline constexpr ErrorCode kGenFailure = 31;
inline constexpr ErrorCode kInvalidParameter = 87;
inline constexpr ErrorCode kDeviceNotConnected = 1167;
inline constexpr ErrorCode kFunctionFailed = 1627;
}  // namespace error

// True for the codes after which a feature transfer is worth repeating: the
// device or its bus hiccuped, the device is still there.
constexpr bool IsTransient(ErrorCode code) {
  switch (code) {
    case error::kNotReady:
    case error::kCrc:
    case error::kWriteFault:
    case error::kInvalidParameter:
    case error::kFunctionFailed:
      return true;
    default:
      return false;
  }
}

}  // namespace quelvar
