// The devices quelvar-gadget-mouse puts on the USB bus (presentation.h says
// which), each a configfs gadget of its own on its own controller, with the
// ep0 loop of each of its FunctionFS functions.
//
// Device number k of a run (0 the first mouse) is the configfs gadget
// "quelvar" (k = 0) or "quelvar<k+1>", with serial number k + 1; its functions
// carry the same suffix ("app", "boot"; "app2", "boot2"; a decoy's "decoy3").
// A mouse that goes through g_ffs where its version is not binary-coded
// decimal (presentation.h) names g_ffs's function "gffs" with the suffix.
//
// Threading: Start, Step and Stop are called on the bus thread; the ep0 loops
// run on threads of their own.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "sim/gadget/configfs_gadget.h"
#include "sim/gadget/function_fs.h"
#include "sim/gadget/g_ffs_gadget.h"
#include "sim/gadget/request_handler.h"
#include "sim/mouse_model.h"
#include "sim/simulated_mouse.h"

namespace quelvar::gadget {

// Where a run's devices live in the machine.
struct GadgetPlace {
  std::filesystem::path configfs = "/sys/kernel/config";
  std::filesystem::path mounts = "/dev/quelvar-ffs";
  // The controllers' sysfs class.
  std::filesystem::path udcClass = "/sys/class/udc";
  // g_ffs.ko, for the mice that go through it; empty: none.
  std::filesystem::path gFfsModule;
};

using LogLine = std::function<void(const std::string&)>;

// The mouse model on the bus: the wire follows the model.
class MouseGadget {
 public:
  // throughGFfs: the application mode goes through g_ffs (place.gFfsModule)
  // where its version is not binary-coded decimal.
  MouseGadget(Clock& clock, const sim::ModelSettings& settings, const GadgetPlace& place, std::size_t number,
              std::string udc, bool throughGFfs, LogLine log);
  MouseGadget(const MouseGadget&) = delete;
  MouseGadget& operator=(const MouseGadget&) = delete;

  // Creates the gadget and starts its ep0 loops. Error text, empty on success.
  std::string Start();
  // One look at the model: unbinds when it left the bus (not before the answer
  // to the request that restarted it has been read, at most 3 s), binds again
  // with its new IDs and mode once it is back: through g_ffs in application
  // mode at a version that is not binary-coded decimal, else through configfs.
  void Step();
  // Leaves the bus.
  void Stop();

  sim::MouseModel& Model() { return model_; }
  // Why the last bind failed, while the mouse should be on the bus and is
  // not; empty when the wire shows what the model asks for.
  const std::string& BindError() const { return bindError_; }
  // "final: mode application, version 0x0302, post-update commands 1, image
  // 209920 bytes, feature requests 412".
  std::string Summary();

 private:
  sim::MouseModel model_;
  const std::string applicationFunction_;
  const std::string bootloaderFunction_;
  const LogLine log_;
  RequestHandler handler_;
  ConfigfsGadget gadget_;
  std::atomic<bool> left_{false};
  // The ep0 loops go before the gadget they serve.
  std::unique_ptr<FunctionFsEndpoint0> application_;
  std::unique_ptr<FunctionFsEndpoint0> bootloader_;
  // Null unless the mouse goes through g_ffs; unbinds before the loops it shares the handler with go.
  std::unique_ptr<GFfsGadget> gFfs_;
  // The enumeration g_ffs failed to show, if any.
  std::optional<sim::BusState> gFfsFailed_;

  std::string Bind(const sim::BusState& state);
  std::string Unbind();

  sim::BusState shown_;  // what the wire shows
  std::chrono::steady_clock::time_point holdSince_{};
  bool holding_ = false;
  std::string bindError_;
};

// A decoy on the bus: its IDs and collections, every feature report stalled
// (DecoyRequests). It binds at start and stays.
class DecoyGadget {
 public:
  DecoyGadget(const sim::DecoyDevice& decoy, const GadgetPlace& place, std::size_t number, std::string udc,
              LogLine log);
  DecoyGadget(const DecoyGadget&) = delete;
  DecoyGadget& operator=(const DecoyGadget&) = delete;

  // Creates the gadget, starts its ep0 loop and binds. Error text, empty on success.
  std::string Start();
  void Stop();
  // "final: feature requests 4, all stalled".
  std::string Summary();

 private:
  const DeviceIds ids_;
  const std::string function_;
  const LogLine log_;
  DecoyRequests requests_;
  ConfigfsGadget gadget_;
  const std::vector<HidUsage> collections_;
  // The ep0 loop goes before the gadget it serves.
  std::unique_ptr<FunctionFsEndpoint0> endpoint_;
};

}  // namespace quelvar::gadget
