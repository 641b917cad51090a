// A Linux machine with the simulated mouse plugged in: every interface the
// mouse (and its decoys) show becomes a hidraw node, described in a fake sysfs
// and served under a FUSE /dev, and the node's feature reports go to the
// simulated interface. When the mouse re-enumerates, its old nodes disappear
// and new ones take the lowest free numbers, as the kernel hands them out.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "device/hid_platform.h"
#include "sim/simulated_mouse.h"
#include "tests/linux/fake_sysfs.h"
#include "tests/linux/fuse_hidraw.h"

namespace quelvar::test {

class SimulatedHidrawMachine {
 public:
  SimulatedHidrawMachine(sim::SimulatedMouse& mouse, FakeSysfs& sysfs, FuseHidrawDevices& devices);

  // Makes sysfs and /dev show what the mouse shows now.
  void Sync();

  // Node name -> the simulated interface's path, as of the last Sync.
  std::map<std::string, std::string> Nodes();

 private:
  struct Node {
    std::string name;
    HidAttributes attributes;
    std::vector<HidUsage> collections;
    std::optional<std::string> location{};
  };

  sim::SimulatedMouse& mouse_;
  FakeSysfs& sysfs_;
  FuseHidrawDevices& devices_;
  std::mutex mutex_;
  std::map<std::string, Node> nodes_;  // by simulated path
};

// A platform that brings the machine up to date before every enumeration, the
// moment the backend reads sysfs; everything else is the backend's own.
class SyncingPlatform final : public HidPlatform {
 public:
  SyncingPlatform(SimulatedHidrawMachine& machine, HidPlatform& backend) : machine_(machine), backend_(backend) {}

  std::vector<std::string> Enumerate() override {
    machine_.Sync();
    return backend_.Enumerate();
  }
  std::unique_ptr<HidInterface> Open(const std::string& path) override { return backend_.Open(path); }

 private:
  SimulatedHidrawMachine& machine_;
  HidPlatform& backend_;
};

}  // namespace quelvar::test
