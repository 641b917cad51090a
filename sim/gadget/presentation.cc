/*
 * Turns a simulated machine's settings into an ordered list of devices for a USB bus, or into a
 * sentence saying why that cannot be done. Mice are placed first and decoys after them, and a
 * device's position in that list decides its controller, so the order of the two loops matters.
 * Checks run while the list grows and the first failure ends the plan; controllers are counted and
 * assigned only once the list is complete. The helpers supply the wording of a refusal, an empty
 * string meaning no objection.
 */
#include "sim/gadget/presentation.h"

#include <utility>

#include "sim/gadget/usb_descriptors.h"

namespace quelvar::gadget {
namespace {

std::string Count(std::size_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

std::string Joined(const std::vector<std::string>& names) {
  std::string text;
  for (const std::string& name : names) text += (text.empty() ? "" : ", ") + name;
  return text;
}

constexpr const char* kConfigfsTakesBcd = " is not binary-coded decimal, and configfs takes bcdDevice only with each "
                                          "digit 0 to 9";

// The first version the bus would show for these settings that configfs
// cannot take, described, or nothing. who: "mouse 1".
std::string VersionNotShown(const sim::ModelSettings& mouse, const std::string& who) {
  // A mouse that starts absent skips the version check, yet PlanPresentation still lists it, so it
  // takes up a controller.
  if (mouse.startMode == sim::MouseMode::kAbsent) return {};
  for (const auto& [field, value] : {std::pair<const char*, std::uint16_t>{"version_before", mouse.versionBefore},
                                     {"version_after", mouse.versionAfter}}) {
    if (!IsBinaryCodedDecimal(value)) return who + "'s " + field + " " + Hex16(value) + kConfigfsTakesBcd;
  }
  return {};
}

// Why g_ffs cannot show the device planned at position (0: on the first
// controller) with a version configfs cannot take, or nothing. taker: the
// device that goes through g_ffs already, if any ("mouse 1").
std::string WhyNotThroughGFfs(NonBcd nonBcd, std::size_t position, const std::string& taker) {
  // The reasons are tested in this order and only the first that applies is given. Each starts
  // with a semicolon because the caller appends it to the sentence from VersionNotShown.
  if (nonBcd == NonBcd::kRefused) return "; g_ffs would take it, and none was given (--g-ffs FILE)";
  if (!taker.empty()) {
    return "; g_ffs would take it, and shows one device at a time, loaded once: " + taker + " goes through it";
  }
  if (position > 0) {
    return "; g_ffs would take it, and binds to the first free controller, which only the first device's is sure "
           "to be whenever its device binds (this is device " +
           std::to_string(position + 1) + " on the bus)";
  }
  // Reached only with g_ffs on offer, not yet taken, and position 0: the caller may go ahead.
  return {};
}

}  // namespace

bool IsBinaryCodedDecimal(std::uint16_t value) {
  // Tests one hexadecimal digit per turn, lowest first: 0x01A0 passes on 0, then fails on A, as 10
  // > 9.
  for (int shift = 0; shift < 16; shift += 4) {
    if (((value >> shift) & 0xF) > 9) return false;
  }
  return true;
}

std::variant<Presentation, std::string> PlanPresentation(const sim::MouseSettings& machine, std::uint16_t vendorId,
                                                         const std::vector<std::string>& controllers,
                                                         Decoys shownDecoys, NonBcd nonBcd) {
  if (!machine.locationsKnown) {
    return std::string("\"locations_known\": false cannot be shown on a USB bus: the host always knows the port of "
                       "a device");
  }
  Presentation plan;
  std::string gFfsTaker;
  const std::size_t mice = 1 + machine.otherMice.size();
  for (std::size_t i = 0; i < mice; ++i) {
    // Index 0 is the machine itself, so otherMice[0] has index 1 in the plan and is "mouse 2" in
    // messages.
    const sim::ModelSettings& mouse = i == 0 ? machine : machine.otherMice[i - 1].model;
    const std::string who = "mouse " + std::to_string(i + 1);
    BusDevice device{BusDevice::Kind::kMouse, i, {}, false};
    if (std::string version = VersionNotShown(mouse, who); !version.empty()) {
      const std::string why = WhyNotThroughGFfs(nonBcd, plan.devices.size(), gFfsTaker);
      if (!why.empty()) return version + why;
      device.throughGFfs = true;
      gFfsTaker = who;
    }
    plan.devices.push_back(device);
  }
  std::size_t decoys = 0;
  std::size_t otherDecoys = 0;
  for (std::size_t i = 0; i < machine.decoys.size(); ++i) {
    const sim::DecoyDevice& decoy = machine.decoys[i];
    const bool ours = sim::PassesForOurMouse(decoy, vendorId);
    // This comes before the version and collection checks, so a decoy kept in memory cannot cause
    // a refusal.
    if (!ours && shownDecoys == Decoys::kOurs) {
      plan.inMemoryOnly.push_back(i);
      continue;
    }
    if (!IsBinaryCodedDecimal(decoy.attributes.versionNumber)) {
      // A decoy follows the mice: never on the first controller.
      return "decoys[" + std::to_string(i) + "]'s version " + Hex16(decoy.attributes.versionNumber) +
             kConfigfsTakesBcd + WhyNotThroughGFfs(nonBcd, plan.devices.size(), gFfsTaker);
    }
    if (decoy.collections.size() > kMaxDecoyCollections) {
      return "decoys[" + std::to_string(i) + "] has " + std::to_string(decoy.collections.size()) +
             " collections; its interface declares at most " + std::to_string(kMaxDecoyCollections) + " on a bus";
    }
    plan.devices.push_back({BusDevice::Kind::kDecoy, i, {}, false});
    // These two counts only feed the message about too few controllers.
    ++(ours ? decoys : otherDecoys);
  }
  // Spare controllers are fine. Two mice and one decoy of ours on two controllers are refused with
  // "3 devices", "2 mice, 1 decoy of ours" and the hint num=3.
  if (controllers.size() < plan.devices.size()) {
    std::string error = "the scenario puts " + Count(plan.devices.size(), "device", "devices") + " on the bus (" +
                        Count(mice, "mouse", "mice") +
                        (decoys > 0 ? ", " + Count(decoys, "decoy of ours", "decoys of ours") : std::string()) +
                        (otherDecoys > 0 ? ", " + Count(otherDecoys, "other decoy", "other decoys") : std::string()) +
                        "), each on a USB device controller of its own, and the machine has ";
    if (controllers.empty()) return error + "none (is dummy_hcd loaded?)";
    return error + Count(controllers.size(), "controller", "controllers") + " (" + Joined(controllers) +
           "); dummy_hcd makes more with num=" + std::to_string(plan.devices.size());
  }
  // The check above keeps controllers[i] in range; until here each udc is empty.
  for (std::size_t i = 0; i < plan.devices.size(); ++i) plan.devices[i].udc = controllers[i];
  return plan;
}

}  // namespace quelvar::gadget
