// A recording made as quelvar-flash --record makes it: the update runs against
// the simulated mouse through a TracingPlatform whose listener is the
// RecordingWriter. The file reads back into the very events the run traced,
// field by field, and its end.
#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "device/device_link.h"
#include "device/tracing_platform.h"
#include "recording/recording.h"
#include "recording/recording_reader.h"
#include "recording/recording_writer.h"
#include "sim/simulated_mouse.h"
#include "tests/support/event_log.h"
#include "tests/support/test_image.h"
#include "tests/support/test_mouse.h"
#include "update/updater.h"

namespace quelvar::recording {
namespace {

using test::kGuard;
using test::kVendor;

// The events of one run: what the TracingPlatform reported (as the file keeps
// it) and the file the writer made of them.
struct RecordedRun {
  std::vector<Event> traced;
  Ending ending;
  std::string path;
};

const Header kHeader{kFormat, "quelvar-flash", "1.0.3.0", std::string(64, 'c'), "simulated", {"--if-older"}};

RecordedRun RecordRun(const sim::MouseSettings& settings, const std::string& name) {
  RecordedRun run;
  run.path = (std::filesystem::path(::testing::TempDir()) / name).string();
  std::filesystem::remove(run.path);
  auto made = RecordingWriter::Create(run.path, kHeader);
  if (const auto* problem = std::get_if<std::string>(&made)) {
    ADD_FAILURE() << *problem;
    return run;
  }
  std::unique_ptr<RecordingWriter> writer = std::move(std::get<std::unique_ptr<RecordingWriter>>(made));

  VirtualClock clock;
  sim::SimulatedMouse mouse(clock, settings);
  std::mutex mutex;
  TracingPlatform tracing(mouse, clock, [&](const HidEvent& event) {
    {
      std::lock_guard lock(mutex);
      run.traced.push_back(FromTrace(event));
    }
    writer->Record(event);
  });
  DeviceLink link(tracing, clock, kVendor);
  test::RecordingView view;
  Updater updater(link, clock, kGuard, view, [] { return std::optional(test::Image205Blocks()); },
                  Updater::LaunchThread);
  updater.OnBnClickedUpdate();
  updater.WaitForAttempt();
  run.ending = {view.Result() && view.Result()->Succeeded() ? 0 : 1, view.LastStatus()};
  writer->Finish(run.ending);
  EXPECT_EQ(writer->Problem(), std::nullopt);
  return run;
}

// read against traced; opened: the paths of the interfaces the file opened so
// far, by handle (the file names an interface's path where it opens it, and
// its handle from then on).
void ExpectSameEvent(const Event& read, const Event& traced, std::map<std::uint64_t, std::string>& opened) {
  EXPECT_EQ(read.kind, traced.kind);
  EXPECT_EQ(read.time, traced.time);
  EXPECT_EQ(read.handle, traced.kind == HidEvent::Kind::kOpenFailed ? 0u : traced.handle);
  if (read.kind == HidEvent::Kind::kOpened || read.kind == HidEvent::Kind::kOpenFailed) {
    EXPECT_EQ(read.path, traced.path);
    if (read.kind == HidEvent::Kind::kOpened) opened[read.handle] = read.path;
  } else if (read.kind != HidEvent::Kind::kEnumerated) {
    EXPECT_EQ(opened[read.handle], traced.path);
  }
  EXPECT_EQ(read.paths, traced.paths);
  ASSERT_EQ(read.attributes.has_value(), traced.attributes.has_value());
  if (read.attributes) {
    EXPECT_EQ(read.attributes->vendorId, traced.attributes->vendorId);
    EXPECT_EQ(read.attributes->productId, traced.attributes->productId);
    EXPECT_EQ(read.attributes->versionNumber, traced.attributes->versionNumber);
  }
  EXPECT_EQ(read.collections, traced.collections);
  EXPECT_EQ(read.location, traced.location);
  EXPECT_EQ(read.report.length, traced.report.length);
  EXPECT_EQ(read.report.bytes, traced.report.bytes);
  EXPECT_EQ(read.report.digest, traced.report.digest);
  EXPECT_EQ(read.result, traced.result);
}

TEST(RecordingRoundTrip, AWrittenRunReadsBackIntoTheEventsItTraced) {
  struct Case {
    const char* name;
    sim::MouseSettings settings;
    bool locationsKnown;   // the location events name a place
    bool failedTransfers;  // some transfer failed
  };
  // The default machine: the mouse among decoys, updated whole. A machine
  // that cannot tell where a device is plugged in (every location null),
  // whose mouse answers a block with an error and whose reads fail once.
  sim::MouseSettings failing = sim::DefaultMouse(kVendor, kGuard);
  failing.locationsKnown = false;
  sim::Fault busy;
  busy.command = 0x06;
  busy.action = sim::Fault::Action::kStatus;
  busy.status = 4;
  busy.first = 3;
  busy.count = 2;
  sim::Fault unreadable;
  unreadable.command = 0x01;
  unreadable.action = sim::Fault::Action::kFailRead;
  unreadable.error = error::kGenFailure;
  failing.faults = {busy, unreadable};
  const Case cases[] = {
      {"the default mouse", sim::DefaultMouse(kVendor, kGuard), true, false},
      {"a busy mouse on a machine without locations", failing, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RecordedRun run = RecordRun(c.settings, "recording_round_trip.jsonl");
    EXPECT_FALSE(run.traced.empty());
    // The run holds what the case is for: each kind of event, image blocks
    // kept as digests, locations or none, failed transfers or none.
    std::set<HidEvent::Kind> kinds;
    bool digests = false, locations = false, failed = false;
    for (const Event& event : run.traced) {
      kinds.insert(event.kind);
      digests = digests || event.report.digest.has_value();
      locations = locations || event.location.has_value();
      failed = failed || event.result != error::kSuccess;
    }
    EXPECT_EQ(kinds.size(), 8u) << "every kind of event but open-failed";
    EXPECT_TRUE(digests);
    EXPECT_EQ(locations, c.locationsKnown);
    EXPECT_EQ(failed, c.failedTransfers);
    const RecordingResult loaded = LoadRecordingFile(run.path);
    if (const auto* error = std::get_if<RecordingError>(&loaded)) {
      ADD_FAILURE() << "refused: " << error->message;
      continue;
    }
    const Recording& recording = std::get<Recording>(loaded);

    EXPECT_EQ(recording.header.format, kHeader.format);
    EXPECT_EQ(recording.header.program, kHeader.program);
    EXPECT_EQ(recording.header.programVersion, kHeader.programVersion);
    EXPECT_EQ(recording.header.imageSha256, kHeader.imageSha256);
    EXPECT_EQ(recording.header.platform, kHeader.platform);
    EXPECT_EQ(recording.header.arguments, kHeader.arguments);
    EXPECT_EQ(recording.events.size(), run.traced.size());
    std::map<std::uint64_t, std::string> opened;
    for (std::size_t i = 0; i < std::min(recording.events.size(), run.traced.size()); ++i) {
      SCOPED_TRACE("event " + std::to_string(i) + ": " + Describe(run.traced[i]));
      ExpectSameEvent(recording.events[i], run.traced[i], opened);
      EXPECT_EQ(recording.events[i].line, i + 2);
    }
    EXPECT_TRUE(recording.ending.has_value());
    if (recording.ending) {
      EXPECT_EQ(recording.ending->exitStatus, run.ending.exitStatus);
      EXPECT_EQ(recording.ending->status, run.ending.status);
    }
    EXPECT_EQ(recording.lines, run.traced.size() + 2);
  }
}

}  // namespace
}  // namespace quelvar::recording
