// The simulated mouse behaves as the updater relies on a real one to behave,
// and refuses what a real one refuses.
#include "sim/simulated_mouse.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "device/device_link.h"
#include "protocol/report_layout.h"

namespace quelvar::sim {
namespace {

using namespace std::chrono_literals;
using namespace report;
using ::testing::Contains;
using ::testing::Not;

constexpr std::uint16_t kVendor = 0x4F51;
constexpr BootloaderGuard kGuard{0x51, 0x56, 0x4C};

// Byte i is seed + i, wrapped at 256, so Block(1) runs 1, 2, up to 255, then 0 and 1 again. Blocks
// of different small seeds differ at every position, which shows up blocks that were swapped or
// stored twice.
std::array<std::uint8_t, kDataLength> Block(std::uint8_t seed) {
  std::array<std::uint8_t, kDataLength> data;
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(seed + i);
  return data;
}

// Requests pass through three layers: commands builds them and judges the status, link sends and
// retries, mouse answers. A test edits settings, calls Start(), and may then enter at whichever
// layer it is about. The members are declared from the bottom up, so each layer is destroyed
// before the one it was given a reference to.
class SimulatedMouseTest : public ::testing::Test {
 protected:
  VirtualClock clock;
  MouseSettings settings = DefaultMouse(kVendor, kGuard);
  std::unique_ptr<SimulatedMouse> mouse;
  std::unique_ptr<DeviceLink> link;
  std::unique_ptr<BootloaderCommands> commands;

  void Start() {
    mouse = std::make_unique<SimulatedMouse>(clock, settings);
    link = std::make_unique<DeviceLink>(*mouse, clock, kVendor);
    commands = std::make_unique<BootloaderCommands>(*link, clock, kGuard);
  }

  // Enters the bootloader and waits out the re-enumeration.
  void EnterBootloader() {
    // A link is bound to the device it opened, and the restart kills that handle. So the helper
    // opens the application, sends the request, sleeps the whole delay and opens again under the
    // bootloader's product ID. A failed ASSERT in here returns from the helper only, not from the
    // test that called it.
    ASSERT_TRUE(link->OpenDevice(kProductIdApplication));
    // The 20 is the pause in milliseconds between sending the request and reading its reply; the
    // trace test finds that read at 20 ms.
    ASSERT_EQ(commands->SendEnterBootloader(20), kResultDone);
    clock.Sleep(settings.bootloaderDelay);
    ASSERT_TRUE(link->OpenDevice(kProductIdBootloader));
  }

};

TEST_F(SimulatedMouseTest, ShowsItsInterfacesAmongDecoys) {
  Start();
  const auto paths = mouse->Enumerate();
  EXPECT_EQ(paths.size(), 4u);  // two decoys, the pointer and the update interface
  int updateCollections = 0;
  for (const std::string& path : paths) {
    auto device = mouse->Open(path);
    ASSERT_NE(device, nullptr) << path;
    const auto collections = device->TopLevelCollections();
    ASSERT_TRUE(collections.has_value());
    // One of the default decoys carries our vendor ID as well, so the vendor alone doesn't pick
    // out the mouse. Only together with the update collection does exactly one interface remain.
    const bool ours = device->Attributes()->vendorId == kVendor;
    for (const HidUsage& usage : *collections) {
      if (ours && usage == HidUsage{kUpdateUsagePage, kUpdateUsage}) ++updateCollections;
    }
  }
  EXPECT_EQ(updateCollections, 1);
  EXPECT_TRUE(link->OpenDevice(kProductIdApplication));
  // The link gives the version's hexadecimal digits as a decimal number: 0x0301 becomes 301, not
  // 769.
  EXPECT_EQ(link->DeviceVersion(), 301);
  // The devices opened in the loop were closed as each pointer went out of scope. The one handle
  // left is the link's.
  EXPECT_EQ(mouse->OpenHandles(), 1);
}

// Several mice: each at its own port, listed in the order they arrived, so a
// mouse that restarts is listed behind the others as on a real machine.
TEST_F(SimulatedMouseTest, SeveralMiceKeepTheirPortsAndAreListedInTheOrderTheyArrived) {
  OtherMouse second;
  second.model = DefaultMouse(kVendor, kGuard);
  second.model.versionBefore = 0x0250;
  settings.otherMice = {second};
  // The first decoy names no place and is given one, "2-1"; the second names its own, "5-1". The
  // mice take "1-1" and "1-2".
  settings.decoys = {{"a", {0x046D, 0x0001, 0}, {}}, {"b", {0x046D, 0x0002, 0}, {}, "5-1"}};
  Start();
  // The list mixes the kinds on purpose: a decoy, the pointer interfaces of all mice, the other
  // decoy, then the update interfaces. Code that takes a mouse's interfaces to be neighbours would
  // go wrong here. The number in a mouse's path is its bus generation.
  EXPECT_THAT(mouse->Enumerate(),
              ::testing::ElementsAre("sim:decoy/0", "sim:mouse/0/pointer", "sim:mouse2/0/pointer", "sim:decoy/1",
                                     "sim:mouse/0/update", "sim:mouse2/0/update"));
  auto locationOf = [this](const std::string& path) { return mouse->Open(path)->Location(); };
  EXPECT_EQ(locationOf("sim:mouse/0/pointer"), "1-1");
  EXPECT_EQ(locationOf("sim:mouse/0/update"), "1-1");
  EXPECT_EQ(locationOf("sim:mouse2/0/update"), "1-2");
  EXPECT_EQ(locationOf("sim:decoy/0"), "2-1");
  EXPECT_EQ(locationOf("sim:decoy/1"), "5-1");
  EXPECT_EQ(mouse->MouseLocation(1), "1-2");

  // The link opens the first mouse, so that one restarts. It is away as generation 1 and back as
  // generation 2, which gives the path "sim:mouse/2/update", now behind the second mouse. A
  // bootloader has no pointer interface.
  EnterBootloader();
  EXPECT_THAT(mouse->Enumerate(), ::testing::ElementsAre("sim:decoy/0", "sim:mouse2/0/pointer", "sim:decoy/1",
                                                         "sim:mouse2/0/update", "sim:mouse/2/update"));
  EXPECT_EQ(locationOf("sim:mouse/2/update"), "1-1") << "the bootloader comes back at the mouse's port";
  EXPECT_EQ(mouse->Mouse(1).Mode(), MouseMode::kApplication);
  // Opening the second mouse to ask for its location left no entry: the trace holds transfers, not
  // opens.
  EXPECT_TRUE(mouse->Trace(1).empty());
  EXPECT_FALSE(mouse->Trace(0).empty());
}

TEST_F(SimulatedMouseTest, AMachineThatCannotTellPlacesGivesNoLocation) {
  settings.locationsKnown = false;
  Start();
  for (const std::string& path : mouse->Enumerate()) EXPECT_EQ(mouse->Open(path)->Location(), std::nullopt) << path;
}

TEST_F(SimulatedMouseTest, AWrongGuardIsRefusedAndTheMouseStays) {
  Start();
  ASSERT_TRUE(link->OpenDevice(kProductIdApplication));
  BootloaderCommands wrongGuard(*link, clock, {0x00, 0x00, 0x00});
  EXPECT_EQ(wrongGuard.SendEnterBootloader(20), kResultDone);  // answered, status not examined
  EXPECT_EQ(mouse->Trace().back().report[kStatusOffset], kStatusRefused);
  // Long enough for a restart to have shown, since the right guard brings the bootloader up well
  // within 10 s.
  clock.Sleep(10s);
  EXPECT_EQ(mouse->Mode(), MouseMode::kApplication);
  // Only the sending is checked, because a handle that died would fail right there. How the
  // application judges a complete request doesn't matter.
  EXPECT_TRUE(link->SetFeatureReport(MakeCompleteRequest())) << "the old handle still works";
}

TEST_F(SimulatedMouseTest, TheRightGuardRestartsIntoTheBootloaderAfterTheDelay) {
  Start();
  ASSERT_TRUE(link->OpenDevice(kProductIdApplication));
  ASSERT_EQ(commands->SendEnterBootloader(20), kResultDone);
  EXPECT_EQ(mouse->Mode(), MouseMode::kRestarting);
  // The old handle is dead, with a code that is not worth retrying.
  EXPECT_FALSE(link->SetFeatureReport(MakeCompleteRequest()));
  EXPECT_EQ(mouse->Trace().back().result, error::kDeviceNotConnected);
  // While the mouse restarts it is on the bus under neither product ID, so both searches come back
  // empty.
  EXPECT_FALSE(link->OpenDevice(kProductIdBootloader));
  EXPECT_FALSE(link->OpenDevice(kProductIdApplication));

  clock.Sleep(settings.bootloaderDelay);
  EXPECT_EQ(mouse->Mode(), MouseMode::kBootloader);
  EXPECT_FALSE(link->OpenDevice(kProductIdApplication));
  ASSERT_TRUE(link->OpenDevice(kProductIdBootloader));
  EXPECT_EQ(commands->SendEcho(Block(9)), kResultDone);
}

TEST_F(SimulatedMouseTest, TheBootloaderChecksEveryBlock) {
  Start();
  EnterBootloader();
  // Two announced blocks are numbers 52 and 53, so 51 lies just below the range and 54 just above
  // it.
  ASSERT_EQ(commands->SendStart(0, 2), kResultDone);
  EXPECT_EQ(commands->SendBlock(51, Block(1)), kStatusRefused) << "numbering starts at 52";
  EXPECT_EQ(commands->SendBlock(54, Block(1)), kStatusRefused) << "only two blocks were announced";

  auto badChecksum = MakeBlockRequest(52, Block(1));
  // Flipping one bit makes the checksum wrong whatever its value was. The request goes through the
  // link by hand because SendBlock builds its own request, and the reply is then read by hand too.
  badChecksum[kChecksumOffset] ^= 0x01;
  ASSERT_TRUE(link->SetFeatureReport(badChecksum));
  // The first byte names the report to read and has to be set before the call; the rest starts as
  // zero.
  BootloaderReport reply{kBootloaderReportId};
  ASSERT_TRUE(link->GetFeatureReport(reply));
  EXPECT_EQ(reply[kStatusOffset], kStatusRefused);

  EXPECT_EQ(commands->SendBlock(52, Block(1)), kResultDone);
  // A refused complete changes nothing: the mouse stays in its bootloader and keeps block 52, so
  // sending 53 alone is enough for the next complete to succeed.
  EXPECT_EQ(commands->SendComplete(), kStatusRefused) << "block 53 is missing";
  EXPECT_EQ(mouse->Mode(), MouseMode::kBootloader);

  EXPECT_EQ(commands->SendBlock(53, Block(2)), kResultDone);
  EXPECT_EQ(commands->SendComplete(), kResultDone);
  EXPECT_EQ(mouse->Mode(), MouseMode::kRestarting);
  // The image is the blocks' data joined in the order of their numbers, 52 with seed 1 and then 53
  // with seed 2. Neither the blocks refused above nor any request headers are in it.
  std::vector<std::uint8_t> expected;
  for (std::uint8_t seed : {1, 2}) {
    const auto block = Block(seed);
    expected.insert(expected.end(), block.begin(), block.end());
  }
  EXPECT_EQ(mouse->InstalledImage(), expected);

  clock.Sleep(settings.applicationDelay);
  ASSERT_TRUE(link->OpenDevice(kProductIdApplication));
  // The new version, 302 after 301, can be seen only now: the link reads it from the device that
  // came back, so the test has to wait for applicationDelay and open again.
  EXPECT_EQ(link->DeviceVersion(), 302);
  EXPECT_EQ(commands->SendPostUpdate(), kResultDone);
  EXPECT_EQ(mouse->PostUpdateCommands(), 1);
}

TEST_F(SimulatedMouseTest, StartWantsAZeroParameterAndSomeBlocks) {
  Start();
  EnterBootloader();
  EXPECT_EQ(commands->SendStart(1, 2), kStatusRefused);
  EXPECT_EQ(commands->SendStart(0, 0), kStatusRefused);
  EXPECT_EQ(commands->SendStart(0, 5), kResultDone);
  // Two starts were refused before this one; what the mouse reports belongs to the start it
  // accepted.
  EXPECT_EQ(mouse->StartParameter(), 0u);
  EXPECT_EQ(mouse->AnnouncedBlockCount(), 5);
}

TEST_F(SimulatedMouseTest, TheBootloaderHasNoPostUpdateReport) {
  Start();
  EnterBootloader();
  // The bootloader doesn't declare this report, so the transfer itself fails. That gives a send
  // failure, not a refused status as for a request the mouse has read and turned down.
  EXPECT_EQ(commands->SendPostUpdate(), kResultPostUpdateSendFailed);
}

TEST_F(SimulatedMouseTest, AnInterruptedTransferLeavesTheMouseInItsBootloaderAcrossReplugs) {
  Start();
  EnterBootloader();
  ASSERT_EQ(commands->SendStart(0, 3), kResultDone);
  ASSERT_EQ(commands->SendBlock(52, Block(1)), kResultDone);
  // The start has erased the application, so the replug can only lead back to the bootloader. It
  // is there at once, without waiting on the clock, but as a new device: the link has to open it
  // again.
  mouse->Replug();
  EXPECT_EQ(mouse->Mode(), MouseMode::kBootloader);
  EXPECT_FALSE(link->SetFeatureReport(MakeCompleteRequest())) << "handles die with a replug";
  ASSERT_TRUE(link->OpenDevice(kProductIdBootloader));
  EXPECT_EQ(commands->SendComplete(), kStatusRefused) << "the transfer state went with the restart";
}

TEST_F(SimulatedMouseTest, AppearsWhenItsTimeComes) {
  settings.appearsAfter = 2s;
  Start();
  EXPECT_EQ(mouse->Mode(), MouseMode::kAbsent);
  EXPECT_FALSE(link->OpenDevice(kProductIdApplication));
  clock.Sleep(2s);
  EXPECT_TRUE(link->OpenDevice(kProductIdApplication));
}

TEST(DefaultDecoys, AreAnotherVendorsMouseAndOurIdsWithoutTheUpdateCollection) {
  // Two vendor IDs are tried so that the first decoy has to be foreign to whichever vendor is
  // asked for. A decoy with a fixed ID equal to one of them would fail that round.
  for (std::uint16_t vendor : {std::uint16_t{0x4F51}, std::uint16_t{0x046D}}) {
    const auto decoys = DefaultDecoys(vendor);
    ASSERT_EQ(decoys.size(), 2u);
    EXPECT_NE(decoys[0].attributes.vendorId, vendor);
    EXPECT_EQ(decoys[1].attributes.vendorId, vendor);
    EXPECT_EQ(decoys[1].attributes.productId, kProductIdApplication);
    EXPECT_THAT(decoys[1].collections, Not(Contains(HidUsage{kUpdateUsagePage, kUpdateUsage})));
  }
}

struct DecoyCase {
  const char* name;
  HidAttributes attributes;
  std::vector<HidUsage> collections;
  bool passes;
};

void PrintTo(const DecoyCase& decoy, std::ostream* out) { *out << decoy.name; }

class PassesForOurMouseTest : public ::testing::TestWithParam<DecoyCase> {};

// A decoy passes for a mouse of ours exactly when the updater's own search
// finds it on a machine where it is the only device.
TEST_P(PassesForOurMouseTest, ExactlyWhenTheUpdatersSearchFindsIt) {
  const DecoyCase& param = GetParam();
  const DecoyDevice decoy{param.name, param.attributes, param.collections};
  // The same question is answered twice: by the predicate, and by the real search on a machine
  // where the mouse is absent and the decoy is the only device. If either rule changes alone, the
  // two part ways here.
  EXPECT_EQ(PassesForOurMouse(decoy, kVendor), param.passes);

  VirtualClock clock;
  MouseSettings machine = DefaultMouse(kVendor, kGuard);
  machine.startMode = MouseMode::kAbsent;
  machine.decoys = {decoy};
  SimulatedMouse mouse(clock, machine);
  EXPECT_EQ(FindMice(mouse, kVendor).size(), param.passes ? 1u : 0u);
}

constexpr HidUsage kPointerCollection{0x0001, 0x0002};
constexpr HidUsage kUpdateCollection{kUpdateUsagePage, kUpdateUsage};

// The passing cases use versions 0x0250 and 0x0100, so the version has no say. The failing ones
// are each wrong in one respect: product, vendor, a missing update collection, no collections at
// all, or the wrong usage page.
INSTANTIATE_TEST_SUITE_P(
    Decoys, PassesForOurMouseTest,
    ::testing::Values(
        DecoyCase{"OurApplicationIds", {kVendor, kProductIdApplication, 0x0250},
                  {kPointerCollection, kUpdateCollection}, true},
        DecoyCase{"OurBootloaderIds", {kVendor, kProductIdBootloader, 0x0100}, {kUpdateCollection}, true},
        DecoyCase{"OurVendorAnotherProduct", {kVendor, 0x1234, 0x0100}, {kUpdateCollection}, false},
        DecoyCase{"AnotherVendor", {0x046D, kProductIdApplication, 0x0301}, {kUpdateCollection}, false},
        DecoyCase{"OurIdsWithoutTheUpdateCollection", {kVendor, kProductIdApplication, 0x0301},
                  {kPointerCollection}, false},
        DecoyCase{"OurIdsNoCollections", {kVendor, kProductIdApplication, 0x0301}, {}, false},
        DecoyCase{"UpdateUsageOnAnotherPage", {kVendor, kProductIdApplication, 0x0301}, {{0xFF00, 0x0002}}, false}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Faults --------------------------------------------------------------------

TEST_F(SimulatedMouseTest, FaultsHitTheNamedTransfersOnly) {
  settings.startMode = MouseMode::kBootloader;
  // The two numbers after the action are the first transfer hit and how many are hit from there
  // on. Sends and reads of a command are counted apart, and a retry counts as a send of its own:
  // the second echo fails on send 2 and passes on send 3, yet its read is only read 2. The third
  // and fourth echoes then meet reads 3 and 4.
  settings.faults = {
      {kCommandEcho, Fault::Action::kFailSend, 2, 1, error::kCrc, 0, std::nullopt},
      {kCommandEcho, Fault::Action::kFailRead, 3, 2, error::kGenFailure, 0, std::nullopt},
      {kCommandStart, Fault::Action::kStatus, 1, 2, error::kSuccess, 7, std::nullopt},
      {kCommandBlock, Fault::Action::kCorruptEcho, 1, 1, error::kSuccess, 0, std::nullopt},
  };
  Start();
  ASSERT_TRUE(link->OpenDevice(kProductIdBootloader));
  EXPECT_EQ(commands->SendEcho(Block(1)), kResultDone);  // send 1, read 1
  EXPECT_EQ(commands->SendEcho(Block(1)), kResultDone);  // send 2 fails with a transient code, retried
  EXPECT_EQ(commands->SendEcho(Block(1)), kResultReadFailed);  // read 3 fails, not retried
  EXPECT_EQ(commands->SendEcho(Block(1)), kResultReadFailed);  // read 4 fails
  EXPECT_EQ(commands->SendEcho(Block(1)), kResultDone);
  // The fault puts its own status, 7, into the reply, and the command hands that number back
  // unchanged. The third start is past the fault's count of 2 and gets the mouse's own answer.
  EXPECT_EQ(commands->SendStart(0, 1), 7);
  EXPECT_EQ(commands->SendStart(0, 1), 7);
  EXPECT_EQ(commands->SendStart(0, 1), kResultDone);
}

// A reply shorter than the report fails the read as the hidraw backend fails
// a short transfer (function_failed, transient), with the bytes that came in
// the buffer. The device link asks again up to three times, 50 ms apart: a
// short reply once costs one retry, four in a row fail the read.
struct ShortReplyCase {
  // The link's first retry follows at once and later failures each cost a pause, so the pauses are
  // one fewer than the failed reads: none for one short reply, two for three, three for four.
  const char* name;
  int shortReads;
  bool read;
  std::vector<Milliseconds> pauses;
};

void PrintTo(const ShortReplyCase& c, std::ostream* os) { *os << c.name; }

class ShortReplyTest : public SimulatedMouseTest, public ::testing::WithParamInterface<ShortReplyCase> {};

TEST_P(ShortReplyTest, FailsTheReadAndTheLinkRetriesIt) {
  settings.startMode = MouseMode::kBootloader;
  Fault cut{kCommandEcho, Fault::Action::kShortReply, 1, GetParam().shortReads, error::kSuccess, 0, std::nullopt};
  cut.replyLength = 100;
  settings.faults = {cut};
  Start();
  ASSERT_TRUE(link->OpenDevice(kProductIdBootloader));
  // The request goes straight to the link, so the pauses recorded on the clock are the link's own
  // and no wait of the command layer is mixed in.
  const auto request = MakeEchoRequest(Block(9));
  ASSERT_TRUE(link->SetFeatureReport(request));
  BootloaderReport reply{};
  reply[kReportIdOffset] = kBootloaderReportId;
  EXPECT_EQ(link->GetFeatureReport(reply), GetParam().read);
  EXPECT_EQ(clock.Pauses(), GetParam().pauses);
  if (GetParam().read) {
    // The comparison stops one byte before the end because the last byte is the trailer and not
    // data.
    EXPECT_TRUE(std::equal(request.begin() + kDataOffset, request.end() - 1, reply.begin() + kDataOffset));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Reads, ShortReplyTest,
    ::testing::Values(ShortReplyCase{"OnceIsRetried", 1, true, {}},
                      ShortReplyCase{"ThreeTimesIsRetriedThrice", 3, true, {50ms, 50ms}},
                      ShortReplyCase{"FourTimesFailsTheRead", 4, false, {50ms, 50ms, 50ms}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SimulatedMouseTest, AShortReplyFailsTheRawReadWithTheBytesThatCame) {
  settings.startMode = MouseMode::kBootloader;
  Fault cut{kCommandEcho, Fault::Action::kShortReply, 1, 1, error::kSuccess, 0, std::nullopt};
  cut.replyLength = 100;
  settings.faults = {cut};
  Start();
  const auto paths = mouse->Enumerate();
  // The update interface is the last one listed, behind the decoys. It is opened directly, past
  // the link, whose retry would hide a single short reply.
  auto update = mouse->Open(paths.back());
  ASSERT_NE(update, nullptr);
  const auto request = MakeEchoRequest(Block(9));
  ASSERT_EQ(update->SetFeature(request), error::kSuccess);
  BootloaderReport reply{};
  reply[kReportIdOffset] = kBootloaderReportId;
  EXPECT_EQ(update->GetFeature(reply), error::kFunctionFailed);
  EXPECT_EQ(reply[kStatusOffset], kStatusDone);
  EXPECT_TRUE(std::equal(request.begin() + kDataOffset, request.begin() + 100, reply.begin() + kDataOffset));
  // The buffer held zeros apart from the ID, so a nonzero byte from index 100 on could only have
  // come from the mouse. With the comparison above, this shows that exactly the cut reply was
  // delivered.
  EXPECT_TRUE(std::all_of(reply.begin() + 100, reply.end(), [](std::uint8_t b) { return b == 0; }));
}

TEST_F(SimulatedMouseTest, ACorruptedEchoDiffersInItsLastByte) {
  settings.startMode = MouseMode::kBootloader;
  settings.faults = {{kCommandEcho, Fault::Action::kCorruptEcho, 1, 1, error::kSuccess, 0, std::nullopt}};
  Start();
  ASSERT_TRUE(link->OpenDevice(kProductIdBootloader));
  // Both transfers succeed here. SendEcho compares the data that came back with what it sent, and
  // reports a difference with the same result as a failed send.
  EXPECT_EQ(commands->SendEcho(Block(1)), kResultSendFailed);
  EXPECT_EQ(commands->SendEcho(Block(1)), kResultDone);
}

TEST_F(SimulatedMouseTest, VanishingMidTransferBringsBackTheBootloader) {
  // The fault hits the second block request, so block 52 goes through and block 53 meets a mouse
  // that has just left. It is back 3000 ms later.
  settings.faults = {{kCommandBlock, Fault::Action::kVanish, 2, 1, error::kSuccess, 0, 3000ms}};
  Start();
  EnterBootloader();
  ASSERT_EQ(commands->SendStart(0, 3), kResultDone);
  ASSERT_EQ(commands->SendBlock(52, Block(1)), kResultDone);
  EXPECT_EQ(commands->SendBlock(53, Block(2)), kResultSendFailed);
  EXPECT_EQ(mouse->Mode(), MouseMode::kRestarting);
  clock.Sleep(3s);
  EXPECT_EQ(mouse->Mode(), MouseMode::kBootloader) << "the application was erased by the start";
}

TEST_F(SimulatedMouseTest, StayingAwayLastsUntilAReplug) {
  settings.faults = {{kCommandEnterBootloader, Fault::Action::kStayAway, 1, 1, error::kSuccess, 0, std::nullopt}};
  Start();
  ASSERT_TRUE(link->OpenDevice(kProductIdApplication));
  // The mouse still answers before it leaves, so to the caller this looks like a normal restart.
  // Only the bootloader's failure to appear, even after 60 s, tells them apart.
  EXPECT_EQ(commands->SendEnterBootloader(20), kResultDone);
  clock.Sleep(60s);
  EXPECT_EQ(mouse->Mode(), MouseMode::kAbsent);
  EXPECT_TRUE(mouse->Enumerate().size() == 2u) << "only the decoys remain";
  mouse->Replug();
  EXPECT_EQ(mouse->Mode(), MouseMode::kApplication) << "nothing was erased";
}

TEST_F(SimulatedMouseTest, TracesEveryTransferWithItsTimeBytesAndResult) {
  Start();
  EnterBootloader();
  ASSERT_EQ(commands->SendStart(0, 1), kResultDone);
  ASSERT_EQ(commands->SendBlock(52, Block(1)), kResultDone);
  EXPECT_FALSE(link->SetFeatureReport(MakePostUpdateRequest())) << "the bootloader has no report 0xA1";

  const auto trace = mouse->Trace();
  // Enter-bootloader, start and block leave a send and a read each, which makes six. The
  // post-update request adds only its failed send, which is recorded with its error code as entry
  // 6.
  ASSERT_EQ(trace.size(), 7u);
  EXPECT_EQ(trace[0].kind, HidEvent::Kind::kSetFeature);
  EXPECT_EQ(trace[0].path, "sim:mouse/0/update");
  const auto enter = MakeEnterBootloaderRequest(kGuard);
  EXPECT_EQ(trace[0].report, std::vector<std::uint8_t>(enter.begin(), enter.end()));
  EXPECT_EQ(trace[1].kind, HidEvent::Kind::kGetFeature);
  EXPECT_EQ(trace[1].time, 20ms);
  EXPECT_EQ(trace[1].report[kStatusOffset], kStatusDone);
  EXPECT_EQ(trace[2].path, "sim:mouse/2/update") << "gone, then back as the bootloader";
  const auto block = MakeBlockRequest(52, Block(1));
  EXPECT_EQ(trace[4].report, std::vector<std::uint8_t>(block.begin(), block.end()));
  // The clock moves only when something sleeps on it, so the sum of the 20 ms pause, the restart
  // delay and the commands' own waits is the same on every run. A change to one of those waits
  // changes this number.
  EXPECT_EQ(trace[5].time, 1750ms);
  EXPECT_EQ(trace[5].report[kStatusOffset], kStatusDone);
  EXPECT_EQ(trace[6].result, error::kGenFailure);
}

TEST_F(SimulatedMouseTest, ClearedFaultsNoLongerHitButTheStateTheyLeftStays) {
  // Every echo comes back altered, every block is refused: a transfer that
  // cannot succeed until the faults are cleared.
  settings.faults = {{kCommandEcho, Fault::Action::kCorruptEcho, 1, 1000, error::kSuccess, 0, std::nullopt},
                     {kCommandBlock, Fault::Action::kStatus, 1, 1000, error::kSuccess, kStatusRefused, std::nullopt}};
  Start();
  EnterBootloader();
  EXPECT_EQ(commands->SendEcho(Block(7)), kResultSendFailed);
  ASSERT_EQ(commands->SendStart(0, 1), kResultDone);
  // The refusal comes from the fault, not from the mouse's own checks: the block is in order and
  // is accepted unchanged further down.
  EXPECT_EQ(commands->SendBlock(52, Block(1)), kStatusRefused);

  // The mouse keeps its generation, its open handle and the transfer announced by the earlier
  // start. That is why the same block and the complete can follow without opening the device or
  // sending a start again.
  mouse->ClearFaults();
  EXPECT_EQ(mouse->Mode(), MouseMode::kBootloader) << "clearing faults is no restart";
  EXPECT_EQ(commands->SendEcho(Block(7)), kResultDone);
  EXPECT_EQ(commands->SendBlock(52, Block(1)), kResultDone) << "the transfer the faults hit goes on";
  EXPECT_EQ(commands->SendComplete(), kResultDone);
  const auto block = Block(1);
  EXPECT_EQ(mouse->InstalledImage(), std::vector<std::uint8_t>(block.begin(), block.end()));
}

}  // namespace
}  // namespace quelvar::sim
