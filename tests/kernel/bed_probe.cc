// quelvar-bed-probe: the kernel test bed's measuring program, run in the guest
// next to quelvar-flash. It uses the same update code and hidraw backend as
// quelvar-flash and adds what the flasher does not print:
//
//   quelvar-bed-probe update          a complete update; prints the wall time
//                                     against the pauses the schedule made,
//                                     their number and sum (every pause goes
//                                     through the clock, so both are exact),
//                                     and how much longer the sleeps took
//   quelvar-bed-probe roundtrips N    N echo exchanges (SET_REPORT + GET_REPORT
//                                     of report 0xA0) with a mouse in its
//                                     bootloader through the device link, and
//                                     N with nothing of ours between
//                                     (HIDIOCSFEATURE and HIDIOCGFEATURE on the
//                                     same node: the stack's own round trip),
//                                     taken in turns, so that whatever else
//                                     the machine does weighs on both alike;
//                                     prints the median and spread of each
//   quelvar-bed-probe attempt         one press of "Update Firmware" as the
//                                     Linux window makes it (no mouse chosen:
//                                     the first one found, followed); prints
//                                     each status text the window would show
//
// Every echo exchange carries a probe of its own (the exchange's number in
// it) and its reply must give those 1024 bytes back, or the run fails: a
// stale or garbled reply is not timed as a round trip.
//
// The figures' lines start with "figure:" so the host picks them out of the
// guest's.
#include <fcntl.h>
#include <linux/hidraw.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "build_settings.h"
#include "device/device_link.h"
#include "device/linux/hidraw_platform.h"
#include "image/embedded_resource.h"
#include "protocol/commands.h"
#include "protocol/report_layout.h"
#include "tests/support/pause_counting_clock.h"
#include "tests/support/status_view.h"
#include "update/update_view.h"
#include "update/updater.h"

namespace {

using namespace quelvar;

// Keeps what the attempt showed and how it ended (test::StatusView), and with
// print shows each status text as the window would, one a line; the probe
// needs nothing else of the window.
class ProbeView final : public UpdateView {
 public:
  explicit ProbeView(bool print) : print_(print) {}
  void SetStatusText(const std::string& text) override {
    if (print_ && !text.empty()) {
      std::lock_guard lock(printing_);
      std::printf("%s\n", text.c_str());
      std::fflush(stdout);
    }
    kept_.SetStatusText(text);
  }
  void SetUpdateButtonEnabled(bool enabled) override { kept_.SetUpdateButtonEnabled(enabled); }
  void SetProgress(int position) override { kept_.SetProgress(position); }
  void AttemptEnded(const AttemptResult& result) override { kept_.AttemptEnded(result); }

  std::string LastStatus() const { return kept_.LastStatus(); }
  bool Succeeded() const {
    const std::optional<AttemptResult> result = kept_.Result();
    return result && result->Succeeded();
  }

 private:
  const bool print_;
  std::mutex printing_;
  test::StatusView kept_;
};

int Update() {
  hidraw::HidrawPlatform platform;
  test::PauseCountingClock clock;
  DeviceLink link(platform, clock, build::kVendorId);
  ProbeView view(false);
  const auto start = std::chrono::steady_clock::now();
  {
    Updater updater(link, clock, build::kBootloaderGuard, view, [] { return FindEmbeddedFirmware(); });
    updater.OnBnClickedUpdate();
    updater.WaitForAttempt();
  }
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double paused = static_cast<double>(clock.Asked().count()) / 1000.0;
  const double overslept = std::chrono::duration<double>(clock.Overshoot()).count();
  std::printf("figure: update status \"%s\"\n", view.LastStatus().c_str());
  std::printf("figure: update wall %.3f s, scheduled pauses %.3f s in %lld pauses, slept %.3f s beyond them, "
              "ratio %.4f\n",
              wall, paused, clock.PauseCount(), overslept, wall / paused);
  return view.Succeeded() ? 0 : 1;
}

int Attempt() {
  hidraw::HidrawPlatform platform;
  RealClock clock;
  DeviceLink link(platform, clock, build::kVendorId);
  ProbeView view(true);
  {
    Updater updater(link, clock, build::kBootloaderGuard, view, [] { return FindEmbeddedFirmware(); });
    updater.OnBnClickedUpdate();
    updater.WaitForAttempt();
  }
  return view.Succeeded() ? 0 : 1;
}

// Exchange i's request: the echo command with a probe that differs from its
// neighbours' (bytes counting up from i).
BootloaderReport EchoRequest(int i) {
  std::vector<std::uint8_t> probe(report::kDataLength);
  for (std::size_t b = 0; b < probe.size(); ++b) probe[b] = static_cast<std::uint8_t>(i + b);
  return MakeEchoRequest(BlockData(probe.data(), probe.size()));
}

// Whether reply answers request: status done and the request's data area
// given back unchanged. Says what is wrong when not.
bool GoodEcho(const BootloaderReport& request, const BootloaderReport& reply, int i) {
  if (reply[report::kStatusOffset] != report::kStatusDone) {
    std::printf("figure: roundtrip: exchange %d answered status %d\n", i + 1, reply[report::kStatusOffset]);
    return false;
  }
  for (std::size_t b = report::kDataOffset; b < report::kDataOffset + report::kDataLength; ++b) {
    if (reply[b] != request[b]) {
      std::printf("figure: roundtrip: exchange %d echoed byte %zu as 0x%02X, sent 0x%02X\n", i + 1, b, reply[b],
                  request[b]);
      return false;
    }
  }
  return true;
}

// One echo exchange: exchange i's request through exchange (false: it
// failed, and said why), its reply checked. Gives its time in milliseconds,
// or nothing when it failed (said why).
using Exchange = std::function<bool(const BootloaderReport&, BootloaderReport&)>;
std::optional<double> TimeEcho(int i, const char* label, const Exchange& exchange) {
  const BootloaderReport request = EchoRequest(i);
  BootloaderReport reply{};
  reply[report::kReportIdOffset] = report::kBootloaderReportId;
  const auto start = std::chrono::steady_clock::now();
  const bool ok = exchange(request, reply);
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  if (!ok) {
    std::printf("figure: %s: exchange %d failed\n", label, i + 1);
    return std::nullopt;
  }
  if (!GoodEcho(request, reply, i)) return std::nullopt;
  return ms;
}

void PrintTimes(const char* label, std::vector<double> times) {
  std::sort(times.begin(), times.end());
  std::printf("figure: %s %zu echo exchanges (1041-byte SET_REPORT + GET_REPORT): median %.2f ms, min %.2f ms, "
              "max %.2f ms\n",
              label, times.size(), times[times.size() / 2], times.front(), times.back());
}

// The link's exchanges and the bare ones in turns, each pair in the other
// order than the one before, on the same node: the link finds the mouse in
// its bootloader, the bare loop opens the node it found.
int Roundtrips(int count) {
  hidraw::HidrawPlatform platform;
  RealClock clock;
  DeviceLink link(platform, clock, build::kVendorId);
  std::string path;
  for (const FoundMouse& mouse : FindMice(platform, build::kVendorId)) {
    if (mouse.attributes.productId == report::kProductIdBootloader) {
      path = mouse.path;
      break;
    }
  }
  if (path.empty() || !link.OpenDevice(report::kProductIdBootloader)) {
    std::printf("figure: roundtrip: no mouse in its bootloader\n");
    return 1;
  }
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    std::printf("figure: bare roundtrip: cannot open %s: %s\n", path.c_str(), std::strerror(errno));
    return 1;
  }
  const Exchange throughLink = [&link](const BootloaderReport& request, BootloaderReport& reply) {
    return link.SetFeatureReport(request) && link.GetFeatureReport(reply);
  };
  constexpr int kLength = static_cast<int>(report::kBootloaderReportLength);
  const Exchange bare = [fd](const BootloaderReport& request, BootloaderReport& reply) {
    BootloaderReport sent = request;  // the request may be written back
    if (::ioctl(fd, HIDIOCSFEATURE(kLength), sent.data()) != kLength) {
      std::printf("figure: bare roundtrip: HIDIOCSFEATURE: %s\n", std::strerror(errno));
      return false;
    }
    if (::ioctl(fd, HIDIOCGFEATURE(kLength), reply.data()) != kLength) {
      std::printf("figure: bare roundtrip: HIDIOCGFEATURE: %s\n", std::strerror(errno));
      return false;
    }
    return true;
  };
  std::vector<double> linkTimes;
  std::vector<double> bareTimes;
  bool ok = true;
  for (int i = 0; ok && i < count; ++i) {
    for (const bool linkTurn : {i % 2 == 0, i % 2 != 0}) {
      const std::optional<double> ms =
          linkTurn ? TimeEcho(2 * i, "roundtrip", throughLink) : TimeEcho(2 * i + 1, "bare roundtrip", bare);
      if (!ms) {
        ok = false;
        break;
      }
      (linkTurn ? linkTimes : bareTimes).push_back(*ms);
    }
  }
  ::close(fd);
  if (!ok) return 1;
  PrintTimes("roundtrip", linkTimes);
  PrintTimes("bare roundtrip", bareTimes);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "update" && argc == 2) return Update();
  if (mode == "attempt" && argc == 2) return Attempt();
  if (mode == "roundtrips" && argc == 3) {
    const int count = std::atoi(argv[2]);
    if (count > 0) return Roundtrips(count);
  }
  std::fprintf(stderr, "usage: quelvar-bed-probe update | roundtrips N | attempt\n");
  return 2;
}
