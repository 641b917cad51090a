/*
 * Lays out each request in a zero-filled report, sends it, waits, and reads one reply into a
 * CommandResult. The Make functions only place bytes; the Send methods own the timing and the
 * link. Replies all pass through ReadReply, and where the status counts, through ReadStatus, which
 * hands on the mouse's byte unchanged.
 */
#include "protocol/commands.h"

#include <algorithm>

namespace quelvar {
namespace {

using namespace report;

constexpr Milliseconds kEchoPause{20};
constexpr Milliseconds kStartPause{500};
constexpr Milliseconds kBlockPause{30};
constexpr Milliseconds kCompletePause{150};
constexpr Milliseconds kPostUpdatePause{1080};

BootloaderReport MakeRequest(std::uint8_t command) {
  BootloaderReport request{};
  request[kReportIdOffset] = kBootloaderReportId;
  request[kCommandOffset] = command;
  return request;
}

void PutLittleEndian(BootloaderReport& request, std::size_t offset, std::uint32_t value,
                     std::size_t bytes) {
  // Low byte first, and bits above the given width are dropped: 300 (0x012C) in two bytes goes out
  // as 2C 01.
  for (std::size_t i = 0; i < bytes; ++i) request[offset + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

void PutData(BootloaderReport& request, BlockData data) {
  std::copy(data.begin(), data.end(), request.begin() + kDataOffset);
}

}  // namespace

std::uint16_t BlockChecksum(BlockData data) {
  std::uint16_t sum = 0;
  // The addition is done in int and the cast wraps it at 65,536: 1,024 bytes of 0xFF add up to
  // 261,120 and give 0xFC00.
  for (std::uint8_t byte : data) sum = static_cast<std::uint16_t>(sum + byte);
  return sum;
}

BootloaderReport MakeEnterBootloaderRequest(const BootloaderGuard& guard) {
  BootloaderReport request = MakeRequest(kCommandEnterBootloader);
  std::copy(guard.begin(), guard.end(), request.begin() + kGuardOffset);
  return request;
}

BootloaderReport MakeEchoRequest(BlockData probe) {
  BootloaderReport request = MakeRequest(kCommandEcho);
  request[kEchoFlagOffset] = kEchoFlag;
  PutData(request, probe);
  return request;
}

BootloaderReport MakeStartRequest(std::uint32_t parameter, std::int32_t blockCount) {
  BootloaderReport request = MakeRequest(kCommandStart);
  // The count sits on the first byte of the data area, so a start request cannot also carry block
  // data. 205 travels as 0xCD.
  request[kStartBlockCountOffset] = static_cast<std::uint8_t>(blockCount);
  PutLittleEndian(request, kStartParameterOffset, parameter, 4);
  return request;
}

// The block number goes out as given: kFirstBlockNumber is not added here. The checksum covers the
// data alone, not the number.
BootloaderReport MakeBlockRequest(std::uint32_t blockNumber, BlockData data) {
  BootloaderReport request = MakeRequest(kCommandBlock);
  PutLittleEndian(request, kBlockNumberOffset, blockNumber, 2);
  PutData(request, data);
  PutLittleEndian(request, kChecksumOffset, BlockChecksum(data), 2);
  return request;
}

BootloaderReport MakeCompleteRequest() { return MakeRequest(kCommandComplete); }

PostUpdateReport MakePostUpdateRequest() {
  PostUpdateReport request{};
  request[kReportIdOffset] = kPostUpdateReportId;
  request[kCommandOffset] = kCommandPostUpdate;
  return request;
}

// The link and the clock are held by reference and must outlive this object; the guard is copied.
BootloaderCommands::BootloaderCommands(DeviceLink& link, Clock& clock, const BootloaderGuard& guard)
    : link_(link), clock_(clock), guard_(guard) {}

// N comes from the reply's array type, so the 1041-byte and the 64-byte report share this code.
template <std::size_t N>
bool BootloaderCommands::ReadReply(std::array<std::uint8_t, N>& reply, std::uint8_t reportId) {
  // Clearing matters because callers pass an uninitialised array. A status byte the link leaves
  // unwritten then reads as 0, which is kResultReadFailed, not success.
  reply.fill(0);
  // A HID feature read takes the wanted report's ID from the first byte of the buffer, so it must
  // be set before the call.
  reply[kReportIdOffset] = reportId;
  return link_.GetFeatureReport(reply);
}

template <std::size_t N>
CommandResult BootloaderCommands::ReadStatus(std::array<std::uint8_t, N>& reply, std::uint8_t reportId) {
  return ReadReply(reply, reportId) ? reply[kStatusOffset] : kResultReadFailed;
}

CommandResult BootloaderCommands::SendEnterBootloader(std::uint8_t delayMs) {
  const bool sent = link_.SetFeatureReport(MakeEnterBootloaderRequest(guard_));
  clock_.Sleep(Milliseconds{delayMs});
  if (!sent) return kResultSendFailed;
  BootloaderReport reply;
  return ReadReply(reply, kBootloaderReportId) ? kResultDone : kResultSendFailed;
}

CommandResult BootloaderCommands::SendEcho(BlockData probe) {
  const BootloaderReport request = MakeEchoRequest(probe);
  if (!link_.SetFeatureReport(request)) return kResultSendFailed;
  clock_.Sleep(kEchoPause);
  BootloaderReport reply;
  const CommandResult status = ReadStatus(reply, kBootloaderReportId);
  // A bad status is returned as it is; the data is compared only when the mouse reports success.
  if (status != kResultDone) return status;
  // Only bytes 16 to 1039 are compared. The bytes before them may differ in a good echo, since
  // byte 1 holds the command in the request but the status in the reply.
  const bool intact = std::equal(request.begin() + kDataOffset, request.begin() + kTrailerOffset,
                                 reply.begin() + kDataOffset);
  return intact ? kResultDone : kResultSendFailed;
}

CommandResult BootloaderCommands::SendStart(std::uint32_t parameter, std::int32_t blockCount) {
  const bool sent = link_.SetFeatureReport(MakeStartRequest(parameter, blockCount));
  clock_.Sleep(kStartPause);
  if (!sent) return kResultSendFailed;
  BootloaderReport reply;
  return ReadStatus(reply, kBootloaderReportId);
}

CommandResult BootloaderCommands::SendBlock(std::uint32_t blockNumber, BlockData data) {
  const bool sent = link_.SetFeatureReport(MakeBlockRequest(blockNumber, data));
  clock_.Sleep(kBlockPause);
  if (!sent) return kResultSendFailed;
  BootloaderReport reply;
  return ReadStatus(reply, kBootloaderReportId);
}

CommandResult BootloaderCommands::SendComplete() {
  const bool sent = link_.SetFeatureReport(MakeCompleteRequest());
  clock_.Sleep(kCompletePause);
  if (!sent) return kResultSendFailed;
  BootloaderReport reply;
  return ReadStatus(reply, kBootloaderReportId);
}

CommandResult BootloaderCommands::SendPostUpdate() {
  if (!link_.SetFeatureReport(MakePostUpdateRequest())) return kResultPostUpdateSendFailed;
  clock_.Sleep(kPostUpdatePause);
  PostUpdateReport reply;
  return ReadStatus(reply, kPostUpdateReportId);
}

}  // namespace quelvar
