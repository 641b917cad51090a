// The updater window with a font DPI of 144 on an 800x600 screen, as a desktop
// set to 150 % on a small or old display shows it: Qt draws everything half as
// large again, so the screen holds 533x400 of the window's pixels and the
// template's controls (592 of them wide) do not fit. The window must still fit
// the screen with every control whole. Its own program: the font DPI and the
// screen are fixed before the application starts.
#include <gtest/gtest.h>

#include <QApplication>
#include <QByteArray>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QTest>
#include <string>
#include <vector>

#include "app/qt/updater_dialog.h"
#include "tests/qt/simulated_window.h"

namespace quelvar::qtui {
namespace {

class SmallScreenTest : public ::testing::Test, protected SimulatedWindow {};

// A rectangle in the screen's own pixels.
QRect DevicePixels(const QRect& logical, qreal ratio) {
  return QRectF(QPointF(logical.topLeft()) * ratio, QSizeF(logical.size()) * ratio).toRect();
}

TEST_F(SmallScreenTest, TheWindowAndEveryControlFitTheScreen) {
  dialog.show();
  dialog.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&dialog));
  const QScreen& screen = *dialog.screen();
  ASSERT_EQ(screen.devicePixelRatio(), 1.5) << "the font DPI did not take";
  ASSERT_EQ(DevicePixels(screen.geometry(), 1.5), QRect(0, 0, 800, 600));

  const QRect available = screen.availableGeometry();
  EXPECT_TRUE(available.contains(dialog.frameGeometry()));
  // The smallest the window may be, with its frame, fits too.
  const QSize frame = dialog.frameGeometry().size() - dialog.size();
  EXPECT_LE(dialog.minimumWidth() + frame.width(), available.width());
  EXPECT_LE(dialog.minimumHeight() + frame.height(), available.height());
  EXPECT_LE(DevicePixels(QRect(QPoint(), dialog.minimumSize() + frame), 1.5).width(), 800);

  QPushButton& button = Find<QPushButton>("updateButton");
  const std::vector<QWidget*> controls = {&Find<QProgressBar>("progress"), &button, &Find<QLabel>("statusLabel"),
                                          &Find<QLineEdit>("statusLine")};
  for (std::size_t i = 0; i < controls.size(); ++i) {
    SCOPED_TRACE(controls[i]->objectName().toStdString());
    EXPECT_TRUE(dialog.rect().contains(controls[i]->geometry()));
    EXPECT_TRUE(available.contains(QRect(controls[i]->mapToGlobal(QPoint(0, 0)), controls[i]->size())));
    for (std::size_t k = i + 1; k < controls.size(); ++k) {
      EXPECT_FALSE(controls[i]->geometry().intersects(controls[k]->geometry()))
          << "overlaps " << controls[k]->objectName().toStdString();
    }
  }
  EXPECT_GE(button.width(), button.sizeHint().width()) << "the button's text is cut";

  // The button works where it is.
  QTest::mouseClick(&button, Qt::LeftButton);
  ASSERT_TRUE(QTest::qWaitFor([&] { return !dialog.IsAttemptRunning(); }, 60000));
  EXPECT_EQ(Find<QLineEdit>("statusLine").text().toStdString(),
            "Firmware update successful! Your mouse firmware is now: version 3.02");
}

}  // namespace
}  // namespace quelvar::qtui

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // Listing the tests (CTest does it at build time) needs no window system.
  if (GTEST_FLAG_GET(list_tests)) return RUN_ALL_TESTS();
  qputenv("QT_QPA_PLATFORM", QByteArrayLiteral("offscreen:configfile=" QUELVAR_SMALL_SCREEN_CONFIG));
  qputenv("QT_FONT_DPI", QByteArrayLiteral("144"));
  QApplication application(argc, argv);
  return RUN_ALL_TESTS();
}
