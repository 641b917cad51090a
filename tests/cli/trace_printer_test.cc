/*
 * Feeds hand-built HID events to a TracePrinter and compares each line it gives, or the absence of
 * one. The helpers stack up: Event fills kind, handle, time and path, and Attributes and Transfer
 * add their part. The printer keeps state between calls, because a reply is named after the last
 * request on the same handle and report, so the order of the Format calls within a test matters.
 */
#include "app/cli/trace_printer.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "protocol/commands.h"
#include "protocol/report_layout.h"

namespace quelvar::cli {
namespace {

constexpr std::uint16_t kOurVendor = 0x4F51;

HidEvent Event(HidEvent::Kind kind, std::uint64_t handle, Milliseconds time) {
  HidEvent event;
  event.kind = kind;
  event.handle = handle;
  event.time = time;
  event.path = "sim:mouse/2/update";
  return event;
}

HidEvent Attributes(std::uint64_t handle, HidAttributes attributes) {
  HidEvent event = Event(HidEvent::Kind::kAttributes, handle, Milliseconds(1820));
  event.attributes = attributes;
  return event;
}

// The event holds a view of the report, not a copy, so the caller's report must live until the
// event has been formatted.
HidEvent Transfer(HidEvent::Kind kind, std::uint64_t handle, Milliseconds time, std::span<const std::uint8_t> report,
                  ErrorCode result = error::kSuccess) {
  HidEvent event = Event(kind, handle, time);
  event.report = report;
  event.result = result;
  return event;
}

// Opening prints nothing, since the vendor is not known yet; the open line comes with the
// attributes.
TEST(TracePrinter, ShowsOurInterfacesAndEveryTransferOnThem) {
  TracePrinter printer(kOurVendor);
  EXPECT_EQ(printer.Format(Event(HidEvent::Kind::kOpened, 15, Milliseconds(1820))), std::nullopt);
  EXPECT_EQ(printer.Format(Attributes(15, {kOurVendor, 0x1981, 0x0100})),
            "     1.820 s  #15  open  sim:mouse/2/update  vendor 0x4F51 product 0x1981 version 0x0100");

  const BootloaderReport block = MakeBlockRequest(256, BlockData(std::array<std::uint8_t, 1024>{}));
  EXPECT_EQ(printer.Format(Transfer(HidEvent::Kind::kSetFeature, 15, Milliseconds(25'101), block)),
            "    25.101 s  #15  set   A0 block (0x06) 256  ok");

  // The reply carries a status but no command, so "block (0x06) 256" in the line comes from the
  // request above.
  BootloaderReport reply{};
  reply[report::kReportIdOffset] = report::kBootloaderReportId;
  reply[report::kStatusOffset] = report::kStatusBusy;
  EXPECT_EQ(printer.Format(Transfer(HidEvent::Kind::kGetFeature, 15, Milliseconds(25'131), reply)),
            "    25.131 s  #15  get   A0 block (0x06) 256  status 4");
  // The reply still holds status 4, but a failed transfer shows its error code instead.
  EXPECT_EQ(printer.Format(Transfer(HidEvent::Kind::kGetFeature, 15, Milliseconds(25'131), reply, error::kCrc)),
            "    25.131 s  #15  get   A0 block (0x06) 256  error 23");

  const BootloaderReport complete = MakeCompleteRequest();
  EXPECT_EQ(printer.Format(Transfer(HidEvent::Kind::kSetFeature, 15, Milliseconds(25'400), complete, error::kGenFailure)),
            "    25.400 s  #15  set   A0 complete (0x09)  error 31");

  EXPECT_EQ(printer.Format(Event(HidEvent::Kind::kClosed, 15, Milliseconds(25'550))), std::nullopt);
}

TEST(TracePrinter, AReplyIsNamedAfterTheRequestSentOnTheSameInterfaceAndReport) {
  TracePrinter printer(kOurVendor);
  const PostUpdateReport postUpdate = MakePostUpdateRequest();
  const BootloaderReport echo = MakeEchoRequest(BlockData(std::array<std::uint8_t, 1024>{}));
  // No attributes were given for handles 3 and 4, and their transfers are still shown. Both
  // requests are sent before either reply is read, so keeping only the latest request overall
  // would name the first reply wrongly.
  printer.Format(Transfer(HidEvent::Kind::kSetFeature, 3, Milliseconds(0), postUpdate));
  printer.Format(Transfer(HidEvent::Kind::kSetFeature, 4, Milliseconds(0), echo));

  PostUpdateReport postReply{};
  postReply[0] = report::kPostUpdateReportId;
  postReply[1] = 1;
  BootloaderReport echoReply{};
  echoReply[0] = report::kBootloaderReportId;
  echoReply[1] = 2;
  EXPECT_EQ(printer.Format(Transfer(HidEvent::Kind::kGetFeature, 3, Milliseconds(1080), postReply)),
            "     1.080 s  #3   get   A1 post-update (0x13)  status 1");
  EXPECT_EQ(printer.Format(Transfer(HidEvent::Kind::kGetFeature, 4, Milliseconds(1080), echoReply)),
            "     1.080 s  #4   get   A0 echo (0x01)  status 2");
}

TEST(TracePrinter, LeavesOtherDevicesAndUnusedHandlesOut) {
  TracePrinter printer(kOurVendor);
  EXPECT_EQ(printer.Format(Event(HidEvent::Kind::kOpenFailed, 0, Milliseconds(0))), std::nullopt);
  EXPECT_EQ(printer.Format(Attributes(2, {0x046D, 0x1982, 0x0301})), std::nullopt);
  // Handles 2 and 3 have the same product and version; the vendor alone decides that this one is
  // shown.
  EXPECT_EQ(printer.Format(Attributes(3, {kOurVendor, 0x1982, 0x0301})).has_value(), true);
  EXPECT_EQ(printer.Format(Event(HidEvent::Kind::kClosed, 2, Milliseconds(0))), std::nullopt);
  HidEvent unreadable = Event(HidEvent::Kind::kAttributes, 4, Milliseconds(0));
  EXPECT_EQ(printer.Format(unreadable), std::nullopt);
}

TEST(TracePrinter, NamesEveryCommand) {
  struct Case {
    std::uint8_t code;
    const char* name;
  };
  // A code outside the table, such as 0x42, gives "?" rather than a null pointer.
  for (const Case c : {Case{0x3A, "enter-bootloader"}, Case{0x01, "echo"}, Case{0x03, "start"}, Case{0x06, "block"},
                       Case{0x09, "complete"}, Case{0x13, "post-update"}, Case{0x42, "?"}}) {
    EXPECT_STREQ(CommandName(c.code), c.name);
  }
}

}  // namespace
}  // namespace quelvar::cli
