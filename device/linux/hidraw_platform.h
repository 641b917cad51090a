// The HID platform on Linux: the kernel's hidraw nodes, found through sysfs
// without libudev.
//
// - Enumerate lists /sys/class/hidraw/hidraw<N> in the order of N and gives
//   "/dev/hidraw<N>" for each.
// - A node's vendor and product IDs come from HID_ID in the uevent of its HID
//   device; its version is bcdDevice of the USB device above the HID device (0
//   when there is none, e.g. Bluetooth) and its location that USB device's
//   name, the bus and port chain ("1-1.2"); its collections come from the HID
//   device's report_descriptor (or from HIDIOCGRDESC when sysfs has no copy).
//   One node carries every collection of its USB interface.
// - Open opens the node read/write and close-on-exec. Attributes confirms with
//   HIDIOCGRAWINFO that the open node is the device sysfs describes: a node
//   number can be handed to another device while the mouse re-enumerates.
// - Feature reports travel with HIDIOCSFEATURE and HIDIOCGFEATURE; a failure's
//   errno is mapped by hidraw_errors.h and a short transfer is a failure.
//
// Both roots are settings so tests can serve a made-up machine.
//
// Threading: as device/hid_platform.h says; the platform holds no mutable state.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "device/hid_platform.h"

namespace quelvar::hidraw {

struct HidrawRoots {
  std::filesystem::path sysfs = "/sys";
  std::filesystem::path dev = "/dev";
};

// What sysfs says about one hidraw node, without opening it.
struct NodeInfo {
  std::uint16_t bus = 0;  // BUS_USB is 3
  HidAttributes attributes;
  // The report descriptor, when sysfs has one.
  std::optional<std::vector<std::uint8_t>> reportDescriptor;
  // The USB port path of the USB device above ("1-1.2"); nothing when the
  // device is not on USB.
  std::optional<std::string> location;
};

// What an access check looks for: nodes of this vendor under any of these
// product IDs that carry this top-level collection. The caller knows the
// mouse; the backend knows nodes.
struct SoughtNodes {
  std::uint16_t vendorId = 0;
  std::vector<std::uint16_t> productIds;
  HidUsage collection;
};

// A sought node that exists but this process may not open.
struct InaccessibleNode {
  std::string path;  // "/dev/hidraw<N>"
  HidAttributes attributes;
  std::optional<std::string> location;
  int error = 0;  // EACCES or EPERM
};

class HidrawPlatform final : public HidPlatform {
 public:
  explicit HidrawPlatform(HidrawRoots roots = {});

  std::vector<std::string> Enumerate() override;
  std::unique_ptr<HidInterface> Open(const std::string& path) override;

  // Reads the sysfs description of node "hidraw<N>". Nothing when the node is
  // gone or its uevent carries no readable HID_ID.
  std::optional<NodeInfo> ReadNodeInfo(const std::string& nodeName) const;

  // The nodes with the sought vendor and one of its product IDs that carry the
  // sought collection (or whose descriptor cannot be read) and that fail to
  // open for lack of permission. Lets a front end tell "no mouse" from "a
  // mouse this user may not touch" (see the udev rule in data/linux/).
  std::vector<InaccessibleNode> FindInaccessibleNodes(const SoughtNodes& sought) const;

 private:
  std::vector<std::string> NodeNames() const;

  HidrawRoots roots_;
};

}  // namespace quelvar::hidraw
