/*
 * Builds a folder tree that code reading sysfs can walk in place of the real one. The constructor
 * lays down the fixed parts, Add hangs a node's folders, attribute files and links under them, and
 * Remove takes away what that Add made its own. Folders come before the files in them, and the
 * class link comes last, so it never points at a half-made node. The map from node name to
 * removable folder is what Has, Remove and a repeated Add rely on.
 */
#include "tests/linux/fake_sysfs.h"

#include <cstdio>
#include <fstream>
#include <stdexcept>

namespace quelvar::test {
namespace {

namespace fs = std::filesystem;

// Replaces whatever the file held. It makes no folders, so the parent must exist already,
// otherwise the open fails and this throws.
void Write(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

// Pads with zeros to at least the given width: 0x46D becomes "046D" with 4 digits and "0000046D"
// with 8.
std::string Hex(unsigned value, int digits) {
  char text[16];
  std::snprintf(text, sizeof text, "%0*X", digits, value);
  return text;
}

std::string LowerHex4(unsigned value) {
  char text[8];
  std::snprintf(text, sizeof text, "%04x", value);
  return text;
}

// The link text is worked out from the paths alone, relative to the folder holding the link: from
// class/hidraw it starts with "../../devices". Both paths must therefore start from the same root.
void LinkRelative(const fs::path& link, const fs::path& target) {
  fs::create_directory_symlink(target.lexically_relative(link.parent_path()), link);
}

}  // namespace

// Report IDs count up from 1 in the order given, since HID reserves 0. An empty list gives an
// empty descriptor.
std::vector<std::uint8_t> DescriptorWithCollections(const std::vector<HidUsage>& collections) {
  std::vector<std::uint8_t> d;
  std::uint8_t reportId = 1;
  for (const HidUsage& c : collections) {
    // Two-byte values are little-endian: usage page 0xFF01 is stored as 01 FF. The logical maximum
    // 255 takes two bytes because a single FF would be read as -1.
    const std::vector<std::uint8_t> item = {
        0x06, static_cast<std::uint8_t>(c.usagePage), static_cast<std::uint8_t>(c.usagePage >> 8),  // Usage Page
        0x0A, static_cast<std::uint8_t>(c.usage), static_cast<std::uint8_t>(c.usage >> 8),          // Usage
        0xA1, 0x01,                                                                                  // Collection (Application)
        0x85, reportId++,                                                                            //   Report ID
        0x09, 0x01,                                                                                  //   Usage 1
        0x15, 0x00, 0x26, 0xFF, 0x00,                                                                //   Logical 0..255
        0x75, 0x08, 0x95, 0x3F,                                                                      //   8 bits x 63
        0xB1, 0x02,                                                                                  //   Feature
        0xC0};                                                                                       // End Collection
    d.insert(d.end(), item.begin(), item.end());
  }
  return d;
}

FakeSysfs::FakeSysfs(fs::path root) : root_(std::move(root)) {
  fs::create_directories(root_ / "class" / "hidraw");
  const fs::path hub = root_ / "devices" / "pci0000:00" / "0000:00:14.0" / "usb1";
  fs::create_directories(hub);
  // The root hub is a USB device too; the walk must stop at the nearest one.
  Write(hub / "uevent", "DEVTYPE=usb_device\nPRODUCT=1d6b/2/612\n");
  Write(hub / "bcdDevice", "0612\n");
  fs::create_directories(root_ / "devices" / "virtual" / "misc" / "uhid");
  Write(root_ / "devices" / "virtual" / "misc" / "uhid" / "uevent", "MAJOR=10\nMINOR=239\nDEVNAME=uhid\n");
}

// Adding a name again replaces the old node, but with a new number, so its HID device folder gets
// a new name as on a real reconnection.
void FakeSysfs::Add(const Node& node) {
  if (Has(node.name)) Remove(node.name);
  const int number = nextDevice_++;
  const std::string hidName =
      Hex(node.bus, 4) + ":" + Hex(node.vendorId, 4) + ":" + Hex(node.productId, 4) + "." + Hex(number, 4);

  fs::path removable;
  fs::path hidDevice;
  if (node.usbVersion) {
    // Without a port of its own choosing, the third node added sits at "1-3".
    const std::string port = node.port.value_or("1-" + std::to_string(number));
    const fs::path usbDevice = root_ / "devices" / "pci0000:00" / "0000:00:14.0" / "usb1" / port;
    // Nodes sharing port "1-1" need distinct interface folders, so the number tells them apart:
    // "1-1:1.2" and "1-1:1.3". A node alone on its device gets interface 0.
    const fs::path usbInterface = usbDevice / (port + ":1." + std::to_string(node.port ? number : 0));
    fs::create_directories(usbInterface);
    Write(usbDevice / "uevent", "DEVTYPE=usb_device\nPRODUCT=" + LowerHex4(node.vendorId) + "/" +
                                    LowerHex4(node.productId) + "/" + LowerHex4(*node.usbVersion) + "\n");
    Write(usbDevice / "bcdDevice", LowerHex4(*node.usbVersion) + "\n");
    Write(usbDevice / "idVendor", LowerHex4(node.vendorId) + "\n");
    Write(usbDevice / "idProduct", LowerHex4(node.productId) + "\n");
    Write(usbInterface / "uevent", "DEVTYPE=usb_interface\nINTERFACE=3/0/0\n");
    hidDevice = usbInterface / hidName;
    // A shared USB device stays while other interfaces hang under it.
    removable = node.port ? usbInterface : usbDevice;
  } else {
    hidDevice = root_ / "devices" / "virtual" / "misc" / "uhid" / hidName;
    removable = hidDevice;
  }
  fs::create_directories(hidDevice / "hidraw" / node.name);

  const std::string hidId = node.hidIdText.value_or(Hex(node.bus, 4) + ":" + Hex(node.vendorId, 8) + ":" +
                                                     Hex(node.productId, 8));
  Write(hidDevice / "uevent", "DRIVER=hid-generic\nHID_ID=" + hidId + "\nHID_NAME=Test device " +
                                  node.name + "\nHID_PHYS=usb-0000:00:14.0-1/input0\nMODALIAS=hid:b" +
                                  Hex(node.bus, 4) + "g0001v" + Hex(node.vendorId, 8) + "p" +
                                  Hex(node.productId, 8) + "\n");
  if (node.reportDescriptor) {
    Write(hidDevice / "report_descriptor",
          std::string(node.reportDescriptor->begin(), node.reportDescriptor->end()));
  }
  const fs::path hidraw = hidDevice / "hidraw" / node.name;
  // The minor number is the name without its first six characters: "hidraw12" gives 12. A shorter
  // name makes substr throw.
  Write(hidraw / "uevent", "MAJOR=240\nMINOR=" + node.name.substr(6) + "\nDEVNAME=" + node.name + "\n");
  Write(hidraw / "dev", "240:" + node.name.substr(6) + "\n");
  LinkRelative(hidraw / "device", hidDevice);
  LinkRelative(root_ / "class" / "hidraw" / node.name, hidraw);
  devices_[node.name] = removable;
}

// An unknown name is ignored. Both removals act on links themselves and don't follow them, so the
// node's "device" link, which points back up the tree, does no harm.
void FakeSysfs::Remove(const std::string& name) {
  auto found = devices_.find(name);
  if (found == devices_.end()) return;
  fs::remove(root_ / "class" / "hidraw" / name);
  fs::remove_all(found->second);
  devices_.erase(found);
}

}  // namespace quelvar::test
