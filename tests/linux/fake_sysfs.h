// A sysfs tree of hidraw nodes, made in a folder and shaped like the kernel's:
// class/hidraw/hidraw<N> links to the node under its HID device, which sits
// under a USB interface, a USB device and the root hub (itself a USB device),
// or, for a node that is not on USB, under a virtual device.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "device/hid_platform.h"

namespace quelvar::test {

// A report descriptor with one application collection per usage, each holding
// one feature report.
std::vector<std::uint8_t> DescriptorWithCollections(const std::vector<HidUsage>& collections);

class FakeSysfs {
 public:
  struct Node {
    std::string name;  // "hidraw<N>"
    std::uint16_t bus = 0x0003;
    std::uint16_t vendorId = 0;
    std::uint16_t productId = 0;
    // bcdDevice of the USB device the node hangs under; nothing puts the node
    // under a virtual device with no USB device above it.
    std::optional<std::uint16_t> usbVersion = 0x0100;
    std::optional<std::vector<std::uint8_t>> reportDescriptor;
    // When set, the HID device's uevent carries this HID_ID value verbatim.
    std::optional<std::string> hidIdText;
    // The USB device's name, its port ("1-1"): nodes that give the same port
    // hang under the same USB device, as a device's interfaces do, and a node
    // added again at that port is the device re-enumerated there. Nothing: a
    // USB device of the node's own at a port of its own.
    std::optional<std::string> port;
  };

  // Creates root (which must not exist yet, or be empty) with the class folder.
  explicit FakeSysfs(std::filesystem::path root);

  void Add(const Node& node);
  void Remove(const std::string& name);
  bool Has(const std::string& name) const { return devices_.count(name) != 0; }

  const std::filesystem::path& Root() const { return root_; }

 private:
  std::filesystem::path root_;
  std::map<std::string, std::filesystem::path> devices_;  // node name -> the folder Remove deletes
  int nextDevice_ = 1;
};

}  // namespace quelvar::test
