#include "device/win32/win32_hid_platform.h"

#include <windows.h>
#include <cfgmgr32.h>
#include <setupapi.h>

extern "C" {
#include <hidsdi.h>
}

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <new>
#include <optional>
#include <utility>

#include "device/win32/feature_buffer.h"
#include "device/win32/hid_class_calls.h"
#include "device/win32/usb_port_location.h"
#include "device/win32/utf16.h"

namespace quelvar::win32 {
namespace {

// The code of the failure that just happened. A failure never reads as
// success, even if the driver left no code behind.
ErrorCode LastError() {
  const DWORD code = GetLastError();
  return code == ERROR_SUCCESS ? error::kGenFailure : static_cast<ErrorCode>(code);
}

class Win32HidInterface final : public HidInterface {
 public:
  Win32HidInterface(HANDLE handle, std::string path, HidClassCalls& classCalls)
      : handle_(handle), path_(std::move(path)), classCalls_(classCalls) {}
  ~Win32HidInterface() override { CloseHandle(handle_); }
  Win32HidInterface(const Win32HidInterface&) = delete;
  Win32HidInterface& operator=(const Win32HidInterface&) = delete;

  std::optional<HidAttributes> Attributes() override {
    HIDD_ATTRIBUTES attributes{};
    attributes.Size = sizeof attributes;  // 12: the driver checks it
    if (!classCalls_.GetAttributes(handle_, attributes)) return std::nullopt;
    return HidAttributes{attributes.VendorID, attributes.ProductID, attributes.VersionNumber};
  }

  // Windows makes one interface per top-level collection, so there is one.
  std::optional<std::vector<HidUsage>> TopLevelCollections() override {
    const std::optional<HIDP_CAPS> caps = Caps();
    if (!caps) return std::nullopt;
    return std::vector<HidUsage>{{caps->UsagePage, caps->Usage}};
  }

  // The hub and port of the USB device above the interface (see
  // usb_port_location.h), from the configuration manager when asked.
  std::optional<std::string> Location() override { return UsbPortLocation(DeviceNodesOf(path_)); }

  // Byte 0 of a feature buffer is always the report ID; the buffer is as long
  // as the class driver wants it (see feature_buffer.h). HidD transfers all or
  // nothing: there is no short transfer to report.
  ErrorCode SetFeature(std::span<const std::uint8_t> report) override {
    FeatureBuffer buffer(report, FeatureReportLength());
    if (!classCalls_.SetFeature(handle_, buffer.Transfer())) return LastError();
    return error::kSuccess;
  }

  ErrorCode GetFeature(std::span<std::uint8_t> report) override {
    FeatureBuffer buffer(report, FeatureReportLength());
    if (!classCalls_.GetFeature(handle_, buffer.Transfer())) return LastError();
    buffer.CopyReplyTo(report);
    return error::kSuccess;
  }

 private:
  std::optional<HIDP_CAPS> Caps() const {
    PHIDP_PREPARSED_DATA preparsed = nullptr;
    if (!classCalls_.GetPreparsedData(handle_, preparsed)) return std::nullopt;
    HIDP_CAPS caps{};
    const NTSTATUS status = classCalls_.GetCaps(preparsed, caps);
    classCalls_.FreePreparsedData(preparsed);
    if (status != HIDP_STATUS_SUCCESS) return std::nullopt;
    return caps;
  }

  // The collection's FeatureReportByteLength, read once; 0 when it cannot be read.
  std::size_t FeatureReportLength() {
    if (!featureReportLength_) {
      const std::optional<HIDP_CAPS> caps = Caps();
      featureReportLength_ = caps ? caps->FeatureReportByteLength : 0;
    }
    return *featureReportLength_;
  }

  HANDLE handle_;
  const std::string path_;
  HidClassCalls& classCalls_;
  std::optional<std::size_t> featureReportLength_;
};

// The device information set of the present interfaces of a class, destroyed
// with this object.
class DeviceInfoSet {
 public:
  explicit DeviceInfoSet(const GUID& interfaceClass)
      : set_(SetupDiGetClassDevsW(&interfaceClass, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE)) {}
  ~DeviceInfoSet() {
    if (valid()) SetupDiDestroyDeviceInfoList(set_);
  }
  DeviceInfoSet(const DeviceInfoSet&) = delete;
  DeviceInfoSet& operator=(const DeviceInfoSet&) = delete;

  bool valid() const { return set_ != INVALID_HANDLE_VALUE; }
  HDEVINFO get() const { return set_; }

 private:
  HDEVINFO set_;
};

// The device path of one interface, or nothing when SetupDi cannot tell it.
// With deviceData, also the device node the interface belongs to.
std::optional<std::string> InterfacePath(HDEVINFO set, SP_DEVICE_INTERFACE_DATA& interfaceData,
                                         SP_DEVINFO_DATA* deviceData = nullptr) {
  DWORD required = 0;
  if (!SetupDiGetDeviceInterfaceDetailW(set, &interfaceData, nullptr, 0, &required, nullptr) &&
      GetLastError() != ERROR_INSUFFICIENT_BUFFER) {
    return std::nullopt;
  }
  if (required < sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W)) return std::nullopt;

  // The detail is a variable-length record: a size field followed by the path.
  std::unique_ptr<std::byte[]> buffer(new (std::nothrow) std::byte[required]);
  if (!buffer) return std::nullopt;
  auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(buffer.get());
  // The size of the fixed part (6 in a 32-bit program, 8 in a 64-bit one), not
  // of the buffer: SetupDi refuses anything else.
  detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
  if (!SetupDiGetDeviceInterfaceDetailW(set, &interfaceData, detail, required, nullptr, deviceData)) {
    return std::nullopt;
  }
  return Narrow(detail->DevicePath);
}

// Device paths are the same path in any case.
bool SamePath(const std::string& a, const std::string& b) {
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) {
           return lower(x) == lower(y);
         });
}

std::optional<std::string> InstanceIdOf(DEVINST node) {
  wchar_t id[MAX_DEVICE_ID_LEN + 1] = {};
  if (CM_Get_Device_IDW(node, id, MAX_DEVICE_ID_LEN + 1, 0) != CR_SUCCESS) return std::nullopt;
  return Narrow(id);
}

std::optional<std::uint32_t> AddressOf(DEVINST node) {
  ULONG type = 0;
  DWORD address = 0;
  ULONG length = sizeof address;
  if (CM_Get_DevNode_Registry_PropertyW(node, CM_DRP_ADDRESS, &type, &address, &length, 0) != CR_SUCCESS ||
      type != REG_DWORD || length != sizeof address) {
    return std::nullopt;
  }
  return address;
}

std::optional<std::string> LocationInformationOf(DEVINST node) {
  ULONG type = 0;
  wchar_t text[256] = {};
  ULONG length = sizeof text - sizeof text[0];  // the last character stays the terminator
  if (CM_Get_DevNode_Registry_PropertyW(node, CM_DRP_LOCATION_INFORMATION, &type, text, &length, 0) != CR_SUCCESS ||
      type != REG_SZ) {
    return std::nullopt;
  }
  return Narrow(text);
}

}  // namespace

std::vector<DeviceNode> DeviceNodesOf(const std::string& interfacePath) {
  std::vector<DeviceNode> nodes;
  // The interface's device node, found by its path among the present HID
  // interfaces (SetupDiOpenDeviceInterfaceW would do it in one call on
  // Windows, but fails under wine). The walk stays within the set's life: a
  // DEVINST may belong to the set it came from.
  GUID hidClass;
  HidD_GetHidGuid(&hidClass);
  const DeviceInfoSet set(hidClass);
  if (!set.valid()) return nodes;
  std::optional<DEVINST> node;
  SP_DEVICE_INTERFACE_DATA interfaceData{};
  interfaceData.cbSize = sizeof interfaceData;
  for (DWORD index = 0; !node && SetupDiEnumDeviceInterfaces(set.get(), nullptr, &hidClass, index, &interfaceData);
       ++index) {
    SP_DEVINFO_DATA deviceData{};
    deviceData.cbSize = sizeof deviceData;  // 28 in a 32-bit program
    const std::optional<std::string> path = InterfacePath(set.get(), interfaceData, &deviceData);
    if (path && SamePath(*path, interfacePath)) node = deviceData.DevInst;
  }
  // Up the tree, no further than a USB device's hub. A node that is its own
  // parent ends the walk as the root does.
  while (node) {
    std::optional<std::string> id = InstanceIdOf(*node);
    if (!id) break;
    nodes.push_back({std::move(*id), AddressOf(*node), LocationInformationOf(*node)});
    DEVINST parent = 0;
    if (nodes.size() == kUsbPortAncestry || CM_Get_Parent(&parent, *node, 0) != CR_SUCCESS || parent == *node) break;
    node = parent;
  }
  return nodes;
}

Win32HidPlatform::Win32HidPlatform() : Win32HidPlatform(SystemHidClassCalls()) {}

Win32HidPlatform::Win32HidPlatform(HidClassCalls& classCalls) : classCalls_(classCalls) {}

std::vector<std::string> Win32HidPlatform::Enumerate() {
  GUID hidClass;
  HidD_GetHidGuid(&hidClass);
  const DeviceInfoSet set(hidClass);
  std::vector<std::string> paths;
  if (!set.valid()) return paths;

  SP_DEVICE_INTERFACE_DATA interfaceData{};
  interfaceData.cbSize = sizeof interfaceData;  // 28 in a 32-bit program
  for (DWORD index = 0; SetupDiEnumDeviceInterfaces(set.get(), nullptr, &hidClass, index, &interfaceData); ++index) {
    std::optional<std::string> path = InterfacePath(set.get(), interfaceData);
    if (path && !path->empty()) paths.push_back(std::move(*path));
  }
  return paths;
}

std::unique_ptr<HidInterface> Win32HidPlatform::Open(const std::string& path) {
  const HANDLE handle = CreateFileW(Widen(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return nullptr;
  return std::make_unique<Win32HidInterface>(handle, path, classCalls_);
}

}  // namespace quelvar::win32
