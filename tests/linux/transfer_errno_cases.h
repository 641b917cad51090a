// What each errno of a failed feature transfer means to the device link. Used
// by the table test of the mapping and again through real ioctl calls.
#pragma once

#include <cerrno>
#include <ostream>
#include <string>
#include <vector>

#include "device/error_codes.h"

namespace quelvar::test {

struct TransferErrnoCase {
  const char* name;
  int errnoValue;
  ErrorCode onSet;
  ErrorCode onGet;
};

inline std::vector<TransferErrnoCase> TransferErrnoCases() {
  using namespace error;
  return {
      {"ETIMEDOUT", ETIMEDOUT, kNotReady, kNotReady},
      {"EAGAIN", EAGAIN, kNotReady, kNotReady},
      {"EBUSY", EBUSY, kNotReady, kNotReady},
      {"EINTR", EINTR, kNotReady, kNotReady},
      {"EPROTO", EPROTO, kCrc, kCrc},
      {"EILSEQ", EILSEQ, kCrc, kCrc},
      {"ETIME", ETIME, kCrc, kCrc},
      {"EOVERFLOW", EOVERFLOW, kCrc, kCrc},
      {"ECOMM", ECOMM, kCrc, kCrc},
      {"ENOSR", ENOSR, kCrc, kCrc},
      {"EIO", EIO, kWriteFault, kFunctionFailed},
      {"EINVAL", EINVAL, kInvalidParameter, kInvalidParameter},
      {"EPIPE", EPIPE, kGenFailure, kGenFailure},
      {"ENODEV", ENODEV, kGenFailure, kGenFailure},
      {"ESHUTDOWN", ESHUTDOWN, kGenFailure, kGenFailure},
      {"ENOTTY", ENOTTY, kGenFailure, kGenFailure},
      {"EACCES", EACCES, kGenFailure, kGenFailure},
      {"ENOMEM", ENOMEM, kGenFailure, kGenFailure},
  };
}

inline std::string CaseName(const TransferErrnoCase& c) { return c.name; }
inline void PrintTo(const TransferErrnoCase& c, std::ostream* os) { *os << c.name; }

}  // namespace quelvar::test
