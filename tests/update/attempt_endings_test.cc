// Every way an update attempt ends, as the one ordered log of what it did:
// the window operations, the busy flag, the device handle, every search for
// the device, every request and every pause with its length. Each case is the
// whole attempt from the click to its last event, written down from the
// updater's rules as literal values; a change to a pause, a count or the order
// of an ending changes the log.
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "device/device_link.h"
#include "image/embedded_resource.h"
#include "protocol/report_layout.h"
#include "sim/simulated_mouse.h"
#include "tests/support/event_log.h"
#include "tests/update/update_schedule.h"
#include "tests/update/updater_fixture.h"
#include "tests/update/logged_attempt.h"
#include "update/updater.h"

namespace quelvar {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAreArray;
using sim::Fault;
using sim::MouseMode;
using test::Button;
using test::kBusyOff;
using test::kBusyOn;
using test::kDeviceClosed;
using test::kDeviceOpen;
using test::kSearch;
using test::Pause;
using test::Progress;
using test::Sent;
using test::Status;

using test::kGuard;
using test::kSuccess302;
using test::kVendor;
using test::kVersion301;

using Events = std::vector<std::string>;

Events Join(std::initializer_list<Events> parts) {
  Events all;
  for (const Events& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// ---- The pieces of an attempt, as the log shows them ---------------------------

const Events kClick{kBusyOn, Button(false), Status(""), Progress(0)};

// The mouse answers the first search in application mode; its version is shown.
const Events kFoundInApplicationMode{kSearch, kDeviceOpen, Status(kVersion301)};

// The first request is answered; the 20 ms are the command's own pause.
const Events kRequestAcknowledged{Sent(report::kCommandEnterBootloader), Pause(20ms)};

// The device is closed, and the bootloader (1.2 s after the request) is found
// at the fifth search of the poll; 1 s for it to settle.
const Events kBootloaderFoundAtFifthPoll{kDeviceClosed, kSearch, Pause(0ms),   kSearch,     Pause(300ms),
                                         kSearch,       Pause(600ms), kSearch, Pause(900ms), kSearch,
                                         kDeviceOpen,   Pause(1000ms)};

// One echo, returned intact; 1 s before flashing.
const Events kEchoConfirmed{Sent(report::kCommandEcho), Pause(20ms), Pause(1000ms)};

const Events kStartAccepted{Sent(report::kCommandStart), Pause(500ms), Progress(2), Pause(300ms)};

// Blocks from..to-1 of the 205-block image, each accepted at once.
Events Blocks(int from, int to) {
  Events events;
  for (int i = from; i < to; ++i) {
    events.insert(events.end(), {Sent(report::kCommandBlock), Pause(30ms),
                                 Progress(test::kBlockProgress205[static_cast<std::size_t>(i)]), Pause(70ms)});
  }
  return events;
}

const Events kComplete{Pause(200ms), Sent(report::kCommandComplete), Pause(150ms)};

// The mouse is back in application mode 2.5 s after the complete command: the
// first search and three more with their pauses miss it, the fifth finds it.
const Events kBackAtFifthSearch{kDeviceClosed, kSearch, kSearch, Pause(500ms),  kSearch, Pause(1000ms),
                                kSearch,       Pause(1500ms),    kSearch};

// Success: the new version is read, the post-update command goes out, then
// the text, the device closed, busy cleared, the button enabled.
const Events kSuccessEnding{kDeviceOpen,   Sent(report::kCommandPostUpdate), Pause(1080ms), Status(kSuccess302),
                            kDeviceClosed, kBusyOff,                         Button(true)};

// Every other ending of a worker flow: the device closed (when it was open),
// the text, busy cleared, the button enabled.
Events EndAttempt(const std::string& text, bool deviceOpen = true) {
  Events events;
  if (deviceOpen) events.push_back(kDeviceClosed);
  events.insert(events.end(), {Status(text), kBusyOff, Button(true)});
  return events;
}

// The bootloader poll when the bootloader never appears: ten searches and
// their pauses, 300 ms x n.
const Events kBootloaderNeverFound{kSearch, Pause(0ms),    kSearch, Pause(300ms),  kSearch, Pause(600ms),
                                   kSearch, Pause(900ms),  kSearch, Pause(1200ms), kSearch, Pause(1500ms),
                                   kSearch, Pause(1800ms), kSearch, Pause(2100ms), kSearch, Pause(2400ms),
                                   kSearch, Pause(2700ms)};

// ---- The cases -----------------------------------------------------------------

struct EndingCase {
  const char* name;
  std::function<void(sim::MouseSettings&)> mouse;  // changes to the healthy mouse at 3.01
  Events expected;
  // Where the image comes from and how the worker starts; nothing: as shipped.
  std::optional<Updater::FirmwareSource> firmware = std::nullopt;
  std::optional<Updater::WorkerLauncher> launcher = std::nullopt;
};

// Test names and failure messages show the case by its name.
void PrintTo(const EndingCase& c, std::ostream* os) { *os << c.name; }

class AttemptEndingTest : public ::testing::TestWithParam<EndingCase> {
 protected:
  void SetUp() override {
    attempt.emplace(time, clock, log, view, GetParam().mouse, GetParam().firmware, GetParam().launcher);
    mouse = attempt->mouse.get();
    link = attempt->link.get();
    updater = attempt->updater.get();
  }

  VirtualClock time;
  test::EventLog log;
  test::LoggingClock clock{time, log};
  test::RecordingView view{&log};
  sim::SimulatedMouse* mouse = nullptr;
  DeviceLink* link = nullptr;
  Updater* updater = nullptr;
  // Last, so it goes first: it uses the log, the view and the clocks.
  std::optional<test::LoggedAttempt> attempt;
};

TEST_P(AttemptEndingTest, LogsTheWholeAttemptInOrder) {
  updater->OnBnClickedUpdate();
  updater->WaitForAttempt();
  log.Settle();

  EXPECT_THAT(log.Events(), ElementsAreArray(GetParam().expected));
  EXPECT_FALSE(updater->IsAttemptRunning());
  EXPECT_EQ(mouse->OpenHandles(), 0);
}

Fault SendFails(std::uint8_t command, int first, int count) {
  return Fault{command, Fault::Action::kFailSend, first, count, error::kGenFailure, 0, std::nullopt};
}
Fault ReadFails(std::uint8_t command, int first, int count) {
  return Fault{command, Fault::Action::kFailRead, first, count, error::kGenFailure, 0, std::nullopt};
}
Fault Answers(std::uint8_t command, std::uint8_t status, int first, int count) {
  return Fault{command, Fault::Action::kStatus, first, count, error::kSuccess, status, std::nullopt};
}
Fault CorruptEcho(int first, int count) {
  return Fault{report::kCommandEcho, Fault::Action::kCorruptEcho, first, count, error::kSuccess, 0, std::nullopt};
}
Fault VanishesForGood(std::uint8_t command, int at) {
  return Fault{command, Fault::Action::kVanish, at, 1, error::kSuccess, 0, std::nullopt};
}
Fault StaysAway(std::uint8_t command) {
  return Fault{command, Fault::Action::kStayAway, 1, 1, error::kSuccess, 0, std::nullopt};
}

std::function<void(sim::MouseSettings&)> WithFaults(std::vector<Fault> faults) {
  return [faults](sim::MouseSettings& s) { s.faults = faults; };
}

// Echo tries that fail (altered or unanswered), with the pauses after them:
// 100 ms x k after the k-th, counting from 0.
Events FailedEchoes(bool sendsFail = false) {
  Events events;
  for (int k = 0; k < 5; ++k) {
    events.push_back(Sent(report::kCommandEcho));
    if (!sendsFail) events.push_back(Pause(20ms));
    events.push_back(Pause(Milliseconds{100 * k}));
  }
  return events;
}

using namespace report;

INSTANTIATE_TEST_SUITE_P(
    Endings, AttemptEndingTest,
    ::testing::Values(
        EndingCase{"SuccessFromApplicationMode", nullptr,
                   Join({kClick, kFoundInApplicationMode, kRequestAcknowledged, kBootloaderFoundAtFifthPoll,
                         kEchoConfirmed, kStartAccepted, Blocks(0, 205), kComplete, kBackAtFifthSearch,
                         kSuccessEnding})},
        EndingCase{"SuccessFromBootloaderMode", [](sim::MouseSettings& s) { s.startMode = MouseMode::kBootloader; },
                   // Found at the fifth detection try, the first for the
                   // bootloader; the start request goes out at once.
                   Join({kClick,
                         {kSearch, kSearch, Pause(500ms), kSearch, Pause(1000ms), kSearch, Pause(1500ms), kSearch,
                          kDeviceOpen},
                         kStartAccepted, Blocks(0, 205), kComplete, kBackAtFifthSearch, kSuccessEnding})},
        EndingCase{"ImageMissing", nullptr,
                   Join({kClick,
                         {Status("Loading firmware file failed"), Button(true), kBusyOff,
                          Status("Read firmware file failed")}}),
                   Updater::FirmwareSource([] { return std::optional<std::span<const std::uint8_t>>(); })},
        EndingCase{"DeviceNotFound", [](sim::MouseSettings& s) { s.startMode = MouseMode::kAbsent; },
                   Join({kClick,
                         {kSearch, kSearch, Pause(500ms),  kSearch, Pause(1000ms), kSearch, Pause(1500ms),
                          kSearch, Pause(3000ms), kSearch, Pause(2700ms), kSearch, Pause(2400ms),
                          kSearch, Pause(2100ms), kSearch, Pause(1800ms), kSearch, Pause(1500ms),
                          kSearch, Pause(1200ms), kSearch, Pause(900ms),  kSearch, Pause(600ms),
                          kSearch, Pause(300ms),  kSearch, Pause(0ms),    Button(true), kBusyOff,
                          Status("Device not found")}})},
        EndingCase{"WorkerCannotStart", nullptr,
                   Join({kClick, kFoundInApplicationMode, EndAttempt("Could not start the update")}), std::nullopt,
                   Updater::WorkerLauncher([](std::function<void()>) -> std::thread {
                     throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
                   })},
        EndingCase{"RequestNeverSentAndNoBootloader", WithFaults({SendFails(kCommandEnterBootloader, 1, 4)}),
                   // 20 ms x k in the command, 100 ms x k after each failure.
                   Join({kClick, kFoundInApplicationMode,
                         {Sent(kCommandEnterBootloader), Pause(20ms), Pause(100ms), Sent(kCommandEnterBootloader),
                          Pause(40ms), Pause(200ms), Sent(kCommandEnterBootloader), Pause(60ms), Pause(300ms),
                          Sent(kCommandEnterBootloader), Pause(80ms), Pause(400ms), kDeviceClosed},
                         kBootloaderNeverFound, EndAttempt("send bldr request failed", false)})},
        EndingCase{"RequestAcknowledgedButNoBootloader", WithFaults({StaysAway(kCommandEnterBootloader)}),
                   Join({kClick, kFoundInApplicationMode, kRequestAcknowledged, {kDeviceClosed},
                         kBootloaderNeverFound, EndAttempt("Open bldr device request failed", false)})},
        EndingCase{"EchoFailsAndTheBootloaderIsGone",
                   // The exit the original left silent says why here.
                   WithFaults({CorruptEcho(1, 4), VanishesForGood(kCommandEcho, 5)}),
                   Join({kClick, kFoundInApplicationMode, kRequestAcknowledged, kBootloaderFoundAtFifthPoll,
                         {Sent(kCommandEcho), Pause(20ms), Pause(0ms), Sent(kCommandEcho), Pause(20ms), Pause(100ms),
                          Sent(kCommandEcho), Pause(20ms), Pause(200ms), Sent(kCommandEcho), Pause(20ms),
                          Pause(300ms), Sent(kCommandEcho), Pause(400ms), kDeviceClosed, kSearch},
                         EndAttempt("Open bldr device request failed", false)})},
        EndingCase{"EchoAlteredTenTimes", WithFaults({CorruptEcho(1, 10)}),
                   // Five tries, a fresh handle at once (no second 1 s), five more.
                   Join({kClick, kFoundInApplicationMode, kRequestAcknowledged, kBootloaderFoundAtFifthPoll,
                         FailedEchoes(), {kDeviceClosed, kSearch, kDeviceOpen}, FailedEchoes(),
                         EndAttempt("send echo request failed")})},
        EndingCase{"StartRefusedFiveTimes", WithFaults({Answers(kCommandStart, sim::kStatusRefused, 1, 5)}),
                   // 500 ms in the command, 300 ms x k after the k-th refusal.
                   Join({kClick, kFoundInApplicationMode, kRequestAcknowledged, kBootloaderFoundAtFifthPoll,
                         kEchoConfirmed,
                         {Sent(kCommandStart), Pause(500ms), Pause(300ms), Sent(kCommandStart), Pause(500ms),
                          Pause(600ms), Sent(kCommandStart), Pause(500ms), Pause(900ms), Sent(kCommandStart),
                          Pause(500ms), Pause(1200ms), Sent(kCommandStart), Pause(500ms), Pause(1500ms)},
                         EndAttempt("send bldr start request failed")})},
        EndingCase{"BlockUnsentFiveTimes", WithFaults({SendFails(kCommandBlock, 10, 5)}),
                   // Blocks 52 to 60 go through; block 61 fails five times,
                   // 30 ms in the command and 70 ms after each; the bar stays at 5.
                   Join({kClick, kFoundInApplicationMode, kRequestAcknowledged, kBootloaderFoundAtFifthPoll,
                         kEchoConfirmed, kStartAccepted, Blocks(0, 9),
                         {Sent(kCommandBlock), Pause(30ms), Pause(70ms), Sent(kCommandBlock), Pause(30ms), Pause(70ms),
                          Sent(kCommandBlock), Pause(30ms), Pause(70ms), Sent(kCommandBlock), Pause(30ms), Pause(70ms),
                          Sent(kCommandBlock), Pause(30ms), Pause(70ms)},
                         EndAttempt("send block data request failed")})},
        EndingCase{"CompleteUnanswered", WithFaults({ReadFails(kCommandComplete, 1, 1)}),
                   Join({kClick, kFoundInApplicationMode, kRequestAcknowledged, kBootloaderFoundAtFifthPoll,
                         kEchoConfirmed, kStartAccepted, Blocks(0, 205), kComplete,
                         EndAttempt("send bldr complete request failed")})},
        EndingCase{"MouseNeverBackAfterComplete", WithFaults({StaysAway(kCommandComplete)}),
                   // One search, then ten more with 500 ms x k after the k-th.
                   Join({kClick, kFoundInApplicationMode, kRequestAcknowledged, kBootloaderFoundAtFifthPoll,
                         kEchoConfirmed, kStartAccepted, Blocks(0, 205), kComplete,
                         {kDeviceClosed, kSearch, kSearch, Pause(500ms), kSearch, Pause(1000ms), kSearch,
                          Pause(1500ms), kSearch, Pause(2000ms), kSearch, Pause(2500ms), kSearch, Pause(3000ms),
                          kSearch, Pause(3500ms), kSearch, Pause(4000ms), kSearch, Pause(4500ms), kSearch,
                          Pause(5000ms)},
                         EndAttempt("Update failed, try again", false)})}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- The hand-over between two workers ---------------------------------------------

// A view whose worker-side "button on" (the last window operation of an
// attempt) waits at a gate, as a front end's window operation waits for its
// window thread. Any window operation from another thread opens the gate, so a
// click that got through could not hang the test.
class GatedView final : public UpdateView {
 public:
  explicit GatedView(test::EventLog& log) : recorder_(&log) {}

  void SetStatusText(const std::string& text) override {
    OpenGateIfOtherThread();
    recorder_.SetStatusText(text);
  }
  void SetProgress(int position) override {
    OpenGateIfOtherThread();
    recorder_.SetProgress(position);
  }
  void SetUpdateButtonEnabled(bool enabled) override {
    OpenGateIfOtherThread();
    if (enabled && std::this_thread::get_id() != window_) {
      std::unique_lock lock(mutex_);
      waiting_ = true;
      changed_.notify_all();
      changed_.wait(lock, [this] { return open_; });
    }
    recorder_.SetUpdateButtonEnabled(enabled);
  }
  void AttemptEnded(const AttemptResult& result) override {
    OpenGateIfOtherThread();
    recorder_.AttemptEnded(result);
  }

  // Blocks until the worker waits at the gate.
  void WaitForWorkerAtGate() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return waiting_; });
  }
  void OpenGate() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  void OpenGateIfOtherThread() {
    if (std::this_thread::get_id() != window_) return;
    std::lock_guard lock(mutex_);
    if (waiting_) {
      open_ = true;
      changed_.notify_all();
    }
  }

  const std::thread::id window_ = std::this_thread::get_id();
  test::RecordingView recorder_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool waiting_ = false;
  bool open_ = false;
};

// The worker clears the busy flag one step before its last window operation.
// A click in between (not through the button, which is still disabled) must
// be refused: accepted, it would join a worker that waits for the window
// thread, and that worker would enable the button in the middle of the new
// attempt.
TEST(WorkerHandOver, AClickBeforeTheWorkersLastWindowOperationIsRefused) {
  VirtualClock clock;
  test::EventLog log;
  GatedView view(log);
  sim::SimulatedMouse mouse(clock, sim::DefaultMouse(kVendor, kGuard));
  DeviceLink link(mouse, clock, kVendor);
  Updater updater(link, clock, kGuard, view, [] { return FindEmbeddedFirmware(); });

  updater.OnBnClickedUpdate();
  view.WaitForWorkerAtGate();
  ASSERT_FALSE(updater.IsBusy()) << "the worker waits at its last window operation with the busy flag cleared";
  ASSERT_TRUE(updater.IsAttemptRunning());
  const Events before = log.Events();

  updater.OnBnClickedUpdate();
  EXPECT_EQ(log.Events(), before) << "the click started a new attempt";

  view.OpenGate();
  updater.WaitForAttempt();
  EXPECT_EQ(log.Events().back(), Button(true));
  EXPECT_FALSE(updater.IsAttemptRunning());
  EXPECT_EQ(mouse.PostUpdateCommands(), 1) << "one update, not two";
}

}  // namespace
}  // namespace quelvar
