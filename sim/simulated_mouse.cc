#include "sim/simulated_mouse.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <utility>

#include "protocol/report_layout.h"

namespace quelvar::sim {
namespace {

using namespace report;

// The bootloader reports its own version number; the updater never shows it.
constexpr std::uint16_t kBootloaderVersion = 0x0100;

constexpr HidUsage kPointerCollection{0x0001, 0x0002};
constexpr HidUsage kUpdateCollection{kUpdateUsagePage, kUpdateUsage};

std::uint32_t GetLittleEndian(std::span<const std::uint8_t> bytes, std::size_t offset, std::size_t length) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < length; ++i) value |= std::uint32_t{bytes[offset + i]} << (8 * i);
  return value;
}

enum class Side { kSend, kReply };

Side SideOf(Fault::Action action) {
  switch (action) {
    case Fault::Action::kFailSend:
    case Fault::Action::kVanish:
    case Fault::Action::kStayAway:
      return Side::kSend;
    default:
      return Side::kReply;
  }
}

// The mouse's two interfaces and the decoys, as paths: "sim:decoy/<i>" and
// "sim:mouse/<generation>/<pointer|update>". A re-enumeration makes new paths.
constexpr const char* kDecoyPrefix = "sim:decoy/";
constexpr const char* kMousePrefix = "sim:mouse/";

}  // namespace

const char* ToString(MouseMode mode) {
  switch (mode) {
    case MouseMode::kAbsent: return "absent";
    case MouseMode::kApplication: return "application";
    case MouseMode::kBootloader: return "bootloader";
    case MouseMode::kRestarting: return "restarting";
  }
  return "?";
}

std::vector<HidDeviceSpec> DefaultDecoys(std::uint16_t vendorId) {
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

std::string Describe(const TraceEntry& entry) {
  char text[160];
  int n = std::snprintf(text, sizeof text, "%8.3f s  %s %-3s report 0x%02X command 0x%02X",
                        static_cast<double>(entry.time.count()) / 1000.0, ToString(entry.mode),
                        entry.direction == TraceEntry::Direction::kSet ? "set" : "get", entry.reportId,
                        entry.command);
  auto append = [&](const char* format, unsigned value) {
    if (n > 0 && static_cast<std::size_t>(n) < sizeof text) {
      n += std::snprintf(text + n, sizeof text - static_cast<std::size_t>(n), format, value);
    }
  };
  if (entry.blockNumber) append(" block %u", *entry.blockNumber);
  if (entry.status) append(" status %u", *entry.status);
  if (entry.error != error::kSuccess) append(" error %u", entry.error);
  return text;
}

// The mouse itself: all state, behind one lock.
class SimulatedMouse::Device {
 public:
  Device(Clock& clock, MouseSettings settings) : clock_(clock), settings_(std::move(settings)) {
    version_ = settings_.versionBefore;
    flashValid_ = settings_.startMode != MouseMode::kBootloader;
    if (settings_.startMode == MouseMode::kAbsent) {
      mode_ = MouseMode::kAbsent;
    } else if (settings_.appearsAfter.count() > 0) {
      mode_ = MouseMode::kAbsent;
      pending_ = Transition{settings_.appearsAfter, settings_.startMode};
    } else {
      mode_ = settings_.startMode;
    }
  }

  enum class Part { kDecoy, kPointer, kUpdate };
  struct Address {
    Part part = Part::kDecoy;
    std::size_t decoy = 0;
    int generation = 0;
  };

  std::vector<std::string> Enumerate() {
    std::lock_guard lock(mutex_);
    Advance();
    std::vector<std::string> paths;
    const std::string mouse = kMousePrefix + std::to_string(generation_) + "/";
    if (!settings_.decoys.empty()) paths.push_back(kDecoyPrefix + std::string("0"));
    if (mode_ == MouseMode::kApplication) paths.push_back(mouse + "pointer");
    for (std::size_t i = 1; i < settings_.decoys.size(); ++i) paths.push_back(kDecoyPrefix + std::to_string(i));
    if (mode_ == MouseMode::kApplication || mode_ == MouseMode::kBootloader) paths.push_back(mouse + "update");
    return paths;
  }

  std::optional<Address> Resolve(const std::string& path) {
    std::lock_guard lock(mutex_);
    Advance();
    if (path.rfind(kDecoyPrefix, 0) == 0) {
      const std::string index = path.substr(std::string(kDecoyPrefix).size());
      for (std::size_t i = 0; i < settings_.decoys.size(); ++i) {
        if (index == std::to_string(i)) return Address{Part::kDecoy, i, 0};
      }
      return std::nullopt;
    }
    const std::string mouse = kMousePrefix + std::to_string(generation_) + "/";
    if (path == mouse + "update" && Present()) return Address{Part::kUpdate, 0, generation_};
    if (path == mouse + "pointer" && mode_ == MouseMode::kApplication) return Address{Part::kPointer, 0, generation_};
    return std::nullopt;
  }

  std::optional<HidAttributes> Attributes(const Address& at) {
    std::lock_guard lock(mutex_);
    Advance();
    if (at.part == Part::kDecoy) return settings_.decoys[at.decoy].attributes;
    if (!Current(at)) return std::nullopt;
    const bool bootloader = mode_ == MouseMode::kBootloader;
    return HidAttributes{settings_.vendorId, bootloader ? kProductIdBootloader : kProductIdApplication,
                         bootloader ? kBootloaderVersion : version_};
  }

  std::optional<std::vector<HidUsage>> Collections(const Address& at) {
    std::lock_guard lock(mutex_);
    Advance();
    if (at.part == Part::kDecoy) return settings_.decoys[at.decoy].collections;
    if (!Current(at)) return std::nullopt;
    return std::vector<HidUsage>{at.part == Part::kPointer ? kPointerCollection : kUpdateCollection};
  }

  ErrorCode SetFeature(const Address& at, std::span<const std::uint8_t> request) {
    TraceEntry entry;
    ErrorCode result = error::kSuccess;
    {
      std::lock_guard lock(mutex_);
      Advance();
      if (at.part != Part::kUpdate) return error::kGenFailure;  // no feature reports there
      result = Send(at, request, entry);
      entry.error = result;
      trace_.push_back(entry);
    }
    Notify(entry);
    return result;
  }

  ErrorCode GetFeature(const Address& at, std::span<std::uint8_t> reply) {
    TraceEntry entry;
    ErrorCode result = error::kSuccess;
    {
      std::lock_guard lock(mutex_);
      Advance();
      if (at.part != Part::kUpdate) return error::kGenFailure;
      result = Read(at, reply, entry);
      entry.error = result;
      trace_.push_back(entry);
    }
    Notify(entry);
    return result;
  }

  void Replug() {
    std::lock_guard lock(mutex_);
    pending_.reset();
    Reenumerate(flashValid_ ? MouseMode::kApplication : MouseMode::kBootloader);
  }

  void HandleOpened() {
    std::lock_guard lock(mutex_);
    ++openHandles_;
  }
  void HandleClosed() {
    std::lock_guard lock(mutex_);
    --openHandles_;
  }

  void SetTraceListener(std::function<void(const TraceEntry&)> listener) {
    std::lock_guard lock(mutex_);
    listener_ = std::move(listener);
  }

  MouseMode Mode() {
    std::lock_guard lock(mutex_);
    Advance();
    return mode_;
  }
  std::uint16_t FirmwareVersion() {
    std::lock_guard lock(mutex_);
    return version_;
  }
  std::vector<std::uint8_t> InstalledImage() {
    std::lock_guard lock(mutex_);
    return installedImage_;
  }
  std::vector<std::uint32_t> ReceivedBlockNumbers() {
    std::lock_guard lock(mutex_);
    return receivedNumbers_;
  }
  std::optional<std::uint32_t> StartParameter() {
    std::lock_guard lock(mutex_);
    return startParameter_;
  }
  std::optional<std::uint8_t> AnnouncedBlockCount() {
    std::lock_guard lock(mutex_);
    return lastAnnouncedCount_;
  }
  int PostUpdateCommands() {
    std::lock_guard lock(mutex_);
    return postUpdates_;
  }
  int OpenHandles() {
    std::lock_guard lock(mutex_);
    return openHandles_;
  }
  std::vector<TraceEntry> Trace() {
    std::lock_guard lock(mutex_);
    return trace_;
  }

 private:
  struct Transition {
    Milliseconds at;
    MouseMode to;
  };
  // The last request sent on a report, and the reply waiting to be read.
  struct PendingReply {
    std::uint8_t command = 0;
    std::vector<std::uint8_t> bytes;
    // Set when the request made the mouse leave: its reply can still be read
    // through the handle it was sent on, nothing else can.
    std::optional<int> farewellGeneration;
  };

  bool Present() const { return mode_ == MouseMode::kApplication || mode_ == MouseMode::kBootloader; }
  bool Current(const Address& at) const { return at.generation == generation_ && Present(); }

  // Applies a re-enumeration that is due.
  void Advance() {
    if (pending_ && clock_.Now() >= pending_->at) {
      const MouseMode to = pending_->to;
      pending_.reset();
      Reenumerate(to);
    }
  }

  // The mouse drops off the bus and comes back as to (or stays away).
  void Reenumerate(MouseMode to) {
    ++generation_;
    mode_ = to;
    // A restart loses whatever the bootloader held in memory.
    receivedBlocks_.clear();
    announcedCount_.reset();
    for (auto& [id, reply] : replies_) {
      if (!reply.farewellGeneration) reply = PendingReply{};
    }
  }

  // Leaves the bus now; back as to after delay, or never.
  void Leave(MouseMode to, std::optional<Milliseconds> delay) {
    const int leavingGeneration = generation_;
    Reenumerate(delay ? MouseMode::kRestarting : MouseMode::kAbsent);
    if (delay) pending_ = Transition{clock_.Now() + *delay, to};
    for (auto& [id, reply] : replies_) {
      if (reply.farewellGeneration) reply.farewellGeneration = leavingGeneration;
    }
  }

  MouseMode ModeAfterReset() const { return flashValid_ ? MouseMode::kApplication : MouseMode::kBootloader; }

  const Fault* FindFault(std::uint8_t command, Side side, int occurrence) const {
    for (const Fault& fault : settings_.faults) {
      if (fault.command == command && SideOf(fault.action) == side && occurrence >= fault.first &&
          occurrence < fault.first + fault.count) {
        return &fault;
      }
    }
    return nullptr;
  }

  ErrorCode Send(const Address& at, std::span<const std::uint8_t> request, TraceEntry& entry) {
    entry.time = clock_.Now();
    entry.direction = TraceEntry::Direction::kSet;
    entry.mode = mode_;
    entry.reportId = request.empty() ? 0 : request[kReportIdOffset];
    if (!Current(at)) {
      entry.mode = MouseMode::kAbsent;
      return error::kDeviceNotConnected;
    }
    const bool bootloaderReport = entry.reportId == kBootloaderReportId && request.size() == kBootloaderReportLength;
    const bool postUpdateReport = entry.reportId == kPostUpdateReportId && request.size() == kPostUpdateReportLength;
    if (!bootloaderReport && !postUpdateReport) return error::kInvalidParameter;
    // The bootloader's collection declares report 0xA0 only.
    if (postUpdateReport && mode_ == MouseMode::kBootloader) return error::kGenFailure;

    const std::uint8_t command = request[kCommandOffset];
    entry.command = command;
    if (bootloaderReport && command == kCommandBlock) {
      entry.blockNumber = GetLittleEndian(request, kBlockNumberOffset, 2);
    }
    const int occurrence = ++sends_[command];
    const Fault* fault = FindFault(command, Side::kSend, occurrence);
    if (fault && fault->action == Fault::Action::kFailSend) return fault->error;
    if (fault && fault->action == Fault::Action::kVanish) {
      Leave(ModeAfterReset(), fault->returnsAfter);
      entry.mode = MouseMode::kAbsent;
      return error::kDeviceNotConnected;
    }
    const bool stayAway = fault && fault->action == Fault::Action::kStayAway;

    PendingReply& reply = replies_[entry.reportId];
    reply = PendingReply{command, std::vector<std::uint8_t>(request.size(), 0), std::nullopt};
    reply.bytes[kReportIdOffset] = entry.reportId;
    reply.bytes[kStatusOffset] = kStatusRefused;
    if (mode_ == MouseMode::kApplication) {
      HandleApplicationRequest(request, reply, stayAway);
    } else {
      HandleBootloaderRequest(request, reply, stayAway);
    }
    return error::kSuccess;
  }

  void HandleApplicationRequest(std::span<const std::uint8_t> request, PendingReply& reply, bool stayAway) {
    if (request[kReportIdOffset] == kPostUpdateReportId) {
      if (reply.command == kCommandPostUpdate) {
        ++postUpdates_;
        reply.bytes[kStatusOffset] = kStatusDone;
      }
      return;
    }
    if (reply.command != kCommandEnterBootloader) return;
    if (!std::equal(settings_.guard.begin(), settings_.guard.end(), request.begin() + kGuardOffset)) return;
    reply.bytes[kStatusOffset] = kStatusDone;
    reply.farewellGeneration = generation_;
    Leave(MouseMode::kBootloader, stayAway ? std::nullopt : std::optional(settings_.bootloaderDelay));
  }

  void HandleBootloaderRequest(std::span<const std::uint8_t> request, PendingReply& reply, bool stayAway) {
    switch (reply.command) {
      case kCommandEcho:
        std::copy(request.begin() + kDataOffset, request.begin() + kTrailerOffset, reply.bytes.begin() + kDataOffset);
        reply.bytes[kStatusOffset] = kStatusDone;
        return;
      case kCommandStart: {
        const std::uint8_t count = request[kStartBlockCountOffset];
        const std::uint32_t parameter = GetLittleEndian(request, kStartParameterOffset, 4);
        startParameter_ = parameter;
        lastAnnouncedCount_ = count;
        // The parameter word is reserved and must be 0; a transfer of no blocks is no transfer.
        if (parameter != 0 || count == 0) return;
        announcedCount_ = count;
        receivedBlocks_.clear();
        receivedNumbers_.clear();
        flashValid_ = false;  // starting a transfer erases the application
        reply.bytes[kStatusOffset] = kStatusDone;
        return;
      }
      case kCommandBlock: {
        const std::uint32_t number = GetLittleEndian(request, kBlockNumberOffset, 2);
        if (!announcedCount_ || number < kFirstBlockNumber || number - kFirstBlockNumber >= *announcedCount_) return;
        const BlockData data(request.subspan(kDataOffset, kDataLength).data(), kDataLength);
        if (GetLittleEndian(request, kChecksumOffset, 2) != BlockChecksum(data)) return;
        receivedBlocks_[number - kFirstBlockNumber].assign(data.begin(), data.end());
        receivedNumbers_.push_back(number);
        reply.bytes[kStatusOffset] = kStatusDone;
        return;
      }
      case kCommandComplete: {
        if (!announcedCount_ || receivedBlocks_.size() != *announcedCount_) return;
        installedImage_.clear();
        for (const auto& [index, block] : receivedBlocks_) {
          installedImage_.insert(installedImage_.end(), block.begin(), block.end());
        }
        flashValid_ = true;
        version_ = settings_.versionAfter;
        reply.bytes[kStatusOffset] = kStatusDone;
        reply.farewellGeneration = generation_;
        Leave(MouseMode::kApplication, stayAway ? std::nullopt : std::optional(settings_.applicationDelay));
        return;
      }
      default:
        return;
    }
  }

  ErrorCode Read(const Address& at, std::span<std::uint8_t> buffer, TraceEntry& entry) {
    entry.time = clock_.Now();
    entry.direction = TraceEntry::Direction::kGet;
    entry.mode = mode_;
    entry.reportId = buffer.empty() ? 0 : buffer[kReportIdOffset];
    auto found = replies_.find(entry.reportId);
    const bool farewell = found != replies_.end() && found->second.farewellGeneration == at.generation;
    if (!Current(at) && !farewell) {
      entry.mode = MouseMode::kAbsent;
      return error::kDeviceNotConnected;
    }
    if (found == replies_.end() || found->second.bytes.size() != buffer.size()) return error::kInvalidParameter;
    PendingReply& reply = found->second;
    entry.command = reply.command;

    const int occurrence = ++reads_[reply.command];
    const Fault* fault = FindFault(reply.command, Side::kReply, occurrence);
    if (fault && fault->action == Fault::Action::kFailRead) return fault->error;
    std::copy(reply.bytes.begin(), reply.bytes.end(), buffer.begin());
    if (fault && fault->action == Fault::Action::kStatus) buffer[kStatusOffset] = fault->status;
    if (fault && fault->action == Fault::Action::kCorruptEcho) buffer[kTrailerOffset - 1] ^= 0xFF;
    entry.status = buffer[kStatusOffset];
    // The farewell reply is the last thing the old firmware says.
    if (farewell && buffer[kStatusOffset] != kStatusBusy) reply.farewellGeneration.reset();
    return error::kSuccess;
  }

  void Notify(const TraceEntry& entry) {
    std::function<void(const TraceEntry&)> listener;
    {
      std::lock_guard lock(mutex_);
      listener = listener_;
    }
    if (listener) listener(entry);
  }

  std::mutex mutex_;
  Clock& clock_;
  const MouseSettings settings_;

  MouseMode mode_ = MouseMode::kAbsent;
  std::optional<Transition> pending_;
  int generation_ = 0;
  bool flashValid_ = true;
  std::uint16_t version_ = 0;

  std::optional<std::uint8_t> announcedCount_;      // of the transfer under way
  std::optional<std::uint8_t> lastAnnouncedCount_;  // of the last start request
  std::optional<std::uint32_t> startParameter_;
  std::map<std::uint32_t, std::vector<std::uint8_t>> receivedBlocks_;
  std::vector<std::uint32_t> receivedNumbers_;
  std::vector<std::uint8_t> installedImage_;
  int postUpdates_ = 0;

  std::map<std::uint8_t, PendingReply> replies_;
  std::map<std::uint8_t, int> sends_;
  std::map<std::uint8_t, int> reads_;
  int openHandles_ = 0;
  std::vector<TraceEntry> trace_;
  std::function<void(const TraceEntry&)> listener_;
};

// One open interface of the simulated machine.
class SimulatedMouse::Handle final : public HidInterface {
 public:
  Handle(std::shared_ptr<Device> device, Device::Address address)
      : device_(std::move(device)), address_(address) {
    device_->HandleOpened();
  }
  ~Handle() override { device_->HandleClosed(); }

  std::optional<HidAttributes> Attributes() override { return device_->Attributes(address_); }
  std::optional<std::vector<HidUsage>> TopLevelCollections() override { return device_->Collections(address_); }
  ErrorCode SetFeature(std::span<const std::uint8_t> report) override { return device_->SetFeature(address_, report); }
  ErrorCode GetFeature(std::span<std::uint8_t> report) override { return device_->GetFeature(address_, report); }

 private:
  std::shared_ptr<Device> device_;
  const Device::Address address_;
};

SimulatedMouse::SimulatedMouse(Clock& clock, MouseSettings settings)
    : device_(std::make_shared<Device>(clock, std::move(settings))) {}

SimulatedMouse::~SimulatedMouse() = default;

std::vector<std::string> SimulatedMouse::Enumerate() { return device_->Enumerate(); }

std::unique_ptr<HidInterface> SimulatedMouse::Open(const std::string& path) {
  const std::optional<Device::Address> address = device_->Resolve(path);
  if (!address) return nullptr;
  return std::make_unique<Handle>(device_, *address);
}

void SimulatedMouse::Replug() { device_->Replug(); }
void SimulatedMouse::SetTraceListener(std::function<void(const TraceEntry&)> listener) {
  device_->SetTraceListener(std::move(listener));
}
MouseMode SimulatedMouse::Mode() { return device_->Mode(); }
std::uint16_t SimulatedMouse::FirmwareVersion() { return device_->FirmwareVersion(); }
std::vector<std::uint8_t> SimulatedMouse::InstalledImage() { return device_->InstalledImage(); }
std::vector<std::uint32_t> SimulatedMouse::ReceivedBlockNumbers() { return device_->ReceivedBlockNumbers(); }
std::optional<std::uint32_t> SimulatedMouse::StartParameter() { return device_->StartParameter(); }
std::optional<std::uint8_t> SimulatedMouse::AnnouncedBlockCount() { return device_->AnnouncedBlockCount(); }
int SimulatedMouse::PostUpdateCommands() { return device_->PostUpdateCommands(); }
int SimulatedMouse::OpenHandles() { return device_->OpenHandles(); }
std::vector<TraceEntry> SimulatedMouse::Trace() { return device_->Trace(); }

}  // namespace quelvar::sim
