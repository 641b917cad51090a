// Attempts on a machine with more than one mouse of ours, on virtual time: an
// attempt writes and reports on the mouse it started with, found again by the
// USB port it is plugged into, and never on another one that happens to be
// first in the platform's order.
#include <numeric>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "image/embedded_resource.h"
#include "protocol/report_layout.h"
#include "sim/simulated_mouse.h"
#include "tests/support/event_log.h"
#include "tests/support/test_image.h"
#include "tests/update/updater_fixture.h"
#include "update/updater.h"

namespace quelvar {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using sim::Fault;
using sim::MouseMode;

using test::kGuard;
using test::kSuccess302;
using test::kVendor;
using test::kVersion250;
using test::kVersion301;

// What a mouse holds after an update with the embedded image: its whole
// blocks, the last one zero-filled, however long the build's image is.
std::vector<std::uint8_t> EmbeddedImage() { return test::StoredImage(*FindEmbeddedFirmware()); }
std::size_t EmbeddedBlocks() { return test::BlocksOf(FindEmbeddedFirmware()->size()); }

// A second mouse of our model, at 2.50, that would come back as 2.51.
sim::OtherMouse SecondMouse(MouseMode start = MouseMode::kApplication) {
  sim::OtherMouse other;
  other.model.vendorId = kVendor;
  other.model.guard = kGuard;
  other.model.startMode = start;
  other.model.versionBefore = 0x0250;
  other.model.versionAfter = 0x0251;
  return other;
}

// A device with everything of ours (IDs and update collection) that answers
// nothing: a mouse whose firmware does not take part.
sim::DecoyDevice MuteMouse(std::uint16_t productId, std::uint16_t version) {
  return {"mute mouse", {kVendor, productId, version}, {{0x0001, 0x0002}, {0xFF01, 0x0002}}};
}

// The simulated mouse of the fixture is the machine: every mouse on it.
class SeveralMiceTest : public test::UpdaterFixture {
 protected:
  // These attempts install the image the build embeds.
  SeveralMiceTest() { firmware = [] { return FindEmbeddedFirmware(); }; }

  void Click() {
    UpdaterFixture::Click();
    EXPECT_FALSE(updater->IsAttemptRunning());
    EXPECT_TRUE(view.Buttons().back()) << "the button stays disabled";
    EXPECT_EQ(mouse->OpenHandles(), 0) << "the device was left open";
  }

  // The mouse was not written to: no request reached it, its firmware is as it was.
  void ExpectUntouched(std::size_t index, std::uint16_t version) {
    EXPECT_THAT(mouse->Trace(index), ::testing::IsEmpty()) << "mouse " << index << " was sent requests";
    EXPECT_EQ(mouse->Mouse(index).FirmwareVersion(), version);
    EXPECT_THAT(mouse->Mouse(index).InstalledImage(), ::testing::IsEmpty());
  }
};

// A mouse that restarts re-enumerates behind the other one, which the search
// after complete then meets first: the success text must still name the
// written mouse's version, and the other mouse is never sent a request.
TEST_F(SeveralMiceTest, TheMouseBackAfterCompleteIsTheOneThatWasWritten) {
  settings.otherMice = {SecondMouse()};
  Start();
  Click();

  EXPECT_THAT(view.Statuses(), ElementsAre("", kVersion301, kSuccess302));
  EXPECT_EQ(mouse->Mouse(0).InstalledImage(), EmbeddedImage());
  EXPECT_EQ(mouse->Mode(), MouseMode::kApplication);
  ExpectUntouched(1, 0x0250);
}

// The restart request went to a device of ours that never restarts; the
// bootloader of another mouse is on the bus. Nothing is written to that
// mouse, and the attempt ends in the text of a request that did not work.
TEST_F(SeveralMiceTest, AnotherMousesBootloaderIsNeverWritten) {
  settings.startMode = MouseMode::kBootloader;
  settings.decoys = {MuteMouse(0x1982, 0x0250)};
  Start();
  Click();

  EXPECT_THAT(view.Statuses(), ElementsAre("", kVersion250, "send bldr request failed"));
  EXPECT_THAT(mouse->Trace(), ::testing::IsEmpty()) << "the bootloader found after the request is not that mouse's";
  EXPECT_EQ(mouse->Mode(), MouseMode::kBootloader);
}

// The same machine, with the written mouse never back after complete: the
// mute mouse of ours in application mode is not taken for it.
TEST_F(SeveralMiceTest, AMouseThatNeverComesBackIsNotReplacedByAnotherOne) {
  settings.startMode = MouseMode::kBootloader;
  Fault stayAway;
  stayAway.command = report::kCommandComplete;
  stayAway.action = Fault::Action::kStayAway;
  settings.faults = {stayAway};
  settings.decoys = {sim::DefaultDecoys(kVendor)[0], MuteMouse(0x1982, 0x0250)};
  Start();
  // Detection's first try for application mode meets the mute mouse: the
  // attempt is to update that one.
  updater->ChooseMouse(mouse->MouseLocation(0));
  Click();

  EXPECT_THAT(view.Statuses(), ElementsAre("", "Update failed, try again"));
  EXPECT_EQ(mouse->Mouse(0).ReceivedBlockNumbers().size(), EmbeddedBlocks()) << "the mouse was written";
}

// The bootloader a restarted mouse comes back as is its own, whatever else is
// on the bus in bootloader mode.
TEST_F(SeveralMiceTest, TheBootloaderAfterTheRestartIsTheRestartedMouses) {
  settings.otherMice = {SecondMouse(MouseMode::kBootloader)};
  Start();
  Click();

  EXPECT_EQ(view.LastStatus(), kSuccess302);
  EXPECT_EQ(mouse->Mouse(0).InstalledImage(), EmbeddedImage());
  ExpectUntouched(1, 0x0250);
  EXPECT_EQ(mouse->Mouse(1).Mode(), MouseMode::kBootloader);
}

TEST_F(SeveralMiceTest, AChosenMouseIsUpdatedAndTheOthersAreLeftAlone) {
  settings.otherMice = {SecondMouse(), SecondMouse()};
  settings.otherMice[1].location = "3-4.1";
  Start();
  updater->ChooseMouse("3-4.1");
  Click();

  EXPECT_THAT(view.Statuses(),
              ElementsAre("", kVersion250, "Firmware update successful! Your mouse firmware is now: version 2.51"));
  EXPECT_EQ(mouse->Mouse(2).InstalledImage(), EmbeddedImage());
  ExpectUntouched(0, 0x0301);
  ExpectUntouched(1, 0x0250);
}

TEST_F(SeveralMiceTest, AChosenMouseThatIsNotThereIsNotFound) {
  settings.otherMice = {SecondMouse()};
  Start();
  updater->ChooseMouse("9-9");
  Click();

  EXPECT_THAT(view.Statuses(), ElementsAre("", "Device not found"));
  ExpectUntouched(0, 0x0301);
  ExpectUntouched(1, 0x0250);
}

// The choice holds until it is changed: the next click without one takes the
// first mouse found again.
TEST_F(SeveralMiceTest, ChoosingNothingTakesTheFirstMouseAgain) {
  settings.otherMice = {SecondMouse()};
  Start();
  updater->ChooseMouse(mouse->MouseLocation(1));
  Click();
  EXPECT_EQ(mouse->Mouse(1).InstalledImage(), EmbeddedImage());

  updater->ChooseMouse(std::nullopt);
  Click();
  EXPECT_EQ(mouse->Mouse(0).InstalledImage(), EmbeddedImage());
}

// Where the platform cannot tell where a device is, a mouse cannot be
// followed: with another one present the attempt refuses before it sends
// anything, and with one mouse it runs as it always has.
TEST_F(SeveralMiceTest, WithoutLocationsSeveralMiceAreRefusedBeforeAnyRequest) {
  settings.locationsKnown = false;
  settings.otherMice = {SecondMouse(MouseMode::kBootloader)};
  Start();
  Click();

  EXPECT_THAT(view.Statuses(), ElementsAre("", "More than one mouse found: connect only the mouse to update"));
  EXPECT_THAT(view.Buttons(), ElementsAre(false, true));
  EXPECT_THAT(view.Progress(), ElementsAre(0));
  ExpectUntouched(0, 0x0301);
  ExpectUntouched(1, 0x0250);
  EXPECT_THAT(clock.Pauses(), ::testing::IsEmpty());
}

TEST_F(SeveralMiceTest, WithoutLocationsOneMouseIsUpdatedAsAlways) {
  settings.locationsKnown = false;
  Start();
  Click();

  EXPECT_THAT(view.Statuses(), ElementsAre("", kVersion301, kSuccess302));
  EXPECT_EQ(mouse->Mouse(0).InstalledImage(), EmbeddedImage());

  // The same pauses as on a machine that knows where the mouse is.
  VirtualClock locatedClock;
  sim::SimulatedMouse located(locatedClock, sim::DefaultMouse(kVendor, kGuard));
  DeviceLink locatedLink(located, locatedClock, kVendor);
  test::RecordingView locatedView;
  Updater locatedUpdater(locatedLink, locatedClock, kGuard, locatedView, [] { return FindEmbeddedFirmware(); });
  locatedUpdater.OnBnClickedUpdate();
  locatedUpdater.WaitForAttempt();
  EXPECT_EQ(clock.Pauses(), locatedClock.Pauses());
  EXPECT_EQ(mouse->Trace().size(), located.Trace().size());
}

}  // namespace
}  // namespace quelvar
