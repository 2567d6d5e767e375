// yaltord: the synchronisation kernel with its desktop window.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <QApplication>
#include <QIcon>
#include <QImage>
#include <QPixmap>
#include <QSocketNotifier>

#include "desktop/app/yaltor_app.h"
#include "kernel/runtime/os_process.h"

namespace {
int g_signal_pipe[2] = {-1, -1};

void OnStopSignal(int) {
  const char c = 1;
  if (write(g_signal_pipe[1], &c, 1) < 0) {
    // The pipe is full: a stop is already pending.
  }
}
}  // namespace

int main(int argc, char** argv) {
  yt::OsIgnoreSigpipe();
  QApplication qt_app(argc, argv);
  QApplication::setQuitOnLastWindowClosed(false);
  QApplication::setWindowIcon(QIcon(QPixmap::fromImage(QImage(":/skin/PNG/128"))));
  InstallFontSubstitutes();
  RegisterAppStrings();

  CYaltorApp app(argc, argv);

  // SIGTERM and SIGINT end the program in order, as the tray's exit does.
  if (pipe2(g_signal_pipe, O_CLOEXEC | O_NONBLOCK) == 0) {
    struct sigaction sa {};
    sa.sa_handler = OnStopSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    auto* notifier = new QSocketNotifier(g_signal_pipe[0], QSocketNotifier::Read, &qt_app);
    QObject::connect(notifier, &QSocketNotifier::activated, [&app]() {
      char buf[16];
      while (read(g_signal_pipe[0], buf, sizeof(buf)) > 0) {
      }
      app.RequestExit();
    });
  }

  int rc = 0;
  if (app.InitInstance()) rc = QApplication::exec();
  app.ExitInstance();
  return rc;
}
