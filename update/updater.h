// One press of "Update Firmware" and everything that follows from it: the busy
// guard, loading the embedded image, finding the mouse in either mode, and the
// worker thread that moves it into its bootloader, writes the image and brings
// it back with its new version.
//
// Every front end owns one Updater and feeds it with its view: the click
// handler calls OnBnClickedUpdate on the window thread. Detection runs there
// (it may take 19.5 s with no mouse present); the flows run on a worker thread
// and end the attempt themselves.
//
// Threading: OnBnClickedUpdate, IsAttemptRunning and WaitForAttempt are called
// on the window thread. m_busy guards the attempt: set here before the worker
// starts, cleared by the worker after it has closed the device.
//
// The hand-over from one worker to the next: the worker clears m_busy before
// its last view operations (the button, then AttemptEnded), and a front end's
// view operation may wait for the window thread. A new attempt therefore
// starts only once the previous worker has made those last operations
// (m_workerRunning is cleared after them): a click before then is refused like
// a click during the attempt, so StartWorker's join never waits for a worker
// that waits for the window thread. With the real button no such click exists
// (the button is enabled by that very operation, and AttemptEnded only keeps
// the result); a click made by other means would otherwise hang the window
// thread and have the old worker enable the button in the middle of the new
// attempt.
//
// A front end must not let its window go while IsAttemptRunning() is true; the
// destructor waits for a worker that is still finishing.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>

#include "base/clock.h"
#include "device/device_link.h"
#include "image/block_buffer.h"
#include "protocol/commands.h"
#include "update/attempt_result.h"
#include "update/update_view.h"

namespace quelvar {

enum class UpdateMode { None = 0, Application = 1, Bootloader = 2 };

class Updater {
 public:
  // Where the image comes from: the executable's embedded resource, or bytes a
  // test provides. Nothing means the resource is missing or unloadable.
  using FirmwareSource = std::function<std::optional<std::span<const std::uint8_t>>()>;
  // Starts body on a new thread. Throws std::system_error when it cannot.
  using WorkerLauncher = std::function<std::thread(std::function<void()> body)>;

  Updater(DeviceLink& link, Clock& clock, const BootloaderGuard& guard, UpdateView& view,
          FirmwareSource firmware, WorkerLauncher launchWorker = LaunchThread);
  ~Updater();
  Updater(const Updater&) = delete;
  Updater& operator=(const Updater&) = delete;

  // The "Update Firmware" button was clicked. Does nothing while an attempt is
  // running (IsAttemptRunning); otherwise starts one and returns once detection
  // is done and the worker (if any) has started.
  void OnBnClickedUpdate();

  // Which mouse the next attempts update when several are plugged in: the one
  // at location (DeviceLink::FollowLocation), or, with nothing, the first one
  // detection finds. Either way an attempt follows the mouse it started with
  // by its location, so the bootloader it writes and the mouse it reports on
  // are that mouse. Called on the window thread between attempts.
  void ChooseMouse(std::optional<std::string> location);

  // True from a click until the attempt's worker has handed over its
  // AttemptResult and returned from its flow.
  bool IsAttemptRunning() const;

  // The busy flag alone: set by the click, cleared as the attempt ends, before
  // its last view operations (the button, then AttemptEnded, for a worker).
  bool IsBusy() const { return m_busy; }

  // Blocks until the running attempt's worker has finished. Must not be called
  // from the window thread of a front end whose view waits for that thread.
  void WaitForAttempt();

  static std::thread LaunchThread(std::function<void()> body);

 private:
  bool LoadFirmwareImage();
  bool DetectDeviceMode(UpdateMode& mode);
  bool FollowDetectedMouse();
  void RefuseAttempt(AttemptOutcome outcome);
  void StartWorker(void (Updater::*flow)());
  void EndAttempt(AttemptOutcome outcome);
  void EndWithSuccess(std::uint16_t versionAfter);
  void EnterBootloaderFlow();
  bool ConfirmLinkByEcho();
  void FlashFlow();
  bool SendStartWithRetries();
  bool SendBlockWithRetries(std::int32_t index);
  bool ReconnectInApplicationMode();

  DeviceLink& m_link;
  Clock& m_clock;
  BootloaderCommands m_commands;
  UpdateView& m_view;
  FirmwareSource m_firmware;
  WorkerLauncher m_launchWorker;

  std::int32_t m_blockCount = 0;
  std::unique_ptr<BlockArray> m_blocks;
  // Carried by the start request. The bootloader takes it as a reserved word
  // and expects 0.
  const std::uint32_t m_startParameter = 0;
  std::atomic<bool> m_busy{false};
  std::optional<std::string> m_chosenLocation;
  // The version the "current version" line showed in this attempt, for its
  // AttemptResult. Written before the worker starts, read by it.
  std::optional<std::uint16_t> m_versionBefore;

  std::thread m_worker;
  // True from the worker's start until its flow has returned, i.e. until it has
  // made its last view operation (see the hand-over above).
  std::atomic<bool> m_workerRunning{false};
};

}  // namespace quelvar
