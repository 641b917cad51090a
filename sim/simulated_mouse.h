// The simulated mouse: an in-memory HID platform that presents the mouse
// model (sim/mouse_model.h: the mouse's firmware and bootloader, its
// re-enumeration and its faults) among a few other HID devices a real machine
// has. The update code runs against it unchanged; it is the embedded default of
// the demo, the tests and the benchmarks.
//
// What it adds to the model is what an HID platform has: paths, handles,
// places and decoys. The mouse's interfaces are at
// "sim:mouse/<generation>/pointer" and "sim:mouse/<generation>/update", so a
// re-enumeration makes new paths and the handles of the old ones fail with
// kDeviceNotConnected, a code not worth retrying.
//
// The machine may have more mice of our model, each a model of its own at
// "sim:mouse<n>/<generation>/..." (n from 2). Every device has a location, a
// USB port ("1-1" for the mouse); a mouse keeps it while it restarts. Mice are
// listed in the order they arrived on the bus, so a mouse that restarts moves
// behind the others, as a real machine lists a device that enumerated anew. An exchange the model does not answer (a `silent` fault) fails with
// kNotReady, the code the hidraw backend gives a timeout, so the update sees
// the same thing as over a real bus; there the host would also wait its
// timeout, which this face does not spend. A reply shorter than the report (a
// `short_reply` fault) fails the read with kFunctionFailed, what the hidraw
// backend makes of a short transfer; the bytes that came are in the buffer.
//
// Its trace is the one every HID platform gives: the mouse is seen through a
// TracingPlatform (device/tracing_platform.h), so Trace() lists the transfers
// that reached it exactly as `quelvar-flash --trace` sees them; the final-state
// members beside it say what the transfers did to the mouse.
//
// Time comes from the clock it is given: on VirtualClock the re-enumeration
// delays pass as the updater's pauses pass.
//
// Threading: every member may be called from any thread; the mouse locks. The
// interfaces it opened keep what they use alive, so they may outlive it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "device/hid_platform.h"
#include "device/tracing_platform.h"
#include "sim/mouse_model.h"

namespace quelvar::sim {

// Another HID device on the same machine, for the updater to pass over.
struct DecoyDevice {
  std::string name;
  HidAttributes attributes;
  std::vector<HidUsage> collections;
  std::string location{};  // empty: "2-<n>" for the n-th decoy
};

// Whether the updater takes decoy for a mouse of ours, one whose firmware
// takes no part: our vendor ID, a product ID of the mouse (in either mode) and
// the update collection, which is what the updater matches an interface on.
bool PassesForOurMouse(const DecoyDevice& decoy, std::uint16_t vendorId);

// Where the simulated machine's mouse is plugged in.
inline constexpr const char* kFirstMouseLocation = "1-1";

// Another mouse of our model on the same machine, with its own behaviour.
struct OtherMouse {
  ModelSettings model;
  std::string location;  // empty: "1-<n + 1>" for the n-th other mouse
};

// Another vendor's mouse, and a device with the mouse's IDs but without the
// vendor collection: both must be passed over.
std::vector<DecoyDevice> DefaultDecoys(std::uint16_t vendorId);

// The model's settings, and the other devices of the in-memory machine. A face
// on a real bus takes the model's part and has no decoys.
struct MouseSettings : ModelSettings {
  std::string location = kFirstMouseLocation;
  std::vector<OtherMouse> otherMice;
  std::vector<DecoyDevice> decoys;
  // False: a machine whose platform cannot tell where a device is plugged in
  // (every interface's Location() is nothing).
  bool locationsKnown = true;
};

// The settings of a healthy mouse at version 3.01 that updates to 3.02, among
// the default decoys.
MouseSettings DefaultMouse(std::uint16_t vendorId, const BootloaderGuard& guard);

class SimulatedMouse final : public HidPlatform {
 public:
  SimulatedMouse(Clock& clock, MouseSettings settings);
  ~SimulatedMouse() override;

  // HidPlatform
  std::vector<std::string> Enumerate() override;
  std::unique_ptr<HidInterface> Open(const std::string& path) override;

  // The mouse is unplugged and plugged in again: it comes back at once in the
  // mode its flash supports, whatever it was doing.
  void Replug();

  // From now on no injected fault hits: every mouse behaves as a healthy one
  // in whatever state it is in (a second attempt after a failure is made on it).
  void ClearFaults();

  // The mice of the machine: 0 is the mouse the settings describe first, then
  // the other mice in their order. The accessors below are mouse 0's.
  std::size_t MouseCount() const;
  MouseModel& Mouse(std::size_t index);
  // Where mouse index is plugged in.
  std::string MouseLocation(std::size_t index) const;

  // Final state, for tests and the demo.
  MouseMode Mode();
  std::uint16_t FirmwareVersion();         // the version the mouse reports in application mode
  std::vector<std::uint8_t> InstalledImage();  // the image of the last complete, accepted update
  std::vector<std::uint32_t> ReceivedBlockNumbers();  // accepted block numbers of the current transfer, in order
  std::optional<std::uint32_t> StartParameter();      // of the last start request
  std::optional<std::uint8_t> AnnouncedBlockCount();  // of the last start request
  int PostUpdateCommands();                           // post-update commands received
  int OpenHandles();                                  // interfaces open right now
  // Every feature-report transfer that reached the mouse's interfaces (not the
  // decoys' or another mouse's), with its bytes and result, as a
  // TracingPlatform records it.
  std::vector<RecordedHidEvent> Trace();
  // The same for mouse index.
  std::vector<RecordedHidEvent> Trace(std::size_t index);

 private:
  class Machine;
  class Handle;
  class Kept;
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

}  // namespace quelvar::sim
