// Screenshots of the desktop's dialogs for the tests: saved into the build
// folder for review by eye, and checked for their frame.
#ifndef YT_DESKTOP_APP_DIALOG_SHOTS_H_
#define YT_DESKTOP_APP_DIALOG_SHOTS_H_

#include <string>

#include <QApplication>
#include <QDir>
#include <QImage>

#include "desktop/skin/mfc/afxwin.h"
#include "gtest/gtest.h"

// Paints the window and returns its picture, saved as <name>.png under
// "shots" in the build folder.
inline QImage SaveShot(QWidget* window, const std::string& name) {
  QApplication::sendPostedEvents();
  QApplication::processEvents();
  const QImage image = window->grab().toImage();
  const QString dir = QString(YT_APP_BIN_DIR) + "/shots";
  QDir().mkpath(dir);
  EXPECT_TRUE(image.save(dir + "/" + QString::fromStdString(name) + ".png")) << name;
  return image;
}

// The skinned frame: a one-pixel border in the skin's blue on every side,
// the blue caption strip at the top and a white body.
inline void ExpectSkinnedFrame(const QImage& image, int cx, int cy, const std::string& name) {
  ASSERT_EQ(QSize(cx, cy), image.size()) << name;
  const QColor blue(20, 138, 240);
  EXPECT_EQ(blue, image.pixelColor(0, cy / 2)) << name << " left border";
  EXPECT_EQ(blue, image.pixelColor(cx - 1, cy / 2)) << name << " right border";
  EXPECT_EQ(blue, image.pixelColor(cx / 2, cy - 1)) << name << " bottom border";
  const QColor strip = image.pixelColor(cx / 2, 16);
  EXPECT_GT(strip.blue(), strip.red() + 60) << name << " caption strip";
}

#endif  // YT_DESKTOP_APP_DIALOG_SHOTS_H_
