#include "app/cli/interrupt_guard.h"

#include <csignal>

#include <gtest/gtest.h>

namespace quelvar::cli {
namespace {

volatile std::sig_atomic_t earlierHandlerCalls = 0;
extern "C" void EarlierHandler(int) { earlierHandlerCalls = earlierHandlerCalls + 1; }

TEST(InterruptGuard, CountsCtrlCInsteadOfEndingTheProcess) {
  InterruptGuard guard;
  EXPECT_EQ(guard.Count(), 0);
  ASSERT_EQ(std::raise(SIGINT), 0);
  EXPECT_EQ(guard.Count(), 1);
  ASSERT_EQ(std::raise(SIGINT), 0);
  EXPECT_EQ(guard.Count(), 2);
}

TEST(InterruptGuard, GivesCtrlCBackToWhatHeldItBefore) {
  struct sigaction earlier {};
  earlier.sa_handler = EarlierHandler;
  sigemptyset(&earlier.sa_mask);
  struct sigaction original {};
  ASSERT_EQ(sigaction(SIGINT, &earlier, &original), 0);

  {
    InterruptGuard guard;
    std::raise(SIGINT);
    EXPECT_EQ(guard.Count(), 1);
    EXPECT_EQ(earlierHandlerCalls, 0);
  }
  std::raise(SIGINT);
  EXPECT_EQ(earlierHandlerCalls, 1);

  // A new guard starts counting from zero.
  {
    InterruptGuard guard;
    EXPECT_EQ(guard.Count(), 0);
  }
  sigaction(SIGINT, &original, nullptr);
}

TEST(InterruptGuard, IgnoresAClosedTerminalOrPipeWhileItLives) {
  struct sigaction before {};
  ASSERT_EQ(sigaction(SIGPIPE, nullptr, &before), 0);
  {
    InterruptGuard guard;
    ASSERT_EQ(std::raise(SIGPIPE), 0);
    ASSERT_EQ(std::raise(SIGHUP), 0);
    EXPECT_EQ(guard.Count(), 0);
  }
  struct sigaction after {};
  ASSERT_EQ(sigaction(SIGPIPE, nullptr, &after), 0);
  EXPECT_EQ(after.sa_handler, before.sa_handler);
}

}  // namespace
}  // namespace quelvar::cli
