// Resources built into this executable. On Windows they are the executable's
// own resources; elsewhere the build links their bytes in. Either way a
// resource is addressed by its type name and integer ID, and it stays mapped
// for the life of the process.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace quelvar {

// The firmware image the updater installs.
inline constexpr std::string_view kFirmwareResourceType = "FWFILE";
inline constexpr int kFirmwareResourceId = 137;

// The bytes of the resource, or nothing when the executable carries no such
// resource or it cannot be loaded.
std::optional<std::span<const std::uint8_t>> FindEmbeddedResource(std::string_view type, int id);

// The firmware image built into this executable.
inline std::optional<std::span<const std::uint8_t>> FindEmbeddedFirmware() {
  return FindEmbeddedResource(kFirmwareResourceType, kFirmwareResourceId);
}

}  // namespace quelvar
