// The updater window's template, in dialog units, and their conversion to
// pixels. A dialog unit follows the window font: 4 horizontal units are the
// font's average character width and 8 vertical units its height, so the window
// keeps its proportions whatever font the desktop gives it.
#pragma once

#include <QFont>
#include <QRect>
#include <QSize>

namespace quelvar::qtui {

// Pixels per 4 horizontal and per 8 vertical dialog units.
struct DialogBaseUnits {
  int x = 0;  // average character width
  int y = 0;  // character height

  friend bool operator==(const DialogBaseUnits&, const DialogBaseUnits&) = default;
};

// The base units of font, measured as Windows measures a dialog font: the
// average width of the 52 Latin letters, rounded, and the font's height.
DialogBaseUnits MeasureDialogBaseUnits(const QFont& font);

// Dialog units to pixels: x * units.x / 4 and y * units.y / 8, rounded to the
// nearest pixel (halves away from zero). Position and size are converted each
// on its own, as the dialog manager creates controls.
int DialogUnitsToPixelsX(int du, const DialogBaseUnits& units);
int DialogUnitsToPixelsY(int du, const DialogBaseUnits& units);
QSize MapDialogSize(const QSize& du, const DialogBaseUnits& units);
QRect MapDialogRect(const QRect& du, const DialogBaseUnits& units);

// The template: client area and controls, x, y, width, height in dialog units.
namespace dialog_template {
inline constexpr const char* kCaption = "Orvalen Quelvar Firmware Updater";
inline constexpr QSize kClientSize{375, 100};
inline constexpr QRect kProgressBar{36, 35, 294, 23};   // control 1000
inline constexpr QRect kUpdateButton{245, 67, 86, 19};  // control 1001
inline constexpr QRect kStatusLabel{36, 21, 24, 8};     // static text, no ID
inline constexpr QRect kStatusLine{63, 17, 266, 14};    // control 1017
inline constexpr const char* kUpdateButtonText = "Update Firmware";
inline constexpr const char* kStatusLabelText = "Status:";
}  // namespace dialog_template

}  // namespace quelvar::qtui
