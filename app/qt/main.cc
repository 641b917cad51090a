// The updater on Linux: one window, shown until it is closed. The program
// takes no command line and keeps no settings.
#include <QApplication>
#include <QDialog>
#include <QSessionManager>
#include <memory>
#include <utility>

#include "app/qt/hid_backend.h"
#include "app/qt/termination_signals.h"
#include "app/qt/updater_dialog.h"
#include "build_settings.h"
#include "base/clock.h"
#include "base/standard_descriptors.h"
#include "device/device_link.h"
#include "image/embedded_resource.h"

int main(int argc, char** argv) {
  quelvar::EnsureStandardDescriptorsOpen();
  // Qt sees the program's name only: no argument changes what the program does.
  static char fallbackName[] = "quelvar-updater";
  int qtArgc = 1;
  char* qtArgv[] = {argc > 0 && argv[0] != nullptr ? argv[0] : fallbackName, nullptr};
  QApplication application(qtArgc, qtArgv);
  QApplication::setApplicationName(QStringLiteral("Orvalen Quelvar Firmware Updater"));
  QApplication::setApplicationVersion(QString::fromLatin1(quelvar::build::kProgramVersion));

  quelvar::RealClock clock;
  quelvar::qtui::HidBackend backend = quelvar::qtui::MakeHidBackend(clock);
  quelvar::DeviceLink link(*backend.platform, clock, quelvar::build::kVendorId);
  quelvar::qtui::UpdaterDialog dialog(link, clock, quelvar::build::kBootloaderGuard, quelvar::VerifiedEmbeddedFirmware,
                                      std::move(backend.accessProblem));
  QApplication::setWindowIcon(dialog.windowIcon());

  // SIGTERM (a logout, "systemctl stop"), SIGINT and SIGHUP ask the window to
  // close: refused during an attempt, as the close box is; when idle it closes.
  quelvar::qtui::TerminationSignals terminationSignals;
  QObject::connect(&terminationSignals, &quelvar::qtui::TerminationSignals::received, &dialog, &QWidget::close);
  // A session manager's request to end the session waits for no attempt: it is
  // refused while one runs.
  QObject::connect(&application, &QGuiApplication::commitDataRequest, &dialog, [&dialog](QSessionManager& manager) {
    if (dialog.IsAttemptRunning() && manager.allowsInteraction()) {
      manager.cancel();
      manager.release();
    }
  });

  dialog.exec();
  return 0;
}
