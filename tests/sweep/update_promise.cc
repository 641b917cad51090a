#include "tests/sweep/update_promise.h"

#include <algorithm>
#include <thread>
#include <utility>

#include "device/device_link.h"
#include "protocol/report_layout.h"
#include "sim/scenario.h"
#include "sim/scenario_writer.h"
#include "tests/support/status_view.h"
#include "update/updater.h"

namespace quelvar::sweep {
namespace {

using sim::MouseMode;

// ---- The longest waits ------------------------------------------------------
//
// Taken from the schedule the flows follow, step by step; LongestAttempt adds
// them up.

// Device link: a send that fails with a transient error is retried three
// times, 50 ms after each failed retry. A reply that says busy is read ten more
// times, 100 ms x poll (poll 0 to 9) after each busy answer; a failed first
// read is retried like a send, and is shorter.
constexpr Milliseconds kLongestSend{3 * 50};
constexpr Milliseconds kLongestRead{100 * (0 + 1 + 2 + 3 + 4 + 5 + 6 + 7 + 8 + 9)};

// One command: its send, its own pause, the read of its reply.
constexpr Milliseconds Command(Milliseconds pause) { return kLongestSend + pause + kLongestRead; }

// The sum of f(k) for k from first to last.
template <typename F>
constexpr Milliseconds Sum(int first, int last, F f) {
  Milliseconds total{0};
  for (int k = first; k <= last; ++k) total += f(k);
  return total;
}

constexpr Milliseconds ms(long long n) { return Milliseconds{n}; }

// Detection: three application tries with 500 ms x k after the k-th, then
// eleven alternating tries with 300 ms x n after each (n = 10 down to 0).
constexpr Milliseconds kDetection =
    Sum(1, 3, [](int k) { return ms(500) * k; }) + Sum(0, 10, [](int n) { return ms(300) * n; });

// Bootloader entry: four requests pausing 20 ms x k each, 100 ms x k after a
// failed one; ten polls for the bootloader, 300 ms x n after each; 1 s to
// settle; two rounds of five echoes (20 ms pause) with 100 ms x k after the
// k-th failure (k = 0 to 4); 1 s before flashing.
constexpr Milliseconds kBootloaderEntry =
    Sum(1, 4, [](int k) { return Command(ms(20) * k) + ms(100) * k; }) +
    Sum(0, 9, [](int n) { return ms(300) * n; }) + ms(1000) +
    2 * Sum(0, 4, [](int k) { return Command(ms(20)) + ms(100) * k; }) + ms(1000);

// Flashing, before and after the blocks: five start requests (500 ms pause)
// with 300 ms x k after the k-th failure, 300 ms after the start; 200 ms and
// the complete command (150 ms pause); eleven tries to reconnect with 500 ms x k
// after the k-th of the last ten; the post-update command (1080 ms pause).
constexpr Milliseconds kFlashingFrame =
    Sum(1, 5, [](int k) { return Command(ms(500)) + ms(300) * k; }) + ms(300) + ms(200) + Command(ms(150)) +
    Sum(1, 10, [](int k) { return ms(500) * k; }) + Command(ms(1080));

// Each block: five tries (30 ms pause) with 70 ms after each failure, and
// 70 ms after the block.
constexpr Milliseconds kLongestBlock = 5 * (Command(ms(30)) + ms(70)) + ms(70);

// ---- Running attempts -------------------------------------------------------

// Virtual time that calls a handler once when it passes a deadline.
class SweepClock final : public Clock {
 public:
  void Sleep(Milliseconds duration) override {
    std::function<void()> overrun;
    {
      std::lock_guard lock(mutex_);
      now_ += duration;
      if (deadline_ && now_ > *deadline_ && onOverrun_) overrun = std::exchange(onOverrun_, nullptr);
    }
    if (overrun) overrun();
  }
  Milliseconds Now() const override {
    std::lock_guard lock(mutex_);
    return now_;
  }
  void Arm(Milliseconds deadline, std::function<void()> onOverrun) {
    std::lock_guard lock(mutex_);
    deadline_ = deadline;
    onOverrun_ = std::move(onOverrun);
  }
  void Disarm() {
    std::lock_guard lock(mutex_);
    deadline_.reset();
    onOverrun_ = nullptr;
  }
  void Reset() {
    std::lock_guard lock(mutex_);
    now_ = Milliseconds{0};
  }

 private:
  mutable std::mutex mutex_;
  Milliseconds now_{0};
  std::optional<Milliseconds> deadline_;
  std::function<void()> onOverrun_;
};

// The longest a restart may take for the flows to wait it out, and for the
// next attempt's detection to find a mouse that is still restarting when it
// begins: detection tries the application's product ID last at 19.2 s and the
// bootloader's at 19.5 s. The flow itself waits 13.5 s for the bootloader and
// 27.5 s for the application; a mouse that takes more than 19.2 s to come back
// after an answered complete command whose answer was lost is not found by a
// press made at once (the press after it finds it).
constexpr Milliseconds kReachableBootloaderDelay{10'000};
constexpr Milliseconds kReachableApplicationDelay{19'000};
constexpr Milliseconds kReachableReturn{15'000};
constexpr Milliseconds kReachableAppearance{15'000};

// Runs the flow on the thread that clicked, before the click returns.
std::thread RunInPlace(std::function<void()> body) {
  body();
  return std::thread();
}

// The machine's HID devices: whichever simulated mouse is plugged in now.
class Socket final : public HidPlatform {
 public:
  void Plug(sim::SimulatedMouse* mouse) { mouse_ = mouse; }
  std::vector<std::string> Enumerate() override { return mouse_ ? mouse_->Enumerate() : std::vector<std::string>{}; }
  std::unique_ptr<HidInterface> Open(const std::string& path) override {
    return mouse_ ? mouse_->Open(path) : nullptr;
  }

 private:
  sim::SimulatedMouse* mouse_ = nullptr;
};

std::string Quoted(const std::string& text) { return "\"" + text + "\""; }

}  // namespace

// One program for all schedules, as a user who updates one mouse after
// another with the same window: the updater keeps nothing from one attempt to
// the next but its block buffer, which every click loads again.
class PromiseChecker::Machine {
 public:
  explicit Machine(const Program& program)
      : program_(program),
        link_(socket_, clock_, program.vendorId),
        updater_(link_, clock_, program.guard, view_, [image = program.image] { return std::optional(image); },
                 RunInPlace) {}

  // A new mouse on the bus, time starting again from zero.
  sim::SimulatedMouse& Plug(const sim::MouseSettings& settings) {
    socket_.Plug(nullptr);
    clock_.Reset();
    mouse_ = std::make_unique<sim::SimulatedMouse>(clock_, settings);
    socket_.Plug(mouse_.get());
    return *mouse_;
  }

  AttemptEnd Click(const std::function<void(const std::string&)>& onOverrun) {
    view_.Forget();
    const Milliseconds start = clock_.Now();
    const Milliseconds bound = LongestAttempt(BlockCount());
    clock_.Arm(start + bound, [&] {
      onOverrun("the attempt is still running after " + std::to_string(bound.count()) +
                " ms of virtual time, its longest possible schedule");
    });
    updater_.OnBnClickedUpdate();
    updater_.WaitForAttempt();
    clock_.Disarm();
    AttemptEnd end;
    end.status = view_.LastStatus();
    end.took = clock_.Now() - start;
    end.attemptRunning = updater_.IsAttemptRunning();
    end.deviceOpen = link_.IsOpen();
    end.openHandles = mouse_->OpenHandles();
    end.buttonEnabled = view_.Button();
    end.result = view_.Result();
    end.endings = view_.Endings();
    return end;
  }

  // The mouse after a success, once it is on the bus: a mouse that dropped
  // off right after (the post-update command's answer does not count) is
  // waited for, or plugged back in if it stays away.
  MouseEnd SettledMouse(std::size_t index) {
    sim::MouseModel& mouse = mouse_->Mouse(index);
    if (mouse.Mode() == MouseMode::kRestarting) clock_.Sleep(Milliseconds{600'000});
    if (mouse.Mode() == MouseMode::kAbsent) mouse.Replug();
    return {mouse.Mode(), mouse.FirmwareVersion(), mouse.InstalledImage()};
  }

  // The next attempts update the mouse at location, or the first one found.
  void Choose(const std::string& location) { updater_.ChooseMouse(location); }
  void ChooseFirstFound() { updater_.ChooseMouse(std::nullopt); }

  std::int32_t BlockCount() const {
    return static_cast<std::int32_t>((program_.image.size() + kBlockSize - 1) / kBlockSize);
  }

  const Program& TheProgram() const { return program_; }

 private:
  const Program program_;
  SweepClock clock_;
  test::StatusView view_;
  Socket socket_;
  std::unique_ptr<sim::SimulatedMouse> mouse_;
  DeviceLink link_;
  Updater updater_;
};

Milliseconds LongestAttempt(std::int32_t blockCount) {
  return kDetection + kBootloaderEntry + kFlashingFrame + kLongestBlock * blockCount;
}

std::vector<std::string> CheckAttemptEnd(const AttemptEnd& end, Milliseconds bound) {
  std::vector<std::string> broken;
  if (end.took > bound) {
    broken.push_back("the attempt took " + std::to_string(end.took.count()) + " ms of virtual time, more than the " +
                     std::to_string(bound.count()) + " ms of its longest possible schedule");
  }
  if (end.attemptRunning) broken.push_back("busy is still set after the attempt ended");
  if (end.deviceOpen || end.openHandles != 0) {
    broken.push_back("the device was left open (" + std::to_string(end.openHandles) + " interface(s) of the mouse open)");
  }
  if (end.buttonEnabled != true) broken.push_back("the button is not enabled after the attempt");
  if (end.endings != 1) {
    broken.push_back("the view was handed " + std::to_string(end.endings) + " ends of the attempt, not one");
  }
  if (!end.result) return broken;
  const AttemptResult& result = *end.result;
  if (result.Succeeded() != result.versionAfter.has_value()) {
    broken.push_back(result.Succeeded() ? "a success that names no new version"
                                        : "the failure " + std::string(OutcomeName(result.outcome)) +
                                              " names a new version");
  }
  const std::string text = StatusText(result);
  if (end.status != text) {
    broken.push_back("the attempt ended with " + Quoted(end.status) + ", not the text of its end " +
                     OutcomeName(result.outcome) + " (" + Quoted(text) + ")");
  }
  return broken;
}

std::vector<std::string> CheckSuccessClaim(const AttemptResult& result, const MouseEnd& mouse,
                                           std::uint16_t versionAfter, std::span<const std::uint8_t> image) {
  std::vector<std::string> broken;
  if (!result.Succeeded()) return broken;
  if (mouse.mode != MouseMode::kApplication) {
    broken.push_back("success shown for a mouse in " + std::string(sim::ToString(mouse.mode)) + " mode");
  }
  if (mouse.version != versionAfter) {
    broken.push_back("success shown for a mouse at version " + FormatVersion(DecimalVersion(mouse.version)) +
                     ", not the new " + FormatVersion(DecimalVersion(versionAfter)));
  }
  const std::uint16_t now = DecimalVersion(versionAfter);
  if (result.versionAfter != now) {
    broken.push_back("success names version " +
                     (result.versionAfter ? FormatVersion(*result.versionAfter) : std::string("none")) +
                     " for a mouse now at " + FormatVersion(now));
  }
  // The image as the mouse stores it: whole blocks, a short last block zero-filled.
  const std::size_t storedSize = (image.size() + kBlockSize - 1) / kBlockSize * kBlockSize;
  const std::vector<std::uint8_t>& installed = mouse.installedImage;
  std::size_t same = 0;
  while (same < installed.size() && same < storedSize &&
         installed[same] == (same < image.size() ? image[same] : std::uint8_t{0})) {
    ++same;
  }
  if (same != installed.size() || same != storedSize) {
    broken.push_back("success shown but the installed image (" + std::to_string(installed.size()) +
                     " bytes) differs from the embedded image (" + std::to_string(storedSize) +
                     " bytes as stored) from byte " + std::to_string(same));
  }
  return broken;
}

PromiseChecker::PromiseChecker(const Program& program) : machine_(std::make_unique<Machine>(program)) {}
PromiseChecker::~PromiseChecker() = default;

PromiseResult PromiseChecker::Check(const sim::MouseSettings& settings, const OverrunHandler& onOverrun) {
  PromiseResult result;
  Machine& machine = *machine_;
  sim::SimulatedMouse& mouse = machine.Plug(settings);
  const Program& program = machine.TheProgram();
  const Milliseconds bound = LongestAttempt(machine.BlockCount());
  const auto versionAfter = [&settings](std::size_t index) {
    return index == 0 ? settings.versionAfter : settings.otherMice[index - 1].model.versionAfter;
  };
  // The transfers each mouse has seen so far; the mice an attempt sent
  // anything to are those whose count grew.
  const auto transfers = [&mouse] {
    std::vector<std::size_t> counts;
    for (std::size_t i = 0; i < mouse.MouseCount(); ++i) counts.push_back(mouse.Trace(i).size());
    return counts;
  };
  // One attempt, checked: it reached at most one mouse, and a success names
  // that mouse, updated. Returns the mouse it reached, if any.
  const auto attempt = [&](const char* which, const AttemptEnd& end, const std::vector<std::size_t>& before) {
    for (const std::string& broken : CheckAttemptEnd(end, bound)) result.broken.push_back(which + (": " + broken));
    const std::vector<std::size_t> after = transfers();
    std::vector<std::size_t> reached;
    for (std::size_t i = 0; i < after.size(); ++i) {
      if (after[i] != before[i]) reached.push_back(i);
    }
    if (reached.size() > 1) {
      result.broken.push_back(which + std::string(": requests reached ") + std::to_string(reached.size()) +
                              " mice; an attempt updates one");
    }
    const std::optional<std::size_t> target = reached.empty() ? std::nullopt : std::optional(reached.front());
    if (end.Succeeded()) {
      if (!target) {
        result.broken.push_back(which + std::string(": success shown, but no mouse was sent a request"));
      } else {
        for (const std::string& broken :
             CheckSuccessClaim(*end.result, machine.SettledMouse(*target), versionAfter(*target), program.image)) {
          result.broken.push_back(which + (": " + broken));
        }
      }
    }
    return target;
  };
  const auto overrun = [&](const char* which) {
    return [&result, &onOverrun, which](const std::string& what) {
      result.broken.push_back(which + (": " + what));
      onOverrun(what);
    };
  };

  std::vector<std::size_t> before = transfers();
  const AttemptEnd first = machine.Click(overrun("first attempt"));
  result.firstStatus = first.status;
  result.longestAttempt = first.took;
  const std::size_t target = attempt("first attempt", first, before).value_or(0);
  result.leftIn = mouse.Mouse(target).Mode();
  if (first.Succeeded()) return result;

  // The mouse the first attempt worked on, found again by its place as a user
  // who has several would choose it.
  mouse.ClearFaults();
  if (result.leftIn == MouseMode::kAbsent) {
    mouse.Mouse(target).Replug();
    result.replugged = true;
  }
  if (mouse.MouseCount() > 1) machine.Choose(mouse.MouseLocation(target));
  before = transfers();
  const AttemptEnd second = machine.Click(overrun("second attempt"));
  machine.ChooseFirstFound();
  result.secondStatus = second.status;
  result.longestAttempt = std::max(result.longestAttempt, second.took);
  attempt("second attempt", second, before);
  if (!second.Succeeded()) {
    result.broken.push_back("the mouse the first attempt left " + std::string(sim::ToString(result.leftIn)) +
                            (result.replugged ? " (plugged back in)" : "") + " could not be updated again: " +
                            Quoted(second.status));
  }
  return result;
}

sim::MouseSettings ConfineToReachableMouse(sim::MouseSettings settings, const Program& program) {
  const auto confine = [&program](sim::ModelSettings& mouse) {
    mouse.vendorId = program.vendorId;
    mouse.guard = program.guard;
    if (mouse.startMode == MouseMode::kAbsent) mouse.startMode = MouseMode::kApplication;
    mouse.appearsAfter = std::min(mouse.appearsAfter, kReachableAppearance);
    mouse.bootloaderDelay = std::min(mouse.bootloaderDelay, kReachableBootloaderDelay);
    mouse.applicationDelay = std::min(mouse.applicationDelay, kReachableApplicationDelay);
    for (sim::Fault& fault : mouse.faults) {
      if (fault.returnsAfter) fault.returnsAfter = std::min(*fault.returnsAfter, kReachableReturn);
    }
  };
  confine(settings);
  for (sim::OtherMouse& other : settings.otherMice) confine(other.model);
  // A machine that cannot tell places refuses to choose among several mice.
  if (!settings.otherMice.empty()) settings.locationsKnown = true;
  // A decoy that carries the mouse's identity would be opened instead of it.
  std::erase_if(settings.decoys,
                [&program](const sim::DecoyDevice& decoy) { return sim::PassesForOurMouse(decoy, program.vendorId); });
  return settings;
}

std::string ScheduleFile(const std::string& name, const sim::MouseSettings& settings,
                         const std::optional<std::string>& firstStatus, const Program& program) {
  sim::Scenario scenario;
  scenario.description = name;
  scenario.expectedStatus = firstStatus;
  scenario.mouse = settings;
  return sim::WriteScenario(scenario, program.vendorId, program.guard);
}

std::string FailureReport(const std::string& name, const PromiseResult& result, const std::string& scenarioFile) {
  std::string text = name + " broke the update promise:\n";
  for (const std::string& broken : result.broken) text += "  - " + broken + "\n";
  text += "The first attempt ended with " + Quoted(result.firstStatus) + ", leaving the mouse " +
          sim::ToString(result.leftIn) + ".\n";
  if (result.secondStatus) {
    text += "The second attempt (faults cleared" + std::string(result.replugged ? ", mouse plugged back in" : "") +
            ") ended with " + Quoted(*result.secondStatus) + ".\n";
  }
  text += "Replay the first attempt with: quelvar-flash --simulate " + scenarioFile + " --virtual-time --trace\n";
  return text;
}

}  // namespace quelvar::sweep
