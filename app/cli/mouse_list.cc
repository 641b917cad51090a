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
    mice.push_back({*mode, ShownVersion(*attributes), attributes->versionNumber, path, true, ""});
  }
  for (const ClosedInterface& interface : closed) {
    if (const std::optional<UpdateMode> mode = ModeOf(interface.attributes, vendorId)) {
      mice.push_back({*mode, ShownVersion(interface.attributes), interface.attributes.versionNumber, interface.path,
                      false, interface.problem});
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

bool IsUpToDate(const ListedMouse& mouse, std::uint16_t imageVersion) {
  // Compared as the versions read: 3.10 after 3.09.
  return mouse.mode == UpdateMode::Application &&
         DecimalVersion(mouse.versionNumber) >= DecimalVersion(imageVersion);
}

std::optional<ListedMouse> MouseToUpdate(const std::vector<ListedMouse>& mice) {
  for (const UpdateMode mode : {UpdateMode::Application, UpdateMode::Bootloader}) {
    for (const ListedMouse& mouse : mice) {
      if (mouse.openable && mouse.mode == mode) return mouse;
    }
  }
  return std::nullopt;
}

std::string ListLine(const ListedMouse& mouse, std::uint16_t imageVersion) {
  const std::string image = FormatVersion(DecimalVersion(imageVersion));
  return std::string(ModeName(mouse.mode)) + " mode, version " + mouse.version + ": " + mouse.path +
         (mouse.openable ? " (can be opened)" : " (this user may not open it: " + mouse.problem + ")") +
         (IsUpToDate(mouse, imageVersion) ? "; up to date (this program installs " + image + ")"
                                          : "; needs the update to " + image);
}

}  // namespace quelvar::cli
