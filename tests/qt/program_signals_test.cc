// The Linux window's program as a desktop runs it (offscreen here), ended by
// the signals a logout, "systemctl stop" or a terminal send: the idle window
// closes and the program exits normally instead of dying of the signal.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

namespace {

// Whether process pid catches signal (its SigCgt mask in /proc).
bool Catches(pid_t pid, int signal) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("SigCgt:", 0) == 0) {
      const unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
      return (mask >> (signal - 1)) & 1u;
    }
  }
  return false;
}

TEST(UpdaterProgram, ClosesOnTerminationSignalsWhenIdle) {
  for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      setenv("QT_QPA_PLATFORM", "offscreen", 1);
      execl(QUELVAR_UPDATER_SIM_PROGRAM, QUELVAR_UPDATER_SIM_PROGRAM, static_cast<char*>(nullptr));
      _exit(127);
    }
    // Until the program has its handlers, the signal would end it anyway.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!Catches(pid, signal) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(Catches(pid, signal)) << "the program did not set up its signal handling";
    kill(pid, signal);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status)) << strsignal(signal) << ": ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0) << strsignal(signal);
  }
}

}  // namespace
