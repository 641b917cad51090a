// A feature report at the length the Windows HID class driver takes.
//
// The class driver checks every feature buffer against the collection's
// FeatureReportByteLength (its longest feature report, ID byte included) and
// refuses a shorter one with ERROR_INVALID_PARAMETER, whatever the length of
// the report the ID names. The mouse's update collection has a 1041-byte
// report (0xA0) and a 64-byte one (0xA1): a 64-byte buffer for 0xA1 would be
// refused before anything reached the mouse. So a shorter report travels in a
// zero-padded buffer of the collection's length, and a reply is read into one
// and handed back at the caller's length. On the wire a report keeps its own
// length: the driver sends and asks for the length the report descriptor
// gives that ID.
//
// (wine is more lenient: it refuses only a buffer shorter than the report the
// ID names, so a short 0xA1 buffer passes there and would fail on Windows.)
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace quelvar::win32 {

class FeatureBuffer {
 public:
  // report: the caller's report, ID first. collectionLength: the collection's
  // FeatureReportByteLength, 0 when it could not be read (then the report
  // goes as it is, and the driver judges it).
  FeatureBuffer(std::span<const std::uint8_t> report, std::size_t collectionLength)
      : bytes_(report.begin(), report.end()) {
    if (bytes_.size() < collectionLength) bytes_.resize(collectionLength, 0);
  }

  // What HidD_SetFeature sends and HidD_GetFeature fills: never shorter than
  // the caller's report.
  std::span<std::uint8_t> Transfer() { return bytes_; }

  // The reply at the caller's length.
  void CopyReplyTo(std::span<std::uint8_t> report) const {
    std::copy_n(bytes_.begin(), std::min(report.size(), bytes_.size()), report.begin());
  }

 private:
  std::vector<std::uint8_t> bytes_;
};

}  // namespace quelvar::win32
