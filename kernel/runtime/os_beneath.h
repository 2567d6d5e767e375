// Disk steps inside a tree that can never leave it: every call takes the
// tree root and a tree-relative path ("/docs/a.txt") and resolves the path
// beneath the root without following any symbolic link, in any component.
// A folder link inside the tree that points elsewhere therefore cannot be
// used to read, write, rename or delete anything outside the tree; the call
// fails instead (errno ELOOP, ENOTDIR or EXDEV, depending on where the link
// sits and which resolver the kernel offers).
//
// Use these for every open, create, rename and delete under a tree root (or
// under any folder whose content a peer names). The root itself is opened
// as given, links included, as the existence checks of os_file.h do: the
// user chose it.
//
// Resolution uses openat2 with RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS where
// the kernel has it (Linux 5.6 and later) and otherwise walks the path one
// component at a time with O_NOFOLLOW. The last component is always acted on
// through its parent folder's descriptor (unlinkat, renameat2, mkdirat,
// openat with O_NOFOLLOW), so it is never followed either.
//
// Creating, deleting and moving entries: a folder below the root that
// refuses the step for lack of rights (a read-only folder the user keeps)
// gets u+wx for the step and its own mode back right after, as the removal
// of a tree does; the root's mode is never changed. When the folder's mode
// cannot be changed (another owner), the step fails with EACCES or EPERM.
//
// The relative path must begin with '/', hold no NUL byte, no empty, "." or
// ".." component and be shorter than PATH_MAX; anything else fails with -1
// (errno EINVAL). That is a check of form only: what a peer may name is
// decided by the callers' own path check before they get here. The results
// follow os_file.h: 0 or -1 with errno set, nothing logged.
#ifndef YT_KERNEL_RUNTIME_OS_BENEATH_H_
#define YT_KERNEL_RUNTIME_OS_BENEATH_H_

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "kernel/runtime/os_file.h"

namespace yt {

// root + path as one text, with one '/' between them; for messages and
// for the OsFileStat path.
std::string OsJoinBeneath(const std::string& root, const std::string& path);

// True when path has the form described above ("/" alone is false).
bool OsIsBeneathPath(const std::string& path);

// The folder at path ("/" is the root itself), opened read-only as a
// close-on-exec descriptor the caller closes; -1 on failure.
int OsOpenDirBeneath(const std::string& root, const std::string& path);

// As OsStat: 0 with *st filled (st->path is root + path); 2 when nothing is
// there (or a folder on the way is missing); 5 when something is there that
// is not a regular file or directory (a link included), or when a link or
// an unreadable folder is on the way.
int OsStatBeneath(const std::string& root, const std::string& path, OsFileStat* st);

// Creates the folder and every missing folder above it (mode 0777 less
// umask). 0 also when it already is a folder. Never deletes anything: a file
// or link in the way fails (-1, ENOTDIR or EEXIST).
int OsCreateDirectoryBeneath(const std::string& root, const std::string& path);

// Deletes a file (or a link itself); 0 also when nothing is there. A folder
// at the path is refused (-1, EISDIR).
int OsDeleteFileBeneath(const std::string& root, const std::string& path);

// Deletes the file at path only while it is still the one expected was
// read from (as OsReplaceFileBeneath holds it to; else -1, ESTALE); 0 also
// when nothing is there. The file is first moved aside, below the same
// path, into a fresh in-flight folder at the root (".yttm" and five digits,
// as a transfer's), and looked at there: when someone wrote it in between,
// it goes back (-1, ESTALE); when the name holds another entry by then, the
// file written meanwhile stays aside and *kept_aside names it (-1, EBUSY)
// for the caller to keep. A process that ends before the delete leaves the
// file there, for the next start to look at. Where nothing can be moved
// aside (a root that takes no folder, another file system below it, one
// that cannot move without replacing) the check is made once more right
// before the delete.
int OsDeleteCheckedFileBeneath(const std::string& root, const std::string& path,
                               const OsFileStat& expected, std::string* kept_aside);

// Removes one empty folder; 0 also when nothing is there.
int OsDeleteDirectoryBeneath(const std::string& root, const std::string& path);

// The names in the folder at path ("/" is the root), at most max of them,
// each with its kind: OS_FILE_REGULAR, OS_FILE_DIRECTORY, or 0 for anything
// else (a link included, never followed).
int OsListDirBeneath(const std::string& root, const std::string& path, size_t max,
                     std::vector<std::pair<std::string, int32_t>>* entries);

// Whether every component of path is named in its folder exactly as
// written, byte for byte. On a file system that folds case a look-up of
// "/Docs/A.txt" finds "/docs/a.txt" too: only the folders' own lists tell
// the name that is there from another that is one name with it. False
// also when something cannot be listed.
bool OsNameAsWritten(const std::string& root, const std::string& path);

// Deletes everything below the folder, and the folder itself when
// delete_self is set. A file or link at the path is removed only with
// delete_self. Links inside are removed, never followed. 0 also when nothing
// is there.
int OsDeleteDirectoriesBeneath(const std::string& root, const std::string& path,
                               bool delete_self);

// Moves a file or folder from one path to another beneath the same root.
// Without replace_existing an existing destination is never overwritten
// (-1, EEXIST). A new name that differs from the old one only in case and
// is the same entry (a file system that folds case) changes the entry's
// case, by way of a private name in the same folder (while it lies there,
// a note at the root names where it goes: see OsCaseChangesLeftBeneath):
// such a file system takes the move as one of an entry onto itself and
// changes nothing. Missing folders above the destination are created. A move
// across file systems fails (EXDEV); nothing is copied. With placed, a
// move that was made fills it with what is at the new name right after
// (type 0 when that cannot be read, or it is neither file nor folder).
// Its change_ns is 0 unless the change time is older than the move by more
// than the file system's stamps tell apart: a change made right after the
// move, in the same tick, could leave the stamp as read, so a stamp read
// then cannot vouch for the content.
int OsRenameBeneath(const std::string& root, const std::string& from, const std::string& to,
                    bool replace_existing, OsFileStat* placed = nullptr);

// A case change (see OsRenameBeneath) cut between its two steps by the end
// of a run: the entry lies under a private name (kOsCaseAsidePrefix, the
// process and a count) in the folder of the path it was to take, and a
// note of that name and kOsCaseNoteSuffix at the root holds that path.
extern const char kOsCaseAsidePrefix[];  // ".yttm-case-"
extern const char kOsCaseNoteSuffix[];   // ".to"
struct OsCaseChangeLeft {
  std::string note;    // the note's path ("/.yttm-case-...to")
  std::string aside;   // the private name the entry lies under, in target's folder
  std::string target;  // the note's text: the path the entry was to take, unchecked
};
// The notes of such changes at the root (regular files, each shorter than
// PATH_MAX; others are passed over); -1 (errno) when the root cannot be
// listed. The note goes once the entry is settled (OsDeleteFileBeneath).
int OsCaseChangesLeftBeneath(const std::string& root, std::vector<OsCaseChangeLeft>* left);

// Whether a change time (OsFileStat::change_ns) is older than since_ns
// (OsRealtimeNs) by more than the file system's stamps tell apart. Only such
// a stamp moves with every later change: a change made in the same tick as
// the one that set it could leave it as it is.
bool OsStampOlderThan(int64_t change_ns, int64_t since_ns);
// The wall clock in ns since 1970 UTC, as change times are given.
int64_t OsRealtimeNs();

// Replaces the file at `to` by the file at `from` (both beneath the same
// root, on one file system), and only while the file at `to` is still the
// one expected was read from: the same inode, length, mode, last-write and
// change time (else -1, ESTALE). The two swap names in one step, and the
// file taken off `to` is looked at once more under its new name: when
// someone wrote it in between (through a descriptor opened before, or by
// its name before the swap), the two swap back (-1, ESTALE); when `to`
// holds yet another entry by then, the file written meanwhile is left at
// `from` (-1, EBUSY) for the caller to keep. Otherwise the file taken off
// is deleted. A file system that cannot swap gets the check once more
// right before a plain rename over it. placed as for OsRenameBeneath.
int OsReplaceFileBeneath(const std::string& root, const std::string& from, const std::string& to,
                         const OsFileStat& expected, OsFileStat* placed = nullptr);

// Sets the permission bits to attr & 0777 (never 07000). A link is refused
// (-1, ELOOP).
int OsChmodBeneath(const std::string& root, const std::string& path, int32_t attr);
// Whether OsChmodBeneath failed with errno err because the file system
// keeps no modes where it was asked to (FAT, exFAT and many FUSE file
// systems refuse the change: EPERM, ENOSYS or EOPNOTSUPP).
bool OsModeNotKept(int err);
// Whether the file system at root keeps the modes it is given: 1 yes, 0 no
// (a change is refused as by OsModeNotKept, or not shown afterwards, as
// where one mode is shown for everything), -1 unknown (errno set). Asks by
// a fresh in-flight folder at the root (".yttm" and five digits), made,
// given a mode and deleted.
int OsModesKeptBeneath(const std::string& root);

// Sets the last-write time (ms since 1970 UTC) of a file or folder; a link
// is refused (-1, ELOOP).
int OsSetMtimeBeneath(const std::string& root, const std::string& path, int64_t mtime);

// Holds the folders below one tree root open for a run of disk steps on
// this thread (a batch of received files), so that each step reaches its
// folder through a held descriptor instead of walking the path from the
// root again. While a scope lives, the calls above (and OsFile::OpenBeneath
// for the folder part) given the same root use it.
//
// A held folder is used only while it is known to still be the entry of its
// name in its (held, likewise known) parent, and the root to still be what
// its path names: a folder renamed, replaced (by another folder or a link)
// or removed since it was opened is dropped and its path resolved anew,
// beneath the root and never through a link, as without a scope. Each held
// folder and the root are watched for being moved, renamed over or removed
// (one inotify instance for the process), and a step first reads what the
// watches told; a folder that cannot be watched is looked at by its name in
// its parent at every step, and the root by its path, watched or not, at
// least every OsHeldFolder::kRecheckMs (a folder above it moved tells no
// watch of its own). A folder is held only when it was reached through
// real folders (never a link), so nothing done through it can leave the
// tree. At most kMaxHeld folders are held, those used longest ago going
// first; scopes nest (the innermost one is used).
class OsBeneathScope {
 public:
  static constexpr size_t kMaxHeld = 64;

  explicit OsBeneathScope(const std::string& root);
  ~OsBeneathScope();
  OsBeneathScope(const OsBeneathScope&) = delete;
  OsBeneathScope& operator=(const OsBeneathScope&) = delete;

  class Held;

 private:
  Held* held_;
  Held* outer_;
};

// A folder held open for a run of files made below it (the entries of one
// incoming stream into its in-flight folder), so that each file is opened
// from the held descriptor, beneath it and never through a link, instead of
// the folder being opened by its path again for every file. The folder
// itself is opened as a root is, as given.
//
// The path is looked at again whenever more than kRecheckMs passed since the
// last look: a folder moved, replaced or removed since it was opened is let
// go and the path opened anew, so the files of a stream never go on for long
// into a folder that is no longer the one its path names. Files cannot be
// made in a removed folder at all (ENOENT).
class OsHeldFolder {
 public:
  static constexpr int64_t kRecheckMs = 100;

  OsHeldFolder() = default;
  ~OsHeldFolder();
  OsHeldFolder(const OsHeldFolder&) = delete;
  OsHeldFolder& operator=(const OsHeldFolder&) = delete;

  // Holds the folder at path (kept when it is the one held and still what
  // the path names): 0, or -1 with errno and nothing held.
  int Hold(const std::string& path);
  void Release();
  bool held() const { return fd_ >= 0; }

 private:
  friend class OsFile;
  std::string path_;
  int fd_ = -1;
  uint64_t dev_ = 0;
  uint64_t ino_ = 0;
  int64_t checked_ms_ = 0;
};

// An in-flight folder held by the folder it was made in, so that it goes
// with all it holds when its work ends even if that folder (a tree root)
// was moved away meanwhile, and moved back.
class OsInFlightFolder {
 public:
  OsInFlightFolder() = default;
  ~OsInFlightFolder();
  OsInFlightFolder(const OsInFlightFolder&) = delete;
  OsInFlightFolder& operator=(const OsInFlightFolder&) = delete;

  // Makes a fresh folder in the folder at root (opened as a root is, as
  // given): prefix and five random digits, made exclusively (0700) in the
  // descriptor held from then on, so a move of the root at any moment
  // never parts the two. *path is root/name, as OsTempPath gives it. True,
  // or false with errno and nothing held.
  bool Make(const std::string& root, const std::string& prefix, std::string* path);
  // Holds the folder at path, just made: 0, or -1 with errno (Remove then
  // goes by the path, as OsDeleteDirectories does).
  int Hold(const std::string& path);
  // Removes it and all it holds (os_beneath's way: no link followed),
  // wherever the folder it was made in is now; then holds nothing. 0 also
  // when it is gone already or nothing was given.
  int Remove();

 private:
  int parent_fd_ = -1;
  std::string path_;
  std::string name_;
};

namespace internal {
// Folders the innermost scope of this thread holds now (the root not
// counted); 0 without a scope. For tests.
size_t BeneathScopeHeldForTest();
// Turns the openat2 resolver off (true) so tests can run the
// component-by-component walk on kernels that have openat2.
void SetBeneathFallbackForTest(bool fallback);
// Runs hook (none: nullptr) between a move and the read of what it placed
// (or, for a checked delete, of the file it moved aside), as a change made
// by someone else at that moment would fall.
void SetAfterMoveForTest(void (*hook)());
// Runs hook (none: nullptr) right before a file that was checked is
// replaced or deleted, as a change made by someone else at that moment
// would fall.
void SetBeforeReplaceForTest(void (*hook)());
// Runs hook (none: nullptr) between the two steps of a case change, where
// the end of a run would leave the entry under its private name.
void SetBetweenCaseStepsForTest(void (*hook)());
// Makes scopes watch no folder (true), so tests can run the form that
// looks at every held folder at every step.
void SetBeneathWatchOffForTest(bool off);
// Makes scopes watch a folder once looked at this many times by name (0:
// from the start), so tests can run steps through watched folders.
void SetBeneathWatchAfterForTest(int looks);
}  // namespace internal

}  // namespace yt

#endif  // YT_KERNEL_RUNTIME_OS_BENEATH_H_
