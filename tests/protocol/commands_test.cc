// The six commands: the bytes each request carries, the pause after it, and
// how its reply becomes a result.
#include "protocol/commands.h"

#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/scripted_hid.h"
#include "tests/support/test_mouse.h"

namespace quelvar {
namespace {

using namespace std::chrono_literals;
using namespace report;
using ::testing::Each;
using test::MouseInterface;
using test::ReadFails;
using test::Reply;
using test::ReplyBytes;
using test::kGuard;
using test::kVendor;
using test::Send;

// A block of the full data length with each byte the same, so that the sums and offsets it should
// give can be worked out by hand.
std::array<std::uint8_t, kDataLength> Filled(std::uint8_t value) {
  std::array<std::uint8_t, kDataLength> data;
  data.fill(value);
  return data;
}

// The bytes run 3, 10, 17 and so on, modulo 256. Because 7 is odd, all 256 values appear before
// the pattern repeats, so neighbouring bytes always differ and data copied one byte out of place
// fails a comparison, which a constant fill would not show.
std::array<std::uint8_t, kDataLength> Counting() {
  std::array<std::uint8_t, kDataLength> data;
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7 + 3);
  return data;
}

// True when each byte from index 2 on that lies in none of the fields is zero. Fields are
// half-open, so {2, 6} covers bytes 2 to 5, and an empty list demands zeros everywhere. Bytes 0
// and 1, the report ID and the command, are skipped and need their own checks.
bool ZeroOutside(const BootloaderReport& request, std::initializer_list<std::pair<std::size_t, std::size_t>> fields) {
  for (std::size_t i = 2; i < request.size(); ++i) {
    bool inField = false;
    for (auto [from, to] : fields) inField = inField || (i >= from && i < to);
    if (!inField && request[i] != 0) return false;
  }
  return true;
}

// ---- Request layouts ------------------------------------------------------

TEST(BlockChecksum, IsTheWrappingSumOfTheBytes) {
  // 1024 bytes of 0xFF add up to 261120, or 0x3FC00, and the low 16 bits of that are 0xFC00.
  EXPECT_EQ(BlockChecksum(Filled(0xFF)), 0xFC00);
  EXPECT_EQ(BlockChecksum(Filled(0x00)), 0);
  EXPECT_EQ(BlockChecksum(Filled(0x01)), 1024);
  // Summed in 32 bits and reduced only at the end. The pattern adds up to 130560, which is past
  // 65535, so this case wraps as well and leaves 65024.
  std::uint32_t sum = 0;
  for (std::uint8_t b : Counting()) sum += b;
  EXPECT_EQ(BlockChecksum(Counting()), sum % 65536);
}

TEST(RequestLayout, BlockCarriesNumberChecksumAndData) {
  const auto data = Filled(0xFF);
  // Block 256 has different low and high bytes, 0x00 and 0x01, so swapped bytes would show; a
  // number such as 0 or 257 would hide the mistake.
  const BootloaderReport request = MakeBlockRequest(256, data);
  EXPECT_EQ(request[0], 0xA0);
  EXPECT_EQ(request[1], 0x06);
  EXPECT_EQ(request[2], 0x00);  // block 256, low byte first
  EXPECT_EQ(request[3], 0x01);
  EXPECT_EQ(request[4], 0x00);  // checksum 0xFC00, low byte first
  EXPECT_EQ(request[5], 0xFC);
  EXPECT_TRUE(std::equal(data.begin(), data.end(), request.begin() + 16));
  // The data ends at byte 1039. This is the one byte after it, and it stays zero.
  EXPECT_EQ(request[1040], 0);
  EXPECT_TRUE(ZeroOutside(request, {{2, 6}, {16, 1040}}));
}

TEST(RequestLayout, BlockNumberKeepsOnlyItsLow16Bits) {
  // 0x12345 needs 17 bits. The leading 1 is dropped without an error and 0x2345 is stored, low
  // byte first.
  const BootloaderReport request = MakeBlockRequest(0x12345, Filled(0));
  EXPECT_EQ(request[2], 0x45);
  EXPECT_EQ(request[3], 0x23);
}

TEST(RequestLayout, StartPutsCountAndParameterAtTheDataArea) {
  // The parameter comes first in the call but second in the report: the count takes byte 16, and
  // the four parameter bytes follow it, low byte first. 205 is 0xCD.
  const BootloaderReport request = MakeStartRequest(0x11223344, 205);
  EXPECT_EQ(request[1], 0x03);
  EXPECT_EQ(request[16], 0xCD);
  EXPECT_EQ(request[17], 0x44);
  EXPECT_EQ(request[18], 0x33);
  EXPECT_EQ(request[19], 0x22);
  EXPECT_EQ(request[20], 0x11);
  EXPECT_TRUE(ZeroOutside(request, {{16, 21}}));
  // The count has a single byte, so it is kept modulo 256: 256 is sent as 0 and 261 as 5.
  EXPECT_EQ(MakeStartRequest(0, 256)[16], 0x00);
  EXPECT_EQ(MakeStartRequest(0, 261)[16], 0x05);
}

TEST(RequestLayout, EnterBootloaderCarriesTheGuardOnly) {
  const BootloaderReport request = MakeEnterBootloaderRequest(kGuard);
  EXPECT_EQ(request[1], 0x3A);
  EXPECT_EQ(request[5], 0x51);
  EXPECT_EQ(request[6], 0x56);
  EXPECT_EQ(request[7], 0x4C);
  // Bytes 2 to 4, where a block request has its number and the start of its checksum, must stay
  // zero here.
  EXPECT_TRUE(ZeroOutside(request, {{5, 8}}));
}

TEST(RequestLayout, EchoFlagsItselfAndCarriesTheProbe) {
  const auto probe = Counting();
  const BootloaderReport request = MakeEchoRequest(probe);
  EXPECT_EQ(request[1], 0x01);
  EXPECT_EQ(request[2], 0x01);
  EXPECT_TRUE(std::equal(probe.begin(), probe.end(), request.begin() + 16));
  EXPECT_TRUE(ZeroOutside(request, {{2, 3}, {16, 1040}}));
}

TEST(RequestLayout, CompleteAndPostUpdateAreBare) {
  const BootloaderReport complete = MakeCompleteRequest();
  EXPECT_EQ(complete[0], 0xA0);
  EXPECT_EQ(complete[1], 0x09);
  EXPECT_TRUE(ZeroOutside(complete, {}));
  const PostUpdateReport post = MakePostUpdateRequest();
  // The post-update request is a report of its own, with another ID and only 64 bytes, so
  // ZeroOutside, which takes a bootloader report, cannot check it.
  EXPECT_EQ(post.size(), 64u);
  EXPECT_EQ(post[0], 0xA1);
  EXPECT_EQ(post[1], 0x13);
  EXPECT_THAT(std::vector(post.begin() + 2, post.end()), Each(0));
}

// ---- Results and pauses --------------------------------------------------

class CommandTest : public ::testing::Test {
 protected:
  // Order matters: link is built from platform and clock, and commands from link, so each must be
  // declared after what it uses.
  test::ScriptedHidPlatform platform;
  VirtualClock clock;
  DeviceLink link{platform, clock, kVendor};
  BootloaderCommands commands{link, clock, kGuard};

  void SetUp() override {
    // The interface has to be listed before OpenDevice looks for it. Opening happens before a test
    // sets its script, so the scripts hold only the transfers of the commands themselves.
    platform.interfaces = {MouseInterface("mouse", kVendor, kProductIdBootloader)};
    ASSERT_TRUE(link.OpenDevice(kProductIdBootloader));
  }
};

struct ResultCase {
  const char* name;
  std::function<CommandResult(BootloaderCommands&)> command;
  // The sends and reads the command must make, in order, with the outcome of each.
  std::vector<test::Step> script;
  CommandResult result;
  // The complete list of pauses; an empty one means the command must return without waiting.
  std::vector<Milliseconds> pauses;
};

// Test names and failure messages show the case by its name.
void PrintTo(const ResultCase& c, std::ostream* os) { *os << c.name; }

class CommandResultTest : public CommandTest, public ::testing::WithParamInterface<ResultCase> {};

TEST_P(CommandResultTest, JudgesTheReply) {
  platform.script.assign(GetParam().script.begin(), GetParam().script.end());
  EXPECT_EQ(GetParam().command(commands), GetParam().result);
  EXPECT_EQ(clock.Pauses(), GetParam().pauses);
  // Steps left over would mean that the command gave up early, for example by not reading the
  // reply.
  EXPECT_TRUE(platform.ScriptDone());
}

// The argument is the pause in milliseconds, which the cases below expect as 40ms.
const auto kEnter = [](BootloaderCommands& c) { return c.SendEnterBootloader(40); };
const auto kStart = [](BootloaderCommands& c) { return c.SendStart(0, 205); };
const auto kBlock = [](BootloaderCommands& c) { return c.SendBlock(52, Filled(0x5A)); };
const auto kComplete = [](BootloaderCommands& c) { return c.SendComplete(); };
const auto kPostUpdate = [](BootloaderCommands& c) { return c.SendPostUpdate(); };
const auto kEcho = [](BootloaderCommands& c) { return c.SendEcho(Counting()); };
// The device link does not retry this error, so a single failing step in a script is enough to
// make the command fail.
const auto kGone = error::kGenFailure;

// A reply that returns the probe of kEcho. With alterLastByte one bit of the last data byte is
// flipped, which only a comparison reaching the very end of the data notices.
std::vector<std::uint8_t> EchoReply(std::uint8_t status, bool alterLastByte) {
  std::vector<std::uint8_t> reply(kBootloaderReportLength, 0);
  reply[kStatusOffset] = status;
  const auto probe = Counting();
  std::copy(probe.begin(), probe.end(), reply.begin() + kDataOffset);
  if (alterLastByte) reply[kTrailerOffset - 1] ^= 0x01;
  return reply;
}

// The failure codes differ by command. A failed read gives 0, except for enter, which gives 2. A
// failed send gives 2, except for post-update, which gives 0xFF. Echo and post-update skip their
// pause when the send fails, while the others still wait. Enter counts any reply that arrives as
// success, whatever its status: even eleven replies of 4 and 7 end in 1.
INSTANTIATE_TEST_SUITE_P(
    Commands, CommandResultTest,
    ::testing::Values(
        ResultCase{"EnterDone", kEnter, {Send(), Reply(1)}, 1, {40ms}},
        ResultCase{"EnterStatusNotExamined", kEnter, {Send(), Reply(2)}, 1, {40ms}},
        ResultCase{"EnterBusyStillAcknowledged", kEnter, {Send(), Reply(4), Reply(4), Reply(7), Reply(7), Reply(7),
                                                          Reply(7), Reply(7), Reply(7), Reply(7), Reply(7), Reply(7)},
                   1, {40ms, 0ms}},
        ResultCase{"EnterReadFails", kEnter, {Send(), ReadFails(kGone)}, 2, {40ms}},
        ResultCase{"EnterSendFailsStillPauses", kEnter, {Send(kGone)}, 2, {40ms}},
        ResultCase{"EchoIntact", kEcho, {Send(), ReplyBytes(EchoReply(1, false))}, 1, {20ms}},
        ResultCase{"EchoAlteredLastByte", kEcho, {Send(), ReplyBytes(EchoReply(1, true))}, 2, {20ms}},
        ResultCase{"EchoStatusPassedThrough", kEcho, {Send(), ReplyBytes(EchoReply(3, false))}, 3, {20ms}},
        ResultCase{"EchoReadFails", kEcho, {Send(), ReadFails(kGone)}, 0, {20ms}},
        ResultCase{"EchoSendFailsWithoutPause", kEcho, {Send(kGone)}, 2, {}},
        ResultCase{"StartDone", kStart, {Send(), Reply(1)}, 1, {500ms}},
        ResultCase{"StartStatus", kStart, {Send(), Reply(3)}, 3, {500ms}},
        ResultCase{"StartReadFails", kStart, {Send(), ReadFails(kGone)}, 0, {500ms}},
        ResultCase{"StartSendFailsStillPauses", kStart, {Send(kGone)}, 2, {500ms}},
        ResultCase{"BlockDone", kBlock, {Send(), Reply(1)}, 1, {30ms}},
        ResultCase{"BlockStatus", kBlock, {Send(), Reply(9)}, 9, {30ms}},
        ResultCase{"BlockSendFailsStillPauses", kBlock, {Send(kGone)}, 2, {30ms}},
        ResultCase{"CompleteDone", kComplete, {Send(), Reply(1)}, 1, {150ms}},
        ResultCase{"CompleteReadFails", kComplete, {Send(), ReadFails(kGone)}, 0, {150ms}},
        ResultCase{"CompleteSendFailsStillPauses", kComplete, {Send(kGone)}, 2, {150ms}},
        ResultCase{"PostUpdateDone", kPostUpdate, {Send(), Reply(1)}, 1, {1080ms}},
        ResultCase{"PostUpdateReadFails", kPostUpdate, {Send(), ReadFails(kGone)}, 0, {1080ms}},
        ResultCase{"PostUpdateSendFailsWithoutPause", kPostUpdate, {Send(kGone)}, 0xFF, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CommandTest, RequestsGoOutWholeAndRepliesAreReadIntoFreshBuffers) {
  platform.script = {Send(), Reply(1), Send(), Reply(1)};
  commands.SendBlock(53, Filled(0x11));
  commands.SendPostUpdate();
  ASSERT_EQ(platform.sent.size(), 2u);
  EXPECT_EQ(platform.sent[0].size(), 1041u);
  EXPECT_EQ(platform.sent[0][2], 53);
  EXPECT_EQ(platform.sent[1].size(), 64u);
  EXPECT_EQ(platform.sent[1][0], 0xA1);
  // readBuffers holds each buffer as it was handed to the read, so the report ID must already be
  // in byte 0 before the reply arrives.
  ASSERT_EQ(platform.readBuffers.size(), 2u);
  EXPECT_EQ(platform.readBuffers[0].size(), 1041u);
  EXPECT_EQ(platform.readBuffers[0][0], 0xA0);
  EXPECT_EQ(platform.readBuffers[1].size(), 64u);
  EXPECT_EQ(platform.readBuffers[1][0], 0xA1);
}

struct ReplyBufferCase {
  const char* name;
  std::function<CommandResult(BootloaderCommands&)> command;
  std::size_t length;
  std::uint8_t reportId;
};

// Test names and failure messages show the case by its name.
void PrintTo(const ReplyBufferCase& c, std::ostream* os) { *os << c.name; }

class ReplyBufferTest : public CommandTest, public ::testing::WithParamInterface<ReplyBufferCase> {};

// Each command reads its reply into a buffer of the report's length that holds
// the report ID and zeros only, whatever an earlier reply left behind: the
// scripted replies fill every byte.
TEST_P(ReplyBufferTest, EveryReplyIsReadIntoAZeroedBufferHoldingOnlyTheReportId) {
  // Done as the status lets each command finish after one read, which the script relies on. The
  // other bytes are 0xEE, so a buffer reused without clearing would show up from the second round
  // on. Results are not checked, since this reply does not match the echo's probe.
  std::vector<std::uint8_t> full(GetParam().length, 0xEE);
  full[kStatusOffset] = kStatusDone;
  platform.script = {Send(), ReplyBytes(full), Send(), ReplyBytes(full), Send(), ReplyBytes(full)};
  for (int i = 0; i < 3; ++i) GetParam().command(commands);

  ASSERT_EQ(platform.readBuffers.size(), 3u);
  for (const std::vector<std::uint8_t>& buffer : platform.readBuffers) {
    ASSERT_EQ(buffer.size(), GetParam().length);
    EXPECT_EQ(buffer[0], GetParam().reportId);
    EXPECT_THAT(std::vector(buffer.begin() + 1, buffer.end()), Each(0));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Commands, ReplyBufferTest,
    ::testing::Values(ReplyBufferCase{"Enter", kEnter, 1041, 0xA0}, ReplyBufferCase{"Echo", kEcho, 1041, 0xA0},
                      ReplyBufferCase{"Start", kStart, 1041, 0xA0}, ReplyBufferCase{"Block", kBlock, 1041, 0xA0},
                      ReplyBufferCase{"Complete", kComplete, 1041, 0xA0},
                      ReplyBufferCase{"PostUpdate", kPostUpdate, 64, 0xA1}),
    [](const auto& info) { return std::string(info.param.name); });

// No device was opened, so the send itself fails: the results are those of a failed send, 0xFF and
// 2, and neither command pauses.
TEST(CommandsWithoutDevice, PostUpdateFailsAtOnce) {
  test::ScriptedHidPlatform platform;
  VirtualClock clock;
  DeviceLink link(platform, clock, kVendor);
  BootloaderCommands commands(link, clock, kGuard);
  EXPECT_EQ(commands.SendPostUpdate(), 0xFF);
  EXPECT_EQ(commands.SendEcho(Counting()), 2);
  EXPECT_TRUE(clock.Pauses().empty());
}

}  // namespace
}  // namespace quelvar
