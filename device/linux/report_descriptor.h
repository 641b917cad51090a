// The HID report descriptor scanner: finds the usage of every top-level
// application collection in a report descriptor, the way a hidraw node hands
// it out (sysfs report_descriptor or HIDIOCGRDESC). Only what matching needs is
// tracked: the usage page (with push and pop), the first usage of each
// collection and the collection nesting. Everything else is stepped over.
//
// The input comes from a device and is not trusted: the scanner never reads
// past its end, and a descriptor that is truncated or unbalanced is rejected
// as a whole, so a half-read descriptor can never look like a match.
//
// Plain code with no system calls; safe to call from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "device/hid_platform.h"

namespace quelvar::hidraw {

enum class DescriptorError {
  kNone,
  kTruncatedItem,         // an item's data (or a long item's header) runs past the end
  kEndWithoutCollection,  // End Collection with no collection open
  kUnclosedCollection,    // the descriptor ends inside a collection
  kPopWithoutPush,        // Pop with nothing pushed
  kPushTooDeep,           // more nested Push items than kMaxPushDepth
};

const char* ToString(DescriptorError error);

// Nested Push items a descriptor may hold; the kernel's own parser allows
// fewer, so no descriptor of a working device comes near it.
inline constexpr std::size_t kMaxPushDepth = 16;

struct DescriptorScan {
  DescriptorError error = DescriptorError::kNone;
  // Where the offending item starts; the descriptor's length when it ended too
  // early.
  std::size_t errorOffset = 0;
  // The usage of each top-level application collection, in descriptor order.
  // Empty when the descriptor was rejected.
  std::vector<HidUsage> applicationCollections;

  bool ok() const { return error == DescriptorError::kNone; }
};

// Scans descriptor. A usage item of one or two bytes takes the usage page in
// effect when its collection opens; a four-byte usage carries its own page in
// its upper half. A collection opened without a usage has usage page 0, usage 0.
DescriptorScan ScanReportDescriptor(std::span<const std::uint8_t> descriptor);

}  // namespace quelvar::hidraw
