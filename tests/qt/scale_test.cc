// The updater window at a scale factor of 2 (QT_SCALE_FACTOR=2, as a desktop
// set to 200 % on a 3840x2160 screen): Qt lays the window out in logical
// pixels and draws it with twice as many device pixels each way, its text
// from the font at twice the size. Every control must still show its whole
// text, through a complete update. Its own program: the scale factor and the
// screen are fixed before the application starts.
#include <gtest/gtest.h>

#include <QApplication>
#include <QByteArray>
#include <QColor>
#include <QCoreApplication>
#include <QFontMetrics>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMetaObject>
#include <QObject>
#include <QPixmap>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QStyle>
#include <QStyleOptionButton>
#include <QStyleOptionFrame>
#include <QTest>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "app/qt/updater_dialog.h"
#include "tests/qt/simulated_window.h"

namespace quelvar::qtui {
namespace {

constexpr qreal kScale = 2;
constexpr const char* kSuccessText = "Firmware update successful! Your mouse firmware is now: version 3.02";

class ScaleTest : public ::testing::Test, protected SimulatedWindow {};

// What the style makes of a push button around its text, as the button asks
// for its own size.
QSize ButtonSizeForText(const QPushButton& button) {
  QStyleOptionButton option;
  option.initFrom(&button);
  option.text = button.text();
  if (button.autoDefault()) option.features |= QStyleOptionButton::AutoDefaultButton;
  if (button.isDefault()) option.features |= QStyleOptionButton::DefaultButton;
  if (button.isFlat()) option.features |= QStyleOptionButton::Flat;
  const QSize text = button.fontMetrics().size(Qt::TextShowMnemonic, button.text());
  return button.style()->sizeFromContents(QStyle::CT_PushButton, &option, text, &button);
}

// The part of a line edit its text is drawn in: the style's contents less the
// text margins and the 2 pixels QLineEdit keeps free on either side.
QRect LineTextArea(const QLineEdit& line) {
  QStyleOptionFrame option;
  option.initFrom(&line);
  option.lineWidth = line.hasFrame() ? line.style()->pixelMetric(QStyle::PM_DefaultFrameWidth, &option, &line) : 0;
  option.midLineWidth = 0;
  option.state |= QStyle::State_Sunken;
  const QRect contents =
      line.style()->subElementRect(QStyle::SE_LineEditContents, &option, &line).marginsRemoved(line.textMargins());
  constexpr int kHorizontalMargin = 2;
  return contents.adjusted(kHorizontalMargin, 0, -kHorizontalMargin, 0);
}

// The width a text takes in a line edit: QLineEdit scrolls it (and cuts it at
// the line's end) unless its width, one pixel and the cursor fit the text area.
int LineWidthFor(const QLineEdit& line, const QString& text) {
  return line.fontMetrics().horizontalAdvance(text) + 1 +
         line.style()->pixelMetric(QStyle::PM_TextCursorWidth, nullptr, &line);
}

// The box of the pixels that differ clearly (by more than a quarter of full
// intensity in some channel, so that faint antialiasing does not count)
// between two pictures of the same size.
QRect Difference(const QImage& a, const QImage& b) {
  const QImage first = a.convertToFormat(QImage::Format_ARGB32);
  const QImage second = b.convertToFormat(QImage::Format_ARGB32);
  QRect box;
  for (int y = 0; y < first.height(); ++y) {
    for (int x = 0; x < first.width(); ++x) {
      const QRgb p = first.pixel(x, y);
      const QRgb q = second.pixel(x, y);
      const int difference = std::max({std::abs(qRed(p) - qRed(q)), std::abs(qGreen(p) - qGreen(q)),
                                       std::abs(qBlue(p) - qBlue(q)), std::abs(qAlpha(p) - qAlpha(q))});
      if (difference > 64) box |= QRect(x, y, 1, 1);
    }
  }
  return box;
}

// The ink of text in control, in the device pixels of its picture: what
// drawing the text adds to the control drawn without it.
using ShowText = std::function<void(const QString&)>;
QRect TextInk(QWidget& control, const ShowText& show, const QString& text) {
  show(QString());
  const QImage blank = control.grab().toImage();
  show(text);
  const QImage drawn = control.grab().toImage();
  EXPECT_EQ(drawn.size(), control.size() * kScale);
  return Difference(blank, drawn);
}

// Checks that control draws the whole of text where it stands: its ink is as
// large as when the control has all the room the text could want. A text cut
// anywhere (the control's edge, a style's margin, a line edit's scrolling)
// loses ink. One device pixel is allowed for where antialiasing falls.
void ExpectWholeTextDrawn(QWidget& control, const ShowText& show, const QString& text) {
  SCOPED_TRACE(control.objectName().toStdString() + ": \"" + text.toStdString() + "\"");
  const QRect place = control.geometry();
  const QRect placed = TextInk(control, show, text);
  const QSize room(control.fontMetrics().horizontalAdvance(text) + 100, control.fontMetrics().height() * 2);
  control.setGeometry(QRect(place.topLeft(), place.size() + room));
  const QRect roomy = TextInk(control, show, text);
  control.setGeometry(place);
  show(text);
  ASSERT_FALSE(roomy.isEmpty()) << "no text drawn";
  EXPECT_NEAR(placed.width(), roomy.width(), 1) << "device pixels of ink wide, with room for more";
  EXPECT_NEAR(placed.height(), roomy.height(), 1) << "device pixels of ink high, with room for more";
}

TEST_F(ScaleTest, EveryControlShowsItsWholeTextThroughAnUpdate) {
  dialog.show();
  dialog.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&dialog));
  ASSERT_EQ(dialog.screen()->devicePixelRatio(), kScale) << "the scale factor did not take";
  ASSERT_EQ(dialog.devicePixelRatio(), kScale);

  QPushButton& button = Find<QPushButton>("updateButton");
  QLabel& label = Find<QLabel>("statusLabel");
  QLineEdit& line = Find<QLineEdit>("statusLine");
  QProgressBar& progress = Find<QProgressBar>("progress");

  // Every text the status line is given during the update, with the line's
  // place as it came.
  struct Shown {
    QString text;
    QRect place;
  };
  std::vector<Shown> statusTexts;
  const QMetaObject::Connection recording =
      QObject::connect(&line, &QLineEdit::textChanged, &dialog, [&](const QString& text) {
        if (!text.isEmpty()) statusTexts.push_back(Shown{text, line.geometry()});
      });

  QTest::mouseClick(&button, Qt::LeftButton);
  ASSERT_TRUE(QTest::qWaitFor([&] { return !dialog.IsAttemptRunning(); }, 60000));
  QCoreApplication::processEvents();
  QObject::disconnect(recording);
  ASSERT_EQ(line.text().toStdString(), kSuccessText);
  EXPECT_EQ(progress.value(), 100);

  // The picture: twice the window's size in pixels each way.
  const QPixmap picture = dialog.grab();
  EXPECT_EQ(picture.devicePixelRatio(), kScale);
  EXPECT_EQ(picture.size(), dialog.size() * kScale);
  ASSERT_TRUE(picture.save(QStringLiteral(QUELVAR_SCALE_PICTURE), "PNG"));
  EXPECT_EQ(QImage(QStringLiteral(QUELVAR_SCALE_PICTURE)).size(), dialog.size() * kScale);

  const QSize buttonNeeds = ButtonSizeForText(button);
  const QRect textArea = LineTextArea(line);
  std::printf("device pixel ratio %.2f; window %dx%d (logical), screen %dx%d (logical)\n", dialog.devicePixelRatio(),
              dialog.width(), dialog.height(), dialog.screen()->geometry().width(),
              dialog.screen()->geometry().height());
  std::printf("button %dx%d, its text needs %dx%d\n", button.width(), button.height(), buttonNeeds.width(),
              buttonNeeds.height());
  std::printf("label %dx%d, its text %dx%d\n", label.width(), label.height(),
              label.fontMetrics().horizontalAdvance(label.text()), label.fontMetrics().height());
  std::printf("status line %dx%d, its text area %dx%d\n", line.width(), line.height(), textArea.width(),
              textArea.height());

  // The button: the style's size for its text.
  EXPECT_GE(button.width(), buttonNeeds.width()) << "the button's text is cut";
  EXPECT_GE(button.height(), buttonNeeds.height()) << "the button's text is cut";
  ExpectWholeTextDrawn(button, [&](const QString& text) { button.setText(text); }, button.text());

  // The label: its text's width and height.
  EXPECT_LE(label.fontMetrics().horizontalAdvance(label.text()), label.contentsRect().width());
  EXPECT_LE(label.fontMetrics().height(), label.contentsRect().height());
  ExpectWholeTextDrawn(label, [&](const QString& text) { label.setText(text); }, label.text());

  // The status line: every text of the update, shown again as the update
  // shows it (from its start).
  ASSERT_GE(statusTexts.size(), 2u);
  EXPECT_EQ(statusTexts.back().text.toStdString(), kSuccessText);
  EXPECT_LE(line.fontMetrics().height(), textArea.height());
  for (const Shown& shown : statusTexts) {
    const std::string text = shown.text.toStdString();
    std::printf("status text %d wide: %s\n", LineWidthFor(line, shown.text), text.c_str());
    EXPECT_EQ(shown.place, line.geometry()) << "the status line moved while showing \"" << text << "\"";
    EXPECT_LE(LineWidthFor(line, shown.text), textArea.width()) << "the status line cuts \"" << text << "\"";
    ExpectWholeTextDrawn(line, [&](const QString& t) { dialog.SetStatusText(t.toStdString()); }, shown.text);
  }

  // The progress bar: inside the window.
  EXPECT_TRUE(dialog.rect().contains(progress.geometry()));
}

}  // namespace
}  // namespace quelvar::qtui

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // Listing the tests (CTest does it at build time) needs no window system.
  if (GTEST_FLAG_GET(list_tests)) return RUN_ALL_TESTS();
  qputenv("QT_QPA_PLATFORM", QByteArrayLiteral("offscreen:configfile=" QUELVAR_SCALE_SCREEN_CONFIG));
  qputenv("QT_SCALE_FACTOR", QByteArrayLiteral("2"));
  QApplication application(argc, argv);
  return RUN_ALL_TESTS();
}
