/*
 * Translates between the mouse model and the gadget's own types. Each call goes to model_, whose
 * result becomes a BusState or an Exchange. The generation that Bus reports is what SetReport and
 * GetReport pass on, tying an exchange to one enumeration. With a log set, an exchange also yields
 * one line of text, which has no effect on the result.
 */
#include "sim/gadget/mouse_on_bus.h"

#include <algorithm>
#include <cstdio>

#include "protocol/report_layout.h"

namespace quelvar::gadget {
namespace {

Exchange::Outcome OutcomeOf(sim::ExchangeOutcome::Kind kind) {
  switch (kind) {
    case sim::ExchangeOutcome::Kind::kDone: return Exchange::Outcome::kDone;
    case sim::ExchangeOutcome::Kind::kFailed: return Exchange::Outcome::kFailed;
    case sim::ExchangeOutcome::Kind::kNoAnswer: return Exchange::Outcome::kNoAnswer;
    case sim::ExchangeOutcome::Kind::kGone: return Exchange::Outcome::kLeft;
  }
  // Reached only for a value outside the enum, which then counts as a refusal. Without a default
  // label, compilers can warn when a new kind is not handled above.
  return Exchange::Outcome::kFailed;
}

const char* ToString(Exchange::Outcome outcome) {
  switch (outcome) {
    case Exchange::Outcome::kDone: return "done";
    case Exchange::Outcome::kFailed: return "refused";
    case Exchange::Outcome::kNoAnswer: return "no answer";
    case Exchange::Outcome::kLeft: return "gone";
  }
  return "?";
}

}  // namespace

BusState ModelOnBus::Bus() {
  const sim::BusState bus = model_.Bus();
  BusState state;
  state.generation = bus.generation;
  // Off the bus only generation is filled in and the rest keeps its defaults, so two absent states
  // compare equal exactly when their generations do.
  if (!bus.Present()) return state;
  state.present = true;
  // The face follows from the interfaces shown: with a pointer interface the mouse is in its
  // application, without one in its bootloader.
  const bool pointer = std::find(bus.interfaces.begin(), bus.interfaces.end(), sim::MouseInterface::kPointer) !=
                       bus.interfaces.end();
  state.face = pointer ? Face::kApplication : Face::kBootloader;
  state.vendorId = bus.vendorId;
  state.productId = bus.productId;
  state.bcdDevice = bus.version;
  return state;
}

Exchange ModelOnBus::SetReport(int generation, std::span<const std::uint8_t> report) {
  const sim::ExchangeOutcome outcome = model_.SetReport(generation, report);
  const Exchange exchange{OutcomeOf(outcome.kind), {}};
  if (log_) {
    char text[128];
    // A report too short to hold a field is logged with 0 in its place instead of being read past
    // its end. n keeps the length so far, where the next piece of the line is appended.
    int n = std::snprintf(text, sizeof text, "model: set report 0x%02X command 0x%02X", report.empty() ? 0 : report[0],
                          report.size() > report::kCommandOffset ? report[report::kCommandOffset] : 0);
    // The length is compared first, so the command and block number are read only from a report of
    // full bootloader size.
    if (report.size() == report::kBootloaderReportLength && report[report::kCommandOffset] == report::kCommandBlock) {
      // The block number is stored low byte first: bytes 0x34 0x12 are logged as block 4660.
      n += std::snprintf(text + n, sizeof text - static_cast<std::size_t>(n), " block %u",
                         report[report::kBlockNumberOffset] | report[report::kBlockNumberOffset + 1] << 8);
    }
    std::snprintf(text + n, sizeof text - static_cast<std::size_t>(n), ": %s", ToString(exchange.outcome));
    log_(text);
  }
  return exchange;
}

Exchange ModelOnBus::GetReport(int generation, std::uint8_t reportId, std::size_t length) {
  sim::ExchangeOutcome outcome = model_.GetReport(generation, reportId, length);
  Exchange exchange{OutcomeOf(outcome.kind), {}};
  // The reply is taken over only from a completed read; with any other outcome it stays empty.
  if (exchange.outcome == Exchange::Outcome::kDone) exchange.reply = std::move(outcome.reply);
  if (log_) {
    char text[96];
    // A completed reply too short to hold a status byte is logged as "done" by the other branch.
    if (exchange.outcome == Exchange::Outcome::kDone && exchange.reply.size() > report::kStatusOffset) {
      std::snprintf(text, sizeof text, "model: get report 0x%02X: status %u", reportId,
                    exchange.reply[report::kStatusOffset]);
    } else {
      std::snprintf(text, sizeof text, "model: get report 0x%02X: %s", reportId, ToString(exchange.outcome));
    }
    log_(text);
  }
  return exchange;
}

}  // namespace quelvar::gadget
