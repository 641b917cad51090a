/*
 * Simulates a mouse that takes feature reports as application firmware or as bootloader and moves
 * between the two by leaving and rejoining the bus. SetReport files a reply per report ID, preset
 * to refused, and a handler for the current mode raises its status on success; GetReport hands out
 * a copy of that reply, altered by a fault if one hits. Bus, SetReport, GetReport and Mode first
 * apply a restart that has come due, since no timer runs here. Public members take the lock, and
 * the private helpers rely on it being held already.
 */
#include "sim/mouse_model.h"

#include <algorithm>
#include <utility>

#include "protocol/report_layout.h"

namespace quelvar::sim {
namespace {

using namespace report;

// Does no bounds check, so offset + length must lie within bytes, and length may be at most 4. The
// bytes 34 00 give 0x0034, which is 52.
std::uint32_t GetLittleEndian(std::span<const std::uint8_t> bytes, std::size_t offset, std::size_t length) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < length; ++i) value |= std::uint32_t{bytes[offset + i]} << (8 * i);
  return value;
}

ExchangeOutcome Done() { return ExchangeOutcome{}; }
ExchangeOutcome Failed(ErrorCode code) { return ExchangeOutcome{ExchangeOutcome::Kind::kFailed, code, {}}; }
ExchangeOutcome Gone() { return ExchangeOutcome{ExchangeOutcome::Kind::kGone, error::kSuccess, {}}; }
ExchangeOutcome NoAnswer() { return ExchangeOutcome{ExchangeOutcome::Kind::kNoAnswer, error::kSuccess, {}}; }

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

// The empty test comes first so that the report ID can be indexed at all.
const char* Malformed(std::uint8_t reportId, std::span<const std::uint8_t> request) {
  if (request.empty() || request[kReportIdOffset] != reportId) return "report ID in the data differs from the request's";
  // The trailer and the echo flag belong to a full-length bootloader report; stopping here also
  // keeps the two lookups below within bounds.
  if (reportId != kBootloaderReportId || request.size() != kBootloaderReportLength) return nullptr;
  if (request[kTrailerOffset] != 0) return "trailer byte not zero";
  if (request[kCommandOffset] == kCommandEcho && request[kEchoFlagOffset] != kEchoFlag) return "echo without its flag";
  return nullptr;
}

// The rows are function-local statics, so the returned reference stays valid after the call and
// can be held.
const Appearance& AppearanceIn(MouseMode mode) {
  static const Appearance kApplication{kProductIdApplication,
                                       {MouseInterface::kPointer, MouseInterface::kUpdate},
                                       {{kBootloaderReportId, kBootloaderReportLength},
                                        {kPostUpdateReportId, kPostUpdateReportLength}}};
  // The bootloader's collection declares report 0xA0 only.
  static const Appearance kBootloader{kProductIdBootloader,
                                      {MouseInterface::kUpdate},
                                      {{kBootloaderReportId, kBootloaderReportLength}}};
  static const Appearance kOffTheBus{};
  switch (mode) {
    case MouseMode::kApplication: return kApplication;
    case MouseMode::kBootloader: return kBootloader;
    case MouseMode::kAbsent:
    case MouseMode::kRestarting: break;
  }
  return kOffTheBus;
}

MouseModel::MouseModel(Clock& clock, ModelSettings settings) : clock_(clock), settings_(std::move(settings)) {
  version_ = settings_.versionBefore;
  // A mouse that starts as a bootloader counts as having no application, so a replug brings the
  // bootloader back. One that starts absent counts as having one and replugs into application
  // mode.
  flashValid_ = settings_.startMode != MouseMode::kBootloader;
  if (settings_.startMode == MouseMode::kAbsent) {
    mode_ = MouseMode::kAbsent;
  } else if (settings_.appearsAfter.count() > 0) {
    mode_ = MouseMode::kAbsent;
    // The time is a reading of the clock, not a delay from now: with appearsAfter at 500 ms the
    // mouse appears once the clock shows 500, as generation 1.
    pending_ = Transition{settings_.appearsAfter, settings_.startMode};
  } else {
    mode_ = settings_.startMode;
  }
}

BusState MouseModel::Bus() {
  std::lock_guard lock(mutex_);
  Advance();
  BusState bus;
  bus.mode = mode_;
  bus.generation = generation_;
  if (pending_) bus.nextChangeAt = pending_->at;
  for (const auto& [id, reply] : replies_) {
    // Filled in before the early return below, because a farewell is typically pending just while
    // the mouse is off the bus.
    if (reply.farewellGeneration) bus.farewellGeneration = reply.farewellGeneration;
  }
  if (!Present()) return bus;
  const Appearance& appearance = AppearanceIn(mode_);
  bus.vendorId = settings_.vendorId;
  bus.productId = appearance.productId;
  bus.version = mode_ == MouseMode::kBootloader ? kBootloaderVersion : version_;
  bus.interfaces = appearance.interfaces;
  bus.featureReports = appearance.featureReports;
  return bus;
}

void MouseModel::Replug() {
  std::lock_guard lock(mutex_);
  // Drops a restart under way, which would otherwise re-enumerate the mouse a second time after
  // the replug. As Advance is not called first, an overdue restart is replaced too, and the
  // generation rises by one, not two.
  pending_.reset();
  Reenumerate(ModeAfterReset());
}

// Applies a re-enumeration that is due.
void MouseModel::Advance() {
  if (pending_ && clock_.Now() >= pending_->at) {
    const MouseMode to = pending_->to;
    pending_.reset();
    Reenumerate(to);
  }
}

// The mouse drops off the bus and comes back as to (or stays away).
void MouseModel::Reenumerate(MouseMode to) {
  // Leaving and returning count separately: an application at generation 0 that enters the
  // bootloader is restarting at 1 and back at 2.
  ++generation_;
  mode_ = to;
  // A restart loses whatever the bootloader held in memory.
  receivedBlocks_.clear();
  // What the accessors report, such as receivedNumbers_ and lastAnnouncedCount_, is kept, so it
  // can still be read after the restart.
  announcedCount_.reset();
  for (auto& [id, reply] : replies_) {
    // A blanked reply has no bytes, so GetReport finds that its length does not match and fails
    // the read. Replies marked as a farewell are spared.
    if (!reply.farewellGeneration) reply = PendingReply{};
  }
}

// Leaves the bus now; back as to after delay, or never.
void MouseModel::Leave(MouseMode to, std::optional<Milliseconds> delay) {
  // Taken before Reenumerate raises the number, as the farewell must name the generation that is
  // leaving.
  const int leavingGeneration = generation_;
  Reenumerate(delay ? MouseMode::kRestarting : MouseMode::kAbsent);
  // With the clock at 5000 ms and a delay of 1200 ms the mouse returns at 6200. Without a delay
  // nothing is pending, and the mouse stays absent until Replug.
  if (delay) pending_ = Transition{clock_.Now() + *delay, to};
  for (auto& [id, reply] : replies_) {
    if (reply.farewellGeneration) reply.farewellGeneration = leavingGeneration;
  }
}

void MouseModel::ClearFaults() {
  std::lock_guard lock(mutex_);
  faultsCleared_ = true;
}

// The first match in the order of the settings wins, so one transfer suffers one fault at most.
// With first 2 and count 3, occurrences 2, 3 and 4 are hit. The pointer leads into settings_,
// which is const and lives as long as the model.
const Fault* MouseModel::FindFault(std::uint8_t command, bool sendSide, int occurrence) const {
  if (faultsCleared_) return nullptr;
  for (const Fault& fault : settings_.faults) {
    if (fault.command == command && IsSendSide(fault.action) == sendSide && occurrence >= fault.first &&
        occurrence < fault.first + fault.count) {
      return &fault;
    }
  }
  return nullptr;
}

// A request the firmware refuses still returns kDone: the transfer went through, and the refusal
// shows in the status of the reply read later.
ExchangeOutcome MouseModel::SetReport(int generation, std::uint8_t reportId, std::span<const std::uint8_t> request) {
  std::lock_guard lock(mutex_);
  Advance();
  if (!Current(generation)) return Gone();
  // These exact length checks are what lets the code below index the request at fixed offsets. A
  // request turned away here is not counted towards any fault.
  const bool bootloaderReport = reportId == kBootloaderReportId && request.size() == kBootloaderReportLength;
  const bool postUpdateReport = reportId == kPostUpdateReportId && request.size() == kPostUpdateReportLength;
  if (!bootloaderReport && !postUpdateReport) return Failed(error::kInvalidParameter);
  // The bootloader's collection declares report 0xA0 only.
  if (postUpdateReport && mode_ == MouseMode::kBootloader) return Failed(error::kGenFailure);

  const std::uint8_t command = request[kCommandOffset];
  // Raised before the lookup so that the first send is occurrence 1. Malformed requests and sends
  // that a fault fails count as well.
  const int occurrence = ++sends_[command];
  const Fault* fault = FindFault(command, true, occurrence);
  // Returns before the stored reply is touched, so the reply to an earlier request remains
  // readable.
  if (fault && fault->action == Fault::Action::kFailSend) return Failed(fault->error);
  if (fault && fault->action == Fault::Action::kVanish) {
    Leave(ModeAfterReset(), fault->returnsAfter);
    return Gone();
  }
  const bool stayAway = fault && fault->action == Fault::Action::kStayAway;

  PendingReply& reply = replies_[reportId];
  // Replaces whatever was waiting on this report, read or not. The handlers rely on the refused
  // status set below: they simply return to refuse, and write a status when they accept.
  reply = PendingReply{command, std::vector<std::uint8_t>(request.size(), 0), std::nullopt};
  reply.bytes[kReportIdOffset] = reportId;
  reply.bytes[kStatusOffset] = kStatusRefused;
  if (Malformed(reportId, request)) return Done();
  if (mode_ == MouseMode::kApplication) {
    HandleApplicationRequest(request, reply, stayAway);
  } else {
    HandleBootloaderRequest(request, reply, stayAway);
  }
  return Done();
}

void MouseModel::HandleApplicationRequest(std::span<const std::uint8_t> request, PendingReply& reply, bool stayAway) {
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
  // Must be set before Leave, which blanks replies without a farewell and raises generation_.
  reply.farewellGeneration = generation_;
  Leave(MouseMode::kBootloader, stayAway ? std::nullopt : std::optional(settings_.bootloaderDelay));
}

void MouseModel::HandleBootloaderRequest(std::span<const std::uint8_t> request, PendingReply& reply, bool stayAway) {
  switch (reply.command) {
    case kCommandEcho:
      std::copy(request.begin() + kDataOffset, request.begin() + kTrailerOffset, reply.bytes.begin() + kDataOffset);
      reply.bytes[kStatusOffset] = kStatusDone;
      return;
    case kCommandStart: {
      const std::uint8_t count = request[kStartBlockCountOffset];
      const std::uint32_t parameter = GetLittleEndian(request, kStartParameterOffset, 4);
      // Recorded before the check, so the accessors also show the values of a start that was
      // refused.
      startParameter_ = parameter;
      lastAnnouncedCount_ = count;
      // The parameter word is reserved and must be 0; a transfer of no blocks is no transfer.
      if (parameter != 0 || count == 0) return;
      announcedCount_ = count;
      // Blocks of an abandoned transfer would otherwise count towards the new one.
      receivedBlocks_.clear();
      receivedNumbers_.clear();
      flashValid_ = false;  // starting a transfer erases the application
      reply.bytes[kStatusOffset] = kStatusDone;
      return;
    }
    case kCommandBlock: {
      const std::uint32_t number = GetLittleEndian(request, kBlockNumberOffset, 2);
      // The lower bound is tested before the subtraction, which would wrap around on an unsigned
      // number. With blocks counted from 52 and 3 announced, 52 to 54 pass, while 55 gives 3 and
      // is refused.
      if (!announcedCount_ || number < kFirstBlockNumber || number - kFirstBlockNumber >= *announcedCount_) return;
      const BlockData data(request.subspan(kDataOffset, kDataLength).data(), kDataLength);
      if (GetLittleEndian(request, kChecksumOffset, 2) != BlockChecksum(data)) return;
      // A block sent again overwrites the earlier bytes but adds another entry to
      // receivedNumbers_, so that list can be longer than the map.
      receivedBlocks_[number - kFirstBlockNumber].assign(data.begin(), data.end());
      receivedNumbers_.push_back(number);
      reply.bytes[kStatusOffset] = kStatusDone;
      return;
    }
    case kCommandComplete: {
      // Indexes are kept below the announced count and the map holds each once, so equal sizes
      // mean that no block is missing.
      if (!announcedCount_ || receivedBlocks_.size() != *announcedCount_) return;
      installedImage_.clear();
      installedImage_.reserve(receivedBlocks_.size() * kDataLength);
      // The map runs in index order, so the image is right even if block 53 arrived before 52. The
      // copy has to be made before Leave, which empties receivedBlocks_.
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

ExchangeOutcome MouseModel::GetReport(int generation, std::uint8_t reportId, std::size_t length) {
  std::lock_guard lock(mutex_);
  Advance();
  auto found = replies_.find(reportId);
  // An unset farewell equals no generation, so this holds just for the generation that left with
  // its reply unread.
  const bool farewell = found != replies_.end() && found->second.farewellGeneration == generation;
  if (!Current(generation) && !farewell) return Gone();
  if (found == replies_.end() || found->second.bytes.size() != length) return Failed(error::kInvalidParameter);
  PendingReply& reply = found->second;

  // Counted by the command the reply answers, apart from the sends, so polling one reply three
  // times makes three occurrences.
  const int occurrence = ++reads_[reply.command];
  const Fault* fault = FindFault(reply.command, false, occurrence);
  // A failed or silent read returns before the farewell is used up, so the reply can be asked for
  // again.
  if (fault && fault->action == Fault::Action::kFailRead) return Failed(fault->error);
  if (fault && fault->action == Fault::Action::kSilent) return NoAnswer();
  ExchangeOutcome outcome = Done();
  // The faults below alter this copy; the stored reply stays intact for a later read.
  outcome.reply = reply.bytes;
  if (fault && fault->action == Fault::Action::kStatus) outcome.reply[kStatusOffset] = fault->status;
  // Flips all bits of the last data byte, so it differs whatever it was: 0x00 becomes 0xFF.
  if (fault && fault->action == Fault::Action::kCorruptEcho) outcome.reply[kTrailerOffset - 1] ^= 0xFF;
  if (fault && fault->action == Fault::Action::kShortReply && fault->replyLength < outcome.reply.size()) {
    outcome.reply.resize(fault->replyLength);
  }
  // The farewell reply is the last thing the old firmware says: once it went
  // out, whole or not, unless it said busy.
  const bool busy = outcome.reply.size() > kStatusOffset && outcome.reply[kStatusOffset] == kStatusBusy;
  // From here on a read on the generation that left gets kGone. The size is tested above because a
  // short reply may end before its status byte.
  if (farewell && !busy) reply.farewellGeneration.reset();
  return outcome;
}

MouseMode MouseModel::Mode() {
  std::lock_guard lock(mutex_);
  Advance();
  return mode_;
}
// Needs no Advance: the version changes when a complete is accepted, not when the restart ends.
std::uint16_t MouseModel::FirmwareVersion() {
  std::lock_guard lock(mutex_);
  return version_;
}
// Empty until a complete is accepted; a later start leaves the old image here although it marks
// the flash as erased.
std::vector<std::uint8_t> MouseModel::InstalledImage() {
  std::lock_guard lock(mutex_);
  return installedImage_;
}
std::vector<std::uint32_t> MouseModel::ReceivedBlockNumbers() {
  std::lock_guard lock(mutex_);
  return receivedNumbers_;
}
std::optional<std::uint32_t> MouseModel::StartParameter() {
  std::lock_guard lock(mutex_);
  return startParameter_;
}
std::optional<std::uint8_t> MouseModel::AnnouncedBlockCount() {
  std::lock_guard lock(mutex_);
  return lastAnnouncedCount_;
}
int MouseModel::PostUpdateCommands() {
  std::lock_guard lock(mutex_);
  return postUpdates_;
}

}  // namespace quelvar::sim
