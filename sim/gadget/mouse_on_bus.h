// The mouse model as a USB device sees it: what the bus shows right now, and
// one feature-report exchange on a given enumeration with its outcome. The
// gadget mouse presents exactly this; the behaviour behind it (modes, guard,
// commands, versions, re-enumeration delays, faults) is the mouse model's,
// not the gadget's.
//
// Threading: every member may be called from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <span>
#include <vector>

#include "sim/gadget/usb_descriptors.h"
#include "sim/mouse_model.h"

namespace quelvar::gadget {

// What the bus shows. Every re-enumeration changes generation.
struct BusState {
  bool present = false;
  Face face = Face::kApplication;
  std::uint16_t vendorId = 0;
  std::uint16_t productId = 0;
  std::uint16_t bcdDevice = 0;
  int generation = -1;

  friend bool operator==(const BusState&, const BusState&) = default;
};

struct Exchange {
  enum class Outcome {
    kDone,      // answered; for a read, reply holds the report, ID first
    kFailed,    // refused: the wire stalls it
    kNoAnswer,  // the mouse says nothing: the host times out
    kLeft,      // the mouse left the bus during the transfer
  };
  Outcome outcome = Outcome::kFailed;
  std::vector<std::uint8_t> reply;
};

class MouseOnBus {
 public:
  virtual ~MouseOnBus() = default;
  virtual BusState Bus() = 0;
  // A SET_REPORT(feature) of report (ID first, whole length) on generation.
  virtual Exchange SetReport(int generation, std::span<const std::uint8_t> report) = 0;
  // A GET_REPORT(feature) of reportId, length bytes with the ID, on generation.
  virtual Exchange GetReport(int generation, std::uint8_t reportId, std::size_t length) = 0;
};

// The mouse model (sim/mouse_model.h) on the bus. With a log, every exchange
// is described in one line as it happens.
class ModelOnBus final : public MouseOnBus {
 public:
  explicit ModelOnBus(sim::MouseModel& model, std::function<void(const std::string&)> log = {})
      : model_(model), log_(std::move(log)) {}

  BusState Bus() override;
  Exchange SetReport(int generation, std::span<const std::uint8_t> report) override;
  Exchange GetReport(int generation, std::uint8_t reportId, std::size_t length) override;

 private:
  sim::MouseModel& model_;
  const std::function<void(const std::string&)> log_;
};

}  // namespace quelvar::gadget
