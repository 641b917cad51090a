#include "sim/gadget/request_handler.h"

#include <algorithm>
#include <cstdio>

#include "base/mouse_identity.h"
#include "protocol/report_layout.h"
#include "sim/gadget/usb_descriptors.h"

namespace quelvar::gadget {
namespace {

using Outcome = sim::ExchangeOutcome::Kind;

// bmRequestType: direction, type and recipient.
constexpr std::uint8_t kDirectionIn = 0x80;
constexpr std::uint8_t kTypeMask = 0x60;
constexpr std::uint8_t kTypeStandard = 0x00;
constexpr std::uint8_t kTypeClass = 0x20;
constexpr std::uint8_t kRecipientMask = 0x1F;
constexpr std::uint8_t kRecipientInterface = 0x01;

constexpr std::uint8_t kGetDescriptor = 0x06;
constexpr std::uint8_t kReportDescriptorType = 0x22;

// HID class requests.
constexpr std::uint8_t kGetReport = 0x01;
constexpr std::uint8_t kSetReport = 0x09;
constexpr std::uint8_t kSetIdle = 0x0A;
constexpr std::uint8_t kSetProtocol = 0x0B;
constexpr std::uint8_t kFeatureReport = 0x03;

Plan Stall() { return {Plan::Kind::kStall, {}}; }

// What every HID interface of the gadget answers alike, on an interface
// request: its report descriptor, SET_IDLE and SET_PROTOCOL (the host sends
// them while it probes). Nothing for any other request.
std::optional<Plan> ProbeAnswer(const SetupPacket& setup, const std::vector<std::uint8_t>& reportDescriptor) {
  const bool in = (setup.requestType & kDirectionIn) != 0;
  const std::uint8_t type = setup.requestType & kTypeMask;
  if (type == kTypeStandard && in && setup.request == kGetDescriptor && (setup.value >> 8) == kReportDescriptorType) {
    return Plan{Plan::Kind::kSend, reportDescriptor};
  }
  if (type == kTypeClass && !in && (setup.request == kSetIdle || setup.request == kSetProtocol) && setup.length == 0) {
    return Plan{Plan::Kind::kAccept, {}};
  }
  return std::nullopt;
}

// A SET_REPORT or GET_REPORT of a feature report.
bool IsFeatureRequest(const SetupPacket& setup) {
  const bool in = (setup.requestType & kDirectionIn) != 0;
  if ((setup.requestType & kTypeMask) != kTypeClass || (setup.value >> 8) != kFeatureReport) return false;
  return in ? setup.request == kGetReport : setup.request == kSetReport;
}

const char* ToString(Outcome outcome) {
  switch (outcome) {
    case Outcome::kDone: return "done";
    case Outcome::kFailed: return "refused";
    case Outcome::kNoAnswer: return "no answer";
    case Outcome::kGone: return "gone";
  }
  return "?";
}

// "model: set report 0xA0 command 0x06 block 52: done", and why the firmware
// refuses a malformed request: "...: done, malformed: trailer byte not zero".
std::string DescribeSet(std::uint8_t reportId, std::span<const std::uint8_t> report, Outcome outcome) {
  char text[192];
  int n = std::snprintf(text, sizeof text, "model: set report 0x%02X command 0x%02X", reportId,
                        report.size() > report::kCommandOffset ? report[report::kCommandOffset] : 0);
  if (report.size() == report::kBootloaderReportLength && report[report::kCommandOffset] == report::kCommandBlock) {
    n += std::snprintf(text + n, sizeof text - static_cast<std::size_t>(n), " block %u",
                       report[report::kBlockNumberOffset] | report[report::kBlockNumberOffset + 1] << 8);
  }
  n += std::snprintf(text + n, sizeof text - static_cast<std::size_t>(n), ": %s", ToString(outcome));
  const char* malformed = sim::Malformed(reportId, report);
  if (outcome == Outcome::kDone && malformed) {
    std::snprintf(text + n, sizeof text - static_cast<std::size_t>(n), ", malformed: %s", malformed);
  }
  return text;
}

// "model: get report 0xA0: status 1", or the outcome when there is no reply.
std::string DescribeGet(std::uint8_t reportId, const sim::ExchangeOutcome& outcome) {
  char text[96];
  if (outcome.kind == Outcome::kDone && outcome.reply.size() > report::kStatusOffset) {
    std::snprintf(text, sizeof text, "model: get report 0x%02X: status %u", reportId,
                  outcome.reply[report::kStatusOffset]);
  } else {
    std::snprintf(text, sizeof text, "model: get report 0x%02X: %s", reportId, ToString(outcome.kind));
  }
  return text;
}

}  // namespace

void RequestHandler::Bound(const sim::BusState& state) {
  std::lock_guard lock(mutex_);
  bound_ = state;
  refusedSends_.clear();
  farewell_.reset();
  farewellAnswered_ = false;
}

void RequestHandler::Finished() {
  std::lock_guard lock(mutex_);
  if (!farewellAnswered_) return;
  farewellAnswered_ = false;
  farewell_.reset();
}

int RequestHandler::FeatureRequests() {
  std::lock_guard lock(mutex_);
  return featureRequests_;
}

bool RequestHandler::HoldsBus() {
  std::lock_guard lock(mutex_);
  return farewell_.has_value() || exchanging_ > 0;
}

Plan RequestHandler::Begin(const SetupPacket& setup) {
  sim::BusState bound;
  {
    std::lock_guard lock(mutex_);
    bound = bound_;
  }
  if ((setup.requestType & kRecipientMask) != kRecipientInterface || !bound.Present()) return Stall();
  const std::size_t number = setup.index & 0xFF;
  if (number >= bound.interfaces.size()) return Stall();
  const sim::MouseInterface interface = bound.interfaces[number];
  const bool in = (setup.requestType & kDirectionIn) != 0;
  if (std::optional<Plan> probe = ProbeAnswer(setup, ReportDescriptor(interface, bound.mode))) return *std::move(probe);
  if ((setup.requestType & kTypeMask) != kTypeClass) return Stall();
  if (IsFeatureRequest(setup)) {
    std::lock_guard lock(mutex_);
    ++featureRequests_;
  }
  const bool feature = (setup.value >> 8) == kFeatureReport;
  if (interface != sim::MouseInterface::kUpdate || !feature || setup.length == 0) return Stall();
  const auto reportId = static_cast<std::uint8_t>(setup.value & 0xFF);
  if (!in && setup.request == kSetReport) return {Plan::Kind::kReceive, {}};
  if (in && setup.request == kGetReport) {
    // A host may ask for more than the report holds: wine asks for its
    // caller's whole buffer, which a Windows program makes as long as the
    // collection's longest feature report. The mouse answers with its whole
    // report, and the short answer ends the data stage. Asked for less, it
    // has no shorter report to give.
    const auto declared = std::find_if(bound.featureReports.begin(), bound.featureReports.end(),
                                       [reportId](const sim::FeatureReport& r) { return r.reportId == reportId; });
    const bool longer = declared != bound.featureReports.end() && setup.length > declared->length;
    const std::size_t length = longer ? declared->length : setup.length;
    return GetReport(bound, reportId, static_cast<std::uint16_t>(length));
  }
  return Stall();
}

Plan RequestHandler::GetReport(const sim::BusState& bound, std::uint8_t reportId, std::uint16_t length) {
  {
    std::lock_guard lock(mutex_);
    if (refusedSends_.erase(reportId) > 0) return Stall();
    ++exchanging_;
  }
  sim::ExchangeOutcome exchange = mouse_.GetReport(bound.generation, reportId, length);
  if (log_) log_(DescribeGet(reportId, exchange));
  std::lock_guard lock(mutex_);
  --exchanging_;
  switch (exchange.kind) {
    case Outcome::kDone: {
      const bool busy = exchange.reply.size() > report::kStatusOffset &&
                        exchange.reply[report::kStatusOffset] == report::kStatusBusy;
      if (farewell_ == reportId && !busy) farewellAnswered_ = true;
      return {Plan::Kind::kSend, std::move(exchange.reply)};
    }
    case Outcome::kFailed: return Stall();
    case Outcome::kNoAnswer: return {Plan::Kind::kSilence, {}};
    case Outcome::kGone: break;
  }
  farewell_.reset();
  farewellAnswered_ = false;
  return {Plan::Kind::kLeave, {}};
}

Plan RequestHandler::Received(const SetupPacket& setup, std::span<const std::uint8_t> data) {
  sim::BusState bound;
  {
    std::lock_guard lock(mutex_);
    bound = bound_;
    ++exchanging_;
  }
  const auto reportId = static_cast<std::uint8_t>(setup.value & 0xFF);
  // A report with an ID travels with its ID first, as the model takes it; the
  // model checks it against the one wValue names.
  const sim::ExchangeOutcome exchange = mouse_.SetReport(bound.generation, reportId, data);
  if (log_) log_(DescribeSet(reportId, data, exchange.kind));
  const int generationNow = mouse_.Bus().generation;
  std::lock_guard lock(mutex_);
  --exchanging_;
  switch (exchange.kind) {
    case Outcome::kDone:
      refusedSends_.erase(reportId);
      // The request restarted the mouse: its answer is still to be read here.
      if (generationNow != bound.generation) farewell_ = reportId;
      return {Plan::Kind::kAccept, {}};
    case Outcome::kFailed:
    case Outcome::kNoAnswer:
      refusedSends_.insert(reportId);
      return {Plan::Kind::kAccept, {}};
    case Outcome::kGone:
      farewell_.reset();
      farewellAnswered_ = false;
      return {Plan::Kind::kLeave, {}};
  }
  return {Plan::Kind::kAccept, {}};
}

Plan DecoyRequests::Begin(const SetupPacket& setup) {
  if ((setup.requestType & kRecipientMask) != kRecipientInterface || (setup.index & 0xFF) != 0) return Stall();
  if (std::optional<Plan> probe = ProbeAnswer(setup, reportDescriptor_)) return *std::move(probe);
  if (IsFeatureRequest(setup)) {
    std::lock_guard lock(mutex_);
    ++featureRequests_;
  }
  return Stall();
}

Plan DecoyRequests::Received(const SetupPacket&, std::span<const std::uint8_t>) { return Stall(); }

int DecoyRequests::FeatureRequests() {
  std::lock_guard lock(mutex_);
  return featureRequests_;
}

}  // namespace quelvar::gadget
