/*
 * Passes signal numbers, one byte each, from a handler that can interrupt any code to received(),
 * emitted from the event loop. The constructor publishes the pipe's write end before installing
 * the handlers, and the destructor takes them down in the opposite order. While received() runs,
 * delivering holds the number, so a receiver can ask which signal it is answering.
 */
#include "app/qt/termination_signals.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <QSocketNotifier>
#include <atomic>
#include <cerrno>

#include "base/terminating_signals.h"

namespace quelvar::qtui {
namespace {

// The write end of the pipe, for the handler.
std::atomic<int> writeEnd{-1};

// Only the window's thread reads and writes it.
int delivering = 0;

extern "C" void OnTerminationSignal(int signal) {
  // write() may change errno, and the interrupted code may be about to read it.
  const int savedErrno = errno;
  const int fd = writeEnd.load();
  const unsigned char number = static_cast<unsigned char>(signal);
  // A full pipe (signals faster than the window reads them) loses only repeats.
  if (fd >= 0) [[maybe_unused]] const ssize_t written = write(fd, &number, 1);
  errno = savedErrno;
}

}  // namespace

const std::vector<int>& TerminationSignals::HeldSignals() {
  static const std::vector<int> held = TerminatingSignals();
  return held;
}

int TerminationSignals::Delivering() { return delivering; }

TerminationSignals::TerminationSignals(QObject* parent) : QObject(parent) {
  // Without a pipe no handler is installed and pipe_ stays -1, which the destructor checks.
  // O_NONBLOCK keeps the handler from blocking on a full pipe and lets DeliverPending stop at an
  // empty one.
  if (pipe2(pipe_, O_CLOEXEC | O_NONBLOCK) != 0) return;
  writeEnd.store(pipe_[1]);
  notifier_ = new QSocketNotifier(pipe_[0], QSocketNotifier::Read, this);
  connect(notifier_, &QSocketNotifier::activated, this, &TerminationSignals::DeliverPending);

  handlers_.emplace(OnTerminationSignal);
}

TerminationSignals::~TerminationSignals() {
  if (pipe_[0] < 0) return;
  // Handlers go first, so none starts writing to a closed descriptor.
  handlers_.reset();
  writeEnd.store(-1);
  delete notifier_;
  close(pipe_[0]);
  close(pipe_[1]);
}

void TerminationSignals::DeliverPending() {
  unsigned char numbers[64];
  for (;;) {
    const ssize_t n = read(pipe_[0], numbers, sizeof numbers);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    for (ssize_t i = 0; i < n; ++i) {
      delivering = numbers[i];
      emit received(numbers[i]);
      delivering = 0;
    }
  }
}

std::string SignalName(int signal) {
  if (signal >= SIGRTMIN && signal <= SIGRTMAX) {
    return signal == SIGRTMIN ? "SIGRTMIN" : "SIGRTMIN+" + std::to_string(signal - SIGRTMIN);
  }
  // sigabbrev_np gives "TERM" for SIGTERM and null for an unknown number.
  if (const char* name = sigabbrev_np(signal)) return std::string("SIG") + name;
  return "signal " + std::to_string(signal);
}

std::string RefusalNotice(int signal) {
  return std::string(program_invocation_short_name) + ": " + SignalName(signal) +
         " refused: the firmware update is being written to the mouse and must finish first; close the window "
         "when it is done.\n";
}

}  // namespace quelvar::qtui
