// The simulated mouse: an in-memory HID platform holding one mouse of our
// model, with its normal firmware and its bootloader, plus a few other HID
// devices a real machine has. The update code runs against it unchanged; it is
// the embedded default of the demo, the tests and the benchmarks.
//
// It behaves as the updater relies on a real mouse to behave:
// - In application mode (product ID 0x1982) it shows a pointer interface and the
//   vendor update interface (usage page 0xFF01, usage 0x0002).
// - An enter-bootloader request (0x3A) with the right guard is answered, then
//   the mouse leaves: open handles fail from then on with a non-transient code,
//   and after a re-enumeration delay it comes back as the bootloader (0x1981)
//   with the same vendor interface. With a wrong guard it answers status 3 and
//   stays.
// - The bootloader answers echo (data returned unchanged), start (records the
//   block count and parameter), block (checks the number from 52 and the
//   checksum, keeps the bytes) and complete: status 1 when every announced block
//   arrived intact, after which it restarts into application mode with the new
//   version; status 3 with blocks missing or bad, and it stays.
// - Back in application mode it answers the post-update command 0x13 on 0xA1.
// Faults are injected per command and transfer (see Fault).
//
// Time comes from the clock it is given: on VirtualClock the re-enumeration
// delays pass as the updater's pauses pass.
//
// Threading: every member may be called from any thread; the mouse locks.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "device/hid_platform.h"
#include "protocol/commands.h"

namespace quelvar::sim {

enum class MouseMode {
  kAbsent,       // not plugged in, not yet appeared, or away for good until Replug
  kApplication,  // normal firmware, product ID 0x1982
  kBootloader,   // bootloader, product ID 0x1981
  kRestarting,   // gone from the bus, coming back after its re-enumeration delay
};

const char* ToString(MouseMode mode);

// The status the simulated bootloader and firmware answer a request they
// refuse with (bad guard, bad checksum, unknown block, incomplete image).
inline constexpr std::uint8_t kStatusRefused = 3;

// One injected fault. It hits the transfers of one command, counted from 1 over
// the mouse's whole life: send-side faults count the feature-report sends that
// carry the command, reply-side faults count the reads of its reply (busy
// polling and link retries included). Transfers first .. first + count - 1 are
// hit.
struct Fault {
  enum class Action {
    kFailSend,     // the send fails with error; the mouse never sees the request
    kFailRead,     // the request was handled; reading the reply fails with error
    kStatus,       // the reply carries status instead of the real one (4 = busy)
    kCorruptEcho,  // the reply's data area comes back with its last byte altered
    kVanish,       // on this send the mouse drops off the bus mid-transfer; see returnsAfter
    kStayAway,     // this request is handled, but the restart it causes never ends (until Replug)
  };

  std::uint8_t command = 0;  // command code: 0x3A, 0x01, 0x03, 0x06, 0x09 or 0x13
  Action action = Action::kFailSend;
  int first = 1;
  int count = 1;
  ErrorCode error = error::kGenFailure;  // for kFailSend and kFailRead
  std::uint8_t status = 0;               // for kStatus
  // For kVanish: how long the mouse stays off the bus before it comes back in
  // the mode its flash supports (the bootloader while no complete image is
  // installed). Nothing: it stays away until Replug.
  std::optional<Milliseconds> returnsAfter;
};

// Another HID device on the same machine.
struct HidDeviceSpec {
  std::string name;
  HidAttributes attributes;
  std::vector<HidUsage> collections;
};

// Another vendor's mouse, and a device with the mouse's IDs but without the
// vendor collection: both must be passed over.
std::vector<HidDeviceSpec> DefaultDecoys(std::uint16_t vendorId);

struct MouseSettings {
  std::uint16_t vendorId = 0;
  BootloaderGuard guard{};
  MouseMode startMode = MouseMode::kApplication;  // kApplication, kBootloader or kAbsent
  // With kApplication or kBootloader: absent until this time, then plugged in.
  Milliseconds appearsAfter{0};
  std::uint16_t versionBefore = 0x0301;
  std::uint16_t versionAfter = 0x0302;
  // From the accepted enter-bootloader request to enumerating as the bootloader.
  Milliseconds bootloaderDelay{1200};
  // From the answered complete command to enumerating in application mode.
  Milliseconds applicationDelay{2500};
  std::vector<HidDeviceSpec> decoys;
  std::vector<Fault> faults;
};

// The settings of a healthy mouse at version 3.01 that updates to 3.02, among
// the default decoys.
MouseSettings DefaultMouse(std::uint16_t vendorId, const BootloaderGuard& guard);

// One feature-report transfer as the mouse saw it.
struct TraceEntry {
  enum class Direction { kSet, kGet };
  Milliseconds time{0};
  Direction direction = Direction::kSet;
  MouseMode mode = MouseMode::kAbsent;  // the mode of the interface it went to
  std::uint8_t reportId = 0;
  std::uint8_t command = 0;                // the request's command, or the one answered
  std::optional<std::uint8_t> status;      // for a successful get: the status read
  std::optional<std::uint32_t> blockNumber;  // for block requests
  ErrorCode error = error::kSuccess;
};

std::string Describe(const TraceEntry& entry);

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

  // Called with every transfer as it happens (for a live trace), on the thread
  // that made the transfer, with the mouse unlocked.
  void SetTraceListener(std::function<void(const TraceEntry&)> listener);

  // Final state, for tests and the demo.
  MouseMode Mode();
  std::uint16_t FirmwareVersion();         // the version the mouse reports in application mode
  std::vector<std::uint8_t> InstalledImage();  // the image of the last complete, accepted update
  std::vector<std::uint32_t> ReceivedBlockNumbers();  // accepted block numbers of the current transfer, in order
  std::optional<std::uint32_t> StartParameter();      // of the last start request
  std::optional<std::uint8_t> AnnouncedBlockCount();  // of the last start request
  int PostUpdateCommands();                           // post-update commands received
  int OpenHandles();                                  // interfaces open right now
  std::vector<TraceEntry> Trace();

 private:
  class Device;
  class Handle;
  std::shared_ptr<Device> device_;
};

}  // namespace quelvar::sim
