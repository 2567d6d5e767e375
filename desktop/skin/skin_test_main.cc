// Test entry of the skin toolkit: one application object for all tests; runs
// without a display on the offscreen platform.
#include <cstdlib>

#include <QApplication>

#include "gtest/gtest.h"

int main(int argc, char** argv) {
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
