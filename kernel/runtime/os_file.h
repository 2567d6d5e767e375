// The kernel's only file-system code: existence checks, the stat record,
// directories, rename, modes and times, temporary names, the file handle and
// the directory walk.
//
// Paths are byte strings with '/' separators (UTF-8 where the names are),
// passed to the system unchanged and never cut: a path of PATH_MAX bytes or more fails with -1
// (errno ENAMETOOLONG). Operations return 0 on success and -1 on failure and
// leave the reason in errno; callers log it with OsGetLastErr (os_socket.h)
// and turn it into their own err_t. Nothing here logs on the normal failure
// paths.
//
// Linux rules every caller can rely on:
// - attr is the POSIX mode word, st_mode & 0777. Applying one never sets
//   the setuid, setgid or sticky bits.
// - A directory's length is 0.
// - Symbolic links are never followed by the walk, the deletes, OsChmod or
//   OsSetMtime, and "wb" refuses to write through one. OsStat reports a link,
//   a FIFO, a socket or a device as "exists but cannot be read" (5). The
//   existence checks do follow links, so a linked tree root still works.
// - Files are not locked against other openers; nothing may rely on a
//   "file in use" failure.
#ifndef YT_KERNEL_RUNTIME_OS_FILE_H_
#define YT_KERNEL_RUNTIME_OS_FILE_H_

#include <sys/stat.h>
#include <time.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace yt {

enum OsFileType : int32_t { OS_FILE_REGULAR = 1, OS_FILE_DIRECTORY = 2 };

struct OsFileStat {
  int32_t type = OS_FILE_REGULAR;  // 1 regular file, 2 directory
  int64_t mtime = -1;              // ms since 1970 UTC of the last write
  int64_t length = -1;             // bytes; 0 for a directory
  int32_t attr = -1;               // st_mode & 0777
  // When the content or the attributes last changed (ns since 1970 UTC, the
  // inode change time, which no one can set back), and the inode number: a
  // file rewritten with its old length and modification time still shows.
  int64_t change_ns = -1;
  int64_t inode = -1;
  // How many names the file has (hard links); -1 when not known.
  int64_t links = -1;
  std::string path;                // as given (stat) or built (walk)
  std::string alias;               // always empty on this platform
};

// Existence. OsExists is true when anything has the name (a dangling link
// included); OsFileExists / OsDirExists follow links.
bool OsExists(const char* path);
bool OsExists(const std::string& path);
bool OsExistsString(const std::string& path);
bool OsFileExists(const char* path);
bool OsFileExists(const std::string& path);
bool OsDirExists(const char* path);
bool OsDirExists(const std::string& path);
bool OsDirExistsString(const std::string& path);

// 0 with *st filled; 2 when nothing is at the path (ENOENT, ENOTDIR);
// 5 when something is there but is not a readable regular file or directory
// (a link, FIFO, socket, device, or lstat failed otherwise). *st is left
// untouched unless 0 is returned. The alias is not used on this platform.
int OsStat(const std::string& path, OsFileStat* st);
// Closes a descriptor the caller owns (OsFile::Duplicate); -1 is ignored.
void OsCloseDescriptor(int fd);
int OsStat(const std::string& path, const std::string& alias, OsFileStat* st);

// Creates the directory and every missing ancestor (mode 0777 less umask).
// 0 also when it already exists. A non-directory in the way gives -1, or is
// deleted first when delete_file_in_the_way is set.
int OsCreateDirectory(const char* path, bool delete_file_in_the_way);
int OsCreateDirectory(const std::string& path, bool delete_file_in_the_way);

// Deletes a file (or, to the trash, anything). 0 also when nothing is there.
// With to_recycle_bin the entry is moved into the freedesktop trash
// ($XDG_DATA_HOME/Trash, or .Trash-$uid at the top of its file system);
// when no trash on the entry's own file system can be used the call fails
// with -1 and nothing is deleted.
int OsDeleteFile(const char* path, bool to_recycle_bin);
int OsDeleteFile(const std::string& path, bool to_recycle_bin);

// Removes one empty directory; 0 also when nothing is there.
int OsDeleteDirectory(const char* path);
int OsDeleteDirectory(const std::string& path);

// Deletes everything below a directory, and the directory itself when
// delete_self is set. A file (or link) at the path is deleted only with
// delete_self. Links inside are removed, never followed. A directory that
// refuses because it is read-only gets u+rwx and is tried again. 0 also
// when nothing is there.
int OsDeleteDirectories(const char* path, bool delete_self);
int OsDeleteDirectories(const std::string& path, bool delete_self);
// The same; flag is delete_self (pass true to remove the folder with
// everything in it).
int OsDeleteDirectoryString(const std::string& path, bool delete_self);

// Moves a file or directory. Without replace_existing an existing
// destination is never overwritten (-1, EEXIST). When the move fails and the
// destination's parent is missing, the parent is created with its ancestors
// and the move is tried once more. A file moved to another file system is
// copied (mode and mtime kept, data synced) and then unlinked; a directory
// across file systems fails (EXDEV).
int OsRename(const char* from, const char* to, bool replace_existing);
int OsRename(const std::string& from, const std::string& to, bool replace_existing);

// Sets the permission bits to attr & 0777; other mode bits stay as they
// are. Nothing to change is success. A link is refused (-1, ELOOP).
int OsChmod(const char* path, int32_t attr);
int OsChmod(const std::string& path, int32_t attr);

// Sets the last-write time (ms since 1970 UTC) of a file or directory.
int OsSetMtime(const char* path, int64_t mtime);
int OsSetMtime(const std::string& path, int64_t mtime);

// Names starting with '.' are already hidden here: 0 when the path exists,
// -1 when it does not.
int OsAddHiddenAttr(const char* path);

// Reserves a fresh name "<dir>/<prefix><5 digits>" by creating it as an
// empty directory (mode 0700, exclusively, never reusing an existing name).
// The digits are drawn from the system's random source. False (errno set)
// when the directory cannot be written or 1000 draws were all taken.
bool OsTempPath(const std::string& dir, const std::string& prefix, std::string* out);

// Parent of a '/' path: "" -> ".", "/" and "///" -> "/", "a" -> ".",
// "/a" -> "/", "a/b/" -> "a"; drive forms "C:" and "C:/" give themselves.
std::string OsDirName(const std::string& path);
// The user's folder of program settings: $XDG_CONFIG_HOME when absolute, else
// $HOME/.config; empty when neither is known.
std::string OsUserConfigDir();

// How folder a stands to folder b. Each is compared twice: as written (its
// trailing '/' dropped) and as the file system resolves it (every link
// followed, then the device and inode of the folder and of each folder above
// it), so that neither a link nor a second mount of a folder hides that two
// folders are one or that one holds the other. A path that cannot be resolved
// (missing, unreadable) is compared as written only.
enum class OsFolderRelation { kApart, kSame, kInside, kAbove };
OsFolderRelation OsRelateFolders(const std::string& a, const std::string& b);
// The folder can take new entries now: it exists, is searchable and
// writable by this process, and its file system is not mounted read-only.
bool OsFolderWritable(const std::string& path);

// Appends component, with one '/' first unless path is empty or ends in '/'.
// Returns 0.
int OsPathAppend(std::string* path, const std::string& component);

// A file handle. "rb" opens an existing regular file for reading (never
// blocks on a FIFO, refuses directories and devices); "wb" creates or
// truncates a regular file for writing and refuses a link at the path; "wbx"
// creates a new file only (-1, EEXIST when anything has the name). Any other
// mode fails. The descriptor is close-on-exec. One thread at a time.
class OsHeldFolder;

class OsFile {
 public:
  // ReadAll refuses files larger than this (-1, EFBIG) instead of trying to
  // hold them in memory.
  static constexpr int64_t kReadAllLimit = int64_t{1} << 30;

  OsFile() = default;
  ~OsFile();
  OsFile(const OsFile&) = delete;
  OsFile& operator=(const OsFile&) = delete;

  // 0 or -1. An open file is closed first. The alias is not used here.
  int Open(const std::string& path, const char* mode);
  int Open(const std::string& path, const std::string& alias, const char* mode);
  // The same for a tree-relative path resolved beneath root without
  // following any link (os_beneath.h); a link at the path itself is refused
  // for every mode.
  int OpenBeneath(const std::string& root, const std::string& path, const char* mode);
  // The same beneath a folder held open (os_beneath.h); -1 (EBADF) when
  // none is held.
  int OpenBeneath(const OsHeldFolder& root, const std::string& path, const char* mode);
  void Close();
  bool IsOpen() const { return fd_ >= 0; }
  int fd() const { return fd_; }

  // Reads up to buf->size() bytes into *buf and shrinks it to what was read.
  // Returns the count. The eof flag is set when the end of the file cut the
  // read short; a failure returns what was read before it and leaves the
  // flag as it was (a short read without eof is an error).
  int64_t Read(std::string* buf);
  int64_t ReadBuf(void* buf, size_t count);
  // One read call (repeated only when interrupted): the count, 0 at the end
  // of the file (the eof flag is then set), -1 on failure.
  int64_t ReadOnce(void* buf, size_t count);
  // The file's length when it was opened (-1 while closed).
  int64_t OpenLength() const { return open_length_; }
  // Its permission bits (st_mode & 0777) when it was opened; -1 while
  // closed and for a file the open made ("wbx"), which was not looked at.
  int32_t OpenAttr() const { return open_attr_; }
  // Reads the whole file, from its start, into *buf; -1 when not open, on a
  // read failure or above kReadAllLimit. Sets the eof flag.
  int64_t ReadAll(std::string* buf);
  // Write everything; return the count written (fewer on failure, errno set).
  int64_t Write(const std::string& data);
  int64_t WriteBuf(const void* buf, size_t count);
  // Flushes the data to the device. 0 or -1.
  int Sync();
  // Asks the system to start reading length bytes from offset into its
  // cache now, without waiting for them: a hint, which may be ignored.
  void ReadAhead(int64_t offset, int64_t length);
  // A second close-on-exec descriptor of the open file, owned by the
  // caller (closed with OsCloseDescriptor, or handed to what closes it);
  // -1 when none can be had.
  int Duplicate() const;
  // The open file's record (path left empty). 0 or -1.
  int Stat(OsFileStat* st) const;
  // Sets the open file's permission bits to attr & 0777 (never 07000), and
  // its last-write time (ms since 1970 UTC), through the descriptor: no
  // path is looked up. 0 or -1.
  int SetMode(int32_t attr);
  int SetMtime(int64_t mtime);
  bool IsEof() const { return eof_; }

 private:
  // Opens path beneath rootfd with one openat2 call: 0 or -1 as Open, or 1
  // when the call is not available (the walk one component at a time is
  // then left to the caller).
  int OpenBeneathAt2(int rootfd, const std::string& path, const char* mode);
  // Opens name relative to dirfd (AT_FDCWD: the working directory).
  int OpenAt(int dirfd, const char* name, const char* mode, bool no_follow);
  // The open flags of a mode (-1, errno EINVAL, for an unknown one).
  static int OpenFlags(const char* mode, bool no_follow);
  // Takes fd, opened with OpenFlags, once it is known to be a regular file
  // (else closes it): 0 or -1.
  int Adopt(int fd);
  // Takes fd, opened with flags: a file the open created (O_CREAT|O_EXCL)
  // as it is, anything else through Adopt.
  int AdoptOpened(int fd, int flags);

  int fd_ = -1;
  bool eof_ = false;
  int64_t open_length_ = -1;
  int32_t open_attr_ = -1;
};

// Receives the entries of a walk.
class IFsVisitor {
 public:
  virtual ~IFsVisitor() {}
  // A negative result stops the whole walk.
  virtual int Visit(const OsFileStat& st) = 0;
  // True skips the entry and, for a directory, everything below it.
  virtual bool IsIgnored(const std::string& path) = 0;
  // The walk could not learn what lies at or below path: a folder that
  // could not be opened or listed to its end, or an entry whose kind could
  // not be read. What was there may still be there; nothing below path may
  // be taken for deleted.
  virtual void OnUnreadable(const std::string& path, int err) {}
};

// Pre-order walk below root (the root itself is not visited): each entry is
// offered to IsIgnored, then Visit, then, for a directory, its content.
// Only regular files and directories are reported; links (never followed),
// FIFOs, sockets, devices and paths of PATH_MAX bytes or more are passed
// over. Names are bytes: one that is not UTF-8 is reported like any other,
// as the folder monitor and the wire carry it. A folder below the root that
// cannot be opened or listed to its end goes to OnUnreadable, and the walk
// goes on with the rest.
//
// Traverse returns 0 when the root was opened (unreadable() then tells
// whether anything below it could not be read), -1 with errno set when the
// root itself cannot be opened as a folder (missing, unreadable, a file).
class OsFsTraverser {
 public:
  OsFsTraverser(const std::string& root, IFsVisitor* visitor) : root_(root), visitor_(visitor) {}
  int Traverse();
  // As Traverse, with folders listed on as many threads as visitors are
  // given (the caller's thread among them; the traverser's own visitor is
  // not used). Each visitor is called by one thread only and receives the
  // entries of the folders that thread lists: every entry reaches exactly
  // one visitor, each folder's entries in its listing order, but in no set
  // order across folders. A negative Visit stops every thread. Folders are
  // reached as in Traverse, each from its parent's descriptor. A thread
  // that cannot be started leaves its share to the others.
  int TraverseParallel(const std::vector<IFsVisitor*>& visitors);
  // Walks the folder at a path relative to the root ("/docs") instead,
  // reached beneath the root without following any link on the way or at
  // the path itself (os_beneath.h): such a walk never leaves the tree. The
  // entries' paths are the root joined with the relative path. -1 with errno
  // set when the folder cannot be reached that way (missing, a file, a link).
  int TraverseBeneath(const std::string& relative);
  // How many folders or entries below the root could not be read.
  int32_t unreadable() const { return unreadable_; }

 private:
  struct Shared;
  // false when the visitor stopped the walk. With shared, a subfolder is
  // handed to the other threads while few wait there, else walked here.
  bool Walk(int dirfd, const std::string& dir, IFsVisitor* visitor, Shared* shared);
  void Unreadable(IFsVisitor* visitor, const std::string& path, int err);
  // Lists the folders handed over until none is left or the walk stopped.
  void WalkShared(IFsVisitor* visitor, Shared* shared);

  std::string root_;
  IFsVisitor* visitor_;
  std::atomic<int32_t> unreadable_{0};
};

namespace internal {
// The trash move behind OsDeleteFile(path, true), with the home trash folder
// given (empty: none) and the per-file-system trash switchable, for tests.
int MoveToTrash(const std::string& path, const std::string& home_trash, bool use_topdir_trash);
// Deletes everything below the directory open at dirfd, never following a
// link; read-only folders get u+rwx first. 0 or -1 (errno set).
int DeleteDirContent(int dirfd);
// Fills times[0..1] for utimensat: the access time left as it is, the
// last-write time set to mtime (ms since 1970 UTC, also before it).
void LastWriteTimes(int64_t mtime, struct timespec* times);
// What a stat says of an entry that must be a file or a folder: 0, or 5
// with errno (ELOOP for a link, EINVAL for anything else).
int CheckFileOrFolder(const struct stat& sb);
// Runs hook (none: nullptr) right after an in-flight folder was made at a
// root (its path given), as a move of the root at that moment would fall.
void SetAfterTempMadeForTest(void (*hook)(const std::string& made));
void AfterTempMade(const std::string& made);
// The record of a file or folder from its stat, under the path given.
void FillStat(const struct stat& sb, const std::string& path, OsFileStat* st);
}  // namespace internal

}  // namespace yt

#endif  // YT_KERNEL_RUNTIME_OS_FILE_H_
