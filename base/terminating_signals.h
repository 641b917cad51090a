// The signals a program of ours holds while it writes to the mouse (POSIX):
// every signal whose default action ends the process, less the program's own
// faults (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP, SIGSYS), SIGPIPE
// (ignored where output is written) and SIGKILL (cannot be caught). The
// flasher and the Linux window hold the same ones.
#pragma once

#include <signal.h>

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

}  // namespace quelvar
