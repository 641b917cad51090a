// How the gadget mouse answers the control requests the host sends its HID
// interfaces, decided from the mouse model (MouseOnBus) and independent of
// FunctionFS, so it is tested without a kernel.
//
// - GET_DESCRIPTOR(report) gets the interface's report descriptor; SET_IDLE
//   and SET_PROTOCOL are accepted; anything else is stalled.
// - SET_REPORT(feature) on the update interface hands the report to the model
//   once its data stage arrived. The data stage completes on the wire before
//   the model sees the bytes, so a send the model refuses is reported at the
//   next GET_REPORT of that report, which is stalled.
// - GET_REPORT(feature) on the update interface asks the model: its reply is
//   sent; a refused read is stalled; no answer leaves the request unanswered
//   (the host times out); a mouse that left makes the gadget leave the bus.
// - A request that restarts the mouse (the model's enumeration ends while its
//   answer waits) holds the bus until that answer has been read, as the real
//   mouse answers before it drops off.
//
// Threading: safe to call from the ep0 thread and the bus thread together.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <vector>

#include "sim/gadget/mouse_on_bus.h"

namespace quelvar::gadget {

struct SetupPacket {
  std::uint8_t requestType = 0;
  std::uint8_t request = 0;
  std::uint16_t value = 0;
  std::uint16_t index = 0;
  std::uint16_t length = 0;
};

struct Plan {
  enum class Kind {
    kSend,       // IN data stage: send data (cut to the request's length)
    kAccept,     // no data stage: acknowledge
    kReceive,    // OUT data stage: receive length bytes, then call Received
    kStall,      // stall the request
    kSilence,    // never answer it
    kLeave,      // leave the bus now, without answering
  };
  Kind kind = Kind::kStall;
  std::vector<std::uint8_t> data;
};

class RequestHandler {
 public:
  explicit RequestHandler(MouseOnBus& mouse) : mouse_(mouse) {}

  // The enumeration the wire shows from now on (called when the gadget binds).
  void Bound(const BusState& state);

  // On a SETUP.
  Plan Begin(const SetupPacket& setup);
  // After the OUT data stage of a kReceive plan: kAccept, or kLeave when the
  // mouse left the bus on this request.
  Plan Received(const SetupPacket& setup, std::span<const std::uint8_t> data);

  // Called by the ep0 loop when a plan has been carried out on the wire (the
  // reply written, the stall made): a held bus is let go once the answer that
  // held it has gone out, not before.
  void Finished();

  // True while the answer to a request that restarted the mouse waits to be
  // read, and while an exchange with the model is under way (it may be such a
  // request: the bus must not follow the model before its outcome is known).
  bool HoldsBus();

 private:
  Plan GetReport(const BusState& bound, std::uint8_t reportId, std::uint16_t length);

  MouseOnBus& mouse_;
  std::mutex mutex_;
  BusState bound_;
  std::set<std::uint8_t> refusedSends_;    // report IDs whose last send the model refused
  std::optional<std::uint8_t> farewell_;   // report ID of the answer that holds the bus
  bool farewellAnswered_ = false;          // that answer is being written to the wire
  int exchanging_ = 0;                     // exchanges with the model under way
};

}  // namespace quelvar::gadget
