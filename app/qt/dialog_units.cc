#include "app/qt/dialog_units.h"

#include <QFontMetrics>
#include <QString>

namespace quelvar::qtui {
namespace {

// a * b / c rounded to the nearest integer, halves away from zero.
int MultiplyDivideRounded(int a, int b, int c) {
  const long long product = static_cast<long long>(a) * b;
  const long long half = c / 2;
  return static_cast<int>(product >= 0 ? (product + half) / c : (product - half) / c);
}

}  // namespace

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

}  // namespace quelvar::qtui
