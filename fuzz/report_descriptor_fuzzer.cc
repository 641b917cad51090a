// Feeds arbitrary bytes to the report descriptor scanner. libFuzzer hands over
// a buffer of exactly the input's size, so AddressSanitizer stops any read
// past the end; the checks below catch answers that cannot be right.
#include <cstddef>
#include <cstdint>
#include <span>

#include "device/linux/report_descriptor.h"

using quelvar::hidraw::DescriptorScan;
using quelvar::hidraw::ScanReportDescriptor;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> descriptor(data, size);
  const DescriptorScan scan = ScanReportDescriptor(descriptor);
  if (scan.ok()) {
    // Each top-level application collection takes at least its Collection
    // item (two bytes) and its End Collection.
    if (scan.applicationCollections.size() * 3 > size) __builtin_trap();
  } else {
    // A rejected descriptor shows nothing, and the error lies inside it.
    if (!scan.applicationCollections.empty() || scan.errorOffset > size) __builtin_trap();
  }
  // The scanner keeps no state between calls.
  const DescriptorScan again = ScanReportDescriptor(descriptor);
  if (again.error != scan.error || again.errorOffset != scan.errorOffset ||
      again.applicationCollections != scan.applicationCollections) {
    __builtin_trap();
  }
  return 0;
}
