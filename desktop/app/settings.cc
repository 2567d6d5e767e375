/*
 * Keeps the desktop's own state in files: values in ini files, the log-in entry as a desktop file,
 * and an advisory file lock that marks the running instance. The folder functions turn environment
 * variables into paths, and MakeFolders creates those that are about to be used. CRegisterKey
 * wraps one QSettings object, and the update switch and the value functions go through it.
 * CStartupRunEx needs Open before IsSet, Set or Remove, and SetAutoRunAppId has to come first for
 * a non-default id. The instance functions share one descriptor, g_instance_fd, which carries the
 * lock.
 */
#include "desktop/app/settings.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include <QSettings>

#include "desktop/app/ui_helpers.h"
#include "updater/instance_folder.h"

const char kSettingKey[] = "Software\\Yaltor\\Setting";

namespace {

std::string EnvFolder(const char* name, const char* fallback) {
  const char* v = getenv(name);
  // An absolute path is required: unset, empty or relative values such as "conf" fall back to HOME
  // plus fallback. With HOME unset too, the result is the fallback alone, "/.config" for instance.
  if (v && v[0] == '/') return v;
  const char* home = getenv("HOME");
  return std::string(home ? home : "") + fallback;
}

// "Software\Yaltor\Setting" -> "<config>/Yaltor/Setting.conf".
std::string KeyFile(const std::string& sub_key) {
  std::string rel = sub_key;
  const std::string software = "Software\\";
  // A leading "Software\" is dropped; a key without it keeps its whole path, so "Other\A" becomes
  // "Other/A.conf" under ConfigHome().
  if (rel.compare(0, software.size(), software) == 0) rel = rel.substr(software.size());
  for (char& c : rel) {
    if (c == '\\') c = '/';
  }
  return ConfigHome() + "/" + rel + ".conf";
}

std::string Folder(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

}  // namespace

std::string ConfigHome() { return EnvFolder("XDG_CONFIG_HOME", "/.config"); }
std::string DataHome() { return EnvFolder("XDG_DATA_HOME", "/.local/share"); }
std::string CacheHome() { return EnvFolder("XDG_CACHE_HOME", "/.cache"); }

bool MakeFolders(const std::string& path) {
  if (path.empty()) return false;
  std::string part;
  size_t pos = 0;
  while (pos != std::string::npos) {
    // Searching from pos + 1 steps over a leading slash, so "/a/b" makes "/a" and then "/a/b". In
    // the last round find gives npos, substr takes the whole path and the loop ends.
    pos = path.find('/', pos + 1);
    part = path.substr(0, pos);
    if (part.empty()) continue;
    // An existing name passes here even when it is a plain file; the stat below turns a file at
    // the end of the path into false.
    if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// ---------------------------------------------------------------- key

CRegisterKey::CRegisterKey(const std::string& sub_key) : path_(KeyFile(sub_key)) {
  // The folder must exist before QSettings can write the file. After either failure settings_ is
  // null, the state that the methods below test first.
  if (!MakeFolders(Folder(path_))) return;
  settings_.reset(new QSettings(QString::fromStdString(path_), QSettings::IniFormat));
  if (settings_->status() != QSettings::NoError) settings_.reset();
}

CRegisterKey::~CRegisterKey() = default;

bool CRegisterKey::QueryDword(const std::string& name, uint32_t* value) const {
  if (!settings_) return false;
  // Picks up what other CRegisterKey objects or processes have written to the file meanwhile.
  settings_->sync();
  const QString key = QString::fromStdString(name);
  if (!settings_->contains(key)) return false;
  bool ok = false;
  const qulonglong v = settings_->value(key).toULongLong(&ok);
  // The text is parsed as 64 bits, so 4294967296 is refused here instead of being cut to 0. A
  // false return leaves *value untouched; a null value makes the call a mere test.
  if (!ok || v > 0xFFFFFFFFull) return false;
  if (value) *value = static_cast<uint32_t>(v);
  return true;
}

uint32_t CRegisterKey::ReadDword(const std::string& name, uint32_t def) {
  if (!settings_) return def;
  uint32_t v = 0;
  if (QueryDword(name, &v)) return v;
  // A value that exists but cannot be read as a number is left alone.
  if (settings_->contains(QString::fromStdString(name))) return def;
  WriteDword(name, def);
  return def;
}

bool CRegisterKey::WriteDword(const std::string& name, uint32_t value) {
  if (!settings_) return false;
  settings_->setValue(QString::fromStdString(name), static_cast<qulonglong>(value));
  settings_->sync();
  // sync() does the writing, so a file error can show in status() only after it.
  return settings_->status() == QSettings::NoError;
}

bool CRegisterKey::QueryString(const std::string& name, std::string* value) const {
  if (!settings_) return false;
  settings_->sync();
  const QString key = QString::fromStdString(name);
  if (!settings_->contains(key)) return false;
  if (value) *value = settings_->value(key).toString().toStdString();
  return true;
}

bool CRegisterKey::WriteString(const std::string& name, const std::string& value) {
  if (!settings_) return false;
  settings_->setValue(QString::fromStdString(name), QString::fromStdString(value));
  settings_->sync();
  return settings_->status() == QSettings::NoError;
}

// ---------------------------------------------------------------- auto update

CAutoCheckUpdate::CAutoCheckUpdate() = default;
CAutoCheckUpdate::~CAutoCheckUpdate() = default;

bool CAutoCheckUpdate::IsEnabled() const {
  uint32_t v = 0;
  // A missing or unreadable value counts as off, and nothing is written by asking.
  return key_.QueryDword("IsAutoUpdate", &v) && v == 1;
}

bool CAutoCheckUpdate::Enable() { return key_.WriteDword("IsAutoUpdate", 1); }
bool CAutoCheckUpdate::Disable() { return key_.WriteDword("IsAutoUpdate", 0); }

// ---------------------------------------------------------------- autostart

CStartupRunEx::CStartupRunEx() : folder_(ConfigHome() + "/autostart") {}

CStartupRunEx::~CStartupRunEx() = default;

bool CStartupRunEx::Open() {
  // The folder is made only when an entry is written: looking leaves no
  // empty folder behind.
  open_ = true;
  return open_;
}

namespace {
// Built on first use, so the order in which static objects are initialised does not matter.
std::string& AutoRunAppId() {
  static std::string id;
  return id;
}

// Exec takes each argument quoted: inside the quotes '"', '`', '$' and '\'
// are escaped with '\'; the file's own string escaping then doubles every
// '\', and '%' (a field code) is written "%%". Empty for a control character.
std::string QuotedExecArgument(const std::string& arg) {
  std::string quoted = "\"";
  for (char c : arg) {
    const unsigned char u = static_cast<unsigned char>(c);
    // The empty result is unambiguous: an empty argument comes out as two quotes.
    if (u < 0x20 || u == 0x7F) return std::string();
    if (c == '"' || c == '`' || c == '$') {
      // The literal is two backslashes. a$b is written a\\$b, the file's unescaping leaves a\$b,
      // and the Exec quoting then gives a$b.
      quoted += "\\\\";
      quoted += c;
    } else if (c == '\\') {
      // Doubled once for each of the two levels: one backslash becomes two, then four.
      quoted += "\\\\\\\\";
    } else if (c == '%') {
      quoted += "%%";
    } else {
      quoted += c;
    }
  }
  return quoted + "\"";
}
}  // namespace

void SetAutoRunAppId(const std::string& id) { AutoRunAppId() = id; }

std::string CStartupRunEx::EntryPath() const {
  const std::string& id = AutoRunAppId();
  return folder_ + (id.empty() ? "/Yaltor.desktop" : "/Yaltor-" + id + ".desktop");
}

// The text depends on the arguments alone, which lets IsSet compare a file with it byte for byte.
std::string CStartupRunEx::EntryText(const std::string& executable, const std::string& app_id) {
  std::string exec = QuotedExecArgument(executable);
  if (exec.empty()) return std::string();
  if (!app_id.empty()) {
    const std::string id = QuotedExecArgument(app_id);
    if (id.empty()) return std::string();
    exec += " --appid " + id;
  }
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Yaltor\n"
         "Name[zh_CN]=雅拓\n"
         "Exec=" + exec + " -AutoRun\n"
         "Terminal=false\n"
         "X-GNOME-Autostart-enabled=true\n";
}

bool CStartupRunEx::IsSet() const {
  if (!open_) return false;
  // An entry for another executable path differs from this text and so reads as not set.
  const std::string expected = EntryText(GetModuleFilePath(), AutoRunAppId());
  if (expected.empty()) return false;
  FILE* f = fopen(EntryPath().c_str(), "rbe");
  if (!f) return false;
  std::string text;
  char buf[1024];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), f)) > 0 && text.size() <= 65536) text.append(buf, n);
  fclose(f);
  return text == expected;
}

bool CStartupRunEx::Set() {
  if (!open_) return false;
  const std::string text = EntryText(GetModuleFilePath(), AutoRunAppId());
  if (text.empty() || !MakeFolders(folder_)) return false;
  const std::string entry_path = EntryPath();
  // The temporary file sits in the same folder, so rename can replace the entry in one step: a
  // reader finds the old entry or the complete new one.
  const std::string tmp = entry_path + ".tmp";
  const int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  const bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
                  fsync(fd) == 0;
  close(fd);
  if (!ok || rename(tmp.c_str(), entry_path.c_str()) != 0) {
    unlink(tmp.c_str());
    return false;
  }
  return true;
}

bool CStartupRunEx::Remove() {
  if (!open_) return false;
  return unlink(EntryPath().c_str()) == 0 || errno == ENOENT;
}

// ---------------------------------------------------------------- values

uint32_t ReadExitBehaviour() {
  CRegisterKey key;
  uint32_t v = 2;
  if (!key.QueryDword("dwExit", &v)) v = 2;
  return v;
}

bool ReadBalloonTip() {
  CRegisterKey key;
  return key.ReadDword("dwBallonTip", 1) != 0;
}

std::string RecordVersion(const std::string& running) {
  CRegisterKey key;
  std::string old;
  const bool have = key.QueryString("version", &old);
  // Testing have as well writes the value when it is missing and running is empty, where the texts
  // alone would look equal.
  if (!have || old != running) key.WriteString("version", running);
  return old;
}

void ResetUpdateTip() {
  CRegisterKey key;
  uint32_t v = 1;
  if (!key.QueryDword("dwUpdateTip", &v) || v != 0) key.WriteDword("dwUpdateTip", 0);
}

// ---------------------------------------------------------------- instance

namespace {
// -1 while no lock is held. A flock lock belongs to the open file, so keeping this descriptor open
// keeps the lock.
int g_instance_fd = -1;

int OpenLockFile(const std::string& name) {
  const std::string folder = InstanceFolder();
  if (folder.empty()) return -1;
  const std::string path = folder + "/" + name + ".lock";
  // O_CLOEXEC keeps the descriptor out of programs started from here; a child that inherited it
  // would keep the lock alive after this process ends.
  return open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
}

void WriteOwner(int fd) {
  char buf[32];
  const int n = snprintf(buf, sizeof(buf), "%ld\n", static_cast<long>(getpid()));
  // Without the truncation, "99\n" over "12345\n" would leave "99\n45\n". The lock does not depend
  // on this text.
  if (ftruncate(fd, 0) == 0 && pwrite(fd, buf, static_cast<size_t>(n), 0) == n) return;
}

bool TakeLock(const std::string& name, bool wait) {
  const int fd = OpenLockFile(name);
  if (fd < 0) return false;
  int r;
  do {
    r = flock(fd, LOCK_EX | (wait ? 0 : LOCK_NB));
  } while (r != 0 && errno == EINTR);
  if (r != 0) {
    close(fd);
    return false;
  }
  WriteOwner(fd);
  // The old lock is given up only once the new one is held, so a failed attempt leaves it in
  // place.
  if (g_instance_fd >= 0) close(g_instance_fd);
  g_instance_fd = fd;
  return true;
}
}  // namespace

std::string InstanceFolder() {
  const std::string runtime = yt::PrivateRuntimeFolder();
  if (!runtime.empty()) return runtime;
  const std::string folder = CacheHome() + "/yaltor";
  return MakeFolders(folder) ? folder : std::string();
}

bool CreateInstanceMutex(const std::string& name) { return TakeLock(name, false); }

bool WaitInstanceMutex(const std::string& name) { return TakeLock(name, true); }

int64_t InstanceOwner(const std::string& name) {
  const std::string path = InstanceFolder() + "/" + name + ".lock";
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return 0;
  int64_t pid = 0;
  // A lock nobody holds names nobody.
  if (flock(fd, LOCK_SH | LOCK_NB) != 0) {
    // One byte is held back below so that the text stays zero-terminated for strtoll.
    char buf[32] = {0};
    const ssize_t n = pread(fd, buf, sizeof(buf) - 1, 0);
    if (n > 0) pid = strtoll(buf, nullptr, 10);
  }
  // Closing also drops the shared lock if the probe obtained it.
  close(fd);
  return pid;
}

void ReleaseInstanceMutex() {
  if (g_instance_fd >= 0) close(g_instance_fd);
  g_instance_fd = -1;
}
