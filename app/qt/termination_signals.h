// SIGTERM, SIGINT and SIGHUP as events of the Qt event loop. A signal handler
// may do almost nothing, so it only writes the signal's number into a pipe; a
// QSocketNotifier on the pipe's other end emits received() on the window's
// thread, where the window decides: during an update attempt the request is
// refused as the close box is, when idle the window closes.
//
// One object at a time per process; it gives the signals back to what held
// them before when it goes.
#pragma once

#include <QObject>
#include <csignal>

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

 signals:
  void received(int signal);

 private:
  int pipe_[2] = {-1, -1};
  QSocketNotifier* notifier_ = nullptr;
  struct sigaction previous_[3] {};
};

}  // namespace quelvar::qtui
