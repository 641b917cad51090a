// The cost of a complete update against the simulated mouse, printed as one
// JSON object:
// - on virtual time: the CPU time one whole update takes (the image's check
//   against its recorded SHA-256, detection, bootloader entry, 205 blocks,
//   reconnection), over many repetitions, and of the image's check alone;
// - in real time: the wall time of one update against the sum of the pauses
//   its schedule asks for, the CPU time it uses and the process's peak RSS.
//
// The real-time run goes first so that the peak RSS is that of one update, not
// of the repetitions after it.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <iostream>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "build_settings.h"
#include "base/clock.h"
#include "device/device_link.h"
#include "image/embedded_resource.h"
#include "sim/scenario.h"
#include "sim/simulated_mouse.h"
#include "tests/support/pause_counting_clock.h"
#include "tests/support/status_view.h"
#include "update/updater.h"

namespace quelvar::bench {
namespace {

using Json = nlohmann::json;
using Seconds = std::chrono::duration<double>;

// Targets of the update's cost.
constexpr double kMaxWallToPauseRatio = 1.01;
constexpr double kMaxCpuPercentOfWall = 1.0;
constexpr long kMaxPeakRssKib = 8 * 1024;
constexpr double kMaxVirtualUpdateCpuMs = 20.0;

double ProcessCpuMs() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

long PeakRssKib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// One press of the button, to its end. Returns the final status text.
std::string RunUpdate(Clock& clock, const sim::MouseSettings& settings) {
  sim::SimulatedMouse mouse(clock, settings);
  DeviceLink link(mouse, clock, build::kVendorId);
  // Keeps the status, shows nothing.
  test::StatusView view;
  Updater updater(link, clock, build::kBootloaderGuard, view, [] { return VerifiedEmbeddedFirmware(); });
  updater.OnBnClickedUpdate();
  updater.WaitForAttempt();
  return view.LastStatus();
}

Json RealTimeRun(const sim::MouseSettings& settings) {
  // The schedule of the same mouse, read off virtual time.
  VirtualClock virtualClock;
  RunUpdate(virtualClock, settings);
  long long schedulePauseMs = 0;
  for (Milliseconds pause : virtualClock.Pauses()) schedulePauseMs += pause.count();

  test::PauseCountingClock clock;
  const double cpuBefore = ProcessCpuMs();
  const auto wallBefore = std::chrono::steady_clock::now();
  const std::string status = RunUpdate(clock, settings);
  const double wallMs = Seconds(std::chrono::steady_clock::now() - wallBefore).count() * 1e3;
  const double cpuMs = ProcessCpuMs() - cpuBefore;
  const long peakRss = PeakRssKib();

  const double ratio = wallMs / static_cast<double>(schedulePauseMs);
  const double cpuPercent = 100.0 * cpuMs / wallMs;
  return {
      {"final_status", status},
      {"wall_ms", wallMs},
      {"schedule_pause_ms", schedulePauseMs},
      {"requested_pause_ms", clock.Asked().count()},
      {"pauses", clock.PauseCount()},
      {"sleep_overshoot_ms", std::chrono::duration<double, std::milli>(clock.Overshoot()).count()},
      {"wall_to_pause_ratio", ratio},
      {"cpu_ms", cpuMs},
      {"cpu_percent_of_wall", cpuPercent},
      {"peak_rss_kib", peakRss},
      {"targets",
       {{"wall_to_pause_ratio_max", kMaxWallToPauseRatio},
        {"cpu_percent_of_wall_max", kMaxCpuPercentOfWall},
        {"peak_rss_kib_max", kMaxPeakRssKib}}},
      {"targets_met",
       {{"wall_to_pause_ratio", ratio <= kMaxWallToPauseRatio},
        {"cpu_percent_of_wall", cpuPercent <= kMaxCpuPercentOfWall},
        {"peak_rss", peakRss <= kMaxPeakRssKib}}},
  };
}

Json VirtualTimeRuns(const sim::MouseSettings& settings, int repetitions) {
  std::vector<double> cpuMs;
  std::string status;
  long long schedulePauseMs = 0;
  const auto wallBefore = std::chrono::steady_clock::now();
  for (int i = 0; i < repetitions; ++i) {
    VirtualClock clock;
    const double before = ProcessCpuMs();
    status = RunUpdate(clock, settings);
    cpuMs.push_back(ProcessCpuMs() - before);
    schedulePauseMs = clock.Now().count();
  }
  const double wallMs = Seconds(std::chrono::steady_clock::now() - wallBefore).count() * 1e3;
  std::vector<double> sorted = cpuMs;
  std::sort(sorted.begin(), sorted.end());
  double total = 0;
  for (double ms : cpuMs) total += ms;
  const double mean = total / static_cast<double>(repetitions);
  const double median = sorted[sorted.size() / 2];
  return {
      {"final_status", status},
      {"repetitions", repetitions},
      {"schedule_ms", schedulePauseMs},
      {"cpu_ms_per_update_mean", mean},
      {"cpu_ms_per_update_median", median},
      {"cpu_ms_per_update_min", sorted.front()},
      {"cpu_ms_per_update_max", sorted.back()},
      {"wall_ms_per_update_mean", wallMs / repetitions},
      {"target_cpu_ms_per_update_max", kMaxVirtualUpdateCpuMs},
      {"target_met", mean <= kMaxVirtualUpdateCpuMs},
  };
}

// The image's check before each attempt, alone: the CPU time of one.
Json ImageChecks(int repetitions) {
  std::vector<double> cpuMs;
  bool passed = true;
  for (int i = 0; i < repetitions; ++i) {
    const double before = ProcessCpuMs();
    passed = CheckEmbeddedFirmware().bytes.has_value() && passed;
    cpuMs.push_back(ProcessCpuMs() - before);
  }
  std::sort(cpuMs.begin(), cpuMs.end());
  return {
      {"passed", passed},
      {"repetitions", repetitions},
      {"cpu_ms_per_check_median", cpuMs[cpuMs.size() / 2]},
      {"cpu_ms_per_check_max", cpuMs.back()},
  };
}

}  // namespace
}  // namespace quelvar::bench

int main(int argc, char** argv) {
  using namespace quelvar;
  CLI::App app{"Measures a complete simulated update and prints the figures as one JSON object.",
               "quelvar-update-bench"};
  int repetitions = 200;
  bool skipRealTime = false;
  std::string scenarioPath;
  app.add_option("--repetitions", repetitions, "Updates on virtual time")->check(CLI::Range(1, 100000));
  app.add_flag("--skip-real-time", skipRealTime, "Leave out the real-time update (about half a minute)");
  app.add_option("--scenario", scenarioPath, "A scenario file instead of the default simulated mouse");
  CLI11_PARSE(app, argc, argv);

  sim::MouseSettings settings = sim::DefaultMouse(build::kVendorId, build::kBootloaderGuard);
  if (!scenarioPath.empty()) {
    sim::ScenarioResult loaded = sim::LoadScenarioFile(scenarioPath, build::kVendorId, build::kBootloaderGuard);
    if (const auto* error = std::get_if<sim::ScenarioError>(&loaded)) {
      std::cerr << "quelvar-update-bench: bad scenario: " << error->message << '\n';
      return 2;
    }
    settings = std::get<sim::Scenario>(loaded).mouse;
  }

  const std::optional<std::span<const std::uint8_t>> image = FindEmbeddedFirmware();
  bench::Json result = {
      {"benchmark", "complete simulated update"},
      {"image_bytes", image ? image->size() : 0},
      {"scenario", scenarioPath.empty() ? "default simulated mouse" : scenarioPath},
  };
  if (!skipRealTime) result["real_time"] = bench::RealTimeRun(settings);
  result["virtual_time"] = bench::VirtualTimeRuns(settings, repetitions);
  result["image_check"] = bench::ImageChecks(repetitions);
  result["peak_rss_kib_at_end"] = bench::PeakRssKib();
  std::cout << result.dump(2) << '\n';
  return 0;
}
