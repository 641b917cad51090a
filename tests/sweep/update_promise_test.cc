// The invariants themselves: each rule catches the end it is about, and the
// promise check tells a mouse that needs a second attempt from one that does not.
#include "tests/sweep/update_promise.h"

#include <cstdlib>
#include <optional>
#include <utility>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "build_settings.h"
#include "image/embedded_resource.h"
#include "protocol/report_layout.h"
#include "update/updater.h"

namespace quelvar::sweep {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using sim::MouseMode;

// Versions are written here as major, dot and two digits, so 302 reads 3.02. The tests that run a
// whole update expect this same text, which ties it to the version a sim::DefaultMouse reports
// once updated: change one and the other must follow.
const std::string kSuccess302 = "Firmware update successful! Your mouse firmware is now: version 3.02";

// The dereference requires a firmware image embedded in the test binary. Program holds just a span
// of it, so the image bytes must outlive every checker built from the result.
Program BuildProgram() { return {build::kVendorId, build::kBootloaderGuard, *FindEmbeddedFirmware()}; }

// The checker's clock calls this from inside Sleep, on the very thread that runs the flow.
// Returning would let the overdue attempt carry on, so the message is recorded first and the
// process then ends.
OverrunHandler Unexpected() {
  return [](const std::string& what) {
    ADD_FAILURE() << what;
    std::abort();  // the attempt would not end
  };
}

// Results carry versions in decimal (301, 302), while the simulated mouse holds them as 0x0301 and
// 0x0302. CheckSuccessClaim converts the mouse's form with DecimalVersion before it compares the
// two.
const AttemptResult kSucceeded302{AttemptOutcome::kSucceeded, 301, 302};

// A proper end: a failure after the version line, within the bound.
const AttemptEnd kProperEnd{"send echo request failed", 1000ms, false, false, 0, true,
                            AttemptResult{AttemptOutcome::kSendEchoFailed, 301, std::nullopt}, 1};

// Starts from a copy of the proper end, so whatever a test finds broken comes from the change
// alone. The change must take its argument by reference, or it would alter a copy and have no
// effect.
AttemptEnd With(auto change) {
  AttemptEnd end = kProperEnd;
  change(end);
  return end;
}

// Sets text and result together because CheckAttemptEnd compares one with the other. Time, button,
// handles and the count of ends stay proper, which leaves the text and new-version rules as the
// ones that can object.
AttemptEnd Showing(const std::string& text, const AttemptResult& result) {
  return With([&](AttemptEnd& e) {
    e.status = text;
    e.result = result;
  });
}

// Every end of the table, showing its own text, is a proper end.
TEST(UpdatePromise, EveryEndShowingItsOwnTextIsAProperEnd) {
  // Walking the table means an outcome added to it is covered without touching this test. The text
  // comes from StatusText on both sides, so wrong wording would go unnoticed here; the next test
  // pins literal texts.
  for (const AttemptEnding& ending : kAttemptEndings) {
    const bool success = ending.outcome == AttemptOutcome::kSucceeded;
    // The new version must be present for a success and absent for a failure, otherwise the
    // version rule would complain about an end that is meant to be proper.
    const AttemptResult result{ending.outcome, 301, success ? std::optional<std::uint16_t>(302) : std::nullopt};
    EXPECT_THAT(CheckAttemptEnd(Showing(StatusText(result), result), 1000ms), IsEmpty()) << ending.name;
  }
}

// The end texts as the user reads them: the failure texts, and the success
// text followed by the version the result names; nothing else.
TEST(UpdatePromise, EndTextsAreTheFailureTextsAndTheSuccessTextWithItsVersion) {
  const AttemptResult blockFailed{AttemptOutcome::kSendBlockFailed, 301, std::nullopt};
  const AttemptResult notFound{AttemptOutcome::kDeviceNotFound, std::nullopt, std::nullopt};
  // 1200 checks a two-digit major version, shown as 12.00. The missing version from before the
  // update is no obstacle, since the rules look at versionAfter.
  const AttemptResult succeeded1200{AttemptOutcome::kSucceeded, std::nullopt, 1200};
  EXPECT_THAT(CheckAttemptEnd(Showing("send block data request failed", blockFailed), 1000ms), IsEmpty());
  EXPECT_THAT(CheckAttemptEnd(Showing("Device not found", notFound), 1000ms), IsEmpty());
  EXPECT_THAT(CheckAttemptEnd(Showing(kSuccess302, kSucceeded302), 1000ms), IsEmpty());
  EXPECT_THAT(CheckAttemptEnd(
                  Showing("Firmware update successful! Your mouse firmware is now: version 12.00", succeeded1200),
                  1000ms),
              IsEmpty());

  const AttemptResult imageMissing{AttemptOutcome::kReadFirmwareFailed, std::nullopt, std::nullopt};
  // Each result here is consistent in itself, so the text is the one thing wrong. The near misses
  // matter most: 3.2 lacks the padding zero, 3.01 is the old version, and a lower-case first
  // letter already counts as different.
  const std::pair<const char*, AttemptResult> wrong[] = {
      {"", notFound},
      {"Mouse firmware current version 3.01", blockFailed},
      {"Loading firmware file failed", imageMissing},
      {"Firmware update successful! Your mouse firmware is now: version ", kSucceeded302},
      {"Firmware update successful! Your mouse firmware is now: version 3.2", kSucceeded302},
      {"Firmware update successful! Your mouse firmware is now: version x.02", kSucceeded302},
      {"Firmware update successful! Your mouse firmware is now: version 3.01", kSucceeded302},
      {"device not found", notFound},
      {"Device not found", blockFailed},
  };
  for (const auto& [text, result] : wrong) {
    // ElementsAre with a single matcher demands exactly one complaint, so a wrong text must not
    // set off a second rule as well.
    EXPECT_THAT(CheckAttemptEnd(Showing(text, result), 1000ms), ElementsAre(HasSubstr("not the text of its end")))
        << text;
  }
}

// One end to check and a fragment of the sentence expected for it. The fragment must be specific
// enough not to match another rule's complaint.
struct EndCase {
  const char* name;
  AttemptEnd end;
  const char* complaint;  // nullptr: nothing broken
};

class AttemptEndRules : public ::testing::TestWithParam<EndCase> {};

TEST_P(AttemptEndRules, EachRuleCatchesItsOwnFault) {
  // The bound equals the time the proper end took. The comparison is strict, so 1000 ms passes and
  // 1001 ms is the first value reported.
  const std::vector<std::string> broken = CheckAttemptEnd(GetParam().end, 1000ms);
  if (!GetParam().complaint) {
    EXPECT_THAT(broken, IsEmpty());
  } else {
    EXPECT_THAT(broken, ElementsAre(HasSubstr(GetParam().complaint)));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AttemptEndRules,
    ::testing::Values(
        EndCase{"ProperEndAtTheBound", kProperEnd, nullptr},
        EndCase{"PastTheBound", With([](AttemptEnd& e) { e.took = 1001ms; }), "more than the 1000 ms"},
        EndCase{"BusyStillSet", With([](AttemptEnd& e) { e.attemptRunning = true; }), "busy"},
        EndCase{"DeviceStillOpen", With([](AttemptEnd& e) { e.deviceOpen = true; }), "left open"},
        EndCase{"InterfaceStillOpen", With([](AttemptEnd& e) { e.openHandles = 1; }), "left open"},
        EndCase{"ButtonDisabled", With([](AttemptEnd& e) { e.buttonEnabled = false; }), "button"},
        EndCase{"ButtonNeverTouched", With([](AttemptEnd& e) { e.buttonEnabled.reset(); }), "button"},
        EndCase{"VersionLineLeftShowing", With([](AttemptEnd& e) { e.status = "Mouse firmware current version 3.01"; }),
                "not the text of its end send_echo_failed"},
        EndCase{"NoEndHandedOver", With([](AttemptEnd& e) {
                  // Without a result CheckAttemptEnd stops before the version and text rules, so
                  // the status left in place draws no complaint. The count has to be set to 0 too,
                  // as it is the count that gets reported.
                  e.result.reset();
                  e.endings = 0;
                }),
                "handed 0 ends"},
        EndCase{"TwoEndsHandedOver", With([](AttemptEnd& e) { e.endings = 2; }), "handed 2 ends"},
        EndCase{"SuccessWithoutItsVersion", With([](AttemptEnd& e) {
                  // The text stops after "version " so that it agrees with a result that has no
                  // version to name. With any other text the text rule would complain too, and the
                  // case expects a single complaint.
                  e.result = AttemptResult{AttemptOutcome::kSucceeded, 301, std::nullopt};
                  e.status = "Firmware update successful! Your mouse firmware is now: version ";
                }),
                "a success that names no new version"},
        EndCase{"FailureWithANewVersion", With([](AttemptEnd& e) { e.result->versionAfter = 302; }),
                "send_echo_failed names a new version"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(UpdatePromise, SuccessIsOnlyForTheNewVersionRunningTheImage) {
  // Five bytes make a short last block: rounded up to whole blocks, the stored size is 1024, so
  // the mouse must hold these five bytes followed by 1019 zeros.
  const std::vector<std::uint8_t> image{1, 2, 3, 4, 5};
  std::vector<std::uint8_t> stored = image;
  stored.resize(1024, 0);  // one block, zero-filled
  const MouseEnd good{MouseMode::kApplication, 0x0302, stored};
  EXPECT_THAT(CheckSuccessClaim(kSucceeded302, good, 0x0302, image), IsEmpty());

  MouseEnd inBootloader = good;
  inBootloader.mode = MouseMode::kBootloader;
  EXPECT_THAT(CheckSuccessClaim(kSucceeded302, inBootloader, 0x0302, image),
              ElementsAre(HasSubstr("in bootloader mode")));

  MouseEnd oldVersion = good;
  // The result still names 3.02, so the complaint can come only from the mouse's own version. The
  // next case is the reverse: the mouse is right and the result names the wrong version.
  oldVersion.version = 0x0301;
  EXPECT_THAT(CheckSuccessClaim(kSucceeded302, oldVersion, 0x0302, image),
              ElementsAre(HasSubstr("at version 3.01, not the new 3.02")));

  const AttemptResult claims301{AttemptOutcome::kSucceeded, 301, 301};
  EXPECT_THAT(CheckSuccessClaim(claims301, good, 0x0302, image),
              ElementsAre(HasSubstr("names version 3.01 for a mouse now at 3.02")));

  // Byte 1023 lies in the zero filling, far past the five image bytes, which shows that the
  // filling is compared as well. The count of equal bytes stops there and is the offset reported.
  MouseEnd lastByteWrong = good;
  lastByteWrong.installedImage.back() = 1;
  EXPECT_THAT(CheckSuccessClaim(kSucceeded302, lastByteWrong, 0x0302, image), ElementsAre(HasSubstr("from byte 1023")));

  // With nothing installed the comparison loop never runs and finds no differing byte. The size
  // check after it is what catches this, since 0 equal bytes is not the 1024 expected.
  MouseEnd nothingInstalled = good;
  nothingInstalled.installedImage.clear();
  EXPECT_THAT(CheckSuccessClaim(kSucceeded302, nothingInstalled, 0x0302, image), ElementsAre(HasSubstr("(0 bytes)")));

  // A failure claims nothing, whatever the mouse holds.
  const AttemptResult updateFailed{AttemptOutcome::kUpdateFailed, 301, std::nullopt};
  EXPECT_THAT(CheckSuccessClaim(updateFailed, nothingInstalled, 0x0302, image), IsEmpty());
}

TEST(UpdatePromise, AHealthyMouseIsUpdatedAtTheFirstPress) {
  const Program program = BuildProgram();
  PromiseChecker checker(program);
  const PromiseResult result = checker.Check(sim::DefaultMouse(program.vendorId, program.guard), Unexpected());
  EXPECT_THAT(result.broken, IsEmpty());
  EXPECT_EQ(result.firstStatus, kSuccess302);
  // Check returns right after a first success, so secondStatus stays empty.
  EXPECT_FALSE(result.NeededSecondAttempt());
}

// leftIn is the mode read straight after the first press, before any replugging. A mouse that left
// the bus is therefore expected as absent together with replugged set to true.
struct RecoveryCase {
  const char* name;
  sim::Fault fault;
  const char* firstStatus;
  MouseMode leftIn;
  bool replugged;
};

class Recovery : public ::testing::TestWithParam<RecoveryCase> {};

// A failure leaves the mouse somewhere; the second press, without faults,
// updates it from there.
TEST_P(Recovery, TheSecondPressUpdatesTheMouseWhereTheFirstLeftIt) {
  const Program program = BuildProgram();
  sim::MouseSettings settings = sim::DefaultMouse(program.vendorId, program.guard);
  settings.faults = {GetParam().fault};
  PromiseChecker checker(program);
  const PromiseResult result = checker.Check(settings, Unexpected());
  // This covers the second press too: Check adds a complaint if that press fails, or if it claims
  // success for a mouse that does not run the image.
  EXPECT_THAT(result.broken, IsEmpty());
  EXPECT_EQ(result.firstStatus, GetParam().firstStatus);
  EXPECT_EQ(result.leftIn, GetParam().leftIn);
  EXPECT_EQ(result.replugged, GetParam().replugged);
  // An empty optional never equals a string, so this also fails if no second press was made.
  EXPECT_EQ(result.secondStatus, kSuccess302);
}

using A = sim::Fault::Action;
// In each fault the third and fourth values are first and count. Five failures use up the five
// tries a block gets, so the first press has to give up. The 15000 ms return is the longest that
// ConfineToReachableMouse lets through, so it tests the second press at that limit.
INSTANTIATE_TEST_SUITE_P(
    Cases, Recovery,
    ::testing::Values(
        RecoveryCase{"InItsBootloader", {report::kCommandBlock, A::kStatus, 1, 5, error::kGenFailure, 3, std::nullopt},
                     "send block data request failed", MouseMode::kBootloader, false},
        RecoveryCase{"Restarting", {report::kCommandBlock, A::kVanish, 100, 1, error::kGenFailure, 0, 15000ms},
                     "send block data request failed", MouseMode::kRestarting, false},
        RecoveryCase{"GoneForGood", {report::kCommandComplete, A::kStayAway, 1, 1, error::kGenFailure, 0, std::nullopt},
                     "Update failed, try again", MouseMode::kAbsent, true},
        RecoveryCase{"BackWithTheNewImage",
                     {report::kCommandComplete, A::kFailRead, 1, 1, error::kGenFailure, 0, std::nullopt},
                     "send bldr complete request failed", MouseMode::kRestarting, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(UpdatePromise, AScenarioIsConfinedToAMouseOfOursWithinTheWaitsFaultsKept) {
  const Program program = BuildProgram();
  sim::MouseSettings settings = sim::DefaultMouse(program.vendorId, program.guard);
  settings.vendorId = 0x1234;
  settings.guard = {0, 0, 0};
  settings.startMode = MouseMode::kAbsent;
  settings.bootloaderDelay = 600000ms;
  settings.applicationDelay = 600000ms;
  // This decoy has our vendor ID, the bootloader's product ID and the update usage, so it could be
  // opened in place of the mouse. It is added to the default decoys to show that removal is
  // selective.
  settings.decoys.push_back({"impostor", {program.vendorId, report::kProductIdBootloader, 0},
                             {{report::kUpdateUsagePage, report::kUpdateUsage}}});
  // The return time alone is out of range: 600 s must come down to 15 s, while first and count
  // must come through unchanged.
  settings.faults = {{report::kCommandBlock, A::kVanish, 3, 2, error::kGenFailure, 0, 600000ms}};

  const sim::MouseSettings confined = ConfineToReachableMouse(settings, program);
  EXPECT_EQ(confined.vendorId, program.vendorId);
  EXPECT_EQ(confined.guard, program.guard);
  EXPECT_EQ(confined.startMode, MouseMode::kApplication);
  EXPECT_LE(confined.bootloaderDelay, 10s);
  EXPECT_LE(confined.applicationDelay, 19s);
  EXPECT_EQ(confined.decoys.size(), 2u) << "the default decoys stay, the impostor goes";
  // An assertion that stops the test, because the lines below index the first fault.
  ASSERT_EQ(confined.faults.size(), 1u);
  EXPECT_EQ(confined.faults[0].first, 3);
  EXPECT_EQ(confined.faults[0].count, 2);
  EXPECT_EQ(confined.faults[0].returnsAfter, 15s);
  // Running the confined settings shows that the limits are really within reach: with both delays
  // and the return time at their caps, the promise must still hold.
  PromiseChecker checker(program);
  EXPECT_THAT(checker.Check(confined, Unexpected()).broken, IsEmpty());
}

}  // namespace
}  // namespace quelvar::sweep
