// SHA-256 and the check of the firmware image against the digest the build
// recorded for it.
#include <openssl/evp.h>

#include <cstdint>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "image/embedded_resource.h"
#include "image/firmware_check.h"
#include "image/sha256.h"
#include "tests/support/read_file.h"

namespace quelvar {
namespace {

using ::testing::AllOf;
using ::testing::HasSubstr;

std::vector<std::uint8_t> Bytes(const std::string& text) { return {text.begin(), text.end()}; }

// OpenSSL's SHA-256, to hold ours against.
std::string OpenSslHex(const std::vector<std::uint8_t>& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1) return "OpenSSL failed";
  Sha256Digest copy{};
  for (unsigned int i = 0; i < length && i < copy.size(); ++i) copy[i] = digest[i];
  return HexDigest(copy);
}

TEST(Sha256, MatchesTheStandardTestVectors) {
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
    EXPECT_EQ(HexDigest(Sha256(Bytes(c.input))), c.digest) << c.input.size() << " bytes";
  }
}

// At every length around the block and padding boundaries and at the image's
// size.
TEST(Sha256, AgreesWithOpenSslAtEveryBoundary) {
  std::vector<std::uint8_t> bytes;
  std::uint32_t seed = 1;
  for (std::size_t length : {0, 1, 55, 56, 57, 63, 64, 65, 119, 120, 127, 128, 129, 1000, 209920}) {
    bytes.resize(length);
    for (std::uint8_t& b : bytes) b = static_cast<std::uint8_t>((seed = seed * 1103515245 + 12345) >> 16);
    EXPECT_EQ(HexDigest(Sha256(bytes)), OpenSslHex(bytes)) << length << " bytes";
  }
}

// An image passes only when every byte is the one recorded; the problem names
// the digest found and the one recorded.
TEST(CheckFirmware, PassesTheRecordedImageOnlyAndSaysWhyNot) {
  const std::vector<std::uint8_t> image(3000, 0x5A);
  const Sha256Digest recorded = Sha256(image);

  const CheckedFirmware intact = CheckFirmware(std::span<const std::uint8_t>(image), recorded);
  ASSERT_TRUE(intact.bytes.has_value());
  EXPECT_EQ(intact.bytes->data(), image.data());
  EXPECT_EQ(intact.bytes->size(), image.size());
  EXPECT_EQ(intact.problem, "");

  for (const std::size_t offset : {std::size_t{0}, std::size_t{1500}, image.size() - 1}) {
    std::vector<std::uint8_t> changed = image;
    changed[offset] ^= 0x01;
    const CheckedFirmware checked = CheckFirmware(std::span<const std::uint8_t>(changed), recorded);
    EXPECT_FALSE(checked.bytes.has_value()) << "byte " << offset;
    EXPECT_THAT(checked.problem, AllOf(HasSubstr("not the one it was built with"),
                                       HasSubstr("SHA-256 " + HexDigest(Sha256(changed))),
                                       HasSubstr("built with " + HexDigest(recorded))));
  }

  // Cut short by one byte, or one longer.
  const std::vector<std::uint8_t> shorter(image.begin(), image.end() - 1);
  EXPECT_FALSE(CheckFirmware(std::span<const std::uint8_t>(shorter), recorded).bytes.has_value());
  std::vector<std::uint8_t> longer = image;
  longer.push_back(0x5A);
  EXPECT_FALSE(CheckFirmware(std::span<const std::uint8_t>(longer), recorded).bytes.has_value());

  const CheckedFirmware missing = CheckFirmware(std::nullopt, recorded);
  EXPECT_FALSE(missing.bytes.has_value());
  EXPECT_EQ(missing.problem, "this program carries no firmware image");
}

// The build records the digest of the file it embeds, and the embedded bytes
// pass their check.
TEST(EmbeddedFirmware, CarriesTheDigestOfTheImageFileAndPassesItsCheck) {
  const std::vector<std::uint8_t> file = test::ReadBytes(QUELVAR_FIRMWARE_IMAGE_FILE);
  ASSERT_FALSE(file.empty());
  EXPECT_EQ(HexDigest(kEmbeddedFirmwareSha256), OpenSslHex(file));
  const CheckedFirmware checked = CheckEmbeddedFirmware();
  EXPECT_EQ(checked.problem, "");
  ASSERT_TRUE(checked.bytes.has_value());
  EXPECT_TRUE(std::equal(checked.bytes->begin(), checked.bytes->end(), file.begin(), file.end()));
  ASSERT_TRUE(VerifiedEmbeddedFirmware().has_value());
  EXPECT_EQ(VerifiedEmbeddedFirmware()->data(), FindEmbeddedFirmware()->data());
}

}  // namespace
}  // namespace quelvar
