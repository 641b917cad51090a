#include "app/cli/image_info.h"

#include <cstdio>

#if defined(_WIN32)
#include <array>

#include "app/cli/sha256.h"
#else
#include <openssl/evp.h>
#endif

#include "device/device_link.h"
#include "image/block_buffer.h"
#include "update/updater.h"

namespace quelvar::cli {

std::optional<std::string> Sha256Hex(std::span<const std::uint8_t> bytes) {
#if defined(_WIN32)
  const std::array<std::uint8_t, 32> digest = Sha256(bytes);
  const unsigned int length = static_cast<unsigned int>(digest.size());
#else
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1) return std::nullopt;
#endif
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) {
    char pair[3];
    std::snprintf(pair, sizeof pair, "%02x", digest[i]);
    hex += pair;
  }
  return hex;
}

std::string VersionText(const char* programVersion, std::uint16_t imageVersion,
                        std::optional<std::span<const std::uint8_t>> image) {
  std::string text = std::string("quelvar-flash ") + programVersion + " (Orvalen Quelvar Firmware Updater)\n";
  if (!image) return text + "Firmware image: missing from this build\n";
  const std::size_t blocks = (image->size() + kBlockSize - 1) / kBlockSize;
  text += "Firmware image: " + std::to_string(image->size()) + " bytes, " + std::to_string(blocks) + (blocks == 1 ? " block of " : " blocks of ") +
          std::to_string(kBlockSize) + " bytes";
  if (blocks > kBlockCapacity) text += " (more than the " + std::to_string(kBlockCapacity) + " the updater holds)";
  const std::optional<std::string> digest = Sha256Hex(*image);
  text += "\nFirmware SHA-256: " + (digest ? *digest : std::string("unavailable")) + "\n";
  return text + "Firmware version: " + FormatVersion(DecimalVersion(imageVersion)) + "\n";
}

}  // namespace quelvar::cli
