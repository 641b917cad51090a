/*
 * Drives the request handler of a simulated USB mouse with hand-built SETUP packets and checks the
 * plan it returns for each: receive, accept, send, stall, silence or leave. A write takes two
 * calls, Begin with the SETUP and then Received with the data; a read is answered by Begin alone,
 * and Finished tells the handler that the answer went out. The fixture's tests share one virtual
 * clock, one mouse model and one handler, which answers by the bus state last passed to Bound.
 * Faults placed in the settings before the model is built steer the failure cases. A decoy with no
 * model behind it is tested last, without the fixture.
 */
#include "sim/gadget/request_handler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vector>

#include "base/clock.h"
#include "build_settings.h"
#include "protocol/commands.h"
#include "protocol/report_layout.h"
#include "sim/gadget/usb_descriptors.h"
#include "sim/mouse_model.h"
#include "sim/simulated_mouse.h"

namespace quelvar::gadget {
namespace {

using Kind = Plan::Kind;

// bmRequestType values: class or standard request to an interface.
constexpr std::uint8_t kClassOut = 0x21;
// Bit 7 is set when the data stage runs from device to host, and bit 5 marks a class request: 0xA1
// is 0x80 + 0x20 + 1, where the final 1 addresses an interface.
constexpr std::uint8_t kClassIn = 0xA1;
constexpr std::uint8_t kStandardIn = 0x81;

// The high byte of wValue, 0x22, asks for the report descriptor. The tests compare the answer with
// the full descriptor, so the length asked for has to exceed it.
SetupPacket GetDescriptor(std::uint16_t interface) { return {kStandardIn, 0x06, 0x2200, interface, 4096}; }
// The high byte of wValue, 3, says feature report and the low byte names it: 0xA0 gives 0x03A0.
// The OR is computed as an int, hence the cast back to 16 bits.
SetupPacket SetReport(std::uint8_t reportId, std::uint16_t interface, std::uint16_t length) {
  return {kClassOut, 0x09, static_cast<std::uint16_t>(0x0300 | reportId), interface, length};
}
// Here length is what the host asks for, which may be more or less than the report holds; the
// handler treats the two cases differently.
SetupPacket GetReport(std::uint8_t reportId, std::uint16_t interface, std::uint16_t length) {
  return {kClassIn, 0x01, static_cast<std::uint16_t>(0x0300 | reportId), interface, length};
}

// The mouse model on virtual time, presented through a handler bound to
// whatever the bus shows.
class GadgetRequests : public ::testing::Test {
 protected:
  // May be called again within a test: mouse and handler are both replaced, so nothing of the
  // earlier pair's state remains, but the clock keeps its time.
  void Make(sim::ModelSettings settings) {
    mouse_ = std::make_unique<sim::MouseModel>(clock_, std::move(settings));
    handler_ = std::make_unique<RequestHandler>(*mouse_);
    Rebind();
  }
  // A binding is a snapshot. When the model restarts or is replugged, the handler goes on
  // answering for the old enumeration until this is called again.
  void Rebind() { handler_->Bound(mouse_->Bus()); }

  // Returned by value so that a test can add faults first; they have to be in place before Make,
  // which moves the settings into the model.
  sim::ModelSettings Mouse(sim::MouseMode start = sim::MouseMode::kApplication) {
    sim::ModelSettings settings = sim::DefaultMouse(build::kVendorId, build::kBootloaderGuard);
    settings.startMode = start;
    return settings;
  }

  // A whole SET_REPORT: the SETUP, then its data stage.
  Plan Send(std::span<const std::uint8_t> report, std::uint16_t interface) { return SendAs(report[0], report, interface); }
  // The same with wValue naming reportId, whatever the data carries.
  Plan SendAs(std::uint8_t reportId, std::span<const std::uint8_t> report, std::uint16_t interface) {
    const SetupPacket setup = SetReport(reportId, interface, static_cast<std::uint16_t>(report.size()));
    // Begin only agrees to take the data, so the plan returned to the test is the one from
    // Received. The check is an EXPECT because ASSERT macros work only in functions that return
    // void.
    const Plan begin = handler_->Begin(setup);
    EXPECT_EQ(begin.kind, Kind::kReceive);
    return handler_->Received(setup, report);
  }

  // Members are destroyed in reverse order, so the handler goes before the mouse it was built on,
  // and the mouse before its clock.
  VirtualClock clock_;
  std::unique_ptr<sim::MouseModel> mouse_;
  std::unique_ptr<RequestHandler> handler_;
};

// The wire shows the enumeration the handler is bound to: after the mouse
// restarted, the old binding still answers as the application until the
// gadget binds the bootloader the model now shows.
TEST_F(GadgetRequests, AnswersAsTheEnumerationItIsBoundToAcrossARestart) {
  Make(Mouse());
  // Kept as a copy, so its generation can be compared with the one seen after the restart.
  const sim::BusState application = mouse_->Bus();
  EXPECT_TRUE(application.Present());
  EXPECT_EQ(application.mode, sim::MouseMode::kApplication);
  EXPECT_EQ(application.vendorId, build::kVendorId);
  EXPECT_EQ(application.productId, 0x1982);
  EXPECT_EQ(application.version, 0x0301);

  // The application face has its update interface at number 1; the bootloader has it at 0, which
  // is why the interface numbers change further down.
  EXPECT_EQ(Send(MakeEnterBootloaderRequest(build::kBootloaderGuard), 1).kind, Kind::kAccept);
  EXPECT_FALSE(mouse_->Bus().Present());
  // The mouse left the bus as soon as it accepted the request. Only virtual time passes here,
  // enough for the model to come back as the bootloader.
  clock_.Sleep(Milliseconds{1200});
  EXPECT_EQ(handler_->Begin(GetDescriptor(1)).data,
            ReportDescriptor(sim::MouseInterface::kUpdate, sim::MouseMode::kApplication));
  const sim::BusState bootloader = mouse_->Bus();
  EXPECT_TRUE(bootloader.Present());
  EXPECT_EQ(bootloader.mode, sim::MouseMode::kBootloader);
  EXPECT_EQ(bootloader.productId, 0x1981);
  EXPECT_EQ(bootloader.version, 0x0100);
  // The generation tells one enumeration from the next, and the handler's binding depends on it.
  EXPECT_NE(bootloader.generation, application.generation);
  Rebind();
  EXPECT_EQ(handler_->Begin(GetDescriptor(0)).data,
            ReportDescriptor(sim::MouseInterface::kUpdate, sim::MouseMode::kBootloader));
  // The bootloader face has a single interface, so the number that answered a moment ago now
  // stalls.
  EXPECT_EQ(handler_->Begin(GetDescriptor(1)).kind, Kind::kStall);
}

// Off the bus, the handler answers nothing.
TEST_F(GadgetRequests, BoundToNoEnumerationItStallsEverything) {
  Make(Mouse());
  // A default BusState stands for no enumeration. The model itself is still on the bus, so the
  // stalls come from the binding alone.
  handler_->Bound(sim::BusState{});
  EXPECT_EQ(handler_->Begin(GetDescriptor(0)).kind, Kind::kStall);
  EXPECT_EQ(handler_->Begin(GetReport(0xA0, 1, report::kBootloaderReportLength)).kind, Kind::kStall);
  // Begin is called directly because Send expects every SETUP to be followed by a data stage, and
  // this one is refused before it.
  EXPECT_EQ(handler_->Begin(SetReport(0xA0, 1, report::kBootloaderReportLength)).kind, Kind::kStall);
}

TEST_F(GadgetRequests, ReportDescriptorsPerInterfaceAndMode) {
  Make(Mouse());
  EXPECT_EQ(handler_->Begin(GetDescriptor(0)).data,
            ReportDescriptor(sim::MouseInterface::kPointer, sim::MouseMode::kApplication));
  EXPECT_EQ(handler_->Begin(GetDescriptor(1)).data,
            ReportDescriptor(sim::MouseInterface::kUpdate, sim::MouseMode::kApplication));
  EXPECT_EQ(handler_->Begin(GetDescriptor(2)).kind, Kind::kStall);
  // A fresh mouse that starts in the bootloader: the update interface moves from 1 to 0 and the
  // pointer is gone.
  Make(Mouse(sim::MouseMode::kBootloader));
  EXPECT_EQ(handler_->Begin(GetDescriptor(0)).data,
            ReportDescriptor(sim::MouseInterface::kUpdate, sim::MouseMode::kBootloader));
  EXPECT_EQ(handler_->Begin(GetDescriptor(1)).kind, Kind::kStall);
}

// One SETUP packet and the plan Begin must return for it. Despite the name, some rows are requests
// the handler accepts.
struct UnknownRequest {
  // Used as the suffix of the test's name, so it may hold only letters, digits and underscores.
  const char* name;
  SetupPacket setup;
  Kind kind;
};

// GoogleTest finds this by argument-dependent lookup and prints the name instead of the raw bytes
// of the struct.
void PrintTo(const UnknownRequest& request, std::ostream* out) { *out << request.name; }

// The fixture already derives from Test, so the parameter comes in through WithParamInterface;
// TestWithParam would bring in a second Test base.
class GadgetRequestTable : public GadgetRequests, public ::testing::WithParamInterface<UnknownRequest> {};

TEST_P(GadgetRequestTable, AnswersWhatItKnowsAndStallsTheRest) {
  Make(Mouse());
  EXPECT_EQ(handler_->Begin(GetParam().setup).kind, GetParam().kind);
}

// Several rows differ from a request that works in one respect only. 0x01A0 and 0x02A0 name report
// 0xA0 as input and output where 0x03A0 would be the feature report; FeatureOnThePointer has the
// right report on interface 0 instead of 1; DeviceRecipient asks for a report descriptor from the
// device and not from an interface. SetIdle and SetProtocol carry no data, so they are accepted at
// once without a receive stage.
INSTANTIATE_TEST_SUITE_P(
    Requests, GadgetRequestTable,
    ::testing::Values(UnknownRequest{"SetIdle", {kClassOut, 0x0A, 0, 0, 0}, Kind::kAccept},
                      UnknownRequest{"SetProtocol", {kClassOut, 0x0B, 0, 0, 0}, Kind::kAccept},
                      UnknownRequest{"GetIdle", {kClassIn, 0x02, 0, 0, 1}, Kind::kStall},
                      UnknownRequest{"InputReport", {kClassIn, 0x01, 0x01A0, 1, 1041}, Kind::kStall},
                      UnknownRequest{"OutputReport", {kClassOut, 0x09, 0x02A0, 1, 1041}, Kind::kStall},
                      UnknownRequest{"FeatureOnThePointer", {kClassIn, 0x01, 0x03A0, 0, 1041}, Kind::kStall},
                      UnknownRequest{"DeviceRecipient", {0x80, 0x06, 0x2200, 0, 64}, Kind::kStall},
                      UnknownRequest{"VendorRequest", {0xC1, 0x01, 0, 1, 4}, Kind::kStall}),
    [](const auto& info) { return std::string(info.param.name); });

// Every SET_REPORT and GET_REPORT of a feature report is counted, answered or
// not; what the host asks while it probes is not.
TEST_F(GadgetRequests, CountsTheFeatureRequestsThatReachedIt) {
  Make(Mouse(sim::MouseMode::kBootloader));
  // A descriptor read and a SetIdle, the kind of request a host sends while probing, must leave
  // the counter at 0.
  handler_->Begin(GetDescriptor(0));
  handler_->Begin({kClassOut, 0x0A, 0, 0, 0});
  EXPECT_EQ(handler_->FeatureRequests(), 0);
  const std::vector<std::uint8_t> probe(report::kDataLength, 1);
  Send(MakeEchoRequest(BlockData(probe.data(), probe.size())), 0);
  handler_->Begin(GetReport(0xA0, 0, report::kBootloaderReportLength));
  handler_->Begin(GetReport(0xA1, 0, report::kPostUpdateReportLength));  // not declared in this face: stalled
  // The echo counts once although Send makes two calls, the read of 0xA0 once and the stalled read
  // of 0xA1 once: 1 + 1 + 1 = 3.
  EXPECT_EQ(handler_->FeatureRequests(), 3);
}

TEST_F(GadgetRequests, RestartingRequestHoldsTheBusUntilItsAnswerIsRead) {
  Make(Mouse());
  EXPECT_FALSE(handler_->HoldsBus());
  EXPECT_EQ(Send(MakeEnterBootloaderRequest(build::kBootloaderGuard), 1).kind, Kind::kAccept);
  // The model has already left the bus at this point. The hold keeps the old enumeration on the
  // wire so that the host can still fetch the answer to its request.
  EXPECT_TRUE(handler_->HoldsBus());
  const Plan reply = handler_->Begin(GetReport(0xA0, 1, report::kBootloaderReportLength));
  // Asserted, as is the size, because the lines after it index into the data, which would be out
  // of bounds for a plan without any.
  ASSERT_EQ(reply.kind, Kind::kSend);
  ASSERT_EQ(reply.data.size(), report::kBootloaderReportLength);
  EXPECT_EQ(reply.data[report::kStatusOffset], report::kStatusDone);
  // Until the answer is on the wire.
  EXPECT_TRUE(handler_->HoldsBus());
  // Begin only hands the answer over. The hold ends when the gadget reports it sent; letting go
  // earlier could cut the host off in the middle of the read.
  handler_->Finished();
  EXPECT_FALSE(handler_->HoldsBus());
}

TEST_F(GadgetRequests, BusyAnswerToARestartingRequestKeepsHoldingTheBus) {
  sim::ModelSettings settings = Mouse();
  // The first answer to the enter-bootloader command reports busy; the fault is then used up and
  // the following read reports done.
  settings.faults.push_back(
      {report::kCommandEnterBootloader, sim::Fault::Action::kStatus, 1, 1, error::kGenFailure, report::kStatusBusy, {}});
  Make(settings);
  Send(MakeEnterBootloaderRequest(build::kBootloaderGuard), 1);
  const Plan busy = handler_->Begin(GetReport(0xA0, 1, report::kBootloaderReportLength));
  ASSERT_EQ(busy.kind, Kind::kSend);
  EXPECT_EQ(busy.data[report::kStatusOffset], report::kStatusBusy);
  // The same call that released the bus after a done answer must not do so after a busy one,
  // because the host will read again.
  handler_->Finished();
  EXPECT_TRUE(handler_->HoldsBus());
  EXPECT_EQ(handler_->Begin(GetReport(0xA0, 1, report::kBootloaderReportLength)).data[report::kStatusOffset],
            report::kStatusDone);
  handler_->Finished();
  EXPECT_FALSE(handler_->HoldsBus());
}

TEST_F(GadgetRequests, EchoGoesThroughTheModel) {
  Make(Mouse(sim::MouseMode::kBootloader));
  std::vector<std::uint8_t> probe(report::kDataLength);
  // Multiples of 7 taken modulo 256 repeat only after 256 bytes (index 37 gives 259, stored as 3),
  // so an echo that is shifted or cut would not match.
  for (std::size_t i = 0; i < probe.size(); ++i) probe[i] = static_cast<std::uint8_t>(i * 7);
  const BootloaderReport request = MakeEchoRequest(BlockData(probe.data(), probe.size()));
  EXPECT_EQ(Send(request, 0).kind, Kind::kAccept);
  // An echo restarts nothing, so there is no answer the bus would have to be held for.
  EXPECT_FALSE(handler_->HoldsBus());
  const Plan reply = handler_->Begin(GetReport(0xA0, 0, report::kBootloaderReportLength));
  ASSERT_EQ(reply.kind, Kind::kSend);
  EXPECT_TRUE(std::equal(probe.begin(), probe.end(), reply.data.begin() + report::kDataOffset));
}

// Windows reads a feature report into a buffer as long as the collection's
// longest (1041 bytes here), and the request asks for that much; a real mouse
// answers 0xA1 with its 64 bytes, a short answer the host takes.
TEST_F(GadgetRequests, ReadAskingForMoreThanTheReportGetsTheWholeReport) {
  Make(Mouse());
  const PostUpdateReport request = MakePostUpdateRequest();
  EXPECT_EQ(Send(request, 1).kind, Kind::kAccept);
  // The length passed is that of the 0xA0 report, while the report asked for is the shorter 0xA1.
  const Plan reply = handler_->Begin(GetReport(0xA1, 1, report::kBootloaderReportLength));
  ASSERT_EQ(reply.kind, Kind::kSend);
  ASSERT_EQ(reply.data.size(), report::kPostUpdateReportLength);
  EXPECT_EQ(reply.data[0], 0xA1);
  EXPECT_EQ(reply.data[report::kStatusOffset], report::kStatusDone);
  // The command ran once, on the send; reading its answer does not run it again.
  EXPECT_EQ(mouse_->PostUpdateCommands(), 1);
}

TEST_F(GadgetRequests, ReadAskingForLessThanTheReportIsStalled) {
  Make(Mouse());
  Send(MakePostUpdateRequest(), 1);
  // One byte short is enough for a stall: the handler does not cut a report down to fit the host's
  // buffer.
  EXPECT_EQ(handler_->Begin(GetReport(0xA1, 1, report::kPostUpdateReportLength - 1)).kind, Kind::kStall);
}

TEST_F(GadgetRequests, RefusedReadIsStalled) {
  sim::ModelSettings settings = Mouse(sim::MouseMode::kBootloader);
  // The fault strikes the read and not the send, so the echo is carried out and its reply exists
  // before the read is refused.
  settings.faults.push_back({report::kCommandEcho, sim::Fault::Action::kFailRead, 1, 1, error::kGenFailure, 0, {}});
  Make(settings);
  const std::vector<std::uint8_t> probe(report::kDataLength, 1);
  Send(MakeEchoRequest(BlockData(probe.data(), probe.size())), 0);
  EXPECT_EQ(handler_->Begin(GetReport(0xA0, 0, report::kBootloaderReportLength)).kind, Kind::kStall);
  // The reply is still there for the next read.
  EXPECT_EQ(handler_->Begin(GetReport(0xA0, 0, report::kBootloaderReportLength)).kind, Kind::kSend);
}

// The data stage of a SET_REPORT completes before the model sees the bytes: a
// refused send shows on the wire as a stall of the next read of that report.
TEST_F(GadgetRequests, RefusedSendStallsTheNextReadOfItsReport) {
  sim::ModelSettings settings = Mouse(sim::MouseMode::kBootloader);
  settings.faults.push_back({report::kCommandEcho, sim::Fault::Action::kFailSend, 1, 1, error::kGenFailure, 0, {}});
  Make(settings);
  const std::vector<std::uint8_t> probe(report::kDataLength, 1);
  const BootloaderReport request = MakeEchoRequest(BlockData(probe.data(), probe.size()));
  // Accepted although the model refused it. The test can see the refusal only through the read
  // that follows.
  EXPECT_EQ(Send(request, 0).kind, Kind::kAccept);
  EXPECT_EQ(handler_->Begin(GetReport(0xA0, 0, report::kBootloaderReportLength)).kind, Kind::kStall);
  // That one stall used up both the fault and the pending refusal, so the identical request now
  // goes through and its reply can be read.
  EXPECT_EQ(Send(request, 0).kind, Kind::kAccept);
  const Plan reply = handler_->Begin(GetReport(0xA0, 0, report::kBootloaderReportLength));
  ASSERT_EQ(reply.kind, Kind::kSend);
  EXPECT_EQ(reply.data[report::kStatusOffset], report::kStatusDone);
}

TEST_F(GadgetRequests, SilentReadIsLeftUnansweredAndTheReplyWaits) {
  sim::ModelSettings settings = Mouse(sim::MouseMode::kBootloader);
  settings.faults.push_back({report::kCommandEcho, sim::Fault::Action::kSilent, 1, 1, error::kGenFailure, 0, {}});
  Make(settings);
  const std::vector<std::uint8_t> probe(report::kDataLength, 1);
  Send(MakeEchoRequest(BlockData(probe.data(), probe.size())), 0);
  // Silence is a plan of its own, distinct from a stall: a stall is an answer the host sees at
  // once, silence gives it nothing.
  EXPECT_EQ(handler_->Begin(GetReport(0xA0, 0, report::kBootloaderReportLength)).kind, Kind::kSilence);
  const Plan again = handler_->Begin(GetReport(0xA0, 0, report::kBootloaderReportLength));
  ASSERT_EQ(again.kind, Kind::kSend);
  EXPECT_EQ(again.data[report::kStatusOffset], report::kStatusDone);
}

TEST_F(GadgetRequests, MouseVanishingOnASendLeavesTheBus) {
  sim::ModelSettings settings = Mouse(sim::MouseMode::kBootloader);
  settings.faults.push_back({report::kCommandEcho, sim::Fault::Action::kVanish, 1, 1, error::kGenFailure, 0, Milliseconds{500}});
  Make(settings);
  const std::vector<std::uint8_t> probe(report::kDataLength, 1);
  // The plan comes from Received, after the data stage was taken, and tells the gadget to leave
  // the bus. No reply is due, so the bus is not held.
  EXPECT_EQ(Send(MakeEchoRequest(BlockData(probe.data(), probe.size())), 0).kind, Kind::kLeave);
  EXPECT_FALSE(handler_->HoldsBus());
  EXPECT_FALSE(mouse_->Bus().Present());
  // Matches the 500 ms given in the fault, after which the mouse is present again.
  clock_.Sleep(Milliseconds{500});
  EXPECT_TRUE(mouse_->Bus().Present());
}

TEST_F(GadgetRequests, RequestsOnAnEnumerationThatEndedFindNoMouse) {
  Make(Mouse(sim::MouseMode::kBootloader));
  mouse_->Replug();  // the handler is still bound to the enumeration before
  const std::vector<std::uint8_t> probe(report::kDataLength, 1);
  // Begin still asks for the data, which Send checks; only when the bytes are passed to the model
  // does the ended enumeration show, as a leave.
  EXPECT_EQ(Send(MakeEchoRequest(BlockData(probe.data(), probe.size())), 0).kind, Kind::kLeave);
}

// The firmware checks what the control request and its data say: a request
// whose wValue names another report than its data's byte 0, a trailer that is
// not zero or an echo without its flag is answered on the wire with the
// refused status (not stalled: the mouse answers it), and does nothing.
struct BrokenOnTheWire {
  const char* name;
  // Also decides which interface the request goes to: 1 for the application, 0 for the bootloader.
  sim::MouseMode start;
  // The report named in the SETUP. The answer is read back under this ID, even when byte 0 of the
  // data says otherwise.
  std::uint8_t wValueReport;
  std::vector<std::uint8_t> data;
};

void PrintTo(const BrokenOnTheWire& c, std::ostream* out) { *out << c.name; }

// Copies a valid report and changes one byte. The result is a vector so that reports of different
// lengths fit the same table, and at() throws if the offset lies outside the report.
template <typename Report>
std::vector<std::uint8_t> With(const Report& report, std::size_t at, std::uint8_t value) {
  std::vector<std::uint8_t> bytes(report.begin(), report.end());
  bytes.at(at) = value;
  return bytes;
}

// Values run from 1 to 251 and are never 0, so echoed data cannot be mistaken for the zeros of a
// refused reply.
std::vector<std::uint8_t> Probe() {
  std::vector<std::uint8_t> probe(report::kDataLength);
  for (std::size_t i = 0; i < probe.size(); ++i) probe[i] = static_cast<std::uint8_t>(i % 251 + 1);
  return probe;
}

// The bytes are static, so they stay alive after the function returns, whatever the report was
// built from.
BootloaderReport ProbeEcho() {
  static const std::vector<std::uint8_t> probe = Probe();
  return MakeEchoRequest(BlockData(probe.data(), probe.size()));
}

class GadgetBrokenRequests : public GadgetRequests, public ::testing::WithParamInterface<BrokenOnTheWire> {};

TEST_P(GadgetBrokenRequests, AreAnsweredWithTheRefusedStatus) {
  const BrokenOnTheWire& c = GetParam();
  Make(Mouse(c.start));
  const std::uint16_t interface = c.start == sim::MouseMode::kApplication ? 1 : 0;
  // Taken before the request, to show at the end that even a refused enter-bootloader request left
  // the mouse on the same enumeration.
  const int generation = mouse_->Bus().generation;
  EXPECT_EQ(SendAs(c.wValueReport, c.data, interface).kind, Kind::kAccept);
  EXPECT_FALSE(handler_->HoldsBus()) << "a refused request restarts nothing";
  const Plan reply = handler_->Begin(GetReport(c.wValueReport, interface, static_cast<std::uint16_t>(c.data.size())));
  ASSERT_EQ(reply.kind, Kind::kSend);
  // A refused reply has the length of the request and is zero except for the report ID and the
  // status; in particular, an echo's data does not come back.
  std::vector<std::uint8_t> refused(c.data.size(), 0);
  refused[report::kReportIdOffset] = c.wValueReport;
  refused[report::kStatusOffset] = sim::kStatusRefused;
  EXPECT_EQ(reply.data, refused);
  EXPECT_EQ(mouse_->Bus().generation, generation);
  EXPECT_EQ(mouse_->PostUpdateCommands(), 0);
}

// Each row starts from a valid request and spoils a single byte, so the refusal can only be due to
// that byte. Enter-bootloader and post-update run in the application, the echoes in the
// bootloader.
INSTANTIATE_TEST_SUITE_P(
    Refusals, GadgetBrokenRequests,
    ::testing::Values(
        BrokenOnTheWire{"EchoForA0CarryingA1", sim::MouseMode::kBootloader, 0xA0,
                        With(ProbeEcho(), report::kReportIdOffset, 0xA1)},
        BrokenOnTheWire{"EchoWithoutItsFlag", sim::MouseMode::kBootloader, 0xA0,
                        With(ProbeEcho(), report::kEchoFlagOffset, 0)},
        BrokenOnTheWire{"EchoWithATrailer", sim::MouseMode::kBootloader, 0xA0,
                        With(ProbeEcho(), report::kTrailerOffset, 1)},
        BrokenOnTheWire{"EnterBootloaderWithATrailer", sim::MouseMode::kApplication, 0xA0,
                        With(MakeEnterBootloaderRequest(build::kBootloaderGuard), report::kTrailerOffset, 1)},
        BrokenOnTheWire{"EnterBootloaderForA0CarryingA2", sim::MouseMode::kApplication, 0xA0,
                        With(MakeEnterBootloaderRequest(build::kBootloaderGuard), report::kReportIdOffset, 0xA2)},
        BrokenOnTheWire{"PostUpdateForA1CarryingA0", sim::MouseMode::kApplication, 0xA1,
                        With(MakePostUpdateRequest(), report::kReportIdOffset, 0xA0)}),
    [](const auto& info) { return std::string(info.param.name); });

// A short_reply fault: the data stage of the GET_REPORT carries fewer bytes
// than the report, the first ones of the reply.
TEST_F(GadgetRequests, AShortReplyEndsTheDataStageEarly) {
  sim::ModelSettings settings = Mouse(sim::MouseMode::kBootloader);
  sim::Fault cut{report::kCommandEcho, sim::Fault::Action::kShortReply, 1, 1, error::kGenFailure, 0, {}};
  // Long enough to include the status and the first data bytes, far short of the 1041 bytes asked
  // for.
  cut.replyLength = 20;
  settings.faults.push_back(cut);
  Make(settings);
  const BootloaderReport request = ProbeEcho();
  Send(request, 0);
  const Plan shortReply = handler_->Begin(GetReport(0xA0, 0, report::kBootloaderReportLength));
  ASSERT_EQ(shortReply.kind, Kind::kSend);
  // Asserted because the comparison below reads up to byte 20 of the reply.
  ASSERT_EQ(shortReply.data.size(), 20u);
  EXPECT_EQ(shortReply.data[report::kStatusOffset], report::kStatusDone);
  EXPECT_TRUE(std::equal(request.begin() + report::kDataOffset, request.begin() + 20,
                         shortReply.data.begin() + report::kDataOffset));
  // The fault covers one read only, and the reply it cut short is still held in full.
  EXPECT_EQ(handler_->Begin(GetReport(0xA0, 0, report::kBootloaderReportLength)).data.size(),
            report::kBootloaderReportLength) << "the next read is whole";
}

// With a log, each exchange with the model is one line: the request and its
// outcome, a reply by its status.
TEST_F(GadgetRequests, LogsEachExchangeWithTheModel) {
  sim::ModelSettings settings = Mouse(sim::MouseMode::kBootloader);
  // The two faults hit different commands, so the block request is refused on sending and the echo
  // goes unanswered on its first read.
  settings.faults.push_back({report::kCommandBlock, sim::Fault::Action::kFailSend, 1, 1, error::kGenFailure, 0, {}});
  settings.faults.push_back({report::kCommandEcho, sim::Fault::Action::kSilent, 1, 1, error::kGenFailure, 0, {}});
  // Built by hand because Make gives the handler no log; the binding is still needed before the
  // first request.
  mouse_ = std::make_unique<sim::MouseModel>(clock_, std::move(settings));
  std::vector<std::string> lines;
  handler_ = std::make_unique<RequestHandler>(*mouse_, [&lines](const std::string& line) { lines.push_back(line); });
  Rebind();

  const std::vector<std::uint8_t> data(report::kDataLength, 7);
  const BlockData block(data.data(), data.size());
  // The log prints the block number in decimal: 0x0134 is 256 + 52 = 308.
  Send(MakeBlockRequest(0x0134, block), 0);
  Send(MakeEchoRequest(block), 0);
  // The refused block request left a stall pending for report 0xA0, but the echo accepted since
  // then cleared it, so this read reaches the model and meets the silent fault.
  handler_->Begin(GetReport(0xA0, 0, report::kBootloaderReportLength));
  handler_->Begin(GetReport(0xA0, 0, report::kBootloaderReportLength));
  // Logged as done because the model took the request and will answer it with the refused status;
  // the reason follows on the same line.
  SendAs(0xA0, With(MakeEchoRequest(block), report::kEchoFlagOffset, 0), 0);
  mouse_->Replug();
  Send(MakeEchoRequest(block), 0);
  // Four sends and two reads give six lines, in the order they were made.
  EXPECT_THAT(lines, ::testing::ElementsAre("model: set report 0xA0 command 0x06 block 308: refused",
                                            "model: set report 0xA0 command 0x01: done",
                                            "model: get report 0xA0: no answer",
                                            "model: get report 0xA0: status 1",
                                            "model: set report 0xA0 command 0x01: done, malformed: echo without its flag",
                                            "model: set report 0xA0 command 0x01: gone"));
}

// A decoy of ours gives the host what it needs to probe it, then stalls
// every feature report: the updater's requests reach it and none is answered.
TEST(GadgetDecoyRequests, AnswersTheProbeAndStallsEveryFeatureReport) {
  const std::vector<HidUsage> collections = {{report::kUpdateUsagePage, report::kUpdateUsage}};
  // The decoy is built from a descriptor alone; with no mouse or binding behind it, it answers
  // from the start.
  DecoyRequests decoy(DecoyReportDescriptor(collections));
  const Plan descriptor = decoy.Begin(GetDescriptor(0));
  EXPECT_EQ(descriptor.kind, Kind::kSend);
  EXPECT_EQ(descriptor.data, DecoyReportDescriptor(collections));
  EXPECT_EQ(decoy.Begin({kClassOut, 0x0A, 0, 0, 0}).kind, Kind::kAccept);
  EXPECT_EQ(decoy.Begin(GetDescriptor(1)).kind, Kind::kStall);
  EXPECT_EQ(decoy.FeatureRequests(), 0);

  const auto enter = MakeEnterBootloaderRequest(build::kBootloaderGuard);
  // Refused at the SETUP, so no data stage follows and Received is never called.
  EXPECT_EQ(decoy.Begin(SetReport(enter[0], 0, static_cast<std::uint16_t>(enter.size()))).kind, Kind::kStall);
  EXPECT_EQ(decoy.Begin(GetReport(0xA1, 0, report::kPostUpdateReportLength)).kind, Kind::kStall);
  EXPECT_EQ(decoy.Begin(GetReport(0xA0, 0, report::kBootloaderReportLength)).kind, Kind::kStall);
  // One write and two reads, counted although each was stalled.
  EXPECT_EQ(decoy.FeatureRequests(), 3);
}

}  // namespace
}  // namespace quelvar::gadget
