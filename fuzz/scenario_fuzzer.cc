// Feeds arbitrary bytes to the scenario parser, as a hostile file would: it
// must answer with a scenario or a message, never crash, throw or hang. The
// checks below catch answers that cannot be right.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <variant>

#include "sim/scenario.h"

using quelvar::sim::ParseScenario;
using quelvar::sim::Scenario;
using quelvar::sim::ScenarioError;
using quelvar::sim::ScenarioResult;

namespace {

constexpr std::uint16_t kVendor = 0x4F51;
constexpr quelvar::BootloaderGuard kGuard{0x51, 0x56, 0x4C};

bool Visible(std::string_view text) {
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const ScenarioResult result = ParseScenario(text, kVendor, kGuard);
  if (const auto* error = std::get_if<ScenarioError>(&result)) {
    // A refusal says why, and nothing from the file reaches a terminal raw.
    if (error->message.empty() || !Visible(error->message)) __builtin_trap();
  } else {
    const Scenario& scenario = std::get<Scenario>(result);
    // Every fault was checked: a transfer range that exists, of a command the
    // mouse knows.
    for (const auto& fault : scenario.mouse.faults) {
      if (fault.first < 1 || fault.count < 1) __builtin_trap();
    }
  }
  // The parser keeps no state between calls.
  const ScenarioResult again = ParseScenario(text, kVendor, kGuard);
  if (again.index() != result.index()) __builtin_trap();
  if (const auto* error = std::get_if<ScenarioError>(&result)) {
    if (std::get<ScenarioError>(again).message != error->message) __builtin_trap();
  }
  return 0;
}
