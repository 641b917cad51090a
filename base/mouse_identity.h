// The mouse as every layer knows it: the product IDs it enumerates under, the
// top-level collection that carries the update, the two feature reports with
// their whole lengths, and the status values of a reply. The device link uses
// these to find the mouse and to poll a busy reply; the protocol (protocol/
// report_layout.h) lays its commands out inside these reports. The vendor ID is
// a build setting (generated/build_settings.h).
#pragma once

#include <cstddef>
#include <cstdint>

namespace quelvar::report {

// Product IDs the mouse enumerates under, and its update collection.
inline constexpr std::uint16_t kProductIdApplication = 0x1982;
inline constexpr std::uint16_t kProductIdBootloader = 0x1981;
inline constexpr std::uint16_t kUpdateUsagePage = 0xFF01;
inline constexpr std::uint16_t kUpdateUsage = 0x0002;

// Report IDs and whole lengths, report ID byte included.
inline constexpr std::uint8_t kBootloaderReportId = 0xA0;
inline constexpr std::size_t kBootloaderReportLength = 1041;
inline constexpr std::uint8_t kPostUpdateReportId = 0xA1;
inline constexpr std::size_t kPostUpdateReportLength = 64;

// Where every report keeps its ID, and every reply its status.
inline constexpr std::size_t kReportIdOffset = 0;
inline constexpr std::size_t kStatusOffset = 1;

// Status byte of a reply.
inline constexpr std::uint8_t kStatusDone = 1;
inline constexpr std::uint8_t kStatusBusy = 4;

}  // namespace quelvar::report
