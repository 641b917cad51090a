// Signals sent to quelvar-flash in real time: before the mouse is written to
// they end the program at once; after, the update finishes first.
#include <signal.h>
#include <string.h>

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/cli/flash_program.h"
#include "tests/cli/terminal_screen.h"
#include "update/updater.h"

namespace quelvar::test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// --- Signals ---------------------------------------------------------------

// Real time: a signal must arrive while the attempt runs. The trace's first
// request line is printed once the mouse has been asked to restart into its
// bootloader: from then on no signal cuts the attempt short.
const std::string kFirstRequestTraced = "set   A0 enter-bootloader (0x3A)  ok";

// This mouse fails its link check about 3 s into the attempt.
std::string EchoFailsScenario() {
  return TempFile("quelvar_flash_echo_fails.json", R"({
    "format": 1,
    "bootloader_delay_ms": 0,
    "faults": [{"command": "echo", "action": "corrupt_echo", "count": 10}]
  })");
}

// A closed terminal (SIGHUP), then Ctrl-C twice: one notice, for the first.
// Signals pending together reach the program lowest number first, so the
// first sent is also the lowest.
TEST(QuelvarFlash, CtrlCOrAClosedTerminalLetTheUpdateFinish) {
  bool interrupted = false;
  const ProgramRun run = Flash({"--simulate", EchoFailsScenario(), "--trace"},
                               SignalsOnceShown(kFirstRequestTraced, {SIGHUP, SIGINT, SIGINT}, interrupted));
  ASSERT_TRUE(interrupted);
  EXPECT_EQ(run.signal, 0);
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(run.err, "SIGHUP: the update will finish first; quelvar-flash ends when it is done.\n");
  EXPECT_EQ(LastLine(run.out), status::kSendEchoFailed);
}

// With --json the notice is an object on standard output, and standard error
// stays empty.
TEST(QuelvarFlashJson, CtrlCNoticeIsAnObject) {
  const std::string scenario = TempFile("quelvar_flash_json_ctrl_c.json", R"({
    "format": 1,
    "bootloader_delay_ms": 0,
    "faults": [{"command": "echo", "action": "corrupt_echo", "count": 10}]
  })");
  // Sent once the first request is on its way: before it, a signal ends the
  // search at once.
  bool interrupted = false;
  const ProgramRun run = Flash({"--simulate", scenario, "--json", "--trace"},
                               SignalsOnceShown(kFirstRequestTraced, {SIGINT}, interrupted));
  ASSERT_TRUE(interrupted);
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(run.err, "");
  const std::vector<Json> objects = JsonLines(run.out);
  const std::vector<Json> notices = Events(objects, "notice");
  ASSERT_EQ(notices.size(), 1u) << run.out;
  EXPECT_EQ(notices[0]["text"], "Ctrl-C: the update will finish first; quelvar-flash ends when it is done.");
  ASSERT_FALSE(objects.empty());
  EXPECT_EQ(objects.back()["status"], status::kSendEchoFailed);
}

// SIGTERM (a logout, "systemctl stop", "timeout"), SIGQUIT and the rest are
// handled as Ctrl-C is: one notice naming it, the attempt ends as it would
// have, the exit status is the attempt's. One signal at a time: signals
// pending together reach the program lowest number first, whatever order
// they were sent in.
TEST(QuelvarFlash, AnySignalThatWouldEndTheProgramLetsAStartedAttemptEnd) {
  for (const int first : {SIGTERM, SIGQUIT, SIGHUP, SIGUSR1}) {
    bool sent = false;
    const ProgramRun run = Flash({"--simulate", EchoFailsScenario(), "--trace"},
                                 SignalsOnceShown(kFirstRequestTraced, {first}, sent));
    ASSERT_TRUE(sent);
    EXPECT_EQ(run.signal, 0) << strsignal(first);
    EXPECT_EQ(run.exitCode, 1) << strsignal(first);
    EXPECT_EQ(run.err, "SIG" + std::string(sigabbrev_np(first)) +
                           ": the update will finish first; quelvar-flash ends when it is done.\n");
    EXPECT_EQ(LastLine(run.out), status::kSendEchoFailed);
  }
}

// Halfway through the blocks, after a Ctrl-C already said the update would
// finish: the flash completes and succeeds.
TEST(QuelvarFlash, SignalsMidFlashLeaveTheMouseUpdated) {
  const std::string scenario = TempFile("quelvar_flash_mid_flash.json", R"({
    "format": 1, "bootloader_delay_ms": 0, "application_delay_ms": 0
  })");
  bool sent = false;
  const ProgramRun run = Flash({"--simulate", scenario, "--trace"},
                               SignalsOnceShown("set   A0 block (0x06) 133  ok",
                                                {SIGINT, SIGTERM, SIGQUIT, SIGHUP, SIGUSR2, SIGALRM, SIGRTMIN}, sent));
  ASSERT_TRUE(sent);
  EXPECT_EQ(run.signal, 0);
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(run.err, "Ctrl-C: the update will finish first; quelvar-flash ends when it is done.\n");
  EXPECT_EQ(LastLine(run.out), kSuccess);
}

// While it only looks for the mouse nothing has been written: the signal ends
// the program at once instead of after the whole search (19.5 s), as the
// signal's own action would (a shell shows 130 for Ctrl-C, 143 for SIGTERM).
TEST(QuelvarFlash, SignalsWhileLookingForTheMouseEndTheProgramAtOnce) {
  const std::string absent = TempFile("quelvar_flash_absent.json", R"({"format": 1, "start": "absent"})");
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
    bool sent = false;
    RunOptions options = SignalsOnceShown("Simulated mouse: ", {signal}, sent);
    options.terminal = signal == SIGINT;  // a bar on the screen is taken away first
    const ProgramRun run = Flash({"--simulate", absent}, options);
    ASSERT_TRUE(sent);
    EXPECT_EQ(run.signal, signal) << strsignal(signal);
    EXPECT_EQ(run.exitCode, -1);
    EXPECT_THAT(run.out, Not(HasSubstr(status::kDeviceNotFound)));
    EXPECT_EQ(run.err, "quelvar-flash: stopped while looking for the mouse; nothing was written to it.\n");
    if (options.terminal) {
      EXPECT_THAT(test::ScreenLines(run.out), ElementsAre(StartsWith("Simulated mouse: ")));
    }
  }
}

}  // namespace
}  // namespace quelvar::test
