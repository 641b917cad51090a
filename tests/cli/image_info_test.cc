/*
 * Calls VersionText directly, without starting the program, on small made-up images, so that block
 * counts, the singular and plural forms, and a missing or oversized image can be checked whatever
 * image the build holds.
 */
#include "app/cli/image_info.h"

#include <cstdint>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace quelvar::cli {
namespace {

using ::testing::HasSubstr;

std::vector<std::uint8_t> Bytes(const std::string& text) { return {text.begin(), text.end()}; }

TEST(VersionText, NamesTheProgramVersionAndTheImage) {
  // The digest expected for "abc" is the well-known SHA-256 example. The version's hex digits are
  // printed as they stand, so 0x0310 reads 3.10.
  const std::vector<std::uint8_t> image = Bytes("abc");
  EXPECT_EQ(VersionText("1.0.3.0", 0x0310, image),
            "quelvar-flash 1.0.3.0 (Orvalen Quelvar Firmware Updater)\n"
            "Firmware image: 3 bytes, 1 block of 1024 bytes\n"
            "Firmware SHA-256: ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad\n"
            "Firmware version: 3.10\n");
}

TEST(VersionText, CountsAShortLastBlockAsABlock) {
  struct Case {
    std::size_t size;
    const char* blocks;
  };
  // 1500 bytes fill one block and 476 bytes of a second. The "of" after "1 block" makes sure that
  // the singular is used.
  for (const Case c : {Case{209'920, "209920 bytes, 205 blocks"}, Case{1'500, "1500 bytes, 2 blocks"},
                       Case{1'024, "1024 bytes, 1 block of"}, Case{0, "0 bytes, 0 blocks"}}) {
    const std::vector<std::uint8_t> image(c.size, 0x5A);
    EXPECT_THAT(VersionText("1.0.3.0", 0x0302, image), HasSubstr(c.blocks));
  }
}

TEST(VersionText, SaysWhenTheImageIsMissingOrTooLarge) {
  // No image at all is told apart from an empty one, which reads "0 bytes, 0 blocks".
  EXPECT_THAT(VersionText("1.0.3.0", 0x0302, std::nullopt), HasSubstr("Firmware image: missing from this build"));
  const std::vector<std::uint8_t> tooLarge(251 * 1024, 0);
  EXPECT_THAT(VersionText("1.0.3.0", 0x0302, tooLarge), HasSubstr("251 blocks of 1024 bytes (more than the 250 the updater holds)"));
}

}  // namespace
}  // namespace quelvar::cli
