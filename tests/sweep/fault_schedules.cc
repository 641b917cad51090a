#include "tests/sweep/fault_schedules.h"

#include <array>
#include <vector>

#include "protocol/report_layout.h"

namespace quelvar::sweep {
namespace {

using namespace std::chrono_literals;
using namespace report;
using Action = sim::Fault::Action;

// splitmix64: small, and its numbers are fixed by its definition, unlike the
// standard library's distributions.
class Random {
 public:
  explicit Random(std::uint64_t seed) : state_(seed) {}
  std::uint64_t Next() {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // From first to last, both included.
  int Between(int first, int last) {
    return first + static_cast<int>(Next() % static_cast<std::uint64_t>(last - first + 1));
  }
  template <typename T, std::size_t N>
  T Pick(const std::array<T, N>& choices) {
    return choices[Next() % N];
  }
  bool OneIn(int n) { return Next() % static_cast<std::uint64_t>(n) == 0; }

 private:
  std::uint64_t state_;
};

constexpr std::array kCommands{kCommandEnterBootloader, kCommandEcho,     kCommandStart,
                               kCommandBlock,           kCommandComplete, kCommandPostUpdate};

constexpr std::array kErrors{error::kAccessDenied,     error::kNotReady,          error::kCrc,
                             error::kWriteFault,       error::kGenFailure,        error::kInvalidParameter,
                             error::kDeviceNotConnected, error::kFunctionFailed};

// Statuses other than busy: refused, unknown, none, and a false "done".
constexpr std::array<std::uint8_t, 6> kStatuses{sim::kStatusRefused, 0, 2, 5, 0xFF, kStatusDone};

// Restarts within the waits of the flows and of the next attempt's detection
// (see ConfineToReachableMouse).
constexpr std::array kBootloaderDelays{0ms, 200ms, 1200ms, 1200ms, 1200ms, 4000ms, 10000ms};
constexpr std::array kApplicationDelays{0ms, 800ms, 2500ms, 2500ms, 2500ms, 9000ms, 19000ms};
constexpr std::array kAppearances{300ms, 2500ms, 9000ms, 15000ms};
constexpr std::array kReturns{0ms, 100ms, 1000ms, 2500ms, 6000ms, 15000ms};

std::vector<Action> ActionsFor(std::uint8_t command) {
  std::vector<Action> actions{Action::kFailSend, Action::kFailRead, Action::kStatus, Action::kVanish, Action::kSilent};
  if (command == kCommandEcho) actions.push_back(Action::kCorruptEcho);
  if (command == kCommandEnterBootloader || command == kCommandComplete) actions.push_back(Action::kStayAway);
  actions.push_back(Action::kShortReply);
  return actions;
}

// The transfer a fault starts at: within the transfers an attempt makes of
// that command, its retries and busy polls included.
int DrawFirst(Random& random, std::uint8_t command) {
  switch (command) {
    case kCommandEnterBootloader: return random.Between(1, 6);
    case kCommandEcho: return random.Between(1, 12);
    case kCommandStart: return random.Between(1, 8);
    case kCommandComplete:
    case kCommandPostUpdate: return random.Between(1, 3);
    default:
      switch (random.Between(0, 3)) {
        case 0: return random.Between(1, 10);      // the first blocks
        case 1: return random.Between(195, 215);   // the last blocks, and just past them
        case 2: return random.Between(1, 230);
        default: return random.Between(1, 1100);   // reads: busy polls count too
      }
  }
}

int DrawCount(Random& random) {
  const int bucket = random.Between(0, 9);
  if (bucket < 4) return 1;
  if (bucket < 7) return random.Between(2, 5);
  if (bucket < 9) return random.Between(6, 12);
  return 1'000'000;  // from then on, always
}

}  // namespace

sim::MouseSettings DrawSchedule(std::uint64_t seed, std::uint16_t vendorId, const BootloaderGuard& guard) {
  Random random(seed);
  sim::MouseSettings mouse = sim::DefaultMouse(vendorId, guard);
  if (random.OneIn(5)) mouse.startMode = sim::MouseMode::kBootloader;
  if (random.OneIn(10)) mouse.appearsAfter = random.Pick(kAppearances);
  mouse.bootloaderDelay = random.Pick(kBootloaderDelays);
  mouse.applicationDelay = random.Pick(kApplicationDelays);

  const int faults = random.Between(1, 4);
  for (int i = 0; i < faults; ++i) {
    sim::Fault fault;
    fault.command = random.Pick(kCommands);
    const std::vector<Action> actions = ActionsFor(fault.command);
    fault.action = actions[random.Next() % actions.size()];
    fault.first = DrawFirst(random, fault.command);
    fault.count = DrawCount(random);
    switch (fault.action) {
      case Action::kFailSend:
      case Action::kFailRead:
        fault.error = random.Pick(kErrors);
        break;
      case Action::kStatus:
        fault.status = random.OneIn(2) ? kStatusBusy : random.Pick(kStatuses);
        break;
      case Action::kVanish:
        if (random.OneIn(2)) fault.returnsAfter = random.Pick(kReturns);
        break;
      case Action::kShortReply: {
        // Nothing, the report ID alone, the status without the rest, most of
        // the reply, all of it but the last byte.
        const std::size_t whole = fault.command == kCommandPostUpdate ? kPostUpdateReportLength : kBootloaderReportLength;
        const std::array<std::size_t, 5> lengths{0, 1, 2, whole / 2, whole - 1};
        fault.replyLength = random.Pick(lengths);
        break;
      }
      default:
        break;
    }
    mouse.faults.push_back(fault);
  }

  // One schedule in four has a second mouse of ours on the machine, healthy,
  // at another version. Drawn from a stream of its own, so the first mouse of
  // every seed is the one it always was.
  Random machine(seed ^ 0x5EC0'0D00'0053'E000ull);
  if (machine.OneIn(4)) {
    sim::OtherMouse other;
    other.model = sim::DefaultMouse(vendorId, guard);
    if (machine.OneIn(3)) other.model.startMode = sim::MouseMode::kBootloader;
    other.model.versionBefore = 0x0250;
    other.model.versionAfter = 0x0251;
    other.model.bootloaderDelay = machine.Pick(kBootloaderDelays);
    other.model.applicationDelay = machine.Pick(kApplicationDelays);
    mouse.otherMice.push_back(other);
  }
  return mouse;
}

std::string KindOf(const sim::Fault& fault) {
  switch (fault.action) {
    case Action::kFailSend: return "fail_send";
    case Action::kFailRead: return "fail_read";
    case Action::kStatus: return fault.status == kStatusBusy ? "busy" : "status";
    case Action::kCorruptEcho: return "corrupt_echo";
    case Action::kVanish: return fault.returnsAfter ? "vanish, returns" : "vanish, stays away";
    case Action::kStayAway: return "stay_away";
    case Action::kSilent: return "silent";
    case Action::kShortReply: return "short_reply";
  }
  return "?";
}

}  // namespace quelvar::sweep
