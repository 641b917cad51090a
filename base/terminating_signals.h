// The signals a program of ours holds while it writes to the mouse (POSIX):
// every signal whose default action ends the process, less the program's own
// faults (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP, SIGSYS), SIGPIPE
// (ignored where output is written) and SIGKILL (cannot be caught). The
// flasher and the Linux window hold the same ones, the same way
// (TerminatingSignalHandlers).
#pragma once

#include <signal.h>

#include <cstddef>
#include <vector>

namespace quelvar {

inline std::vector<int> TerminatingSignals() {
  std::vector<int> held = {SIGINT,    SIGTERM, SIGQUIT, SIGHUP,  SIGUSR1, SIGUSR2, SIGALRM,
                           SIGVTALRM, SIGPROF, SIGXCPU, SIGXFSZ, SIGIO,   SIGPWR};
#if defined(SIGSTKFLT)
  held.push_back(SIGSTKFLT);
#endif
  for (int signal = SIGRTMIN; signal <= SIGRTMAX; ++signal) held.push_back(signal);
  return held;
}

// Routes every terminating signal to one handler for as long as it lives, and
// ignores SIGPIPE (a reader that went away is an error of the write, not the
// end of the program). While one signal is handled the others wait, so the
// first decides; interrupted system calls carry on, so the pauses and
// transfers of an attempt stay whole. The destructor puts back what was there
// before, in reverse order.
class TerminatingSignalHandlers {
 public:
  explicit TerminatingSignalHandlers(void (*handler)(int)) : signals_(TerminatingSignals()) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    for (const int signal : signals_) sigaddset(&action.sa_mask, signal);
    action.sa_flags = SA_RESTART;
    previous_.resize(signals_.size());
    for (std::size_t i = 0; i < signals_.size(); ++i) sigaction(signals_[i], &action, &previous_[i]);

    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGPIPE, &ignore, &previousPipe_);
  }
  ~TerminatingSignalHandlers() {
    sigaction(SIGPIPE, &previousPipe_, nullptr);
    for (std::size_t i = signals_.size(); i-- > 0;) sigaction(signals_[i], &previous_[i], nullptr);
  }
  TerminatingSignalHandlers(const TerminatingSignalHandlers&) = delete;
  TerminatingSignalHandlers& operator=(const TerminatingSignalHandlers&) = delete;

 private:
  const std::vector<int> signals_;
  std::vector<struct sigaction> previous_;
  struct sigaction previousPipe_ {};
};

}  // namespace quelvar
