// How a failed hidraw feature-report transfer reads to the device link: the
// errno of HIDIOCSFEATURE or HIDIOCGFEATURE mapped onto the error codes of
// device/error_codes.h, so the link's retry rule (retry only transient codes)
// means on Linux what it means on Windows.
#pragma once

#include "device/error_codes.h"

namespace quelvar::hidraw {

enum class Transfer { kSet, kGet };

// The error code for a transfer that failed with errnoValue. Codes the table
// in hidraw_errors.cc does not name give error::kGenFailure.
ErrorCode MapTransferErrno(int errnoValue, Transfer transfer);

// The error code for a transfer that moved fewer bytes than the report holds:
// the same as an I/O error.
ErrorCode ShortTransferError(Transfer transfer);

}  // namespace quelvar::hidraw
