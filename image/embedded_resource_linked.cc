// Resources on platforms without executable resources: the build links each
// resource's bytes in (image/embedded_image.S.in) between two symbols.
#include "image/embedded_resource.h"

extern "C" const std::uint8_t quelvar_fwfile_137_begin[];
extern "C" const std::uint8_t quelvar_fwfile_137_end[];

namespace quelvar {

std::optional<std::span<const std::uint8_t>> FindEmbeddedResource(std::string_view type, int id) {
  if (type == kFirmwareResourceType && id == kFirmwareResourceId) {
    return std::span<const std::uint8_t>(quelvar_fwfile_137_begin, quelvar_fwfile_137_end);
  }
  return std::nullopt;
}

}  // namespace quelvar
