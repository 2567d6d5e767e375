// The desktop's own settings, apart from the kernel's: one small ini file per
// key under the user's configuration folder ("Software\Yaltor\Setting" is
// $XDG_CONFIG_HOME/Yaltor/Setting.conf), the autostart entry that starts the
// program at log-in, and the one-instance-per-user lock.
#ifndef YT_DESKTOP_APP_SETTINGS_H_
#define YT_DESKTOP_APP_SETTINGS_H_

#include <cstdint>
#include <memory>
#include <string>

class QSettings;

// The settings key every desktop window uses.
extern const char kSettingKey[];  // "Software\\Yaltor\\Setting"

// $XDG_CONFIG_HOME, else $HOME/.config.
std::string ConfigHome();
// $XDG_DATA_HOME, else $HOME/.local/share.
std::string DataHome();
// $XDG_CACHE_HOME, else $HOME/.cache.
std::string CacheHome();
// Creates every missing folder of path with mode 0700. false on failure.
bool MakeFolders(const std::string& path);

// A settings key: created when missing, read and written value by value;
// every write reaches the file at once.
class CRegisterKey {
 public:
  explicit CRegisterKey(const std::string& sub_key = kSettingKey);
  virtual ~CRegisterKey();
  bool IsOpen() const { return settings_ != nullptr; }
  // The value, or (when it does not exist) the default, which is then
  // written. A key that cannot be opened gives the default, writing nothing.
  uint32_t ReadDword(const std::string& name, uint32_t def);
  // Reads without writing a default: false when the value does not exist.
  bool QueryDword(const std::string& name, uint32_t* value) const;
  bool WriteDword(const std::string& name, uint32_t value);
  bool QueryString(const std::string& name, std::string* value) const;
  bool WriteString(const std::string& name, const std::string& value);
  const std::string& FilePath() const { return path_; }

 private:
  std::string path_;
  std::unique_ptr<QSettings> settings_;
};

// The automatic-update switch "IsAutoUpdate": on only when it holds 1.
class CAutoCheckUpdate {
 public:
  CAutoCheckUpdate();
  virtual ~CAutoCheckUpdate();
  bool IsEnabled() const;
  bool Enable();
  bool Disable();

 private:
  CRegisterKey key_;
};

// Start at log-in: the autostart entry "Yaltor.desktop", which runs this
// executable with "-AutoRun".
// The id this process was started with (--appid), empty for the default one;
// the autostart entry starts the same id again.
void SetAutoRunAppId(const std::string& id);

class CStartupRunEx {
 public:
  CStartupRunEx();
  virtual ~CStartupRunEx();
  bool Open();
  // The entry exists and is exactly the one this program would write.
  bool IsSet() const;
  bool Set();
  bool Remove();
  // One entry per app id: Yaltor.desktop for the default id, else
  // Yaltor-<id>.desktop, so that each id starts (or not) on its own.
  std::string EntryPath() const;
  // The entry's text for an executable; empty when the path cannot be put
  // into an Exec line (a control character in it).
  // A non-empty app id is passed on as "--appid <id>", quoted the same way.
  static std::string EntryText(const std::string& executable, const std::string& app_id = "");

 private:
  std::string folder_;
  bool open_ = false;
};

// The shortcut an old installation left in the start-up folder. There is
// none on this system.
class CStartupShortcut {
 public:
  bool Exists() const { return false; }
  void Delete() {}
};

// Values of the settings key with their rules.
uint32_t ReadExitBehaviour();        // "dwExit": 2 when missing, not written
bool ReadBalloonTip();               // "dwBallonTip": 1 written when missing
// Writes the running version to "version" when it differs; returns the
// previous text.
std::string RecordVersion(const std::string& running);
void ResetUpdateTip();               // "dwUpdateTip" = 0

// One instance per user and application id: an exclusive lock on the file
// "<name>.lock" in the runtime folder, held until the process ends.
// $XDG_RUNTIME_DIR when it is a private folder of ours, else a 0700 folder
// under the cache home.
std::string InstanceFolder();
// Takes the lock without waiting; false when another process holds it or
// it cannot be made. The lock file holds this process's id.
bool CreateInstanceMutex(const std::string& name);
// Waits without a time limit until the lock can be taken; false only when
// it cannot be made.
bool WaitInstanceMutex(const std::string& name);
// The id of the process holding the lock, or 0.
int64_t InstanceOwner(const std::string& name);
// Releases a lock this process took (tests; the program keeps it).
void ReleaseInstanceMutex();

#endif  // YT_DESKTOP_APP_SETTINGS_H_
