#include "update/updater.h"

#include <system_error>
#include <utility>

#include "protocol/report_layout.h"

namespace quelvar {
namespace {

using report::kProductIdApplication;
using report::kProductIdBootloader;

// Detection, phase 2: three more application-mode tries, 500 ms x k after the
// k-th fails. Phase 3: n = 10 down to 0, even n looks for the bootloader, odd n
// for the application, 300 ms x n after each failed try.
//
// The odd shape (pauses growing, then shrinking to none) is the shipped
// program's 19.5 s search, and it is what lets a click find a mouse that a cut-
// off attempt left restarting: phase 3 asks for either mode in turn, up to
// 19.2 s for the application and 19.5 s for the bootloader. Evening the pauses
// out or shortening them would miss such a mouse; the tests assert every pause.
constexpr int kDetectRetries = 3;
constexpr Milliseconds kDetectRetryStep{500};
constexpr int kDetectAlternatingFrom = 10;
constexpr Milliseconds kDetectAlternatingStep{300};

// Bootloader entry.
constexpr int kEnterRequestTries = 4;
constexpr std::uint8_t kEnterRequestDelayStepMs = 20;
constexpr Milliseconds kEnterRequestRetryStep{100};
constexpr int kBootloaderPolls = 10;
constexpr Milliseconds kBootloaderPollStep{300};
constexpr Milliseconds kBootloaderSettle{1000};
constexpr int kEchoTries = 5;
constexpr Milliseconds kEchoRetryStep{100};
constexpr Milliseconds kBeforeFlashing{1000};

// Flashing.
constexpr int kStartTries = 5;
constexpr Milliseconds kStartRetryStep{300};
constexpr int kProgressStart = 2;
constexpr Milliseconds kAfterStart{300};
constexpr int kBlockTries = 5;
constexpr Milliseconds kBlockRetryPause{70};
constexpr Milliseconds kAfterBlock{70};
constexpr Milliseconds kBeforeComplete{200};
constexpr int kReconnectRetries = 10;
constexpr Milliseconds kReconnectRetryStep{500};

}  // namespace

Updater::Updater(DeviceLink& link, Clock& clock, const BootloaderGuard& guard, UpdateView& view,
                 FirmwareSource firmware, WorkerLauncher launchWorker)
    : m_link(link),
      m_clock(clock),
      m_commands(link, clock, guard),
      m_view(view),
      m_firmware(std::move(firmware)),
      m_launchWorker(std::move(launchWorker)),
      m_blocks(std::make_unique<BlockArray>()) {}

Updater::~Updater() { WaitForAttempt(); }

std::thread Updater::LaunchThread(std::function<void()> body) { return std::thread(std::move(body)); }

bool Updater::IsAttemptRunning() const { return m_busy || m_workerRunning; }

void Updater::WaitForAttempt() {
  if (m_worker.joinable()) m_worker.join();
}

void Updater::OnBnClickedUpdate() {
  // Not m_busy alone: the previous worker may have cleared it and still be
  // waiting on its last view operation (see the hand-over in updater.h).
  if (IsAttemptRunning()) return;
  m_busy = true;
  m_versionBefore.reset();
  m_view.SetUpdateButtonEnabled(false);
  m_view.SetStatusText("");
  m_view.SetProgress(0);

  if (!LoadFirmwareImage()) {
    // Two texts for one ending, on purpose: the loader has already said what
    // it could not do ("Loading firmware file failed"), and the refusal puts
    // the attempt's own text over it, as the shipped dialog always did. The
    // window ends on the second; --json shows both as status events.
    RefuseAttempt(AttemptOutcome::kReadFirmwareFailed);
    return;
  }

  if (m_chosenLocation) {
    m_link.FollowLocation(*m_chosenLocation);
  } else {
    m_link.StopFollowing();
  }
  UpdateMode mode = UpdateMode::None;
  if (!DetectDeviceMode(mode)) {
    RefuseAttempt(AttemptOutcome::kDeviceNotFound);
    return;
  }
  if (!FollowDetectedMouse()) {
    RefuseAttempt(AttemptOutcome::kSeveralMice);
    return;
  }

  if (mode == UpdateMode::Application) {
    m_versionBefore = m_link.DeviceVersion();
    m_view.SetStatusText(CurrentVersionText(*m_versionBefore));
    StartWorker(&Updater::EnterBootloaderFlow);
  } else {
    StartWorker(&Updater::FlashFlow);
  }
}

bool Updater::LoadFirmwareImage() {
  const std::optional<std::span<const std::uint8_t>> image = m_firmware();
  const std::optional<std::int32_t> count = image ? FillBlocks(*image, *m_blocks) : std::nullopt;
  if (!count) {
    m_view.SetStatusText(status::kLoadingFirmwareFailed);
    return false;
  }
  m_blockCount = *count;
  return true;
}

bool Updater::DetectDeviceMode(UpdateMode& mode) {
  mode = UpdateMode::None;
  if (m_link.OpenDevice(kProductIdApplication)) {
    mode = UpdateMode::Application;
    return true;
  }
  // A failed OpenDevice leaves nothing open, so this close and the one after
  // each try of phase 3 change nothing today; they keep the search's rule
  // that no handle survives a failed try even if opening ever changes.
  m_link.CloseDevice();

  for (int k = 1; k <= kDetectRetries; ++k) {
    if (m_link.OpenDevice(kProductIdApplication)) {
      mode = UpdateMode::Application;
      return true;
    }
    m_clock.Sleep(kDetectRetryStep * k);
  }

  for (int n = kDetectAlternatingFrom; n >= 0; --n) {
    const bool bootloaderTurn = n % 2 == 0;
    if (m_link.OpenDevice(bootloaderTurn ? kProductIdBootloader : kProductIdApplication)) {
      mode = bootloaderTurn ? UpdateMode::Bootloader : UpdateMode::Application;
      return true;
    }
    m_clock.Sleep(kDetectAlternatingStep * n);
    m_link.CloseDevice();
  }
  return false;
}

void Updater::ChooseMouse(std::optional<std::string> location) { m_chosenLocation = std::move(location); }

bool Updater::FollowDetectedMouse() {
  // From here on every search of the attempt (the bootloader after the
  // restart request, its reopening, the mouse back after complete) takes only
  // the mouse detection found: another mouse of ours that happens to be first
  // in the platform's order is never written to or reported on.
  if (m_chosenLocation) return true;
  if (const std::optional<std::string>& location = m_link.DeviceLocation()) {
    m_link.FollowLocation(*location);
    return true;
  }
  // A platform that cannot tell where a mouse is cannot follow it: that is
  // safe only while there is no other one to mistake it for.
  return m_link.FindMice().size() <= 1;
}

// Ends an attempt that never reached a worker. The device is already closed
// except after FollowDetectedMouse refused.
//
// The button comes before the text here and after it in EndAttempt: each is
// the shipped dialog's order, and the tests pin both down. On the window
// thread the window repaints only once the handler returns, so the user sees
// no difference; on the worker the button must come last (see EndAttempt).
// AttemptEnded follows the window operations, so a view that acts on the
// result finds them done.
void Updater::RefuseAttempt(AttemptOutcome outcome) {
  const AttemptResult result{outcome, m_versionBefore, std::nullopt};
  m_link.CloseDevice();
  m_view.SetUpdateButtonEnabled(true);
  m_busy = false;
  m_view.SetStatusText(StatusText(result));
  m_view.AttemptEnded(result);
}

void Updater::StartWorker(void (Updater::*flow)()) {
  // The click was accepted, so m_workerRunning is false: the previous worker
  // has made its last view operation and at most still has to return. This
  // join cannot wait for the window thread.
  WaitForAttempt();
  m_workerRunning = true;
  try {
    m_worker = m_launchWorker([this, flow] {
      (this->*flow)();
      m_workerRunning = false;
    });
  } catch (const std::system_error&) {
    m_workerRunning = false;
    EndAttempt(AttemptOutcome::kWorkerNotStarted);
  }
}

// Ends a worker's attempt that failed. The order is the contract of the
// hand-over (updater.h): the device is closed before busy is cleared, so no
// new attempt overlaps this one's use of the mouse; busy is cleared before
// the button is enabled, because an enabled button invites the next click;
// the result comes last, after every window operation of the ending.
void Updater::EndAttempt(AttemptOutcome outcome) {
  const AttemptResult result{outcome, m_versionBefore, std::nullopt};
  m_link.CloseDevice();
  m_view.SetStatusText(StatusText(result));
  m_busy = false;
  m_view.SetUpdateButtonEnabled(true);
  m_view.AttemptEnded(result);
}

// The successful end: the text goes up while the device is still open (the
// version was read from it and the post-update command just went out), then
// as EndAttempt.
void Updater::EndWithSuccess(std::uint16_t versionAfter) {
  const AttemptResult result{AttemptOutcome::kSucceeded, m_versionBefore, versionAfter};
  m_view.SetStatusText(StatusText(result));
  m_link.CloseDevice();
  m_busy = false;
  m_view.SetUpdateButtonEnabled(true);
  m_view.AttemptEnded(result);
}

void Updater::EnterBootloaderFlow() {
  bool acknowledged = false;
  for (int k = 1; k <= kEnterRequestTries && !acknowledged; ++k) {
    acknowledged = m_commands.SendEnterBootloader(static_cast<std::uint8_t>(kEnterRequestDelayStepMs * k)) == kResultDone;
    if (!acknowledged) m_clock.Sleep(kEnterRequestRetryStep * k);
  }

  // The application's handle goes before the poll: the mouse is restarting
  // and the handle is to an interface that is leaving the bus.
  m_link.CloseDevice();
  bool found = false;
  for (int n = 0; n < kBootloaderPolls && !found; ++n) {
    found = m_link.OpenDevice(kProductIdBootloader);
    if (!found) m_clock.Sleep(kBootloaderPollStep * n);
  }
  if (!found) {
    EndAttempt(acknowledged ? AttemptOutcome::kOpenBootloaderFailed : AttemptOutcome::kSendBootloaderRequestFailed);
    return;
  }

  m_clock.Sleep(kBootloaderSettle);
  if (!ConfirmLinkByEcho()) {
    // One more chance on a fresh handle. OpenDevice would close the old one
    // itself; closing first says the fresh handle is the point.
    m_link.CloseDevice();
    if (!m_link.OpenDevice(kProductIdBootloader)) {
      EndAttempt(AttemptOutcome::kOpenBootloaderFailed);
      return;
    }
    if (!ConfirmLinkByEcho()) {
      EndAttempt(AttemptOutcome::kSendEchoFailed);
      return;
    }
  }
  m_clock.Sleep(kBeforeFlashing);
  FlashFlow();
}

bool Updater::ConfirmLinkByEcho() {
  const BlockData probe((*m_blocks)[0]);
  for (int k = 0; k < kEchoTries; ++k) {
    if (m_commands.SendEcho(probe) == kResultDone) return true;
    m_clock.Sleep(kEchoRetryStep * k);
  }
  return false;
}

void Updater::FlashFlow() {
  if (!SendStartWithRetries()) {
    EndAttempt(AttemptOutcome::kSendStartFailed);
    return;
  }
  m_view.SetProgress(kProgressStart);
  m_clock.Sleep(kAfterStart);

  for (std::int32_t i = 0; i < m_blockCount; ++i) {
    if (!SendBlockWithRetries(i)) {
      EndAttempt(AttemptOutcome::kSendBlockFailed);
      return;
    }
    m_view.SetProgress(kProgressStart + (100 * i) / m_blockCount);
    m_clock.Sleep(kAfterBlock);
  }

  m_clock.Sleep(kBeforeComplete);
  if (m_commands.SendComplete() != kResultDone) {
    EndAttempt(AttemptOutcome::kSendCompleteFailed);
    return;
  }
  if (!ReconnectInApplicationMode()) {
    EndAttempt(AttemptOutcome::kUpdateFailed);
    return;
  }

  const std::uint16_t version = m_link.DeviceVersion();
  m_commands.SendPostUpdate();  // The firmware's answer does not change the outcome.
  EndWithSuccess(version);
}

bool Updater::SendStartWithRetries() {
  for (int k = 1; k <= kStartTries; ++k) {
    if (m_commands.SendStart(m_startParameter, m_blockCount) == kResultDone) return true;
    m_clock.Sleep(kStartRetryStep * k);
  }
  return false;
}

bool Updater::SendBlockWithRetries(std::int32_t index) {
  const BlockData data((*m_blocks)[static_cast<std::size_t>(index)]);
  const std::uint32_t blockNumber = report::kFirstBlockNumber + static_cast<std::uint32_t>(index);
  for (int attempt = 0; attempt < kBlockTries; ++attempt) {
    if (m_commands.SendBlock(blockNumber, data) == kResultDone) return true;
    m_clock.Sleep(kBlockRetryPause);
  }
  return false;
}

bool Updater::ReconnectInApplicationMode() {
  if (m_link.OpenDevice(kProductIdApplication)) return true;
  for (int k = 1; k <= kReconnectRetries; ++k) {
    if (m_link.OpenDevice(kProductIdApplication)) return true;
    m_clock.Sleep(kReconnectRetryStep * k);
  }
  return false;
}

}  // namespace quelvar
