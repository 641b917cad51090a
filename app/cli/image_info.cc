/*
 * Builds the --version text in one pass, adding a piece at a time, and returns it for the caller
 * to print.
 */
#include "app/cli/image_info.h"

#include "device/device_link.h"
#include "image/block_buffer.h"
#include "image/sha256.h"
#include "update/updater.h"

namespace quelvar::cli {

std::string VersionText(const char* programVersion, std::uint16_t imageVersion,
                        std::optional<std::span<const std::uint8_t>> image) {
  std::string text = std::string("quelvar-flash ") + programVersion + " (Orvalen Quelvar Firmware Updater)\n";
  // Without an image the text stops here, so imageVersion is not shown.
  if (!image) return text + "Firmware image: missing from this build\n";
  // Rounds up: two full blocks give 2, and one byte more gives 3.
  const std::size_t blocks = (image->size() + kBlockSize - 1) / kBlockSize;
  text += "Firmware image: " + std::to_string(image->size()) + " bytes, " + std::to_string(blocks) + (blocks == 1 ? " block of " : " blocks of ") +
          std::to_string(kBlockSize) + " bytes";
  // Only reported here; the size and digest still follow in full.
  if (blocks > kBlockCapacity) text += " (more than the " + std::to_string(kBlockCapacity) + " the updater holds)";
  text += "\nFirmware SHA-256: " + HexDigest(Sha256(*image)) + "\n";
  return text + "Firmware version: " + FormatVersion(DecimalVersion(imageVersion)) + "\n";
}

}  // namespace quelvar::cli
