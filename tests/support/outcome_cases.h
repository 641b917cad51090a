// One way to reach every outcome of an attempt against the simulated mouse:
// the mouse (a healthy one at 3.01 that comes back as 3.02, changed by a
// fault), where the image comes from and how the worker starts, and the
// result the attempt must hand over. Tests that check what a view makes of the
// result (the update core, the --json result) run every case.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <span>
#include <system_error>
#include <thread>
#include <vector>

#include "protocol/report_layout.h"
#include "sim/simulated_mouse.h"
#include "update/attempt_result.h"
#include "update/updater.h"

namespace quelvar::test {

struct OutcomeCase {
  const char* name;
  std::function<void(sim::MouseSettings&)> mouse;  // nothing: the healthy mouse
  AttemptResult expected;
  // Where the image comes from and how the worker starts; nothing: the
  // embedded image and a thread.
  std::optional<Updater::FirmwareSource> firmware = std::nullopt;
  std::optional<Updater::WorkerLauncher> launcher = std::nullopt;
};

inline void PrintTo(const OutcomeCase& c, std::ostream* os) { *os << c.name; }

// Every outcome at least once; success from both modes.
inline std::vector<OutcomeCase> OneCasePerOutcome() {
  using sim::Fault;
  using A = Fault::Action;
  using O = AttemptOutcome;
  const auto faults = [](std::vector<Fault> list) {
    return [list](sim::MouseSettings& s) { s.faults = list; };
  };
  const auto fault = [](std::uint8_t command, A action, int first, int count, std::uint8_t status = 0) {
    return Fault{command, action, first, count, error::kGenFailure, status, std::nullopt};
  };
  const std::optional<std::uint16_t> none;
  const std::optional<std::uint16_t> v301 = 301;
  const std::optional<std::uint16_t> v302 = 302;
  return {
      {"ImageMissing", nullptr, {O::kReadFirmwareFailed, none, none},
       Updater::FirmwareSource([] { return std::optional<std::span<const std::uint8_t>>(); })},
      {"NoMouse", [](sim::MouseSettings& s) { s.startMode = sim::MouseMode::kAbsent; }, {O::kDeviceNotFound, none, none}},
      {"TwoMiceNoPlaces",
       [](sim::MouseSettings& s) {
         s.otherMice = {sim::OtherMouse{s, ""}};
         s.locationsKnown = false;
       },
       {O::kSeveralMice, none, none}},
      {"WorkerCannotStart", nullptr, {O::kWorkerNotStarted, v301, none}, std::nullopt,
       Updater::WorkerLauncher([](std::function<void()>) -> std::thread {
         throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
       })},
      {"RequestNeverSent", faults({fault(report::kCommandEnterBootloader, A::kFailSend, 1, 4)}),
       {O::kSendBootloaderRequestFailed, v301, none}},
      {"NoBootloader", faults({fault(report::kCommandEnterBootloader, A::kStayAway, 1, 1)}),
       {O::kOpenBootloaderFailed, v301, none}},
      {"EchoAltered", faults({fault(report::kCommandEcho, A::kCorruptEcho, 1, 10)}), {O::kSendEchoFailed, v301, none}},
      {"StartRefused", faults({fault(report::kCommandStart, A::kStatus, 1, 5, sim::kStatusRefused)}),
       {O::kSendStartFailed, v301, none}},
      {"BlockUnsent", faults({fault(report::kCommandBlock, A::kFailSend, 10, 5)}), {O::kSendBlockFailed, v301, none}},
      {"CompleteUnanswered", faults({fault(report::kCommandComplete, A::kFailRead, 1, 1)}),
       {O::kSendCompleteFailed, v301, none}},
      {"NeverBack", faults({fault(report::kCommandComplete, A::kStayAway, 1, 1)}), {O::kUpdateFailed, v301, none}},
      {"SuccessFromApplicationMode", nullptr, {O::kSucceeded, v301, v302}},
      {"SuccessFromBootloaderMode", [](sim::MouseSettings& s) { s.startMode = sim::MouseMode::kBootloader; },
       {O::kSucceeded, none, v302}},
  };
}

}  // namespace quelvar::test
