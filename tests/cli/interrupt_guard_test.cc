#include "app/cli/interrupt_guard.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/read_file.h"

namespace quelvar::cli {
namespace {

volatile std::sig_atomic_t earlierHandlerCalls = 0;
extern "C" void EarlierHandler(int) { earlierHandlerCalls = earlierHandlerCalls + 1; }

// Once the update writes to the mouse, every signal that would end the
// process is only counted; the first one is remembered for the notice.
TEST(InterruptGuard, CountsEveryEndingSignalOnceCommitted) {
  InterruptGuard guard;
  ASSERT_TRUE(guard.Commit());
  ASSERT_TRUE(guard.Commit());  // asking again changes nothing
  EXPECT_EQ(guard.Count(), 0);
  EXPECT_EQ(guard.FirstSignal(), 0);
  int raised = 0;
  for (const int signal : {SIGTERM, SIGINT, SIGQUIT, SIGHUP, SIGUSR1, SIGALRM, SIGRTMIN}) {
    ASSERT_EQ(std::raise(signal), 0);
    EXPECT_EQ(guard.Count(), ++raised) << SignalName(signal);
  }
  EXPECT_EQ(guard.FirstSignal(), SIGTERM);
}

TEST(InterruptGuard, HoldsTheTerminatingSignalsThatCanBeCaught) {
  const std::vector<int>& held = InterruptGuard::HeldSignals();
  for (const int signal : {SIGINT, SIGTERM, SIGQUIT, SIGHUP, SIGUSR1, SIGUSR2, SIGALRM, SIGXCPU, SIGPWR, SIGRTMAX}) {
    EXPECT_NE(std::find(held.begin(), held.end(), signal), held.end()) << SignalName(signal);
  }
  // Faults of the program itself, stops and SIGPIPE are not held.
  for (const int signal : {SIGSEGV, SIGABRT, SIGKILL, SIGSTOP, SIGTSTP, SIGPIPE, SIGCHLD}) {
    EXPECT_EQ(std::find(held.begin(), held.end(), signal), held.end()) << SignalName(signal);
  }
}

TEST(InterruptGuard, GivesSignalsBackToWhatHeldThemBefore) {
  struct sigaction earlier {};
  earlier.sa_handler = EarlierHandler;
  sigemptyset(&earlier.sa_mask);
  struct sigaction original {};
  ASSERT_EQ(sigaction(SIGINT, &earlier, &original), 0);

  {
    InterruptGuard guard;
    ASSERT_TRUE(guard.Commit());
    std::raise(SIGINT);
    EXPECT_EQ(guard.Count(), 1);
    EXPECT_EQ(earlierHandlerCalls, 0);
  }
  std::raise(SIGINT);
  EXPECT_EQ(earlierHandlerCalls, 1);

  // A new guard starts counting from zero, looking again.
  {
    InterruptGuard guard;
    EXPECT_EQ(guard.Count(), 0);
    EXPECT_TRUE(guard.Commit());
  }
  sigaction(SIGINT, &original, nullptr);
}

TEST(InterruptGuard, IgnoresAPipeThatWentAwayWhileItLives) {
  struct sigaction before {};
  ASSERT_EQ(sigaction(SIGPIPE, nullptr, &before), 0);
  {
    InterruptGuard guard;
    ASSERT_EQ(std::raise(SIGPIPE), 0);  // still looking: would end the process if held
    ASSERT_TRUE(guard.Commit());
    ASSERT_EQ(std::raise(SIGPIPE), 0);
    EXPECT_EQ(guard.Count(), 0);
  }
  struct sigaction after {};
  ASSERT_EQ(sigaction(SIGPIPE, nullptr, &after), 0);
  EXPECT_EQ(after.sa_handler, before.sa_handler);
}

// Before anything is written the signal ends the process as it would without
// the guard, after one line saying nothing was written.
TEST(InterruptGuardDeathTest, EndsAtOnceWhileOnlyLooking) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
    EXPECT_EXIT(
        {
          InterruptGuard guard;
          std::raise(signal);
          std::_Exit(0);  // not reached
        },
        ::testing::KilledBySignal(signal), "stopped while looking for the mouse; nothing was written to it")
        << SignalName(signal);
  }
}

// What goes to standard output first, made before the signal came: the bar
// taken off the terminal, then the text for that very signal (the result of
// --json).
TEST(InterruptGuardDeathTest, WritesTheEndingOutputOfTheSignalThatEndsIt) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string file = ::testing::TempDir() + "interrupt_guard_ending_output";
  for (const int signal : {SIGINT, SIGTERM, SIGRTMIN}) {
    for (const bool clearBar : {true, false}) {
      EXPECT_EXIT(
          {
            const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(fd, STDOUT_FILENO);
            InterruptGuard guard;
            guard.SetEndingOutput(clearBar, [](int s) { return "ended by " + SignalName(s) + "\n"; });
            std::raise(signal);
            std::_Exit(0);  // not reached
          },
          ::testing::KilledBySignal(signal), "stopped while looking for the mouse")
          << SignalName(signal);
      const std::string written = test::ReadFile(file).value_or("");
      EXPECT_EQ(written, std::string(clearBar ? "\r\x1b[K" : "") + "ended by " + SignalName(signal) + "\n");
    }
  }
}

TEST(InterruptGuard, NamesSignalsForTheNotice) {
  EXPECT_EQ(SignalName(SIGINT), "Ctrl-C");
  EXPECT_EQ(SignalName(SIGTERM), "SIGTERM");
  EXPECT_EQ(SignalName(SIGQUIT), "SIGQUIT");
  EXPECT_EQ(SignalName(SIGHUP), "SIGHUP");
}

}  // namespace
}  // namespace quelvar::cli
