// Both faces agree, on every scenario: the in-memory face (quelvar-flash
// --simulate FILE --virtual-time --trace, run here on the host) and the
// kernel test bed, where quelvar-gadget-mouse presents the same file on
// dummy_hcd, every device of it on the bus, and the real quelvar-flash --trace
// runs on the real hidraw stack (bed_scenarios.h lists the files, run-bed.sh
// writes their cases). For each file the two runs end with the same exit
// status and the same last status line, show the same version before the
// update, and send the same requests (command, block number) in the same
// order, as both traces show them.
//
// The real stack may differ only where it must, each difference a rule below
// (Allowances), narrow and named; a test that needed one says so in its
// output. A scenario the gadget cannot present is named in
// InMemoryOnlyScenarios() with the reason, and there the gadget must refuse
// it, loudly.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <variant>
#include <vector>

#include "build_settings.h"
#include "device/error_codes.h"
#include "sim/scenario.h"
#include "tests/kernel/bed_scenarios.h"
#include "tests/kernel/guest_report.h"
#include "tests/support/bed_report.h"
#include "tests/support/program_run.h"

namespace quelvar::test {
namespace {

namespace fs = std::filesystem;

const fs::path kResults = QUELVAR_BED_RESULTS;

// One exchange of a trace: "set   A0 block (0x06) 52  ok" and the like.
struct Exchange {
  bool set = false;
  std::string command;  // "block (0x06)"
  std::optional<int> block;
  std::string result;  // "ok", "status 1", "error 31"

  std::string Request() const { return command + (block ? " " + std::to_string(*block) : ""); }
  std::optional<int> Error() const {
    if (!result.starts_with("error ")) return std::nullopt;
    return std::stoi(result.substr(6));
  }
};

// The requests sent (command, block number), in order.
std::vector<std::string> RequestsOf(const std::vector<Exchange>& exchanges) {
  std::vector<std::string> requests;
  for (const Exchange& e : exchanges) {
    if (e.set) requests.push_back(e.Request());
  }
  return requests;
}

// How one face's run ended, and what it sent.
struct FaceRun {
  int exitStatus = -1;
  std::vector<std::string> output;
  std::vector<Exchange> exchanges;

  std::string Status() const { return GuestRun::StatusOf(output); }
  // The "current version" lines: the version before, as the updater read it.
  std::vector<std::string> VersionLines() const {
    std::vector<std::string> lines;
    for (const std::string& line : output) {
      if (line.starts_with("Mouse firmware current version ")) lines.push_back(line);
    }
    return lines;
  }
  std::vector<std::string> Requests() const { return RequestsOf(exchanges); }
};

FaceRun FromOutput(int exitStatus, const std::vector<std::string>& lines) {
  FaceRun run{exitStatus, lines, {}};
  static const std::regex traced(R"(\s*\d+\.\d+ s  #\d+\s+(set|get)\s+[0-9A-F]{2} (\S+ \(0x[0-9A-F]{2}\))( \d+)?  (.*))");
  for (const std::string& line : lines) {
    std::smatch m;
    if (!std::regex_match(line, m, traced)) continue;
    Exchange e{m[1].str() == "set", m[2].str(), std::nullopt, m[4].str()};
    if (m[3].matched) e.block = std::stoi(m[3].str());
    run.exchanges.push_back(e);
  }
  return run;
}

std::string Joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += "  " + line + "\n";
  return text;
}

// --- Allowances: what the real stack may do differently --------------------
//
// Each rule looks at both runs and takes out of the guest's exchanges what the
// bus explains (never anything of the in-memory face's), saying how many it
// took; then the requests must be equal.

// A failed read is a stall on the bus. The gadget stalls a read the model
// fails (fail_read, whatever error the scenario names: a stall is all a USB
// device can say), and the host reads EPIPE, gen_failure (31), which is not
// transient: the flow sends the request again. In memory the read fails with
// the scenario's error, and where that one is transient (not_ready, crc ...)
// the device link only reads again. So the guest may send a request R once
// more right after a stalled read of R, as often as the in-memory face read R
// again, without sending it, after a transient failed read of R. A resend
// after a stall where memory resent too (fail_send, gen_failure) is no extra.
int StalledReadSentAgain(const FaceRun& memory, std::vector<Exchange>& guest) {
  std::map<std::string, int> readAgain;
  for (std::size_t i = 0; i + 1 < memory.exchanges.size(); ++i) {
    const Exchange& failed = memory.exchanges[i];
    const Exchange& next = memory.exchanges[i + 1];
    if (!failed.set && failed.Error() && IsTransient(static_cast<ErrorCode>(*failed.Error())) && !next.set &&
        next.Request() == failed.Request()) {
      ++readAgain[failed.Request()];
    }
  }
  int taken = 0;
  for (std::size_t i = 2; i < guest.size(); ++i) {
    const Exchange& sent = guest[i - 2];
    const Exchange& stalled = guest[i - 1];
    const Exchange& again = guest[i];
    if (again.set && sent.set && sent.Request() == again.Request() && !stalled.set &&
        stalled.Request() == again.Request() && stalled.Error() == error::kGenFailure &&
        readAgain[again.Request()] > 0) {
      --readAgain[again.Request()];
      guest.erase(guest.begin() + static_cast<std::ptrdiff_t>(i));
      ++taken;
      --i;
    }
  }
  return taken;
}

// A request sent again after a stall may find the mouse gone. Where the
// request whose read stalled was one the model had taken (enter-bootloader:
// the mouse restarts), the request sent again reaches a mouse that is leaving
// the bus, and the flow's further tries of it fail to send on the node that
// left (gen_failure: ENODEV, ESHUTDOWN). In memory the link read the reply
// again and never sent it twice. So: failed sends of R in the guest, right
// after a stalled read of R or another such failed send, where the in-memory
// face never failed to send R.
int SendsToAMouseThatLeft(const FaceRun& memory, std::vector<Exchange>& guest) {
  auto failedSendOf = [](const Exchange& e, const std::string& request) {
    return e.set && e.Request() == request && e.Error().has_value();
  };
  int taken = 0;
  for (std::size_t i = 1; i < guest.size(); ++i) {
    const Exchange& before = guest[i - 1];
    const Exchange& failed = guest[i];
    const bool afterStall = !before.set && before.Error() == error::kGenFailure && before.Request() == failed.Request();
    if (!afterStall || !failedSendOf(failed, failed.Request())) continue;
    const std::string request = failed.Request();
    if (std::any_of(memory.exchanges.begin(), memory.exchanges.end(),
                    [&](const Exchange& e) { return failedSendOf(e, request); })) {
      continue;
    }
    std::size_t end = i;
    while (end < guest.size() && failedSendOf(guest[end], request)) ++end;
    taken += static_cast<int>(end - i);
    guest.erase(guest.begin() + static_cast<std::ptrdiff_t>(i), guest.begin() + static_cast<std::ptrdiff_t>(end));
  }
  return taken;
}

struct Allowance {
  const char* name;
  int (*apply)(const FaceRun& memory, std::vector<Exchange>& guest);
};

// In this order: the failed sends go first, so that what is left after a stall is the request sent again.
const std::vector<Allowance> kAllowances = {
    {"a request sent again after a stall may find the mouse gone", SendsToAMouseThatLeft},
    {"a failed read is a stall on the bus, and a stalled request is sent again", StalledReadSentAgain},
};

class ScenarioAgreement : public BedCaseTest, public ::testing::WithParamInterface<BedScenario> {
 protected:
  ScenarioAgreement() : BedCaseTest(kResults, "kernel.bed") {}

  void SetUp() override {
    BedCaseTest::SetUp();
    if (IsSkipped()) return;
    // The scenarios the guest ran (run-bed.sh): QUELVAR_BED_SCENARIOS may leave some out, or all.
    const std::optional<std::string> ran = ReadFile(kResults / "scenario-cases");
    if (!ran) return;
    const std::vector<std::string> names = Lines(*ran);
    if (std::find(names.begin(), names.end(), GetParam().caseName) == names.end()) {
      GTEST_SKIP() << "QUELVAR_BED_SCENARIOS left " << GetParam().caseName << " out of the guest's cases";
    }
  }
};

TEST_P(ScenarioAgreement, BothFacesEndAlikeAndSendTheSameRequests) {
  const BedScenario& param = GetParam();
  const sim::ScenarioResult loaded =
      sim::LoadScenarioFile(param.file.string(), build::kVendorId, build::kBootloaderGuard);
  ASSERT_TRUE(std::holds_alternative<sim::Scenario>(loaded)) << std::get<sim::ScenarioError>(loaded).message;
  const sim::Scenario& scenario = std::get<sim::Scenario>(loaded);

  const std::optional<std::string> text = LoadReport(param.caseName);
  if (!text) return;
  const CaseReport guestCase = ParseCaseReport(*text);

  if (const std::optional<InMemoryOnly> only = InMemoryOnlyScenario(param.caseName)) {
    std::cout << param.caseName << " is in-memory only: " << only->reason << "\n";
    EXPECT_EQ(guestCase.gadgetExit, 1);
    EXPECT_TRUE(guestCase.GadgetSays(only->refusal)) << "the gadget's refusal should say: " << only->refusal;
    return;
  }

  // The gadget showed the whole machine the file describes, and nothing went wrong on its side.
  EXPECT_EQ(guestCase.gadgetExit, 0) << "the gadget did not present " << param.file.filename();
  EXPECT_FALSE(guestCase.GadgetSays("stays in memory"));
  ASSERT_EQ(guestCase.runs.size(), 1u);
  std::vector<std::string> expectedCommand = {"quelvar-flash", "--trace"};
  for (const std::string& arg : FirstMouseChoice(scenario, true)) expectedCommand.push_back(arg);
  std::string command;
  for (const std::string& arg : expectedCommand) command += (command.empty() ? "" : " ") + arg;
  EXPECT_EQ(guestCase.runs[0].command, command);
  const FaceRun guest = FromOutput(guestCase.runs[0].exitStatus, guestCase.runs[0].output);

  std::vector<std::string> args = {"--simulate", param.file.string(), "--virtual-time", "--trace"};
  for (const std::string& arg : FirstMouseChoice(scenario, false)) args.push_back(arg);
  const ProgramRun memoryRun = RunProgram(QUELVAR_FLASH_PROGRAM, args);
  ASSERT_EQ(memoryRun.err, "");
  std::vector<std::string> memoryLines = Lines(memoryRun.out);
  // The in-memory face names its machine first; the bed's does not.
  if (!memoryLines.empty() && memoryLines.front().starts_with("Simulated mouse on virtual time: ")) {
    memoryLines.erase(memoryLines.begin());
  }
  const FaceRun memory = FromOutput(memoryRun.exitCode, memoryLines);
  ASSERT_FALSE(memory.Requests().empty() && memory.Status().empty()) << memoryRun.out;

  EXPECT_EQ(guest.exitStatus, memory.exitStatus);
  EXPECT_EQ(guest.Status(), memory.Status());
  // The version before: from bcdDevice in sysfs on the bus, from the model in
  // memory (a version that is not binary-coded decimal included).
  EXPECT_EQ(guest.VersionLines(), memory.VersionLines());
  if (scenario.expectedStatus) {
    EXPECT_EQ(guest.Status(), *scenario.expectedStatus);
  }

  std::vector<Exchange> guestExchanges = guest.exchanges;
  for (const Allowance& allowance : kAllowances) {
    if (const int explained = allowance.apply(memory, guestExchanges); explained > 0) {
      std::cout << param.caseName << ": " << allowance.name << " explains " << explained << " request(s)\n";
    }
  }
  const std::vector<std::string> guestRequests = RequestsOf(guestExchanges);
  const std::vector<std::string> memoryRequests = memory.Requests();
  const auto [atGuest, atMemory] = std::mismatch(guestRequests.begin(), guestRequests.end(), memoryRequests.begin(),
                                                 memoryRequests.end());
  EXPECT_EQ(guestRequests, memoryRequests)
      << "the first difference: request " << (atGuest - guestRequests.begin()) + 1 << ", on the bus "
      << (atGuest == guestRequests.end() ? "(none)" : *atGuest) << ", in memory "
      << (atMemory == memoryRequests.end() ? "(none)" : *atMemory) << "\nin memory:\n"
                                           << Joined(memoryLines) << "on the bus:\n"
                                           << Joined(guest.output);
}

INSTANTIATE_TEST_SUITE_P(Files, ScenarioAgreement, ::testing::ValuesIn(BedScenarios(QUELVAR_SOURCE_DIR)),
                         [](const ::testing::TestParamInfo<BedScenario>& info) {
                           std::string name = info.param.caseName;
                           std::replace(name.begin(), name.end(), '-', '_');
                           return name;
                         });

// A new example that the gadget cannot present names itself here, or fails
// above: the table holds only files that exist.
TEST(ScenarioAgreementTable, NamesOnlyScenariosThatExist) {
  const std::vector<BedScenario> scenarios = BedScenarios(QUELVAR_SOURCE_DIR);
  ASSERT_FALSE(scenarios.empty());
  for (const InMemoryOnly& only : InMemoryOnlyScenarios()) {
    EXPECT_TRUE(std::any_of(scenarios.begin(), scenarios.end(),
                            [&only](const BedScenario& s) { return s.caseName == only.caseName; }))
        << only.caseName;
  }
  for (const BedScenario& scenario : scenarios) EXPECT_TRUE(fs::exists(scenario.file)) << scenario.file;
}

}  // namespace
}  // namespace quelvar::test
