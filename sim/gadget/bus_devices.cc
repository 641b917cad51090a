/*
 * Keeps what the USB host sees in step with a simulated mouse, and puts unchanging decoys on the
 * bus. Step compares the model's bus state with shown_, the state last put on the wire, and turns
 * a difference into an unbind, a bind or both. The ep0 loops never bind or unbind themselves: they
 * raise left_, which the next Step takes up. Start comes before Step, as it makes the functions
 * and loops that a bind relies on. A decoy has no model to follow, so its Start binds at once.
 */
#include "sim/gadget/bus_devices.h"

#include <cstdio>

#include "sim/gadget/presentation.h"
#include "sim/gadget/usb_descriptors.h"

namespace quelvar::gadget {
namespace {

// The longest the answer to a restarting request keeps the old enumeration on the bus.
constexpr auto kLongestHold = std::chrono::seconds(3);

// Device number's suffix of the names in configfs and functionfs.
std::string Suffix(std::size_t number) { return number == 0 ? std::string() : std::to_string(number + 1); }

// Counted from one and padded to four digits: device 0 has "0001", device 11 "0012".
std::string Serial(std::size_t number) {
  char text[16];
  std::snprintf(text, sizeof text, "%04zu", number + 1);
  return text;
}

// Nothing on the wire, on no enumeration of the model's.
sim::BusState OffTheBus() {
  sim::BusState state;
  state.generation = -1;
  return state;
}

// Whether the wire shows a and b alike: the mouse off the bus, or on it in the
// same mode with the same IDs, on the same enumeration either way.
bool SameOnTheWire(const sim::BusState& a, const sim::BusState& b) {
  // The generation counts even when mode and IDs agree: a mouse that restarted between two looks
  // must be enumerated again.
  if (a.generation != b.generation || a.Present() != b.Present()) return false;
  return !a.Present() || (a.mode == b.mode && a.vendorId == b.vendorId && a.productId == b.productId &&
                          a.version == b.version);
}

std::string Describe(const sim::BusState& state) {
  if (!state.Present()) return "off the bus";
  char text[96];
  std::snprintf(text, sizeof text, "on the bus as %04x:%04x bcdDevice %04x (%s, enumeration %d)", state.vendorId,
                state.productId, state.version, sim::ToString(state.mode), state.generation);
  return text;
}

}  // namespace

// udc is copied, not moved, as both gadget_ and gFfs_ need it. Without throughGFfs, gFfs_ stays
// null and Bind takes configfs for every version.
MouseGadget::MouseGadget(Clock& clock, const sim::ModelSettings& settings, const GadgetPlace& place,
                         std::size_t number, std::string udc, bool throughGFfs, LogLine log)
    : model_(clock, settings),
      applicationFunction_("app" + Suffix(number)),
      bootloaderFunction_("boot" + Suffix(number)),
      log_(std::move(log)),
      handler_(model_, log_),
      gadget_(place.configfs, place.mounts, "quelvar" + Suffix(number), {applicationFunction_, bootloaderFunction_},
              Serial(number), udc),
      gFfs_(throughGFfs ? std::make_unique<GFfsGadget>(place.gFfsModule, place.mounts, place.udcClass,
                                                       "gffs" + Suffix(number), Serial(number), udc)
                        : nullptr),
      shown_(OffTheBus()) {}

// Binds nothing: shown_ starts off the bus, so the first Step that finds the model present does
// it.
std::string MouseGadget::Start() {
  if (std::string error = gadget_.Create(); !error.empty()) return error;
  auto leave = [this] { left_ = true; };
  application_ = std::make_unique<FunctionFsEndpoint0>(
      gadget_.MountOf(applicationFunction_), FunctionFsDescriptors(sim::MouseMode::kApplication), handler_, leave,
      log_);
  bootloader_ = std::make_unique<FunctionFsEndpoint0>(
      gadget_.MountOf(bootloaderFunction_), FunctionFsDescriptors(sim::MouseMode::kBootloader), handler_, leave, log_);
  // Both loops start although only one function is linked at a time: a FunctionFS function must
  // have its descriptors before a gadget with it can bind, and a change of mode then only swaps
  // the link.
  for (FunctionFsEndpoint0* ep0 : {application_.get(), bootloader_.get()}) {
    if (std::string error = ep0->Start(); !error.empty()) return error;
  }
  return {};
}

void MouseGadget::Step() {
  sim::BusState now = model_.Bus();
  // Reading the flag also clears it. Once this pass has set shown_ to generation -1, the next Step
  // finds the model's own state different and binds again.
  if (left_.exchange(false)) now = OffTheBus();
  if (SameOnTheWire(now, shown_)) return;
  // The answer to the request that restarted the mouse is read first.
  const bool hold = shown_.Present() && handler_.HoldsBus();
  // Only the first look of a hold sets the start. Looks at 1 s and 2 s return below, one at 3.1 s
  // goes on; a start renewed at each look would never run out.
  if (hold && !holding_) holdSince_ = std::chrono::steady_clock::now();
  holding_ = hold;
  if (hold && std::chrono::steady_clock::now() - holdSince_ <= kLongestHold) return;
  holding_ = false;
  // The old enumeration goes first, since ConfigfsGadget::Bind refuses while bound. A failed
  // unbind is logged and does not stop the bind.
  if (shown_.Present()) {
    if (std::string error = Unbind(); !error.empty()) log_("unbind: " + error);
  }
  if (now.Present()) {
    // Told before the bind, as the host's first requests may arrive on the ep0 threads before Bind
    // returns.
    handler_.Bound(now);
    if (std::string error = Bind(now); !error.empty()) {
      // Tried again at the next look; said once.
      if (error != bindError_) log_("bind: " + error);
      bindError_ = error;
      // Recorded as off the bus, so that shown_ still differs from the model and the next Step
      // gets past the comparison.
      now = OffTheBus();
    } else {
      bindError_.clear();
    }
  } else {
    handler_.Bound(OffTheBus());
  }
  // Silent when the mouse was off the bus and still is, as after a repeated bind that failed
  // again.
  if (now.Present() || shown_.Present()) log_(Describe(now));
  shown_ = now;
}

std::string MouseGadget::Bind(const sim::BusState& state) {
  const DeviceIds ids{state.vendorId, state.productId, state.version};
  const bool application = state.mode == sim::MouseMode::kApplication;
  // Each hex digit must be 0 to 9: 0x0302 goes through configfs, 0x030a through g_ffs. The
  // bootloader mode takes configfs at any version.
  if (gFfs_ && application && !IsBinaryCodedDecimal(state.version)) {
    // Not tried again on the same enumeration: each try loads g_ffs, which
    // takes whichever controller is free first.
    if (gFfsFailed_ && SameOnTheWire(*gFfsFailed_, state)) return bindError_;
    auto leave = [this] { left_ = true; };
    // One function per interface, in the mode's order.
    std::vector<GFfsFunction> functions;
    for (sim::MouseInterface interface : sim::AppearanceIn(sim::MouseMode::kApplication).interfaces) {
      // The size is taken before the element is added, so the functions are numbered 0, 1 and so
      // on.
      functions.push_back({FunctionFsDescriptors(sim::MouseMode::kApplication, interface),
                           static_cast<std::uint16_t>(functions.size())});
    }
    std::string error = gFfs_->Bind(ids, functions, handler_, leave, log_);
    if (error.empty()) {
      log_("through g_ffs on " + gadget_.Udc() + ": configfs takes no such bcdDevice");
      gFfsFailed_.reset();
    } else {
      gFfsFailed_ = state;
    }
    return error;
  }
  return gadget_.Bind(ids, application ? applicationFunction_ : bootloaderFunction_);
}

// At most one of the two routes is bound. With neither bound, the configfs gadget does nothing and
// reports no error.
std::string MouseGadget::Unbind() {
  if (gFfs_ && gFfs_->Bound()) return gFfs_->Unbind();
  return gadget_.Unbind();
}

// Belongs after the last Step: shown_ is not updated here, and any error text is dropped.
void MouseGadget::Stop() { Unbind(); }

std::string MouseGadget::Summary() {
  char text[192];
  std::snprintf(text, sizeof text,
                "final: mode %s, version 0x%04x, post-update commands %d, image %zu bytes, feature requests %d",
                sim::ToString(model_.Mode()), model_.FirmwareVersion(), model_.PostUpdateCommands(),
                model_.InstalledImage().size(), handler_.FeatureRequests());
  return text;
}

// The collections are used twice: for the report descriptor requests_ is given here, and kept in
// collections_ for the descriptors Start hands to the loop.
DecoyGadget::DecoyGadget(const sim::DecoyDevice& decoy, const GadgetPlace& place, std::size_t number,
                         std::string udc, LogLine log)
    : ids_{decoy.attributes.vendorId, decoy.attributes.productId, decoy.attributes.versionNumber},
      function_("decoy" + Suffix(number)),
      log_(std::move(log)),
      requests_(DecoyReportDescriptor(decoy.collections)),
      gadget_(place.configfs, place.mounts, "quelvar" + Suffix(number), {function_}, Serial(number), std::move(udc)),
      collections_(decoy.collections) {}

// The bind comes last, once the loop has started. There is no later retry as in MouseGadget::Step:
// a failed bind is the caller's to handle.
std::string DecoyGadget::Start() {
  if (std::string error = gadget_.Create(); !error.empty()) return error;
  // The leave callback is empty because a decoy stays on the bus whatever the host asks.
  endpoint_ = std::make_unique<FunctionFsEndpoint0>(
      gadget_.MountOf(function_), DecoyFunctionFsDescriptors(collections_), requests_, [] {}, log_);
  if (std::string error = endpoint_->Start(); !error.empty()) return error;
  if (std::string error = gadget_.Bind(ids_, function_); !error.empty()) return error;
  char text[96];
  std::snprintf(text, sizeof text, "on the bus as %04x:%04x bcdDevice %04x (decoy: every feature report stalled)",
                ids_.vendorId, ids_.productId, ids_.bcdDevice);
  log_(text);
  return {};
}

void DecoyGadget::Stop() { gadget_.Unbind(); }

std::string DecoyGadget::Summary() {
  return "final: feature requests " + std::to_string(requests_.FeatureRequests()) + ", all stalled";
}

}  // namespace quelvar::gadget
