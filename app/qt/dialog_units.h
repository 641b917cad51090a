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

// Where the four controls go, in pixels.
struct ControlPlaces {
  QRect progressBar;
  QRect updateButton;
  QRect statusLabel;
  QRect statusLine;

  friend bool operator==(const ControlPlaces&, const ControlPlaces&) = default;
};

// The template's places: every control where the template puts it.
ControlPlaces TemplatePlaces(const DialogBaseUnits& units);

// The smallest client area that shows the template's controls whole: the
// controls plus a 7-unit margin right and below.
QSize TemplateMinimumSize(const DialogBaseUnits& units);

// The smallest client area of the narrow arrangement (PlaceControls).
QSize NarrowMinimumSize(const DialogBaseUnits& units);

// The controls in a client area of the given width. At least as wide as
// TemplateMinimumSize: the template's places. Narrower (a large font on a
// small screen): the same rows, with a 7-unit margin on both sides instead of
// the template's 36 on the left; the status line and the progress bar take
// the width that is left, the button keeps to the right edge. Never narrower
// than NarrowMinimumSize.
ControlPlaces PlaceControls(int clientWidth, const DialogBaseUnits& units);

// The window's minimum client size on a screen whose free area, less the
// window's frame, is available: the template's minimum where it fits, the
// narrow one where it does not.
QSize MinimumClientSize(const QSize& available, const DialogBaseUnits& units);

// The client size the window opens with: the template's, as far as the
// available area and the minimum allow.
QSize InitialClientSize(const QSize& available, const DialogBaseUnits& units);

// The template: client area and controls, x, y, width, height in dialog units.
namespace dialog_template {
inline constexpr const char* kCaption = "Orvalen Quelvar Firmware Updater";
inline constexpr QSize kClientSize{375, 100};
inline constexpr QRect kProgressBar{36, 35, 294, 23};   // control 1000
inline constexpr QRect kUpdateButton{245, 67, 86, 19};  // control 1001
inline constexpr QRect kStatusLabel{36, 21, 24, 8};     // static text, no ID
inline constexpr QRect kStatusLine{63, 17, 266, 14};    // control 1017
// The narrow arrangement: its margin on either side, and the least width of
// the status line and of the progress bar.
inline constexpr int kNarrowMargin = 7;
inline constexpr int kNarrowLeastWidth = 120;
inline constexpr const char* kUpdateButtonText = "Update Firmware";
inline constexpr const char* kStatusLabelText = "Status:";
}  // namespace dialog_template

}  // namespace quelvar::qtui
