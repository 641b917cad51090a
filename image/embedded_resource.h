// Resources built into this executable. On Windows they are the executable's
// own resources; elsewhere the build links their bytes in. Either way a
// resource is addressed by its type name and integer ID, and it stays mapped
// for the life of the process.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "image/firmware_check.h"
#include "image/sha256.h"

namespace quelvar {

// The firmware image the updater installs.
inline constexpr std::string_view kFirmwareResourceType = "FWFILE";
inline constexpr int kFirmwareResourceId = 137;

// The bytes of the resource, or nothing when the executable carries no such
// resource or it cannot be loaded.
std::optional<std::span<const std::uint8_t>> FindEmbeddedResource(std::string_view type, int id);

// The firmware image built into this executable, as the file holds it.
inline std::optional<std::span<const std::uint8_t>> FindEmbeddedFirmware() {
  return FindEmbeddedResource(kFirmwareResourceType, kFirmwareResourceId);
}

// The SHA-256 of the image the build embedded, recorded in the program's code,
// apart from the image.
extern const Sha256Digest kEmbeddedFirmwareSha256;

// The embedded image checked against kEmbeddedFirmwareSha256.
inline CheckedFirmware CheckEmbeddedFirmware() { return CheckFirmware(FindEmbeddedFirmware(), kEmbeddedFirmwareSha256); }

// What the programs flash: the embedded image once checked, nothing when it is
// missing or not the one the build embedded (the attempt then ends in
// "Loading firmware file failed" before anything is sent).
inline std::optional<std::span<const std::uint8_t>> VerifiedEmbeddedFirmware() { return CheckEmbeddedFirmware().bytes; }

}  // namespace quelvar
