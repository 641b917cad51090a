/*
 * Builds the list of our mice and answers questions about it: which one an update would take,
 * where each is plugged in and whether it needs the image. ListMice merges the interfaces that
 * could be opened with those that could not, and the other functions work on that list alone,
 * without touching a device. Order matters, since the lookups return the first match.
 */
#include "app/cli/mouse_list.h"

#include <algorithm>

#include "base/mouse_identity.h"
#include "device/device_link.h"

namespace quelvar::cli {
namespace {

// The vendor is tested first, because a product ID means something only within its vendor. Nothing
// means the interface is not our mouse in either mode, and ListMice then leaves it out.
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
  for (const FoundMouse& found : FindMice(platform, vendorId)) {
    const std::optional<UpdateMode> mode = ModeOf(found.attributes, vendorId);
    if (!mode) continue;
    mice.push_back(
        {*mode, ShownVersion(found.attributes), found.attributes.versionNumber, found.path, true, "", found.location});
  }
  for (const ClosedInterface& interface : closed) {
    if (const std::optional<UpdateMode> mode = ModeOf(interface.attributes, vendorId)) {
      mice.push_back({*mode, ShownVersion(interface.attributes), interface.attributes.versionNumber, interface.path,
                      false, interface.problem, interface.location});
    }
  }
  return mice;
}

// A mouse without a location never matches, as an empty optional is unequal to every string.
std::optional<ListedMouse> MouseAt(const std::vector<ListedMouse>& mice, const std::string& location) {
  for (const ListedMouse& mouse : mice) {
    if (mouse.location == location) return mouse;
  }
  return std::nullopt;
}

std::optional<std::vector<std::string>> Locations(const std::vector<ListedMouse>& mice) {
  std::vector<std::string> locations;
  for (const ListedMouse& mouse : mice) {
    // One unknown place voids the whole answer rather than leaving a gap in it. An empty list of
    // mice still gives an empty list of places, which is not the same as nothing.
    if (!mouse.location) return std::nullopt;
    // Several interfaces can share a place: 1-1, 1-2, 1-1 gives 1-1, 1-2.
    if (std::find(locations.begin(), locations.end(), *mouse.location) == locations.end()) {
      locations.push_back(*mouse.location);
    }
  }
  return locations;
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

// An equal version counts as up to date: for image 0x0302, a mouse at 0x0302 passes and one at
// 0x0301 does not.
bool IsUpToDate(const ListedMouse& mouse, std::uint16_t imageVersion) {
  // Compared as the versions read: 3.10 after 3.09.
  return mouse.mode == UpdateMode::Application &&
         DecimalVersion(mouse.versionNumber) >= DecimalVersion(imageVersion);
}

std::optional<ListedMouse> MouseToUpdate(const std::vector<ListedMouse>& mice) {
  // The mode is the outer loop, so an application-mode mouse late in the list wins over a
  // bootloader early in it. With an openable bootloader, a closed application and an openable
  // application, the third is returned.
  for (const UpdateMode mode : {UpdateMode::Application, UpdateMode::Bootloader}) {
    for (const ListedMouse& mouse : mice) {
      if (mouse.openable && mouse.mode == mode) return mouse;
    }
  }
  return std::nullopt;
}

std::string ListLine(const ListedMouse& mouse, std::uint16_t imageVersion) {
  const std::string image = FormatVersion(DecimalVersion(imageVersion));
  return std::string(ModeName(mouse.mode)) + " mode, version " + mouse.version +
         (mouse.location ? ", at " + *mouse.location : "") + ": " + mouse.path +
         (mouse.openable ? " (can be opened)" : " (this user may not open it: " + mouse.problem + ")") +
         (IsUpToDate(mouse, imageVersion) ? "; up to date (this program installs " + image + ")"
                                          : "; needs the update to " + image);
}

}  // namespace quelvar::cli
