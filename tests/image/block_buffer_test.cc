// Cutting the image into blocks, and the image built into the executable.
#include "image/block_buffer.h"

#include <memory>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "image/embedded_resource.h"

namespace quelvar {
namespace {

using ::testing::Each;

// The pattern has period 251, which does not divide 1024, so neighbouring blocks differ: block 0
// starts with 1 and block 1 with 1 + 1024 % 251 = 21.
std::vector<std::uint8_t> Image(std::size_t size) {
  std::vector<std::uint8_t> image(size);
  for (std::size_t i = 0; i < size; ++i) image[i] = static_cast<std::uint8_t>(1 + i % 251);  // never 0
  return image;
}

// An image size and the number of 1024-byte blocks it needs, rounded up: 1500 bytes take 2.
struct SizeCase {
  std::size_t imageSize;
  std::int32_t blocks;
};

void PrintTo(const SizeCase& c, std::ostream* os) { *os << c.imageSize << " bytes"; }

class FillBlocksTest : public ::testing::TestWithParam<SizeCase> {
 protected:
  std::unique_ptr<BlockArray> blocks = std::make_unique<BlockArray>();
};

TEST_P(FillBlocksTest, CutsIntoZeroPaddedBlocks) {
  for (FirmwareBlock& block : *blocks) block.fill(0xEE);  // what an earlier load left
  const std::vector<std::uint8_t> image = Image(GetParam().imageSize);
  ASSERT_EQ(FillBlocks(image, *blocks), GetParam().blocks);
  for (std::int32_t b = 0; b < GetParam().blocks; ++b) {
    for (std::size_t i = 0; i < kBlockSize; ++i) {
      // With 1500 bytes, block 1 byte 476 is offset 1500, the first that must be zero and not the
      // old 0xEE.
      const std::size_t offset = static_cast<std::size_t>(b) * kBlockSize + i;
      const std::uint8_t expected = offset < image.size() ? image[offset] : 0;
      ASSERT_EQ((*blocks)[static_cast<std::size_t>(b)][i], expected) << "block " << b << " byte " << i;
    }
  }
}

// An empty image gives 0 blocks and is not refused; 256000 bytes fill the buffer exactly, and
// 255999 leave one byte of padding.
INSTANTIATE_TEST_SUITE_P(Sizes, FillBlocksTest,
                         ::testing::Values(SizeCase{209920, 205}, SizeCase{1500, 2}, SizeCase{1024, 1},
                                           SizeCase{1, 1}, SizeCase{0, 0}, SizeCase{256000, 250},
                                           SizeCase{255999, 250}));

// One byte beyond 250 blocks. The size has to be checked before anything is written, or the 0xEE
// bytes would not survive.
TEST_F(FillBlocksTest, AnImageLargerThanTheBufferIsRefusedUntouched) {
  for (FirmwareBlock& block : *blocks) block.fill(0xEE);
  EXPECT_EQ(FillBlocks(Image(256001), *blocks), std::nullopt);
  for (const FirmwareBlock& block : *blocks) ASSERT_THAT(block, Each(0xEE));
}

TEST_F(FillBlocksTest, ASecondLoadGivesTheSameBlocks) {
  const std::vector<std::uint8_t> image = Image(1500);
  ASSERT_EQ(FillBlocks(image, *blocks), 2);
  // A copy, since the second load writes into the same buffer.
  const BlockArray first = *blocks;
  ASSERT_EQ(FillBlocks(image, *blocks), 2);
  EXPECT_EQ((*blocks)[0], first[0]);
  EXPECT_EQ((*blocks)[1], first[1]);
}

TEST(EmbeddedResource, CarriesTheFirmwareImageUnderFwfile137Only) {
  const auto image = FindEmbeddedFirmware();
  ASSERT_TRUE(image.has_value());
  EXPECT_GT(image->size(), 0u);
  EXPECT_LE(image->size(), kMaxImageSize);
  // Both parts of the key must match: here the number differs, in the next lookup the type.
  EXPECT_EQ(FindEmbeddedResource("FWFILE", 138), std::nullopt);
  EXPECT_EQ(FindEmbeddedResource("RCDATA", 137), std::nullopt);
}

}  // namespace
}  // namespace quelvar
