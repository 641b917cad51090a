// The device link: which interface it opens, the version it reads, and how it
// retries transfers.
#include "device/device_link.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "protocol/report_layout.h"
#include "tests/support/scripted_hid.h"

namespace quelvar {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using test::MouseInterface;
using test::Reply;
using test::ReadFails;
using test::ScriptedHidPlatform;
using test::ScriptedInterface;
using test::Send;
using namespace std::chrono_literals;

constexpr std::uint16_t kVendor = 0x4F51;
constexpr std::uint16_t kApp = report::kProductIdApplication;
constexpr std::uint16_t kBoot = report::kProductIdBootloader;
// The right ids can come with an interface that has nothing but this pointer usage, and the link
// must not open it for updates.
const std::vector<HidUsage> kPointerOnly{{0x0001, 0x0002}};

class DeviceLinkTest : public ::testing::Test {
 protected:
  // link is built from platform and clock, so both must be declared before it.
  ScriptedHidPlatform platform;
  VirtualClock clock;
  DeviceLink link{platform, clock, kVendor};

  void OpenMouse() {
    platform.interfaces = {MouseInterface("mouse", kVendor, kApp)};
    ASSERT_TRUE(link.OpenDevice(kApp));
  }
  // The first byte carries the report id and the rest is zero, so a status found later at the
  // status offset came from a reply.
  std::vector<std::uint8_t> Report() {
    std::vector<std::uint8_t> report(report::kBootloaderReportLength, 0);
    report[0] = report::kBootloaderReportId;
    return report;
  }
};

// ---- Finding the mouse ----------------------------------------------------

struct MatchCase {
  const char* name;
  std::vector<ScriptedInterface> interfaces;
  std::uint16_t productId;
  std::optional<std::string> opens;  // the path left open, if any
};

// Test names and failure messages show the case by its name.
void PrintTo(const MatchCase& c, std::ostream* os) { *os << c.name; }

class DeviceMatchTest : public DeviceLinkTest, public ::testing::WithParamInterface<MatchCase> {};

// The search stops at its match, so the last path opened is the one left open. At most one
// interface may be open at a time: a candidate that does not match has to be closed before the
// next is tried.
TEST_P(DeviceMatchTest, OpensTheFirstMatchingInterfaceAndClosesEveryOther) {
  platform.interfaces = GetParam().interfaces;
  const bool found = link.OpenDevice(GetParam().productId);
  EXPECT_EQ(found, GetParam().opens.has_value());
  EXPECT_EQ(link.IsOpen(), found);
  EXPECT_EQ(platform.openNow, found ? 1 : 0);
  EXPECT_LE(platform.mostOpenAtOnce, 1) << "a candidate stayed open while the next was opened";
  if (found) {
    EXPECT_EQ(platform.opened.back(), *GetParam().opens);
  }
}

ScriptedInterface With(ScriptedInterface i, std::optional<std::vector<HidUsage>> collections) {
  i.collections = std::move(collections);
  return i;
}
ScriptedInterface Unopenable(ScriptedInterface i) {
  i.opens = false;
  return i;
}
ScriptedInterface NoAttributes(ScriptedInterface i) {
  i.attributes.reset();
  return i;
}

// Vendor, product and the update collection must all match, the collection by page and usage
// together and at any place in the list. An interface that cannot be opened or read is passed over
// and does not end the search: in UnopenableSkipped the second one is opened. With two equal
// matches the order of the list decides.
INSTANTIATE_TEST_SUITE_P(
    Discovery, DeviceMatchTest,
    ::testing::Values(
        MatchCase{"NoInterfaces", {}, kApp, std::nullopt},
        MatchCase{"OtherVendor", {MouseInterface("other", 0x046D, kApp)}, kApp, std::nullopt},
        MatchCase{"OtherProduct", {MouseInterface("boot", kVendor, kBoot)}, kApp, std::nullopt},
        MatchCase{"OurIdsWithoutUpdateCollection", {With(MouseInterface("pointer", kVendor, kApp), kPointerOnly)},
                  kApp, std::nullopt},
        MatchCase{"CollectionsUnreadable", {With(MouseInterface("m", kVendor, kApp), std::nullopt)}, kApp,
                  std::nullopt},
        MatchCase{"AttributesUnreadable", {NoAttributes(MouseInterface("m", kVendor, kApp))}, kApp, std::nullopt},
        MatchCase{"UnopenableSkipped",
                  {Unopenable(MouseInterface("locked", kVendor, kApp)), MouseInterface("mouse", kVendor, kApp)},
                  kApp, "mouse"},
        MatchCase{"AfterSeveralNonMatching",
                  {MouseInterface("other", 0x046D, kApp), With(MouseInterface("pointer", kVendor, kApp), kPointerOnly),
                   MouseInterface("boot", kVendor, kBoot), MouseInterface("mouse", kVendor, kApp)},
                  kApp, "mouse"},
        MatchCase{"BootloaderProductId", {MouseInterface("app", kVendor, kApp), MouseInterface("boot", kVendor, kBoot)},
                  kBoot, "boot"},
        MatchCase{"OneOfSeveralCollections",
                  {With(MouseInterface("hidraw", kVendor, kApp),
                        std::vector<HidUsage>{{0x0001, 0x0002}, {report::kUpdateUsagePage, report::kUpdateUsage}})},
                  kApp, "hidraw"},
        MatchCase{"UpdatePageButOtherUsage",
                  {With(MouseInterface("m", kVendor, kApp), std::vector<HidUsage>{{report::kUpdateUsagePage, 0x0001}})},
                  kApp, std::nullopt},
        MatchCase{"TwoMiceFirstWins", {MouseInterface("first", kVendor, kApp), MouseInterface("second", kVendor, kApp)},
                  kApp, "first"}),
    [](const auto& info) { return std::string(info.param.name); });

// The open device is closed even when the new search fails: after looking for the bootloader in
// vain nothing is open, not the mouse from before.
TEST_F(DeviceLinkTest, OpeningAgainClosesTheDeviceFirst) {
  OpenMouse();
  ASSERT_TRUE(link.OpenDevice(kApp));
  EXPECT_EQ(platform.openNow, 1);
  EXPECT_EQ(platform.mostOpenAtOnce, 1);
  EXPECT_FALSE(link.OpenDevice(kBoot));
  EXPECT_EQ(platform.openNow, 0);
}

TEST_F(DeviceLinkTest, CloseDeviceTwiceIsHarmless) {
  OpenMouse();
  link.CloseDevice();
  link.CloseDevice();
  EXPECT_FALSE(link.IsOpen());
  EXPECT_EQ(platform.openNow, 0);
}

// ---- Following one mouse by its location ----------------------------------

ScriptedInterface At(ScriptedInterface i, std::optional<std::string> location) {
  i.location = std::move(location);
  return i;
}

// Four interfaces have the right ids. The first is at 1-2 and the second has no known place, so
// both are passed over; the third is the first at 1-1 and wins, and the fourth is not reached.
TEST_F(DeviceLinkTest, AFollowedLocationPassesOverMatchesElsewhereAndOfUnknownPlace) {
  platform.interfaces = {At(MouseInterface("elsewhere", kVendor, kBoot), "1-2"),
                         At(MouseInterface("unknown", kVendor, kBoot), std::nullopt),
                         At(MouseInterface("ours", kVendor, kBoot, 0x0100), "1-1"),
                         At(MouseInterface("ours too late", kVendor, kBoot), "1-1")};
  link.FollowLocation("1-1");
  ASSERT_TRUE(link.OpenDevice(kBoot));
  EXPECT_EQ(platform.opened.back(), "ours");
  EXPECT_EQ(link.DeviceLocation(), "1-1");
  EXPECT_EQ(link.DeviceVersion(), 100);
  EXPECT_LE(platform.mostOpenAtOnce, 1);

  // A failed search closes the device but leaves the location and version of the last match, so
  // DeviceLocation alone does not tell whether a device is open.
  link.FollowLocation("4-4");
  EXPECT_FALSE(link.OpenDevice(kBoot));
  EXPECT_EQ(platform.openNow, 0);
  EXPECT_EQ(link.DeviceLocation(), "1-1") << "the last match's location, like its version";

  link.StopFollowing();
  ASSERT_TRUE(link.OpenDevice(kBoot));
  EXPECT_EQ(platform.opened.back(), "elsewhere");
  EXPECT_EQ(link.DeviceLocation(), "1-2");
}

// Of the six interfaces two are listed. The others drop out by vendor, by lacking the update
// collection, by not opening and by a product id of neither mode. A known location is not
// required: the bootloader is listed with an empty one.
TEST_F(DeviceLinkTest, FindMiceListsEveryUpdateInterfaceOfEitherModeWithoutSendingAnything) {
  platform.interfaces = {At(MouseInterface("other vendor", 0x046D, kApp), "2-1"),
                         At(With(MouseInterface("pointer", kVendor, kApp), kPointerOnly), "1-1"),
                         At(MouseInterface("app", kVendor, kApp, 0x0301), "1-1"),
                         Unopenable(MouseInterface("locked", kVendor, kApp)),
                         At(MouseInterface("boot", kVendor, kBoot, 0x0100), std::nullopt),
                         At(MouseInterface("other product", kVendor, 0x1983), "1-3")};
  ASSERT_TRUE(link.OpenDevice(kApp));
  // Clearing the list leaves the paths opened by FindMice alone to be counted below: six
  // interfaces less the locked one make 5. The mouse already open is opened a second time.
  platform.opened.clear();

  const std::vector<FoundMouse> mice = link.FindMice();
  ASSERT_EQ(mice.size(), 2u);
  EXPECT_EQ(mice[0].path, "app");
  EXPECT_EQ(mice[0].attributes.productId, kApp);
  EXPECT_EQ(mice[0].attributes.versionNumber, 0x0301);
  EXPECT_EQ(mice[0].location, "1-1");
  EXPECT_EQ(mice[1].path, "boot");
  EXPECT_EQ(mice[1].location, std::nullopt);
  EXPECT_THAT(platform.sent, IsEmpty());
  EXPECT_EQ(platform.reads, 0);
  EXPECT_TRUE(link.IsOpen()) << "the open device stays open";
  EXPECT_EQ(platform.openNow, 1) << "each interface looked at was closed again";
  EXPECT_EQ(platform.opened.size(), 5u) << "every interface that opens was looked at";
  EXPECT_EQ(clock.Now(), 0ms);
}

// ---- The version ---------------------------------------------------------

struct VersionCase {
  std::uint16_t recorded;
  std::uint16_t expected;
};

void PrintTo(const VersionCase& c, std::ostream* os) { *os << std::hex << "0x" << c.recorded; }

class DeviceVersionTest : public DeviceLinkTest, public ::testing::WithParamInterface<VersionCase> {};

TEST_P(DeviceVersionTest, ReadsTheHexadecimalDigitsAsDecimal) {
  platform.interfaces = {MouseInterface("mouse", kVendor, kApp, GetParam().recorded)};
  ASSERT_TRUE(link.OpenDevice(kApp));
  EXPECT_EQ(link.DeviceVersion(), GetParam().expected);
}

// Hexadecimal digits are read as decimal up to the first that is a letter: 0x0301 gives 301, 0x1A0
// stops after the 1 and gives 1, and 0xA123 starts with a letter and gives 0.
INSTANTIATE_TEST_SUITE_P(Versions, DeviceVersionTest,
                         ::testing::Values(VersionCase{0x0301, 301}, VersionCase{0x0302, 302},
                                           VersionCase{0x0120, 120}, VersionCase{0x1A0, 1}, VersionCase{0x0, 0},
                                           VersionCase{0x9999, 9999}, VersionCase{0xA123, 0}));

// The failed search for the bootloader leaves the earlier 301 in place. Zero is no proof that
// nothing matched, since 0xA123 gives it as well.
TEST_F(DeviceLinkTest, VersionIsZeroBeforeAnyMatchAndSurvivesClosing) {
  EXPECT_EQ(link.DeviceVersion(), 0);
  platform.interfaces = {MouseInterface("mouse", kVendor, kApp, 0x0301)};
  ASSERT_TRUE(link.OpenDevice(kApp));
  link.CloseDevice();
  EXPECT_FALSE(link.OpenDevice(kBoot));
  EXPECT_EQ(link.DeviceVersion(), 301);
}

// ---- Transfers -----------------------------------------------------------

TEST_F(DeviceLinkTest, NothingIsTransferredWithNoDeviceOpen) {
  std::vector<std::uint8_t> report = Report();
  EXPECT_FALSE(link.SetFeatureReport(report));
  EXPECT_FALSE(link.GetFeatureReport(report));
  EXPECT_THAT(platform.sent, IsEmpty());
  EXPECT_EQ(platform.reads, 0);
}

struct RetryCase {
  const char* name;
  std::vector<ErrorCode> failures;  // the errors of consecutive tries; a success follows if fewer than 4
  bool succeeds;
  int tries;
  std::vector<Milliseconds> pauses;
};

// Test names and failure messages show the case by its name.
void PrintTo(const RetryCase& c, std::ostream* os) { *os << c.name; }

class TransferRetryTest : public DeviceLinkTest, public ::testing::WithParamInterface<RetryCase> {};

// Sends and reads share one retry rule: only the first failure's code decides.
TEST_P(TransferRetryTest, SendRetriesTransientFailures) {
  OpenMouse();
  for (ErrorCode e : GetParam().failures) platform.script.push_back(Send(e));
  // A transfer is tried at most four times, so after four failures there is no success to script.
  // For an error that is not retried the added success stays unused, and the count of tries shows
  // it was not asked for.
  if (GetParam().failures.size() < 4) platform.script.push_back(Send());
  EXPECT_EQ(link.SetFeatureReport(Report()), GetParam().succeeds);
  EXPECT_EQ(platform.sent.size(), static_cast<std::size_t>(GetParam().tries));
  EXPECT_EQ(clock.Pauses(), GetParam().pauses);
}

TEST_P(TransferRetryTest, ReadRetriesTransientFailures) {
  OpenMouse();
  for (ErrorCode e : GetParam().failures) platform.script.push_back(ReadFails(e));
  if (GetParam().failures.size() < 4) platform.script.push_back(Reply(report::kStatusDone));
  std::vector<std::uint8_t> report = Report();
  EXPECT_EQ(link.GetFeatureReport(report), GetParam().succeeds);
  EXPECT_EQ(platform.reads, GetParam().tries);
  EXPECT_EQ(clock.Pauses(), GetParam().pauses);
}

// The first retry follows at once, and each retry that fails is followed by 50 ms. CrcTwice fails,
// fails again, waits and succeeds: three tries, one pause. InvalidParameterAlways waits after its
// third retry too, so four tries give three pauses. FunctionFailedThenGenFailureKeepsRetrying goes
// on through kGenFailure, which as a first error ends the transfer after one try.
INSTANTIATE_TEST_SUITE_P(
    Errors, TransferRetryTest,
    ::testing::Values(
        RetryCase{"FirstTrySucceeds", {}, true, 1, {}},
        RetryCase{"NotReadyOnce", {error::kNotReady}, true, 2, {}},
        RetryCase{"CrcTwice", {error::kCrc, error::kCrc}, true, 3, {50ms}},
        RetryCase{"WriteFaultThrice", {error::kWriteFault, error::kWriteFault, error::kWriteFault}, true, 4, {50ms, 50ms}},
        RetryCase{"InvalidParameterAlways",
                  {error::kInvalidParameter, error::kInvalidParameter, error::kInvalidParameter, error::kInvalidParameter},
                  false, 4, {50ms, 50ms, 50ms}},
        RetryCase{"FunctionFailedThenGenFailureKeepsRetrying",
                  {error::kFunctionFailed, error::kGenFailure, error::kDeviceNotConnected, error::kGenFailure},
                  false, 4, {50ms, 50ms, 50ms}},
        RetryCase{"GenFailureNotRetried", {error::kGenFailure}, false, 1, {}},
        RetryCase{"DeviceGoneNotRetried", {error::kDeviceNotConnected}, false, 1, {}},
        RetryCase{"AccessDeniedNotRetried", {error::kAccessDenied}, false, 1, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DeviceLinkTest, ReadReturnsTheReplyInTheCallersBuffer) {
  OpenMouse();
  // The scripted first byte is 0, yet the buffer keeps the report id 0xA0 it was passed in with;
  // the bytes after it come from the reply.
  platform.script = {test::ReplyBytes({0, 1, 0xAB, 0xCD})};
  std::vector<std::uint8_t> report = Report();
  ASSERT_TRUE(link.GetFeatureReport(report));
  EXPECT_THAT(std::vector(report.begin(), report.begin() + 4), ElementsAre(0xA0, 1, 0xAB, 0xCD));
}

struct BusyCase {
  const char* name;
  // One reply for each read, the first read included, so ten polls after a busy reply take eleven
  // entries.
  std::vector<test::Step> replies;
  bool succeeds;
  std::uint8_t finalStatus;
  std::vector<Milliseconds> pauses;
};

// Test names and failure messages show the case by its name.
void PrintTo(const BusyCase& c, std::ostream* os) { *os << c.name; }

class BusyPollingTest : public DeviceLinkTest, public ::testing::WithParamInterface<BusyCase> {};

TEST_P(BusyPollingTest, PollsABusyMouseWithGrowingPauses) {
  OpenMouse();
  platform.script.assign(GetParam().replies.begin(), GetParam().replies.end());
  std::vector<std::uint8_t> report = Report();
  EXPECT_EQ(link.GetFeatureReport(report), GetParam().succeeds);
  EXPECT_EQ(report[report::kStatusOffset], GetParam().finalStatus);
  EXPECT_EQ(clock.Pauses(), GetParam().pauses);
  // Replies left over mean that the link stopped polling earlier than the case expects, which the
  // status and pauses alone would not show where polls go without a pause.
  EXPECT_TRUE(platform.ScriptDone()) << platform.script.size() << " scripted replies were never read";
}

std::vector<test::Step> Busy(int n) { return std::vector<test::Step>(n, Reply(report::kStatusBusy)); }
std::vector<test::Step> Then(std::vector<test::Step> a, std::vector<test::Step> b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A busy first read starts up to ten polls, and poll n, when busy again, is followed by a pause of
// (n - 1) * 100 ms. BusyFourTimesThenDone is busy on the first read and polls 1 to 3, hence 0, 100
// and 200. A failed poll takes its number without a pause, so FailedPollIsSkippedWithoutPause
// jumps from 0 to 200. Done ends the polling, another status does not. Ten busy polls still
// succeed with status 4, while a failure on the tenth makes the call fail.
INSTANTIATE_TEST_SUITE_P(
    Replies, BusyPollingTest,
    ::testing::Values(
        BusyCase{"StatusOtherThanBusyReturnsAtOnce", {Reply(2)}, true, 2, {}},
        BusyCase{"BusyFourTimesThenDone", Then(Busy(4), {Reply(1)}), true, 1, {0ms, 100ms, 200ms}},
        BusyCase{"BusyThroughAllTenPolls", Busy(11), true, 4,
                 {0ms, 100ms, 200ms, 300ms, 400ms, 500ms, 600ms, 700ms, 800ms, 900ms}},
        BusyCase{"OtherStatusAfterBusyIsReadTenTimesWithoutPauses", Then(Busy(1), std::vector(10, Reply(2))), true, 2,
                 {}},
        BusyCase{"FailedPollIsSkippedWithoutPause",
                 Then(Busy(2), {ReadFails(error::kCrc), Reply(report::kStatusBusy), Reply(1)}), true, 1, {0ms, 200ms}},
        BusyCase{"LastPollFailing",
                 Then(Busy(10), {ReadFails(error::kGenFailure)}), false, 4,
                 {0ms, 100ms, 200ms, 300ms, 400ms, 500ms, 600ms, 700ms, 800ms}}),
    [](const auto& info) { return std::string(info.param.name); });

// Busy polling belongs to a first read that succeeds. Here the retry brings the busy reply, so it
// is returned as it is and the call still succeeds: a caller has to look at the status and not
// only at the result.
TEST_F(DeviceLinkTest, NoBusyPollingAfterARetriedRead) {
  OpenMouse();
  platform.script = {ReadFails(error::kCrc), Reply(report::kStatusBusy)};
  std::vector<std::uint8_t> report = Report();
  EXPECT_TRUE(link.GetFeatureReport(report));
  EXPECT_EQ(report[report::kStatusOffset], report::kStatusBusy);
  EXPECT_EQ(platform.reads, 2);
}

}  // namespace
}  // namespace quelvar
