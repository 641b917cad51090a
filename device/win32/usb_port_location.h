// Where a HID interface's USB device is plugged in, worked out from the device
// nodes the Windows configuration manager shows above the interface. Plain
// code without Windows headers: the Windows backend reads the nodes
// (win32_hid_platform.cc), this decides what they say, and the host builds and
// tests it too.
//
// The tree of a USB mouse on Windows, from its HID interface up:
//
//   HID\VID_4F51&PID_1982&MI_01\7&1C2D3E4F&0&0000    the HID collection (hidclass), whose interface we open
//   USB\VID_4F51&PID_1982&MI_01\6&2A3B4C5D&0&0001    one USB interface of a composite device (usbccgp)
//   USB\VID_4F51&PID_1982\5&39A1B2C3&0&2             the USB device
//   USB\ROOT_HUB20\4&1F2E3D4C&0                      the hub it is plugged into
//
// A device with a single interface has no "&MI_" node: the HID collection
// hangs right under the USB device. The location is the hub's instance ID and
// the device's port number on that hub:
//
// - The USB device's own instance ID will not do: it carries the product ID,
//   which changes when the mouse restarts into its bootloader (0x1982 to
//   0x1981), and its last part is the serial number where the device has one.
// - The hub's instance ID does not change while the hub stays where it is, and
//   the usbhub driver gives each device it enumerates its port number as the
//   node's address (CM_DRP_ADDRESS), Windows XP's driver included. Both stay
//   while the mouse re-enumerates at the same port under another product ID.
// - Every HID interface of the device walks up to the same USB device node,
//   so its pointer and its vendor interface give the same text.
// - Where the address cannot be read, the port number is taken from the
//   location information Windows Vista and later give USB devices
//   ("Port_#0002.Hub_#0003"); the hub number in it is not used, the hub's
//   instance ID already names the hub. A text of any other form names no
//   port (Windows XP puts the device's product text there): then there is no
//   location, never a guessed one.
//
// Only a USB node right above the HID collection (or above its "&MI_" node)
// counts. A HID device on another bus has none there and has no location,
// even where a USB device sits further up: a Bluetooth mouse hangs under
// BTHENUM nodes under the USB Bluetooth radio, whose port is not the mouse's;
// wine's devices hang under its own bus, WINEBUS\....
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace quelvar::win32 {

// What the configuration manager tells about one device node.
struct DeviceNode {
  std::string instanceId;                          // CM_Get_Device_ID
  std::optional<std::uint32_t> address;            // CM_DRP_ADDRESS, when the node has one
  std::optional<std::string> locationInformation;  // CM_DRP_LOCATION_INFORMATION, when the node has it
};

// How far up UsbPortLocation looks: the HID collection, a composite device's
// interface node, the USB device and its hub.
inline constexpr std::size_t kUsbPortAncestry = 4;

// nodes: the HID interface's own device node first, then its parent, its
// parent's parent and so on (more than kUsbPortAncestry are not looked at).
// Returns "<hub instance ID>, port <n>", or nothing when the interface is not
// on a USB device or the port cannot be told.
std::optional<std::string> UsbPortLocation(std::span<const DeviceNode> nodes);

}  // namespace quelvar::win32
