#include "app/cli/mouse_list.h"

#include <algorithm>

#include "base/mouse_identity.h"
#include "device/device_link.h"

namespace quelvar::cli {
namespace {

std::optional<UpdateMode> ModeOf(const HidAttributes& attributes, std::uint16_t vendorId) {
  if (attributes.vendorId != vendorId) return std::nullopt;
  if (attributes.productId == report::kProductIdApplication) return UpdateMode::Application;
  if (attributes.productId == report::kProductIdBootloader) return UpdateMode::Bootloader;
  return std::nullopt;
}

std::string ShownVersion(const HidAttributes& attributes) {
  return FormatVersion(DecimalVersion(attributes.versionNumber));
}

}  // namespace

std::vector<ListedMouse> ListMice(HidPlatform& platform, std::uint16_t vendorId,
                                  const std::vector<ClosedInterface>& closed) {
  std::vector<ListedMouse> mice;
  const HidUsage update{report::kUpdateUsagePage, report::kUpdateUsage};
  for (const std::string& path : platform.Enumerate()) {
    const std::unique_ptr<HidInterface> candidate = platform.Open(path);
    if (!candidate) continue;
    const std::optional<HidAttributes> attributes = candidate->Attributes();
    if (!attributes) continue;
    const std::optional<UpdateMode> mode = ModeOf(*attributes, vendorId);
    if (!mode) continue;
    const std::optional<std::vector<HidUsage>> collections = candidate->TopLevelCollections();
    if (!collections || std::find(collections->begin(), collections->end(), update) == collections->end()) continue;
    mice.push_back({*mode, ShownVersion(*attributes), path, true, ""});
  }
  for (const ClosedInterface& interface : closed) {
    if (const std::optional<UpdateMode> mode = ModeOf(interface.attributes, vendorId)) {
      mice.push_back({*mode, ShownVersion(interface.attributes), interface.path, false, interface.problem});
    }
  }
  return mice;
}

const char* ModeName(UpdateMode mode) {
  switch (mode) {
    case UpdateMode::Application:
      return "application";
    case UpdateMode::Bootloader:
      return "bootloader";
    case UpdateMode::None:
      break;
  }
  return "none";
}

std::string ListLine(const ListedMouse& mouse) {
  return std::string(ModeName(mouse.mode)) + " mode, version " + mouse.version + ": " + mouse.path +
         (mouse.openable ? " (can be opened)" : " (this user may not open it: " + mouse.problem + ")");
}

}  // namespace quelvar::cli
