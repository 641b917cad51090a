// quelvar-gadget-mouse: the simulated mouse on a real USB bus. Run as root on a
// Linux machine with configfs, FunctionFS and USB device controllers (the
// kernel test bed uses dummy_hcd, so the host side is the same kernel): it
// presents each mouse a scenario file describes (docs/scenarios.md) as a USB
// HID device on a controller of its own, answers the host's feature reports
// from the mouse model (sim/mouse_model.h, the same one the in-memory
// simulated mouse presents) in real time and re-enumerates when the model
// restarts; a decoy of ours (our IDs and the update collection) goes on
// a further controller and stalls every feature report (presentation.h). When
// the machine cannot show what the scenario asks for it says why and exits 1
// before anything is on the bus. It runs until SIGTERM or SIGINT, then prints
// each mouse's final state and, with --image, writes the firmware image each
// mouse received: the first to FILE, mouse n to FILE.n. A mouse the bus could
// not show as the model asked (a bind configfs refused, not put right by a
// later one) makes it exit 1, naming the mouse and the error.
//
// --every-device puts every decoy on the bus too, each on a controller of its
// own, not only those that pass for a mouse of ours: the whole machine the
// scenario describes, or a refusal.
//
// --g-ffs FILE names the legacy module g_ffs.ko, which shows the first mouse
// in application mode at a version that is not binary-coded decimal (configfs
// takes none): loaded with the mouse's IDs for that binding, unloaded when it
// leaves the bus (g_ffs_gadget.h). Without it such a scenario is refused.
//
// With more than one device each log line starts with the device's name
// ("mouse 2: ...", "decoy 1: ...").
//
// Usage: quelvar-gadget-mouse SCENARIO [--image FILE] [--every-device] [--g-ffs FILE] [--configfs DIR]
//                             [--mounts DIR]
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "base/clock.h"
#include "base/visible_text.h"
#include "build_settings.h"
#include "sim/gadget/bus_devices.h"
#include "sim/gadget/configfs_gadget.h"
#include "sim/gadget/presentation.h"
#include "sim/scenario.h"

namespace {

using namespace quelvar;
using namespace quelvar::gadget;

// The bus is looked at this often, and at once after a request made the mouse leave.
constexpr auto kBusTick = std::chrono::milliseconds(5);

struct Options {
  std::string scenario;
  std::string image;
  GadgetPlace place;
  Decoys decoys = Decoys::kOurs;
};

int Usage(const char* message) {
  std::cerr << "quelvar-gadget-mouse: " << message << "\n"
            << "usage: quelvar-gadget-mouse SCENARIO [--image FILE] [--every-device] [--g-ffs FILE] [--configfs DIR]"
               " [--mounts DIR]\n";
  return 2;
}

int Fail(const std::string& message) {
  std::cerr << "quelvar-gadget-mouse: " << message << "\n";
  return 1;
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

// A device's name in the log: "mouse 1" for the scenario's first mouse,
// "mouse n + 1" for mice[n - 1]; "decoy n + 1" for decoys[n].
std::string NameOf(const BusDevice& device) {
  return (device.kind == BusDevice::Kind::kMouse ? "mouse " : "decoy ") + std::to_string(device.index + 1);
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
    std::string folder;
    if (arg == "--image") {
      if (!value(options.image)) return Usage("--image needs a file");
    } else if (arg == "--every-device") {
      options.decoys = Decoys::kEvery;
    } else if (arg == "--g-ffs") {
      if (!value(folder)) return Usage("--g-ffs needs a file");
      options.place.gFfsModule = folder;
    } else if (arg == "--configfs") {
      if (!value(folder)) return Usage("--configfs needs a folder");
      options.place.configfs = folder;
    } else if (arg == "--mounts") {
      if (!value(folder)) return Usage("--mounts needs a folder");
      options.place.mounts = folder;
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
  const sim::Scenario& scenario = std::get<sim::Scenario>(loaded);
  const sim::MouseSettings& machine = scenario.mouse;
  const auto planned =
      PlanPresentation(machine, build::kVendorId, UsbDeviceControllers(options.place.udcClass), options.decoys,
                       options.place.gFfsModule.empty() ? NonBcd::kRefused : NonBcd::kThroughGFfs);
  if (const auto* cannot = std::get_if<std::string>(&planned)) return Fail("cannot present the scenario: " + *cannot);
  const Presentation& plan = std::get<Presentation>(planned);

  // SIGTERM and SIGINT end the program; the bus loop waits for them. Blocked
  // before any thread starts, so every thread leaves them to the loop.
  sigset_t endSignals;
  sigemptyset(&endSignals);
  sigaddset(&endSignals, SIGTERM);
  sigaddset(&endSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &endSignals, nullptr);

  RealClock clock;
  Log log(clock);
  const bool several = plan.devices.size() > 1;
  std::vector<std::unique_ptr<MouseGadget>> mice;
  std::vector<std::unique_ptr<DecoyGadget>> decoys;
  for (std::size_t number = 0; number < plan.devices.size(); ++number) {
    const BusDevice& device = plan.devices[number];
    const std::string prefix = several ? NameOf(device) + ": " : "";
    auto line = [&log, prefix](const std::string& text) { log.Line(prefix + text); };
    std::string error;
    if (device.kind == BusDevice::Kind::kMouse) {
      const sim::ModelSettings& settings = device.index == 0 ? machine : machine.otherMice[device.index - 1].model;
      mice.push_back(
          std::make_unique<MouseGadget>(clock, settings, options.place, number, device.udc, device.throughGFfs, line));
      line("on " + device.udc + (device.throughGFfs ? " (through g_ffs where its version is not binary-coded decimal)"
                                                    : ""));
      error = mice.back()->Start();
    } else {
      const sim::DecoyDevice& decoy = machine.decoys[device.index];
      decoys.push_back(std::make_unique<DecoyGadget>(decoy, options.place, number, device.udc, line));
      line("on " + device.udc + ": \"" + VisibleText(decoy.name) + "\"");
      error = decoys.back()->Start();
    }
    if (!error.empty()) return Fail(NameOf(device) + ": " + error);
  }
  for (std::size_t index : plan.inMemoryOnly) {
    log.Line("decoy " + std::to_string(index + 1) + ": \"" + VisibleText(machine.decoys[index].name) +
             "\" stays in memory (the bus shows a decoy with our IDs and the update collection)");
  }
  // Every mouse that starts on the bus is bound before the line that says so.
  for (const auto& mouse : mice) mouse->Step();
  for (std::size_t i = 0; i < mice.size(); ++i) {
    if (!mice[i]->BindError().empty()) {
      return Fail("cannot present the scenario: mouse " + std::to_string(i + 1) + ": bind: " + mice[i]->BindError());
    }
  }
  log.Line("ready: " + (scenario.description.empty() ? options.scenario : scenario.description));

  for (;;) {
    for (const auto& mouse : mice) mouse->Step();
    timespec tick{0, std::chrono::duration_cast<std::chrono::nanoseconds>(kBusTick).count()};
    if (sigtimedwait(&endSignals, nullptr, &tick) > 0) break;
  }

  for (const auto& mouse : mice) mouse->Stop();
  for (const auto& decoy : decoys) decoy->Stop();
  for (std::size_t i = 0; i < mice.size(); ++i) {
    const std::vector<std::uint8_t> image = mice[i]->Model().InstalledImage();
    if (!options.image.empty()) {
      std::ofstream out(i == 0 ? options.image : options.image + "." + std::to_string(i + 1), std::ios::binary);
      out.write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
    }
    log.Line((several ? "mouse " + std::to_string(i + 1) + ": " : "") + mice[i]->Summary());
  }
  for (std::size_t i = 0; i < decoys.size(); ++i) {
    log.Line(NameOf(plan.devices[mice.size() + i]) + ": " + decoys[i]->Summary());
  }
  int status = 0;
  for (std::size_t i = 0; i < mice.size(); ++i) {
    if (mice[i]->BindError().empty()) continue;
    std::cerr << "quelvar-gadget-mouse: mouse " << i + 1 << " was not shown on the bus as the scenario asks: bind: "
              << mice[i]->BindError() << "\n";
    status = 1;
  }
  return status;
}
