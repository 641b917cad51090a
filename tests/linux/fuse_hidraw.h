// A /dev of hidraw nodes served by FUSE from this process, so the backend's
// real open and ioctl calls reach test code. FUSE forwards an ioctl on one of
// its files to the daemon with the in and out sizes taken from the command
// number; HIDIOCSFEATURE(len) and HIDIOCGFEATURE(len) are read-write with len
// bytes, which is exactly the report. A negative errno the daemon returns
// reaches the caller unchanged (the kernel turns ENOSYS into ENOTTY).
//
// Each node answers from a HidInterface the test provides (the simulated
// mouse's, usually): HIDIOCGRAWINFO from its attributes, HIDIOCGRDESCSIZE and
// HIDIOCGRDESC from the node's descriptor, and the feature ioctls from its
// SetFeature and GetFeature, with the error codes turned back into errnos.
//
// The daemon runs the FUSE loop on a thread of its own.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "device/hid_platform.h"

namespace quelvar::test {

// The errno a hidraw ioctl fails with when the device answers code.
int ErrnoForErrorCode(ErrorCode code);

class FuseHidrawDevices {
 public:
  struct NodeSetup {
    // Called on every open of the node; nullptr makes the open fail with ENODEV.
    std::function<std::unique_ptr<HidInterface>()> open;
    std::uint16_t bus = 0x0003;
    std::vector<std::uint8_t> reportDescriptor;
    int openError = 0;  // when set, every open fails with this errno
    // When set, HIDIOCGRAWINFO answers these IDs instead of the interface's.
    std::optional<HidAttributes> rawInfo;
  };

  enum class Direction { kSet, kGet };

  // One HIDIOCSFEATURE or HIDIOCGFEATURE as the daemon saw it.
  struct Transfer {
    std::string node;
    Direction direction = Direction::kSet;
    std::size_t length = 0;
    std::uint8_t reportId = 0;
    std::uint8_t command = 0;  // byte 1 of a set
    int index = 0;             // counts transfers of this direction from 1
    int result = 0;            // what the ioctl returned: a length, or a negative errno
  };

  // What to do to a transfer instead of forwarding it.
  struct Injection {
    int error = 0;                           // fail with this errno
    std::optional<std::size_t> shortLength;  // or return this length and move no more
    static Injection None() { return {}; }
  };
  using Injector = std::function<Injection(const Transfer&)>;

  // Mounts an empty /dev at mountPoint (an empty folder). Nothing, with the
  // reason in whyNot, when FUSE cannot be mounted here.
  static std::unique_ptr<FuseHidrawDevices> Mount(const std::filesystem::path& mountPoint, std::string& whyNot);

  // Stops the loop and unmounts. Every file of the mount must be closed.
  ~FuseHidrawDevices();

  // Adds or replaces a node. Files open on a replaced node keep answering
  // from what they opened.
  void SetNode(const std::string& name, NodeSetup setup);
  void RemoveNode(const std::string& name);
  void SetInjector(Injector injector);

  // What happened so far.
  std::vector<unsigned> IoctlCommands();     // every ioctl command number, in order
  std::vector<Transfer> Transfers();         // every feature transfer
  std::vector<int> OpenFlags();              // the flags of every successful open
  // "open hidraw<N>" and "close hidraw<N>" as files are opened and closed (a
  // close is recorded before close() returns); "write hidraw<N> <n> bytes" and
  // "read hidraw<N>" for what reached a node other than through its ioctls
  // (a write is taken whole, a read fails with EIO).
  std::vector<std::string> FileEvents();

  const std::filesystem::path& MountPoint() const;

  class Impl;

 private:
  explicit FuseHidrawDevices(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace quelvar::test
