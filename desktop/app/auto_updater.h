// Asks the update server whether a newer yaltord is published and, on
// request, downloads it with its signature into a fresh private folder.
// The server publishes "update.info" (the newest version and the package's
// file name) and the package with "<package>.sig" beside it, under one base
// address. Runs on the main window's update worker.
#ifndef YT_DESKTOP_APP_AUTO_UPDATER_H_
#define YT_DESKTOP_APP_AUTO_UPDATER_H_

#include <atomic>
#include <string>

#include "desktop/app/main_window.h"

// Result codes of CheckUpdate and DownloadUpdate.
enum AutoUpdateCode {
  kUpdateNewer = 0,         // newer version offered / package saved and verified
  kUpdateNoConnection = 1,  // no usable update server: nothing was asked
  kUpdateUrlFailed = 2,     // "update.info" or the package could not be fetched
  kUpdateReadFailed = 3,    // "update.info" came back empty
  kUpdateBadInfo = 4,       // "update.info" lacks a field or names no plain file
  kUpdateNotSaved = 5,      // the package was not saved or failed the signature check
  kUpdateNoOwnVersion = 6,  // the own version is unknown
  kUpdateNotNewer = 7,      // the offer is not newer (or not a version)
  kUpdateNoServer = 8,      // no update server is set: nothing was asked
};

// Why a check failed, in words for the user; empty for codes that are no
// failure of a check.
std::string UpdateFailureReason(int code);

// Only this many bytes of "update.info" are looked at.
constexpr size_t kUpdateInfoLimit = 4096;

class CAutoUpdater : public IUpdateClient {
 public:
  // release_key: the release public key setting; an unusable key means no
  // package is ever accepted.
  explicit CAutoUpdater(const std::string& release_key);
  virtual ~CAutoUpdater();

  int CheckUpdate(const std::string& base_url, std::string* version) override;
  int DownloadUpdate(const std::string& base_url, std::string* path) override;
  void Abort() override { abort_ = true; }

  // The rules of updater/update_info.h.
  virtual bool ParseVersion(const std::string& text, int out[4]);
  int CompareVersion(const std::string& offered, const std::string& own);
  static bool ParseUpdateInfo(const std::string& body, std::string* version,
                              std::string* package);

  // Where things are taken from; tests set them.
  void SetOwnVersion(const std::string& version) { own_version_ = version; }
  void SetTempFolder(const std::string& folder) { temp_folder_ = folder; }
  void SetProgramName(const std::string& name) { program_name_ = name; }

 private:
  int FetchOffer(const std::string& base_url, std::string* version, std::string* package);
  bool Fetch(const std::string& url, size_t limit, int fd, std::string* body, bool* opened);

  std::string release_key_;
  std::string own_version_;
  std::string temp_folder_;
  std::string program_name_;
  std::atomic<bool> abort_{false};
};

#endif  // YT_DESKTOP_APP_AUTO_UPDATER_H_
