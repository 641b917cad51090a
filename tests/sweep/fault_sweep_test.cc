// The update's promise under thousands of fault schedules: every seed's
// schedule (fault_schedules.h) runs through the invariants (update_promise.h).
// A seed that breaks the promise writes its scenario file beside the test and
// prints how to replay it.
#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <variant>

#include <gtest/gtest.h>

#include "build_settings.h"
#include "image/embedded_resource.h"
#include "protocol/report_layout.h"
#include "sim/scenario.h"
#include "tests/sweep/fault_schedules.h"
#include "tests/sweep/update_promise.h"

namespace quelvar::sweep {
namespace {

// The seeds the sweep tries in every run. QUELVAR_SWEEP_FIRST_SEED and
// QUELVAR_SWEEP_SCHEDULES try other ones by hand.
constexpr std::uint64_t kFirstSeed = 1;
constexpr std::uint64_t kSchedules = 10'000;
// Failures shown in full; the rest are counted.
constexpr int kFailuresShown = 5;

// A seed or a count given by hand, or why it cannot be used.
struct SweepSetting {
  std::uint64_t value = 0;
  std::string problem;  // empty: value holds
};

// value is the variable's text (nothing: unset). Unset or empty keeps
// fallback; anything else must be a whole decimal number from 1 (no sign, no
// space, nothing after it, within 64 bits): a mistyped value must fail the
// sweep, never run no schedule and pass.
SweepSetting ReadSweepSetting(const char* name, const char* value, std::uint64_t fallback) {
  if (!value || !*value) return {fallback, {}};
  const std::string_view text(value);
  std::uint64_t number = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
  if (error != std::errc{} || end != text.data() + text.size() || number == 0) {
    return {0, std::string(name) + "=\"" + std::string(text) + "\": expected a whole number from 1 to " +
                   std::to_string(std::numeric_limits<std::uint64_t>::max())};
  }
  return {number, {}};
}

Program BuildProgram() {
  const auto image = FindEmbeddedFirmware();
  if (!image) {
    ADD_FAILURE() << "the test program carries no firmware image";
    return {};
  }
  return {build::kVendorId, build::kBootloaderGuard, *image};
}

// Writes the schedule's scenario file into the current folder (the test's
// build folder under CTest); returns its path.
std::string SaveSchedule(const std::string& name, const std::string& fileName, const sim::MouseSettings& settings,
                         const std::optional<std::string>& firstStatus, const Program& program) {
  const std::filesystem::path path = std::filesystem::absolute(fileName);
  std::ofstream(path) << ScheduleFile(name, settings, firstStatus, program);
  return path.string();
}

// An attempt that runs past its longest schedule may never end: report the
// seed and stop the program.
OverrunHandler StopOnOverrun(const std::string& name, const std::string& fileName, const sim::MouseSettings& settings,
                             const Program& program) {
  return [=](const std::string& what) {
    const std::string path = SaveSchedule(name, fileName, settings, std::nullopt, program);
    std::cerr << name << " broke the update promise: " << what << "\nReplay it with: quelvar-flash --simulate "
              << path << " --virtual-time --trace\n";
    std::abort();
  };
}

TEST(FaultSweep, EveryScheduleKeepsThePromise) {
  const Program program = BuildProgram();
  ASSERT_FALSE(program.image.empty());
  const SweepSetting first =
      ReadSweepSetting("QUELVAR_SWEEP_FIRST_SEED", std::getenv("QUELVAR_SWEEP_FIRST_SEED"), kFirstSeed);
  const SweepSetting count =
      ReadSweepSetting("QUELVAR_SWEEP_SCHEDULES", std::getenv("QUELVAR_SWEEP_SCHEDULES"), kSchedules);
  ASSERT_TRUE(first.problem.empty()) << first.problem;
  ASSERT_TRUE(count.problem.empty()) << count.problem;
  const std::uint64_t firstSeed = first.value;
  const std::uint64_t schedules = count.value;
  ASSERT_LE(schedules - 1, std::numeric_limits<std::uint64_t>::max() - firstSeed)
      << schedules << " seeds from " << firstSeed << " run past the last 64-bit seed";

  std::uint64_t broken = 0;
  std::uint64_t secondAttempts = 0;
  std::uint64_t severalFaults = 0;
  Milliseconds longest{0};
  std::map<std::pair<std::uint8_t, std::string>, std::uint64_t> drawn;
  PromiseChecker checker(program);
  for (std::uint64_t seed = firstSeed; seed < firstSeed + schedules; ++seed) {
    const std::string name = "fault sweep seed " + std::to_string(seed);
    const std::string fileName = "fault-sweep-seed-" + std::to_string(seed) + ".json";
    const sim::MouseSettings settings = DrawSchedule(seed, program.vendorId, program.guard);
    for (const sim::Fault& fault : settings.faults) ++drawn[{fault.command, KindOf(fault)}];
    if (settings.faults.size() > 1) ++severalFaults;

    const PromiseResult result = checker.Check(settings, StopOnOverrun(name, fileName, settings, program));
    if (result.NeededSecondAttempt()) ++secondAttempts;
    longest = std::max(longest, result.longestAttempt);
    if (result.Held()) continue;
    if (++broken <= kFailuresShown) {
      const std::string path = SaveSchedule(name, fileName, settings, result.firstStatus, program);
      ADD_FAILURE() << FailureReport(name, result, path) << ScheduleFile(name, settings, result.firstStatus, program);
    }
  }

  const auto blocks = static_cast<std::int32_t>((program.image.size() + 1023) / 1024);
  const double secondShare = 100.0 * static_cast<double>(secondAttempts) / static_cast<double>(schedules);
  std::cout << "fault sweep: " << schedules << " schedules (seeds " << firstSeed << " to " << firstSeed + schedules - 1
            << "), " << broken << " broke the promise, " << secondAttempts << " (" << secondShare
            << " %) needed a second attempt; the longest attempt took " << longest.count()
            << " ms of virtual time (bound " << LongestAttempt(blocks).count() << " ms for " << blocks << " blocks)\n";
  ::testing::Test::RecordProperty("schedules", std::to_string(schedules));
  ::testing::Test::RecordProperty("broken", std::to_string(broken));
  ::testing::Test::RecordProperty("second_attempts", std::to_string(secondAttempts));
  EXPECT_EQ(broken, 0u);

  // The schedules cover the whole space: every command with every fault kind
  // it can take, and faults together.
  if (schedules < kSchedules) return;
  EXPECT_GT(severalFaults, 0u);
  for (std::uint8_t command : {report::kCommandEnterBootloader, report::kCommandEcho, report::kCommandStart,
                               report::kCommandBlock, report::kCommandComplete, report::kCommandPostUpdate}) {
    std::set<std::string> kinds{"fail_send", "fail_read", "status",           "busy",
                                "silent",    "short_reply", "vanish, returns", "vanish, stays away"};
    if (command == report::kCommandEcho) kinds.insert("corrupt_echo");
    if (command == report::kCommandEnterBootloader || command == report::kCommandComplete) kinds.insert("stay_away");
    for (const std::string& kind : kinds) {
      EXPECT_GT((drawn[{command, kind}]), 0u) << "no schedule with " << kind << " on command " << int{command};
    }
  }
}

TEST(FaultSweepSettings, AValueGivenByHandIsAWholeNumberFromOne) {
  struct Case {
    const char* value;
    std::uint64_t expected;  // 0: refused
  };
  const Case cases[] = {
      {nullptr, 42}, {"", 42}, {"1", 1}, {"250", 250}, {"18446744073709551615", 18446744073709551615ull},
      {"0", 0}, {"-1", 0}, {"+5", 0}, {" 5", 0}, {"5 ", 0}, {"5x", 0}, {"ten", 0}, {"1e3", 0},
      {"18446744073709551616", 0}, {"0x10", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    const SweepSetting setting = ReadSweepSetting("QUELVAR_SWEEP_SCHEDULES", c.value, 42);
    if (c.expected != 0) {
      EXPECT_EQ(setting.problem, "");
      EXPECT_EQ(setting.value, c.expected);
    } else {
      EXPECT_EQ(setting.problem, "QUELVAR_SWEEP_SCHEDULES=\"" + std::string(c.value) +
                                     "\": expected a whole number from 1 to 18446744073709551615");
    }
  }
}

// The example scenarios and whatever the fuzz target found (its regression
// files), brought into the range the promise covers.
TEST(FaultSweep, ExampleScenariosAndFuzzFindsKeepThePromise) {
  const Program program = BuildProgram();
  ASSERT_FALSE(program.image.empty());
  int files = 0;
  PromiseChecker checker(program);
  for (const char* folder : {QUELVAR_SCENARIO_DIR, QUELVAR_FUZZ_CORPUS_DIR}) {
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
      if (!entry.is_regular_file()) continue;
      const std::string path = entry.path().string();
      SCOPED_TRACE(path);
      sim::ScenarioResult loaded = sim::LoadScenarioFile(path, program.vendorId, program.guard);
      if (std::holds_alternative<sim::ScenarioError>(loaded)) continue;  // the fuzz target skips these too
      ++files;
      const sim::MouseSettings settings = ConfineToReachableMouse(std::get<sim::Scenario>(loaded).mouse, program);
      const std::string fileName = "fault-sweep-" + entry.path().stem().string() + ".json";
      const PromiseResult result = checker.Check(settings, StopOnOverrun(path, fileName, settings, program));
      EXPECT_TRUE(result.Held()) << FailureReport(path, result, fileName)
                                 << ScheduleFile(path, settings, result.firstStatus, program);
    }
  }
  EXPECT_GT(files, 0);
}

}  // namespace
}  // namespace quelvar::sweep
