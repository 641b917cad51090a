// The mouse model: one mouse of our model, its normal firmware and its
// bootloader, as behaviour only. It knows no way of being reached: a face
// presents it. The in-memory face (sim::SimulatedMouse, an HID platform with
// decoys and handles) serves the tests, the demo and the benchmarks; a USB
// gadget face presents the same model on a real bus. There is no other copy of
// this behaviour.
//
// What the model does:
// - In application mode (product ID 0x1982, bcdDevice = the firmware version)
//   it shows a pointer interface and the vendor update interface (usage page
//   0xFF01, usage 0x0002) with feature reports 0xA0 and 0xA1.
// - An enter-bootloader request (0x3A on 0xA0) with the right guard is
//   answered with status 1, then the mouse leaves the bus; after its
//   re-enumeration delay it comes back as the bootloader (0x1981, bcdDevice
//   0x0100) with the vendor interface only, carrying report 0xA0 only. With a
//   wrong guard it answers status 3 and stays.
// - The bootloader answers echo (data returned unchanged), start (records the
//   block count and the parameter, which must be 0), block (checks the number
//   from 52 and the checksum, keeps the bytes) and complete: status 1 when
//   every announced block arrived intact, after which it restarts into
//   application mode with the new version; status 3 with blocks missing or bad,
//   and it stays. Starting a transfer erases the application: from then on a
//   restart brings back the bootloader until a complete is accepted.
// - Before it acts on a request, the firmware (either mode) checks what every
//   request must carry: the report ID in the data equal to the report ID the
//   request addresses, on report 0xA0 the trailer byte (1040) zero, and on an
//   echo the echo flag (byte 2 = 0x01). A request that breaks one is refused
//   as any other refused request is: it is answered with status 3 and does
//   nothing else (see Malformed).
// - Back in application mode it answers the post-update command 0x13 on 0xA1.
// - Faults are injected per command and transfer (see Fault).
//
// ---- How a face uses it ----------------------------------------------------
//
// The bus. Bus() says what the bus shows now: nothing, or one device with its
// vendor ID, product ID, bcdDevice and interfaces. Every re-enumeration (the
// mouse leaves, the mouse comes back, a replug) raises the generation by one,
// so a face can tell a handle or binding from before a restart: the
// in-memory face puts the generation in its paths, a gadget unbinds when the
// generation changes and binds again with the new IDs once the bus shows a
// device. The bus changes only
//   - when the clock reaches nextChangeAt (the end of a re-enumeration delay, a
//     mouse that appears late): a face that follows the bus looks again then;
//   - during an exchange (a request that makes the mouse leave, a vanish or
//     unplug fault): after an exchange, compare Bus().generation with the one
//     the exchange was made on;
//   - on Replug().
// Time is the clock's: the model advances whenever it is called, so on a
// VirtualClock the delays pass as the updater's pauses pass.
//
// The farewell. A request that makes the mouse leave (accepted enter-bootloader
// or complete) is answered, and that reply can still be read on the generation
// that left, once (busy polls aside), although the bus no longer shows it:
// BusState::farewellGeneration names that generation. On the wire the old
// firmware answers its last GET_REPORT before it drops: a gadget keeps its old
// binding until the farewell has been read or the next change is due.
//
// Exchanges. SetReport sends one feature report (SET_REPORT for a report ID,
// with the data stage: the report ID again in byte 0, whole length), GetReport
// reads one (GET_REPORT for a report ID and whole length), each on the
// generation the face's handle or binding belongs to. A gadget gives the
// report ID of the control request's wValue; an HID platform carries only one,
// in byte 0 of the data, so the in-memory face gives that.
// Lengths count the report ID byte, as the data stage of a numbered report
// carries it first: 1041 for 0xA0, 64 for 0xA1. The outcome is
//   kDone     the transfer went through; a get carries the whole reply, or
//             fewer bytes under a `short_reply` fault: a face sends those
//             (a gadget's data stage ends early) or fails the read as its
//             platform fails a short one (the in-memory face: kFunctionFailed,
//             what the hidraw backend makes of a short read).
//   kFailed   the device refused or garbled the transfer: error is the code the
//             in-memory face returns (device/error_codes.h); a gadget stalls.
//   kNoAnswer the device did not answer (a `silent` fault): a gadget leaves the
//             request unanswered so the host times out; the in-memory face
//             returns the code the hidraw backend gives a timeout (kNotReady).
//   kGone     the device is not on the bus for that generation: it left before,
//             or it leaves during this transfer (a vanish/unplug fault). The
//             in-memory face returns kDeviceNotConnected; a gadget answers
//             nothing and follows the bus (it unbinds).
// A report the vendor interface does not declare in the current mode, or of
// another length than declared, is kFailed with kInvalidParameter (0xA1 in the
// bootloader: kGenFailure), and so is reading a report no request was sent on
// since the last re-enumeration.
//
// Threading: every member may be called from any thread; the model locks. A
// gadget calls SetReport/GetReport from its ep0 thread while its main thread
// calls Bus() to follow re-enumeration. No callback is ever made: nothing is
// called with the lock held.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "base/clock.h"
#include "base/mouse_identity.h"
#include "device/error_codes.h"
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

// Why the firmware refuses a request before it looks at its command: the report
// ID in the data is not the one the request addresses, the trailer of report
// 0xA0 is not zero, or an echo lacks its echo flag. Nothing for a well-formed
// request. request is the whole report; its length is the declared one.
const char* Malformed(std::uint8_t reportId, std::span<const std::uint8_t> request);

// The version number the bootloader enumerates with; the updater never shows it.
inline constexpr std::uint16_t kBootloaderVersion = 0x0100;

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
    kSilent,       // the request was handled; the read of its reply is never answered
    kShortReply,   // the reply comes back cut to replyLength bytes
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
  // For kShortReply: how many bytes of the reply are sent, report ID
  // included; fewer than the report's whole length.
  std::size_t replyLength = 0;
};

// Which transfers of its command a fault counts: the sends of the request
// (true) or the reads of its reply (false).
constexpr bool IsSendSide(Fault::Action action) {
  switch (action) {
    case Fault::Action::kFailSend:
    case Fault::Action::kVanish:
    case Fault::Action::kStayAway:
      return true;
    case Fault::Action::kFailRead:
    case Fault::Action::kStatus:
    case Fault::Action::kCorruptEcho:
    case Fault::Action::kSilent:
    case Fault::Action::kShortReply:
      return false;
  }
  return true;
}

// The mouse's own settings: what any face presents.
struct ModelSettings {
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
  std::vector<Fault> faults;
};

// The interfaces of the mouse, in the order the device shows them.
enum class MouseInterface {
  kPointer,  // a boot mouse: usage page 1, usage 2, with an interrupt IN endpoint; no feature reports
  kUpdate,   // the vendor interface: usage page 0xFF01, usage 2, feature reports only
};

// One feature report the update interface declares: its ID and its whole
// length, report ID byte included (0xA0: 1041, that is 1040 data bytes).
struct FeatureReport {
  std::uint8_t reportId = 0;
  std::size_t length = 0;

  friend bool operator==(const FeatureReport&, const FeatureReport&) = default;
};

// The top-level collection an interface declares: the pointer's usage page 1,
// usage 2; the update interface's usage page 0xFF01, usage 2.
constexpr HidUsage CollectionOf(MouseInterface interface) {
  return interface == MouseInterface::kPointer ? HidUsage{0x0001, 0x0002}
                                               : HidUsage{report::kUpdateUsagePage, report::kUpdateUsage};
}

// What the mouse shows on the bus in a mode: the product ID it enumerates
// with, its interfaces in the order the device shows them and the feature
// reports its update interface declares. Nothing (product ID 0, no
// interfaces) in a mode it is off the bus in. This is the one table of the
// modes' interfaces and reports: Bus() shows the current mode's row, and a face
// that declares both modes before either is on the bus (a gadget's functions
// for both) reads the rows here.
struct Appearance {
  std::uint16_t productId = 0;
  std::vector<MouseInterface> interfaces;
  std::vector<FeatureReport> featureReports;  // of the update interface
};

const Appearance& AppearanceIn(MouseMode mode);

// What the bus shows now.
struct BusState {
  MouseMode mode = MouseMode::kAbsent;
  int generation = 0;  // raised by one at every re-enumeration; starts at 0
  // When the mouse is present (mode kApplication or kBootloader):
  std::uint16_t vendorId = 0;
  std::uint16_t productId = 0;
  std::uint16_t version = 0;  // bcdDevice: the firmware version, or kBootloaderVersion
  std::vector<MouseInterface> interfaces;       // application: pointer, update; bootloader: update
  std::vector<FeatureReport> featureReports;    // of the update interface
  // When the bus changes by itself next (a re-enumeration delay ends, a late
  // mouse appears), on the model's clock; nothing when it will not.
  std::optional<Milliseconds> nextChangeAt;
  // A generation that has left the bus but still answers the read of its last
  // reply (see "The farewell" above).
  std::optional<int> farewellGeneration;

  bool Present() const { return mode == MouseMode::kApplication || mode == MouseMode::kBootloader; }
};

// The outcome of one exchange (see "Exchanges" above).
struct ExchangeOutcome {
  enum class Kind { kDone, kFailed, kNoAnswer, kGone };
  Kind kind = Kind::kDone;
  ErrorCode error = error::kSuccess;   // kFailed
  std::vector<std::uint8_t> reply;     // kDone of GetReport: the whole report, report ID first
};

class MouseModel {
 public:
  MouseModel(Clock& clock, ModelSettings settings);

  BusState Bus();

  ExchangeOutcome SetReport(int generation, std::uint8_t reportId, std::span<const std::uint8_t> report);
  ExchangeOutcome GetReport(int generation, std::uint8_t reportId, std::size_t length);

  // The mouse is unplugged and plugged in again: it comes back at once in the
  // mode its flash supports, whatever it was doing.
  void Replug();

  // From now on no injected fault hits: the mouse behaves as a healthy one in
  // whatever state it is in (a second attempt after a failure is made on it).
  void ClearFaults();

  // Final state, for tests and the demo.
  MouseMode Mode();
  std::uint16_t FirmwareVersion();                    // the version the mouse reports in application mode
  std::vector<std::uint8_t> InstalledImage();         // the image of the last complete, accepted update
  std::vector<std::uint32_t> ReceivedBlockNumbers();  // accepted block numbers of the current transfer, in order
  std::optional<std::uint32_t> StartParameter();      // of the last start request
  std::optional<std::uint8_t> AnnouncedBlockCount();  // of the last start request
  int PostUpdateCommands();                           // post-update commands received

 private:
  struct Transition {
    Milliseconds at;
    MouseMode to;
  };
  // The last request sent on a report, and the reply waiting to be read.
  struct PendingReply {
    std::uint8_t command = 0;
    std::vector<std::uint8_t> bytes;
    // Set when the request made the mouse leave: its reply can still be read
    // on the generation it was sent on, nothing else can.
    std::optional<int> farewellGeneration;
  };

  bool Present() const { return mode_ == MouseMode::kApplication || mode_ == MouseMode::kBootloader; }
  bool Current(int generation) const { return generation == generation_ && Present(); }
  MouseMode ModeAfterReset() const { return flashValid_ ? MouseMode::kApplication : MouseMode::kBootloader; }
  void Advance();
  void Reenumerate(MouseMode to);
  void Leave(MouseMode to, std::optional<Milliseconds> delay);
  const Fault* FindFault(std::uint8_t command, bool sendSide, int occurrence) const;
  void HandleApplicationRequest(std::span<const std::uint8_t> request, PendingReply& reply, bool stayAway);
  void HandleBootloaderRequest(std::span<const std::uint8_t> request, PendingReply& reply, bool stayAway);

  std::mutex mutex_;
  Clock& clock_;
  const ModelSettings settings_;

  MouseMode mode_ = MouseMode::kAbsent;
  std::optional<Transition> pending_;
  int generation_ = 0;
  bool flashValid_ = true;
  bool faultsCleared_ = false;
  std::uint16_t version_ = 0;

  std::optional<std::uint8_t> announcedCount_;      // of the transfer under way
  std::optional<std::uint8_t> lastAnnouncedCount_;  // of the last start request
  std::optional<std::uint32_t> startParameter_;
  std::map<std::uint32_t, std::vector<std::uint8_t>> receivedBlocks_;
  std::vector<std::uint32_t> receivedNumbers_;
  std::vector<std::uint8_t> installedImage_;
  int postUpdates_ = 0;

  std::map<std::uint8_t, PendingReply> replies_;
  std::map<std::uint8_t, int> sends_;
  std::map<std::uint8_t, int> reads_;
};

}  // namespace quelvar::sim
