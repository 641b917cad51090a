// The signals that would end the program, as events of the Qt event loop: SIGTERM,
// SIGINT, SIGHUP and every other signal whose default action ends a process
// and that is not the program's own fault (HeldSignals()). A signal handler
// may do almost nothing, so it only writes the signal's number into a pipe; a
// QSocketNotifier on the pipe's other end emits received() on the window's
// thread, where the window decides: during an update attempt the request is
// refused as the close box is, when idle the window closes.
//
// SIGPIPE (a reader of our output went away) is ignored throughout: the
// output is lost, the program goes on. The program's own faults (SIGSEGV,
// SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP, SIGSYS) keep their default: they
// say the program cannot go on, and a core file is worth more then.
//
// One object at a time per process; it gives the signals back to what held
// them before when it goes.
#pragma once

#include <QObject>
#include <csignal>
#include <optional>
#include <string>
#include <vector>

#include "base/terminating_signals.h"

class QSocketNotifier;

namespace quelvar::qtui {

class TerminationSignals final : public QObject {
  Q_OBJECT

 public:
  explicit TerminationSignals(QObject* parent = nullptr);
  ~TerminationSignals() override;

  // Emits received() for every signal that arrived and was not yet told, now.
  // The notifier calls it when the event loop runs.
  void DeliverPending();

  // The signals turned into received(): the terminating ones that can be
  // caught, real-time signals included.
  static const std::vector<int>& HeldSignals();

  // The signal whose received() is being emitted right now, 0 at any other
  // time: lets a receiver tell a signal's request from the user's.
  static int Delivering();

 signals:
  void received(int signal);

 private:
  int pipe_[2] = {-1, -1};
  QSocketNotifier* notifier_ = nullptr;
  std::optional<TerminatingSignalHandlers> handlers_;
};

// How a notice names a signal: "SIGTERM", "SIGRTMIN+3".
std::string SignalName(int signal);

// The line standard error gets when signal is refused during an attempt,
// naming the program, e.g. "quelvar-updater: SIGTERM refused: ...".
std::string RefusalNotice(int signal);

}  // namespace quelvar::qtui
