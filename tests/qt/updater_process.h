// The Linux window's program over the simulated mouse, run as a child process
// of a test, and what /proc tells of it: its signal handling, its threads (an
// attempt's worker names itself) and the port its VNC server listens on.
#pragma once

#include <dirent.h>
#include <signal.h>
#include <string.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/read_file.h"

namespace quelvar::test {

// As the worker thread of an attempt names itself (UpdaterDialog).
inline constexpr const char* kAttemptThreadName = "update attempt";

// A hexadecimal signal mask from /proc/<pid>/status ("SigCgt:", "ShdPnd:" ...).
inline std::uint64_t StatusMask(const std::string& statusFile, const std::string& field) {
  std::ifstream status(statusFile);
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(field, 0) == 0) return std::stoull(line.substr(field.size()), nullptr, 16);
  }
  return 0;
}

inline std::uint64_t Bit(int signal) { return std::uint64_t{1} << (signal - 1); }

inline std::vector<std::string> Threads(pid_t pid) {
  std::vector<std::string> threads;
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  DIR* tasks = opendir(dir.c_str());
  if (tasks == nullptr) return threads;
  while (const dirent* entry = readdir(tasks)) {
    if (entry->d_name[0] != '.') threads.push_back(entry->d_name);
  }
  closedir(tasks);
  return threads;
}

inline std::string SignalName(int signal) {
  if (signal >= SIGRTMIN && signal <= SIGRTMAX) return "SIGRTMIN+" + std::to_string(signal - SIGRTMIN);
  return std::string("SIG") + sigabbrev_np(signal);
}

// Every signal that would end the program by default and that is not one of
// its own faults: a logout or "systemctl stop" (SIGTERM), a terminal (SIGINT,
// SIGQUIT, SIGHUP), timers and limits, and what a stray "kill" may send.
inline std::vector<int> TerminatingSignals() {
  return {SIGTERM, SIGINT,  SIGHUP,    SIGQUIT, SIGUSR1, SIGUSR2,  SIGALRM,  SIGVTALRM, SIGPROF,
          SIGXCPU, SIGXFSZ, SIGIO,     SIGPWR,  SIGSTKFLT, SIGRTMIN, SIGRTMIN + 7, SIGRTMAX};
}

// One run of the window's program over the simulated mouse.
class UpdaterProcess {
 public:
  // platform: QT_QPA_PLATFORM for the program.
  explicit UpdaterProcess(const std::string& platform) {
    std::string errPath = ::testing::TempDir() + "quelvar-updater-stderr-XXXXXX";
    errFd_ = mkstemp(errPath.data());
    errPath_ = errPath;
    pid_ = fork();
    if (pid_ == 0) {
      setenv("QT_QPA_PLATFORM", platform.c_str(), 1);
      if (errFd_ >= 0) dup2(errFd_, STDERR_FILENO);
      execl(QUELVAR_UPDATER_SIM_PROGRAM, QUELVAR_UPDATER_SIM_PROGRAM, static_cast<char*>(nullptr));
      _exit(127);
    }
  }

  ~UpdaterProcess() {
    if (pid_ > 0 && !status_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (errFd_ >= 0) close(errFd_);
    unlink(errPath_.c_str());
  }

  UpdaterProcess(const UpdaterProcess&) = delete;
  UpdaterProcess& operator=(const UpdaterProcess&) = delete;

  pid_t Pid() const { return pid_; }

  // Whether the process has ended (it is then reaped, its status kept).
  bool Ended() {
    if (status_) return true;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) status_ = status;
    return status_.has_value();
  }

  // Waits until the process has ended; its wait status.
  int Wait() {
    if (!status_) {
      int status = 0;
      if (waitpid(pid_, &status, 0) == pid_) status_ = status;
    }
    return status_.value_or(-1);
  }

  // How the process ended, for a failure message.
  std::string Ending() {
    if (!Ended()) return "still running";
    if (WIFSIGNALED(*status_)) return "ended by " + SignalName(WTERMSIG(*status_));
    return "exited with status " + std::to_string(WEXITSTATUS(*status_));
  }

  // Whether the program has its signal handling in place: it sets the
  // handlers one signal after the other, then ignores SIGPIPE; a signal sent
  // before its own handler is set would end the program.
  bool HandlesSignals() const {
    const std::uint64_t caught = StatusMask(Proc() + "/status", "SigCgt:");
    for (const int signal : TerminatingSignals()) {
      if (!(caught & Bit(signal))) return false;
    }
    return StatusMask(Proc() + "/status", "SigIgn:") & Bit(SIGPIPE);
  }

  // Whether signal waits to be delivered, to the process or to one thread.
  bool Pending(int signal) const {
    if (StatusMask(Proc() + "/status", "ShdPnd:") & Bit(signal)) return true;
    for (const std::string& thread : Threads(pid_)) {
      if (StatusMask(Proc() + "/task/" + thread + "/status", "SigPnd:") & Bit(signal)) return true;
    }
    return false;
  }

  // Whether an update attempt's worker thread runs.
  bool AttemptRunning() const {
    for (const std::string& thread : Threads(pid_)) {
      std::ifstream comm(Proc() + "/task/" + thread + "/comm");
      std::string name;
      if (std::getline(comm, name) && name == kAttemptThreadName) return true;
    }
    return false;
  }

  // The TCP port the process listens on (its VNC server), 0 while none.
  int ListeningPort() const {
    std::set<std::string> sockets;
    const std::string fdDir = Proc() + "/fd";
    if (DIR* fds = opendir(fdDir.c_str())) {
      while (const dirent* entry = readdir(fds)) {
        char target[64] = {};
        const std::string link = fdDir + "/" + entry->d_name;
        if (readlink(link.c_str(), target, sizeof target - 1) > 0 && std::string(target).rfind("socket:[", 0) == 0) {
          sockets.insert(std::string(target).substr(8, std::string(target).size() - 9));
        }
      }
      closedir(fds);
    }
    for (const char* table : {"/net/tcp", "/net/tcp6"}) {
      std::ifstream in(Proc() + table);
      std::string line;
      std::getline(in, line);  // the heading
      while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
        fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
        if (state == "0A" && sockets.contains(inode)) return std::stoi(local.substr(local.rfind(':') + 1), nullptr, 16);
      }
    }
    return 0;
  }

  std::string Stderr() const { return quelvar::test::ReadFile(errPath_).value_or(""); }

 private:
  std::string Proc() const { return "/proc/" + std::to_string(pid_); }

  pid_t pid_ = -1;
  int errFd_ = -1;
  std::string errPath_;
  std::optional<int> status_;
};

}  // namespace quelvar::test
