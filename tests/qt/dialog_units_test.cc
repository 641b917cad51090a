#include "app/qt/dialog_units.h"

#include <gtest/gtest.h>

#include <QFont>
#include <QFontDatabase>
#include <QFontMetrics>

namespace quelvar::qtui {
namespace {

struct MappingCase {
  DialogBaseUnits units;
  QRect du;
  QRect px;
};

TEST(DialogUnitsTest, MapsEachCoordinateRoundingHalvesUp) {
  const MappingCase cases[] = {
      // 4 x-units are one average character, 8 y-units one character height.
      {{6, 13}, {36, 35, 294, 23}, {54, 57, 441, 37}},   // 56.875 -> 57, 37.375 -> 37
      {{7, 16}, {245, 67, 86, 19}, {429, 134, 151, 38}},  // 428.75 -> 429, 150.5 -> 151
      {{8, 16}, {63, 17, 266, 14}, {126, 34, 532, 28}},  // exact
      {{5, 13}, {1, 4, 2, 1}, {1, 7, 3, 2}},              // 1.25 -> 1, 6.5 -> 7, 2.5 -> 3, 1.625 -> 2
      {{6, 13}, {0, 0, 0, 0}, {0, 0, 0, 0}},
  };
  for (const MappingCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "units " << c.units.x << "x" << c.units.y);
    EXPECT_EQ(MapDialogRect(c.du, c.units), c.px);
    EXPECT_EQ(MapDialogSize(c.du.size(), c.units), c.px.size());
  }
}

TEST(DialogUnitsTest, NegativeUnitsRoundAwayFromZero) {
  EXPECT_EQ(DialogUnitsToPixelsX(-2, {5, 13}), -3);  // -2.5
  EXPECT_EQ(DialogUnitsToPixelsY(-3, {6, 13}), -5);  // -4.875
}

TEST(DialogUnitsTest, MonospaceBaseUnitsAreTheCharacterCell) {
  // Every letter of a fixed-pitch font is as wide as any other, so the
  // average is the cell width.
  QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
  mono.setPixelSize(15);
  const QFontMetrics metrics(mono);
  ASSERT_EQ(metrics.horizontalAdvance(QStringLiteral("W")), metrics.horizontalAdvance(QStringLiteral("i")))
      << "the fixed font is not fixed-pitch: " << mono.family().toStdString();
  const DialogBaseUnits units = MeasureDialogBaseUnits(mono);
  EXPECT_EQ(units.x, metrics.horizontalAdvance(QStringLiteral("x")));
  EXPECT_EQ(units.y, metrics.height());
}

TEST(DialogUnitsTest, LargerFontsGiveLargerUnits) {
  QFont small = QFontDatabase::systemFont(QFontDatabase::GeneralFont);
  small.setPixelSize(11);
  QFont large = small;
  large.setPixelSize(22);
  const DialogBaseUnits a = MeasureDialogBaseUnits(small);
  const DialogBaseUnits b = MeasureDialogBaseUnits(large);
  EXPECT_GT(a.x, 0);
  EXPECT_GT(a.y, 0);
  // Twice the size: about twice the units (each is rounded once).
  EXPECT_NEAR(b.x, 2 * a.x, 2);
  EXPECT_NEAR(b.y, 2 * a.y, 2);
}

// The window's size for the screen: the template's wherever its controls fit.
TEST(DialogUnitsTest, TheTemplateWhereItFitsTheScreen) {
  const DialogBaseUnits units{7, 14};  // a 9-point sans-serif font at 96 DPI
  struct Case {
    const char* screen;
    QSize available;
    QSize minimum;
    QSize initial;
  };
  const Case cases[] = {
      {"roomy", {1920, 1040}, {592, 163}, {656, 175}},
      {"just the template's controls", {592, 400}, {592, 163}, {592, 175}},
      // 800x600 at 150 %: 533x400 of the window's pixels, less its frame.
      {"too narrow for them", {531, 398}, {282, 163}, {531, 175}},
      {"narrower than anything", {200, 100}, {282, 163}, {282, 163}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.screen);
    EXPECT_EQ(MinimumClientSize(c.available, units), c.minimum);
    EXPECT_EQ(InitialClientSize(c.available, units), c.initial);
  }
  EXPECT_EQ(TemplateMinimumSize(units), QSize(592, 163));
  EXPECT_EQ(NarrowMinimumSize(units), QSize(282, 163));
}

// Below the template's width the controls keep their rows and sizes but take
// a 7-unit margin on either side; the bar and the status line fill the width
// between, the button keeps to its right edge.
TEST(DialogUnitsTest, NarrowerThanTheTemplateTheControlsFillTheWidth) {
  const DialogBaseUnits units{7, 14};
  const ControlPlaces full = TemplatePlaces(units);
  EXPECT_EQ(PlaceControls(592, units), full);
  EXPECT_EQ(PlaceControls(2000, units), full);
  EXPECT_EQ(full.progressBar, MapDialogRect({36, 35, 294, 23}, units));

  for (const int width : {591, 531, 400, 282}) {
    SCOPED_TRACE(width);
    const ControlPlaces narrow = PlaceControls(width, units);
    const int margin = 12;  // 7 units
    EXPECT_EQ(narrow.statusLabel, QRect(margin, full.statusLabel.y(), full.statusLabel.width(), full.statusLabel.height()));
    EXPECT_EQ(narrow.progressBar, QRect(margin, full.progressBar.y(), width - 2 * margin, full.progressBar.height()));
    EXPECT_EQ(narrow.statusLine, QRect(margin + 47, full.statusLine.y(), width - 2 * margin - 47, full.statusLine.height()));
    EXPECT_EQ(narrow.updateButton, QRect(width - margin - full.updateButton.width(), full.updateButton.y(),
                                         full.updateButton.width(), full.updateButton.height()));
  }
  // Never narrower than its minimum, whatever it is asked.
  EXPECT_EQ(PlaceControls(100, units), PlaceControls(282, units));
}

}  // namespace
}  // namespace quelvar::qtui
