/*
 * Mirrors a simulated mouse as the hidraw nodes of a Linux machine, each with a fake sysfs entry
 * and a FUSE device. Sync() compares what the mouse shows now with nodes_, the record keyed by
 * mouse path, then removes stale nodes and adds new ones. A change in the mouse reaches the nodes
 * only through a further Sync(). Nodes() translates node names back to mouse paths, and both
 * methods hold mutex_ throughout.
 */
#include "tests/linux/simulated_machine.h"

#include <algorithm>
#include <set>
#include <utility>

namespace quelvar::test {
namespace {

bool SameDevice(const HidAttributes& a, const HidAttributes& b) {
  return a.vendorId == b.vendorId && a.productId == b.productId && a.versionNumber == b.versionNumber;
}

}  // namespace

SimulatedHidrawMachine::SimulatedHidrawMachine(sim::SimulatedMouse& mouse, FakeSysfs& sysfs,
                                               FuseHidrawDevices& devices)
    : mouse_(mouse), sysfs_(sysfs), devices_(devices) {}

void SimulatedHidrawMachine::Sync() {
  std::lock_guard lock(mutex_);
  std::vector<std::pair<std::string, Node>> present;
  for (const std::string& path : mouse_.Enumerate()) {
    const std::unique_ptr<HidInterface> probe = mouse_.Open(path);
    // An interface that cannot be opened counts as absent, so its node is removed below.
    if (!probe) continue;
    const std::optional<HidAttributes> attributes = probe->Attributes();
    const std::optional<std::vector<HidUsage>> collections = probe->TopLevelCollections();
    if (attributes && collections) present.push_back({path, Node{"", *attributes, *collections, probe->Location()}});
  }

  // Nodes that went away free their numbers before new ones are handed out.
  for (auto it = nodes_.begin(); it != nodes_.end();) {
    // A path that now shows other IDs or collections loses its node here and gets a new one below.
    const auto still = std::find_if(present.begin(), present.end(), [&](const auto& p) {
      return p.first == it->first && SameDevice(p.second.attributes, it->second.attributes) &&
             p.second.collections == it->second.collections;
    });
    if (still != present.end()) {
      ++it;
      continue;
    }
    sysfs_.Remove(it->second.name);
    devices_.RemoveNode(it->second.name);
    it = nodes_.erase(it);
  }

  for (auto& [path, node] : present) {
    if (nodes_.count(path)) continue;
    // Rebuilt for each node so that it includes those just added. The lowest free number wins:
    // with 0 and 2 taken, the next is hidraw1.
    std::set<std::string> taken;
    for (const auto& [p, n] : nodes_) taken.insert(n.name);
    int number = 0;
    while (taken.count("hidraw" + std::to_string(number))) ++number;
    node.name = "hidraw" + std::to_string(number);

    const std::vector<std::uint8_t> descriptor = DescriptorWithCollections(node.collections);
    FakeSysfs::Node entry;
    entry.name = node.name;
    entry.vendorId = node.attributes.vendorId;
    entry.productId = node.attributes.productId;
    entry.usbVersion = node.attributes.versionNumber;
    entry.reportDescriptor = descriptor;
    entry.port = node.location;
    sysfs_.Add(entry);

    FuseHidrawDevices::NodeSetup setup;
    // Copies the path, which belongs to a local of Sync(), but refers to the mouse, which must
    // outlive the devices.
    setup.open = [&mouse = mouse_, path = path] { return mouse.Open(path); };
    setup.reportDescriptor = descriptor;
    devices_.SetNode(node.name, std::move(setup));
    nodes_[path] = node;
  }
}

std::map<std::string, std::string> SimulatedHidrawMachine::Nodes() {
  std::lock_guard lock(mutex_);
  std::map<std::string, std::string> names;
  for (const auto& [path, node] : nodes_) names[node.name] = path;
  return names;
}

}  // namespace quelvar::test
