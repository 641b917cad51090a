// The Qt updater window over the simulated mouse on virtual time. The attempt's
// worker still runs on its own thread and waits on the window for every window
// operation, so the tests wait for it with a bounded event-loop wait.
#include "app/qt/updater_dialog.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QApplication>
#include <QEvent>
#include <QEventLoop>
#include <QIcon>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QTest>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <initializer_list>
#include <optional>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <numeric>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "app/qt/dialog_units.h"
#include "app/qt/termination_signals.h"
#include "build_settings.h"
#include "base/clock.h"
#include "device/device_link.h"
#include "image/embedded_resource.h"
#include "sim/simulated_mouse.h"
#include "update/updater.h"

namespace quelvar::qtui {
namespace {

using ::testing::ElementsAre;
using ::testing::Each;
using ::testing::IsEmpty;

constexpr std::chrono::milliseconds kAttemptTimeout{60000};
const std::string kCurrentVersionText = "Mouse firmware current version 3.01";
const std::string kSuccessText = "Firmware update successful! Your mouse firmware is now: version 3.02";

// Runs the event loop, serving the worker's window operations as they arrive,
// until done() holds or timeout has passed. Returns done().
bool ServeEventsUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = kAttemptTimeout) {
  if (done()) return true;
  QEventLoop loop;
  // The worker's last step after its last window operation wakes nothing:
  // look again every millisecond.
  QTimer check;
  QObject::connect(&check, &QTimer::timeout, &loop, [&] {
    if (done()) loop.quit();
  });
  check.start(1);
  QTimer::singleShot(timeout, &loop, &QEventLoop::quit);
  loop.exec();
  return done();
}

// What the window showed, in order, as seen on the window's thread.
class WindowLog : public QObject {
 public:
  struct Entry {
    enum class Kind { kStatus, kProgress, kButton };
    Kind kind;
    std::string status;
    int progress = 0;
    bool enabled = false;
  };

  WindowLog(QLineEdit& statusLine, QProgressBar& progress, QPushButton& button) : button_(button) {
    connect(&statusLine, &QLineEdit::textChanged, this, [this](const QString& text) {
      entries_.push_back({Entry::Kind::kStatus, text.toStdString()});
    });
    connect(&progress, &QProgressBar::valueChanged, this,
            [this](int value) { entries_.push_back({Entry::Kind::kProgress, {}, value}); });
    button.installEventFilter(this);
  }

  std::vector<std::string> Statuses() const {
    std::vector<std::string> out;
    for (const Entry& e : entries_)
      if (e.kind == Entry::Kind::kStatus) out.push_back(e.status);
    return out;
  }
  std::vector<int> Progress() const {
    std::vector<int> out;
    for (const Entry& e : entries_)
      if (e.kind == Entry::Kind::kProgress) out.push_back(e.progress);
    return out;
  }
  std::vector<bool> ButtonStates() const {
    std::vector<bool> out;
    for (const Entry& e : entries_)
      if (e.kind == Entry::Kind::kButton) out.push_back(e.enabled);
    return out;
  }
  const std::vector<Entry>& Entries() const { return entries_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched == &button_ && event->type() == QEvent::EnabledChange) {
      entries_.push_back({Entry::Kind::kButton, {}, 0, button_.isEnabled()});
    }
    return false;
  }

 private:
  QPushButton& button_;
  std::vector<Entry> entries_;
};

class UpdaterDialogTest : public ::testing::Test {
 public:
  explicit UpdaterDialogTest(sim::MouseSettings settings = sim::DefaultMouse(build::kVendorId, build::kBootloaderGuard))
      : mouse(clock, std::move(settings)) {}

  QProgressBar& Progress() { return *dialog->findChild<QProgressBar*>(QStringLiteral("progress")); }
  QPushButton& Button() { return *dialog->findChild<QPushButton*>(QStringLiteral("updateButton")); }
  QLabel& Label() { return *dialog->findChild<QLabel*>(QStringLiteral("statusLabel")); }
  QLineEdit& StatusLine() { return *dialog->findChild<QLineEdit*>(QStringLiteral("statusLine")); }


 protected:
  // Shows the window and makes it the active one, as it is right after start.
  void ShowActive() {
    dialog->show();
    dialog->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(dialog.get()));
  }

  // Serves the worker's window operations until the attempt is over.
  [[nodiscard]] bool WaitForAttempt() {
    return ServeEventsUntil([this] { return !dialog->IsAttemptRunning(); });
  }

  static void PressKey(QWidget& target, Qt::Key key) { QTest::keyClick(&target, key); }


 public:
  VirtualClock clock;
  sim::SimulatedMouse mouse;
  DeviceLink link{mouse, clock, build::kVendorId};
  std::unique_ptr<UpdaterDialog> dialog =
      std::make_unique<UpdaterDialog>(link, clock, build::kBootloaderGuard, FindEmbeddedFirmware);
};

// --- Layout -----------------------------------------------------------------

TEST_F(UpdaterDialogTest, ControlsSitWhereTheTemplatePutsThem) {
  const DialogBaseUnits units = MeasureDialogBaseUnits(dialog->font());
  ASSERT_GT(units.x, 0);
  ASSERT_GT(units.y, 0);
  EXPECT_EQ(dialog->size(), MapDialogSize({375, 100}, units));

  struct Control {
    const char* name;
    QWidget* widget;
    QRect du;
  };
  const Control controls[] = {
      {"progress bar 1000", &Progress(), {36, 35, 294, 23}},
      {"button 1001", &Button(), {245, 67, 86, 19}},
      {"label", &Label(), {36, 21, 24, 8}},
      {"status line 1017", &StatusLine(), {63, 17, 266, 14}},
  };
  for (const Control& c : controls) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.widget->geometry(), MapDialogRect(c.du, units));
    EXPECT_TRUE(dialog->rect().contains(c.widget->geometry()));
  }
}

TEST_F(UpdaterDialogTest, LayoutFollowsTheWindowFont) {
  const QSize before = dialog->size();
  const QRect buttonBefore = Button().geometry();

  // A little larger, so that the window still fits the test's screen.
  QFont larger = dialog->font();
  larger.setPixelSize(QFontInfo(dialog->font()).pixelSize() + 1);
  dialog->setFont(larger);

  const DialogBaseUnits units = MeasureDialogBaseUnits(larger);
  ASSERT_LE(MapDialogSize({375, 100}, units).width(), dialog->screen()->availableGeometry().width())
      << "the larger font's window does not fit the test's screen";
  EXPECT_EQ(dialog->size(), MapDialogSize({375, 100}, units));
  EXPECT_EQ(Button().geometry(), MapDialogRect({245, 67, 86, 19}, units));
  EXPECT_GT(dialog->width(), before.width());
  EXPECT_GT(Button().x(), buttonBefore.x());
}

// Two controls overlap, or one is not whole inside the window: what.
std::string MisplacedControls(QWidget& window, const std::vector<QWidget*>& controls) {
  std::string problems;
  for (std::size_t i = 0; i < controls.size(); ++i) {
    const QRect place = controls[i]->geometry();
    if (!window.rect().contains(place)) problems += controls[i]->objectName().toStdString() + " sticks out; ";
    for (std::size_t k = i + 1; k < controls.size(); ++k) {
      if (place.intersects(controls[k]->geometry())) {
        problems += controls[i]->objectName().toStdString() + " overlaps " + controls[k]->objectName().toStdString() +
                    "; ";
      }
    }
  }
  return problems;
}

// A font too large for the template on this screen (as a font DPI of 144 on
// an 800x600 screen is): the window opens as wide as the screen shows and
// places every control within it.
TEST_F(UpdaterDialogTest, AFontTooLargeForTheScreenRearrangesTheControls) {
  QFont larger = dialog->font();
  larger.setPixelSize(2 * QFontMetrics(dialog->font()).height());
  dialog->setFont(larger);
  ShowActive();

  const DialogBaseUnits units = MeasureDialogBaseUnits(larger);
  const QRect screen = dialog->screen()->availableGeometry();
  ASSERT_GT(MapDialogSize({338, 94}, units).width(), screen.width()) << "the template fits: nothing is shown";
  EXPECT_TRUE(screen.contains(dialog->frameGeometry())) << "the window does not fit its screen";
  EXPECT_LE(dialog->minimumWidth() + dialog->frameGeometry().width() - dialog->width(), screen.width());
  const std::vector<QWidget*> controls = {&Progress(), &Button(), &Label(), &StatusLine()};
  EXPECT_EQ(MisplacedControls(*dialog, controls), "");
  // The rows stay: the status line, then the bar, then the button at the
  // right, whose text shows whole.
  EXPECT_LT(StatusLine().geometry().bottom(), Progress().y());
  EXPECT_LT(Progress().geometry().bottom(), Button().y());
  EXPECT_GE(Button().width(), Button().sizeHint().width());

  // Shrunk as far as it goes, and grown again past the template's size.
  dialog->resize(10, dialog->height());
  QCoreApplication::processEvents();
  EXPECT_EQ(dialog->width(), dialog->minimumWidth());
  EXPECT_EQ(MisplacedControls(*dialog, controls), "");
  dialog->resize(MapDialogSize({375, 100}, units));
  QCoreApplication::processEvents();
  EXPECT_EQ(Button().geometry(), MapDialogRect({245, 67, 86, 19}, units));
  EXPECT_EQ(Progress().geometry(), MapDialogRect({36, 35, 294, 23}, units));
}

TEST_F(UpdaterDialogTest, ResizingLeavesTheControlsInPlace) {
  ShowActive();
  const QRect progress = Progress().geometry();
  const QRect button = Button().geometry();
  const QRect line = StatusLine().geometry();
  dialog->resize(dialog->width() * 2, dialog->height() * 3);
  QCoreApplication::processEvents();
  EXPECT_EQ(Progress().geometry(), progress);
  EXPECT_EQ(Button().geometry(), button);
  EXPECT_EQ(StatusLine().geometry(), line);
}

// The largest size a window has had since it was watched.
class LargestSize : public QObject {
 public:
  explicit LargestSize(QWidget& window) : window_(window) { window_.installEventFilter(this); }
  ~LargestSize() override { window_.removeEventFilter(this); }
  QSize Get() const { return largest_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched == &window_ && event->type() == QEvent::Resize) largest_ = largest_.expandedTo(window_.size());
    return false;
  }

 private:
  QWidget& window_;
  QSize largest_;
};

// As on Windows: a sizing border, no maximize. A maximized frame left the
// controls in its top-left corner. A Wayland compositor answers in its own
// time, and has given the window the screen's size by then: the window must
// come back to its own size.
TEST_F(UpdaterDialogTest, RefusesToBeMaximized) {
  ShowActive();
  const QSize normal = dialog->size();
  const QRect button = Button().geometry();
  const auto settled = [&] {
    return !(dialog->windowState() & (Qt::WindowMaximized | Qt::WindowFullScreen)) && dialog->size() == normal;
  };
  const bool compositor = QGuiApplication::platformName() == QStringLiteral("wayland");
  const std::pair<const char*, std::function<void()>> requests[] = {
      {"maximized", [&] { dialog->setWindowState(Qt::WindowMaximized); }},
      {"full screen", [&] { dialog->setWindowState(Qt::WindowFullScreen); }},
      {"showMaximized", [&] { dialog->showMaximized(); }},
  };
  for (const auto& [what, request] : requests) {
    const LargestSize largest(*dialog);
    request();
    if (compositor) {
      EXPECT_TRUE(QTest::qWaitFor([&] { return largest.Get().width() > normal.width(); })) << what;
    }
    EXPECT_TRUE(QTest::qWaitFor(settled)) << what << ": " << dialog->width() << "x" << dialog->height();
  }
  EXPECT_EQ(Button().geometry(), button);
}

// Shrunk, the frame stops where every control is still whole.
TEST_F(UpdaterDialogTest, NeverShrinksBelowItsControls) {
  ShowActive();
  dialog->resize(10, 10);
  QCoreApplication::processEvents();
  EXPECT_GT(dialog->width(), 10);
  for (QWidget* control : std::initializer_list<QWidget*>{&Progress(), &Button(), &Label(), &StatusLine()}) {
    EXPECT_TRUE(dialog->rect().contains(control->geometry())) << control->objectName().toStdString();
  }
  EXPECT_LT(dialog->minimumWidth(), MapDialogSize({375, 100}, MeasureDialogBaseUnits(dialog->font())).width());
}

// --- Start-up state ---------------------------------------------------------

TEST_F(UpdaterDialogTest, StartsIdleWithCaptionTextsAndIcon) {
  EXPECT_EQ(dialog->windowTitle(), QStringLiteral("Orvalen Quelvar Firmware Updater"));
  EXPECT_EQ(Button().text(), QStringLiteral("Update Firmware"));
  EXPECT_EQ(Label().text(), QStringLiteral("Status:"));
  EXPECT_TRUE(StatusLine().text().isEmpty());
  EXPECT_FALSE(StatusLine().hasFrame());
  EXPECT_FALSE(StatusLine().isReadOnly());
  EXPECT_EQ(Progress().minimum(), 0);
  EXPECT_EQ(Progress().maximum(), 100);
  EXPECT_EQ(Progress().value(), 0);
  EXPECT_FALSE(Progress().isTextVisible());
  EXPECT_TRUE(Button().isEnabled());
  EXPECT_FALSE(dialog->IsAttemptRunning());
  // Nothing touches the mouse before the button is pressed.
  EXPECT_THAT(mouse.Trace(), IsEmpty());

  const Qt::WindowFlags flags = dialog->windowFlags();
  EXPECT_TRUE(flags & Qt::WindowMinimizeButtonHint);
  EXPECT_TRUE(flags & Qt::WindowCloseButtonHint);
  EXPECT_FALSE(flags & Qt::WindowMaximizeButtonHint);

  const QList<QSize> sizes = dialog->windowIcon().availableSizes();
  for (const int size : {16, 32, 48, 64, 128}) {
    EXPECT_TRUE(sizes.contains(QSize(size, size))) << size;
  }
}

TEST_F(UpdaterDialogTest, ButtonHasTheFocusAtStartThenTheStatusLine) {
  ShowActive();
  EXPECT_EQ(QApplication::focusWidget(), &Button());
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
  EXPECT_EQ(QApplication::focusWidget(), &StatusLine());
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
  EXPECT_EQ(QApplication::focusWidget(), &Button());
}

TEST_F(UpdaterDialogTest, OpensCentredOnTheScreen) {
  ShowActive();
  const QRect screen = dialog->screen()->availableGeometry();
  const QPoint offset = dialog->frameGeometry().center() - screen.center();
  EXPECT_LE(std::abs(offset.x()), 1);
  EXPECT_LE(std::abs(offset.y()), 1);
}

// --- The update -------------------------------------------------------------

TEST_F(UpdaterDialogTest, ClickRunsTheWholeUpdate) {
  ShowActive();
  WindowLog log(StatusLine(), Progress(), Button());

  QTest::mouseClick(&Button(), Qt::LeftButton);
  // Detection ran on this thread; the worker now waits for the window.
  EXPECT_TRUE(dialog->IsAttemptRunning());
  EXPECT_EQ(StatusLine().text().toStdString(), kCurrentVersionText);
  EXPECT_FALSE(Button().isEnabled());
  ASSERT_TRUE(WaitForAttempt());

  // Clearing the already empty line changes nothing; then the two texts.
  EXPECT_THAT(log.Statuses(), ElementsAre(kCurrentVersionText, kSuccessText));
  EXPECT_EQ(StatusLine().text().toStdString(), kSuccessText);
  // Disabled at the click, enabled once at the end.
  EXPECT_THAT(log.ButtonStates(), ElementsAre(false, true));
  EXPECT_TRUE(Button().isEnabled());

  // The bar moves forward only and ends full.
  const std::vector<int> progress = log.Progress();
  ASSERT_FALSE(progress.empty());
  EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
  EXPECT_EQ(progress.back(), 100);
  EXPECT_EQ(Progress().value(), 100);

  // Every progress step and the final text came while the button was off.
  const std::vector<WindowLog::Entry>& entries = log.Entries();
  const auto enabledAt = std::find_if(entries.begin(), entries.end(), [](const WindowLog::Entry& e) {
    return e.kind == WindowLog::Entry::Kind::kButton && e.enabled;
  });
  EXPECT_EQ(enabledAt, entries.end() - 1);

  EXPECT_EQ(mouse.FirmwareVersion(), 0x0302);
  EXPECT_EQ(mouse.PostUpdateCommands(), 1);
  EXPECT_EQ(mouse.OpenHandles(), 0);
  // The focus the disabled button lost comes back to it.
  EXPECT_EQ(QApplication::focusWidget(), &Button());
}

TEST_F(UpdaterDialogTest, EnterOnTheFocusedButtonPressesIt) {
  ShowActive();
  ASSERT_EQ(QApplication::focusWidget(), &Button());
  PressKey(*QApplication::focusWidget(), Qt::Key_Return);
  EXPECT_TRUE(dialog->IsAttemptRunning());
  ASSERT_TRUE(WaitForAttempt());
  EXPECT_EQ(StatusLine().text().toStdString(), kSuccessText);
  EXPECT_TRUE(dialog->isVisible());

  // The button has its focus back, so Enter runs the next update too.
  ASSERT_EQ(QApplication::focusWidget(), &Button());
  PressKey(*QApplication::focusWidget(), Qt::Key_Enter);
  EXPECT_TRUE(dialog->IsAttemptRunning());
  ASSERT_TRUE(WaitForAttempt());
  EXPECT_EQ(StatusLine().text().toStdString(), kSuccessText);
  EXPECT_EQ(mouse.PostUpdateCommands(), 2);
}

TEST_F(UpdaterDialogTest, FocusMovedDuringTheAttemptStaysWhereTheUserPutIt) {
  ShowActive();
  QTest::mouseClick(&Button(), Qt::LeftButton);
  ASSERT_TRUE(dialog->IsAttemptRunning());
  // The disabled button gave its focus to the status line; the user clicks
  // elsewhere and back into it, then types.
  StatusLine().setFocus(Qt::MouseFocusReason);
  Progress().setFocusPolicy(Qt::ClickFocus);
  Progress().setFocus(Qt::MouseFocusReason);
  ASSERT_TRUE(WaitForAttempt());
  EXPECT_EQ(QApplication::focusWidget(), &Progress());
}

TEST_F(UpdaterDialogTest, TypedStatusTextIsReplacedByTheNextUpdate) {
  ShowActive();
  StatusLine().setFocus();
  QTest::keyClicks(&StatusLine(), QStringLiteral("my notes"));
  EXPECT_EQ(StatusLine().text(), QStringLiteral("my notes"));

  QTest::mouseClick(&Button(), Qt::LeftButton);
  ASSERT_TRUE(WaitForAttempt());
  EXPECT_EQ(StatusLine().text().toStdString(), kSuccessText);
  // A text longer than the line shows its beginning.
  EXPECT_EQ(StatusLine().cursorPosition(), 0);
}

class UpdaterDialogNoMouseTest : public UpdaterDialogTest {
 protected:
  static sim::MouseSettings Absent() {
    sim::MouseSettings settings = sim::DefaultMouse(build::kVendorId, build::kBootloaderGuard);
    settings.startMode = sim::MouseMode::kAbsent;
    return settings;
  }
  UpdaterDialogNoMouseTest() : UpdaterDialogTest(Absent()) {}
};

TEST_F(UpdaterDialogNoMouseTest, DetectionBlocksTheClickThenReportsNoDevice) {
  ShowActive();
  WindowLog log(StatusLine(), Progress(), Button());
  QTest::mouseClick(&Button(), Qt::LeftButton);
  // The whole search ran inside the click, on the window's thread: no worker.
  EXPECT_FALSE(dialog->IsAttemptRunning());
  EXPECT_EQ(StatusLine().text().toStdString(), "Device not found");
  EXPECT_THAT(log.ButtonStates(), ElementsAre(false, true));
  const std::vector<Milliseconds> pauses = clock.Pauses();
  EXPECT_EQ(std::accumulate(pauses.begin(), pauses.end(), Milliseconds{0}), Milliseconds{19500});
}

// The mouse is there but this user may not open it: the window names the
// udev rule instead of "Device not found".
TEST_F(UpdaterDialogNoMouseTest, SaysWhenTheMouseIsThereButClosedToTheUser) {
  const std::string problem =
      "the mouse is connected (/dev/hidraw3) but this user may not open it (Permission denied). Install the udev "
      "rule 70-quelvar-mouse.rules into /etc/udev/rules.d/, then run: udevadm control --reload-rules && udevadm "
      "trigger";
  int asked = 0;
  dialog = std::make_unique<UpdaterDialog>(link, clock, build::kBootloaderGuard, FindEmbeddedFirmware,
                                           [&]() -> std::optional<std::string> {
                                             ++asked;
                                             return problem;
                                           });
  ShowActive();
  QTest::mouseClick(&Button(), Qt::LeftButton);
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(StatusLine().text().toStdString(), "T" + problem.substr(1));
  EXPECT_EQ(StatusLine().cursorPosition(), 0);
  EXPECT_EQ(StatusLine().toolTip().toStdString(), "T" + problem.substr(1));
  EXPECT_TRUE(Button().isEnabled());

  // No problem to tell: "Device not found" stays.
  dialog = std::make_unique<UpdaterDialog>(link, clock, build::kBootloaderGuard, FindEmbeddedFirmware,
                                           [&]() -> std::optional<std::string> {
                                             ++asked;
                                             return std::nullopt;
                                           });
  ShowActive();
  QTest::mouseClick(&Button(), Qt::LeftButton);
  EXPECT_EQ(asked, 2);
  EXPECT_EQ(StatusLine().text().toStdString(), "Device not found");
}

TEST_F(UpdaterDialogTest, AFoundMouseNeverAsksAboutAccess) {
  bool asked = false;
  dialog = std::make_unique<UpdaterDialog>(link, clock, build::kBootloaderGuard, FindEmbeddedFirmware,
                                           [&]() -> std::optional<std::string> {
                                             asked = true;
                                             return "closed";
                                           });
  ShowActive();
  QTest::mouseClick(&Button(), Qt::LeftButton);
  ASSERT_TRUE(WaitForAttempt());
  EXPECT_FALSE(asked);
  EXPECT_EQ(StatusLine().text().toStdString(), kSuccessText);
}

// --- Window operations across threads --------------------------------------

TEST_F(UpdaterDialogTest, ProgressIsClampedToTheBar) {
  const std::pair<int, int> cases[] = {{0, 0}, {57, 57}, {100, 100}, {101, 100}, {250, 100}, {-5, 0}};
  for (const auto& [position, shown] : cases) {
    dialog->SetProgress(50);  // a value different from each expectation's neighbour
    dialog->SetProgress(position);
    EXPECT_EQ(Progress().value(), shown) << position;
  }
}

TEST_F(UpdaterDialogTest, OperationsFromAnotherThreadReturnOnceShown) {
  // Each operation has been handled by the window's thread when it returns:
  // the window's record of a value always comes before the caller's.
  std::mutex mutex;
  std::vector<std::string> order;
  QObject::connect(&Progress(), &QProgressBar::valueChanged, dialog.get(), [&](int value) {
    std::lock_guard lock(mutex);
    order.push_back("shown " + std::to_string(value));
  });
  QObject::connect(&StatusLine(), &QLineEdit::textChanged, dialog.get(), [&](const QString& text) {
    std::lock_guard lock(mutex);
    order.push_back("shown " + text.toStdString());
  });

  constexpr int kSteps = 40;
  std::atomic<bool> done{false};
  std::thread caller([&] {
    for (int i = 1; i <= kSteps; ++i) {
      dialog->SetProgress(i);
      {
        std::lock_guard lock(mutex);
        order.push_back("returned " + std::to_string(i));
      }
      dialog->SetStatusText("text " + std::to_string(i));
      {
        std::lock_guard lock(mutex);
        order.push_back("returned text " + std::to_string(i));
      }
      dialog->SetUpdateButtonEnabled(i % 2 == 0);
    }
    done = true;
  });
  const bool finished = ServeEventsUntil([&] { return done.load(); });
  caller.join();
  ASSERT_TRUE(finished);

  std::vector<std::string> expected;
  for (int i = 1; i <= kSteps; ++i) {
    expected.push_back("shown " + std::to_string(i));
    expected.push_back("returned " + std::to_string(i));
    expected.push_back("shown text " + std::to_string(i));
    expected.push_back("returned text " + std::to_string(i));
  }
  EXPECT_EQ(order, expected);
  EXPECT_EQ(Progress().value(), kSteps);
  EXPECT_EQ(StatusLine().text().toStdString(), "text " + std::to_string(kSteps));
  EXPECT_TRUE(Button().isEnabled());
}

// --- Closing ----------------------------------------------------------------

// Raises signal with the window's signal relay in place, as the program wires
// it, and has the relay tell what arrived.
void RaiseTerminationSignal(UpdaterDialog& dialog, int signal) {
  TerminationSignals relay;
  QObject::connect(&relay, &TerminationSignals::received, &dialog, &QWidget::close);
  std::raise(signal);
  relay.DeliverPending();
}

// Through the event loop: the pipe's notifier tells the window.
TEST_F(UpdaterDialogTest, ASignalReachesTheWindowThroughTheEventLoop) {
  TerminationSignals relay;
  std::vector<int> received;
  QObject::connect(&relay, &TerminationSignals::received, dialog.get(), [&](int signal) {
    received.push_back(signal);
    dialog->close();
  });
  ShowActive();
  std::raise(SIGHUP);
  std::raise(SIGTERM);
  EXPECT_TRUE(ServeEventsUntil([&] { return !dialog->isVisible(); }, std::chrono::milliseconds(5000)));
  EXPECT_THAT(received, ElementsAre(SIGHUP, SIGTERM));
}

struct CloseWay {
  const char* name;
  std::function<void(UpdaterDialog&, QLineEdit&)> close;
  QDialog::DialogCode result;
};

// Test names show the way, not the bytes of the case.
void PrintTo(const CloseWay& way, std::ostream* out) { *out << way.name; }

class UpdaterDialogCloseTest : public UpdaterDialogTest, public ::testing::WithParamInterface<CloseWay> {};

TEST_P(UpdaterDialogCloseTest, ClosesWhenIdle) {
  ShowActive();
  GetParam().close(*dialog, StatusLine());
  EXPECT_FALSE(dialog->isVisible());
  EXPECT_EQ(dialog->result(), GetParam().result);
  // Closing is all it did: no update started.
  EXPECT_THAT(mouse.Trace(), IsEmpty());
}

TEST_P(UpdaterDialogCloseTest, IsRefusedWhileAnAttemptRuns) {
  ShowActive();
  QTest::mouseClick(&Button(), Qt::LeftButton);
  // The worker waits for this thread, which handles nothing meanwhile: the
  // attempt is certainly still running.
  ASSERT_TRUE(dialog->IsAttemptRunning());
  GetParam().close(*dialog, StatusLine());
  EXPECT_TRUE(dialog->isVisible());

  ASSERT_TRUE(WaitForAttempt());
  EXPECT_EQ(StatusLine().text().toStdString(), kSuccessText);
  GetParam().close(*dialog, StatusLine());
  EXPECT_FALSE(dialog->isVisible());
  EXPECT_EQ(dialog->result(), GetParam().result);
}

INSTANTIATE_TEST_SUITE_P(
    Ways, UpdaterDialogCloseTest,
    ::testing::Values(CloseWay{"CloseBox", [](UpdaterDialog& d, QLineEdit&) { d.close(); },
                               QDialog::Rejected},
                      CloseWay{"Escape",
                               [](UpdaterDialog& d, QLineEdit&) {
                                 QWidget* focus = QApplication::focusWidget();
                                 QTest::keyClick(focus != nullptr ? focus : &d, Qt::Key_Escape);
                               },
                               QDialog::Rejected},
                      CloseWay{"EnterInStatusLine",
                               [](UpdaterDialog&, QLineEdit& line) {
                                 line.setFocus();
                                 QTest::keyClick(&line, Qt::Key_Return);
                               },
                               QDialog::Accepted},
                      // The real signal through its handler and pipe, told
                      // here at once (the event loop would also serve the
                      // attempt's worker and let it finish).
                      CloseWay{"Sigterm", [](UpdaterDialog& d, QLineEdit&) { RaiseTerminationSignal(d, SIGTERM); },
                               QDialog::Rejected},
                      CloseWay{"Sigint", [](UpdaterDialog& d, QLineEdit&) { RaiseTerminationSignal(d, SIGINT); },
                               QDialog::Rejected},
                      CloseWay{"Sighup", [](UpdaterDialog& d, QLineEdit&) { RaiseTerminationSignal(d, SIGHUP); },
                               QDialog::Rejected},
                      // The others that would end the program, a real-time
                      // one among them, go the same way.
                      CloseWay{"Sigquit", [](UpdaterDialog& d, QLineEdit&) { RaiseTerminationSignal(d, SIGQUIT); },
                               QDialog::Rejected},
                      CloseWay{"Sigusr1", [](UpdaterDialog& d, QLineEdit&) { RaiseTerminationSignal(d, SIGUSR1); },
                               QDialog::Rejected},
                      CloseWay{"Sigrtmin", [](UpdaterDialog& d, QLineEdit&) { RaiseTerminationSignal(d, SIGRTMIN); },
                               QDialog::Rejected}),
    [](const ::testing::TestParamInfo<CloseWay>& info) { return std::string(info.param.name); });

// A refused signal has no answer on screen; standard error says once per
// attempt why the program goes on. The close box, which the user sees refused,
// says nothing.
TEST_F(UpdaterDialogTest, TellsTheFirstRefusedSignalOfEachAttempt) {
  const std::string notice = " refused: the firmware update is being written to the mouse and must finish first; "
                             "close the window when it is done.\n";
  const std::string program = program_invocation_short_name;
  ShowActive();
  for (const auto& [signal, name] : {std::pair{SIGUSR1, "SIGUSR1"}, std::pair{SIGHUP, "SIGHUP"}}) {
    QTest::mouseClick(&Button(), Qt::LeftButton);
    ASSERT_TRUE(dialog->IsAttemptRunning());
    ::testing::internal::CaptureStderr();
    dialog->close();
    RaiseTerminationSignal(*dialog, signal);
    RaiseTerminationSignal(*dialog, SIGTERM);
    RaiseTerminationSignal(*dialog, signal);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), program + ": " + name + notice);
    EXPECT_TRUE(dialog->isVisible());
    ASSERT_TRUE(WaitForAttempt());
    EXPECT_EQ(StatusLine().text().toStdString(), kSuccessText);
  }
  ::testing::internal::CaptureStderr();
  RaiseTerminationSignal(*dialog, SIGTERM);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_FALSE(dialog->isVisible());
}

TEST(SignalNameTest, NamesSignalsAsKillDoes) {
  EXPECT_EQ(SignalName(SIGTERM), "SIGTERM");
  EXPECT_EQ(SignalName(SIGINT), "SIGINT");
  EXPECT_EQ(SignalName(SIGRTMIN), "SIGRTMIN");
  EXPECT_EQ(SignalName(SIGRTMIN + 3), "SIGRTMIN+3");
}

TEST_F(UpdaterDialogTest, DestroyedMidAttemptTheWindowLetsTheAttemptFinish) {
  ShowActive();
  QTest::mouseClick(&Button(), Qt::LeftButton);
  ASSERT_TRUE(dialog->IsAttemptRunning());
  dialog.reset();
  EXPECT_EQ(mouse.FirmwareVersion(), 0x0302);
  EXPECT_EQ(mouse.OpenHandles(), 0);
}

// --- Moving -----------------------------------------------------------------

struct DragCase {
  const char* name;
  QWidget* (*target)(UpdaterDialogTest&);
  bool moves;
};

void PrintTo(const DragCase& place, std::ostream* out) { *out << place.name; }

class UpdaterDialogDragTest : public UpdaterDialogTest, public ::testing::WithParamInterface<DragCase> {};

// Presses at a point of target, drags by (40, 25) and releases, delivering the
// events the way the application does: to the widget under the pointer, passed
// up to the window when the widget leaves them.
void Drag(QWidget& target, QPoint local) {
  QWidget& window = *target.window();
  const QPoint global = window.pos() + target.mapTo(&window, local);
  const QPoint delta(40, 25);
  QMouseEvent press(QEvent::MouseButtonPress, local, global, Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(&target, &press);
  QMouseEvent move(QEvent::MouseMove, local + delta, global + delta, Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(&target, &move);
  QMouseEvent release(QEvent::MouseButtonRelease, local + delta, global + delta, Qt::LeftButton, Qt::NoButton,
                      Qt::NoModifier);
  QApplication::sendEvent(&target, &release);
}

TEST_P(UpdaterDialogDragTest, LeftPressMovesTheWindowFromBackgroundAndLabelOnly) {
  ShowActive();
  const QPoint before = dialog->pos();
  QWidget& target = *GetParam().target(*this);
  // The background is pressed between the label and the progress bar; the
  // controls in their middles.
  const QPoint local = &target == dialog.get() ? QPoint(Label().x() + 2, Progress().y() - 2) : target.rect().center();
  ASSERT_EQ(dialog->childAt(target.mapTo(dialog.get(), local)), &target == dialog.get() ? nullptr : &target);
  Drag(target, local);
  EXPECT_EQ(dialog->pos(), GetParam().moves ? before + QPoint(40, 25) : before);
  EXPECT_FALSE(dialog->IsAttemptRunning());
}

INSTANTIATE_TEST_SUITE_P(
    Places, UpdaterDialogDragTest,
    ::testing::Values(
        DragCase{"Background", [](UpdaterDialogTest& t) -> QWidget* { return t.dialog.get(); }, true},
        DragCase{"Label", [](UpdaterDialogTest& t) -> QWidget* { return &t.Label(); }, true},
        DragCase{"ProgressBar", [](UpdaterDialogTest& t) -> QWidget* { return &t.Progress(); }, false},
        DragCase{"StatusLine", [](UpdaterDialogTest& t) -> QWidget* { return &t.StatusLine(); }, false}),
    [](const ::testing::TestParamInfo<DragCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quelvar::qtui
