/*
 * Puts a TracingPlatform over a scripted platform and checks that it reports each operation to a
 * listener while leaving results as they are. MakeTracing installs a listener that copies events
 * into events_ and, for attribute events, also into attributes_. A test sets up the interfaces and
 * script first, then drives the tracer directly or through a DeviceLink, and at the end compares
 * the recorded events with what the scripted platform held. The shared virtual clock gives the
 * event times.
 */
#include "device/tracing_platform.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "device/device_link.h"
#include "protocol/report_layout.h"
#include "tests/support/scripted_hid.h"

namespace quelvar {
namespace {

using ::testing::ElementsAre;
using test::MouseInterface;
using test::ScriptedHidPlatform;

constexpr std::uint16_t kVendor = 0x4F51;

// An event as recorded: the report bytes are copied, they live only during the call.
struct Recorded {
  HidEvent::Kind kind;
  Milliseconds time;
  std::uint64_t handle;
  std::string path;
  std::vector<std::string> paths;
  std::optional<std::vector<HidUsage>> collections;
  std::optional<std::string> location;
  std::vector<std::uint8_t> report;
  ErrorCode result;
};

class TracingPlatformTest : public ::testing::Test {
 protected:
  // The listener captures this, so the returned platform must not outlive the fixture; a local in
  // the test body is gone before it.
  TracingPlatform MakeTracing() {
    return TracingPlatform(inner_, clock_, [this](const HidEvent& event) {
      events_.push_back({event.kind, event.time, event.handle, event.path,
                         std::vector<std::string>(event.paths.begin(), event.paths.end()), event.collections,
                         event.location, std::vector<std::uint8_t>(event.report.begin(), event.report.end()),
                         event.result});
      // This list has one entry for each attribute event, so its positions do not match those of
      // events_.
      if (event.kind == HidEvent::Kind::kAttributes) attributes_.push_back(event.attributes);
    });
  }

  std::vector<HidEvent::Kind> Kinds() const {
    std::vector<HidEvent::Kind> kinds;
    for (const Recorded& event : events_) kinds.push_back(event.kind);
    return kinds;
  }

  VirtualClock clock_;
  ScriptedHidPlatform inner_;
  std::vector<Recorded> events_;
  std::vector<std::optional<HidAttributes>> attributes_;
};

TEST_F(TracingPlatformTest, ReportsEachStepOfADeviceSearchAndExchangeInOrder) {
  inner_.interfaces = {MouseInterface("other", 0x046D, 0x1982), MouseInterface("mouse", kVendor, 0x1982, 0x0301)};
  // The first interface fails to open, which gives an event without a handle of its own: it is 0,
  // and the first that opens gets 1.
  inner_.interfaces[0].opens = false;
  inner_.interfaces[1].location = "1-1";
  // One send and two replies serve a single exchange: status 4 makes the link read again, so two
  // kGetFeature events follow one GetFeatureReport call.
  inner_.script = {test::Send(), test::Reply(4), test::Reply(1)};
  TracingPlatform tracing = MakeTracing();
  DeviceLink link(tracing, clock_, kVendor);

  ASSERT_TRUE(link.OpenDevice(report::kProductIdApplication));
  std::vector<std::uint8_t> request(report::kBootloaderReportLength, 0);
  request[0] = report::kBootloaderReportId;
  request[1] = report::kCommandEcho;
  ASSERT_TRUE(link.SetFeatureReport(request));
  std::vector<std::uint8_t> reply(report::kBootloaderReportLength, 0);
  reply[0] = report::kBootloaderReportId;
  ASSERT_TRUE(link.GetFeatureReport(reply));  // busy once, then done after a 0 ms pause
  link.CloseDevice();

  using Kind = HidEvent::Kind;
  EXPECT_THAT(Kinds(), ElementsAre(Kind::kEnumerated, Kind::kOpenFailed, Kind::kOpened, Kind::kAttributes,
                                   Kind::kCollections, Kind::kLocation, Kind::kSetFeature, Kind::kGetFeature,
                                   Kind::kGetFeature, Kind::kClosed));
  EXPECT_THAT(events_[0].paths, ElementsAre("other", "mouse"));
  EXPECT_EQ(events_[1].path, "other");
  EXPECT_EQ(events_[1].handle, 0u);
  // Events 0 and 1 are the enumeration and the failed open; the rest concern the one open
  // interface.
  for (std::size_t i = 2; i < events_.size(); ++i) {
    EXPECT_EQ(events_[i].path, "mouse");
    EXPECT_EQ(events_[i].handle, 1u);
  }
  ASSERT_EQ(attributes_.size(), 1u);
  ASSERT_TRUE(attributes_[0].has_value());
  EXPECT_EQ(attributes_[0]->versionNumber, 0x0301);
  // What the search read, as the interface gave it.
  EXPECT_EQ(events_[4].collections, inner_.interfaces[1].collections);
  EXPECT_EQ(events_[5].location, "1-1");

  // The bytes as they went out and as they came back, each read on its own.
  EXPECT_EQ(events_[6].report, request);
  EXPECT_EQ(events_[7].report[1], report::kStatusBusy);
  EXPECT_EQ(events_[8].report[1], report::kStatusDone);
  EXPECT_EQ(events_[6].report, inner_.sent.at(0));
}

TEST_F(TracingPlatformTest, PassesResultsThroughUnchangedAndStampsTheClockTime) {
  inner_.interfaces = {MouseInterface("mouse", kVendor, 0x1981)};
  inner_.script = {test::Send(error::kCrc), test::ReadFails(error::kGenFailure)};
  TracingPlatform tracing = MakeTracing();
  std::unique_ptr<HidInterface> open = tracing.Open("mouse");
  ASSERT_NE(open, nullptr);

  // The clock moves by these sleeps, so the send is stamped 1234 ms and the read 1234 + 50 = 1284
  // ms.
  clock_.Sleep(Milliseconds(1234));
  std::vector<std::uint8_t> report(report::kBootloaderReportLength, 0);
  report[0] = report::kBootloaderReportId;
  EXPECT_EQ(open->SetFeature(report), error::kCrc);
  clock_.Sleep(Milliseconds(50));
  EXPECT_EQ(open->GetFeature(report), error::kGenFailure);

  // The three events are the open, the send and the read; the interface is still open here, so no
  // close has been recorded.
  ASSERT_EQ(events_.size(), 3u);
  EXPECT_EQ(events_[1].time, Milliseconds(1234));
  EXPECT_EQ(events_[1].result, error::kCrc);
  EXPECT_EQ(events_[2].time, Milliseconds(1284));
  EXPECT_EQ(events_[2].result, error::kGenFailure);
  EXPECT_TRUE(inner_.ScriptDone());
}

TEST_F(TracingPlatformTest, NumbersEveryOpenedInterfaceAfresh) {
  inner_.interfaces = {MouseInterface("a", kVendor, 0x1982), MouseInterface("b", kVendor, 0x1982)};
  TracingPlatform tracing = MakeTracing();
  EXPECT_EQ(tracing.Enumerate(), (std::vector<std::string>{"a", "b"}));
  {
    auto first = tracing.Open("a");
    auto second = tracing.Open("b");
    EXPECT_EQ(inner_.openNow, 2);
  }
  // Handles 1 and 2 are closed by now, yet this open gets 3: a number is not given out again.
  auto again = tracing.Open("a");
  std::vector<std::uint64_t> opened;
  for (const Recorded& event : events_) {
    if (event.kind == HidEvent::Kind::kOpened) opened.push_back(event.handle);
  }
  EXPECT_THAT(opened, ElementsAre(1u, 2u, 3u));
  again.reset();
  // Closing the traced interface closes the one beneath.
  EXPECT_EQ(inner_.openNow, 0);
}

TEST_F(TracingPlatformTest, WorksWithoutAListener) {
  inner_.interfaces = {MouseInterface("mouse", kVendor, 0x1982)};
  // With no listener the calls must still reach the inner platform, so the tracer has to test for
  // one before it raises an event.
  TracingPlatform tracing(inner_, clock_, nullptr);
  auto open = tracing.Open("mouse");
  ASSERT_NE(open, nullptr);
  EXPECT_TRUE(open->Attributes().has_value());
}

}  // namespace
}  // namespace quelvar
