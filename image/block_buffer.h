// The block buffer the flows send the firmware from: the embedded image cut
// into 1024-byte blocks, block i at index i, a short last block zero-filled.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace quelvar {

inline constexpr std::size_t kBlockSize = 1024;
// The buffer holds 250 blocks (256,000 bytes); the block count also travels to
// the mouse in 8 bits. The shipped image is 205 blocks.
inline constexpr std::size_t kBlockCapacity = 250;
inline constexpr std::size_t kMaxImageSize = kBlockSize * kBlockCapacity;

using FirmwareBlock = std::array<std::uint8_t, kBlockSize>;
using BlockArray = std::array<FirmwareBlock, kBlockCapacity>;

// Copies image into blocks and returns the number of blocks filled. An image
// larger than the buffer is refused (nothing returned, blocks untouched), so
// the buffer is never written past its capacity. An empty image fills none.
std::optional<std::int32_t> FillBlocks(std::span<const std::uint8_t> image, BlockArray& blocks);

}  // namespace quelvar
