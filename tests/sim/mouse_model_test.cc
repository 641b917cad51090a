// The mouse model as a face on a bus sees it: what the bus shows and when it
// changes, and the outcome of each exchange made on a generation. The
// behaviour behind the exchanges is pinned through the in-memory face in
// simulated_mouse_test.cc and by every update test.
#include "sim/mouse_model.h"

#include <array>
#include <atomic>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "protocol/report_layout.h"

namespace quelvar::sim {
namespace {

using namespace std::chrono_literals;
using namespace report;
using ::testing::ElementsAre;
using Kind = ExchangeOutcome::Kind;

// The vendor ID and the guard go both into the model's settings and into what the tests expect or
// send. A request built with other guard bytes than the model's would be refused and leave the
// mouse in its application.
constexpr std::uint16_t kVendor = 0x4F51;
constexpr BootloaderGuard kGuard{0x51, 0x56, 0x4C};

constexpr std::array<std::uint8_t, kDataLength> kZeros{};
// Data whose every byte is nonzero and differs from its neighbours.
const std::array<std::uint8_t, kDataLength> kProbe = [] {
  std::array<std::uint8_t, kDataLength> probe{};
  // The remainder keeps the values in 1 to 255: index 254 gives 255 and index 255 starts again at
  // 1. Taking i + 1 without it would put a zero at index 255, and a test that tells echoed data
  // from a zero-filled reply would lose that byte.
  for (std::size_t i = 0; i < probe.size(); ++i) probe[i] = static_cast<std::uint8_t>(i % 255 + 1);
  return probe;
}();

// Sets only the IDs and the guard. Start mode, delays and faults keep their defaults, which put
// the mouse on the bus in its application at generation 0, so a test states just what it changes.
ModelSettings Healthy() {
  ModelSettings settings;
  settings.vendorId = kVendor;
  settings.guard = kGuard;
  return settings;
}

// The request builders return reports of different sizes, 1041 bytes for 0xA0 and 64 for 0xA1.
// Turning them into vectors lets one case table hold both.
template <typename Report>
std::vector<std::uint8_t> Bytes(const Report& report) {
  return std::vector<std::uint8_t>(report.begin(), report.end());
}

// The model stays empty until Start(), so a test first edits settings, then calls Start(), and
// only then touches model. The model is declared last and is therefore destroyed before the clock
// and the settings it was built from.
class MouseModelTest : public ::testing::Test {
 protected:
  VirtualClock clock;
  ModelSettings settings = Healthy();
  std::optional<MouseModel> model;

  void Start() { model.emplace(clock, settings); }

  // Sends request on the bus's current generation, then reads its reply.
  ExchangeOutcome Ask(std::span<const std::uint8_t> request) {
    // The generation is read once and used for both halves. A request such as enter-bootloader
    // moves the bus on as soon as it is sent, so reading the generation again would look for the
    // reply on a bus where it isn't; on the old one it is still waiting.
    const int generation = model->Bus().generation;
    const ExchangeOutcome sent = model->SetReport(generation, request[0], request);
    // A send that was not done is returned as it is, with an empty reply. Callers that go straight
    // to the status byte therefore rely on the send having worked.
    if (sent.kind != Kind::kDone) return sent;
    return model->GetReport(generation, request[0], request.size());
  }
};

TEST_F(MouseModelTest, TheBusShowsEachModeWithItsIdsInterfacesAndReports) {
  Start();
  const BusState application = model->Bus();
  EXPECT_EQ(application.mode, MouseMode::kApplication);
  EXPECT_TRUE(application.Present());
  EXPECT_EQ(application.generation, 0);
  EXPECT_EQ(application.vendorId, kVendor);
  EXPECT_EQ(application.productId, 0x1982);
  EXPECT_EQ(application.version, 0x0301);
  EXPECT_THAT(application.interfaces, ElementsAre(MouseInterface::kPointer, MouseInterface::kUpdate));
  EXPECT_THAT(application.featureReports, ElementsAre(FeatureReport{0xA0, 1041}, FeatureReport{0xA1, 64}));
  // An empty nextChangeAt means that nothing is scheduled: the mouse stays in this mode until a
  // request or a replug moves it.
  EXPECT_EQ(application.nextChangeAt, std::nullopt);

  // Ask reads the reply as well, so the farewell is already used up here, and the mouse has still
  // left the bus: the request starts the restart, not the reading of its reply.
  ASSERT_EQ(Ask(MakeEnterBootloaderRequest(kGuard)).kind, Kind::kDone);
  const BusState restarting = model->Bus();
  EXPECT_EQ(restarting.mode, MouseMode::kRestarting);
  EXPECT_FALSE(restarting.Present());
  EXPECT_EQ(restarting.generation, 1);
  EXPECT_TRUE(restarting.interfaces.empty());
  // The time is counted on the model's clock, not from now. The two agree here because nothing has
  // slept yet: 0 ms plus a delay of 1200 ms.
  EXPECT_EQ(restarting.nextChangeAt, 1200ms);

  // Sleeping 1199 ms and then 1 ms pins the boundary: the change is not there at 1199 ms and is
  // there at exactly 1200 ms. Generation 1 was the time away, so the bootloader is generation 2.
  clock.Sleep(1199ms);
  EXPECT_EQ(model->Bus().generation, 1) << "not before its time";
  clock.Sleep(1ms);
  const BusState bootloader = model->Bus();
  EXPECT_EQ(bootloader.mode, MouseMode::kBootloader);
  EXPECT_EQ(bootloader.generation, 2);
  EXPECT_EQ(bootloader.productId, 0x1981);
  EXPECT_EQ(bootloader.version, kBootloaderVersion);
  EXPECT_THAT(bootloader.interfaces, ElementsAre(MouseInterface::kUpdate));
  EXPECT_THAT(bootloader.featureReports, ElementsAre(FeatureReport{0xA0, 1041}));
  EXPECT_EQ(bootloader.nextChangeAt, std::nullopt);

  // No start command was sent, so the application is still in flash and the replug leads back to
  // it. The clock does not move between the replug and the checks: the new generation is there at
  // once.
  model->Replug();
  EXPECT_EQ(model->Bus().generation, 3) << "a replug is a re-enumeration too";
  EXPECT_EQ(model->Bus().mode, MouseMode::kApplication) << "nothing was erased";
}

TEST_F(MouseModelTest, ALateMouseSaysWhenItAppears) {
  settings.startMode = MouseMode::kBootloader;
  settings.appearsAfter = 2500ms;
  Start();
  // Being absent counts as generation 0, so the mouse's first appearance is already a change of
  // the bus and gets generation 1.
  EXPECT_EQ(model->Bus().mode, MouseMode::kAbsent);
  EXPECT_EQ(model->Bus().nextChangeAt, 2500ms);
  clock.Sleep(2500ms);
  EXPECT_EQ(model->Bus().mode, MouseMode::kBootloader);
  EXPECT_EQ(model->Bus().generation, 1);
}

TEST_F(MouseModelTest, TheFarewellIsReadOnTheGenerationThatLeftOnlyAndOnce) {
  Start();
  const auto enter = MakeEnterBootloaderRequest(kGuard);
  ASSERT_EQ(model->SetReport(0, enter[0], enter).kind, Kind::kDone);
  // The bus is at generation 1 by now, while farewellGeneration names the one that left, 0, for as
  // long as its last reply is waiting to be read.
  EXPECT_EQ(model->Bus().farewellGeneration, 0);
  // Asking on the wrong generation must not use up the farewell: the read on generation 0 that
  // follows still gets it. After that read the field is cleared, and the same read finds the
  // generation gone.
  EXPECT_EQ(model->GetReport(1, kBootloaderReportId, enter.size()).kind, Kind::kGone);
  const ExchangeOutcome farewell = model->GetReport(0, kBootloaderReportId, enter.size());
  ASSERT_EQ(farewell.kind, Kind::kDone);
  ASSERT_EQ(farewell.reply.size(), enter.size());
  EXPECT_EQ(farewell.reply[kReportIdOffset], kBootloaderReportId);
  EXPECT_EQ(farewell.reply[kStatusOffset], kStatusDone);
  EXPECT_EQ(model->Bus().farewellGeneration, std::nullopt);
  EXPECT_EQ(model->GetReport(0, kBootloaderReportId, enter.size()).kind, Kind::kGone);
  EXPECT_EQ(model->SetReport(0, enter[0], enter).kind, Kind::kGone) << "the old firmware takes no new request";
}

// One request sent in one start mode under some faults, with the outcome expected of each half.
// Where onSet is not kDone the test stops after the send, so onGet and getError are then mere
// fillers, written as kDone and kSuccess in the table.
struct OutcomeCase {
  const char* name;
  MouseMode start;
  std::vector<Fault> faults;
  std::vector<std::uint8_t> request;
  Kind onSet;
  ErrorCode setError;
  Kind onGet;  // when the set was done
  ErrorCode getError;
};

// GoogleTest finds this overload by argument type and prints the case's name in a failure message,
// instead of a dump of the struct's bytes.
void PrintTo(const OutcomeCase& c, std::ostream* os) { *os << c.name; }

class ExchangeOutcomeTest : public MouseModelTest, public ::testing::WithParamInterface<OutcomeCase> {};

TEST_P(ExchangeOutcomeTest, IsDoneFailedUnansweredOrGone) {
  const OutcomeCase& c = GetParam();
  settings.startMode = c.start;
  settings.faults = c.faults;
  Start();
  // An absent mouse has a generation too, so the request can be made without a special case and
  // comes back as kGone.
  const int generation = model->Bus().generation;
  const ExchangeOutcome set = model->SetReport(generation, c.request[0], c.request);
  EXPECT_EQ(set.kind, c.onSet);
  EXPECT_EQ(set.error, c.setError);
  EXPECT_TRUE(set.reply.empty());
  // Without an accepted request there is no reply to judge, and reading one would test something
  // the case doesn't describe.
  if (set.kind != Kind::kDone) return;
  const ExchangeOutcome get = model->GetReport(generation, c.request[0], c.request.size());
  EXPECT_EQ(get.kind, c.onGet);
  EXPECT_EQ(get.error, c.getError);
  EXPECT_EQ(get.reply.size(), get.kind == Kind::kDone ? c.request.size() : 0u);
}

// The code is reported only by actions that fail a transfer. The silent and vanish cases keep the
// default kGenFailure in the fault and still expect kSuccess as the outcome's error, because their
// kind already says what happened.
Fault On(std::uint8_t command, Fault::Action action, ErrorCode code = error::kGenFailure) {
  Fault fault;
  fault.command = command;
  fault.action = action;
  fault.error = code;
  return fault;
}

// Each case isolates one cause. UndeclaredLengthIsRefused sends 100 bytes that all hold a valid
// report ID, so only the length is wrong, 100 where 1041 is declared. The post-update case has the
// right length for its report, but the bootloader doesn't declare that report. Test names come
// from the name fields, which must be unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Outcomes, ExchangeOutcomeTest,
    ::testing::Values(
        OutcomeCase{"EchoAnswered", MouseMode::kBootloader, {}, Bytes(MakeEchoRequest(kZeros)), Kind::kDone,
                    error::kSuccess, Kind::kDone, error::kSuccess},
        OutcomeCase{"SendFailsWithItsCode", MouseMode::kBootloader, {On(kCommandEcho, Fault::Action::kFailSend, error::kCrc)},
                    Bytes(MakeEchoRequest(kZeros)), Kind::kFailed, error::kCrc, Kind::kDone, error::kSuccess},
        OutcomeCase{"ReadFailsWithItsCode", MouseMode::kBootloader,
                    {On(kCommandEcho, Fault::Action::kFailRead, error::kFunctionFailed)},
                    Bytes(MakeEchoRequest(kZeros)), Kind::kDone, error::kSuccess, Kind::kFailed,
                    error::kFunctionFailed},
        OutcomeCase{"SilentReplyIsNoAnswer", MouseMode::kBootloader, {On(kCommandEcho, Fault::Action::kSilent)},
                    Bytes(MakeEchoRequest(kZeros)), Kind::kDone, error::kSuccess, Kind::kNoAnswer,
                    error::kSuccess},
        OutcomeCase{"VanishIsGoneMidTransfer", MouseMode::kBootloader, {On(kCommandStart, Fault::Action::kVanish)},
                    Bytes(MakeStartRequest(0, 3)), Kind::kGone, error::kSuccess, Kind::kDone, error::kSuccess},
        OutcomeCase{"UndeclaredLengthIsRefused", MouseMode::kApplication, {},
                    std::vector<std::uint8_t>(100, kBootloaderReportId), Kind::kFailed, error::kInvalidParameter,
                    Kind::kDone, error::kSuccess},
        OutcomeCase{"NoPostUpdateReportInTheBootloader", MouseMode::kBootloader, {}, Bytes(MakePostUpdateRequest()),
                    Kind::kFailed, error::kGenFailure, Kind::kDone, error::kSuccess},
        OutcomeCase{"NothingOnTheBus", MouseMode::kAbsent, {}, Bytes(MakePostUpdateRequest()), Kind::kGone,
                    error::kSuccess, Kind::kDone, error::kSuccess}),
    [](const auto& info) { return std::string(info.param.name); });

// A request that breaks what every request must carry is answered with the
// refused status, under the report ID it addressed, and does nothing: the
// mouse stays where it is and keeps no block, count or command.
struct BrokenRequest {
  const char* name;
  MouseMode start;
  std::uint8_t addressed;  // the report ID the request is made for (wValue on the wire)
  std::vector<std::uint8_t> request;
};

void PrintTo(const BrokenRequest& c, std::ostream* os) { *os << c.name; }

// request with byte at changed to value.
template <typename Report>
std::vector<std::uint8_t> With(const Report& report, std::size_t at, std::uint8_t value) {
  std::vector<std::uint8_t> bytes = Bytes(report);
  // The checked access throws on an offset past the report's end, so a wrong offset in the table
  // fails loudly instead of writing outside the vector.
  bytes.at(at) = value;
  return bytes;
}

class BrokenRequestTest : public MouseModelTest, public ::testing::WithParamInterface<BrokenRequest> {};

TEST_P(BrokenRequestTest, IsAnsweredRefusedAndDoesNothing) {
  const BrokenRequest& c = GetParam();
  settings.startMode = c.start;
  Start();
  // Only the bootloader holds transfer state, so only there is a transfer set up for the broken
  // request to disturb. In the application the lists and counts are expected to be empty.
  const bool bootloader = c.start == MouseMode::kBootloader;
  if (bootloader) {
    // A whole transfer of one block, so a well-formed complete would be accepted.
    ASSERT_EQ(Ask(MakeStartRequest(0, 1)).reply.at(kStatusOffset), kStatusDone);
    // Block numbers start at 52, so this one block completes the announced transfer. If the
    // complete with a bad trailer were accepted, the mouse would install the image and restart,
    // and the checks on generation and image would show it.
    ASSERT_EQ(Ask(MakeBlockRequest(52, kProbe)).reply.at(kStatusOffset), kStatusDone);
  }
  const BusState before = model->Bus();
  // Malformed returns null for a request that is in order. This guards the table: without it, a
  // case could be refused for some other reason and still look right.
  ASSERT_NE(Malformed(c.addressed, c.request), nullptr);
  // To the bus the exchange succeeds; the refusal is found only in the reply's status byte. The
  // addressed ID is passed separately because the request's first byte may name another report,
  // which is also why Ask, which takes the ID from that byte, can't be used here.
  ASSERT_EQ(model->SetReport(before.generation, c.addressed, c.request).kind, Kind::kDone);
  const ExchangeOutcome reply = model->GetReport(before.generation, c.addressed, c.request.size());
  ASSERT_EQ(reply.kind, Kind::kDone);
  // The expected reply is zero except for ID and status. The echo and block cases carry data
  // without a single zero byte, so any of it coming back would break the comparison.
  std::vector<std::uint8_t> refused(c.request.size(), 0);
  refused[kReportIdOffset] = c.addressed;
  refused[kStatusOffset] = kStatusRefused;
  EXPECT_EQ(reply.reply, refused) << "the status alone, nothing echoed";
  EXPECT_EQ(model->Bus().generation, before.generation) << "the mouse stays";
  EXPECT_EQ(model->Bus().nextChangeAt, std::nullopt);
  EXPECT_EQ(model->Mode(), c.start);
  // Block 52 and the count of 1 come from the setup above. The broken start announces 2 blocks, so
  // accepting it would show as a changed count.
  EXPECT_EQ(model->ReceivedBlockNumbers(), bootloader ? std::vector<std::uint32_t>{52} : std::vector<std::uint32_t>{});
  EXPECT_EQ(model->AnnouncedBlockCount(), bootloader ? std::optional<std::uint8_t>(1) : std::nullopt);
  EXPECT_TRUE(model->InstalledImage().empty());
  EXPECT_EQ(model->PostUpdateCommands(), 0);
}

// The flag is tried as 0x00 and as 0x02, so it has to be the right value and not merely nonzero.
// The trailer is tried with its lowest bit, its highest bit and all bits set, so a check that
// looks at one bit only would not pass.
INSTANTIATE_TEST_SUITE_P(
    Refusals, BrokenRequestTest,
    ::testing::Values(
        BrokenRequest{"EchoWithoutItsFlag", MouseMode::kBootloader, kBootloaderReportId,
                      With(MakeEchoRequest(kProbe), kEchoFlagOffset, 0x00)},
        BrokenRequest{"EchoWithAnotherFlag", MouseMode::kBootloader, kBootloaderReportId,
                      With(MakeEchoRequest(kProbe), kEchoFlagOffset, 0x02)},
        BrokenRequest{"EchoWithATrailer", MouseMode::kBootloader, kBootloaderReportId,
                      With(MakeEchoRequest(kProbe), kTrailerOffset, 0x01)},
        BrokenRequest{"BlockWithATrailer", MouseMode::kBootloader, kBootloaderReportId,
                      With(MakeBlockRequest(52, kProbe), kTrailerOffset, 0x80)},
        BrokenRequest{"StartWithATrailer", MouseMode::kBootloader, kBootloaderReportId,
                      With(MakeStartRequest(0, 2), kTrailerOffset, 0xFF)},
        BrokenRequest{"CompleteWithATrailer", MouseMode::kBootloader, kBootloaderReportId,
                      With(MakeCompleteRequest(), kTrailerOffset, 0x01)},
        BrokenRequest{"EnterBootloaderWithATrailer", MouseMode::kApplication, kBootloaderReportId,
                      With(MakeEnterBootloaderRequest(kGuard), kTrailerOffset, 0x01)},
        // The data names another report than the request addresses.
        BrokenRequest{"EchoAddressedToA0CarryingA1", MouseMode::kBootloader, kBootloaderReportId,
                      With(MakeEchoRequest(kProbe), kReportIdOffset, kPostUpdateReportId)},
        BrokenRequest{"EnterBootloaderCarryingAnotherId", MouseMode::kApplication, kBootloaderReportId,
                      With(MakeEnterBootloaderRequest(kGuard), kReportIdOffset, 0xA2)},
        BrokenRequest{"PostUpdateAddressedToA1CarryingA0", MouseMode::kApplication, kPostUpdateReportId,
                      With(MakePostUpdateRequest(), kReportIdOffset, kBootloaderReportId)}),
    [](const auto& info) { return std::string(info.param.name); });

// What the updater sends is never refused as malformed; the checks look at
// nothing else (a flag byte outside an echo, the data area, the last data byte).
TEST(MalformedRequests, TheUpdatersOwnRequestsAndTheirNeighboursPass) {
  EXPECT_EQ(Malformed(kBootloaderReportId, MakeEnterBootloaderRequest(kGuard)), nullptr);
  EXPECT_EQ(Malformed(kBootloaderReportId, MakeEchoRequest(kProbe)), nullptr);
  EXPECT_EQ(Malformed(kBootloaderReportId, MakeStartRequest(0, 205)), nullptr);
  EXPECT_EQ(Malformed(kBootloaderReportId, MakeBlockRequest(52, kProbe)), nullptr);
  EXPECT_EQ(Malformed(kBootloaderReportId, MakeCompleteRequest()), nullptr);
  EXPECT_EQ(Malformed(kPostUpdateReportId, MakePostUpdateRequest()), nullptr);
  // Byte 2 is the block number's low byte in a block request, not a flag.
  EXPECT_EQ(Malformed(kBootloaderReportId, MakeBlockRequest(0x1234, kProbe)), nullptr);
  std::array<std::uint8_t, kDataLength> fullProbe;
  // The data area ends at byte 1039 and the trailer is byte 1040. With every data byte at 0xFF, a
  // trailer check that is off by one would see a nonzero byte and reject this echo.
  fullProbe.fill(0xFF);
  EXPECT_EQ(Malformed(kBootloaderReportId, MakeEchoRequest(fullProbe)), nullptr) << "byte 1039 is data";
}

// A short_reply fault cuts the reply it hits; the reply itself stays whole for
// the next read.
TEST_F(MouseModelTest, AShortReplyIsCutToItsLengthForTheReadsItHits) {
  settings.startMode = MouseMode::kBootloader;
  Fault cut = On(kCommandEcho, Fault::Action::kShortReply);
  // Two bytes are just the report ID and the status, so the reply is still a done exchange but
  // carries no data.
  cut.replyLength = 2;
  cut.count = 2;
  settings.faults = {cut};
  Start();
  const auto echo = MakeEchoRequest(kProbe);
  ASSERT_EQ(model->SetReport(0, echo[0], echo).kind, Kind::kDone);
  // One request is followed by three reads. The fault's count of 2 uses up the first two, and the
  // third gets the full reply without a new request, so cutting works on what is handed out and
  // not on what the mouse keeps.
  for (int read = 1; read <= 2; ++read) {
    const ExchangeOutcome shortReply = model->GetReport(0, kBootloaderReportId, echo.size());
    ASSERT_EQ(shortReply.kind, Kind::kDone);
    EXPECT_THAT(shortReply.reply, ElementsAre(kBootloaderReportId, kStatusDone)) << "read " << read;
  }
  const ExchangeOutcome whole = model->GetReport(0, kBootloaderReportId, echo.size());
  ASSERT_EQ(whole.reply.size(), echo.size());
  EXPECT_TRUE(std::equal(kProbe.begin(), kProbe.end(), whole.reply.begin() + kDataOffset));
}

TEST_F(MouseModelTest, ASilentReplyIsStillThereForTheNextRead) {
  settings.startMode = MouseMode::kBootloader;
  Fault silent = On(kCommandEcho, Fault::Action::kSilent);
  silent.count = 2;
  settings.faults = {silent};
  Start();
  std::array<std::uint8_t, kDataLength> probe{};
  // A single marked byte tells the kept echo from an empty, zero-filled reply when the third read
  // finally gets it.
  probe[7] = 0x5A;
  const auto echo = MakeEchoRequest(probe);
  ASSERT_EQ(model->SetReport(0, echo[0], echo).kind, Kind::kDone);
  EXPECT_EQ(model->GetReport(0, kBootloaderReportId, echo.size()).kind, Kind::kNoAnswer);
  EXPECT_EQ(model->GetReport(0, kBootloaderReportId, echo.size()).kind, Kind::kNoAnswer);
  const ExchangeOutcome third = model->GetReport(0, kBootloaderReportId, echo.size());
  ASSERT_EQ(third.kind, Kind::kDone);
  EXPECT_EQ(third.reply[kStatusOffset], kStatusDone);
  EXPECT_EQ(third.reply[kDataOffset + 7], 0x5A);
  EXPECT_EQ(model->Bus().generation, 0) << "a silent mouse stays on the bus";
}

TEST_F(MouseModelTest, AnUnpluggedMouseComesBackInTheModeItsFlashSupports) {
  Fault unplug = On(kCommandBlock, Fault::Action::kVanish);
  unplug.returnsAfter = 3000ms;
  settings.startMode = MouseMode::kBootloader;
  settings.faults = {unplug};
  Start();
  // The accepted start erases the application. That is why the mouse comes back as a bootloader
  // later on; without it a replugged mouse would return to its application.
  ASSERT_EQ(Ask(MakeStartRequest(0, 2)).reply[kStatusOffset], kStatusDone);
  // The vanish hits during the send, so the block is not recorded and no reply is left behind,
  // unlike enter-bootloader, which leaves a farewell. The generation still moves on, from 0 to 1.
  EXPECT_EQ(model->SetReport(0, kBootloaderReportId, Bytes(MakeBlockRequest(52, kZeros))).kind, Kind::kGone);
  const BusState away = model->Bus();
  EXPECT_EQ(away.mode, MouseMode::kRestarting);
  EXPECT_EQ(away.generation, 1);
  EXPECT_EQ(away.nextChangeAt, 3000ms);
  EXPECT_EQ(away.farewellGeneration, std::nullopt) << "an unplugged mouse says nothing more";
  clock.Sleep(3000ms);
  EXPECT_EQ(model->Bus().mode, MouseMode::kBootloader);
  EXPECT_TRUE(model->ReceivedBlockNumbers().empty());
}

// A gadget's ep0 thread exchanges while its main thread follows the bus: the
// model stays consistent (run under ThreadSanitizer in CI).
TEST(MouseModelThreads, ExchangesAndBusReadsFromTwoThreads) {
  RealClock clock;
  ModelSettings settings = Healthy();
  settings.startMode = MouseMode::kBootloader;
  MouseModel model(clock, settings);
  std::atomic<bool> done{false};
  // The thread captures the model and the flag by reference, so it has to be joined before they go
  // out of scope. Leaving this test early, as a failed ASSERT would, destroys a joinable thread
  // and ends the whole process; the code up to the join therefore uses EXPECT, counters and
  // continue.
  std::thread follower([&] {
    int lastGeneration = 0;
    while (!done) {
      const BusState bus = model.Bus();
      EXPECT_GE(bus.generation, lastGeneration);
      lastGeneration = bus.generation;
    }
  });
  const auto echo = MakeEchoRequest(kZeros);
  int answered = 0;
  for (int i = 0; i < 200; ++i) {
    const int generation = model.Bus().generation;
    if (model.SetReport(generation, echo[0], echo).kind != Kind::kDone) continue;
    const ExchangeOutcome reply = model.GetReport(generation, kBootloaderReportId, echo.size());
    // The kind is tested first so that the status byte is read only from a reply that exists. The
    // result counts as 0 or 1.
    answered += reply.kind == Kind::kDone && reply.reply[kStatusOffset] == kStatusDone;
    // This runs at i = 0, 50, 100 and 150, hence generation 4 at the end. Replugging comes after
    // the exchange and on the same thread, so no send and its read are split over two generations
    // and all 200 echoes are answered.
    if (i % 50 == 0) model.Replug();
  }
  // The follower loops until it sees this flag, so it must be set before the join, or the join
  // would wait for ever.
  done = true;
  follower.join();
  EXPECT_EQ(answered, 200);
  EXPECT_EQ(model.Bus().generation, 4);
}

}  // namespace
}  // namespace quelvar::sim
