/*
 * Every watched tree gets its own handler, which the watcher calls with changed paths. Report
 * drops those the ignore rules name and hands the rest, with the tree root, to the reporter given
 * to Startup. A handler copies that pointer when AddWatchDir builds it, so Startup has to come
 * first and the reporter must outlive the watches. The ignore rules look only at the characters of
 * a path, so they work equally for an entry already gone.
 */
#include "kernel/monitor/fs_monitor.h"

#include <errno.h>

#include <cstring>

#include "kernel/runtime/log.h"
#include "kernel/values/tree_path.h"

namespace yt {

namespace {

// The first name is matched as a prefix, the others whole.
const char* const kIgnoredNames[] = {".yttm", "$RECYCLE.BIN", "RECYCLER", ".thumbnails",
                                     "System Volume Information"};
const char kMetaName[] = ".yaltor.meta";
const char kWatchExcludes[] = ".yaltor.meta;.yttm*";

bool IsIgnoredComponent(const char* c, size_t len) {
  const size_t prefix = strlen(kIgnoredNames[0]);
  // c may point into the middle of a longer path, with no terminator after len bytes, so the
  // length is checked before memcmp reads.
  if (len >= prefix && memcmp(c, kIgnoredNames[0], prefix) == 0) return true;
  for (size_t i = 1; i < sizeof(kIgnoredNames) / sizeof(kIgnoredNames[0]); ++i) {
    if (len == strlen(kIgnoredNames[i]) && memcmp(c, kIgnoredNames[i], len) == 0) return true;
  }
  return false;
}

std::string LastOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

bool IsIgnoredName(const std::string& path) {
  std::string c = LastOf(path);
  return IsIgnoredComponent(c.data(), c.size());
}

bool IsMetaName(const std::string& path) { return LastOf(path) == kMetaName; }

bool IsIgnoredTopLevelPath(const std::string& relative_path) {
  if (relative_path.empty() || relative_path[0] != '/') return false;
  size_t end = relative_path.find('/', 1);
  if (end == std::string::npos) end = relative_path.size();
  // For "/.yttm/part" end is 6, so the 5 bytes from offset 1 are tested; for "/" the length is 0
  // and nothing matches.
  return IsIgnoredComponent(relative_path.data() + 1, end - 1);
}

bool HasIgnoredComponent(const std::string& relative_path) {
  size_t start = 0;
  while (start < relative_path.size()) {
    size_t end = relative_path.find('/', start);
    if (end == std::string::npos) end = relative_path.size();
    size_t len = end - start;
    // A leading or doubled '/' gives an empty component, which is skipped: "/docs/.yttm/x" is
    // tried as "docs" at 1, then ".yttm" at 6.
    if (len > 0 && (IsIgnoredComponent(relative_path.data() + start, len) ||
                    relative_path.compare(start, len, kMetaName) == 0)) {
      return true;
    }
    start = end + 1;
  }
  return false;
}

bool IsIgnoredEntry(const std::string& path) { return IsIgnoredName(path) || IsMetaName(path); }

// ---- handler ----------------------------------------------------------------

void YaDirChangeHandler::Report(int32_t kind, const std::string& path) {
  if (reporter_->IsIgnored(path)) return;
  // Entries below an ignored folder are never indexed by the walks, so they
  // are not reported either, however deep they lie.
  size_t n = tree_root_.size() - (IsRootPath(tree_root_) ? 1 : 0);
  // n leaves out the '/' of a root path, so the rest keeps its leading one: for the tree "/t/tree"
  // n is 7 and "/t/tree/docs/x" gives "/docs/x". Ignored names above the tree root therefore do
  // not silence the tree.
  if (path.size() > n && path.compare(0, n, tree_root_, 0, n) == 0 &&
      HasIgnoredComponent(path.substr(n))) {
    return;
  }
  FsReportEvent event;
  event.kind = kind;
  event.path = path;
  reporter_->ReportEvent(tree_root_, event);
}

void YaDirChangeHandler::FileAdded(const std::string& path) { Report(FS_EVENT_CREATED, path); }

void YaDirChangeHandler::FileRemoved(const std::string& path) { Report(FS_EVENT_DELETED, path); }

void YaDirChangeHandler::FileModified(const std::string& path) {
  Report(FS_EVENT_MODIFIED, path);
}

void YaDirChangeHandler::FileRenamed(const std::string& old_path, const std::string& new_path) {
  // Each half is filtered by itself, so a rename from an ignored name to a plain one reports only
  // the new path.
  Report(FS_EVENT_MOVED_FROM, old_path);
  Report(FS_EVENT_MOVED_TO, new_path);
}

void YaDirChangeHandler::ReadError(int error, const std::string& dir) {
  YT_LOGW("Watch %s lost changes (%s): refresh every tree", dir.c_str(), strerror(error));
  // The watcher reports ENOENT only when the root itself went: its watch is
  // over.
  if (error == ENOENT) reporter_->RootWatchEnded(tree_root_);
  // Asked for after RootWatchEnded, so the reporter has already been told that the root went when
  // the refresh runs.
  reporter_->RefreshAll();
}

// ---- monitor ----------------------------------------------------------------

FsMonitor::FsMonitor() : watcher_(false, FILTER_FILE_NAME_ONLY) {}

FsMonitor::~FsMonitor() { watcher_.StopAll(); }

int32_t FsMonitor::Startup(IFsReporter* reporter) {
  reporter_ = reporter;
  return 0;
}

int32_t FsMonitor::Shutdown() {
  // Clearing reporter_ does not silence the handlers, which hold their own copy of the pointer;
  // the watches have to be stopped.
  watcher_.StopAll();
  reporter_ = nullptr;
  return 0;
}

int32_t FsMonitor::AddWatchDir(const std::string& tree_root) {
  if (reporter_ == nullptr) {
    YT_LOGE("Watch %s refused: the monitor has no reporter", tree_root.c_str());
    return 0;
  }
  YaDirChangeHandler* handler = new YaDirChangeHandler(tree_root, reporter_);
  YT_LOGI("Watch %s", tree_root.c_str());
  int err = watcher_.StartWatch(tree_root, NotifyFilter, handler, true, nullptr, kWatchExcludes);
  if (err != 0) YT_LOGW("Watch %s fail : %s", tree_root.c_str(), strerror(err));
  // The watch holds its own reference for as long as it lives.
  handler->Release();
  return 0;
}

int32_t FsMonitor::DelWatchDir(const std::string& tree_root) {
  watcher_.StopWatch(tree_root);
  YT_LOGI("Unwatch %s", tree_root.c_str());
  return 0;
}

IFsMonitor* GetFsMonitor() {
  static FsMonitor monitor;
  return &monitor;
}

}  // namespace yt
