// quelvar-gadget-mouse: the simulated mouse on a real USB bus. Run as root on a
// Linux machine with configfs, FunctionFS and a USB device controller (the
// kernel test bed uses dummy_hcd, so the host side is the same kernel): it
// presents the mouse a scenario file describes (docs/scenarios.md) as a USB HID
// device, answers the host's feature reports from the mouse model
// (sim/mouse_model.h, the same one the in-memory simulated mouse presents) in
// real time and re-enumerates when the model restarts. It runs until SIGTERM or
// SIGINT, then prints the mouse's final state and, with --image, writes the
// firmware image it received.
//
// Usage: quelvar-gadget-mouse SCENARIO [--image FILE] [--configfs DIR] [--mounts DIR]
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <mutex>
#include <string>
#include <variant>

#include "base/clock.h"
#include "build_settings.h"
#include "sim/gadget/configfs_gadget.h"
#include "sim/gadget/function_fs.h"
#include "sim/gadget/mouse_on_bus.h"
#include "sim/gadget/request_handler.h"
#include "sim/scenario.h"

namespace {

using namespace quelvar;
using namespace quelvar::gadget;

// The bus is looked at this often, and at once after a request made the mouse leave.
constexpr auto kBusTick = std::chrono::milliseconds(5);
// The longest the answer to a restarting request keeps the old enumeration on the bus.
constexpr auto kLongestHold = std::chrono::seconds(3);

struct Options {
  std::string scenario;
  std::string image;
  std::string configfs = "/sys/kernel/config";
  std::string mounts = "/dev/quelvar-ffs";
};

int Usage(const char* message) {
  std::cerr << "quelvar-gadget-mouse: " << message << "\n"
            << "usage: quelvar-gadget-mouse SCENARIO [--image FILE] [--configfs DIR] [--mounts DIR]\n";
  return 2;
}

class Log {
 public:
  explicit Log(const Clock& clock) : clock_(clock) {}
  void Line(const std::string& text) {
    std::lock_guard lock(mutex_);
    std::fprintf(stdout, "gadget %8.3f s  %s\n", static_cast<double>(clock_.Now().count()) / 1000.0, text.c_str());
    std::fflush(stdout);
  }

 private:
  const Clock& clock_;
  std::mutex mutex_;
};

std::string Describe(const BusState& state) {
  if (!state.present) return "off the bus";
  char text[96];
  std::snprintf(text, sizeof text, "on the bus as %04x:%04x bcdDevice %04x (%s, enumeration %d)", state.vendorId,
                state.productId, state.bcdDevice, state.face == Face::kApplication ? "application" : "bootloader",
                state.generation);
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&](std::string& into) {
      if (i + 1 >= argc) return false;
      into = argv[++i];
      return true;
    };
    if (arg == "--image") {
      if (!value(options.image)) return Usage("--image needs a file");
    } else if (arg == "--configfs") {
      if (!value(options.configfs)) return Usage("--configfs needs a folder");
    } else if (arg == "--mounts") {
      if (!value(options.mounts)) return Usage("--mounts needs a folder");
    } else if (options.scenario.empty() && !arg.empty() && arg[0] != '-') {
      options.scenario = arg;
    } else {
      return Usage(("unknown argument " + arg).c_str());
    }
  }
  if (options.scenario.empty()) return Usage("no scenario file");

  const sim::ScenarioResult loaded = sim::LoadScenarioFile(options.scenario, build::kVendorId, build::kBootloaderGuard);
  if (const auto* bad = std::get_if<sim::ScenarioError>(&loaded)) {
    std::cerr << "quelvar-gadget-mouse: bad scenario: " << bad->message << "\n";
    return 2;
  }
  // The gadget is the mouse alone: the scenario's decoys belong to the in-memory machine.
  const sim::Scenario& scenario = std::get<sim::Scenario>(loaded);

  // SIGTERM and SIGINT end the program; the bus loop waits for them.
  sigset_t endSignals;
  sigemptyset(&endSignals);
  sigaddset(&endSignals, SIGTERM);
  sigaddset(&endSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &endSignals, nullptr);

  RealClock clock;
  Log log(clock);
  sim::MouseModel mouse(clock, scenario.mouse);
  auto line = [&log](const std::string& text) { log.Line(text); };
  ModelOnBus onBus(mouse, line);
  RequestHandler handler(onBus);

  ConfigfsGadget gadget(options.configfs, options.mounts);
  if (std::string error = gadget.Create(); !error.empty()) {
    std::cerr << "quelvar-gadget-mouse: " << error << "\n";
    return 1;
  }
  std::atomic<bool> left{false};
  auto leave = [&left] { left = true; };
  FunctionFsEndpoint0 application(gadget.MountOf(Face::kApplication), Face::kApplication, handler, leave, line);
  FunctionFsEndpoint0 bootloader(gadget.MountOf(Face::kBootloader), Face::kBootloader, handler, leave, line);
  for (FunctionFsEndpoint0* ep0 : {&application, &bootloader}) {
    if (std::string error = ep0->Start(); !error.empty()) {
      std::cerr << "quelvar-gadget-mouse: " << error << "\n";
      return 1;
    }
  }
  log.Line("ready: " + (scenario.description.empty() ? options.scenario : scenario.description));

  BusState shown;  // what the wire shows
  std::chrono::steady_clock::time_point holdSince{};
  bool holding = false;
  std::string bindError;
  for (;;) {
    BusState now = onBus.Bus();
    if (left.exchange(false)) now.present = false, now.generation = -1;
    if (now != shown) {
      // The answer to the request that restarted the mouse is read first.
      const bool hold = shown.present && handler.HoldsBus();
      if (hold && !holding) holdSince = std::chrono::steady_clock::now();
      holding = hold;
      if (!hold || std::chrono::steady_clock::now() - holdSince > kLongestHold) {
        holding = false;
        if (shown.present) {
          if (std::string error = gadget.Unbind(); !error.empty()) log.Line("unbind: " + error);
        }
        if (now.present) {
          handler.Bound(now);
          if (std::string error = gadget.Bind(now); !error.empty()) {
            // Tried again at the next look; said once.
            if (error != bindError) log.Line("bind: " + error);
            bindError = error;
            now = BusState{};
          } else {
            bindError.clear();
          }
        } else {
          handler.Bound(BusState{});
        }
        if (now.present || shown.present) log.Line(Describe(now));
        shown = now;
      }
    }
    timespec tick{0, std::chrono::duration_cast<std::chrono::nanoseconds>(kBusTick).count()};
    if (sigtimedwait(&endSignals, nullptr, &tick) > 0) break;
  }

  gadget.Unbind();
  const std::vector<std::uint8_t> image = mouse.InstalledImage();
  if (!options.image.empty()) {
    std::ofstream out(options.image, std::ios::binary);
    out.write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
  }
  char summary[160];
  std::snprintf(summary, sizeof summary, "final: mode %s, version 0x%04x, post-update commands %d, image %zu bytes",
                sim::ToString(mouse.Mode()), mouse.FirmwareVersion(), mouse.PostUpdateCommands(), image.size());
  log.Line(summary);
  return 0;
}
