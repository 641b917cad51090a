/*
 * Hashes the image and answers with its bytes or a sentence saying why not, never both.
 */
#include "image/firmware_check.h"

namespace quelvar {

CheckedFirmware CheckFirmware(std::optional<std::span<const std::uint8_t>> image, const Sha256Digest& recorded) {
  if (!image) return {std::nullopt, "this program carries no firmware image"};
  const Sha256Digest found = Sha256(*image);
  if (found != recorded) {
    return {std::nullopt, "the firmware image in this program is not the one it was built with (SHA-256 " +
                              HexDigest(found) + ", built with " + HexDigest(recorded) +
                              "): the program file is damaged or was changed; nothing was sent to the mouse"};
  }
  // The span is handed on, not copied, so the image's storage must outlive the result.
  return {image, ""};
}

}  // namespace quelvar
