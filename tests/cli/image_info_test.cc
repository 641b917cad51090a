#include "app/cli/image_info.h"
#include "app/cli/sha256.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace quelvar::cli {
namespace {

using ::testing::HasSubstr;

std::vector<std::uint8_t> Bytes(const std::string& text) { return {text.begin(), text.end()}; }

TEST(Sha256Hex, MatchesTheStandardTestVectors) {
  struct Case {
    std::string input;
    const char* digest;
  };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1'000'000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Sha256Hex(Bytes(c.input)), c.digest) << c.input.size() << " bytes";
  }
}

// The Windows build's own SHA-256 against OpenSSL's, at every length around
// the block and padding boundaries and at the image's size.
TEST(Sha256, AgreesWithOpenSslAtEveryBoundary) {
  std::vector<std::uint8_t> bytes;
  std::uint32_t seed = 1;
  for (std::size_t length : {0, 1, 55, 56, 57, 63, 64, 65, 119, 120, 127, 128, 129, 1000, 209920}) {
    bytes.resize(length);
    for (std::uint8_t& b : bytes) b = static_cast<std::uint8_t>((seed = seed * 1103515245 + 12345) >> 16);
    std::string hex;
    for (std::uint8_t b : Sha256(bytes)) {
      char pair[3];
      std::snprintf(pair, sizeof pair, "%02x", b);
      hex += pair;
    }
    EXPECT_EQ(hex, Sha256Hex(bytes)) << length << " bytes";
  }
}

TEST(VersionText, NamesTheProgramVersionAndTheImage) {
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
  for (const Case c : {Case{209'920, "209920 bytes, 205 blocks"}, Case{1'500, "1500 bytes, 2 blocks"},
                       Case{1'024, "1024 bytes, 1 block of"}, Case{0, "0 bytes, 0 blocks"}}) {
    const std::vector<std::uint8_t> image(c.size, 0x5A);
    EXPECT_THAT(VersionText("1.0.3.0", 0x0302, image), HasSubstr(c.blocks));
  }
}

TEST(VersionText, SaysWhenTheImageIsMissingOrTooLarge) {
  EXPECT_THAT(VersionText("1.0.3.0", 0x0302, std::nullopt), HasSubstr("Firmware image: missing from this build"));
  const std::vector<std::uint8_t> tooLarge(251 * 1024, 0);
  EXPECT_THAT(VersionText("1.0.3.0", 0x0302, tooLarge), HasSubstr("251 blocks of 1024 bytes (more than the 250 the updater holds)"));
}

}  // namespace
}  // namespace quelvar::cli
