// Gives a test its own empty home: HOME and the XDG folders point into a
// fresh temporary folder, removed again at the end.
#ifndef YT_DESKTOP_APP_TEST_HOME_H_
#define YT_DESKTOP_APP_TEST_HOME_H_

#include <stdlib.h>

#include <string>

#include <QDir>

class TestHome {
 public:
  TestHome() {
    char tmpl[] = "/tmp/yt_app_XXXXXX";
    path_ = mkdtemp(tmpl);
    setenv("HOME", path_.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (path_ + "/config").c_str(), 1);
    setenv("XDG_DATA_HOME", (path_ + "/data").c_str(), 1);
    setenv("XDG_CACHE_HOME", (path_ + "/cache").c_str(), 1);
    unsetenv("XDG_RUNTIME_DIR");
  }
  ~TestHome() { QDir(QString::fromStdString(path_)).removeRecursively(); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

#endif  // YT_DESKTOP_APP_TEST_HOME_H_
