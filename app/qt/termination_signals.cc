#include "app/qt/termination_signals.h"

#include <fcntl.h>
#include <unistd.h>

#include <QSocketNotifier>
#include <atomic>
#include <cerrno>

namespace quelvar::qtui {
namespace {

constexpr int kSignals[] = {SIGTERM, SIGINT, SIGHUP};
static_assert(std::size(kSignals) == 3);

// The write end of the pipe, for the handler.
std::atomic<int> writeEnd{-1};

extern "C" void OnTerminationSignal(int signal) {
  const int savedErrno = errno;
  const int fd = writeEnd.load();
  const unsigned char number = static_cast<unsigned char>(signal);
  // A full pipe (signals faster than the window reads them) loses only repeats.
  if (fd >= 0) [[maybe_unused]] const ssize_t written = write(fd, &number, 1);
  errno = savedErrno;
}

}  // namespace

TerminationSignals::TerminationSignals(QObject* parent) : QObject(parent) {
  if (pipe2(pipe_, O_CLOEXEC | O_NONBLOCK) != 0) return;
  writeEnd.store(pipe_[1]);
  notifier_ = new QSocketNotifier(pipe_[0], QSocketNotifier::Read, this);
  connect(notifier_, &QSocketNotifier::activated, this, &TerminationSignals::DeliverPending);

  struct sigaction action {};
  action.sa_handler = OnTerminationSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (std::size_t i = 0; i < std::size(kSignals); ++i) sigaction(kSignals[i], &action, &previous_[i]);
}

TerminationSignals::~TerminationSignals() {
  if (pipe_[0] < 0) return;
  for (std::size_t i = 0; i < std::size(kSignals); ++i) sigaction(kSignals[i], &previous_[i], nullptr);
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
    for (ssize_t i = 0; i < n; ++i) emit received(numbers[i]);
  }
}

}  // namespace quelvar::qtui
