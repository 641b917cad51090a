#include "update/updater.h"

#include <cstdio>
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

std::string FormatVersion(std::uint16_t deviceVersion) {
  // Single precision on purpose: the dialog always showed the float quotient.
  const float value = static_cast<float>(deviceVersion) / 100.0f;
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", static_cast<double>(value));
  return text;
}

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
  // waiting on its last window operation (see the hand-over in updater.h).
  if (IsAttemptRunning()) return;
  m_busy = true;
  m_view.SetUpdateButtonEnabled(false);
  m_view.SetStatusText("");
  m_view.SetProgress(0);

  if (!LoadFirmwareImage()) {
    RefuseAttempt(status::kReadFirmwareFailed);
    return;
  }

  if (m_chosenLocation) {
    m_link.FollowLocation(*m_chosenLocation);
  } else {
    m_link.StopFollowing();
  }
  UpdateMode mode = UpdateMode::None;
  if (!DetectDeviceMode(mode)) {
    RefuseAttempt(status::kDeviceNotFound);
    return;
  }
  if (!FollowDetectedMouse()) {
    RefuseAttempt(status::kSeveralMice);
    return;
  }

  if (mode == UpdateMode::Application) {
    m_view.SetStatusText(status::kCurrentVersionPrefix + FormatVersion(m_link.DeviceVersion()));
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
void Updater::RefuseAttempt(const char* message) {
  m_link.CloseDevice();
  m_view.SetUpdateButtonEnabled(true);
  m_busy = false;
  m_view.SetStatusText(message);
}

void Updater::StartWorker(void (Updater::*flow)()) {
  // The click was accepted, so m_workerRunning is false: the previous worker
  // has made its last window operation and at most still has to return. This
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
    EndAttempt(status::kWorkerNotStarted);
  }
}

void Updater::EndAttempt(const std::string& message) {
  m_link.CloseDevice();
  m_view.SetStatusText(message);
  m_busy = false;
  m_view.SetUpdateButtonEnabled(true);
}

void Updater::EnterBootloaderFlow() {
  bool acknowledged = false;
  for (int k = 1; k <= kEnterRequestTries && !acknowledged; ++k) {
    acknowledged = m_commands.SendEnterBootloader(static_cast<std::uint8_t>(kEnterRequestDelayStepMs * k)) == kResultDone;
    if (!acknowledged) m_clock.Sleep(kEnterRequestRetryStep * k);
  }

  m_link.CloseDevice();
  bool found = false;
  for (int n = 0; n < kBootloaderPolls && !found; ++n) {
    found = m_link.OpenDevice(kProductIdBootloader);
    if (!found) m_clock.Sleep(kBootloaderPollStep * n);
  }
  if (!found) {
    EndAttempt(acknowledged ? status::kOpenBootloaderFailed : status::kSendBootloaderRequestFailed);
    return;
  }

  m_clock.Sleep(kBootloaderSettle);
  if (!ConfirmLinkByEcho()) {
    // One more chance on a fresh handle.
    m_link.CloseDevice();
    if (!m_link.OpenDevice(kProductIdBootloader)) {
      EndAttempt(status::kOpenBootloaderFailed);
      return;
    }
    if (!ConfirmLinkByEcho()) {
      EndAttempt(status::kSendEchoFailed);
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
    EndAttempt(status::kSendStartFailed);
    return;
  }
  m_view.SetProgress(kProgressStart);
  m_clock.Sleep(kAfterStart);

  for (std::int32_t i = 0; i < m_blockCount; ++i) {
    if (!SendBlockWithRetries(i)) {
      EndAttempt(status::kSendBlockFailed);
      return;
    }
    m_view.SetProgress(kProgressStart + (100 * i) / m_blockCount);
    m_clock.Sleep(kAfterBlock);
  }

  m_clock.Sleep(kBeforeComplete);
  if (m_commands.SendComplete() != kResultDone) {
    EndAttempt(status::kSendCompleteFailed);
    return;
  }
  if (!ReconnectInApplicationMode()) {
    EndAttempt(status::kUpdateFailed);
    return;
  }

  const std::string version = FormatVersion(m_link.DeviceVersion());
  m_commands.SendPostUpdate();  // The firmware's answer does not change the outcome.
  m_view.SetStatusText(status::kSuccessPrefix + version);
  m_link.CloseDevice();
  m_busy = false;
  m_view.SetUpdateButtonEnabled(true);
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
