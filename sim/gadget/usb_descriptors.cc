#include "sim/gadget/usb_descriptors.h"

#include <linux/usb/functionfs.h>

#include <cstdio>

namespace quelvar::gadget {
namespace {

void PutLe16(std::vector<std::uint8_t>& out, std::uint32_t value) {
  out.push_back(static_cast<std::uint8_t>(value));
  out.push_back(static_cast<std::uint8_t>(value >> 8));
}

void PutLe32(std::vector<std::uint8_t>& out, std::uint32_t value) {
  PutLe16(out, value & 0xFFFF);
  PutLe16(out, value >> 16);
}

// A boot mouse: three buttons, relative X and Y.
const std::vector<std::uint8_t> kPointerDescriptor = {
    0x05, 0x01,        // Usage Page (Generic Desktop)
    0x09, 0x02,        // Usage (Mouse)
    0xA1, 0x01,        // Collection (Application)
    0x09, 0x01,        //   Usage (Pointer)
    0xA1, 0x00,        //   Collection (Physical)
    0x05, 0x09,        //     Usage Page (Button)
    0x19, 0x01,        //     Usage Minimum (1)
    0x29, 0x03,        //     Usage Maximum (3)
    0x15, 0x00,        //     Logical Minimum (0)
    0x25, 0x01,        //     Logical Maximum (1)
    0x95, 0x03,        //     Report Count (3)
    0x75, 0x01,        //     Report Size (1)
    0x81, 0x02,        //     Input (Data, Variable, Absolute)
    0x95, 0x01,        //     Report Count (1)
    0x75, 0x05,        //     Report Size (5)
    0x81, 0x03,        //     Input (Constant)
    0x05, 0x01,        //     Usage Page (Generic Desktop)
    0x09, 0x30,        //     Usage (X)
    0x09, 0x31,        //     Usage (Y)
    0x15, 0x81,        //     Logical Minimum (-127)
    0x25, 0x7F,        //     Logical Maximum (127)
    0x75, 0x08,        //     Report Size (8)
    0x95, 0x02,        //     Report Count (2)
    0x81, 0x06,        //     Input (Data, Variable, Relative)
    0xC0,              //   End Collection
    0xC0,              // End Collection
};

// The feature reports of a collection, each with its ID and its data bytes
// (its length without the ID).
void PutFeatureReports(std::vector<std::uint8_t>& out, const std::vector<sim::FeatureReport>& reports) {
  for (const sim::FeatureReport& feature : reports) {
    out.insert(out.end(), {0x85, feature.reportId,  // Report ID
                           0x09, 0x01,              // Usage (vendor 1)
                           0x15, 0x00,              // Logical Minimum (0)
                           0x26, 0xFF, 0x00,        // Logical Maximum (255)
                           0x75, 0x08,              // Report Size (8)
                           0x96});                  // Report Count (16 bits)
    PutLe16(out, static_cast<std::uint32_t>(feature.length - 1));
    out.insert(out.end(), {0xB1, 0x02});            // Feature (Data, Variable, Absolute)
  }
}

// A top-level application collection's opening items: Usage Page, Usage (both
// 16 bits), Collection (Application).
void OpenCollection(std::vector<std::uint8_t>& out, HidUsage usage) {
  out.push_back(0x06);  // Usage Page
  PutLe16(out, usage.usagePage);
  out.push_back(0x0A);  // Usage
  PutLe16(out, usage.usage);
  out.insert(out.end(), {0xA1, 0x01});  // Collection (Application)
}

std::vector<std::uint8_t> UpdateDescriptor(sim::MouseMode mode) {
  const HidUsage update = sim::CollectionOf(sim::MouseInterface::kUpdate);
  std::vector<std::uint8_t> out = {
      0x06, static_cast<std::uint8_t>(update.usagePage), static_cast<std::uint8_t>(update.usagePage >> 8),
      0x09, static_cast<std::uint8_t>(update.usage),  // Usage
      0xA1, 0x01,                                     // Collection (Application)
  };
  PutFeatureReports(out, sim::AppearanceIn(mode).featureReports);
  out.push_back(0xC0);  // End Collection
  return out;
}

constexpr std::uint8_t kInterfaceDescriptor = 0x04;
constexpr std::uint8_t kEndpointDescriptor = 0x05;
constexpr std::uint8_t kHidDescriptor = 0x21;
constexpr std::uint8_t kReportDescriptorType = 0x22;
constexpr std::uint8_t kClassHid = 0x03;

enum class Speed { kFull, kHigh };

// What the descriptors say of one HID interface.
struct InterfaceShape {
  bool bootMouse = false;
  std::size_t reportDescriptorLength = 0;
};

// One speed's descriptors; returns how many descriptors it appended.
std::uint32_t PutSpeedSet(std::vector<std::uint8_t>& out, const std::vector<InterfaceShape>& interfaces, Speed speed) {
  std::uint32_t count = 0;
  for (std::size_t i = 0; i < interfaces.size(); ++i) {
    const bool pointer = interfaces[i].bootMouse;
    // Interface: one endpoint, HID class, boot mouse subclass/protocol for the pointer.
    out.insert(out.end(), {9, kInterfaceDescriptor, static_cast<std::uint8_t>(i), 0, 1, kClassHid,
                           static_cast<std::uint8_t>(pointer ? 1 : 0), static_cast<std::uint8_t>(pointer ? 2 : 0), 0});
    // HID 1.11, no country, one report descriptor.
    out.insert(out.end(), {9, kHidDescriptor, 0x11, 0x01, 0, 1, kReportDescriptorType});
    PutLe16(out, static_cast<std::uint32_t>(interfaces[i].reportDescriptorLength));
    // Interrupt IN endpoint; 10 ms at full speed, 2^(7-1) microframes = 8 ms at high speed.
    out.insert(out.end(), {7, kEndpointDescriptor, static_cast<std::uint8_t>(0x81 + i), 0x03});
    PutLe16(out, pointer ? 8 : 64);
    out.push_back(speed == Speed::kFull ? 10 : 7);
    count += 3;
  }
  return count;
}

std::vector<std::uint8_t> DescriptorBlob(const std::vector<InterfaceShape>& interfaces) {
  std::vector<std::uint8_t> fullSpeed;
  std::vector<std::uint8_t> highSpeed;
  const std::uint32_t fsCount = PutSpeedSet(fullSpeed, interfaces, Speed::kFull);
  const std::uint32_t hsCount = PutSpeedSet(highSpeed, interfaces, Speed::kHigh);
  std::vector<std::uint8_t> out;
  PutLe32(out, FUNCTIONFS_DESCRIPTORS_MAGIC_V2);
  PutLe32(out, 0);  // length, filled in below
  PutLe32(out, FUNCTIONFS_HAS_FS_DESC | FUNCTIONFS_HAS_HS_DESC);
  PutLe32(out, fsCount);
  PutLe32(out, hsCount);
  out.insert(out.end(), fullSpeed.begin(), fullSpeed.end());
  out.insert(out.end(), highSpeed.begin(), highSpeed.end());
  std::vector<std::uint8_t> length;
  PutLe32(length, static_cast<std::uint32_t>(out.size()));
  std::copy(length.begin(), length.end(), out.begin() + 4);
  return out;
}

}  // namespace

std::string Hex16(std::uint16_t value) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%04X", value);
  return text;
}

std::vector<std::uint8_t> ReportDescriptor(sim::MouseInterface interface, sim::MouseMode mode) {
  return interface == sim::MouseInterface::kPointer ? kPointerDescriptor : UpdateDescriptor(mode);
}

std::vector<std::uint8_t> FunctionFsDescriptors(sim::MouseMode mode) {
  std::vector<InterfaceShape> interfaces;
  for (sim::MouseInterface interface : sim::AppearanceIn(mode).interfaces) {
    interfaces.push_back({interface == sim::MouseInterface::kPointer, ReportDescriptor(interface, mode).size()});
  }
  return DescriptorBlob(interfaces);
}

std::vector<std::uint8_t> FunctionFsDescriptors(sim::MouseMode mode, sim::MouseInterface only) {
  return DescriptorBlob({{only == sim::MouseInterface::kPointer, ReportDescriptor(only, mode).size()}});
}

std::vector<std::uint8_t> DecoyReportDescriptor(const std::vector<HidUsage>& collections) {
  const HidUsage update = sim::CollectionOf(sim::MouseInterface::kUpdate);
  std::vector<std::uint8_t> out;
  std::uint8_t nextId = 1;
  for (const HidUsage& collection : collections) {
    OpenCollection(out, collection);
    if (collection == update) {
      PutFeatureReports(out, sim::AppearanceIn(sim::MouseMode::kApplication).featureReports);
    } else {
      out.insert(out.end(), {0x85, nextId++,    // Report ID
                             0x09, 0x01,        // Usage (1 of the page)
                             0x15, 0x00,        // Logical Minimum (0)
                             0x26, 0xFF, 0x00,  // Logical Maximum (255)
                             0x75, 0x08,        // Report Size (8)
                             0x95, 0x01,        // Report Count (1)
                             0x81, 0x02});      // Input (Data, Variable, Absolute)
    }
    out.push_back(0xC0);  // End Collection
  }
  return out;
}

std::vector<std::uint8_t> DecoyFunctionFsDescriptors(const std::vector<HidUsage>& collections) {
  return DescriptorBlob({{false, DecoyReportDescriptor(collections).size()}});
}

std::vector<std::uint8_t> FunctionFsStrings() {
  std::vector<std::uint8_t> out;
  PutLe32(out, FUNCTIONFS_STRINGS_MAGIC);
  PutLe32(out, 16);  // length of the whole blob
  PutLe32(out, 0);   // strings per language
  PutLe32(out, 0);   // languages
  return out;
}

}  // namespace quelvar::gadget
