/*
 * Formats device events as trace lines and drops those that would only add noise. A set stores its
 * command, and for a block its number, under the handle and report ID; a later get with the same
 * key reads them back to name what it answers. Events must therefore be formatted in the order
 * they happened, and closing a handle discards its entries.
 */
#include "app/cli/trace_printer.h"

#include <cstdio>

#include "protocol/report_layout.h"

namespace quelvar::cli {
namespace {

// Builds the columns shared by all lines. The time is divided by 1000 with three decimals, so a
// count of 1820 prints as 1.820 s, and the handle and the word are padded to 4 and 5 characters to
// keep lines aligned.
std::string Prefix(const HidEvent& event, const char* what) {
  char text[64];
  char handle[24];
  std::snprintf(handle, sizeof handle, "#%llu", static_cast<unsigned long long>(event.handle));
  std::snprintf(text, sizeof text, "%10.3f s  %-4s %-5s", static_cast<double>(event.time.count()) / 1000.0, handle,
                what);
  return text;
}

std::string Hex(unsigned value, int digits) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%0*X", digits, value);
  return text;
}

// The low byte comes first: 0x34 0x00 reads as 52. The caller must make sure that offset + 1 lies
// within bytes.
std::uint32_t ReadLittleEndian16(std::span<const std::uint8_t> bytes, std::size_t offset) {
  return static_cast<std::uint32_t>(bytes[offset]) | static_cast<std::uint32_t>(bytes[offset + 1]) << 8;
}

}  // namespace

const char* CommandName(std::uint8_t command) {
  switch (command) {
    case report::kCommandEnterBootloader: return "enter-bootloader";
    case report::kCommandEcho: return "echo";
    case report::kCommandStart: return "start";
    case report::kCommandBlock: return "block";
    case report::kCommandComplete: return "complete";
    case report::kCommandPostUpdate: return "post-update";
    default: return "?";
  }
}

std::optional<std::string> TracePrinter::Format(const HidEvent& event) {
  std::lock_guard lock(mutex_);
  switch (event.kind) {
    case HidEvent::Kind::kEnumerated:
    case HidEvent::Kind::kCollections:
    case HidEvent::Kind::kLocation:
      return std::nullopt;  // the search's own steps: the open line names the mouse
    case HidEvent::Kind::kOpened:
    case HidEvent::Kind::kOpenFailed:
      return std::nullopt;  // shown once the attributes say whose it is

    case HidEvent::Kind::kAttributes: {
      if (!event.attributes || event.attributes->vendorId != vendorId_) return std::nullopt;
      return Prefix(event, "open") + " " + event.path + "  vendor " + Hex(event.attributes->vendorId, 4) + " product " +
             Hex(event.attributes->productId, 4) + " version " + Hex(event.attributes->versionNumber, 4);
    }

    case HidEvent::Kind::kClosed: {
      for (auto it = lastRequest_.begin(); it != lastRequest_.end();) {
        // Erasing invalidates the iterator, so the loop goes on from the one erase returns.
        // Without this cleanup the map would grow with every handle that carried a request.
        it = it->first.first == event.handle ? lastRequest_.erase(it) : std::next(it);
      }
      // Not shown: the next open line makes a change of interface plain, and
      // the success path closes the device after its final status.
      return std::nullopt;
    }

    case HidEvent::Kind::kSetFeature:
    case HidEvent::Kind::kGetFeature: {
      const bool set = event.kind == HidEvent::Kind::kSetFeature;
      // A report this short is printed without changing the remembered request.
      if (event.report.size() < 2) return Prefix(event, set ? "set" : "get") + " (short report)";
      const std::uint8_t reportId = event.report[report::kReportIdOffset];
      // A get with no earlier set on this key creates an entry with command 0 and no block number.
      Request& request = lastRequest_[{event.handle, reportId}];
      if (set) {
        request.command = event.report[report::kCommandOffset];
        // Without the reset, a command sent after block 52 would be printed with 52 as well.
        request.blockNumber.reset();
        if (reportId == report::kBootloaderReportId && request.command == report::kCommandBlock &&
            event.report.size() >= report::kChecksumOffset) {
          request.blockNumber = ReadLittleEndian16(event.report, report::kBlockNumberOffset);
        }
      }
      char what[64];
      std::snprintf(what, sizeof what, "%02X %s (%s)", reportId, CommandName(request.command),
                    Hex(request.command, 2).c_str());
      std::string line = Prefix(event, set ? "set" : "get") + " " + what;
      if (request.blockNumber) line += " " + std::to_string(*request.blockNumber);
      // An error replaces the status for both directions; the status byte is read only from a get
      // that succeeded.
      if (event.result != error::kSuccess) {
        line += "  error " + std::to_string(event.result);
      } else if (set) {
        line += "  ok";
      } else {
        line += "  status " + std::to_string(event.report[report::kStatusOffset]);
      }
      return line;
    }
  }
  return std::nullopt;
}

}  // namespace quelvar::cli
