// The updater window on Linux: the same small window as the Windows program,
// with its status line, progress bar and "Update Firmware" button laid out from
// the dialog template, over the same update core.
//
// The window owns the Updater and is its view. The button's click handler runs
// on the window's thread, mode detection included (it blocks the window while it
// looks for the mouse, as on Windows). The attempt's worker thread calls the
// view operations; each is carried over to the window's thread and the
// worker waits until it has been handled.
//
// Closing (the close box, Escape, or Enter in the status line, the dialog's
// default OK, or a signal through TerminationSignals) is refused while an
// attempt runs, so no flow outlives the window. The first signal refused in an
// attempt is told on standard error.
//
// The frame has a sizing border but, as on Windows, no maximize: a request to
// maximize is undone. Growing it leaves the controls where they are; it does
// not shrink below the size that shows every control. Where the template's
// controls do not fit the screen (a large font on a small screen) the window
// opens as wide as the screen allows, may shrink further, and places the
// controls to fit its width (PlaceControls in dialog_units.h).
#pragma once

#include <QDialog>
#include <QPoint>
#include <QSize>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/clock.h"
#include "device/device_link.h"
#include "protocol/commands.h"
#include "update/update_view.h"
#include "update/updater.h"

class QCloseEvent;
class QEvent;
class QKeyEvent;
class QLabel;
class QLineEdit;
class QMouseEvent;
class QResizeEvent;
class QShowEvent;
class QProgressBar;
class QPushButton;
class QWidget;

namespace quelvar::qtui {

class UpdaterDialog final : public QDialog, public UpdateView {
  Q_OBJECT

 public:
  // The name of an attempt's worker thread, as /proc and ps show it.
  static constexpr const char* kAttemptThreadName = "update attempt";

  // When the search finds no mouse (AttemptOutcome::kDeviceNotFound),
  // accessProblem (if set) is asked whether the mouse is there but closed to
  // this user; its text then replaces the status line.
  using AccessProblem = std::function<std::optional<std::string>()>;
  UpdaterDialog(DeviceLink& link, Clock& clock, const BootloaderGuard& guard, Updater::FirmwareSource firmware,
                AccessProblem accessProblem = {});
  // Lets a still running attempt finish first, handling the window operations
  // it waits on, and waiting (not spinning) in between.
  ~UpdaterDialog() override;

  // UpdateView: callable from the window's thread and from the worker.
  void SetStatusText(const std::string& text) override;
  void SetUpdateButtonEnabled(bool enabled) override;
  void SetProgress(int position) override;
  // Kept for the click handler's access hint, on the calling thread: the
  // worker does not wait for the window's thread to end its attempt.
  void AttemptEnded(const AttemptResult& result) override;

  bool IsAttemptRunning() const { return updater_.IsAttemptRunning(); }

  // Refuses while an attempt runs; every way of closing ends here.
  void done(int result) override;

 signals:
  // Emitted on the worker thread as the attempt's worker ends, after its last
  // window operation.
  void WorkerFinished();

 protected:
  void changeEvent(QEvent* event) override;
  // Runs the window operations the worker posts (OnWindowThread).
  void customEvent(QEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  // Sizes the window from the template for its font and screen, and places
  // the controls.
  void ApplyTemplateLayout();
  // The minimum size for the window's screen now, and a width the screen can
  // show.
  void FitToScreen();
  // The controls for the window's width.
  void ArrangeControls();
  // The screen's free area less the window's frame.
  QSize AvailableClientSize() const;
  void OnUpdateClicked();
  // Runs operation on the window's thread: at once when called there,
  // otherwise posted as a typed event, waiting until the window's thread has
  // run it.
  void OnWindowThread(const std::function<void()>& operation);
  // Starts the attempt's worker; it emits WorkerFinished as it ends.
  std::thread LaunchWorker(std::function<void()> body);

  QProgressBar* progress_;
  QPushButton* updateButton_;
  QLabel* statusLabel_;
  QLineEdit* statusLine_;

  // Disabling the button for an attempt pushes the focus off it; it goes back
  // when the attempt ends, unless the user has moved it since.
  bool buttonLostFocus_ = false;
  QWidget* focusAfterDisabling_ = nullptr;

  // FitToScreen follows the window's moves between screens.
  bool screenWatched_ = false;

  // Moving by hand where the window system cannot move the window itself.
  bool dragging_ = false;
  QPoint dragOffset_;

  AccessProblem accessProblem_;
  // How the last attempt ended.
  std::mutex endingMutex_;
  std::optional<AttemptResult> lastEnding_;

  // The attempt's refusal of a signal has been told.
  bool signalRefusalTold_ = false;

  // Last, so it goes first: its destructor joins the worker.
  Updater updater_;
};

}  // namespace quelvar::qtui
