/*
 * Converts the window template from dialog units to pixels and places the four controls for a
 * given client width. The base units measured from the font feed every other function here. Widths
 * from the template's minimum upwards get the template's own places, and smaller ones get the
 * narrow arrangement, whose minimum also limits how far the controls are squeezed.
 */
#include "app/qt/dialog_units.h"

#include <QFontMetrics>
#include <QString>
#include <algorithm>

namespace quelvar::qtui {
namespace {

// a * b / c rounded to the nearest integer, halves away from zero.
int MultiplyDivideRounded(int a, int b, int c) {
  // The product is widened before multiplying so that it cannot overflow int. Half the divisor is
  // added away from zero because division truncates: 375 * 6 / 4 is 562.5 and gives 563, and -375
  // gives -563. The divisor must be positive.
  const long long product = static_cast<long long>(a) * b;
  const long long half = c / 2;
  return static_cast<int>(product >= 0 ? (product + half) / c : (product - half) / c);
}

}  // namespace

// An alphabet 338 pixels wide gives 13, then 14, then 7, which is the average of 6.5 rounded up.
DialogBaseUnits MeasureDialogBaseUnits(const QFont& font) {
  static const QString kAlphabet = QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz");
  const QFontMetrics metrics(font);
  // Twice the average over 26, plus one, halved: the average over 52, rounded.
  const int width = (metrics.horizontalAdvance(kAlphabet) / 26 + 1) / 2;
  return DialogBaseUnits{width, metrics.height()};
}

int DialogUnitsToPixelsX(int du, const DialogBaseUnits& units) { return MultiplyDivideRounded(du, units.x, 4); }

int DialogUnitsToPixelsY(int du, const DialogBaseUnits& units) { return MultiplyDivideRounded(du, units.y, 8); }

QSize MapDialogSize(const QSize& du, const DialogBaseUnits& units) {
  return QSize(DialogUnitsToPixelsX(du.width(), units), DialogUnitsToPixelsY(du.height(), units));
}

QRect MapDialogRect(const QRect& du, const DialogBaseUnits& units) {
  return QRect(DialogUnitsToPixelsX(du.x(), units), DialogUnitsToPixelsY(du.y(), units),
               DialogUnitsToPixelsX(du.width(), units), DialogUnitsToPixelsY(du.height(), units));
}

ControlPlaces TemplatePlaces(const DialogBaseUnits& units) {
  return ControlPlaces{MapDialogRect(dialog_template::kProgressBar, units),
                       MapDialogRect(dialog_template::kUpdateButton, units),
                       MapDialogRect(dialog_template::kStatusLabel, units),
                       MapDialogRect(dialog_template::kStatusLine, units)};
}

QSize TemplateMinimumSize(const DialogBaseUnits& units) {
  // The union of the four rectangles ends at 331 across and 86 down, both set by the button.
  // QRect's right() and bottom() are one less than that, hence the + 1; with the margin the result
  // is 338 by 93 units.
  const QRect controls = dialog_template::kProgressBar | dialog_template::kUpdateButton |
                         dialog_template::kStatusLabel | dialog_template::kStatusLine;
  return MapDialogSize(QSize(controls.right() + 1 + 7, controls.bottom() + 1 + 7), units);
}

QSize NarrowMinimumSize(const DialogBaseUnits& units) {
  using namespace dialog_template;
  // The status row is the widest: margin, label, the gap between label and
  // line (as in the template), the least line, margin.
  const int lineGap = kStatusLine.left() - kStatusLabel.right() - 1;
  const int statusRow = kNarrowMargin + kStatusLabel.width() + lineGap + kNarrowLeastWidth + kNarrowMargin;
  const int barRow = kNarrowMargin + kNarrowLeastWidth + kNarrowMargin;
  const int buttonRow = kNarrowMargin + kUpdateButton.width() + kNarrowMargin;
  // In units the rows need 161, 134 and 100, so the width is 161.
  const int width = std::max({statusRow, barRow, buttonRow});
  return QSize(std::min(DialogUnitsToPixelsX(width, units), TemplateMinimumSize(units).width()),
               TemplateMinimumSize(units).height());
}

ControlPlaces PlaceControls(int clientWidth, const DialogBaseUnits& units) {
  using namespace dialog_template;
  ControlPlaces places = TemplatePlaces(units);
  if (clientWidth >= TemplateMinimumSize(units).width()) return places;
  // Below the narrow minimum the controls are laid out as if at that minimum, so they run past the
  // window's edge instead of shrinking further.
  const int width = std::max(clientWidth, NarrowMinimumSize(units).width());
  const int margin = DialogUnitsToPixelsX(kNarrowMargin, units);
  const int lineLeft = margin + DialogUnitsToPixelsX(kStatusLine.left() - kStatusLabel.left(), units);
  places.statusLabel.moveLeft(margin);
  places.statusLine.setLeft(lineLeft);
  // right() is the last pixel inside the rectangle. With width 400 and margin 11 it becomes 388,
  // leaving pixels 389 to 399 free.
  places.statusLine.setRight(width - margin - 1);
  places.progressBar.setLeft(margin);
  places.progressBar.setRight(width - margin - 1);
  places.updateButton.moveRight(width - margin - 1);
  return places;
}

QSize MinimumClientSize(const QSize& available, const DialogBaseUnits& units) {
  const QSize full = TemplateMinimumSize(units);
  // Only the width decides, as both minimums have the same height.
  return full.width() <= available.width() ? full : NarrowMinimumSize(units);
}

QSize InitialClientSize(const QSize& available, const DialogBaseUnits& units) {
  // The minimum is applied last, so it wins where the available area is smaller. With base units 4
  // and 8 and 350 by 300 available, 375 by 100 becomes 350 by 100.
  return MapDialogSize(dialog_template::kClientSize, units)
      .boundedTo(available)
      .expandedTo(MinimumClientSize(available, units));
}

}  // namespace quelvar::qtui
