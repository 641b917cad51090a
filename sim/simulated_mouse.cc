/*
 * Presents simulated mice and decoys as an HID platform held in memory. A call on an opened
 * interface passes from Kept through the tracing layer, which feeds the event log, to a Handle,
 * which hands it with its Address to the Machine; the Machine answers for decoys itself and asks a
 * MouseModel for the mice. An Address holds the bus generation seen at opening, so a handle does
 * not follow its mouse through a re-enumeration: the path has to be enumerated and opened again.
 * Models, machine, log and tracing live in one Shared, owned jointly by SimulatedMouse and every
 * Kept.
 */
#include "sim/simulated_mouse.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <utility>

#include "protocol/report_layout.h"

namespace quelvar::sim {
namespace {

using namespace report;

constexpr HidUsage kPointerCollection = CollectionOf(MouseInterface::kPointer);
constexpr HidUsage kUpdateCollection = CollectionOf(MouseInterface::kUpdate);

// The mice's interfaces and the decoys, as paths: "sim:decoy/<i>" and
// "sim:mouse<n>/<generation>/<pointer|update>", with n left out for the first
// mouse ("sim:mouse/<generation>/update"). A re-enumeration makes new paths.
constexpr const char* kDecoyPrefix = "sim:decoy/";
constexpr const char* kMousePrefix = "sim:mouse/";

// Mouse 0 gives "sim:mouse/", mouse 1 "sim:mouse2/". The closing slash keeps the prefixes apart,
// so "sim:mouse2/" does not match a path of "sim:mouse20/"; Resolve and Trace rely on that.
std::string MousePrefix(std::size_t mouse) {
  return mouse == 0 ? kMousePrefix : "sim:mouse" + std::to_string(mouse + 1) + "/";
}

// For example, mouse 1 at generation 3 has its update interface at "sim:mouse2/3/update".
// Enumerate and Resolve both build paths here, so they agree on the form.
std::string MousePath(std::size_t mouse, int generation, MouseInterface interface) {
  return MousePrefix(mouse) + std::to_string(generation) + (interface == MouseInterface::kPointer ? "/pointer" : "/update");
}

bool Shows(const BusState& bus, MouseInterface interface) {
  return std::find(bus.interfaces.begin(), bus.interfaces.end(), interface) != bus.interfaces.end();
}

// What an exchange's outcome is to the update, as an HID platform's error code.
ErrorCode CodeOf(const ExchangeOutcome& outcome) {
  switch (outcome.kind) {
    case ExchangeOutcome::Kind::kDone: return error::kSuccess;
    case ExchangeOutcome::Kind::kFailed: return outcome.error;
    // What the hidraw backend makes of ETIMEDOUT, on either transfer.
    case ExchangeOutcome::Kind::kNoAnswer: return error::kNotReady;
    case ExchangeOutcome::Kind::kGone: return error::kDeviceNotConnected;
  }
  // Reached only by a kind outside the cases above; it gives the function a result on every path.
  return error::kGenFailure;
}

// What the hidraw backend returns for a read shorter than the report
// (device/linux/hidraw_errors.h: a short transfer counts as EIO).
constexpr ErrorCode kShortReadError = error::kFunctionFailed;

}  // namespace

std::vector<DecoyDevice> DefaultDecoys(std::uint16_t vendorId) {
  // Another vendor's mouse, chosen so its vendor ID never equals ours.
  const std::uint16_t otherVendor = vendorId == 0x046D ? 0x045E : 0x046D;
  // The first shares our product ID and differs in the vendor ID; the second carries both our IDs
  // but another collection in place of the update one. Their locations stay empty until the
  // Machine fills them in. The scenario writer compares against this list to decide whether it can
  // write "default".
  return {
      {"other vendor's mouse", {otherVendor, kProductIdApplication, 0x0301}, {kPointerCollection, kUpdateCollection}},
      {"our IDs, no update collection", {vendorId, kProductIdApplication, 0x0301}, {kPointerCollection, {0x000C, 0x0001}}},
  };
}

// Both product IDs count as ours, since a mouse shows a different one in its bootloader. The IDs
// alone are not enough: the update collection must be listed too. Version and location play no
// part.
bool PassesForOurMouse(const DecoyDevice& decoy, std::uint16_t vendorId) {
  const HidAttributes& ids = decoy.attributes;
  const bool ourIds = ids.vendorId == vendorId &&
                      (ids.productId == kProductIdApplication || ids.productId == kProductIdBootloader);
  return ourIds && std::find(decoy.collections.begin(), decoy.collections.end(), kUpdateCollection) !=
                       decoy.collections.end();
}

// Sets only what depends on the build; everything else keeps the defaults of MouseSettings.
MouseSettings DefaultMouse(std::uint16_t vendorId, const BootloaderGuard& guard) {
  MouseSettings settings;
  settings.vendorId = vendorId;
  settings.guard = guard;
  settings.decoys = DefaultDecoys(vendorId);
  return settings;
}

// The in-memory machine: the decoys and the interfaces the models show, as an
// HID platform.
class SimulatedMouse::Machine final : public HidPlatform {
 public:
  // Members are initialised in the order they are declared, and mice_ comes before arrivals_, so
  // mice_.size() already counts the mice moved in. The pointers are not owned; the models must
  // outlive the machine.
  Machine(std::vector<MouseModel*> mice, std::vector<std::string> mouseLocations, std::vector<DecoyDevice> decoys,
          bool locationsKnown)
      : mice_(std::move(mice)),
        mouseLocations_(std::move(mouseLocations)),
        decoys_(std::move(decoys)),
        locationsKnown_(locationsKnown),
        arrivals_(mice_.size()) {
    // Decoys without a port get one by position, "2-1" for the first and "2-2" for the second; a
    // given location is kept.
    for (std::size_t i = 0; i < decoys_.size(); ++i) {
      if (decoys_[i].location.empty()) decoys_[i].location = "2-" + std::to_string(i + 1);
    }
  }

  enum class Part { kDecoy, kPointer, kUpdate };
  // What Resolve makes of a path and a Handle keeps. For a decoy the generation is 0 and is not
  // looked at, as decoys never re-enumerate.
  struct Address {
    Part part = Part::kDecoy;
    std::size_t index = 0;  // the decoy's or the mouse's
    int generation = 0;
  };

  // The first decoy, the mice's pointers, the other decoys, the mice's update
  // interfaces: with one mouse its update interface is found after decoys of
  // every kind. Mice in the order they arrived.
  std::vector<std::string> Enumerate() override {
    // Each mouse's bus state is taken once and used for both passes below, so a mouse that changes
    // meanwhile cannot be listed with its pointer at one generation and its update interface at
    // another.
    std::vector<std::pair<std::size_t, BusState>> shown;
    for (std::size_t mouse : ArrivalOrder()) shown.emplace_back(mouse, mice_[mouse]->Bus());
    std::vector<std::string> paths;
    if (!decoys_.empty()) paths.push_back(kDecoyPrefix + std::string("0"));
    for (const auto& [mouse, bus] : shown) {
      if (Shows(bus, MouseInterface::kPointer)) paths.push_back(MousePath(mouse, bus.generation, MouseInterface::kPointer));
    }
    // Starts at 1 because decoy 0 is already listed. With two decoys and one mouse at generation 3
    // showing both interfaces, the result is "sim:decoy/0", "sim:mouse/3/pointer", "sim:decoy/1",
    // "sim:mouse/3/update".
    for (std::size_t i = 1; i < decoys_.size(); ++i) paths.push_back(kDecoyPrefix + std::to_string(i));
    for (const auto& [mouse, bus] : shown) {
      if (Shows(bus, MouseInterface::kUpdate)) paths.push_back(MousePath(mouse, bus.generation, MouseInterface::kUpdate));
    }
    return paths;
  }

  std::unique_ptr<HidInterface> Open(const std::string& path) override;

  std::optional<Address> Resolve(const std::string& path) {
    if (path.rfind(kDecoyPrefix, 0) == 0) {
      const std::string index = path.substr(std::string(kDecoyPrefix).size());
      for (std::size_t i = 0; i < decoys_.size(); ++i) {
        // Comparing text instead of parsing a number means that only the exact spelling matches:
        // "sim:decoy/01" or an index past the end finds nothing.
        if (index == std::to_string(i)) return Address{Part::kDecoy, i, 0};
      }
      return std::nullopt;
    }
    for (std::size_t mouse = 0; mouse < mice_.size(); ++mouse) {
      if (path.rfind(MousePrefix(mouse), 0) != 0) continue;
      const BusState bus = mice_[mouse]->Bus();
      for (MouseInterface interface : bus.interfaces) {
        // The path is compared with those the mouse has now, so one from before a re-enumeration
        // no longer resolves: "sim:mouse/1/update" finds nothing once the mouse is at generation
        // 2.
        if (path == MousePath(mouse, bus.generation, interface)) {
          return Address{interface == MouseInterface::kPointer ? Part::kPointer : Part::kUpdate, mouse, bus.generation};
        }
      }
    }
    return std::nullopt;
  }

  std::optional<HidAttributes> Attributes(const Address& at) {
    if (at.part == Part::kDecoy) return decoys_[at.index].attributes;
    const BusState bus = mice_[at.index]->Bus();
    // The generation is checked as well as the presence: a handle opened before the mouse left
    // stays dead after it has come back, and so it does in Collections.
    if (!bus.Present() || bus.generation != at.generation) return std::nullopt;
    return HidAttributes{bus.vendorId, bus.productId, bus.version};
  }

  std::optional<std::vector<HidUsage>> Collections(const Address& at) {
    if (at.part == Part::kDecoy) return decoys_[at.index].collections;
    const BusState bus = mice_[at.index]->Bus();
    if (!bus.Present() || bus.generation != at.generation) return std::nullopt;
    return std::vector<HidUsage>{at.part == Part::kPointer ? kPointerCollection : kUpdateCollection};
  }

  // The port is the device's, not the handle's: it is known after the device left.
  std::optional<std::string> Location(const Address& at) const {
    // Applies to decoys and mice alike; the caller then learns no port at all.
    if (!locationsKnown_) return std::nullopt;
    return at.part == Part::kDecoy ? decoys_[at.index].location : mouseLocations_[at.index];
  }

  ErrorCode SetFeature(const Address& at, std::span<const std::uint8_t> report) {
    if (at.part != Part::kUpdate) return error::kGenFailure;  // no feature reports there
    // An HID platform carries the report ID in byte 0 of the report only: that
    // is the report the request addresses.
    const std::uint8_t reportId = report.empty() ? 0 : report[kReportIdOffset];
    return CodeOf(mice_[at.index]->SetReport(at.generation, reportId, report));
  }

  // The buffer serves both ways: byte 0 names the report on entry, and the reply overwrites it
  // from the start. When the exchange fails, the buffer is left as it was.
  ErrorCode GetFeature(const Address& at, std::span<std::uint8_t> report) {
    if (at.part != Part::kUpdate) return error::kGenFailure;
    const std::uint8_t reportId = report.empty() ? 0 : report[kReportIdOffset];
    const ExchangeOutcome outcome = mice_[at.index]->GetReport(at.generation, reportId, report.size());
    if (outcome.kind != ExchangeOutcome::Kind::kDone) return CodeOf(outcome);
    // A reply longer than the buffer is cut and counts as success. One of 5 bytes for a 64-byte
    // buffer fills the first 5, leaves the other 59 untouched and returns kShortReadError.
    const std::size_t copied = std::min(outcome.reply.size(), report.size());
    std::copy_n(outcome.reply.begin(), copied, report.begin());
    // A reply shorter than the report fails the read, as the hidraw backend
    // fails a short transfer.
    return copied == report.size() ? error::kSuccess : kShortReadError;
  }

  int OpenHandles() const { return openHandles_; }
  void HandleOpened() { ++openHandles_; }
  void HandleClosed() { --openHandles_; }

 private:
  // When each mouse last changed on the bus, as the machine noticed it: a
  // mouse seen at a new generation arrives anew, behind the others.
  struct Arrival {
    int generation = 0;
    std::uint64_t order = 0;
  };

  // Changes are noticed only when this runs, so mice that changed between two calls are ranked by
  // index, not by time. For example, two mice first seen at generation 1 get the orders 1 and 2;
  // when the first moves to generation 2 it gets order 3, and the result becomes 1, 0.
  std::vector<std::size_t> ArrivalOrder() {
    // Guards arrivals_ and lastArrival_, and is held through the sort because the comparison reads
    // arrivals_.
    std::lock_guard lock(arrivalsMutex_);
    for (std::size_t mouse = 0; mouse < mice_.size(); ++mouse) {
      const int generation = mice_[mouse]->Bus().generation;
      if (arrivals_[mouse].generation != generation) arrivals_[mouse] = {generation, ++lastArrival_};
    }
    std::vector<std::size_t> order(mice_.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    // Orders given out are unique, so ties arise only between mice still at the initial generation
    // 0, all with order 0; the stable sort keeps those in index order.
    std::stable_sort(order.begin(), order.end(),
                     [this](std::size_t a, std::size_t b) { return arrivals_[a].order < arrivals_[b].order; });
    return order;
  }

  const std::vector<MouseModel*> mice_;
  const std::vector<std::string> mouseLocations_;
  std::vector<DecoyDevice> decoys_;
  const bool locationsKnown_;
  std::mutex arrivalsMutex_;
  std::vector<Arrival> arrivals_;
  std::uint64_t lastArrival_ = 0;
  // Raised and lowered by Handle's constructor and destructor; atomic, so the count stays right
  // when interfaces are opened and closed on different threads.
  std::atomic<int> openHandles_{0};
};

// One open interface of the in-memory machine.
class SimulatedMouse::Handle final : public HidInterface {
 public:
  Handle(Machine& machine, Machine::Address address) : machine_(machine), address_(address) {
    machine_.HandleOpened();
  }
  ~Handle() override { machine_.HandleClosed(); }

  std::optional<HidAttributes> Attributes() override { return machine_.Attributes(address_); }
  std::optional<std::vector<HidUsage>> TopLevelCollections() override { return machine_.Collections(address_); }
  std::optional<std::string> Location() override { return machine_.Location(address_); }
  ErrorCode SetFeature(std::span<const std::uint8_t> report) override { return machine_.SetFeature(address_, report); }
  ErrorCode GetFeature(std::span<std::uint8_t> report) override { return machine_.GetFeature(address_, report); }

 private:
  Machine& machine_;
  // Fixed at opening, which is what ties the handle to one generation of the mouse.
  const Machine::Address address_;
};

// Defined out here because it creates a Handle, whose class needs the complete Machine first. A
// path that does not resolve gives null, and no handle is counted.
std::unique_ptr<HidInterface> SimulatedMouse::Machine::Open(const std::string& path) {
  const std::optional<Address> address = Resolve(path);
  if (!address) return nullptr;
  return std::make_unique<Handle>(*this, *address);
}

// The models, the machine over them and the tracing platform over that: what
// the mice and every interface opened share.
struct SimulatedMouse::Shared {
  // The mice and locations are read from settings before the decoys are moved out of it. The
  // tracing callback captures this, so a Shared has to stay where it was built.
  Shared(Clock& clock, MouseSettings settings)
      : mice(MakeMice(clock, settings)),
        locations(LocationsOf(settings)),
        machine(Pointers(mice), locations, std::move(settings.decoys), settings.locationsKnown),
        tracing(machine, clock, [this](const HidEvent& event) { log.Record(event); }) {}

  static std::vector<std::unique_ptr<MouseModel>> MakeMice(Clock& clock, const MouseSettings& settings) {
    std::vector<std::unique_ptr<MouseModel>> mice;
    // Index 0 is the mouse of the settings themselves, and the other mice follow in their order.
    // Locations, paths and the public index all use the same numbering.
    mice.push_back(std::make_unique<MouseModel>(clock, settings));
    for (const OtherMouse& other : settings.otherMice) mice.push_back(std::make_unique<MouseModel>(clock, other.model));
    return mice;
  }
  static std::vector<std::string> LocationsOf(const MouseSettings& settings) {
    std::vector<std::string> locations{settings.location};
    for (std::size_t i = 0; i < settings.otherMice.size(); ++i) {
      const std::string& given = settings.otherMice[i].location;
      // The first of the other mice is number 2, so without a location it is at "1-2".
      // WriteScenario leaves out exactly this value, so the two must change together.
      locations.push_back(given.empty() ? "1-" + std::to_string(i + 2) : given);
    }
    return locations;
  }
  static std::vector<MouseModel*> Pointers(const std::vector<std::unique_ptr<MouseModel>>& mice) {
    std::vector<MouseModel*> pointers;
    for (const auto& mouse : mice) pointers.push_back(mouse.get());
    return pointers;
  }

  // The order of these members matters: the machine holds pointers to the mice, and tracing refers
  // to the machine and the log. Being destroyed in reverse, tracing goes first and the mice last.
  const std::vector<std::unique_ptr<MouseModel>> mice;
  const std::vector<std::string> locations;
  Machine machine;
  HidEventLog log;
  TracingPlatform tracing;
};

// An interface opened through the tracing platform, keeping the shared parts alive.
class SimulatedMouse::Kept final : public HidInterface {
 public:
  Kept(std::shared_ptr<Shared> shared, std::unique_ptr<HidInterface> inner)
      : shared_(std::move(shared)), inner_(std::move(inner)) {}
  // Closes the inner interface while shared_ still holds the machine, whose handle count is
  // lowered on closing.
  ~Kept() override { inner_.reset(); }

  std::optional<HidAttributes> Attributes() override { return inner_->Attributes(); }
  std::optional<std::vector<HidUsage>> TopLevelCollections() override { return inner_->TopLevelCollections(); }
  std::optional<std::string> Location() override { return inner_->Location(); }
  ErrorCode SetFeature(std::span<const std::uint8_t> report) override { return inner_->SetFeature(report); }
  ErrorCode GetFeature(std::span<std::uint8_t> report) override { return inner_->GetFeature(report); }

 private:
  std::shared_ptr<Shared> shared_;  // declared first: destroyed after inner_
  std::unique_ptr<HidInterface> inner_;
};

SimulatedMouse::SimulatedMouse(Clock& clock, MouseSettings settings)
    : shared_(std::make_shared<Shared>(clock, std::move(settings))) {}

SimulatedMouse::~SimulatedMouse() = default;

std::vector<std::string> SimulatedMouse::Enumerate() { return shared_->tracing.Enumerate(); }

std::unique_ptr<HidInterface> SimulatedMouse::Open(const std::string& path) {
  std::unique_ptr<HidInterface> opened = shared_->tracing.Open(path);
  if (!opened) return nullptr;
  // The wrapper holds its own reference to Shared, so an interface may outlive the SimulatedMouse
  // it was opened from.
  return std::make_unique<Kept>(shared_, std::move(opened));
}

// Acts on the first mouse alone, while ClearFaults reaches every mouse.
void SimulatedMouse::Replug() { shared_->mice[0]->Replug(); }
void SimulatedMouse::ClearFaults() {
  for (const auto& mouse : shared_->mice) mouse->ClearFaults();
}
std::size_t SimulatedMouse::MouseCount() const { return shared_->mice.size(); }
// An index past the last mouse throws std::out_of_range, here and in MouseLocation. The reference
// lasts as long as the Shared behind it.
MouseModel& SimulatedMouse::Mouse(std::size_t index) { return *shared_->mice.at(index); }
std::string SimulatedMouse::MouseLocation(std::size_t index) const { return shared_->locations.at(index); }
// This and the queries down to PostUpdateCommands ask the first mouse; the others are reached
// through Mouse(index).
MouseMode SimulatedMouse::Mode() { return Mouse(0).Mode(); }
std::uint16_t SimulatedMouse::FirmwareVersion() { return Mouse(0).FirmwareVersion(); }
std::vector<std::uint8_t> SimulatedMouse::InstalledImage() { return Mouse(0).InstalledImage(); }
std::vector<std::uint32_t> SimulatedMouse::ReceivedBlockNumbers() { return Mouse(0).ReceivedBlockNumbers(); }
std::optional<std::uint32_t> SimulatedMouse::StartParameter() { return Mouse(0).StartParameter(); }
std::optional<std::uint8_t> SimulatedMouse::AnnouncedBlockCount() { return Mouse(0).AnnouncedBlockCount(); }
int SimulatedMouse::PostUpdateCommands() { return Mouse(0).PostUpdateCommands(); }
// Counts open interfaces of decoys as well as of all mice.
int SimulatedMouse::OpenHandles() { return shared_->machine.OpenHandles(); }
std::vector<RecordedHidEvent> SimulatedMouse::Trace() { return Trace(0); }
std::vector<RecordedHidEvent> SimulatedMouse::Trace(std::size_t index) {
  const std::string prefix = MousePrefix(index);
  std::vector<RecordedHidEvent> transfers = shared_->log.Transfers();
  // The prefix ends before the generation, so the trace of one mouse runs on across its
  // re-enumerations, while transfers of decoys and other mice drop out. The index is not checked
  // against the number of mice.
  std::erase_if(transfers, [&prefix](const RecordedHidEvent& event) { return !event.path.starts_with(prefix); });
  return transfers;
}

}  // namespace quelvar::sim
