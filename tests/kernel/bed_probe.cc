// quelvar-bed-probe: the kernel test bed's measuring program, run in the guest
// next to quelvar-flash. It uses the same update code and hidraw backend as
// quelvar-flash and adds what the flasher does not print:
//
//   quelvar-bed-probe update          a complete update; prints the wall time
//                                     against the sum of the pauses the
//                                     schedule made (every pause goes through
//                                     the clock, so the sum is exact)
//   quelvar-bed-probe roundtrip N     N echo exchanges (SET_REPORT + GET_REPORT
//                                     of report 0xA0) with a mouse in its
//                                     bootloader; prints the median and spread
//   quelvar-bed-probe attempt         one press of "Update Firmware" as the
//                                     Linux window makes it (no mouse chosen:
//                                     the first one found, followed); prints
//                                     each status text the window would show
//
// The figures' lines start with "figure:" so the host picks them out of the
// guest's.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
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
  std::printf("figure: update status \"%s\"\n", view.LastStatus().c_str());
  std::printf("figure: update wall %.3f s, scheduled pauses %.3f s, ratio %.4f\n", wall, paused, wall / paused);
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

int Roundtrip(int count) {
  hidraw::HidrawPlatform platform;
  RealClock clock;
  DeviceLink link(platform, clock, build::kVendorId);
  if (!link.OpenDevice(report::kProductIdBootloader)) {
    std::printf("figure: roundtrip: no mouse in its bootloader\n");
    return 1;
  }
  const std::vector<std::uint8_t> probe(report::kDataLength, 0x5A);
  const BootloaderReport request = MakeEchoRequest(BlockData(probe.data(), probe.size()));
  std::vector<double> times;
  for (int i = 0; i < count; ++i) {
    BootloaderReport reply{};
    reply[report::kReportIdOffset] = report::kBootloaderReportId;
    const auto start = std::chrono::steady_clock::now();
    const bool ok = link.SetFeatureReport(request) && link.GetFeatureReport(reply);
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (!ok || reply[report::kStatusOffset] != report::kStatusDone) {
      std::printf("figure: roundtrip: exchange %d failed\n", i + 1);
      return 1;
    }
    times.push_back(ms);
  }
  std::sort(times.begin(), times.end());
  std::printf("figure: roundtrip %d echo exchanges (1041-byte SET_REPORT + GET_REPORT): median %.2f ms, min %.2f ms, "
              "max %.2f ms\n",
              count, times[times.size() / 2], times.front(), times.back());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "update" && argc == 2) return Update();
  if (mode == "attempt" && argc == 2) return Attempt();
  if (mode == "roundtrip" && argc == 3) {
    const int count = std::atoi(argv[2]);
    if (count > 0) return Roundtrip(count);
  }
  std::fprintf(stderr, "usage: quelvar-bed-probe update | roundtrip N | attempt\n");
  return 2;
}
