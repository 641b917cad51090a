// The Qt window tests run on the offscreen platform: no display is needed and
// nothing appears on a desktop. Those that a compositor's own timing can
// break also run on Wayland (QUELVAR_TEST_QPA_PLATFORM=wayland). One
// application object serves every test.
#include <gtest/gtest.h>

#include <QApplication>
#include <QByteArray>

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // Listing the tests (CTest does it at build time) needs no window system.
  if (GTEST_FLAG_GET(list_tests)) return RUN_ALL_TESTS();
  // A test run on a real display server names its platform here
  // (desktop_session.sh gives it one).
  const QByteArray platform = qgetenv("QUELVAR_TEST_QPA_PLATFORM");
  qputenv("QT_QPA_PLATFORM", platform.isEmpty() ? QByteArrayLiteral("offscreen") : platform);
  QApplication application(argc, argv);
  return RUN_ALL_TESTS();
}
