// The commands inside the mouse's feature reports: every command code and field
// offset of the update protocol lives here, and nowhere else; the report IDs,
// lengths and status values they build on are in base/mouse_identity.h.
// Multi-byte fields are little-endian.
//
// Report 0xA0, 1041 bytes, request (updater -> mouse):
//
//   offset  size  field
//   0       1     report ID 0xA0
//   1       1     command code
//   2       14    parameters, per command:
//                   echo      byte 2 = 0x01
//                   block     bytes 2-3 block number, bytes 4-5 checksum
//                   enter     bytes 5-7 guard value
//   16      1024  data area: a firmware block or echo probe; for start, byte 16
//                 is the block count (low 8 bits) and bytes 17-20 the 32-bit
//                 start parameter
//   1040    1     always 0
//
// Report 0xA0, reply (mouse -> updater): byte 0 report ID, byte 1 status,
// bytes 16-1039 the echoed data (echo only).
//
// Report 0xA1, 64 bytes: byte 0 report ID 0xA1, byte 1 command code 0x13 in the
// request and the status in the reply, the rest zero.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/mouse_identity.h"

namespace quelvar::report {

// Offset of the command code in a request (the report ID and the reply's
// status sit where base/mouse_identity.h says).
inline constexpr std::size_t kCommandOffset = 1;

// Offsets of report 0xA0.
inline constexpr std::size_t kEchoFlagOffset = 2;
inline constexpr std::size_t kBlockNumberOffset = 2;  // 16 bits
inline constexpr std::size_t kChecksumOffset = 4;     // 16 bits
inline constexpr std::size_t kGuardOffset = 5;
inline constexpr std::size_t kGuardLength = 3;
inline constexpr std::size_t kDataOffset = 16;
inline constexpr std::size_t kDataLength = 1024;
inline constexpr std::size_t kStartBlockCountOffset = 16;  // 8 bits
inline constexpr std::size_t kStartParameterOffset = 17;   // 32 bits
inline constexpr std::size_t kTrailerOffset = 1040;

static_assert(kDataOffset + kDataLength == kTrailerOffset);
static_assert(kTrailerOffset + 1 == kBootloaderReportLength);

// Command codes.
inline constexpr std::uint8_t kCommandEnterBootloader = 0x3A;  // report 0xA0, to the application
inline constexpr std::uint8_t kCommandEcho = 0x01;             // report 0xA0, to the bootloader
inline constexpr std::uint8_t kCommandStart = 0x03;            // report 0xA0, to the bootloader
inline constexpr std::uint8_t kCommandBlock = 0x06;            // report 0xA0, to the bootloader
inline constexpr std::uint8_t kCommandComplete = 0x09;         // report 0xA0, to the bootloader
inline constexpr std::uint8_t kCommandPostUpdate = 0x13;       // report 0xA1, to the application

inline constexpr std::uint8_t kEchoFlag = 0x01;

// Image blocks go on the wire numbered from here: block i travels as 52 + i.
inline constexpr std::uint32_t kFirstBlockNumber = 52;

}  // namespace quelvar::report
