// Where the Windows backend says a HID interface's device is plugged in, from
// the device nodes the configuration manager shows above it. Built for the
// host and, inside the backend's test program, for Windows.
#include "device/win32/usb_port_location.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace quelvar::win32 {
namespace {

// Serves both as a node in the chains and as the start of the expected text, so the tests pin that
// the hub's ID comes back unchanged.
const std::string kRootHub = R"(USB\ROOT_HUB20\4&1F2E3D4C&0)";
// A hub whose ID looks like any other USB device's: the expected results take it as the hub
// because of its place right above the device, not because of its name.
const std::string kOtherHub = R"(USB\VID_05E3&PID_0608\5&2B3C4D5E&0&3)";

// An address or text left out is absent, which is not the same as an address of 0 or an empty
// text; the cases below use both kinds.
DeviceNode Node(std::string id, std::optional<std::uint32_t> address = std::nullopt,
                std::optional<std::string> locationInformation = std::nullopt) {
  return {std::move(id), address, std::move(locationInformation)};
}

// The mouse's vendor interface on a composite device plugged into port 2 of
// the root hub, as Windows shows it, from the HID collection up.
std::vector<DeviceNode> VendorInterfaceAtRootHubPort2() {
  // The order is a rule, child before parent, and tests below replace nodes by index: 0 is the HID
  // collection, 1 the interface node, 2 the USB device, 3 its hub. The interface node's address is
  // 1 and the device's is 2, so an answer taken from the wrong node would show as port 1.
  return {Node(R"(HID\VID_4F51&PID_1982&MI_01\7&1C2D3E4F&0&0000)"),
          Node(R"(USB\VID_4F51&PID_1982&MI_01\6&2A3B4C5D&0&0001)", 1),
          Node(R"(USB\VID_4F51&PID_1982\5&39A1B2C3&0&2)", 2, "Port_#0002.Hub_#0001"),
          Node(kRootHub, 1, "Port_#0001.Hub_#0000"),
          Node(R"(PCI\VEN_8086&DEV_1E2D&SUBSYS_05351028&REV_04\3&11583659&0&D0)", 0x1A0000)};
}

// The expected text is the ID of the node right above the USB device, then ", port " and the
// device's number in decimal without leading zeros. In the first case the MI_01 node is passed
// over, the device below the root hub has address 2, and the result ends in "&0, port 2".
TEST(UsbPortLocation, TheHubAndThePortOfTheUsbDeviceAboveTheInterface) {
  struct Case {
    const char* what;
    std::vector<DeviceNode> nodes;
    std::optional<std::string> expected;
  };
  // Some cases turn on one detail. With the external hub, the device's address 4 counts, not the
  // hub's own 3 or the 5 in the text. MI_ marks an interface node only in the middle part of an
  // ID, so the serial number AB&MI_01 leaves the node a device. A lower-case hub ID is returned in
  // lower case.
  const Case cases[] = {
      {"a composite device's interface node whose parent is the device",
       VendorInterfaceAtRootHubPort2(), kRootHub + ", port 2"},
      {"a device of one interface: the HID collection right under it, behind an external hub",
       {Node(R"(HID\VID_046D&PID_C077\6&3A4B5C6D&0&0000)"),
        Node(R"(USB\VID_046D&PID_C077\5&2B3C4D5E&0&4)", 4, "Port_#0004.Hub_#0005"), Node(kOtherHub, 3)},
       kOtherHub + ", port 4"},
      {"the port from the location information where the node has no address",
       {Node(R"(HID\VID_4F51&PID_1982&MI_01\7&1C2D3E4F&0&0000)"),
        Node(R"(USB\VID_4F51&PID_1982&MI_01\6&2A3B4C5D&0&0001)"),
        Node(R"(USB\VID_4F51&PID_1982\5&39A1B2C3&0&12)", std::nullopt, "Port_#0012.Hub_#0003"), Node(kRootHub)},
       kRootHub + ", port 12"},
      {"an address of 0 is no port: the location information's",
       {Node(R"(HID\VID_4F51&PID_1982\6&3A4B5C6D&0&0000)"),
        Node(R"(USB\VID_4F51&PID_1982\5&39A1B2C3&0&3)", 0, "Port_#0003.Hub_#0001"), Node(kRootHub)},
       kRootHub + ", port 3"},
      {"IDs in lower case",
       {Node(R"(hid\vid_4f51&pid_1982&mi_01\7&1c2d3e4f&0&0000)"), Node(R"(usb\vid_4f51&pid_1982&mi_01\6&2a&0&0001)"),
        Node(R"(usb\vid_4f51&pid_1982\5&39a1b2c3&0&2)", 2), Node(R"(usb\root_hub20\4&1f2e3d4c&0)")},
       R"(usb\root_hub20\4&1f2e3d4c&0, port 2)"},
      {"a serial number that looks like an interface node's ID does not make one",
       {Node(R"(HID\VID_4F51&PID_1982\6&3A4B5C6D&0&0000)"), Node(R"(USB\VID_4F51&PID_1982\AB&MI_01)", 5),
        Node(kRootHub)},
       kRootHub + ", port 5"},

      // Nothing rather than a guess.
      {"XP's location information is the product's text: no port in it",
       {Node(R"(HID\VID_4F51&PID_1982&MI_01\7&1C2D3E4F&0&0000)"),
        Node(R"(USB\VID_4F51&PID_1982&MI_01\6&2A3B4C5D&0&0001)"),
        Node(R"(USB\VID_4F51&PID_1982\5&39A1B2C3&0&2)", std::nullopt, "Quelvar Mouse"), Node(kRootHub)},
       std::nullopt},
      {"neither address nor location information",
       {Node(R"(HID\VID_4F51&PID_1982\6&3A4B5C6D&0&0000)"), Node(R"(USB\VID_4F51&PID_1982\5&39A1B2C3&0&2)"),
        Node(kRootHub)},
       std::nullopt},
      {"wine's devices hang under its own bus",
       {Node(R"(HID\VID_845E&PID_0001&MI_00\1&2D595CA7&0&0000)"),
        Node(R"(WINEBUS\VID_845E&PID_0001&MI_00\0&0000&0&0)", 0), Node(R"(ROOT\WINEBUS\0000)"),
        Node(R"(HTREE\ROOT\0)")},
       std::nullopt},
      {"a Bluetooth mouse: the USB device further up is the radio, not the mouse",
       {Node(R"(HID\{00001124-0000-1000-8000-00805F9B34FB}_VID&0002046D_PID&B01A\9&1A2B3C4D&0&0000)"),
        Node(R"(BTHENUM\{00001124-0000-1000-8000-00805F9B34FB}_VID&0002046D_PID&B01A\8&2B3C&0&E4AA5DF1B2C3_C00000000)"),
        Node(R"(USB\VID_8087&PID_0A2B\5&39A1B2C3&0&7)", 7, "Port_#0007.Hub_#0001"), Node(kRootHub)},
       std::nullopt},
      {"an interface node of a composite device with no USB device above it",
       {Node(R"(HID\VID_4F51&PID_1982&MI_01\7&1C2D3E4F&0&0000)"),
        Node(R"(USB\VID_4F51&PID_1982&MI_01\6&2A3B4C5D&0&0001)", 1), Node(R"(ROOT\SYSTEM\0000)", 2),
        Node(R"(HTREE\ROOT\0)")},
       std::nullopt},
      {"the walk ended at the USB device: no hub known",
       {Node(R"(HID\VID_4F51&PID_1982\6&3A4B5C6D&0&0000)"), Node(R"(USB\VID_4F51&PID_1982\5&39A1B2C3&0&2)", 2)},
       std::nullopt},
      {"a hub without an ID", {Node(R"(HID\VID_4F51&PID_1982\6&3A4B5C6D&0&0000)"),
                               Node(R"(USB\VID_4F51&PID_1982\5&39A1B2C3&0&2)", 2), Node("")},
       std::nullopt},
      {"only the interface's own node", {Node(R"(HID\VID_4F51&PID_1982\6&3A4B5C6D&0&0000)")}, std::nullopt},
      {"no node at all", {}, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(UsbPortLocation(c.nodes), c.expected) << c.what;
  }
}

// The whole text has to fit, in either letter case, with digits after both number signs: a
// trailing space, a missing hub part or swapped parts give nothing. The digits are decimal despite
// the leading zeros, so 0255 is port 255.
TEST(UsbPortLocation, OnlyPortAndHubLocationInformationGivesAPort) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"Port_#0002.Hub_#0003", kRootHub + ", port 2"},
      {"PORT_#0255.HUB_#0012", kRootHub + ", port 255"},
      {"Port_#0000.Hub_#0003", std::nullopt},  // ports count from 1
      {"Port_#.Hub_#0003", std::nullopt},
      {"Port_#0002", std::nullopt},
      {"Port_#0002.Hub_#", std::nullopt},
      {"Port_#0002.Hub_#0003 ", std::nullopt},
      {"Port_#00x2.Hub_#0003", std::nullopt},
      {"Port_#-2.Hub_#0003", std::nullopt},
      {"Hub_#0003.Port_#0002", std::nullopt},
      {"0002", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    // The USB node has no address, so the port can come only from the text. Its ID ends in 2 in
    // each case, yet the malformed texts expect nothing: the ID's tail is no substitute for a
    // port.
    const std::vector<DeviceNode> nodes = {Node(R"(HID\VID_4F51&PID_1982\6&3A4B5C6D&0&0000)"),
                                           Node(R"(USB\VID_4F51&PID_1982\5&39A1B2C3&0&2)", std::nullopt, text),
                                           Node(kRootHub)};
    // The quotes make a trailing space or an empty text visible in a failure message.
    EXPECT_EQ(UsbPortLocation(nodes), expected) << '"' << text << '"';
  }
}

// What following the mouse through its restart rests on: its interfaces
// agree, and so does the bootloader it restarts into at the same port, under
// another product ID and another USB device node; another port or another hub
// is another place.
TEST(UsbPortLocation, OneDeviceOnePlaceThroughItsRestartAndOtherPortsDiffer) {
  const std::vector<DeviceNode> vendor = VendorInterfaceAtRootHubPort2();
  std::vector<DeviceNode> pointer = vendor;
  pointer[0] = Node(R"(HID\VID_4F51&PID_1982&MI_00\7&2B3C4D5E&0&0000)");
  // An address of 0 on the interface node must not matter, as the port comes from the device node
  // above it.
  pointer[1] = Node(R"(USB\VID_4F51&PID_1982&MI_00\6&2A3B4C5D&0&0000)", 0);
  std::vector<DeviceNode> bootloader = vendor;
  bootloader[0] = Node(R"(HID\VID_4F51&PID_1981&MI_01\7&0A1B2C3D&0&0000)");
  bootloader[1] = Node(R"(USB\VID_4F51&PID_1981&MI_01\6&1F2E3D4C&0&0001)", 1);
  bootloader[2] = Node(R"(USB\VID_4F51&PID_1981\5&39A1B2C3&0&2)", 2, "Port_#0002.Hub_#0001");

  const std::optional<std::string> location = UsbPortLocation(vendor);
  // Stops the test here if there is no location: two absent results compare equal, so the checks
  // below could pass without proving anything.
  ASSERT_TRUE(location.has_value());
  EXPECT_EQ(UsbPortLocation(pointer), location);
  EXPECT_EQ(UsbPortLocation(bootloader), location);

  std::vector<DeviceNode> otherPort = vendor;
  otherPort[2] = Node(R"(USB\VID_4F51&PID_1982\5&39A1B2C3&0&3)", 3, "Port_#0003.Hub_#0001");
  std::vector<DeviceNode> otherHub = vendor;
  // Only the hub changes; the device below it keeps port 2, so the hub's ID alone has to tell the
  // two places apart.
  otherHub[3] = Node(kOtherHub, 3);
  EXPECT_NE(UsbPortLocation(otherPort), location);
  EXPECT_NE(UsbPortLocation(otherHub), location);
  // Port 3 on the root hub against port 2 on the other hub: differing from the first place does
  // not yet show that these two differ from each other.
  EXPECT_NE(UsbPortLocation(otherPort), UsbPortLocation(otherHub));
}

}  // namespace
}  // namespace quelvar::win32
