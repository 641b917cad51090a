#include "app/cli/interrupt_guard.h"

#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "app/cli/interrupt_phase.h"
#include "base/terminating_signals.h"

namespace quelvar::cli {
namespace {

namespace phases = interrupt_phase;

// Written by the handler with write(2) when a signal ends the search.
constexpr char kStoppedLine[] = "quelvar-flash: stopped while looking for the mouse; nothing was written to it.\n";
// Takes a progress bar off the terminal's last line first.
constexpr char kClearBar[] = "\r\x1b[K";
// What goes to standard output first, by the index of the signal among the
// held ones; nothing until SetEndingOutput.
std::atomic<const std::vector<std::string>*> endingOutputs{nullptr};
static_assert(std::atomic<const std::vector<std::string>*>::is_always_lock_free);

void WriteAll(int fd, const char* bytes, std::size_t size) {
  while (size > 0) {
    const ssize_t n = write(fd, bytes, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes += n;
    size -= static_cast<std::size_t>(n);
  }
}

extern "C" void OnSignal(int signal) {
  if (phases::Arrive(signal) == phases::Arrival::kEndsTheProgram) {
    const int savedErrno = errno;
    if (const std::vector<std::string>* endings = endingOutputs.load()) {
      const std::vector<int>& held = InterruptGuard::HeldSignals();
      for (std::size_t i = 0; i < held.size() && i < endings->size(); ++i) {
        if (held[i] == signal) WriteAll(STDOUT_FILENO, (*endings)[i].data(), (*endings)[i].size());
      }
    }
    WriteAll(STDERR_FILENO, kStoppedLine, sizeof kStoppedLine - 1);
    errno = savedErrno;
    // End as the signal would have ended us: the shell sees 128 + signal.
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    sigaction(signal, &fallback, nullptr);
    sigset_t unblock;
    sigemptyset(&unblock);
    sigaddset(&unblock, signal);
    pthread_sigmask(SIG_UNBLOCK, &unblock, nullptr);
    raise(signal);
    _exit(128 + signal);  // a signal whose default is to be ignored cannot get here
  }
}


}  // namespace

const std::vector<int>& InterruptGuard::HeldSignals() {
  static const std::vector<int> held = TerminatingSignals();
  return held;
}

InterruptGuard::InterruptGuard() {
  phases::Reset();
  endingOutputs.store(nullptr);
  // The handlers go in once the state they read is reset.
  handlers_.emplace(OnSignal);
}

InterruptGuard::~InterruptGuard() {
  handlers_.reset();
  endingOutputs.store(nullptr);
}

void InterruptGuard::SetEndingOutput(bool clearBar, const std::function<std::string(int signal)>& finalOutput) {
  // Made once: a handler may be reading the texts of an earlier call.
  if (!endings_.empty()) return;
  for (const int signal : HeldSignals()) {
    endings_.push_back((clearBar ? std::string(kClearBar) : std::string()) + (finalOutput ? finalOutput(signal) : ""));
  }
  endingOutputs.store(&endings_);
}

bool InterruptGuard::Commit() { return phases::Commit(); }

int InterruptGuard::Count() const { return phases::counted.load(); }

int InterruptGuard::FirstSignal() const { return phases::firstSignal.load(); }

std::string SignalName(int signal) {
  if (signal == SIGINT) return "Ctrl-C";
  if (const char* name = sigabbrev_np(signal)) return std::string("SIG") + name;
  return "signal " + std::to_string(signal);
}

}  // namespace quelvar::cli
