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
    : link_(link),
      clock_(clock),
      commands_(link, clock, guard),
      view_(view),
      firmware_(std::move(firmware)),
      launchWorker_(std::move(launchWorker)),
      m_blocks(std::make_unique<BlockArray>()) {}

Updater::~Updater() { WaitForAttempt(); }

std::thread Updater::LaunchThread(std::function<void()> body) { return std::thread(std::move(body)); }

bool Updater::IsAttemptRunning() const { return m_busy || workerRunning_; }

void Updater::WaitForAttempt() {
  if (worker_.joinable()) worker_.join();
}

void Updater::OnBnClickedUpdate() {
  if (m_busy) return;
  m_busy = true;
  view_.SetUpdateButtonEnabled(false);
  view_.SetStatusText("");
  view_.SetProgress(0);

  if (!LoadFirmwareImage()) {
    view_.SetUpdateButtonEnabled(true);
    m_busy = false;
    view_.SetStatusText(status::kReadFirmwareFailed);
    return;
  }

  UpdateMode mode = UpdateMode::None;
  if (!DetectDeviceMode(mode)) {
    view_.SetUpdateButtonEnabled(true);
    m_busy = false;
    view_.SetStatusText(status::kDeviceNotFound);
    return;
  }

  if (mode == UpdateMode::Application) {
    view_.SetStatusText(status::kCurrentVersionPrefix + FormatVersion(link_.DeviceVersion()));
    StartWorker(&Updater::EnterBootloaderFlow);
  } else {
    StartWorker(&Updater::FlashFlow);
  }
}

bool Updater::LoadFirmwareImage() {
  const std::optional<std::span<const std::uint8_t>> image = firmware_();
  const std::optional<std::int32_t> count = image ? FillBlocks(*image, *m_blocks) : std::nullopt;
  if (!count) {
    view_.SetStatusText(status::kLoadingFirmwareFailed);
    return false;
  }
  m_blockCount = *count;
  return true;
}

bool Updater::DetectDeviceMode(UpdateMode& mode) {
  mode = UpdateMode::None;
  if (link_.OpenDevice(kProductIdApplication)) {
    mode = UpdateMode::Application;
    return true;
  }
  link_.CloseDevice();

  for (int k = 1; k <= kDetectRetries; ++k) {
    if (link_.OpenDevice(kProductIdApplication)) {
      mode = UpdateMode::Application;
      return true;
    }
    clock_.Sleep(kDetectRetryStep * k);
  }

  for (int n = kDetectAlternatingFrom; n >= 0; --n) {
    const bool bootloaderTurn = n % 2 == 0;
    if (link_.OpenDevice(bootloaderTurn ? kProductIdBootloader : kProductIdApplication)) {
      mode = bootloaderTurn ? UpdateMode::Bootloader : UpdateMode::Application;
      return true;
    }
    clock_.Sleep(kDetectAlternatingStep * n);
    link_.CloseDevice();
  }
  return false;
}

void Updater::StartWorker(void (Updater::*flow)()) {
  // The previous worker cleared m_busy as its last step but one; it is done
  // with the window and finishes at once.
  WaitForAttempt();
  workerRunning_ = true;
  try {
    worker_ = launchWorker_([this, flow] {
      (this->*flow)();
      workerRunning_ = false;
    });
  } catch (const std::system_error&) {
    workerRunning_ = false;
    EndAttempt(status::kWorkerNotStarted);
  }
}

void Updater::EndAttempt(const std::string& message) {
  link_.CloseDevice();
  view_.SetStatusText(message);
  m_busy = false;
  view_.SetUpdateButtonEnabled(true);
}

void Updater::EnterBootloaderFlow() {
  bool acknowledged = false;
  for (int k = 1; k <= kEnterRequestTries && !acknowledged; ++k) {
    acknowledged = commands_.SendEnterBootloader(static_cast<std::uint8_t>(kEnterRequestDelayStepMs * k)) == kResultDone;
    if (!acknowledged) clock_.Sleep(kEnterRequestRetryStep * k);
  }

  link_.CloseDevice();
  bool found = false;
  for (int n = 0; n < kBootloaderPolls && !found; ++n) {
    found = link_.OpenDevice(kProductIdBootloader);
    if (!found) clock_.Sleep(kBootloaderPollStep * n);
  }
  if (!found) {
    EndAttempt(acknowledged ? status::kOpenBootloaderFailed : status::kSendBootloaderRequestFailed);
    return;
  }

  clock_.Sleep(kBootloaderSettle);
  if (!ConfirmLinkByEcho()) {
    // One more chance on a fresh handle.
    link_.CloseDevice();
    if (!link_.OpenDevice(kProductIdBootloader)) {
      EndAttempt(status::kOpenBootloaderFailed);
      return;
    }
    if (!ConfirmLinkByEcho()) {
      EndAttempt(status::kSendEchoFailed);
      return;
    }
  }
  clock_.Sleep(kBeforeFlashing);
  FlashFlow();
}

bool Updater::ConfirmLinkByEcho() {
  const BlockData probe((*m_blocks)[0]);
  for (int k = 0; k < kEchoTries; ++k) {
    if (commands_.SendEcho(probe) == kResultDone) return true;
    clock_.Sleep(kEchoRetryStep * k);
  }
  return false;
}

void Updater::FlashFlow() {
  if (!SendStartWithRetries()) {
    EndAttempt(status::kSendStartFailed);
    return;
  }
  view_.SetProgress(kProgressStart);
  clock_.Sleep(kAfterStart);

  for (std::int32_t i = 0; i < m_blockCount; ++i) {
    if (!SendBlockWithRetries(i)) {
      EndAttempt(status::kSendBlockFailed);
      return;
    }
    view_.SetProgress(kProgressStart + (100 * i) / m_blockCount);
    clock_.Sleep(kAfterBlock);
  }

  clock_.Sleep(kBeforeComplete);
  if (commands_.SendComplete() != kResultDone) {
    EndAttempt(status::kSendCompleteFailed);
    return;
  }
  if (!ReconnectInApplicationMode()) {
    EndAttempt(status::kUpdateFailed);
    return;
  }

  const std::string version = FormatVersion(link_.DeviceVersion());
  commands_.SendPostUpdate();  // The firmware's answer does not change the outcome.
  view_.SetStatusText(status::kSuccessPrefix + version);
  link_.CloseDevice();
  m_busy = false;
  view_.SetUpdateButtonEnabled(true);
}

bool Updater::SendStartWithRetries() {
  for (int k = 1; k <= kStartTries; ++k) {
    if (commands_.SendStart(m_startParameter, m_blockCount) == kResultDone) return true;
    clock_.Sleep(kStartRetryStep * k);
  }
  return false;
}

bool Updater::SendBlockWithRetries(std::int32_t index) {
  const BlockData data((*m_blocks)[static_cast<std::size_t>(index)]);
  const std::uint32_t blockNumber = report::kFirstBlockNumber + static_cast<std::uint32_t>(index);
  for (int attempt = 0; attempt < kBlockTries; ++attempt) {
    if (commands_.SendBlock(blockNumber, data) == kResultDone) return true;
    clock_.Sleep(kBlockRetryPause);
  }
  return false;
}

bool Updater::ReconnectInApplicationMode() {
  if (link_.OpenDevice(kProductIdApplication)) return true;
  for (int k = 1; k <= kReconnectRetries; ++k) {
    if (link_.OpenDevice(kProductIdApplication)) return true;
    clock_.Sleep(kReconnectRetryStep * k);
  }
  return false;
}

}  // namespace quelvar
