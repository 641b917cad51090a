// The end of an attempt as a value: the table of endings and their texts, and
// the one AttemptResult every attempt hands its view after the window
// operations of its ending.
#include "update/attempt_result.h"

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "device/device_link.h"
#include "image/embedded_resource.h"
#include "sim/simulated_mouse.h"
#include "tests/support/event_log.h"
#include "tests/support/outcome_cases.h"
#include "tests/update/logged_attempt.h"
#include "update/updater.h"

namespace quelvar {
namespace {

using ::testing::ElementsAre;

using test::kGuard;
using test::kVendor;

// The texts as the shipped program shows them, byte for byte, written out here
// rather than taken from the table they check.
TEST(AttemptEndings, EachOutcomeHasItsOwnTextAndName) {
  struct Row {
    AttemptOutcome outcome;
    const char* name;
    const char* text;
  };
  const Row expected[] = {
      {AttemptOutcome::kReadFirmwareFailed, "read_firmware_failed", "Read firmware file failed"},
      {AttemptOutcome::kDeviceNotFound, "device_not_found", "Device not found"},
      {AttemptOutcome::kSeveralMice, "several_mice", "More than one mouse found: connect only the mouse to update"},
      {AttemptOutcome::kWorkerNotStarted, "worker_not_started", "Could not start the update"},
      {AttemptOutcome::kSendBootloaderRequestFailed, "send_bootloader_request_failed", "send bldr request failed"},
      {AttemptOutcome::kOpenBootloaderFailed, "open_bootloader_failed", "Open bldr device request failed"},
      {AttemptOutcome::kSendEchoFailed, "send_echo_failed", "send echo request failed"},
      {AttemptOutcome::kSendStartFailed, "send_start_failed", "send bldr start request failed"},
      {AttemptOutcome::kSendBlockFailed, "send_block_failed", "send block data request failed"},
      {AttemptOutcome::kSendCompleteFailed, "send_complete_failed", "send bldr complete request failed"},
      {AttemptOutcome::kUpdateFailed, "update_failed", "Update failed, try again"},
      {AttemptOutcome::kSucceeded, "succeeded", "Firmware update successful! Your mouse firmware is now: version "},
  };
  ASSERT_EQ(std::size(expected), kAttemptOutcomeCount);
  for (const Row& row : expected) {
    SCOPED_TRACE(row.name);
    EXPECT_STREQ(OutcomeName(row.outcome), row.name);
    EXPECT_STREQ(EndingOf(row.outcome).text, row.text);
    // A failure's line is its text alone, whatever versions the result holds.
    if (row.outcome != AttemptOutcome::kSucceeded) {
      EXPECT_EQ(StatusText({row.outcome, 301, std::nullopt}), row.text);
      EXPECT_FALSE((AttemptResult{row.outcome, 301, std::nullopt}.Succeeded()));
    }
  }
}

TEST(AttemptEndings, SuccessNamesTheNewVersionAsTheUserReadsIt) {
  const AttemptResult success{AttemptOutcome::kSucceeded, 301, 302};
  EXPECT_TRUE(success.Succeeded());
  EXPECT_EQ(StatusText(success), "Firmware update successful! Your mouse firmware is now: version 3.02");
  EXPECT_EQ(StatusText({AttemptOutcome::kSucceeded, std::nullopt, 1200}),
            "Firmware update successful! Your mouse firmware is now: version 12.00");
  EXPECT_EQ(CurrentVersionText(301), "Mouse firmware current version 3.01");
}

// Records every window operation into the log as RecordingView does, and the
// end as an event of its own, with whether the attempt was still busy then.
class EndLoggingView final : public UpdateView {
 public:
  EndLoggingView(test::EventLog& log, const std::function<bool()>& busy) : log_(log), recorder_(&log), busy_(busy) {}
  void SetStatusText(const std::string& text) override { recorder_.SetStatusText(text); }
  void SetUpdateButtonEnabled(bool enabled) override { recorder_.SetUpdateButtonEnabled(enabled); }
  void SetProgress(int position) override { recorder_.SetProgress(position); }
  void AttemptEnded(const AttemptResult& result) override {
    log_.Record(Ended(result.outcome, busy_()));
    recorder_.AttemptEnded(result);
  }
  const test::RecordingView& Recorder() const { return recorder_; }

  static std::string Ended(AttemptOutcome outcome, bool busy) {
    return std::string("ended: ") + OutcomeName(outcome) + (busy ? " (busy)" : "");
  }

 private:
  test::EventLog& log_;
  test::RecordingView recorder_;
  std::function<bool()> busy_;
};

class AttemptResultTest : public ::testing::TestWithParam<test::OutcomeCase> {
 protected:
  void SetUp() override {
    attempt.emplace(clock, clock, log, view, GetParam().mouse, GetParam().firmware, GetParam().launcher);
    mouse = attempt->mouse.get();
    link = attempt->link.get();
    updater = attempt->updater.get();
  }

  VirtualClock clock;
  test::EventLog log;
  EndLoggingView view{log, [this] { return updater->IsBusy(); }};
  sim::SimulatedMouse* mouse = nullptr;
  DeviceLink* link = nullptr;
  Updater* updater = nullptr;
  // Last, so it goes first: it uses the log, the view and the clocks.
  std::optional<test::LoggedAttempt> attempt;
};

// One end per attempt, the expected one, after every window operation of the
// ending, with busy already cleared; the line shows the end's own text.
TEST_P(AttemptResultTest, TheAttemptHandsItsViewOneResultAfterItsWindowOperations) {
  updater->OnBnClickedUpdate();
  updater->WaitForAttempt();
  log.Settle();

  const AttemptResult& expected = GetParam().expected;
  EXPECT_EQ(view.Recorder().Endings(), 1);
  ASSERT_TRUE(view.Recorder().Result().has_value());
  EXPECT_EQ(*view.Recorder().Result(), expected);
  EXPECT_EQ(view.Recorder().LastStatus(), StatusText(expected));

  // The ending's last window operation, then the end, then nothing.
  const std::vector<std::string> events = log.Events();
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events.back(), EndLoggingView::Ended(expected.outcome, false));
  const std::string lastWindowOperation = events[events.size() - 2];
  // A refusal on the window thread sets the text last, a worker's ending the button.
  const bool refused = !expected.versionBefore && !expected.Succeeded();
  EXPECT_EQ(lastWindowOperation, refused ? test::Status(StatusText(expected)) : test::Button(true));
  EXPECT_FALSE(updater->IsAttemptRunning());
}

INSTANTIATE_TEST_SUITE_P(Outcomes, AttemptResultTest, ::testing::ValuesIn(test::OneCasePerOutcome()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(AttemptResultCases, CoverEveryOutcome) {
  std::set<AttemptOutcome> covered;
  for (const test::OutcomeCase& c : test::OneCasePerOutcome()) covered.insert(c.expected.outcome);
  EXPECT_EQ(covered.size(), kAttemptOutcomeCount);
}

// The version an attempt saw is its own: the next attempt, which never gets as
// far as the mouse, names none.
TEST(AttemptResultAcrossAttempts, EachAttemptEndsOnceWithItsOwnVersions) {
  VirtualClock clock;
  sim::MouseSettings settings = sim::DefaultMouse(kVendor, kGuard);
  settings.faults = {sim::Fault{report::kCommandStart, sim::Fault::Action::kStatus, 1, 5, error::kSuccess,
                                sim::kStatusRefused, std::nullopt}};
  sim::SimulatedMouse mouse(clock, settings);
  DeviceLink link(mouse, clock, kVendor);
  test::RecordingView view;
  int loads = 0;
  Updater updater(link, clock, kGuard, view, [&loads]() -> std::optional<std::span<const std::uint8_t>> {
    if (++loads == 1) return FindEmbeddedFirmware();
    return std::nullopt;
  });

  updater.OnBnClickedUpdate();
  updater.WaitForAttempt();
  EXPECT_EQ(view.Result(), (AttemptResult{AttemptOutcome::kSendStartFailed, 301, std::nullopt}));
  EXPECT_EQ(view.Endings(), 1);

  updater.OnBnClickedUpdate();
  updater.WaitForAttempt();
  EXPECT_EQ(view.Result(), (AttemptResult{AttemptOutcome::kReadFirmwareFailed, std::nullopt, std::nullopt}));
  EXPECT_EQ(view.Endings(), 2);
  EXPECT_THAT(view.Statuses(), ElementsAre("", "Mouse firmware current version 3.01", "send bldr start request failed",
                                           "", "Loading firmware file failed", "Read firmware file failed"));
}

}  // namespace
}  // namespace quelvar
