// Firmware images as the tests see them. The build embeds whatever image it
// is given (QUELVAR_FIRMWARE_IMAGE, any size up to kMaxImageSize), so a test
// that updates with the embedded image takes its length from it; a test that
// pins an update's schedule as literal values (tests/update/update_schedule.h)
// updates with an image of its own of the size those values are written for.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "image/block_buffer.h"

namespace quelvar::test {

// How many blocks an image of size bytes travels in: a short last block counts.
inline std::size_t BlocksOf(std::size_t size) { return (size + kBlockSize - 1) / kBlockSize; }

// What a mouse holds after installing image: whole blocks, the last one
// zero-filled past the image's end.
inline std::vector<std::uint8_t> StoredImage(std::span<const std::uint8_t> image) {
  std::vector<std::uint8_t> stored(image.begin(), image.end());
  stored.resize(BlocksOf(image.size()) * kBlockSize, 0);
  return stored;
}

// An image of exactly 205 whole blocks (209,920 bytes), each byte telling
// where it is, for the tests whose schedules are written for 205 blocks.
inline std::span<const std::uint8_t> Image205Blocks() {
  static const std::vector<std::uint8_t> image = [] {
    std::vector<std::uint8_t> bytes(205 * kBlockSize);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 31 + i / kBlockSize);
    return bytes;
  }();
  return image;
}

}  // namespace quelvar::test
