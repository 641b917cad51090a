// Update attempts against the simulated mouse, on virtual time: given this
// mouse and this click, these texts, this progress, these pauses.
#include "update/updater.h"

#include <future>
#include <numeric>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "image/embedded_resource.h"
#include "sim/simulated_mouse.h"
#include "tests/support/event_log.h"
#include "tests/update/update_schedule.h"
#include "tests/update/updater_fixture.h"

namespace quelvar {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using sim::Fault;
using sim::MouseMode;

using test::kGuard;
using test::kSuccess302;
using test::kVendor;
using test::kVersion301;

using test::kDetectionPauses;
using test::ProgressOf205Blocks;


// Joins the pause lists of the phases in the order given, so an expected schedule reads as one
// inner list per phase of the attempt. An empty part adds nothing.
std::vector<Milliseconds> Concat(std::initializer_list<std::vector<Milliseconds>> parts) {
  std::vector<Milliseconds> all;
  for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// The flashing flow's pauses for count blocks when nothing fails, from the
// start request to the complete command's own pause.
std::vector<Milliseconds> FlashPauses(int count) {
  // Gives 2 + 2 x count + 2 entries: for 205 blocks that is 414 pauses, 21650 ms in all. Tests
  // that pick pauses out by index rely on the first two entries coming before the first block's.
  std::vector<Milliseconds> pauses{500ms, 300ms};
  for (int i = 0; i < count; ++i) {
    // Each block that goes through at the first try costs this pair. A refused send costs the same
    // pair again, which is how the retry tests count their extra pauses.
    pauses.push_back(30ms);
    pauses.push_back(70ms);
  }
  pauses.push_back(200ms);
  pauses.push_back(150ms);
  return pauses;
}

// Adds the checks shared by the tests here. Settings, firmware and launcher have to be changed
// before Start(), because Start() builds the mouse and the updater from them.
class UpdaterTest : public test::UpdaterFixture {
 protected:
  // Checks what has to hold after an attempt whatever its outcome: the final text, the button
  // enabled again, no attempt running and no device handle left open. Call it after Click() or
  // WaitForAttempt(), since before that the worker may still be running.
  void ExpectAttemptEnded(const std::string& text) {
    EXPECT_EQ(view.LastStatus(), text);
    // Buttons().back() below needs a non-empty list. A failed ASSERT leaves only this helper, and
    // the calling test goes on.
    ASSERT_FALSE(view.Buttons().empty());
    EXPECT_TRUE(view.Buttons().back()) << "the button stays disabled";
    EXPECT_FALSE(updater->IsAttemptRunning());
    EXPECT_EQ(mouse->OpenHandles(), 0) << "the device was left open";
  }

  // The fixture's 205-block image, whole blocks as it is.
  void ExpectImageInstalled() {
    const auto image = test::Image205Blocks();
    EXPECT_EQ(mouse->InstalledImage(), std::vector<std::uint8_t>(image.begin(), image.end()));
    // The image alone would not show that the mouse left its bootloader again, so the mode is
    // checked too.
    EXPECT_EQ(mouse->Mode(), MouseMode::kApplication);
  }
};

// ---- Complete updates -------------------------------------------------------

TEST_F(UpdaterTest, UpdatesAMouseInNormalOperation) {
  Start();
  Click();

  EXPECT_THAT(view.Statuses(), ElementsAre("", kVersion301, kSuccess302));
  EXPECT_THAT(view.Buttons(), ElementsAre(false, true));
  EXPECT_THAT(view.Progress(), ElementsAreArray(ProgressOf205Blocks()));
  EXPECT_EQ(view.Progress().back(), 101);

  // Block numbers start at 52, so 205 blocks run from 52 to 256. The last one no longer fits in
  // one byte, while the announced count of 205 still does.
  std::vector<std::uint32_t> numbers(205);
  std::iota(numbers.begin(), numbers.end(), 52u);
  EXPECT_EQ(mouse->ReceivedBlockNumbers(), numbers);
  EXPECT_EQ(mouse->AnnouncedBlockCount(), 205);
  EXPECT_EQ(mouse->StartParameter(), 0u);
  EXPECT_EQ(mouse->PostUpdateCommands(), 1);
  EXPECT_EQ(mouse->FirmwareVersion(), 0x0302);
  ExpectImageInstalled();
  ExpectAttemptEnded(kSuccess302);

  // Enter request; the bootloader is back 1.2 s later, at the fifth poll;
  // settle, echo, settle; flash; the mouse is back 2.5 s after complete, at the
  // fourth extra try; post-update.
  const auto expected = Concat({{20ms}, {0ms, 300ms, 600ms, 900ms}, {1000ms, 20ms, 1000ms}, FlashPauses(205),
                                {500ms, 1000ms, 1500ms}, {1080ms}});
  EXPECT_EQ(clock.Pauses(), expected);
  // The clock stands exactly at the sum of the pauses (29570 ms here), so virtual time moves by
  // pauses alone and transfers take none.
  EXPECT_EQ(clock.Now(), std::accumulate(expected.begin(), expected.end(), 0ms));
}

TEST_F(UpdaterTest, FlashesAMouseFoundInItsBootloaderWithoutEchoOrVersionLine) {
  settings.startMode = MouseMode::kBootloader;
  Start();
  Click();

  // No version line stands between the cleared text and the success text: the current version is
  // shown only for a mouse found in application mode.
  EXPECT_THAT(view.Statuses(), ElementsAre("", kSuccess302));
  EXPECT_THAT(view.Progress(), ElementsAreArray(ProgressOf205Blocks()));
  // Found at try 5, after 3 s of pauses; the start request goes out at once.
  const auto expected = Concat({{500ms, 1000ms, 1500ms}, FlashPauses(205), {500ms, 1000ms, 1500ms}, {1080ms}});
  EXPECT_EQ(clock.Pauses(), expected);
  const auto trace = mouse->Trace();
  // front() below needs at least one request in the trace.
  ASSERT_FALSE(trace.empty());
  // The very first request is the start command, so neither an enter request nor an echo went out
  // before it.
  EXPECT_EQ(trace.front().report[report::kCommandOffset], report::kCommandStart);
  EXPECT_EQ(trace.front().time, 3000ms);
  ExpectImageInstalled();
  ExpectAttemptEnded(kSuccess302);
}

// The image the build embeds may be of any length (QUELVAR_FIRMWARE_IMAGE):
// the update sends as many blocks as it takes, and the mouse holds it
// zero-filled to whole blocks.
TEST_F(UpdaterTest, UpdatesWithTheEmbeddedImageInTheBlocksItTakes) {
  // The expected values are worked out from the embedded image itself, so the test holds for a
  // build with another image as long as it fits the updater's limit of 250 blocks.
  const std::optional<std::span<const std::uint8_t>> embedded = FindEmbeddedFirmware();
  ASSERT_TRUE(embedded.has_value());
  const auto blocks = static_cast<int>(test::BlocksOf(embedded->size()));
  firmware = [] { return FindEmbeddedFirmware(); };
  Start();
  Click();

  ExpectAttemptEnded(kSuccess302);
  std::vector<std::uint32_t> numbers(static_cast<std::size_t>(blocks));
  std::iota(numbers.begin(), numbers.end(), 52u);
  EXPECT_EQ(mouse->ReceivedBlockNumbers(), numbers);
  // The expected count is narrowed to one byte. Nothing is lost by that, as an image of more than
  // 250 blocks is refused before anything is sent.
  EXPECT_EQ(mouse->AnnouncedBlockCount(), static_cast<std::uint8_t>(blocks));
  EXPECT_EQ(mouse->InstalledImage(), test::StoredImage(*embedded));
  // One position per block, plus the 0 at the click and the 2 once the start request is accepted.
  EXPECT_EQ(view.Progress().size(), static_cast<std::size_t>(blocks) + 2);
  EXPECT_EQ(view.Progress().back(), 101);
  EXPECT_EQ(clock.Pauses(), Concat({{20ms}, {0ms, 300ms, 600ms, 900ms}, {1000ms, 20ms, 1000ms}, FlashPauses(blocks),
                                    {500ms, 1000ms, 1500ms}, {1080ms}}));
}

TEST_F(UpdaterTest, AOneBlockImageSendsBlock52Only) {
  // Static, so the bytes outlive the span handed to the updater and the lambda can name them
  // without a capture. At 1000 bytes the image is 24 short of one 1024-byte block.
  static const std::vector<std::uint8_t> small(1000, 0x42);
  firmware = [] { return std::optional<std::span<const std::uint8_t>>(small); };
  Start();
  Click();

  EXPECT_THAT(mouse->ReceivedBlockNumbers(), ElementsAre(52u));
  // The single block is block 0 of the progress formula, 2 + 100 x 0 / 1 = 2, so the bar shows 2
  // twice and never gets near 101.
  EXPECT_THAT(view.Progress(), ElementsAre(0, 2, 2));
  std::vector<std::uint8_t> padded(small);
  // The mouse holds whole blocks: the missing 24 bytes are expected as zeros.
  padded.resize(1024, 0);
  EXPECT_EQ(mouse->InstalledImage(), padded);
  ExpectAttemptEnded(kSuccess302);
}

// ---- Detection ----------------------------------------------------------------

TEST_F(UpdaterTest, NoMouseMeansTheWholeScheduleThenDeviceNotFound) {
  settings.startMode = MouseMode::kAbsent;
  Start();
  Click();

  // All 14 pauses are used up, 19500 ms together. The last one is 0 ms and still counts as an
  // entry.
  EXPECT_EQ(clock.Pauses(), kDetectionPauses);
  EXPECT_EQ(clock.Now(), 19500ms);
  EXPECT_THAT(view.Statuses(), ElementsAre("", "Device not found"));
  EXPECT_THAT(view.Buttons(), ElementsAre(false, true));
  EXPECT_THAT(view.Progress(), ElementsAre(0));
  ExpectAttemptEnded("Device not found");
  EXPECT_TRUE(mouse->Trace().empty());

  // Plugged in now, the next click starts from the beginning and succeeds.
  mouse->Replug();
  // Start() is not called again: the same updater has to be able to run a second attempt after a
  // failed one.
  Click();
  ExpectAttemptEnded(kSuccess302);
}

// One mouse that turns up during detection, and the try that is expected to find it.
struct DetectionCase {
  const char* name;
  MouseMode mode;
  // Virtual time from the start of the clock, which is also the moment of the click; 0ms means
  // plugged in from the beginning.
  Milliseconds appearsAfter;
  // Counted from 1 to 15. It has to agree with appearsAfter and the pause table: the tries fall at
  // 0, 0, 500, 1500, 3000, 6000 ms and so on, up to 19500 ms.
  int foundAtTry;
};

// Test names and failure messages show the case by its name.
void PrintTo(const DetectionCase& c, std::ostream* os) { *os << c.name; }

// WithParamInterface adds only the parameter. TestWithParam would bring in a second
// ::testing::Test base beside the one UpdaterTest already has.
class DetectionScheduleTest : public UpdaterTest, public ::testing::WithParamInterface<DetectionCase> {};

// A mouse plugged in while detection runs is found at the first try that
// looks for its product ID after it appeared.
TEST_P(DetectionScheduleTest, FindsTheMouseAtTheFirstFittingTry) {
  settings.startMode = GetParam().mode;
  settings.appearsAfter = GetParam().appearsAfter;
  Start();
  Click();

  // Try n has n - 1 tries before it, and the first of them is followed by no pause. Try 5 thus
  // comes after 3 pauses (500 + 1000 + 1500 = 3000 ms), while tries 1 and 2 come after none.
  const int pausesBefore = GetParam().foundAtTry - 1 - (GetParam().foundAtTry > 1 ? 1 : 0);
  const std::vector<Milliseconds> detection(kDetectionPauses.begin(), kDetectionPauses.begin() + pausesBefore);
  const auto pauses = clock.Pauses();
  // Keeps the range taken from the front of the recorded pauses within bounds.
  ASSERT_GE(pauses.size(), detection.size());
  EXPECT_EQ(std::vector(pauses.begin(), pauses.begin() + static_cast<long>(detection.size())), detection);
  // The first transfer goes out right after detection.
  EXPECT_EQ(mouse->Trace().front().time, std::accumulate(detection.begin(), detection.end(), 0ms));
  // The first command shows in which mode the mouse was found: an application is asked to restart
  // into its bootloader, a bootloader gets the start command at once.
  EXPECT_EQ(mouse->Trace().front().report[report::kCommandOffset], GetParam().mode == MouseMode::kApplication
                                                ? report::kCommandEnterBootloader
                                                : report::kCommandStart);
  ExpectAttemptEnded(kSuccess302);
}

// The delays are set between two tries. An application that appears at 1600 ms has missed try 4 at
// 1500 ms, is passed over by try 5 at 3000 ms, which looks for a bootloader, and is found by try 6
// at 6000 ms. The last case appears at 19500 ms, exactly when try 15 runs, and still counts as
// found.
INSTANTIATE_TEST_SUITE_P(
    Tries, DetectionScheduleTest,
    ::testing::Values(DetectionCase{"ApplicationAtOnce", MouseMode::kApplication, 0ms, 1},
                      DetectionCase{"ApplicationAtTry3", MouseMode::kApplication, 400ms, 3},
                      DetectionCase{"ApplicationAtTry4", MouseMode::kApplication, 1500ms, 4},
                      DetectionCase{"ApplicationSkipsBootloaderTry5", MouseMode::kApplication, 1600ms, 6},
                      DetectionCase{"ApplicationAtTry12", MouseMode::kApplication, 16000ms, 12},
                      DetectionCase{"ApplicationAtTry14", MouseMode::kApplication, 19000ms, 14},
                      DetectionCase{"BootloaderAtTry5", MouseMode::kBootloader, 100ms, 5},
                      DetectionCase{"BootloaderAtTry9", MouseMode::kBootloader, 9000ms, 9},
                      DetectionCase{"BootloaderAtLastTry", MouseMode::kBootloader, 19500ms, 15}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Failures -------------------------------------------------------------------

struct FailureCase {
  // Becomes part of the test's name, so it may hold only letters and digits, and it must be unique
  // within the suite.
  const char* name;
  // The faults must be used up by the first attempt, as the second one runs on the same simulated
  // mouse and has to succeed.
  std::vector<Fault> faults;
  // The last status the failed attempt leaves in the view.
  std::string text;
  bool replugToRecover;  // the mouse stays away until the user replugs it
};

// Test names and failure messages show the case by its name.
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

// As with DetectionScheduleTest, only the parameter is added; the fixture and its checks come from
// UpdaterTest.
class FailureTest : public UpdaterTest, public ::testing::WithParamInterface<FailureCase> {};

// Every failure ends the attempt the same way, and the mouse is never lost: a
// new attempt (after a replug, where the mouse stayed away) installs the image.
TEST_P(FailureTest, EndsTheAttemptAndANewOneRecovers) {
  settings.faults = GetParam().faults;
  Start();
  Click();
  ExpectAttemptEnded(GetParam().text);
  const std::vector<int> progressAtFailure = view.Progress();

  if (GetParam().replugToRecover) mouse->Replug();
  // Drops what the first attempt recorded, so that front() below is the position set by the second
  // click.
  view.Clear();
  Click();
  EXPECT_EQ(view.Progress().front(), 0) << "progress is reset by the click";
  EXPECT_EQ(view.Progress().back(), 101);
  ExpectAttemptEnded(kSuccess302);
  ExpectImageInstalled();
}

// The fault covers count sends of this command in a row, beginning with number first, counted from
// 1. SendFails(kCommandBlock, 3, 2) hits the third and fourth block sends.
Fault SendFails(std::uint8_t command, int first, int count, ErrorCode code = error::kGenFailure) {
  return Fault{command, Fault::Action::kFailSend, first, count, code, 0, std::nullopt};
}
// The command goes out but reading its reply fails, so the mouse may already have acted on it.
// That is the difference from SendFails.
Fault ReadFails(std::uint8_t command, int first, int count, ErrorCode code = error::kGenFailure) {
  return Fault{command, Fault::Action::kFailRead, first, count, code, 0, std::nullopt};
}
// The mouse answers with the given status instead of its own. Mind the order: status comes before
// first and count here, but after the error code in Fault.
Fault Answers(std::uint8_t command, std::uint8_t status, int first, int count) {
  return Fault{command, Fault::Action::kStatus, first, count, error::kSuccess, status, std::nullopt};
}
Fault CorruptEcho(int first, int count) {
  return Fault{report::kCommandEcho, Fault::Action::kCorruptEcho, first, count, error::kSuccess, 0, std::nullopt};
}
// The mouse drops off the bus at occurrence number at. With returnsAfter it comes back by itself
// after that time; with nullopt it is gone until Replug().
Fault Vanishes(std::uint8_t command, int at, std::optional<Milliseconds> returnsAfter) {
  return Fault{command, Fault::Action::kVanish, at, 1, error::kSuccess, 0, returnsAfter};
}
// Acts on the first occurrence of the command only. The mouse does not come back from the restart
// that follows, so cases built on this need replugToRecover.
Fault StaysAway(std::uint8_t command) {
  return Fault{command, Fault::Action::kStayAway, 1, 1, error::kSuccess, 0, std::nullopt};
}

using namespace report;

// The counts match the tries the updater makes: 4 enter requests, 10 echoes, 5 tries for the start
// request and 5 for a block, and a single complete command. A smaller count would let the attempt
// recover, as four altered echoes alone would; a larger one would reach into the second attempt. A
// bootloader that disappears during the echo tries ends in the text for a failed open, not in the
// echo text.
INSTANTIATE_TEST_SUITE_P(
    Faults, FailureTest,
    ::testing::Values(
        FailureCase{"RequestNeverSentAndNoBootloader", {SendFails(kCommandEnterBootloader, 1, 4)},
                    "send bldr request failed", false},
        FailureCase{"RequestAcknowledgedButNoBootloader", {StaysAway(kCommandEnterBootloader)},
                    "Open bldr device request failed", true},
        FailureCase{"EchoFailsAndTheBootloaderIsGone", {CorruptEcho(1, 4), Vanishes(kCommandEcho, 5, std::nullopt)},
                    "Open bldr device request failed", true},
        FailureCase{"EchoAlteredTenTimes", {CorruptEcho(1, 10)}, "send echo request failed", false},
        FailureCase{"EchoUnansweredTenTimes", {ReadFails(kCommandEcho, 1, 10)}, "send echo request failed", false},
        FailureCase{"StartRefusedFiveTimes", {Answers(kCommandStart, sim::kStatusRefused, 1, 5)},
                    "send bldr start request failed", false},
        FailureCase{"BlockUnsentFiveTimes", {SendFails(kCommandBlock, 10, 5)}, "send block data request failed", false},
        FailureCase{"MouseVanishesMidTransfer", {Vanishes(kCommandBlock, 100, 3000ms)},
                    "send block data request failed", false},
        FailureCase{"CompleteNeverArrives", {SendFails(kCommandComplete, 1, 1)}, "send bldr complete request failed",
                    false},
        FailureCase{"CompleteUnanswered", {ReadFails(kCommandComplete, 1, 1)}, "send bldr complete request failed",
                    false},
        FailureCase{"MouseNeverBackAfterComplete", {StaysAway(kCommandComplete)}, "Update failed, try again", true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(UpdaterTest, TheBootloaderExitWithoutAnEchoNowSaysWhy) {
  settings.faults = {CorruptEcho(1, 4), Vanishes(kCommandEcho, 5, std::nullopt)};
  Start();
  Click();
  // The version line shows that the mouse was first found in application mode, and no echo text
  // appears before the final one.
  EXPECT_THAT(view.Statuses(), ElementsAre("", kVersion301, "Open bldr device request failed"));
}

TEST_F(UpdaterTest, ABlockThatFailsTwiceCostsTwoPausesAndTheTransferGoesOn) {
  // Sends 3 and 4 are the first two tries of block 54, because blocks 52 and 53 take one send
  // each. The third try goes through, within the limit of five.
  settings.faults = {SendFails(kCommandBlock, 3, 2)};
  Start();
  Click();
  ExpectAttemptEnded(kSuccess302);
  std::vector<std::uint32_t> numbers(205);
  std::iota(numbers.begin(), numbers.end(), 52u);
  EXPECT_EQ(mouse->ReceivedBlockNumbers(), numbers);
  // Blocks 52 and 53, then block 54 twice refused: its command pause and 70 ms each time.
  const auto pauses = clock.Pauses();
  // Ten pauses come before the first block: 1 for the enter request, 4 for the polls, 3 for
  // settle, echo and settle, and 2 from the start of the flash. The ten taken here belong to five
  // sends: 52, 53 and three times 54.
  const std::vector<Milliseconds> blockPhase(pauses.begin() + 10, pauses.begin() + 10 + 10);
  EXPECT_THAT(blockPhase, ElementsAre(30ms, 70ms, 30ms, 70ms, 30ms, 70ms, 30ms, 70ms, 30ms, 70ms));
  EXPECT_EQ(pauses.size(), Concat({{20ms}, {0ms, 300ms, 600ms, 900ms}, {1000ms, 20ms, 1000ms}, FlashPauses(205),
                                   {500ms, 1000ms, 1500ms}, {1080ms}})
                                   .size() +
                               4);
}

TEST_F(UpdaterTest, TheFifthFailureOfABlockSendsNothingFurther) {
  // Sends 1 to 9 carry blocks 52 to 60; sends 10 to 14 are the five tries of block 61, all
  // refused.
  settings.faults = {SendFails(kCommandBlock, 10, 5)};
  Start();
  Click();
  ExpectAttemptEnded("send block data request failed");
  EXPECT_EQ(mouse->ReceivedBlockNumbers().back(), 60u);
  // The last request in the trace is still a block: no complete command follows a transfer that
  // was given up.
  EXPECT_EQ(mouse->Trace().back().report[report::kCommandOffset], kCommandBlock);
  // Block 60 is block 8 of the progress formula: 2 + 100 x 8 / 205 = 2 + 3 = 5.
  EXPECT_EQ(view.Progress().back(), 5) << "the bar keeps the position it reached after block 60";
}

TEST_F(UpdaterTest, AMouseBackTenSecondsAfterCompleteIsFoundAtTheSeventhExtraTry) {
  // The pauses between the extra tries add up to 500, 1500, 3000, 5000, 7500 and 10500 ms. The
  // sixth try is too early for a mouse that needs 10 s, and the seventh finds it.
  settings.applicationDelay = 10000ms;
  Start();
  Click();
  ExpectAttemptEnded(kSuccess302);
  const auto pauses = clock.Pauses();
  // The last seven pauses are the six between the extra tries and then the post-update pause.
  const std::vector<Milliseconds> tail(pauses.end() - 7, pauses.end());
  EXPECT_THAT(tail, ElementsAre(500ms, 1000ms, 1500ms, 2000ms, 2500ms, 3000ms, 1080ms));
}

TEST_F(UpdaterTest, ABusyMouseIsWaitedFor) {
  // The three busy answers are the first reply and those at polls 0 and 1. The next one is normal,
  // so the block is sent only once and no retry is spent on it.
  settings.faults = {Answers(kCommandBlock, kStatusBusy, 1, 3)};
  Start();
  Click();
  ExpectAttemptEnded(kSuccess302);
  const auto pauses = clock.Pauses();
  // Block 52's reply: busy, busy at poll 0 (0 ms), busy at poll 1 (100 ms), done.
  EXPECT_THAT(std::vector(pauses.begin() + 10, pauses.begin() + 13), ElementsAre(30ms, 0ms, 100ms));
}

TEST_F(UpdaterTest, AFailedPostUpdateCommandStillEndsInSuccess) {
  settings.faults = {SendFails(kCommandPostUpdate, 1, 1)};
  Start();
  Click();
  ExpectAttemptEnded(kSuccess302);
  EXPECT_EQ(mouse->PostUpdateCommands(), 0);
  // 1500 ms is the pause before the try that found the mouse again; the 1080 ms that follow a sent
  // post-update command are missing.
  EXPECT_EQ(clock.Pauses().back(), 1500ms) << "no post-update pause after a failed send";
}

TEST_F(UpdaterTest, AnUnacknowledgedRequestIsRetriedThenTheBootloaderIsUsedAnyway) {
  // The mouse restarts on the first request but its reply is lost.
  settings.faults = {ReadFails(kCommandEnterBootloader, 1, 1)};
  Start();
  Click();
  ExpectAttemptEnded(kSuccess302);
  // Try n of the request costs 20 x n and 100 x n ms, for four tries. The 1000 ms after them is
  // the settle pause: no poll pause comes between, so the bootloader is found at the first look.
  const auto pauses = clock.Pauses();
  EXPECT_THAT(std::vector(pauses.begin(), pauses.begin() + 9),
              ElementsAre(20ms, 100ms, 40ms, 200ms, 60ms, 300ms, 80ms, 400ms, 1000ms));
}

TEST_F(UpdaterTest, AnyAnswerToTheRequestGoesStraightToThePoll) {
  // A single answer with status 2, in place of the usual one. The pauses go from 20 ms straight to
  // the polls' 0 and 300 ms, without the 100 ms that a retry would cost.
  settings.faults = {Answers(kCommandEnterBootloader, 2, 1, 1)};
  Start();
  Click();
  ExpectAttemptEnded(kSuccess302);
  const auto pauses = clock.Pauses();
  EXPECT_THAT(std::vector(pauses.begin(), pauses.begin() + 3), ElementsAre(20ms, 0ms, 300ms));
}

TEST_F(UpdaterTest, AMissingImageIsReportedBeforeAnyDeviceIsTouched) {
  firmware = [] { return std::optional<std::span<const std::uint8_t>>(); };
  Start();
  Click();
  EXPECT_THAT(view.Statuses(), ElementsAre("", "Loading firmware file failed", "Read firmware file failed"));
  EXPECT_THAT(view.Buttons(), ElementsAre(false, true));
  ExpectAttemptEnded("Read firmware file failed");
  // No pause and no request: the attempt ended before detection began.
  EXPECT_TRUE(clock.Pauses().empty());
  EXPECT_TRUE(mouse->Trace().empty());
}

TEST_F(UpdaterTest, AnImageLargerThan250BlocksIsRefused) {
  // 250 blocks of 1024 bytes are 256000 bytes, so this image is one byte over the limit and would
  // need a 251st block.
  static const std::vector<std::uint8_t> huge(256001, 0x11);
  firmware = [] { return std::optional<std::span<const std::uint8_t>>(huge); };
  Start();
  Click();
  ExpectAttemptEnded("Read firmware file failed");
  EXPECT_TRUE(mouse->Trace().empty());
}

TEST_F(UpdaterTest, AWorkerThatCannotStartEndsTheAttempt) {
  int launches = 0;
  launcher = [&launches](std::function<void()> body) {
    // Only the first launch throws, the way std::thread does when the system has no thread to
    // give. The counter lets the second click, with the same launcher, start a real worker.
    if (++launches == 1) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    return std::thread(std::move(body));
  };
  Start();
  Click();
  // The version line comes before the failure: detection and the version run before the worker is
  // launched.
  EXPECT_THAT(view.Statuses(), ElementsAre("", kVersion301, "Could not start the update"));
  ExpectAttemptEnded("Could not start the update");
  // The mouse was not left in its bootloader by an attempt that had no worker to go on with.
  EXPECT_EQ(mouse->Mode(), MouseMode::kApplication);

  Click();
  ExpectAttemptEnded(kSuccess302);
}

TEST_F(UpdaterTest, AClickDuringAnAttemptDoesNothing) {
  std::promise<void> release;
  // A shared_future because std::function needs a callable that can be copied, and a plain future
  // can only be moved.
  std::shared_future<void> released = release.get_future().share();
  launcher = [released](std::function<void()> body) {
    return std::thread([released, body = std::move(body)] {
      // Holds the worker before it does any work, so the attempt counts as running while the test
      // looks at the view and the clock without racing against it.
      released.wait();
      body();
    });
  };
  Start();
  updater->OnBnClickedUpdate();
  ASSERT_TRUE(updater->IsAttemptRunning());
  // Taken while the worker is held. The first click's detection is already in these lists, so
  // anything added later could only come from the second click.
  const auto statuses = view.Statuses();
  const auto pauses = clock.Pauses();

  updater->OnBnClickedUpdate();
  EXPECT_EQ(view.Statuses(), statuses);
  EXPECT_EQ(clock.Pauses(), pauses) << "a second detection ran";
  // One entry only: the first click disabled the button, the second did not touch it, and the
  // attempt has not yet enabled it again.
  EXPECT_THAT(view.Buttons(), ElementsAre(false));

  // Must come before WaitForAttempt(), which would otherwise wait forever for the held worker.
  release.set_value();
  updater->WaitForAttempt();
  ExpectAttemptEnded(kSuccess302);
}

// The argument is a decimal number, 301 for 3.01, not the form 0x0301 in which the mouse holds its
// version. The part after the point is filled to two digits: 301 gives 3 and 1, shown as 3.01, and
// 1 gives 0.01.
TEST(FormatVersion, ShowsTheNumberOverAHundredWithTwoDecimals) {
  EXPECT_EQ(FormatVersion(301), "3.01");
  EXPECT_EQ(FormatVersion(302), "3.02");
  EXPECT_EQ(FormatVersion(120), "1.20");
  EXPECT_EQ(FormatVersion(1), "0.01");
  EXPECT_EQ(FormatVersion(0), "0.00");
  EXPECT_EQ(FormatVersion(9999), "99.99");
}

}  // namespace
}  // namespace quelvar
