#include "device/win32/usb_port_location.h"

#include <algorithm>
#include <charconv>
#include <string_view>
#include <system_error>

namespace quelvar::win32 {
namespace {

char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return LowerAscii(x) == LowerAscii(y); });
}

// Device instance IDs are upper case as Windows keeps them, but the
// configuration manager compares them without regard to case; so do we.
bool StartsWithIgnoringCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && EqualIgnoringCase(text.substr(0, prefix.size()), prefix);
}

bool ContainsIgnoringCase(std::string_view text, std::string_view part) {
  for (std::size_t at = 0; at + part.size() <= text.size(); ++at) {
    if (EqualIgnoringCase(text.substr(at, part.size()), part)) return true;
  }
  return false;
}

// "USB\VID_4F51&PID_1982&MI_01\6&2A3B4C5D&0&0001" is the enumerator, the
// device ID and the instance's own part; the last may be a serial number,
// which may hold anything.
std::string_view DeviceIdPart(std::string_view instanceId) {
  const std::size_t enumeratorEnd = instanceId.find('\\');
  if (enumeratorEnd == std::string_view::npos) return instanceId;
  return instanceId.substr(0, instanceId.find('\\', enumeratorEnd + 1));
}

bool IsUsbNode(const DeviceNode& node) { return StartsWithIgnoringCase(node.instanceId, "USB\\"); }

// One interface of a composite USB device, a child of the device's node.
bool IsCompositeInterface(const DeviceNode& node) {
  return IsUsbNode(node) && ContainsIgnoringCase(DeviceIdPart(node.instanceId), "&MI_");
}

bool IsUsbDevice(const DeviceNode& node) { return IsUsbNode(node) && !IsCompositeInterface(node); }

// Reads a decimal number that must take up the whole of text.
std::optional<std::uint32_t> WholeNumber(std::string_view text) {
  std::uint32_t number = 0;
  const char* end = text.data() + text.size();
  const auto [last, error] = std::from_chars(text.data(), end, number);
  if (text.empty() || error != std::errc{} || last != end) return std::nullopt;
  return number;
}

// "Port_#0002.Hub_#0003" gives 2; any other text nothing.
std::optional<std::uint32_t> PortOfLocationInformation(std::string_view text) {
  constexpr std::string_view kPort = "Port_#";
  constexpr std::string_view kHub = ".Hub_#";
  if (!StartsWithIgnoringCase(text, kPort)) return std::nullopt;
  text.remove_prefix(kPort.size());
  const std::size_t hub = text.find('.');
  if (hub == std::string_view::npos || !StartsWithIgnoringCase(text.substr(hub), kHub)) return std::nullopt;
  const std::optional<std::uint32_t> port = WholeNumber(text.substr(0, hub));
  if (!port || *port == 0 || !WholeNumber(text.substr(hub + kHub.size()))) return std::nullopt;
  return port;
}

// USB ports are numbered from 1: an address of 0 is no port number.
std::optional<std::uint32_t> PortOf(const DeviceNode& usbDevice) {
  if (usbDevice.address && *usbDevice.address != 0) return usbDevice.address;
  if (usbDevice.locationInformation) return PortOfLocationInformation(*usbDevice.locationInformation);
  return std::nullopt;
}

}  // namespace

std::optional<std::string> UsbPortLocation(std::span<const DeviceNode> nodes) {
  nodes = nodes.first(std::min(nodes.size(), kUsbPortAncestry));
  // nodes[0] is the HID collection. The USB device is its parent, or, on a
  // composite device, its parent's parent.
  std::size_t device = 1;
  if (device < nodes.size() && IsCompositeInterface(nodes[device])) ++device;
  const std::size_t hub = device + 1;
  if (hub >= nodes.size() || !IsUsbDevice(nodes[device]) || nodes[hub].instanceId.empty()) return std::nullopt;
  const std::optional<std::uint32_t> port = PortOf(nodes[device]);
  if (!port) return std::nullopt;
  return nodes[hub].instanceId + ", port " + std::to_string(*port);
}

}  // namespace quelvar::win32
