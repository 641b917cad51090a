// The six commands of the update protocol. Each is one feature-report request
// followed, after the command's pause, by one read of the reply; none retries
// (the flows retry whole commands) and none talks to the user.
//
// Results are CommandResult bytes: kResultDone on success, kResultSendFailed
// when the request could not be sent, kResultReadFailed when the reply could
// not be read, otherwise the status byte the mouse answered with. Two commands
// bend this, as their comments say.
//
// Threading: used by the attempt's worker thread only.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "base/clock.h"
#include "device/device_link.h"
#include "protocol/report_layout.h"

namespace quelvar {

using CommandResult = std::uint8_t;
inline constexpr CommandResult kResultReadFailed = 0;
inline constexpr CommandResult kResultDone = 1;
inline constexpr CommandResult kResultSendFailed = 2;
inline constexpr CommandResult kResultPostUpdateSendFailed = 0xFF;

// The three bytes the normal firmware wants in an enter-bootloader request
// before it leaves for its bootloader.
using BootloaderGuard = std::array<std::uint8_t, report::kGuardLength>;

using BlockData = std::span<const std::uint8_t, report::kDataLength>;
using BootloaderReport = std::array<std::uint8_t, report::kBootloaderReportLength>;
using PostUpdateReport = std::array<std::uint8_t, report::kPostUpdateReportLength>;

// Request builders: the exact bytes each command sends.
BootloaderReport MakeEnterBootloaderRequest(const BootloaderGuard& guard);
BootloaderReport MakeEchoRequest(BlockData probe);
BootloaderReport MakeStartRequest(std::uint32_t parameter, std::int32_t blockCount);
BootloaderReport MakeBlockRequest(std::uint32_t blockNumber, BlockData data);
BootloaderReport MakeCompleteRequest();
PostUpdateReport MakePostUpdateRequest();

// The 16-bit wrap-around sum of the block's bytes.
std::uint16_t BlockChecksum(BlockData data);

class BootloaderCommands {
 public:
  BootloaderCommands(DeviceLink& link, Clock& clock, const BootloaderGuard& guard);

  // Asks the normal firmware to restart into its bootloader. Pauses delayMs
  // whether or not the send worked. The reply is optional and its status is not
  // examined: 1 when a reply was read, 2 when the send or the read failed.
  CommandResult SendEnterBootloader(std::uint8_t delayMs);

  // Sends probe and expects it back unchanged in the reply's data area; an
  // altered echo gives kResultSendFailed. Pauses 20 ms, only after a good send.
  CommandResult SendEcho(BlockData probe);

  // Announces blockCount blocks (low 8 bits travel) and the start parameter.
  // Pauses 500 ms whether or not the send worked.
  CommandResult SendStart(std::uint32_t parameter, std::int32_t blockCount);

  // Sends one block under blockNumber (low 16 bits travel) with its checksum.
  // Pauses 30 ms whether or not the send worked.
  CommandResult SendBlock(std::uint32_t blockNumber, BlockData data);

  // Closes the transfer. Pauses 150 ms whether or not the send worked.
  CommandResult SendComplete();

  // Tells the updated normal firmware the update is over, on report 0xA1. A
  // failed send gives kResultPostUpdateSendFailed at once; otherwise pauses
  // 1080 ms before reading the reply.
  CommandResult SendPostUpdate();

 private:
  // Reads the reply to a sent request into a fresh zero-filled reply holding
  // only the report ID. True when the read succeeded.
  template <std::size_t N>
  bool ReadReply(std::array<std::uint8_t, N>& reply, std::uint8_t reportId);
  // The same, judged: the reply's status byte, or kResultReadFailed.
  template <std::size_t N>
  CommandResult ReadStatus(std::array<std::uint8_t, N>& reply, std::uint8_t reportId);

  DeviceLink& link_;
  Clock& clock_;
  const BootloaderGuard guard_;
};

}  // namespace quelvar
