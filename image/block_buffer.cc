/*
 * Fills a caller's array in one pass, after the size check and before any write; blocks from the
 * returned count on keep their earlier contents.
 */
#include "image/block_buffer.h"

#include <algorithm>

namespace quelvar {

std::optional<std::int32_t> FillBlocks(std::span<const std::uint8_t> image, BlockArray& blocks) {
  if (image.size() > kMaxImageSize) return std::nullopt;
  std::int32_t count = 0;
  for (std::size_t offset = 0; offset < image.size(); offset += kBlockSize, ++count) {
    FirmwareBlock& block = blocks[static_cast<std::size_t>(count)];
    // 1,500 bytes leave block 1 with 476 image bytes and 548 zeros.
    block.fill(0);
    const std::span<const std::uint8_t> bytes = image.subspan(offset, std::min(kBlockSize, image.size() - offset));
    std::copy(bytes.begin(), bytes.end(), block.begin());
  }
  return count;
}

}  // namespace quelvar
