// What --version tells about the firmware image built into the program.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace quelvar::cli {

// The lines --version prints: the program's version, then the embedded
// image's size, block count and SHA-256, and its firmware version
// (imageVersion as the mouse reports it, 0x0302). image is nothing when the
// program carries no image.
std::string VersionText(const char* programVersion, std::uint16_t imageVersion,
                        std::optional<std::span<const std::uint8_t>> image);

}  // namespace quelvar::cli
