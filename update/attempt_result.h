// How an update attempt ended, as a value: one outcome for every way an attempt
// can end, with the mouse's versions the attempt learnt on the way. Every
// attempt ends with exactly one AttemptResult, handed to the view
// (UpdateView::AttemptEnded) after the window operations of its ending.
//
// The texts the status line shows live here as well, and only here: the table
// kAttemptEndings gives each outcome its text, and StatusText makes the line an
// attempt ends with from a result. Code that has to know how an attempt ended
// reads the outcome; it never compares, searches or cuts a status text (the
// house check refuses that outside this folder), so a reworded text changes
// what the user reads and nothing else.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace quelvar {

// The texts an attempt can show. All but two end an attempt and belong to an
// outcome in kAttemptEndings; kLoadingFirmwareFailed and kCurrentVersionPrefix
// are shown on the way (see AttemptOutcome::kReadFirmwareFailed and
// AttemptResult::versionBefore).
namespace status {
inline constexpr const char* kReadFirmwareFailed = "Read firmware file failed";
inline constexpr const char* kLoadingFirmwareFailed = "Loading firmware file failed";
inline constexpr const char* kDeviceNotFound = "Device not found";
inline constexpr const char* kCurrentVersionPrefix = "Mouse firmware current version ";
inline constexpr const char* kSendBootloaderRequestFailed = "send bldr request failed";
inline constexpr const char* kOpenBootloaderFailed = "Open bldr device request failed";
inline constexpr const char* kSendEchoFailed = "send echo request failed";
inline constexpr const char* kSendStartFailed = "send bldr start request failed";
inline constexpr const char* kSendBlockFailed = "send block data request failed";
inline constexpr const char* kSendCompleteFailed = "send bldr complete request failed";
inline constexpr const char* kUpdateFailed = "Update failed, try again";
inline constexpr const char* kSuccessPrefix = "Firmware update successful! Your mouse firmware is now: version ";
inline constexpr const char* kWorkerNotStarted = "Could not start the update";
inline constexpr const char* kSeveralMice = "More than one mouse found: connect only the mouse to update";
}  // namespace status

// Every way an attempt ends, in the order an attempt can reach them.
enum class AttemptOutcome {
  // The embedded image is missing or cannot be cut into blocks. The line
  // shows kLoadingFirmwareFailed first, then this ending's text.
  kReadFirmwareFailed,
  // Detection's whole schedule found the mouse in neither mode.
  kDeviceNotFound,
  // Several mice of ours, and a platform that cannot tell them apart.
  kSeveralMice,
  // The worker thread could not be started.
  kWorkerNotStarted,
  // Bootloader entry: the restart request went unanswered and no bootloader came.
  kSendBootloaderRequestFailed,
  // Bootloader entry: the request was answered but no bootloader could be
  // opened, or it was gone when its link was tried a second time.
  kOpenBootloaderFailed,
  // Bootloader entry: the echo came back wrong or not at all, on both handles.
  kSendEchoFailed,
  // Flashing: the start request was refused five times.
  kSendStartFailed,
  // Flashing: a block was refused five times.
  kSendBlockFailed,
  // Flashing: the complete command was not accepted.
  kSendCompleteFailed,
  // The mouse did not come back in application mode after complete.
  kUpdateFailed,
  // The mouse is back with its new version.
  kSucceeded,
};

inline constexpr std::size_t kAttemptOutcomeCount = static_cast<std::size_t>(AttemptOutcome::kSucceeded) + 1;

// One row of the table of endings.
struct AttemptEnding {
  AttemptOutcome outcome;
  // A name for logs and reports ("send_block_failed"); never shown in the window.
  const char* name;
  // The status line the attempt ends with; for kSucceeded the new version follows.
  const char* text;
};

// The table of endings, one row per outcome, in the enumeration's order.
inline constexpr std::array<AttemptEnding, kAttemptOutcomeCount> kAttemptEndings{{
    {AttemptOutcome::kReadFirmwareFailed, "read_firmware_failed", status::kReadFirmwareFailed},
    {AttemptOutcome::kDeviceNotFound, "device_not_found", status::kDeviceNotFound},
    {AttemptOutcome::kSeveralMice, "several_mice", status::kSeveralMice},
    {AttemptOutcome::kWorkerNotStarted, "worker_not_started", status::kWorkerNotStarted},
    {AttemptOutcome::kSendBootloaderRequestFailed, "send_bootloader_request_failed",
     status::kSendBootloaderRequestFailed},
    {AttemptOutcome::kOpenBootloaderFailed, "open_bootloader_failed", status::kOpenBootloaderFailed},
    {AttemptOutcome::kSendEchoFailed, "send_echo_failed", status::kSendEchoFailed},
    {AttemptOutcome::kSendStartFailed, "send_start_failed", status::kSendStartFailed},
    {AttemptOutcome::kSendBlockFailed, "send_block_failed", status::kSendBlockFailed},
    {AttemptOutcome::kSendCompleteFailed, "send_complete_failed", status::kSendCompleteFailed},
    {AttemptOutcome::kUpdateFailed, "update_failed", status::kUpdateFailed},
    {AttemptOutcome::kSucceeded, "succeeded", status::kSuccessPrefix},
}};

constexpr bool EndingsInOrder() {
  for (std::size_t i = 0; i < kAttemptEndings.size(); ++i) {
    if (static_cast<std::size_t>(kAttemptEndings[i].outcome) != i) return false;
  }
  return true;
}
static_assert(EndingsInOrder(), "kAttemptEndings has one row per outcome, in the enumeration's order");

constexpr const AttemptEnding& EndingOf(AttemptOutcome outcome) {
  return kAttemptEndings[static_cast<std::size_t>(outcome)];
}

// The end of one attempt.
struct AttemptResult {
  AttemptOutcome outcome = AttemptOutcome::kDeviceNotFound;
  // The version the mouse reported when detection found it in application
  // mode (the "current version" line showed it); nothing when it was found in
  // its bootloader or not at all.
  std::optional<std::uint16_t> versionBefore;
  // The version the mouse came back with; only with kSucceeded.
  std::optional<std::uint16_t> versionAfter;

  bool Succeeded() const { return outcome == AttemptOutcome::kSucceeded; }
  bool operator==(const AttemptResult&) const = default;
};

// A DeviceVersion() number as the user sees it: divided by 100, two decimals.
std::string FormatVersion(std::uint16_t deviceVersion);

// The status line an attempt with this result ends with.
std::string StatusText(const AttemptResult& result);

// The line shown while an attempt found in application mode goes on.
std::string CurrentVersionText(std::uint16_t deviceVersion);

// The outcome's name from the table ("send_block_failed").
const char* OutcomeName(AttemptOutcome outcome);

}  // namespace quelvar
