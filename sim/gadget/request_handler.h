// How the gadget mouse and a decoy beside it answer the control requests the
// host sends their HID interfaces, independent of FunctionFS, so they are
// tested without a kernel. The mouse's answers come from the mouse model
// (sim/mouse_model.h), on the enumeration the wire shows:
//
// - GET_DESCRIPTOR(report) gets the interface's report descriptor; SET_IDLE
//   and SET_PROTOCOL are accepted; anything else is stalled.
// - SET_REPORT(feature) on the update interface hands the report to the model
//   once its data stage arrived. The data stage completes on the wire before
//   the model sees the bytes, so a send the model refuses is reported at the
//   next GET_REPORT of that report, which is stalled. The model gets the
//   report ID of wValue with the data, and checks it against the data's byte
//   0: a request whose two differ is answered with the refused status, as the
//   firmware answers any request it refuses (so are a trailer byte that is not
//   zero and an echo without its flag).
// - GET_REPORT(feature) on the update interface asks the model: its reply is
//   sent (a reply the model cut short, a `short_reply` fault, ends the data
//   stage early); a refused read is stalled; no answer leaves the request unanswered
//   (the host times out); a mouse that left makes the gadget leave the bus.
// - A request that restarts the mouse (the model's enumeration ends while its
//   answer waits) holds the bus until that answer has been read, as the real
//   mouse answers before it drops off.
//
// A decoy (DecoyRequests) answers what the host asks while it probes and
// stalls everything else, every feature report included: with the mouse's IDs
// and update collection it is a mouse whose firmware takes no part.
//
// Threading: safe to call from the ep0 thread and the bus thread together.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "sim/mouse_model.h"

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

// What an ep0 loop (function_fs.h) asks of the device behind it.
class ControlRequests {
 public:
  virtual ~ControlRequests() = default;
  // On a SETUP.
  virtual Plan Begin(const SetupPacket& setup) = 0;
  // After the OUT data stage of a kReceive plan.
  virtual Plan Received(const SetupPacket& setup, std::span<const std::uint8_t> data) = 0;
  // When a plan has been carried out on the wire (the reply written, the stall made).
  virtual void Finished() = 0;
  // The feature-report requests (SET_REPORT, GET_REPORT) that reached the
  // device so far, answered or not.
  virtual int FeatureRequests() = 0;
};

class RequestHandler final : public ControlRequests {
 public:
  // With a log, every exchange with the model is described in one line as it
  // happens.
  explicit RequestHandler(sim::MouseModel& mouse, std::function<void(const std::string&)> log = {})
      : mouse_(mouse), log_(std::move(log)) {}

  // The enumeration the wire shows from now on (called when the gadget binds,
  // with the model's bus as it binds; with a bus the mouse is not on when it
  // leaves).
  void Bound(const sim::BusState& state);

  Plan Begin(const SetupPacket& setup) override;
  // kAccept, or kLeave when the mouse left the bus on this request.
  Plan Received(const SetupPacket& setup, std::span<const std::uint8_t> data) override;

  // A held bus is let go once the answer that held it has gone out, not before.
  void Finished() override;
  int FeatureRequests() override;

  // True while the answer to a request that restarted the mouse waits to be
  // read, and while an exchange with the model is under way (it may be such a
  // request: the bus must not follow the model before its outcome is known).
  bool HoldsBus();

 private:
  Plan GetReport(const sim::BusState& bound, std::uint8_t reportId, std::uint16_t length);

  sim::MouseModel& mouse_;
  const std::function<void(const std::string&)> log_;
  std::mutex mutex_;
  sim::BusState bound_;
  std::set<std::uint8_t> refusedSends_;    // report IDs whose last send the model refused
  std::optional<std::uint8_t> farewell_;   // report ID of the answer that holds the bus
  bool farewellAnswered_ = false;          // that answer is being written to the wire
  int exchanging_ = 0;                     // exchanges with the model under way
  int featureRequests_ = 0;
};

class DecoyRequests final : public ControlRequests {
 public:
  // reportDescriptor: the decoy's one interface's (DecoyReportDescriptor).
  explicit DecoyRequests(std::vector<std::uint8_t> reportDescriptor) : reportDescriptor_(std::move(reportDescriptor)) {}

  Plan Begin(const SetupPacket& setup) override;
  // Never asked: Begin plans no data stage to receive.
  Plan Received(const SetupPacket& setup, std::span<const std::uint8_t> data) override;
  void Finished() override {}
  int FeatureRequests() override;

 private:
  const std::vector<std::uint8_t> reportDescriptor_;
  std::mutex mutex_;
  int featureRequests_ = 0;
};

}  // namespace quelvar::gadget
