/*
 * Both public operations start at FetchOffer, so a download asks for "update.info" again and does
 * not rely on an earlier check. The package and its signature then pass through Fetch, the first
 * into a file, the second into a string that is written out afterwards. A package path is handed
 * out only after the signature check on the stored file. Every transfer watches the one abort_
 * flag, which is never set back to false: once aborted, a client is finished and a new one is
 * needed.
 */
#include "desktop/app/auto_updater.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "kernel/runtime/http_client.h"
#include "desktop/app/ui_helpers.h"
#include "updater/package_signature.h"
#include "updater/update_info.h"

namespace {

// write() may take only part of the data, so the loop moves on by what was taken. An interrupted
// call is repeated; a return of 0 counts as failure, which keeps the loop from spinning.
bool WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

CAutoUpdater::CAutoUpdater(const std::string& release_key) : release_key_(release_key) {
  own_version_ = GetProductVersion(GetModuleFilePath());
  const char* tmp = getenv("TMPDIR");
  // A relative TMPDIR is ignored, since its meaning would depend on the working directory.
  temp_folder_ = tmp && tmp[0] == '/' ? tmp : "/tmp";
  program_name_ = FileNameOfPath(GetModuleFilePath());
  if (program_name_.empty()) program_name_ = "yaltord";
}

CAutoUpdater::~CAutoUpdater() = default;

bool CAutoUpdater::ParseVersion(const std::string& text, int out[4]) {
  return yt::ParseVersionText(text, out);
}

int CAutoUpdater::CompareVersion(const std::string& offered, const std::string& own) {
  return yt::CompareVersionText(offered, own);
}

bool CAutoUpdater::ParseUpdateInfo(const std::string& body, std::string* version,
                                   std::string* package) {
  return yt::ParseUpdateInfo(body, version, package);
}

// With fd >= 0 the data goes to the file and body may be null; otherwise body must be set. *opened
// separates "no answer" from "an answer that is no use": a 404 returns false but sets *opened. The
// status is judged only at the end, so after false the target may hold partial data and must be
// discarded.
bool CAutoUpdater::Fetch(const std::string& url, size_t limit, int fd, std::string* body,
                         bool* opened) {
  yt::HttpOptions options;
  options.abort = &abort_;
  size_t got = 0;
  bool too_long = false;
  bool write_failed = false;
  long status = 0;
  const int r = yt::HttpGet(
      url, options,
      [&](const char* data, size_t size) {
        // A piece that would cross the limit is refused whole. With limit 10 and 8 bytes received,
        // 2 more are stored, while a piece of 3 ends the transfer.
        if (got + size > limit) {
          too_long = true;
          return false;
        }
        got += size;
        if (fd >= 0) {
          if (!WriteAll(fd, data, size)) {
            write_failed = true;
            return false;
          }
        } else {
          body->append(data, size);
        }
        return true;
      },
      &status);
  *opened = r == yt::kHttpOk || (r == yt::kHttpStopped && status != 0);
  return r == yt::kHttpOk && status == 200 && !too_long && !write_failed;
}

int CAutoUpdater::FetchOffer(const std::string& base_url, std::string* version,
                             std::string* package) {
  if (base_url.empty() || !yt::IsAllowedServiceUrl(base_url)) return kUpdateNoConnection;
  // Only the first bytes of the reply are read, whatever its status.
  std::string body;
  yt::HttpOptions options;
  options.abort = &abort_;
  long status = 0;
  const int r = yt::HttpGet(base_url + "update.info", options,
                        [&](const char* data, size_t size) {
                          // body never grows past the limit, so this subtraction cannot wrap. With
                          // 4000 bytes held and 200 arriving, 96 are kept and the transfer stops.
                          const size_t room = kUpdateInfoLimit - body.size();
                          body.append(data, size < room ? size : room);
                          return body.size() < kUpdateInfoLimit;
                        },
                        &status);
  // kHttpStopped has two causes: the callback above had enough, which is fine, or abort_ was set,
  // which is a failure.
  if (r == yt::kHttpNoReply || r == yt::kHttpNotAllowed || (r == yt::kHttpStopped && abort_)) {
    return kUpdateUrlFailed;
  }
  const size_t nul = body.find('\0');
  if (nul != std::string::npos) body.resize(nul);
  if (body.empty()) return kUpdateReadFailed;
  if (!ParseUpdateInfo(body, version, package)) return kUpdateBadInfo;
  if (own_version_.empty()) return kUpdateNoOwnVersion;
  // Anything but 1 is refused, so an equal, older or unreadable version ends the same way. The
  // output strings are already filled by then; callers may use them only with kUpdateNewer.
  if (CompareVersion(*version, own_version_) != 1) return kUpdateNotNewer;
  return kUpdateNewer;
}

std::string UpdateFailureReason(int code) {
  switch (code) {
    case kUpdateNoServer: return "未设置更新服务器";
    case kUpdateNoConnection: return "网络未连接";
    case kUpdateUrlFailed: return "无法连接更新服务器";
    case kUpdateReadFailed:
    case kUpdateBadInfo: return "更新服务器的回答无效";
    case kUpdateNoOwnVersion: return "无法读取当前版本";
    default: return std::string();
  }
}

int CAutoUpdater::CheckUpdate(const std::string& base_url, std::string* version) {
  std::string offered, package;
  const int r = FetchOffer(base_url, &offered, &package);
  if (r == kUpdateNewer && version) *version = offered;
  return r;
}

int CAutoUpdater::DownloadUpdate(const std::string& base_url, std::string* path) {
  std::string offered, package;
  int r = FetchOffer(base_url, &offered, &package);
  if (r != kUpdateNewer) return r;
  // Checked before a folder is made or the package requested, so an unusable key costs no
  // download.
  if (!yt::ParseReleaseKey(release_key_, nullptr)) return kUpdateNotSaved;

  // A fresh folder only this user can enter, made exclusively.
  std::string folder = temp_folder_ + "/yaltor-update-XXXXXX";
  // mkdtemp replaces the X's in place, so the names below must be built after it.
  if (!mkdtemp(&folder[0])) return kUpdateNotSaved;
  const std::string target = folder + "/" + program_name_;
  const std::string signature = yt::SignaturePathOf(target);
  // Usable at any stage: unlink of a file not yet created just fails, and that is ignored. rmdir
  // comes last because it removes only an empty folder.
  auto give_up = [&](int code) {
    unlink(target.c_str());
    unlink(signature.c_str());
    rmdir(folder.c_str());
    return code;
  };
  const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  bool opened = false;
  int fd = open(target.c_str(), flags, 0600);
  if (fd < 0) return give_up(kUpdateNotSaved);
  bool saved = Fetch(base_url + package, yt::kMaxPackageSize, fd, nullptr, &opened);
  // fsync stands on the left so that it runs even after a failed transfer. Write errors can
  // surface as late as fsync or close, hence both results count.
  saved = fsync(fd) == 0 && saved;
  if (close(fd) != 0) saved = false;
  // Must come before the test of saved, which is false here too and would hide that the server
  // gave no answer.
  if (!opened) return give_up(kUpdateUrlFailed);
  if (!saved) return give_up(kUpdateNotSaved);

  std::string sig;
  if (!Fetch(base_url + package + ".sig", yt::kSignatureSize, -1, &sig, &opened)) {
    return give_up(opened ? kUpdateNotSaved : kUpdateUrlFailed);
  }
  fd = open(signature.c_str(), flags, 0600);
  if (fd < 0) return give_up(kUpdateNotSaved);
  const bool sig_saved = WriteAll(fd, sig.data(), sig.size()) && fsync(fd) == 0;
  if (close(fd) != 0 || !sig_saved) return give_up(kUpdateNotSaved);

  // Both files are complete and closed by now, and the check works on the stored package, not on
  // data in memory. On success the folder stays, and removing it is up to the caller.
  if (!yt::VerifyPackageFile(target, release_key_)) return give_up(kUpdateNotSaved);
  if (path) *path = target;
  return kUpdateNewer;
}
