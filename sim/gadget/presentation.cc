#include "sim/gadget/presentation.h"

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

}  // namespace

std::variant<Presentation, std::string> PlanPresentation(const sim::MouseSettings& machine, std::uint16_t vendorId,
                                                         const std::vector<std::string>& controllers) {
  if (!machine.locationsKnown) {
    return std::string("\"locations_known\": false cannot be shown on a USB bus: the host always knows the port of "
                       "a device");
  }
  Presentation plan;
  const std::size_t mice = 1 + machine.otherMice.size();
  for (std::size_t i = 0; i < mice; ++i) plan.devices.push_back({BusDevice::Kind::kMouse, i, {}});
  std::size_t decoys = 0;
  for (std::size_t i = 0; i < machine.decoys.size(); ++i) {
    const sim::DecoyDevice& decoy = machine.decoys[i];
    if (!sim::PassesForOurMouse(decoy, vendorId)) {
      plan.inMemoryOnly.push_back(i);
      continue;
    }
    if (decoy.collections.size() > kMaxDecoyCollections) {
      return "decoys[" + std::to_string(i) + "] has " + std::to_string(decoy.collections.size()) +
             " collections; its interface declares at most " + std::to_string(kMaxDecoyCollections) + " on a bus";
    }
    plan.devices.push_back({BusDevice::Kind::kDecoy, i, {}});
    ++decoys;
  }
  if (controllers.size() < plan.devices.size()) {
    std::string error = "the scenario puts " + Count(plan.devices.size(), "device", "devices") + " on the bus (" +
                        Count(mice, "mouse", "mice") +
                        (decoys > 0 ? ", " + Count(decoys, "decoy of ours", "decoys of ours") : std::string()) +
                        "), each on a USB device controller of its own, and the machine has ";
    if (controllers.empty()) return error + "none (is dummy_hcd loaded?)";
    return error + Count(controllers.size(), "controller", "controllers") + " (" + Joined(controllers) +
           "); dummy_hcd makes more with num=" + std::to_string(plan.devices.size());
  }
  for (std::size_t i = 0; i < plan.devices.size(); ++i) plan.devices[i].udc = controllers[i];
  return plan;
}

}  // namespace quelvar::gadget
