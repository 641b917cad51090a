#include "sim/simulated_mouse.h"

#include <algorithm>
#include <atomic>
#include <utility>

#include "protocol/report_layout.h"

namespace quelvar::sim {
namespace {

using namespace report;

constexpr HidUsage kPointerCollection{0x0001, 0x0002};
constexpr HidUsage kUpdateCollection{kUpdateUsagePage, kUpdateUsage};

// The mouse's two interfaces and the decoys, as paths: "sim:decoy/<i>" and
// "sim:mouse/<generation>/<pointer|update>". A re-enumeration makes new paths.
constexpr const char* kDecoyPrefix = "sim:decoy/";
constexpr const char* kMousePrefix = "sim:mouse/";

std::string MousePath(int generation, MouseInterface interface) {
  return kMousePrefix + std::to_string(generation) + (interface == MouseInterface::kPointer ? "/pointer" : "/update");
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
  return error::kGenFailure;
}

}  // namespace

std::vector<DecoyDevice> DefaultDecoys(std::uint16_t vendorId) {
  // Another vendor's mouse, chosen so its vendor ID never equals ours.
  const std::uint16_t otherVendor = vendorId == 0x046D ? 0x045E : 0x046D;
  return {
      {"other vendor's mouse", {otherVendor, kProductIdApplication, 0x0301}, {kPointerCollection, kUpdateCollection}},
      {"our IDs, no update collection", {vendorId, kProductIdApplication, 0x0301}, {kPointerCollection, {0x000C, 0x0001}}},
  };
}

MouseSettings DefaultMouse(std::uint16_t vendorId, const BootloaderGuard& guard) {
  MouseSettings settings;
  settings.vendorId = vendorId;
  settings.guard = guard;
  settings.decoys = DefaultDecoys(vendorId);
  return settings;
}

// The in-memory machine: the decoys and the interfaces the model shows, as an
// HID platform.
class SimulatedMouse::Machine final : public HidPlatform {
 public:
  Machine(MouseModel& model, std::vector<DecoyDevice> decoys) : model_(model), decoys_(std::move(decoys)) {}

  enum class Part { kDecoy, kPointer, kUpdate };
  struct Address {
    Part part = Part::kDecoy;
    std::size_t decoy = 0;
    int generation = 0;
  };

  std::vector<std::string> Enumerate() override {
    const BusState bus = model_.Bus();
    const auto shows = [&bus](MouseInterface interface) {
      for (MouseInterface shown : bus.interfaces) {
        if (shown == interface) return true;
      }
      return false;
    };
    std::vector<std::string> paths;
    if (!decoys_.empty()) paths.push_back(kDecoyPrefix + std::string("0"));
    if (shows(MouseInterface::kPointer)) paths.push_back(MousePath(bus.generation, MouseInterface::kPointer));
    for (std::size_t i = 1; i < decoys_.size(); ++i) paths.push_back(kDecoyPrefix + std::to_string(i));
    if (shows(MouseInterface::kUpdate)) paths.push_back(MousePath(bus.generation, MouseInterface::kUpdate));
    return paths;
  }

  std::unique_ptr<HidInterface> Open(const std::string& path) override;

  std::optional<Address> Resolve(const std::string& path) {
    if (path.rfind(kDecoyPrefix, 0) == 0) {
      const std::string index = path.substr(std::string(kDecoyPrefix).size());
      for (std::size_t i = 0; i < decoys_.size(); ++i) {
        if (index == std::to_string(i)) return Address{Part::kDecoy, i, 0};
      }
      return std::nullopt;
    }
    const BusState bus = model_.Bus();
    for (MouseInterface interface : bus.interfaces) {
      if (path == MousePath(bus.generation, interface)) {
        return Address{interface == MouseInterface::kPointer ? Part::kPointer : Part::kUpdate, 0, bus.generation};
      }
    }
    return std::nullopt;
  }

  std::optional<HidAttributes> Attributes(const Address& at) {
    if (at.part == Part::kDecoy) return decoys_[at.decoy].attributes;
    const BusState bus = model_.Bus();
    if (!bus.Present() || bus.generation != at.generation) return std::nullopt;
    return HidAttributes{bus.vendorId, bus.productId, bus.version};
  }

  std::optional<std::vector<HidUsage>> Collections(const Address& at) {
    if (at.part == Part::kDecoy) return decoys_[at.decoy].collections;
    const BusState bus = model_.Bus();
    if (!bus.Present() || bus.generation != at.generation) return std::nullopt;
    return std::vector<HidUsage>{at.part == Part::kPointer ? kPointerCollection : kUpdateCollection};
  }

  ErrorCode SetFeature(const Address& at, std::span<const std::uint8_t> report) {
    if (at.part != Part::kUpdate) return error::kGenFailure;  // no feature reports there
    return CodeOf(model_.SetReport(at.generation, report));
  }

  ErrorCode GetFeature(const Address& at, std::span<std::uint8_t> report) {
    if (at.part != Part::kUpdate) return error::kGenFailure;
    const std::uint8_t reportId = report.empty() ? 0 : report[kReportIdOffset];
    const ExchangeOutcome outcome = model_.GetReport(at.generation, reportId, report.size());
    if (outcome.kind == ExchangeOutcome::Kind::kDone) std::copy(outcome.reply.begin(), outcome.reply.end(), report.begin());
    return CodeOf(outcome);
  }

  int OpenHandles() const { return openHandles_; }
  void HandleOpened() { ++openHandles_; }
  void HandleClosed() { --openHandles_; }

 private:
  MouseModel& model_;
  const std::vector<DecoyDevice> decoys_;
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
  ErrorCode SetFeature(std::span<const std::uint8_t> report) override { return machine_.SetFeature(address_, report); }
  ErrorCode GetFeature(std::span<std::uint8_t> report) override { return machine_.GetFeature(address_, report); }

 private:
  Machine& machine_;
  const Machine::Address address_;
};

std::unique_ptr<HidInterface> SimulatedMouse::Machine::Open(const std::string& path) {
  const std::optional<Address> address = Resolve(path);
  if (!address) return nullptr;
  return std::make_unique<Handle>(*this, *address);
}

// The model, the machine over it and the tracing platform over that: what the
// mouse and every interface it opened share.
struct SimulatedMouse::Shared {
  Shared(Clock& clock, MouseSettings settings)
      : model(clock, settings),
        machine(model, std::move(settings.decoys)),
        tracing(machine, clock, [this](const HidEvent& event) { log.Record(event); }) {}

  MouseModel model;
  Machine machine;
  HidEventLog log;
  TracingPlatform tracing;
};

// An interface opened through the tracing platform, keeping the shared parts alive.
class SimulatedMouse::Kept final : public HidInterface {
 public:
  Kept(std::shared_ptr<Shared> shared, std::unique_ptr<HidInterface> inner)
      : shared_(std::move(shared)), inner_(std::move(inner)) {}
  ~Kept() override { inner_.reset(); }

  std::optional<HidAttributes> Attributes() override { return inner_->Attributes(); }
  std::optional<std::vector<HidUsage>> TopLevelCollections() override { return inner_->TopLevelCollections(); }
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
  return std::make_unique<Kept>(shared_, std::move(opened));
}

void SimulatedMouse::Replug() { shared_->model.Replug(); }
void SimulatedMouse::ClearFaults() { shared_->model.ClearFaults(); }
MouseMode SimulatedMouse::Mode() { return shared_->model.Mode(); }
std::uint16_t SimulatedMouse::FirmwareVersion() { return shared_->model.FirmwareVersion(); }
std::vector<std::uint8_t> SimulatedMouse::InstalledImage() { return shared_->model.InstalledImage(); }
std::vector<std::uint32_t> SimulatedMouse::ReceivedBlockNumbers() { return shared_->model.ReceivedBlockNumbers(); }
std::optional<std::uint32_t> SimulatedMouse::StartParameter() { return shared_->model.StartParameter(); }
std::optional<std::uint8_t> SimulatedMouse::AnnouncedBlockCount() { return shared_->model.AnnouncedBlockCount(); }
int SimulatedMouse::PostUpdateCommands() { return shared_->model.PostUpdateCommands(); }
int SimulatedMouse::OpenHandles() { return shared_->machine.OpenHandles(); }
std::vector<RecordedHidEvent> SimulatedMouse::Trace() {
  std::vector<RecordedHidEvent> transfers = shared_->log.Transfers();
  std::erase_if(transfers, [](const RecordedHidEvent& event) { return !event.path.starts_with(kMousePrefix); });
  return transfers;
}

}  // namespace quelvar::sim
