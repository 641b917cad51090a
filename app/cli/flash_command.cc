#include "app/cli/flash_command.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <mutex>
#include <string>
#include <streambuf>
#include <string_view>
#include <thread>
#include <variant>

#include <CLI/CLI.hpp>

#include "app/cli/image_info.h"
#include "app/cli/interrupt_guard.h"
#include "app/cli/json_view.h"
#include "app/cli/mouse_list.h"
#include "app/cli/run_view.h"
#include "app/cli/trace_printer.h"
#include "app/cli/write_gate.h"
#include "build_settings.h"
#include "base/clock.h"
#include "base/standard_descriptors.h"
#include "base/visible_text.h"
#include "device/device_link.h"
#include "device/tracing_platform.h"
#include "image/embedded_resource.h"
#include "recording/recording_reader.h"
#include "recording/recording_writer.h"
#include "recording/replay_platform.h"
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
  bool ifOlder = false;
  std::optional<std::string> device;  // --device: the mouse at this location
  bool all = false;                   // --all: every mouse, one after another
  std::optional<std::string> record;  // --record: the run's HID traffic into this file
  std::optional<std::string> replay;  // --replay: the run against this recording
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
    // A signal whose handler ran only as the attempt ended (a sanitizer's
    // runtime may hold a signal until the thread it hit leaves a blocking
    // call) still gets its notice.
    if (!noticed_ && interrupts_.Count() > 0) view_.PrintNotice(InterruptNotice(interrupts_.FirstSignal()));
  }

 private:
  void Run() {
    std::unique_lock lock(mutex_);
    while (!stop_) {
      wake_.wait_for(lock, std::chrono::milliseconds(200));
      if (!noticed_ && interrupts_.Count() > 0) {
        view_.PrintNotice(InterruptNotice(interrupts_.FirstSignal()));
        noticed_ = true;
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
  bool noticed_ = false;  // the thread's until it is joined
  std::thread thread_;
};

// --list, --json, --if-older and the choice among several mice: for
// administrators and their deployment tools. Their descriptions are those of
// kOptionHelp.
void AddAdministratorOptions(CLI::App& app, Options& options) {
  CLI::Option* list = app.add_flag("--list", options.list);
  app.add_flag("--json", options.json);
  app.add_flag("--if-older", options.ifOlder);
  CLI::Option* device = app.add_option("--device", options.device)->type_name("LOCATION");
  CLI::Option* all = app.add_flag("--all", options.all);
  device->excludes(all)->excludes(list);
  all->excludes(list);
}

// Each option as --help shows it, described once: the option with its value,
// and its description broken into lines for a terminal of 80 columns, where
// "{image}" stands for the version of the firmware built in. The parser below
// defines the options without descriptions (its own help is never shown), and
// the manual page (quelvar-flash.1) describes the same options at length.
struct OptionHelp {
  std::string_view option;
  std::string_view description;
};

constexpr OptionHelp kOptionHelp[] = {
    {"-h, --help", "Print this help and exit"},
    {"--simulate [SCENARIO]",
     "Use the simulated mouse instead of the machine's HID\n"
     "devices; without SCENARIO, a mouse at version 3.01\n"
     "in application mode that comes back as 3.02"},
    {"--virtual-time",
     "With --simulate only: run every pause on virtual\n"
     "time, so the update completes at once; the times\n"
     "shown are those of the schedule"},
    {"--trace", "Print every feature-report exchange as it happens"},
    {"--record FILE",
     "Write every HID exchange of the run into FILE, a new\n"
     "file, for a support request (docs/recordings.md);\n"
     "it holds device paths, USB IDs, versions and report\n"
     "bytes, nothing else from this machine"},
    {"--replay FILE",
     "Run the update against the recording in FILE on\n"
     "virtual time instead of a mouse; exit status 2 at\n"
     "the first request that differs from the recording"},
    {"--if-older",
     "Update only a mouse whose firmware is older than\n"
     "{image}; a mouse at {image} or newer is left as it is\n"
     "and the run ends at once with status 0. A mouse in\n"
     "its bootloader is always updated"},
    {"--list",
     "List every interface of the mouse the machine (or the\n"
     "simulated mouse) shows: mode, version, location,\n"
     "path, whether this user may open it, whether it is\n"
     "up to date; sends nothing, waits for nothing. Exit\n"
     "status 0 with a mouse, 1 without"},
    {"--device LOCATION",
     "Update the mouse plugged in at LOCATION, as --list\n"
     "shows it; with more than one mouse, one of --device\n"
     "and --all is needed"},
    {"--all",
     "Update every mouse, one after another; exit status 0\n"
     "when every update succeeded"},
    {"--json",
     "One JSON object per line on standard output instead\n"
     "of text, the last one the run's result\n"
     "(docs/json-output.md)"},
    {"--version",
     "Print the program's version and its firmware image,\n"
     "and exit"},
};

// The column each description starts in.
constexpr std::size_t kDescriptionColumn = 25;

// The options of kOptionHelp in two columns, the description beside its
// option and each further line of it under the first.
std::string OptionList(std::string_view image) {
  std::string text;
  for (const OptionHelp& entry : kOptionHelp) {
    std::string line = "  " + std::string(entry.option);
    line.append(kDescriptionColumn > line.size() + 2 ? kDescriptionColumn - line.size() : 2, ' ');
    std::string_view rest = entry.description;
    while (true) {
      const std::size_t end = rest.find('\n');
      for (std::string_view piece = rest.substr(0, end); !piece.empty();) {
        const std::size_t mark = piece.find("{image}");
        line += piece.substr(0, mark);
        if (mark == std::string_view::npos) break;
        line += image;
        piece.remove_prefix(mark + std::string_view("{image}").size());
      }
      text += line + "\n";
      if (end == std::string_view::npos) break;
      rest.remove_prefix(end + 1);
      line.assign(kDescriptionColumn, ' ');
    }
  }
  return text;
}

// The help, for a terminal of 80 columns.
std::string HelpText() {
  const std::string image = FormatVersion(DecimalVersion(build::kFirmwareVersion));
  return "Usage: quelvar-flash [OPTIONS]\n"
         "\n"
         "Installs the firmware built into this program (version " + image + ") into an\n"
         "Orvalen Quelvar mouse over USB HID: one run is one press of \"Update Firmware\".\n"
         "\n"
         "Options:\n" +
         OptionList(image) +
         "\n"
         "Exit status: 0 when the update succeeded (with --if-older, also when it was\n"
         "not needed), 1 when it ended with a failure text, 2 for a usage error, a bad\n"
         "scenario or recording, a replay that parted from its recording, no way to\n"
         "reach the mouse, or output that could not be written (unless the mouse was\n"
         "written to: then the update's status stands).\n"
         "\n"
         "Signals: while quelvar-flash only looks for the mouse, Ctrl-C, SIGTERM and\n"
         "the other signals that end a program end it at once. Once the mouse has been\n"
         "asked to restart into its bootloader, they no longer cut the update short:\n"
         "it finishes first, and the exit status is the update's.\n"
         "\n"
         "Scenario files describe a simulated mouse; see docs/scenarios.md. Recordings\n"
         "are described in docs/recordings.md.\n";
}

// Standard output as the run writes it, remembering whether a write failed
// and why the first one did: an error reported at the end names the cause,
// not whatever errno holds by then.
class WatchedOutput final : public std::streambuf {
 public:
  explicit WatchedOutput(std::streambuf& inner) : inner_(inner) {}

  bool Failed() const { return failed_; }
  int FirstError() const { return firstError_; }

 protected:
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    errno = 0;
    if (traits_type::eq_int_type(inner_.sputc(traits_type::to_char_type(c)), traits_type::eof())) {
      Note();
      return traits_type::eof();
    }
    return c;
  }
  std::streamsize xsputn(const char* bytes, std::streamsize count) override {
    errno = 0;
    const std::streamsize written = inner_.sputn(bytes, count);
    if (written != count) Note();
    return written;
  }
  int sync() override {
    errno = 0;
    const int result = inner_.pubsync();
    if (result != 0) Note();
    return result;
  }

 private:
  // Writers take turns: the views write under their lock, the rest of the
  // run before the attempt's threads start or after they end.
  void Note() {
    if (failed_) return;
    failed_ = true;
    firstError_ = errno;
  }

  std::streambuf& inner_;
  bool failed_ = false;
  int firstError_ = 0;
};

// The exit status of a signal that ends the program, as a shell or Windows
// reports it.
long long SignalExitStatus(int signal) {
#if defined(_WIN32)
  (void)signal;
  return 0xC000013AL;  // STATUS_CONTROL_C_EXIT
#else
  return 128 + signal;
#endif
}

// How the command line ended the run before anything else: help asked for, or
// a usage error (reported on err already).
struct ParseEnding {
  bool help = false;
  std::string error;
};

// The command line holds the option itself: for a command line the parser
// refused, how its result is to be written.
bool Asked(int argc, const char* const* argv, std::string_view option) {
  for (int i = 1; i < argc; ++i) {
    if (argv[i] == option) return true;
  }
  return false;
}

// Fills options from the command line. Returns how the run ends when it ends
// here (help asked for, or a usage error reported on err).
std::optional<ParseEnding> ParseOptions(int argc, const char* const* argv, Options& options, Console& console) {
  // Described in kOptionHelp, which --help shows.
  CLI::App app{"", "quelvar-flash"};
  app.formatter_fn([](const CLI::App*, std::string, CLI::AppFormatMode) { return HelpText(); });
  CLI::Option* simulate = app.add_option("--simulate", options.scenario)->expected(0, 1)->type_name("[SCENARIO]");
  app.add_flag("--virtual-time", options.virtualTime)->needs(simulate);
  app.add_flag("--trace", options.trace);
  app.add_flag("--version", options.version);
  AddAdministratorOptions(app, options);
  // A replay runs as recorded: the recording's header names the options that
  // chose the mouse and what to do with it.
  CLI::Option* record = app.add_option("--record", options.record)->type_name("FILE");
  CLI::Option* replay = app.add_option("--replay", options.replay)->type_name("FILE");
  record->excludes(replay)->excludes("--list")->excludes("--all");
  replay->excludes(simulate)->excludes("--list")->excludes("--all")->excludes("--device")->excludes("--if-older")
      ->excludes("--virtual-time");
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    return ParseEnding{true, ""};
  } catch (const CLI::ParseError& e) {
    app.exit(e, console.out, console.err);
    return ParseEnding{false, e.what()};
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
    const std::string message =
        "--simulate: the scenario file name is empty; leave SCENARIO out for the default simulated mouse";
    console.err << "quelvar-flash: " << message << '\n';
    return ParseEnding{false, message};
  }
  return std::nullopt;
}

// The line of a run that found the mouse up to date (--if-older).
std::string UpToDateLine(const ListedMouse& mouse) {
  return "The mouse's firmware is up to date: version " + mouse.version + " (this program installs " +
         FormatVersion(DecimalVersion(build::kFirmwareVersion)) + "); nothing was written to it";
}

// The last line of --all: how many mice were updated, and where the others are.
std::string AllSummary(std::size_t mice, const std::vector<std::string>& failed) {
  if (mice == 0) return "No Orvalen Quelvar mouse was updated";
  std::string text = std::to_string(mice - failed.size()) + " of " + std::to_string(mice) +
                     (mice == 1 ? " mouse" : " mice") + " updated";
  if (failed.empty()) return text;
  text += "; the update failed for the mouse at ";
  for (std::size_t i = 0; i < failed.size(); ++i) text += (i == 0 ? "" : ", ") + failed[i];
  return text;
}

// The options of a run that a recording keeps, so that its replay chooses the
// same mouse and does the same with it.
std::vector<std::string> RecordedArguments(const Options& options) {
  std::vector<std::string> arguments;
  if (options.ifOlder) arguments.push_back("--if-older");
  if (options.device) {
    arguments.push_back("--device");
    arguments.push_back(*options.device);
  }
  return arguments;
}

// The recorded options (RecordedArguments) into options, or why they cannot be.
std::optional<std::string> TakeRecordedArguments(const std::vector<std::string>& arguments, Options& options) {
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    if (arguments[i] == "--if-older") {
      options.ifOlder = true;
    } else if (arguments[i] == "--device" && i + 1 < arguments.size()) {
      options.device = arguments[++i];
    } else {
      return "arguments[" + std::to_string(i) + "]: \"" + ShortVisibleText(arguments[i], 80) +
             "\" is not an option a replay runs with";
    }
  }
  return std::nullopt;
}

// The HID stack the machine's platform speaks, as a recording names it.
constexpr const char* kMachinePlatformName =
#if defined(_WIN32)
    "windows-hid";
#else
    "linux-hidraw";
#endif

std::string AbsolutePath(const std::string& path) {
  std::error_code failed;
  const std::filesystem::path absolute = std::filesystem::absolute(path, failed);
  return VisibleText(failed ? path : absolute.string());
}

std::string DefaultMouseText(const sim::MouseSettings& mouse) {
  return "in application mode at version " + FormatVersion(DecimalVersion(mouse.versionBefore)) +
         ", comes back as " + FormatVersion(DecimalVersion(mouse.versionAfter));
}

}  // namespace

int UpdateExitStatus(const std::optional<AttemptResult>& result) {
  return result && result->Succeeded() ? kExitSuccess : kExitUpdateFailed;
}

int RunFlashCommand(int argc, const char* const* argv, Console console,
                    const std::function<MachinePlatform()>& openMachine) {
  // Before anything is opened: a descriptor of the mouse's node must never
  // stand in for a closed standard output or error.
  if (!EnsureStandardDescriptorsOpen()) return kExitUsage;
  // From here on signals are held: until the first write to the mouse they
  // end the program at once, from then on the update finishes. A reader that
  // goes away makes writes fail instead of ending the program.
  InterruptGuard interrupts;
  WatchedOutput watched(*console.out.rdbuf());
  std::ostream out(&watched);
  Console run{out, console.err, console.terminal, console.columns, console.terminalColumns};

  // Every run ends here. Output that could not be written is an error, as
  // with the standard tools, unless the mouse was written to: then the
  // update's status stands and tells its outcome, and lost output is told
  // apart on err.
  auto conclude = [&](int status, bool mouseWritten) {
    out.flush();
    if (out && !watched.Failed()) return status;
    if (mouseWritten) {
      console.err << "quelvar-flash: some output was lost: standard output could not be written\n";
      return status;
    }
    console.err << "quelvar-flash: cannot write to standard output"
                << (watched.FirstError() != 0 ? std::string(": ") + std::strerror(watched.FirstError()) : "") << '\n';
    return kExitUsage;
  };

  Options options;
  if (const std::optional<ParseEnding> ended = ParseOptions(argc, argv, options, run)) {
    // The options are not known: the command line says whether the result is
    // wanted as JSON, and of which kind.
    const bool json = Asked(argc, argv, "--json");
    if (ended->help) {
      if (json) {
        json::PrintHelp(out, HelpText());
      } else {
        out << HelpText();
      }
      return conclude(kExitSuccess, false);
    }
    if (json) {
      json::PrintError(out, Asked(argc, argv, "--list") ? RunKind::kList : RunKind::kUpdate, kExitUsage,
                       ended->error);
    }
    return conclude(kExitUsage, false);
  }
  const RunKind kind = options.version ? RunKind::kOther : options.list ? RunKind::kList : RunKind::kUpdate;

  // A signal that ends the run while it looks for the mouse takes the bar off
  // the terminal and, with --json, writes the run's result.
  std::function<std::string(int)> signalResult;
  if (options.json) {
    signalResult = [kind](int signal) {
      return json::ErrorResultLine(kind, SignalExitStatus(signal),
                                   "stopped by " + SignalName(signal) +
                                       " while looking for the mouse; nothing was written to it");
    };
  }
  interrupts.SetEndingOutput(console.terminal && kind == RunKind::kUpdate && !options.json, signalResult);

  if (options.version) {
    if (options.json) {
      json::PrintVersion(out, build::kProgramVersion, build::kFirmwareVersion, FindEmbeddedFirmware());
    } else {
      out << VersionText(build::kProgramVersion, build::kFirmwareVersion, FindEmbeddedFirmware());
    }
    return conclude(kExitSuccess, false);
  }

  // A run that ends before anything ran: the message on err, and with --json
  // the result object on out.
  auto refuse = [&](const std::string& message) {
    console.err << "quelvar-flash: " << message << '\n';
    if (options.json) json::PrintError(out, kind, kExitUsage, message);
    return conclude(kExitUsage, false);
  };

  // Everything is checked before anything runs. A replay reads its recording
  // whole first, and runs with the options it names.
  std::optional<recording::Recording> replayed;
  if (options.replay) {
    recording::RecordingResult loaded = recording::LoadRecordingFile(*options.replay);
    if (const auto* error = std::get_if<recording::RecordingError>(&loaded)) {
      return refuse("bad recording: " + error->message);
    }
    replayed = std::move(std::get<recording::Recording>(loaded));
    if (std::optional<std::string> problem = TakeRecordedArguments(replayed->header.arguments, options)) {
      return refuse("bad recording: " + VisibleText(*options.replay) + ": " + *problem);
    }
  }

  std::unique_ptr<Clock> clock;
  if (options.virtualTime || replayed) {
    clock = std::make_unique<VirtualClock>();
  } else {
    clock = std::make_unique<RealClock>();
  }

  std::unique_ptr<HidPlatform> platform;
  std::unique_ptr<recording::ReplayPlatform> replay;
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
      mouseText = VisibleText(std::filesystem::path(options.scenario).filename().string());
      if (!scenario.description.empty()) mouseText += ": " + VisibleText(scenario.description);
    }
    platform = std::make_unique<sim::SimulatedMouse>(*clock, std::move(settings));
  } else if (replayed) {
    replay = std::make_unique<recording::ReplayPlatform>(*replayed);
  } else {
    MachinePlatform machine = openMachine ? openMachine() : OpenMachinePlatform(build::kVendorId);
    // No backend in this build, or no way to the mouse on this system: said
    // at once instead of after a search that cannot find it.
    if (!machine.platform || !machine.unavailable.empty()) return refuse(machine.unavailable);
    // A mouse that is there but closed to this user is not "Device not found".
    // A list shows such a mouse as one it may not open.
    if (machine.accessProblem && !options.list) {
      if (const std::optional<std::string> problem = machine.accessProblem()) return refuse(*problem);
    }
    accessProblem = std::move(machine.accessProblem);
    closedInterfaces = std::move(machine.closedInterfaces);
    platform = std::move(machine.platform);
  }

  // --record: whatever reaches the mouse's platform, and what it answers, goes
  // into the file as it happens, beneath everything else the run does.
  HidPlatform& hid = replay ? static_cast<HidPlatform&>(*replay) : *platform;
  std::unique_ptr<recording::RecordingWriter> recorder;
  std::unique_ptr<TracingPlatform> recorded;
  if (options.record) {
    const recording::Header header{recording::kFormat,
                                   "quelvar-flash",
                                   build::kProgramVersion,
                                   HexDigest(kEmbeddedFirmwareSha256),
                                   options.simulate ? "simulated" : kMachinePlatformName,
                                   RecordedArguments(options)};
    auto made = recording::RecordingWriter::Create(*options.record, header);
    if (const auto* problem = std::get_if<std::string>(&made)) return refuse("--record: " + VisibleText(*problem));
    recorder = std::move(std::get<std::unique_ptr<recording::RecordingWriter>>(made));
    recorded = std::make_unique<TracingPlatform>(hid, *clock,
                                                 [&recorder](const HidEvent& event) { recorder->Record(event); });
  }

  auto MakeView = [&]() -> std::unique_ptr<RunView> {
    if (options.json) return std::make_unique<JsonView>(out);
    return MakeConsoleRunView(out, console.err, *clock, console.terminal && !options.list, console.columns);
  };
  std::unique_ptr<RunView> view = MakeView();
  WriteGate gate(recorded ? *recorded : hid, [&interrupts] { return interrupts.Commit(); });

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
      json::PrintList(out, mice, build::kFirmwareVersion, status);
    } else if (mice.empty()) {
      out << "No Orvalen Quelvar mouse found\n";
    } else {
      for (const ListedMouse& mouse : mice) out << ListLine(mouse, build::kFirmwareVersion) << '\n';
    }
    return conclude(status, false);
  }

  if (options.simulate) {
    view->PrintMouse("Simulated mouse" + std::string(options.virtualTime ? " on virtual time" : "") + ": " + mouseText);
  }
  if (replayed) {
    const recording::Header& header = replayed->header;
    view->PrintMouse("Replay on virtual time of " + VisibleText(*options.replay) + ": recorded by " +
                     ShortVisibleText(header.program + " " + header.programVersion, 80) + " on " +
                     ShortVisibleText(header.platform, 40));
    if (header.imageSha256 != HexDigest(kEmbeddedFirmwareSha256)) {
      view->PrintNotice("quelvar-flash: the recorded run wrote another firmware image (SHA-256 " +
                        ShortVisibleText(header.imageSha256, 64) + "): the replay parts from it at its first block");
    }
  }

  // Before a run's result is written: the recording gets the run's ending,
  // and a replay is held against its recording's.
  auto settle = [&](RunEnding& ending) {
    if (recorder) {
      recorder->Finish({ending.exitStatus, view->Status()});
      if (const std::optional<std::string> problem = recorder->Problem()) {
        view->PrintNotice("quelvar-flash: " + *problem);
      } else {
        view->PrintNotice("quelvar-flash: the run was recorded to " + AbsolutePath(*options.record));
      }
    }
    if (replay) {
      if (const std::optional<std::string> difference = replay->Conclude(ending.exitStatus, view->Status())) {
        const std::string message = "the replay parted from the recording: " + ShortVisibleText(*difference, 600);
        view->PrintNotice("quelvar-flash: " + message);
        ending.exitStatus = kExitUsage;
        ending.error = message;
      }
    }
  };

  // Which mice the run updates: each an attempt, following its mouse by its
  // location; nothing stands for the first mouse the search finds. A look as
  // --list takes it, before anything is sent: it opens no mouse a second time
  // in the trace.
  const std::vector<ListedMouse> present = ListMice(gate, build::kVendorId);
  std::vector<std::optional<std::string>> targets{std::nullopt};
  if ((options.device || options.all) && !present.empty() && !Locations(present)) {
    return refuse(std::string(options.device ? "--device" : "--all") +
                  ": this system does not tell where each mouse is plugged in; connect only the mouse to update");
  }
  if (options.device) {
    targets = {*options.device};
  } else if (options.all) {
    if (const std::optional<std::vector<std::string>> locations = Locations(present); locations && !locations->empty()) {
      targets.assign(locations->begin(), locations->end());
    }
  } else if (present.size() > 1) {
    // Updating whichever comes first would be a guess about the one meant.
    const std::string message = std::to_string(present.size()) +
                                " mice found; choose one with --device LOCATION, or update each in turn with --all";
    console.err << "quelvar-flash: " << message << '\n';
    if (options.json) {
      json::PrintSeveralMice(out, present, build::kFirmwareVersion, kExitUsage, message);
    } else {
      for (const ListedMouse& mouse : present) out << ListLine(mouse, build::kFirmwareVersion) << '\n';
    }
    return conclude(kExitUsage, false);
  }

  DeviceLink link(*used, *clock, build::kVendorId);
  std::vector<RunEnding> endings;
  // --all with no mouse present runs one search, as a plain run does.
  const bool each = options.all && !present.empty();
  for (std::size_t i = 0; i < targets.size(); ++i) {
    const std::optional<std::string>& target = targets[i];
    if (each) {
      if (i > 0) view = MakeView();
      if (!options.json) out << "Mouse at " << *target << ":\n";
    }
    RunEnding ending;
    ending.location = target;
    ending.oneOfSeveral = each;
    if (options.ifOlder) {
      // A mouse seen nowhere may still come during the attempt's search.
      ending.versionChecked = true;
      const std::optional<ListedMouse> mouse = target ? MouseAt(present, *target) : MouseToUpdate(present);
      if (mouse) ending.upToDate = IsUpToDate(*mouse, build::kFirmwareVersion);
      if (mouse && *ending.upToDate) {
        view->ShowUpToDate(UpToDateLine(*mouse), mouse->version);
        settle(ending);
        view->Finish(ending);
        endings.push_back(ending);
        continue;
      }
    }

    const std::uint64_t sentBefore = gate.Sent();
    std::string imageProblem;
    {
      Updater updater(link, *clock, build::kBootloaderGuard, *view, [&imageProblem] {
        CheckedFirmware firmware = CheckEmbeddedFirmware();
        imageProblem = std::move(firmware.problem);
        return firmware.bytes;
      });
      updater.ChooseMouse(target);
      Watcher watcher(*view, interrupts, console.terminal ? console.terminalColumns : std::function<int()>{});
      updater.OnBnClickedUpdate();
      updater.WaitForAttempt();
    }

    ending.exitStatus = UpdateExitStatus(view->EndOfAttempt());
    if (!imageProblem.empty()) {
      view->PrintNotice("quelvar-flash: " + imageProblem);
      ending.error = imageProblem;
    }
    // Access can be lost half-way, when the mouse re-enumerates under a
    // product ID that no rule opens to this user.
    if (ending.exitStatus != kExitSuccess && accessProblem) {
      if (const std::optional<std::string> problem = accessProblem()) view->PrintNotice("quelvar-flash: " + *problem);
    }
    ending.changed = gate.Sent() != sentBefore;
    settle(ending);
    view->Finish(ending);
    endings.push_back(ending);
  }

  const bool anyChanged = gate.Sent() != 0;
  if (!each) return conclude(endings.front().exitStatus, anyChanged);
  std::vector<std::string> failed;
  for (const RunEnding& ending : endings) {
    if (ending.exitStatus != kExitSuccess) failed.push_back(*ending.location);
  }
  const int exitStatus = failed.empty() ? kExitSuccess : kExitUpdateFailed;
  if (options.json) {
    json::PrintAllResult(out, exitStatus, anyChanged, endings.size(), failed);
  } else {
    out << AllSummary(endings.size(), failed) << '\n';
  }
  return conclude(exitStatus, anyChanged);
}

}  // namespace quelvar::cli
