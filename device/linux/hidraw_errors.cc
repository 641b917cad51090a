#include "device/linux/hidraw_errors.h"

#include <cerrno>

namespace quelvar::hidraw {
namespace {

struct ErrnoMapping {
  int errnoValue;
  ErrorCode onSet;
  ErrorCode onGet;
};

// The one table. Transient codes (retried by the device link) first, then the
// codes that end a transfer at once.
constexpr ErrnoMapping kTransferErrors[] = {
    // The device did not answer in time, or the call was interrupted: the
    // device is still there, ask again.
    {ETIMEDOUT, error::kNotReady, error::kNotReady},
    {EAGAIN, error::kNotReady, error::kNotReady},
    {EBUSY, error::kNotReady, error::kNotReady},
    {EINTR, error::kNotReady, error::kNotReady},
    // The transfer was garbled on the wire (bad packet, babble, overrun, lost
    // frames): ask again.
    {EPROTO, error::kCrc, error::kCrc},
    {EILSEQ, error::kCrc, error::kCrc},
    {ETIME, error::kCrc, error::kCrc},
    {EOVERFLOW, error::kCrc, error::kCrc},
    {ECOMM, error::kCrc, error::kCrc},
    {ENOSR, error::kCrc, error::kCrc},
    // A generic I/O failure; also what a short transfer counts as.
    {EIO, error::kWriteFault, error::kFunctionFailed},
    // The driver refused the request's shape.
    {EINVAL, error::kInvalidParameter, error::kInvalidParameter},
    // The device stalled the request, or it is gone: asking again cannot help.
    {EPIPE, error::kGenFailure, error::kGenFailure},
    {ENODEV, error::kGenFailure, error::kGenFailure},
    {ESHUTDOWN, error::kGenFailure, error::kGenFailure},
};

constexpr ErrorCode kUnlisted = error::kGenFailure;

}  // namespace

ErrorCode MapTransferErrno(int errnoValue, Transfer transfer) {
  for (const ErrnoMapping& m : kTransferErrors) {
    if (m.errnoValue == errnoValue) return transfer == Transfer::kSet ? m.onSet : m.onGet;
  }
  return kUnlisted;
}

ErrorCode ShortTransferError(Transfer transfer) { return MapTransferErrno(EIO, transfer); }

}  // namespace quelvar::hidraw
