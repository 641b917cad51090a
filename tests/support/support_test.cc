// The helpers the tests stand on: a helper that got something wrong would let
// the tests built on it pass or fail for the wrong reason.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/pause_counting_clock.h"
#include "tests/support/program_run.h"
#include "tests/support/read_file.h"

namespace quelvar::test {
namespace {

using namespace std::chrono_literals;

TEST(ReadFile, GivesEveryByteOrNothing) {
  const std::filesystem::path path = std::filesystem::path(::testing::TempDir()) / "read_file_every_byte";
  const std::string bytes{"line\r\n\0\xff end", 12};
  std::ofstream(path, std::ios::binary) << bytes;
  EXPECT_EQ(ReadFile(path), bytes);
  EXPECT_EQ(ReadBytes(path), std::vector<std::uint8_t>(bytes.begin(), bytes.end()));

  std::filesystem::remove(path);
  EXPECT_EQ(ReadFile(path), std::nullopt);
  EXPECT_TRUE(ReadBytes(path).empty());
}

TEST(PauseCountingClock, CountsAndSumsThePausesItSleeps) {
  PauseCountingClock clock;
  const auto start = std::chrono::steady_clock::now();
  clock.Sleep(3ms);
  clock.Sleep(0ms);
  clock.Sleep(2ms);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 5ms) << "the pauses were not slept";
  EXPECT_EQ(clock.PauseCount(), 3);
  EXPECT_EQ(clock.Asked(), 5ms);
  EXPECT_GE(clock.Overshoot(), 0ns);
  EXPECT_GE(clock.Now(), 5ms);
}

TEST(RunProgram, CollectsOutputErrorAndExitStatus) {
  const ProgramRun run = RunProgram("/bin/sh", {"-c", "echo out; echo err >&2; exit 3"});
  EXPECT_EQ(run.out, "out\n");
  EXPECT_EQ(run.err, "err\n");
  EXPECT_EQ(run.exitCode, 3);
  EXPECT_EQ(run.signal, 0);
}

// The program starts without the one descriptor, and with the other two.
TEST(RunProgram, StartsTheProgramWithoutTheClosedDescriptor) {
  const std::string check = "for fd in 0 1 2; do if [ -e /proc/$$/fd/$fd ]; then r=\"$r$fd\"; fi; done; ";
  struct Case {
    int closed;
    std::string script;  // says which of 0, 1 and 2 it has, where it still can
    std::string out;
    std::string err;
  };
  const Case cases[] = {
      {STDIN_FILENO, check + "echo $r", "12\n", ""},
      {STDOUT_FILENO, check + "echo $r >&2", "", "02\n"},
      {STDERR_FILENO, check + "echo $r", "01\n", ""},
  };
  for (const Case& c : cases) {
    RunOptions options;
    options.closedDescriptor = c.closed;
    const ProgramRun run = RunProgram("/bin/sh", {"-c", c.script}, options);
    EXPECT_EQ(run.exitCode, 0) << c.closed;
    EXPECT_EQ(run.out, c.out) << c.closed;
    EXPECT_EQ(run.err, c.err) << c.closed;
  }
}

// Called while the program runs, with its process ID: ending it there ends
// the run.
TEST(RunProgram, CallsWhileRunningWithTheProgramsProcessId) {
  std::atomic<int> seen{0};
  RunOptions options;
  options.whileRunning = [&seen](int pid) {
    seen = pid;
    kill(pid, SIGKILL);
  };
  const auto start = std::chrono::steady_clock::now();
  const ProgramRun run = RunProgram("/bin/sleep", {"30"}, options);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  EXPECT_GT(seen.load(), 0);
  EXPECT_EQ(run.signal, SIGKILL);
  EXPECT_EQ(run.exitCode, -1);
}

}  // namespace
}  // namespace quelvar::test
