#include "app/cli/flash_command.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <variant>

#include <CLI/CLI.hpp>

#include "app/cli/image_info.h"
#include "app/cli/interrupt_guard.h"
#include "app/cli/json_view.h"
#include "app/cli/machine_platform.h"
#include "app/cli/mouse_list.h"
#include "app/cli/run_view.h"
#include "app/cli/trace_printer.h"
#include "app/cli/write_gate.h"
#include "build_settings.h"
#include "base/clock.h"
#include "device/device_link.h"
#include "device/tracing_platform.h"
#include "image/embedded_resource.h"
#include "sim/scenario.h"
#include "sim/simulated_mouse.h"
#include "update/updater.h"

namespace quelvar::cli {
namespace {

struct Options {
  bool simulate = false;
  std::string scenario;  // empty: the default simulated mouse
  bool virtualTime = false;
  bool trace = false;
  bool version = false;
  bool list = false;
  bool json = false;
};

// A mouse cut off mid-update would be left in its bootloader.
std::string InterruptNotice(int signal) {
  return SignalName(signal) + ": the update will finish first; quelvar-flash ends when it is done.";
}

// While the attempt runs: redraws the progress bar so its elapsed time moves
// during long waits, fits it to the terminal when that is resized, and answers
// the first signal. A display refresh on the wall clock, not a pause of the
// update.
class Watcher {
 public:
  Watcher(RunView& view, const InterruptGuard& interrupts, std::function<int()> columns)
      : view_(view), interrupts_(interrupts), columns_(std::move(columns)), thread_([this] { Run(); }) {}
  ~Watcher() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    wake_.notify_one();
    thread_.join();
  }

 private:
  void Run() {
    bool noticed = false;
    std::unique_lock lock(mutex_);
    while (!stop_) {
      wake_.wait_for(lock, std::chrono::milliseconds(200));
      if (!noticed && interrupts_.Count() > 0) {
        view_.PrintNotice(InterruptNotice(interrupts_.FirstSignal()));
        noticed = true;
      }
      if (columns_) view_.SetColumns(columns_());
      view_.Tick();
    }
  }

  RunView& view_;
  const InterruptGuard& interrupts_;
  const std::function<int()> columns_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::thread thread_;
};

// --list and --json: for administrators and their deployment tools.
void AddAdministratorOptions(CLI::App& app, Options& options) {
  app.add_flag("--list", options.list,
               "List every interface of the mouse the machine (or the simulated mouse) shows, with its mode, version, "
               "path and whether this user may open it; sends nothing and waits for nothing. Exit status 0 when a "
               "mouse is there, 1 when none is");
  app.add_flag("--json", options.json,
               "Print one JSON object per line on standard output instead of text (docs/json-output.md)");
}

// The help, laid out by hand for a terminal of 80 columns.
constexpr const char* kHelpText =
    "Usage: quelvar-flash [OPTIONS]\n"
    "\n"
    "Installs the firmware built into this program into an Orvalen Quelvar mouse\n"
    "over USB HID: one run is one press of \"Update Firmware\".\n"
    "\n"
    "Options:\n"
    "  -h, --help             Print this help and exit\n"
    "  --simulate [SCENARIO]  Use the simulated mouse instead of the machine's HID\n"
    "                         devices; without SCENARIO, a mouse at version 3.01\n"
    "                         in application mode that comes back as 3.02\n"
    "  --virtual-time         With --simulate only: run every pause on virtual\n"
    "                         time, so the update completes at once; the times\n"
    "                         shown are those of the schedule\n"
    "  --trace                Print every feature-report exchange as it happens\n"
    "  --list                 List every interface of the mouse the machine (or the\n"
    "                         simulated mouse) shows: mode, version, path, whether\n"
    "                         this user may open it; sends nothing, waits for\n"
    "                         nothing. Exit status 0 with a mouse, 1 without\n"
    "  --json                 One JSON object per line on standard output instead\n"
    "                         of text (docs/json-output.md)\n"
    "  --version              Print the program's version and its firmware image,\n"
    "                         and exit\n"
    "\n"
    "Exit status: 0 when the update succeeded, 1 when it ended with a failure\n"
    "text, 2 for a usage error, a bad scenario, no way to reach the mouse, or help\n"
    "or version text that could not be written (nothing runs then).\n"
    "\n"
    "Signals: while quelvar-flash only looks for the mouse, Ctrl-C, SIGTERM and\n"
    "the other signals that end a program end it at once. Once the mouse has been\n"
    "asked to restart into its bootloader, they no longer cut the update short:\n"
    "it finishes first, and the exit status is the update's.\n"
    "\n"
    "Scenario files describe a simulated mouse; see docs/scenarios.md.\n";

// Output of ours that must not be lost silently (help, version): written and
// flushed, or a message on err and a non-zero status.
int FinishOutput(Console& console, int status) {
  console.out.flush();
  const int error = errno;
  if (console.out) return status;
  console.err << "quelvar-flash: cannot write to standard output: " << std::strerror(error) << '\n';
  return kExitUsage;
}

// Fills options from the command line. Returns an exit status when the run
// ends here (help shown, or a usage error reported).
std::optional<int> ParseOptions(int argc, const char* const* argv, Options& options, Console& console) {
  CLI::App app{
      "Installs the firmware built into this program into an Orvalen Quelvar mouse over USB HID: one run is one "
      "press of \"Update Firmware\".",
      "quelvar-flash"};
  app.formatter_fn([](const CLI::App*, std::string, CLI::AppFormatMode) { return std::string(kHelpText); });
  CLI::Option* simulate =
      app.add_option("--simulate", options.scenario,
                     "Use the simulated mouse instead of the machine's HID devices; without SCENARIO a mouse at "
                     "version 3.01 in application mode that comes back as 3.02")
          ->expected(0, 1)
          ->type_name("[SCENARIO]");
  app.add_flag("--virtual-time", options.virtualTime, "With --simulate only: run every pause on virtual time")
      ->needs(simulate);
  app.add_flag("--trace", options.trace, "Print every feature-report exchange as it happens");
  app.add_flag("--version", options.version, "Print the program's version and its firmware image, and exit");
  AddAdministratorOptions(app, options);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    const int code = app.exit(e, console.out, console.err);
    return code == 0 ? FinishOutput(console, kExitSuccess) : kExitUsage;
  }
  options.simulate = simulate->count() > 0;
  // "--simulate ''" names no file; it is not the default mouse. The parser
  // tells no value from an empty one, the command line does.
  bool emptyName = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    emptyName |= arg == "--simulate=" || (arg == "--simulate" && i + 1 < argc && argv[i + 1][0] == '\0');
  }
  if (options.simulate && options.scenario.empty() && emptyName) {
    console.err << "quelvar-flash: --simulate: the scenario file name is empty; leave SCENARIO out for the "
                   "default simulated mouse\n";
    return kExitUsage;
  }
  return std::nullopt;
}

std::string DefaultMouseText(const sim::MouseSettings& mouse) {
  return "in application mode at version " + FormatVersion(DecimalVersion(mouse.versionBefore)) +
         ", comes back as " + FormatVersion(DecimalVersion(mouse.versionAfter));
}

}  // namespace

int RunFlashCommand(int argc, const char* const* argv, Console console,
                    const std::function<MachinePlatform()>& openMachine) {
  Options options;
  if (const std::optional<int> done = ParseOptions(argc, argv, options, console)) return *done;

  if (options.version) {
    if (options.json) {
      json::PrintVersion(console.out, build::kProgramVersion, FindEmbeddedFirmware());
    } else {
      console.out << VersionText(build::kProgramVersion, FindEmbeddedFirmware());
    }
    return FinishOutput(console, kExitSuccess);
  }

  // A run that ends before anything ran: the message on err, and with --json
  // the result object on out.
  auto refuse = [&](const std::string& message) {
    console.err << "quelvar-flash: " << message << '\n';
    if (options.json) json::PrintError(console.out, kExitUsage, message);
    return kExitUsage;
  };

  // Everything is checked before anything runs.
  std::unique_ptr<Clock> clock;
  if (options.virtualTime) {
    clock = std::make_unique<VirtualClock>();
  } else {
    clock = std::make_unique<RealClock>();
  }

  std::unique_ptr<HidPlatform> platform;
  std::function<std::optional<std::string>()> accessProblem;
  std::function<std::vector<ClosedInterface>()> closedInterfaces;
  std::string mouseText;
  if (options.simulate) {
    sim::MouseSettings settings = sim::DefaultMouse(build::kVendorId, build::kBootloaderGuard);
    if (options.scenario.empty()) {
      mouseText = DefaultMouseText(settings);
    } else {
      sim::ScenarioResult loaded = sim::LoadScenarioFile(options.scenario, build::kVendorId, build::kBootloaderGuard);
      if (const auto* error = std::get_if<sim::ScenarioError>(&loaded)) return refuse("bad scenario: " + error->message);
      const sim::Scenario& scenario = std::get<sim::Scenario>(loaded);
      settings = scenario.mouse;
      // The file's text reaches the terminal with its control characters shown.
      mouseText = sim::VisibleText(std::filesystem::path(options.scenario).filename().string());
      if (!scenario.description.empty()) mouseText += ": " + sim::VisibleText(scenario.description);
    }
    platform = std::make_unique<sim::SimulatedMouse>(*clock, std::move(settings));
  } else {
    MachinePlatform machine = openMachine();
    if (!machine.platform) return refuse(machine.unavailable);
    // A mouse that is there but closed to this user is not "Device not found".
    // A list shows such a mouse as one it may not open.
    if (machine.accessProblem && !options.list) {
      if (const std::optional<std::string> problem = machine.accessProblem()) return refuse(*problem);
    }
    accessProblem = std::move(machine.accessProblem);
    closedInterfaces = std::move(machine.closedInterfaces);
    platform = std::move(machine.platform);
  }

  std::unique_ptr<RunView> view;
  if (options.json) {
    view = std::make_unique<JsonView>(console.out);
  } else {
    view = MakeConsoleRunView(console.out, console.err, *clock, console.terminal && !options.list, console.columns);
  }
  // From here on, signals are held: until the first write to the mouse they
  // end the program at once, from then on the update finishes.
  InterruptGuard interrupts(console.terminal);
  WriteGate gate(*platform, [&interrupts] { return interrupts.Commit(); });

  TracePrinter tracePrinter(build::kVendorId);
  std::unique_ptr<TracingPlatform> tracing;
  HidPlatform* used = &gate;
  if (options.trace) {
    tracing = std::make_unique<TracingPlatform>(gate, *clock, [&view, &tracePrinter](const HidEvent& event) {
      if (std::optional<std::string> line = tracePrinter.Format(event)) view->PrintTrace(*line);
    });
    used = tracing.get();
  }

  if (options.list) {
    const std::vector<ListedMouse> mice =
        ListMice(*used, build::kVendorId, closedInterfaces ? closedInterfaces() : std::vector<ClosedInterface>{});
    const int status = mice.empty() ? kExitUpdateFailed : kExitSuccess;
    if (options.json) {
      json::PrintList(console.out, mice, status);
    } else if (mice.empty()) {
      console.out << "No Orvalen Quelvar mouse found\n";
    } else {
      for (const ListedMouse& mouse : mice) console.out << ListLine(mouse) << '\n';
    }
    return status;
  }

  if (options.simulate) {
    view->PrintMouse("Simulated mouse" + std::string(options.virtualTime ? " on virtual time" : "") + ": " + mouseText);
  }

  DeviceLink link(*used, *clock, build::kVendorId);
  {
    Updater updater(link, *clock, build::kBootloaderGuard, *view, [] { return FindEmbeddedFirmware(); });
    Watcher watcher(*view, interrupts, console.terminal ? console.terminalColumns : std::function<int()>{});
    updater.OnBnClickedUpdate();
    updater.WaitForAttempt();
  }

  const bool succeeded = view->Status().starts_with(status::kSuccessPrefix);
  // Access can be lost half-way, when the mouse re-enumerates under a product
  // ID that no rule opens to this user.
  if (!succeeded && accessProblem) {
    if (const std::optional<std::string> problem = accessProblem()) view->PrintNotice("quelvar-flash: " + *problem);
  }
  const int exitStatus = succeeded ? kExitSuccess : kExitUpdateFailed;
  view->Finish(exitStatus);
  // The exit status tells the update's outcome; lost output is told apart.
  console.out.flush();
  if (!console.out) console.err << "quelvar-flash: some output was lost: standard output could not be written\n";
  return exitStatus;
}

}  // namespace quelvar::cli
