// What the gadget mouse shows the USB host: the report descriptors of its HID
// interfaces and the FunctionFS descriptor and string blobs that declare them,
// and the same for a decoy presented beside it. The device descriptor's IDs
// are set through configfs (configfs_gadget.h).
//
// Which interfaces a mode has and which feature reports its update interface
// declares is the mouse model's table (sim::AppearanceIn); what is here is how
// a USB HID device writes that down. The pointer is a boot mouse (three
// buttons, X and Y); the update interface declares its collection and each of
// the mode's feature reports. Every HID interface carries an interrupt IN
// endpoint: usbhid refuses an interface without one.
//
// A decoy has one HID interface whose report descriptor declares the decoy's
// top-level collections, as its one device path does in memory: the update
// collection with the reports the mouse's application mode declares, any
// other collection one input byte under a report ID of its own (1, 2, ...).
//
// Plain data, no system calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "device/hid_platform.h"
#include "sim/mouse_model.h"

namespace quelvar::gadget {

// A 16-bit field of the device descriptor (an ID, bcdDevice) as configfs and
// g_ffs's module parameters take it and as messages show it: "0x4F51".
std::string Hex16(std::uint16_t value);

// The report descriptor of one of the mouse's interfaces in a mode it is on
// the bus in; the update interface's differs by mode.
std::vector<std::uint8_t> ReportDescriptor(sim::MouseInterface interface, sim::MouseMode mode);

// The descriptors written to ep0 of a FunctionFS instance before it is bound,
// for the interfaces of mode: full-speed and high-speed sets (dummy_hcd
// enumerates at high speed), each interface with its 9-byte HID class
// descriptor and interrupt IN endpoint.
std::vector<std::uint8_t> FunctionFsDescriptors(sim::MouseMode mode);
// The same for one interface of mode alone, as interface 0 of its function
// (g_ffs_gadget.h: a function of its own per interface).
std::vector<std::uint8_t> FunctionFsDescriptors(sim::MouseMode mode, sim::MouseInterface only);

// The most collections a decoy's one interface declares on the bus.
inline constexpr std::size_t kMaxDecoyCollections = 32;

// A decoy's report descriptor, from its collections (at most
// kMaxDecoyCollections), and the FunctionFS descriptors of its one interface.
std::vector<std::uint8_t> DecoyReportDescriptor(const std::vector<HidUsage>& collections);
std::vector<std::uint8_t> DecoyFunctionFsDescriptors(const std::vector<HidUsage>& collections);

// The strings blob: no strings (no descriptor refers to one).
std::vector<std::uint8_t> FunctionFsStrings();

}  // namespace quelvar::gadget
