#include "app/qt/updater_dialog.h"

#include <pthread.h>

#include <QCloseEvent>
#include <QCoreApplication>
#include <QEvent>
#include <QEventLoop>
#include <QIcon>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QProgressBar>
#include <QPushButton>
#include <QResizeEvent>
#include <QScreen>
#include <QShowEvent>
#include <QString>
#include <QThread>
#include <QWindow>
#include <algorithm>
#include <cstdio>
#include <future>
#include <thread>
#include <utility>

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#define QUELVAR_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#include <sanitizer/tsan_interface.h>
#define QUELVAR_TSAN 1
#endif
#endif

#include "app/qt/dialog_units.h"
#include "app/qt/termination_signals.h"

namespace quelvar::qtui {
namespace {

// The application icon in its five sizes, 16 to 128 pixels.
QIcon ApplicationIcon() { return QIcon(QStringLiteral(":/icons/quelvar.ico")); }

// ThreadSanitizer cannot see the order Qt's event queue gives (Debian's Qt is
// not built with it): a window operation's event is published before it is
// posted and taken on the window's thread before it is read.
void Publish([[maybe_unused]] const void* event) {
#ifdef QUELVAR_TSAN
  __tsan_release(const_cast<void*>(event));
#endif
}
void Take([[maybe_unused]] const void* event) {
#ifdef QUELVAR_TSAN
  __tsan_acquire(const_cast<void*>(event));
#endif
}

// A window operation carried to the window's thread, as an event of its own
// type: nothing is looked up by name. The caller waits on handled.
class WindowOperationEvent final : public QEvent {
 public:
  WindowOperationEvent(const std::function<void()>& operation, std::promise<void>& handled)
      : QEvent(TypeId()), operation_(operation), handled_(handled) {}

  static QEvent::Type TypeId() {
    static const QEvent::Type type = static_cast<QEvent::Type>(QEvent::registerEventType());
    return type;
  }

  void Run() const {
    operation_();
    handled_.set_value();
  }

 private:
  const std::function<void()>& operation_;
  std::promise<void>& handled_;
};

bool IsEnterKey(const QKeyEvent& event) {
  const bool plain = event.modifiers() == Qt::NoModifier ||
                     (event.key() == Qt::Key_Enter && event.modifiers() == Qt::KeypadModifier);
  return plain && (event.key() == Qt::Key_Return || event.key() == Qt::Key_Enter);
}

}  // namespace

UpdaterDialog::UpdaterDialog(DeviceLink& link, Clock& clock, const BootloaderGuard& guard,
                             Updater::FirmwareSource firmware, AccessProblem accessProblem)
    : QDialog(nullptr, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                           Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint),
      // Created in the template's order; the tab order follows: the button,
      // then the status line.
      progress_(new QProgressBar(this)),
      updateButton_(new QPushButton(QString::fromLatin1(dialog_template::kUpdateButtonText), this)),
      statusLabel_(new QLabel(QString::fromLatin1(dialog_template::kStatusLabelText), this)),
      statusLine_(new QLineEdit(this)),
      accessProblem_(std::move(accessProblem)),
      updater_(link, clock, guard, *this, std::move(firmware),
               [this](std::function<void()> body) { return LaunchWorker(std::move(body)); }) {
  setWindowTitle(QString::fromLatin1(dialog_template::kCaption));
  setWindowIcon(ApplicationIcon());

  progress_->setObjectName(QStringLiteral("progress"));
  progress_->setRange(0, 100);
  progress_->setValue(0);
  progress_->setTextVisible(false);

  updateButton_->setObjectName(QStringLiteral("updateButton"));
  updateButton_->setAutoDefault(true);

  statusLabel_->setObjectName(QStringLiteral("statusLabel"));
  statusLabel_->setAlignment(Qt::AlignLeft | Qt::AlignTop);

  statusLine_->setObjectName(QStringLiteral("statusLine"));
  statusLine_->setFrame(false);
  // "Status:" names the status line: a screen reader reads the line as
  // "Status:" and its text, and follows its changes, which the line itself
  // announces as text changes.
  statusLabel_->setBuddy(statusLine_);

  updateButton_->setFocus();

  connect(updateButton_, &QPushButton::clicked, this, [this] { OnUpdateClicked(); });

  ApplyTemplateLayout();
}

UpdaterDialog::~UpdaterDialog() {
  // Only a window destroyed without being closed gets here mid-attempt. The
  // worker may be waiting on this thread: serve its window operations until it
  // says it has ended. Connected before the look at the attempt, so an end in
  // between is not missed; the event loop sleeps until an event comes.
  QEventLoop serving;
  connect(this, &UpdaterDialog::WorkerFinished, &serving, &QEventLoop::quit, Qt::QueuedConnection);
  if (updater_.IsAttemptRunning()) serving.exec();
}

std::thread UpdaterDialog::LaunchWorker(std::function<void()> body) {
  return std::thread([this, body = std::move(body)] {
    // Named for ps, top and debuggers: the thread that writes to the mouse.
    pthread_setname_np(pthread_self(), kAttemptThreadName);
    body();
    emit WorkerFinished();
  });
}

void UpdaterDialog::OnUpdateClicked() {
  signalRefusalTold_ = false;
  {
    std::lock_guard lock(endingMutex_);
    lastEnding_.reset();
  }
  updater_.OnBnClickedUpdate();
  // A mouse this user may not open looks like no mouse at all; say which.
  // Only a search, on this thread, finds nothing: a worker never ends with
  // kDeviceNotFound.
  bool notFound = false;
  {
    std::lock_guard lock(endingMutex_);
    notFound = lastEnding_ && lastEnding_->outcome == AttemptOutcome::kDeviceNotFound;
  }
  if (updater_.IsAttemptRunning() || !accessProblem_ || !notFound) return;
  if (const std::optional<std::string> problem = accessProblem_()) {
    QString text = QString::fromStdString(*problem);
    if (!text.isEmpty()) text[0] = text[0].toUpper();
    SetStatusText(text.toStdString());
    statusLine_->setToolTip(text);
  }
}

QSize UpdaterDialog::AvailableClientSize() const {
  const QScreen* where = screen();
  if (where == nullptr) return QSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
  // The frame is known once the window is; until then it is taken as none.
  const QMargins frame = windowHandle() != nullptr ? windowHandle()->frameMargins() : QMargins();
  return where->availableGeometry().size().shrunkBy(frame);
}

void UpdaterDialog::ApplyTemplateLayout() {
  const DialogBaseUnits units = MeasureDialogBaseUnits(font());
  const QSize available = AvailableClientSize();
  setMinimumSize(MinimumClientSize(available, units));
  resize(InitialClientSize(available, units));
  ArrangeControls();
}

void UpdaterDialog::FitToScreen() {
  const DialogBaseUnits units = MeasureDialogBaseUnits(font());
  const QSize available = AvailableClientSize();
  setMinimumSize(MinimumClientSize(available, units));
  // Wider than the screen can show (the window came up on or moved to a
  // smaller screen): as wide as it can show, the controls rearranged.
  if (width() > available.width()) resize(std::max(available.width(), minimumWidth()), height());
  ArrangeControls();
}

void UpdaterDialog::ArrangeControls() {
  const ControlPlaces places = PlaceControls(width(), MeasureDialogBaseUnits(font()));
  progress_->setGeometry(places.progressBar);
  updateButton_->setGeometry(places.updateButton);
  statusLabel_->setGeometry(places.statusLabel);
  statusLine_->setGeometry(places.statusLine);
}

void UpdaterDialog::OnWindowThread(const std::function<void()>& operation) {
  if (QThread::currentThread() == thread()) {
    operation();
    return;
  }
  // Posted events are delivered in order and never dropped while the window
  // lives (its destructor serves them until the worker has ended); the caller
  // waits until this one has been handled.
  std::promise<void> handled;
  std::future<void> done = handled.get_future();
  auto* event = new WindowOperationEvent(operation, handled);
  Publish(event);
  QCoreApplication::postEvent(this, event);
  done.wait();
}

void UpdaterDialog::customEvent(QEvent* event) {
  Take(event);
  if (event->type() != WindowOperationEvent::TypeId()) {
    QDialog::customEvent(event);
    return;
  }
  static_cast<const WindowOperationEvent*>(event)->Run();
}

void UpdaterDialog::SetStatusText(const std::string& text) {
  OnWindowThread([this, &text] {
    statusLine_->setText(QString::fromStdString(text));
    // Show the beginning of a text longer than the line.
    statusLine_->setCursorPosition(0);
  });
}

void UpdaterDialog::SetUpdateButtonEnabled(bool enabled) {
  OnWindowThread([this, enabled] {
    if (enabled) {
      updateButton_->setEnabled(true);
      if (buttonLostFocus_ && focusWidget() == focusAfterDisabling_) updateButton_->setFocus(Qt::OtherFocusReason);
      buttonLostFocus_ = false;
      return;
    }
    buttonLostFocus_ = focusWidget() == updateButton_;
    updateButton_->setEnabled(false);
    // A disabled widget gives its focus away; remember where it went.
    focusAfterDisabling_ = focusWidget();
  });
}

void UpdaterDialog::SetProgress(int position) {
  OnWindowThread([this, position] { progress_->setValue(std::clamp(position, 0, 100)); });
}

void UpdaterDialog::AttemptEnded(const AttemptResult& result) {
  std::lock_guard lock(endingMutex_);
  lastEnding_ = result;
}

void UpdaterDialog::done(int result) {
  if (updater_.IsAttemptRunning()) return;
  QDialog::done(result);
}

void UpdaterDialog::changeEvent(QEvent* event) {
  QDialog::changeEvent(event);
  if (event->type() == QEvent::FontChange) ApplyTemplateLayout();
  // No maximize, as on Windows, whoever asks (a window manager may offer it
  // for any resizable window; on Wayland, Qt's own frame does). Undone once
  // the change has been handled: a Wayland compositor sends the maximized
  // state after the request, with the screen's size, and takes the window
  // back to its own size only when asked after it (weston answers a request
  // to undo made before the maximized frame was drawn with nothing at all).
  static constexpr Qt::WindowStates kRefused = Qt::WindowMaximized | Qt::WindowFullScreen;
  if (event->type() == QEvent::WindowStateChange && (windowState() & kRefused)) {
    QMetaObject::invokeMethod(
        this, [this] { setWindowState(windowState() & ~kRefused); }, Qt::QueuedConnection);
  }
}

void UpdaterDialog::resizeEvent(QResizeEvent* event) {
  QDialog::resizeEvent(event);
  ArrangeControls();
}

void UpdaterDialog::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  // Now the window has its screen and its frame. A move to another screen
  // checks again.
  if (QWindow* window = windowHandle(); window != nullptr && !screenWatched_) {
    screenWatched_ = true;
    connect(window, &QWindow::screenChanged, this, [this] { FitToScreen(); });
  }
  FitToScreen();
}

void UpdaterDialog::closeEvent(QCloseEvent* event) {
  if (updater_.IsAttemptRunning()) {
    event->ignore();
    // A signal gets no answer on screen: say once on standard error why the
    // program goes on, for whoever sent it from a terminal.
    const int signal = TerminationSignals::Delivering();
    if (signal != 0 && !signalRefusalTold_) {
      signalRefusalTold_ = true;
      const std::string notice = RefusalNotice(signal);
      std::fputs(notice.c_str(), stderr);
      std::fflush(stderr);
    }
    return;
  }
  QDialog::closeEvent(event);
}

void UpdaterDialog::keyPressEvent(QKeyEvent* event) {
  // Enter that no button took (the focus is in the status line) is the
  // dialog's OK and closes it.
  if (IsEnterKey(*event)) {
    accept();
    return;
  }
  QDialog::keyPressEvent(event);
}

void UpdaterDialog::mousePressEvent(QMouseEvent* event) {
  // The background and the "Status:" label move the window, as its caption
  // does; presses on the other controls are theirs.
  QWidget* under = childAt(event->position().toPoint());
  if (event->button() != Qt::LeftButton || (under != nullptr && under != statusLabel_)) {
    QDialog::mousePressEvent(event);
    return;
  }
  event->accept();
  QWindow* window = windowHandle();
  if (window != nullptr && window->startSystemMove()) return;
  dragging_ = true;
  dragOffset_ = event->globalPosition().toPoint() - pos();
}

void UpdaterDialog::mouseMoveEvent(QMouseEvent* event) {
  if (dragging_ && (event->buttons() & Qt::LeftButton)) {
    move(event->globalPosition().toPoint() - dragOffset_);
    event->accept();
    return;
  }
  QDialog::mouseMoveEvent(event);
}

void UpdaterDialog::mouseReleaseEvent(QMouseEvent* event) {
  if (dragging_ && event->button() == Qt::LeftButton) {
    dragging_ = false;
    event->accept();
    return;
  }
  QDialog::mouseReleaseEvent(event);
}

}  // namespace quelvar::qtui
