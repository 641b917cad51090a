// What the gadget mouse shows the USB host: the report descriptors of its two
// HID interfaces and the FunctionFS descriptor and string blobs that declare
// them, and the same for a decoy presented beside it. The device descriptor's
// IDs are set through configfs (configfs_gadget.h).
//
// In application mode the mouse has a boot-mouse pointer interface (usage page
// 1, usage 2) and the vendor update interface (usage page 0xFF01, usage 2, with
// feature reports 0xA0 and 0xA1); in bootloader mode only the vendor interface,
// declaring 0xA0 alone. Every HID interface carries an interrupt IN endpoint:
// usbhid refuses an interface without one.
//
// A decoy has one HID interface whose report descriptor declares the decoy's
// top-level collections, as its one device path does in memory: the update
// collection with the reports the mouse's application face declares, any
// other collection one input byte under a report ID of its own (1, 2, ...).
//
// Plain data, no system calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "device/hid_platform.h"

namespace quelvar::gadget {

enum class Face { kApplication, kBootloader };

// What one HID interface of a face is.
enum class InterfaceRole { kPointer, kUpdate };

// The HID interfaces of a face, in interface-number order.
std::vector<InterfaceRole> InterfacesOf(Face face);

// The length of a feature report the update interface declares in a face,
// report ID included; nothing for a report it does not declare.
std::optional<std::size_t> FeatureReportLength(Face face, std::uint8_t reportId);

// The report descriptor of an interface; the update interface's differs by face.
std::vector<std::uint8_t> ReportDescriptor(InterfaceRole role, Face face);

// The descriptors written to ep0 of a FunctionFS instance before it is bound:
// full-speed and high-speed sets (dummy_hcd enumerates at high speed), each
// interface with its 9-byte HID class descriptor and interrupt IN endpoint.
std::vector<std::uint8_t> FunctionFsDescriptors(Face face);

// The most collections a decoy's one interface declares on the bus.
inline constexpr std::size_t kMaxDecoyCollections = 32;

// A decoy's report descriptor, from its collections (at most
// kMaxDecoyCollections), and the FunctionFS descriptors of its one interface.
std::vector<std::uint8_t> DecoyReportDescriptor(const std::vector<HidUsage>& collections);
std::vector<std::uint8_t> DecoyFunctionFsDescriptors(const std::vector<HidUsage>& collections);

// The strings blob: no strings (no descriptor refers to one).
std::vector<std::uint8_t> FunctionFsStrings();

}  // namespace quelvar::gadget
