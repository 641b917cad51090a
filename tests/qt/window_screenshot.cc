// Takes the picture of the updater window the documentation shows: the window
// over the simulated mouse on virtual time, after one complete update, drawn
// on the offscreen platform and saved as PNG to the path given.
//
//   window_screenshot docs/qt-updater-window.png
#include <QApplication>
#include <QByteArray>
#include <QCoreApplication>
#include <QPixmap>
#include <QPushButton>
#include <QTest>
#include <cstdio>

#include "app/qt/updater_dialog.h"
#include "build_settings.h"
#include "base/clock.h"
#include "device/device_link.h"
#include "image/embedded_resource.h"
#include "sim/simulated_mouse.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUTPUT.png\n", argv[0]);
    return 2;
  }
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", QByteArrayLiteral("offscreen"));
  QApplication application(argc, argv);

  quelvar::VirtualClock clock;
  quelvar::sim::SimulatedMouse mouse(clock,
                                     quelvar::sim::DefaultMouse(quelvar::build::kVendorId, quelvar::build::kBootloaderGuard));
  quelvar::DeviceLink link(mouse, clock, quelvar::build::kVendorId);
  quelvar::qtui::UpdaterDialog dialog(link, clock, quelvar::build::kBootloaderGuard, quelvar::FindEmbeddedFirmware);
  dialog.show();
  dialog.activateWindow();
  if (!QTest::qWaitForWindowExposed(&dialog)) return 1;

  dialog.findChild<QPushButton*>(QStringLiteral("updateButton"))->click();
  if (!QTest::qWaitFor([&] { return !dialog.IsAttemptRunning(); }, 60000)) {
    std::fprintf(stderr, "the update did not finish\n");
    return 1;
  }
  QCoreApplication::processEvents();
  if (!dialog.grab().save(QString::fromLocal8Bit(argv[1]), "PNG")) {
    std::fprintf(stderr, "cannot write %s\n", argv[1]);
    return 1;
  }
  return 0;
}
