// quelvar-flash --list: every interface of our mouse the platform sees, read
// without sending a report and without the waits of the device search. An
// interface counts when its attributes carry our vendor ID and the product ID
// of either mode and one of its top-level collections is the update
// collection, the same match the device link makes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "device/hid_platform.h"
#include "device/machine_platform.h"
#include "update/updater.h"

namespace quelvar::cli {

struct ListedMouse {
  UpdateMode mode = UpdateMode::None;  // Application or Bootloader
  std::string version;                 // as the updater shows it: "3.01"
  std::uint16_t versionNumber = 0;     // as the mouse reports it: 0x0301
  std::string path;                    // the platform's path: /dev/hidraw3, \\?\hid#..., sim:mouse/1/update
  bool openable = false;               // this user may open it
  std::string problem;                 // why not, when it is not openable
  std::optional<std::string> location;  // where it is plugged in; nothing when the platform cannot tell
};

// Opens each interface the platform enumerates, reads its attributes,
// collections and location and closes it again (FindMice); closed lists the
// interfaces the platform could not open but can describe. In enumeration
// order, closed ones last.
std::vector<ListedMouse> ListMice(HidPlatform& platform, std::uint16_t vendorId,
                                  const std::vector<ClosedInterface>& closed = {});

// "application" or "bootloader".
const char* ModeName(UpdateMode mode);

// The mouse runs imageVersion (as the mouse reports it, 0x0302) or a newer
// firmware. A mouse in its bootloader never does: it waits for an image.
bool IsUpToDate(const ListedMouse& mouse, std::uint16_t imageVersion);

// The interface an update attempt would take among mice, as its search goes:
// the first this user may open in application mode, else the first in its
// bootloader. Nothing when there is none.
std::optional<ListedMouse> MouseToUpdate(const std::vector<ListedMouse>& mice);

// The mouse at location among mice, the first if several interfaces are there.
std::optional<ListedMouse> MouseAt(const std::vector<ListedMouse>& mice, const std::string& location);

// Where each mouse is plugged in, each place once, in the order of mice.
// Nothing when the platform cannot tell where one of them is.
std::optional<std::vector<std::string>> Locations(const std::vector<ListedMouse>& mice);

// The line --list prints for one interface, e.g. "application mode, version
// 3.01, at 1-1: /dev/hidraw3 (can be opened); needs the update to 3.02".
std::string ListLine(const ListedMouse& mouse, std::uint16_t imageVersion);

}  // namespace quelvar::cli
