#include "app/qt/updater_dialog.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QEvent>
#include <QIcon>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMetaObject>
#include <QMouseEvent>
#include <QProgressBar>
#include <QPushButton>
#include <QString>
#include <QThread>
#include <QWindow>
#include <algorithm>
#include <mutex>
#include <thread>
#include <utility>

#include "app/qt/dialog_units.h"

namespace quelvar::qtui {
namespace {

// The application icon in its five sizes, 16 to 128 pixels.
QIcon ApplicationIcon() { return QIcon(QStringLiteral(":/icons/quelvar.ico")); }

bool IsEnterKey(const QKeyEvent& event) {
  const bool plain = event.modifiers() == Qt::NoModifier ||
                     (event.key() == Qt::Key_Enter && event.modifiers() == Qt::KeypadModifier);
  return plain && (event.key() == Qt::Key_Return || event.key() == Qt::Key_Enter);
}

}  // namespace

UpdaterDialog::UpdaterDialog(DeviceLink& link, Clock& clock, const BootloaderGuard& guard,
                             Updater::FirmwareSource firmware)
    : QDialog(nullptr, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                           Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint),
      // Created in the template's order; the tab order follows: the button,
      // then the status line.
      progress_(new QProgressBar(this)),
      updateButton_(new QPushButton(QString::fromLatin1(dialog_template::kUpdateButtonText), this)),
      statusLabel_(new QLabel(QString::fromLatin1(dialog_template::kStatusLabelText), this)),
      statusLine_(new QLineEdit(this)),
      updater_(link, clock, guard, *this, std::move(firmware)) {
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

  updateButton_->setFocus();

  connect(updateButton_, &QPushButton::clicked, this, [this] { updater_.OnBnClickedUpdate(); });

  ApplyTemplateLayout();
}

UpdaterDialog::~UpdaterDialog() {
  // Only a window destroyed without being closed gets here mid-attempt. The
  // worker may be waiting on this thread; serve it until it is done.
  while (updater_.IsAttemptRunning()) {
    QCoreApplication::sendPostedEvents(this, QEvent::MetaCall);
    std::this_thread::yield();
  }
}

void UpdaterDialog::ApplyTemplateLayout() {
  const DialogBaseUnits units = MeasureDialogBaseUnits(font());
  resize(MapDialogSize(dialog_template::kClientSize, units));
  progress_->setGeometry(MapDialogRect(dialog_template::kProgressBar, units));
  updateButton_->setGeometry(MapDialogRect(dialog_template::kUpdateButton, units));
  statusLabel_->setGeometry(MapDialogRect(dialog_template::kStatusLabel, units));
  statusLine_->setGeometry(MapDialogRect(dialog_template::kStatusLine, units));
}

void UpdaterDialog::OnWindowThread(const std::function<void()>& operation) {
  if (QThread::currentThread() == thread()) {
    operation();
    return;
  }
  // The operation goes over by address, under handOverMutex_: the mutex, not
  // Qt's own queue, orders this thread's work before the window's and the
  // window's before what this thread does next, where ThreadSanitizer can see
  // it (Qt's locks live in libraries built without it).
  const std::lock_guard oneCaller(callerMutex_);
  {
    const std::lock_guard lock(handOverMutex_);
    handedOver_ = &operation;
  }
  QMetaObject::invokeMethod(this, "RunHandedOverOperation", Qt::BlockingQueuedConnection);
  const std::lock_guard lock(handOverMutex_);
}

void UpdaterDialog::RunHandedOverOperation() {
  const std::lock_guard lock(handOverMutex_);
  if (handedOver_ == nullptr) return;
  (*handedOver_)();
  handedOver_ = nullptr;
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

void UpdaterDialog::done(int result) {
  if (updater_.IsAttemptRunning()) return;
  QDialog::done(result);
}

void UpdaterDialog::changeEvent(QEvent* event) {
  QDialog::changeEvent(event);
  if (event->type() == QEvent::FontChange) ApplyTemplateLayout();
}

void UpdaterDialog::closeEvent(QCloseEvent* event) {
  if (updater_.IsAttemptRunning()) {
    event->ignore();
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
