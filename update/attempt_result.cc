/*
 * Turns an outcome into its table text or name, and formats the device version the same way for
 * both lines that show one.
 */
#include "update/attempt_result.h"

#include <cstdio>

namespace quelvar {

std::string FormatVersion(std::uint16_t deviceVersion) {
  // Single precision on purpose: the dialog always showed the float quotient.
  const float value = static_cast<float>(deviceVersion) / 100.0f;
  // Ample room: the largest input, 65535, gives "655.35".
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", static_cast<double>(value));
  return text;
}

std::string StatusText(const AttemptResult& result) {
  std::string text = EndingOf(result.outcome).text;
  // A success without versionAfter keeps the bare prefix, as an empty optional must not be
  // dereferenced.
  if (result.Succeeded() && result.versionAfter) text += FormatVersion(*result.versionAfter);
  return text;
}

std::string CurrentVersionText(std::uint16_t deviceVersion) {
  return status::kCurrentVersionPrefix + FormatVersion(deviceVersion);
}

const char* OutcomeName(AttemptOutcome outcome) { return EndingOf(outcome).name; }

}  // namespace quelvar
