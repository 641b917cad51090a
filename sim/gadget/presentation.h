// Which devices of a scenario quelvar-gadget-mouse puts on the USB bus, and on
// which USB device controller: every mouse (the scenario's first, then each
// of "mice"), then every decoy that passes for a mouse of ours
// (sim::PassesForOurMouse: the updater takes it for a mouse until it
// answers), each on a controller of its own, in the controllers' order. The
// other decoys stay in the in-memory machine (on a bus the machine's own
// devices are the others), unless every device is asked for
// (Decoys::kEvery): then they follow on controllers of their own too, and a
// machine without enough controllers refuses the scenario.
//
// A device descriptor's bcdDevice is binary-coded decimal, and configfs takes
// nothing else (each hexadecimal digit 0 to 9). The legacy module g_ffs takes
// any 16-bit bcdDevice as a module parameter (g_ffs_gadget.h), but it is one
// device, loaded once, and it binds to the first free controller: a mouse
// with a version that is not binary-coded decimal (0x01A0, 0xFFFF) goes
// through g_ffs in application mode when it is the first device, on the first
// controller (the one free before every other whenever its device is off the
// bus), and g_ffs is at hand (NonBcd::kThroughGFfs). Any other device with
// such a version (a second mouse, a decoy on the bus) is refused, naming the
// version and why.
//
// On a bus a device's place is the port of its controller, which the host
// names (dummy_hcd's first controller: "1-1", its second: "2-1"); the
// scenario's "location" fields are the in-memory machine's.
//
// Plain data, no system calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "sim/simulated_mouse.h"

namespace quelvar::gadget {

struct BusDevice {
  enum class Kind { kMouse, kDecoy };
  Kind kind = Kind::kMouse;
  // A mouse: 0 for the scenario's first, n for the n-th of "mice". A decoy:
  // its index in "decoys".
  std::size_t index = 0;
  std::string udc;
  // A mouse whose application mode goes through g_ffs where its version is
  // not binary-coded decimal; configfs shows the rest.
  bool throughGFfs = false;

  friend bool operator==(const BusDevice&, const BusDevice&) = default;
};

struct Presentation {
  std::vector<BusDevice> devices;
  // The indices of the decoys that stay in memory.
  std::vector<std::size_t> inMemoryOnly;
};

// Which decoys go on the bus.
enum class Decoys {
  kOurs,   // those that pass for a mouse of ours; the others stay in memory
  kEvery,  // all of them
};

// How a version that is not binary-coded decimal can be shown.
enum class NonBcd {
  kRefused,      // not at all: the machine has configfs only
  kThroughGFfs,  // through g_ffs, on the first controller (g_ffs_gadget.h)
};

// The plan for machine on controllers (UsbDeviceControllers()), or the reason
// it cannot be shown: more devices than controllers, a machine whose places
// are unknown ("locations_known": false; a host always knows its ports), a
// decoy with more collections than its one interface declares on a bus, a
// version that is not binary-coded decimal that g_ffs cannot show either.
std::variant<Presentation, std::string> PlanPresentation(const sim::MouseSettings& machine, std::uint16_t vendorId,
                                                         const std::vector<std::string>& controllers,
                                                         Decoys decoys = Decoys::kOurs,
                                                         NonBcd nonBcd = NonBcd::kRefused);

// Whether value is binary-coded decimal (each hexadecimal digit 0 to 9), as a
// device descriptor's bcdDevice must be.
bool IsBinaryCodedDecimal(std::uint16_t value);

}  // namespace quelvar::gadget
