// Test entry of the desktop application: one application object for all
// tests, without a display, with the program's texts and fonts.
#include <cstdlib>

#include <QApplication>

#include "desktop/app/yaltor_app.h"
#include "gtest/gtest.h"

int main(int argc, char** argv) {
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  QApplication app(argc, argv);
  QApplication::setQuitOnLastWindowClosed(false);
  InstallFontSubstitutes();
  RegisterAppStrings();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
