// The invariants themselves: each rule catches the end it is about, and the
// promise check tells a mouse that needs a second attempt from one that does not.
#include "tests/sweep/update_promise.h"

#include <cstdlib>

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

const std::string kSuccess302 = "Firmware update successful! Your mouse firmware is now: version 3.02";

Program BuildProgram() { return {build::kVendorId, build::kBootloaderGuard, *FindEmbeddedFirmware()}; }

OverrunHandler Unexpected() {
  return [](const std::string& what) {
    ADD_FAILURE() << what;
    std::abort();  // the attempt would not end
  };
}

TEST(UpdatePromise, EndTextsAreTheFailureTextsAndTheSuccessTextWithAVersion) {
  EXPECT_TRUE(IsEndText("send block data request failed"));
  EXPECT_TRUE(IsEndText("Device not found"));
  EXPECT_TRUE(IsEndText(kSuccess302));
  EXPECT_TRUE(IsEndText("Firmware update successful! Your mouse firmware is now: version 12.00"));
  for (const char* text : {"", "Mouse firmware current version 3.01", "Loading firmware file failed",
                           "Firmware update successful! Your mouse firmware is now: version ",
                           "Firmware update successful! Your mouse firmware is now: version 3.2",
                           "Firmware update successful! Your mouse firmware is now: version x.02",
                           "device not found"}) {
    EXPECT_FALSE(IsEndText(text)) << text;
  }
}

struct EndCase {
  const char* name;
  AttemptEnd end;
  const char* complaint;  // nullptr: nothing broken
};

class AttemptEndRules : public ::testing::TestWithParam<EndCase> {};

TEST_P(AttemptEndRules, EachRuleCatchesItsOwnFault) {
  const std::vector<std::string> broken = CheckAttemptEnd(GetParam().end, 1000ms);
  if (!GetParam().complaint) {
    EXPECT_THAT(broken, IsEmpty());
  } else {
    EXPECT_THAT(broken, ElementsAre(HasSubstr(GetParam().complaint)));
  }
}

const AttemptEnd kProperEnd{"send echo request failed", 1000ms, false, false, 0, true};

AttemptEnd With(auto change) {
  AttemptEnd end = kProperEnd;
  change(end);
  return end;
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
                "not one of the end texts"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(UpdatePromise, SuccessIsOnlyForTheNewVersionRunningTheImage) {
  const std::vector<std::uint8_t> image{1, 2, 3, 4, 5};
  std::vector<std::uint8_t> stored = image;
  stored.resize(1024, 0);  // one block, zero-filled
  const MouseEnd good{MouseMode::kApplication, 0x0302, stored};
  EXPECT_THAT(CheckSuccessClaim(kSuccess302, good, 0x0302, image), IsEmpty());

  MouseEnd inBootloader = good;
  inBootloader.mode = MouseMode::kBootloader;
  EXPECT_THAT(CheckSuccessClaim(kSuccess302, inBootloader, 0x0302, image),
              ElementsAre(HasSubstr("in bootloader mode")));

  MouseEnd oldVersion = good;
  oldVersion.version = 0x0301;
  EXPECT_THAT(CheckSuccessClaim(kSuccess302, oldVersion, 0x0302, image),
              ElementsAre(HasSubstr("at version 3.01, not the new 3.02")));

  EXPECT_THAT(CheckSuccessClaim("Firmware update successful! Your mouse firmware is now: version 3.01", good, 0x0302, image),
              ElementsAre(HasSubstr("for a mouse now at")));

  MouseEnd lastByteWrong = good;
  lastByteWrong.installedImage.back() = 1;
  EXPECT_THAT(CheckSuccessClaim(kSuccess302, lastByteWrong, 0x0302, image), ElementsAre(HasSubstr("from byte 1023")));

  MouseEnd nothingInstalled = good;
  nothingInstalled.installedImage.clear();
  EXPECT_THAT(CheckSuccessClaim(kSuccess302, nothingInstalled, 0x0302, image), ElementsAre(HasSubstr("(0 bytes)")));

  // A failure text claims nothing, whatever the mouse holds.
  EXPECT_THAT(CheckSuccessClaim("Update failed, try again", nothingInstalled, 0x0302, image), IsEmpty());
}

TEST(UpdatePromise, AHealthyMouseIsUpdatedAtTheFirstPress) {
  const Program program = BuildProgram();
  PromiseChecker checker(program);
  const PromiseResult result = checker.Check(sim::DefaultMouse(program.vendorId, program.guard), Unexpected());
  EXPECT_THAT(result.broken, IsEmpty());
  EXPECT_EQ(result.firstStatus, kSuccess302);
  EXPECT_FALSE(result.NeededSecondAttempt());
}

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
  EXPECT_THAT(result.broken, IsEmpty());
  EXPECT_EQ(result.firstStatus, GetParam().firstStatus);
  EXPECT_EQ(result.leftIn, GetParam().leftIn);
  EXPECT_EQ(result.replugged, GetParam().replugged);
  EXPECT_EQ(result.secondStatus, kSuccess302);
}

using A = sim::Fault::Action;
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
  settings.decoys.push_back({"impostor", {program.vendorId, report::kProductIdBootloader, 0},
                             {{report::kUpdateUsagePage, report::kUpdateUsage}}});
  settings.faults = {{report::kCommandBlock, A::kVanish, 3, 2, error::kGenFailure, 0, 600000ms}};

  const sim::MouseSettings confined = ConfineToReachableMouse(settings, program);
  EXPECT_EQ(confined.vendorId, program.vendorId);
  EXPECT_EQ(confined.guard, program.guard);
  EXPECT_EQ(confined.startMode, MouseMode::kApplication);
  EXPECT_LE(confined.bootloaderDelay, 10s);
  EXPECT_LE(confined.applicationDelay, 19s);
  EXPECT_EQ(confined.decoys.size(), 2u) << "the default decoys stay, the impostor goes";
  ASSERT_EQ(confined.faults.size(), 1u);
  EXPECT_EQ(confined.faults[0].first, 3);
  EXPECT_EQ(confined.faults[0].count, 2);
  EXPECT_EQ(confined.faults[0].returnsAfter, 15s);
  PromiseChecker checker(program);
  EXPECT_THAT(checker.Check(confined, Unexpected()).broken, IsEmpty());
}

}  // namespace
}  // namespace quelvar::sweep
