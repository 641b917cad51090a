// The firmware image checked against the SHA-256 the build recorded for it,
// before any of it goes to the mouse: an image damaged or altered in the
// program file after the build would otherwise be flashed, and the mouse would
// take it (each block's checksum is computed from the bytes as they are).
//
// Threading: plain functions of their arguments, safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "image/sha256.h"

namespace quelvar {

// An image that may be flashed, or why it may not.
struct CheckedFirmware {
  // The image, when it is there and is the one the build recorded.
  std::optional<std::span<const std::uint8_t>> bytes;
  // Why there are no bytes, in a sentence for the user; empty when there are.
  std::string problem;
};

// image (nothing: the program carries none) checked against recorded.
CheckedFirmware CheckFirmware(std::optional<std::span<const std::uint8_t>> image, const Sha256Digest& recorded);

}  // namespace quelvar
