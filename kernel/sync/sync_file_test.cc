#include "kernel/sync/sync_file.h"

#include <dirent.h>
#include <glob.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "kernel/runtime/os_file.h"
#include "kernel/runtime/string_util.h"
#include "kernel/sync/sync_file_checker.h"
#include "kernel/sync/sync_mask.h"
#include "kernel/values/sync_util.h"
#include "kernel/values/test_store.h"
#include "kernel/runtime/os_beneath.h"
#include "kernel/sync/root_modes.h"
#include "kernel/sync/test_fs/test_mount.h"
#include "kernel/sync/tree_disk.h"
#include "kernel/sync/usn.h"

namespace yt {
namespace {

const char kTree[] = "11111111-1111-1111-1111-111111111111";
const char kLow[] = "00000000-0000-0000-0000-000000000000";
const char kHigh[] = "ffffffff-ffff-ffff-ffff-ffffffffffff";
const char kPath[] = "/docs/a.txt";

std::string Sha1Of(const std::string& text) {
  std::string hex;
  Sha1Hex(text, &hex);
  return hex;
}

VClock Clock(int32_t a, int32_t b) {
  VClock v;
  v.Set(0, a);
  v.Set(1, b);
  return v;
}

bool Kind(const char* kind, FileStat* f);

class SyncFileTest : public sync_test::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    AddTreeDatabase(kTree);
    root_ = dir_ + "/root";
    tmp_ = root_ + "/.yttm";
    ASSERT_EQ(0, OsCreateDirectory(tmp_ + "/docs", false));
    ASSERT_EQ(0, OsCreateDirectory(root_ + "/docs", false));
  }

  // Empties the File table and the tree folder.
  void Reset() {
    GetContentResolver()->Delete(TreeFileUri(kTree), nullptr);
    ASSERT_EQ(0, OsDeleteDirectories(root_, true));
    ASSERT_EQ(0, OsCreateDirectory(tmp_ + "/docs", false));
    ASSERT_EQ(0, OsCreateDirectory(root_ + "/docs", false));
  }

  void WriteAt(const std::string& full, const std::string& text, int64_t mtime, int mode) {
    std::ofstream(full, std::ios::binary | std::ios::trunc) << text;
    ASSERT_EQ(0, chmod(full.c_str(), mode));
    ASSERT_EQ(0, OsSetMtime(full, mtime));
  }
  // The record takes the change stamp its file has on disk now, as a scan
  // that read it would note.
  void TakeStamp(FileStat* f) {
    OsFileStat st;
    ASSERT_EQ(0, OsStat(root_ + f->path, &st));
    f->change_time = st.change_ns;
    f->inode = st.inode;
  }
  // Other bytes of the same length, with the old time put back (cp -p,
  // touch -r): only the change stamp shows it.
  void RewriteWithTimePutBack(const std::string& full, const std::string& text, int64_t mtime) {
    OsFileStat before;
    ASSERT_EQ(0, OsStat(full, &before));
    ASSERT_EQ(static_cast<int64_t>(text.size()), before.length);
    OsFileStat after;
    do {
      WriteAt(full, text, mtime, before.attr);
      ASSERT_EQ(0, OsStat(full, &after));
    } while (after.change_ns == before.change_ns && usleep(1000) == 0);
    ASSERT_EQ(before.mtime, after.mtime);
  }
  std::string ReadAt(const std::string& full) {
    std::ifstream in(full, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  // The user's file "mine" at kPath and its row, as the row says it is.
  FileStat StoreMine() {
    FileStat local;
    Kind("Fn", &local);
    local.mtime = 1000000;
    local.unix_attr = local.attr = 0644;
    local.sha1 = Sha1Of("mine");
    local.length = 4;
    local.vclock = Clock(2, 1);
    WriteAt(root_ + kPath, "mine", local.mtime, 0644);
    TakeStamp(&local);
    StoreRow(&local);
    return local;
  }

  // A File row from a record; the record gets the stored id and usn.
  void StoreRow(FileStat* f) {
    ContentValues v;
    v.PutInt("type", f->type);
    v.PutInt("status", f->status);
    v.PutInt64("mtime", f->mtime);
    v.PutInt64("length", f->length);
    v.PutInt64("usn", ++usn_);
    v.PutStdString("sha1", f->sha1, true);
    v.PutInt("unix_attr", f->unix_attr);
    v.PutInt("android_attr", 0);
    v.PutInt("win_attr", 0);
    v.PutInt("local_vclock", f->vclock.Get(0));
    if (f->vclock.count() > 1) {
      v.PutBlob("remote_vclock", f->vclock.RemoteData(),
                static_cast<int32_t>(f->vclock.RemoteSize()), true);
    }
    v.PutStdString("path", f->path, true);
    if (f->change_time != 0) {
      v.PutInt64("change_time", f->change_time);
      v.PutInt64("inode", f->inode);
    }
    f->id = GetContentResolver()->Insert(TreeFileUri(kTree), v, 0);
    ASSERT_GE(f->id, 0);
    f->usn = usn_;
  }

  // The row at path, or false.
  // The highest counter of this tree in its table.
  int32_t HighestCounter() {
    const char* cols[] = {"MAX(local_vclock)"};
    std::unique_ptr<ICursor2> c =
        GetContentResolver()->QueryBySelection(TreeFileUri(kTree), cols, 1, nullptr, nullptr);
    return c->MoveToNext() ? c->GetInt(0) : 0;
  }
  bool ReadRow(const std::string& path, FileStat* f) {
    Selection sel("path = ?");
    sel.BindString(path);
    std::unique_ptr<ICursor2> c = GetContentResolver()->QueryBySelection(
        TreeFileUri(kTree), kFileColumns, kFileColumnCountWithVClock, &sel, nullptr);
    if (!c->MoveToNext()) return false;
    f->FromCursorWithVClock(c.get());
    return true;
  }

  // Appends the operation and applies the batch; the count applied.
  int32_t Apply(SyncFile* op, OperationList* list = nullptr) {
    OperationList own;
    if (list == nullptr) list = &own;
    if (list->GetCount() == 0) op->AppendOperation(list, tmp_.c_str());
    return GetContentResolver()->ApplyBatch(TreeProviderAuthority(kTree), list);
  }

  // mv_remote: for a content conflict (101), the remote version is the one
  // set aside.
  std::unique_ptr<SyncFile> New(int32_t mask, const FileStat* target, const FileStat* source,
                                bool mv_remote = false) {
    std::unique_ptr<SyncFile> op;
    if (mask == 101 && mv_remote) {
      op.reset(new SyncFileFnFnConflictDataMvRemote());
    } else if (mask == 101) {
      op.reset(new SyncFileFnFnConflictDataMvLocal());
    } else {
      op.reset(NewSyncFile(mask, target, source));
    }
    EXPECT_TRUE(op);
    if (!op) return op;
    op->SetTarget(target);
    op->SetSource(source);
    op->SetTreeRoot(root_);
    op->SetTreeUri(TreeFileUri(kTree));
    return op;
  }

  // The paths in /docs other than kPath, in order.
  std::vector<std::string> Others() {
    std::vector<std::string> out;
    DIR* d = opendir((root_ + "/docs").c_str());
    if (d == nullptr) return out;
    while (dirent* e = readdir(d)) {
      std::string path = std::string("/docs/") + e->d_name;
      if (e->d_name[0] != '.' && path != kPath) out.push_back(path);
    }
    closedir(d);
    std::sort(out.begin(), out.end());
    return out;
  }

  std::string root_;
  std::string tmp_;
  int64_t usn_ = 100;
};

// Kind text "Fn", "Fr", "Dn", "Dr" or "-" (no record).
bool Kind(const char* kind, FileStat* f) {
  if (kind[0] == '-') return false;
  f->type = kind[0] == 'F' ? FILE_TYPE_REGULAR : FILE_TYPE_DIRECTORY;
  f->status = kind[1] == 'n' ? FILE_STATUS_NORMAL : FILE_STATUS_REMOVED;
  f->path = kPath;
  return true;
}

std::string KindOf(const FileStat& f) {
  std::string k = f.type == FILE_TYPE_REGULAR ? "F" : "D";
  return k + (f.status == FILE_STATUS_NORMAL ? "n" : "r");
}

struct OpCase {
  int32_t mask;
  const char* local;    // the local row (and the disk agrees with it)
  const char* remote;   // the source record
  bool mv_remote;       // 101: the local tree sorts after the remote one
  bool same_content;    // source file content equals the local one
  // Expected.
  int32_t applied;
  const char* disk;     // "local", "remote", "dir" or "none" at the path
  const char* row;      // kind of the path's row afterwards, "-" for none
  const char* aside;    // content at the conflict name, "" for nothing there
};

// Every class the decision produces, applied against a matching disk and row.
const OpCase kOpCases[] = {
    {0, "-", "Fr", false, false, 1, "none", "Fr", ""},
    {2, "-", "Dr", false, false, 1, "none", "Dr", ""},
    {3, "-", "Dn", false, false, 1, "dir", "Dn", ""},
    {65, "-", "Fn", false, false, 1, "remote", "Fn", ""},
    {16, "Fr", "Fr", false, false, 1, "none", "Fr", ""},
    {18, "Fr", "Dr", false, false, 1, "none", "Dr", ""},
    {19, "Fr", "Dn", false, false, 1, "dir", "Dn", ""},
    {20, "Fn", "Fr", false, false, 1, "none", "Fr", ""},
    {21, "Fn", "Fn", false, true, 1, "local", "Fn", ""},
    {22, "Fn", "Dr", false, false, 1, "none", "Dr", ""},
    {23, "Fn", "Dn", false, false, 1, "dir", "Dn", ""},
    {24, "Dr", "Fr", false, false, 1, "none", "Fr", ""},
    {26, "Dr", "Dr", false, false, 1, "none", "Dr", ""},
    {27, "Dr", "Dn", false, false, 1, "dir", "Dn", ""},
    {28, "Dn", "Fr", false, false, 1, "none", "Fr", ""},
    {30, "Dn", "Dr", false, false, 1, "none", "Dr", ""},
    {31, "Dn", "Dn", false, false, 1, "dir", "Dn", ""},
    {81, "Fr", "Fn", false, false, 1, "remote", "Fn", ""},
    {85, "Fn", "Fn", false, false, 1, "remote", "Fn", ""},
    {89, "Dr", "Fn", false, false, 1, "remote", "Fn", ""},
    {93, "Dn", "Fn", false, false, 1, "remote", "Fn", ""},
    {32, "Fr", "Fr", false, false, 1, "none", "Fr", ""},
    {34, "Fr", "Dr", false, false, 1, "none", "Fr", ""},
    {35, "Fr", "Dn", false, false, 1, "dir", "Dn", ""},
    {36, "Fn", "Fr", false, false, 1, "local", "Fn", ""},
    {37, "Fn", "Fn", false, true, 1, "local", "Fn", ""},
    {38, "Fn", "Dr", false, false, 1, "local", "Fn", ""},
    {39, "Fn", "Dn", false, false, 2, "dir", "Dn", "local"},
    {40, "Dr", "Fr", false, false, 1, "none", "Dr", ""},
    {42, "Dr", "Dr", false, false, 1, "none", "Dr", ""},
    {43, "Dr", "Dn", false, false, 1, "dir", "Dn", ""},
    {44, "Dn", "Fr", false, false, 1, "dir", "Dn", ""},
    {46, "Dn", "Dr", false, false, 1, "dir", "Dn", ""},
    {47, "Dn", "Dn", false, false, 1, "dir", "Dn", ""},
    {97, "Fr", "Fn", false, false, 1, "remote", "Fn", ""},
    {101, "Fn", "Fn", false, false, 2, "remote", "Fn", "local"},
    {101, "Fn", "Fn", true, false, 2, "local", "Fn", "remote"},
    {105, "Dr", "Fn", false, false, 1, "remote", "Fn", ""},
    {109, "Dn", "Fn", false, false, 2, "dir", "Dn", "remote"},
    // Never decided: an insert or update of a file without its data finds no
    // file to set the meta of.
    {1, "-", "Fn", false, false, 0, "none", "-", ""},
    {17, "Fr", "Fn", false, false, 0, "none", "Fr", ""},
};

TEST_F(SyncFileTest, EveryClassChangesDiskAndRowsTogether) {
  for (const OpCase& c : kOpCases) {
    SCOPED_TRACE(testing::Message() << "mask " << c.mask << (c.mv_remote ? " mv remote" : ""));
    Reset();
    const std::string full = root_ + kPath;
    const std::string local_text = "local text";
    const std::string remote_text = c.same_content ? local_text : "remote, longer text";

    FileStat target;
    bool has_target = Kind(c.local, &target);
    if (has_target) {
      target.mtime = 1000000;
      target.unix_attr = target.attr = target.type == FILE_TYPE_REGULAR ? 0644 : 0755;
      target.vclock = Clock(2, 1);
      if (target.type == FILE_TYPE_REGULAR && target.status == FILE_STATUS_NORMAL) {
        target.sha1 = Sha1Of(local_text);
        target.length = static_cast<int64_t>(local_text.size());
        WriteAt(full, local_text, target.mtime, 0644);
      } else if (target.status == FILE_STATUS_NORMAL) {
        ASSERT_EQ(0, mkdir(full.c_str(), 0755));
      }
      StoreRow(&target);
    }
    FileStat source;
    ASSERT_TRUE(Kind(c.remote, &source));
    source.mtime = 2000000;
    source.unix_attr = source.attr = source.type == FILE_TYPE_REGULAR ? 0640 : 0755;
    source.vclock = Clock(1, 3);
    if (source.type == FILE_TYPE_REGULAR && source.status == FILE_STATUS_NORMAL) {
      source.sha1 = Sha1Of(remote_text);
      source.length = static_cast<int64_t>(remote_text.size());
      if (c.mask & SYNC_MASK_DATA) WriteAt(tmp_ + kPath, remote_text, 5, 0600);
    }

    std::unique_ptr<SyncFile> op =
        New(c.mask, has_target ? &target : nullptr, &source, c.mv_remote);
    ASSERT_TRUE(op);
    int64_t usn_before = PeekUsn();
    const int32_t highest = HighestCounter();
    EXPECT_EQ(c.applied, Apply(op.get()));

    OsFileStat st;
    int r = OsStat(full, &st);
    std::string disk = r == 2 ? "none" : st.type == OS_FILE_DIRECTORY ? "dir" : ReadAt(full);
    if (disk == local_text) disk = "local";
    if (disk == remote_text && !c.same_content) disk = "remote";
    EXPECT_EQ(c.disk, disk);

    FileStat row;
    bool has_row = ReadRow(kPath, &row);
    EXPECT_EQ(c.row, has_row ? KindOf(row) : std::string("-"));
    if (has_row && c.applied > 0) {
      EXPECT_GE(row.usn, usn_before);
      // Whatever the class, the row ends with both sides' changes.
      EXPECT_EQ(has_target ? 2 : 1, row.vclock.Get(0));
      EXPECT_EQ(3, row.vclock.Get(1));
    }
    if (disk == "remote") {
      EXPECT_EQ(source.mtime, st.mtime);
      EXPECT_EQ(0640, st.attr);
      EXPECT_EQ(source.sha1, row.sha1);
    }

    // A copy is named after the version it holds.
    std::vector<std::string> others = Others();
    std::string got = others.empty() ? "" : ReadAt(root_ + others[0]);
    if (got == local_text) got = "local";
    if (got == remote_text) got = "remote";
    EXPECT_EQ(c.aside, got);
    EXPECT_GE(1u, others.size());
    if (*c.aside != '\0') {
      const std::string kept = *c.aside == 'l' ? local_text : remote_text;
      ASSERT_EQ(1u, others.size());
      EXPECT_EQ(ConflictPathForVersion(kPath, Sha1Of(kept), 0), others[0]);
      FileStat crow;
      ASSERT_TRUE(ReadRow(others[0], &crow));
      // A copy starts a history of its own: one change of this tree, above
      // every counter the tree gave before, never a clock taken over from
      // the file it was made from.
      EXPECT_EQ(highest + 1, crow.vclock.Get(0));
      EXPECT_EQ(1, crow.vclock.count());
      EXPECT_EQ(Sha1Of(*c.aside == 'l' ? local_text : remote_text), crow.sha1);
    }
  }
}

TEST_F(SyncFileTest, EdgeCasesOfSingleClasses) {
  const std::string full = root_ + kPath;
  FileStat source;
  Kind("Fn", &source);
  source.mtime = 2000;
  source.unix_attr = source.attr = 0604;
  source.sha1 = Sha1Of("x");
  source.vclock = Clock(1, 5);

  // An insert whose temporary file is missing: no row, the batch one short.
  std::unique_ptr<SyncFile> ins = New(65, nullptr, &source);
  EXPECT_EQ(0, Apply(ins.get()));
  FileStat row;
  EXPECT_FALSE(ReadRow(kPath, &row));

  // A removal of a file that is already gone succeeds.
  FileStat gone;
  Kind("Fn", &gone);
  gone.path = "/docs/gone.txt";
  gone.mtime = 1000;
  StoreRow(&gone);
  FileStat removed;
  Kind("Fr", &removed);
  removed.path = gone.path;
  std::unique_ptr<SyncFile> rm = New(20, &gone, &removed);
  EXPECT_EQ(1, Apply(rm.get()));
  ASSERT_TRUE(ReadRow(gone.path, &row));
  EXPECT_EQ(FILE_STATUS_REMOVED, row.status);

  // A folder removed on the other device that still holds what no row here
  // describes (a file not indexed yet, a link the tree does not follow) is
  // not removed, nor is what it holds: the folder is kept, its row normal
  // and newer than the removal, so the other device takes it back instead
  // of both asking the same again for ever. One that holds only a file its
  // row describes (to be moved out by a rename of the same sync) is left for
  // its removal to be tried again.
  const std::string outside = dir_ + "/outside";
  ASSERT_EQ(0, OsCreateDirectory(outside, false));
  struct Holding {
    const char* folder;
    char entry;  // 'l' link, 'u' file without a row, 'r' file with its row
  } holdings[] = {{"/held", 'l'}, {"/moving", 'r'}, {"/docs", 'u'}};
  FileStat dir;
  FileStat dir_removed;
  for (const Holding& h : holdings) {
    SCOPED_TRACE(h.folder);
    const bool link = h.entry == 'l';
    const std::string entry = root_ + h.folder + "/keep.txt";
    ASSERT_EQ(0, OsCreateDirectory(root_ + h.folder, false));
    if (link) {
      ASSERT_EQ(0, symlink(outside.c_str(), entry.c_str()));
    } else {
      WriteAt(entry, "keep", 1000, 0644);
    }
    if (h.entry == 'r') {
      FileStat file;
      Kind("Fn", &file);
      file.path = std::string(h.folder) + "/keep.txt";
      file.mtime = 1000;
      StoreRow(&file);
    }
    dir = FileStat();
    Kind("Dn", &dir);
    dir.path = h.folder;
    dir.vclock = Clock(2, 1);
    StoreRow(&dir);
    dir_removed = FileStat();
    Kind("Dr", &dir_removed);
    dir_removed.path = h.folder;
    dir_removed.vclock = Clock(1, 4);
    std::unique_ptr<SyncFile> rmdir_op = New(28, &dir, &dir_removed);
    const int32_t highest = HighestCounter();
    EXPECT_EQ(h.entry == 'r' ? 0 : 1, Apply(rmdir_op.get()));
    struct stat lst;
    ASSERT_EQ(0, lstat(entry.c_str(), &lst));
    EXPECT_EQ(link, S_ISLNK(lst.st_mode));
    if (!link) {
      EXPECT_EQ("keep", ReadAt(entry));
    }
    ASSERT_TRUE(ReadRow(h.folder, &row));
    EXPECT_EQ(FILE_STATUS_NORMAL, row.status);
    EXPECT_EQ(FILE_TYPE_DIRECTORY, row.type);
    if (h.entry == 'r') {
      EXPECT_EQ(dir.usn, row.usn);
      continue;
    }
    // One change of this tree above the merged clock and above every
    // counter the tree gave.
    EXPECT_EQ(std::max(2, highest) + 1, row.vclock.Get(0));
    EXPECT_EQ(4, row.vclock.Get(1));
    // Asked again with the removal the kept row already holds: the folder is
    // newer, and nothing is left to decide.
    EXPECT_EQ(VCLOCK_NEWER, CompareVersions(row, dir_removed));
  }
  // An empty folder is still removed.
  FileStat empty;
  Kind("Dn", &empty);
  empty.path = "/empty";
  ASSERT_EQ(0, OsCreateDirectory(root_ + "/empty", false));
  StoreRow(&empty);
  FileStat empty_removed;
  Kind("Dr", &empty_removed);
  empty_removed.path = "/empty";
  std::unique_ptr<SyncFile> rm_empty = New(28, &empty, &empty_removed);
  EXPECT_EQ(1, Apply(rm_empty.get()));
  EXPECT_FALSE(OsDirExists(root_ + "/empty"));
  ASSERT_TRUE(ReadRow("/empty", &row));
  EXPECT_EQ(FILE_STATUS_REMOVED, row.status);
  ASSERT_TRUE(ReadRow("/docs", &row));
  // The same folder kept against the removal: its row takes both clocks and
  // one change of its own, so it stands newer than the removal.
  dir.usn = row.usn;
  dir.vclock = Clock(2, 1);
  dir_removed.vclock = Clock(1, 4);
  std::unique_ptr<SyncFile> keep = New(44, &dir, &dir_removed);
  keep->set_count_as_change();
  const int32_t highest = HighestCounter();
  EXPECT_EQ(1, Apply(keep.get()));
  ASSERT_TRUE(ReadRow("/docs", &row));
  EXPECT_EQ(FILE_STATUS_NORMAL, row.status);
  EXPECT_EQ(std::max(2, highest) + 1, row.vclock.Get(0));
  EXPECT_EQ(4, row.vclock.Get(1));

  // Two files with the same content: the larger mtime and both modes.
  FileStat local;
  Kind("Fn", &local);
  local.mtime = 1000;
  local.unix_attr = local.attr = 0640;
  local.sha1 = Sha1Of("same");
  local.length = 4;
  local.vclock = Clock(3, 1);
  WriteAt(full, "same", 1000, 0640);
  StoreRow(&local);
  FileStat same = source;
  same.sha1 = local.sha1;
  std::unique_ptr<SyncFile> meta = New(37, &local, &same);
  EXPECT_EQ(1, Apply(meta.get()));
  OsFileStat st;
  ASSERT_EQ(0, OsStat(full, &st));
  EXPECT_EQ(2000, st.mtime);
  EXPECT_EQ(0644, st.attr);
  ASSERT_TRUE(ReadRow(kPath, &row));
  EXPECT_EQ(2000, row.mtime);
  EXPECT_EQ(0644, row.unix_attr);
  EXPECT_EQ(local.sha1, row.sha1);
  EXPECT_EQ(3, row.vclock.Get(0));
  EXPECT_EQ(5, row.vclock.Get(1));
}

TEST_F(SyncFileTest, MoveLocalAsideReusesTheConflictPathRow) {
  const std::string full = root_ + kPath;
  const std::string copy = ConflictPathForVersion(kPath, Sha1Of("mine"), 0);
  FileStat old_copy;
  Kind("Fr", &old_copy);
  old_copy.path = copy;
  old_copy.vclock = Clock(4, 0);
  StoreRow(&old_copy);

  FileStat local;
  Kind("Fn", &local);
  local.mtime = 1000;
  local.unix_attr = local.attr = 0644;
  local.sha1 = Sha1Of("mine");
  local.length = 4;
  local.vclock = Clock(2, 0);
  WriteAt(full, "mine", 1000, 0644);
  StoreRow(&local);
  FileStat remote = local;
  remote.id = -1;
  remote.sha1 = Sha1Of("theirs");
  remote.length = 6;
  remote.vclock = Clock(1, 2);
  WriteAt(tmp_ + kPath, "theirs", 5, 0600);

  std::unique_ptr<SyncFile> op = New(101, &local, &remote);
  OperationList list;
  op->AppendOperation(&list, tmp_.c_str());
  // The conflict row comes first, then the update of the path.
  ASSERT_EQ(2, list.GetCount());
  EXPECT_EQ(ContentOperation::kUpdate, list.GetOperation(0)->GetType());
  EXPECT_EQ(ContentOperation::kUpdate, list.GetOperation(1)->GetType());
  EXPECT_EQ(2, Apply(op.get(), &list));
  EXPECT_EQ("mine", ReadAt(root_ + copy));
  EXPECT_EQ("theirs", ReadAt(full));
  FileStat row;
  ASSERT_TRUE(ReadRow(copy, &row));
  EXPECT_EQ(old_copy.id, row.id);
  EXPECT_EQ(5, row.local_vclock);
  EXPECT_EQ(FILE_STATUS_NORMAL, row.status);
  EXPECT_EQ(local.sha1, row.sha1);

  // Move remote: the conflict row is queued before the clock merge, which
  // goes through only once the remote version was kept.
  std::unique_ptr<SyncFile> mv(new SyncFileFnFnConflictDataMvRemote());
  OperationList l2;
  mv->SetTarget(&local);
  mv->SetSource(&remote);
  mv->SetTreeRoot(root_);
  mv->SetTreeUri(TreeFileUri(kTree));
  mv->AppendOperation(&l2, tmp_.c_str());
  ASSERT_EQ(2, l2.GetCount());
  EXPECT_EQ(ContentOperation::kInsert, l2.GetOperation(0)->GetType());
  EXPECT_EQ(ContentOperation::kUpdate, l2.GetOperation(1)->GetType());
}

// A version set aside that this tree already holds under its conflict name
// (it came from a third device, or was set aside here before) is not copied
// a second time, whichever side it is on: the copy there keeps its bytes and
// its row, and a local file of that version is replaced at the path. A copy
// the user has changed since is no such copy: the version gets the next
// name, and a change made between the decision and the apply stops the
// operation. Other files under the ordinary conflict names play no part.
TEST_F(SyncFileTest, AVersionAlreadyHeldAsACopyIsNotCopiedAgain) {
  const std::string kCopy = ConflictPathForVersion(kPath, Sha1Of("theirs"), 0);
  const std::string kNext = ConflictPathForVersion(kPath, Sha1Of("theirs"), 1);
  struct {
    bool mv_remote;    // "theirs" is the remote version (else the local one)
    const char* edit;  // "", "before" the decision or "after" it
    int32_t applied;
    const char* path;  // bytes at kPath, kCopy and kNext ("" for none)
    const char* copy;
    const char* next;
  } cases[] = {
      {true, "", 2, "mine", "theirs", ""},
      {true, "before", 2, "mine", "user's edit", "theirs"},
      {true, "after", 0, "mine", "user's edit", ""},
      {false, "", 2, "mine", "theirs", ""},
      {false, "before", 2, "mine", "user's edit", "theirs"},
      {false, "after", 0, "theirs", "user's edit", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.mv_remote << " " << c.edit);
    Reset();
    WriteAt(root_ + "/docs/a.conflict.txt", "someone else's file", 1000, 0644);
    FileStat local;
    Kind("Fn", &local);
    local.mtime = 1000;
    local.unix_attr = local.attr = 0644;
    local.sha1 = Sha1Of(c.mv_remote ? "mine" : "theirs");
    local.length = c.mv_remote ? 4 : 6;
    local.vclock = Clock(3, 1);
    WriteAt(root_ + kPath, c.mv_remote ? "mine" : "theirs", 1000, 0644);
    StoreRow(&local);
    FileStat copy = local;
    copy.path = kCopy;
    copy.sha1 = Sha1Of("theirs");
    copy.length = 6;
    copy.vclock = Clock(1, 2);
    WriteAt(root_ + kCopy, "theirs", 1000, 0644);
    StoreRow(&copy);
    if (std::string(c.edit) == "before") WriteAt(root_ + kCopy, "user's edit", 1001, 0644);
    FileStat remote = local;
    remote.id = -1;
    remote.sha1 = Sha1Of(c.mv_remote ? "theirs" : "mine");
    remote.length = c.mv_remote ? 6 : 4;
    remote.vclock = Clock(1, 3);
    WriteAt(tmp_ + kPath, c.mv_remote ? "theirs" : "mine", 5, 0600);

    std::unique_ptr<SyncFile> op = New(101, &local, &remote, c.mv_remote);
    OperationList list;
    op->AppendOperation(&list, tmp_.c_str());
    if (std::string(c.edit) == "after") WriteAt(root_ + kCopy, "user's edit", 1001, 0644);
    EXPECT_EQ(c.applied, Apply(op.get(), &list));
    EXPECT_EQ(c.path, ReadAt(root_ + kPath));
    EXPECT_EQ(c.copy, ReadAt(root_ + kCopy));
    EXPECT_EQ(c.next, OsExists(root_ + kNext) ? ReadAt(root_ + kNext) : "");
    EXPECT_EQ("someone else's file", ReadAt(root_ + "/docs/a.conflict.txt"));
    EXPECT_EQ(*c.next == '\0' ? 2u : 3u, Others().size());
    if (*c.edit == '\0') {
      FileStat row;
      ASSERT_TRUE(ReadRow(kCopy, &row));
      EXPECT_EQ(copy.id, row.id);
      EXPECT_EQ(copy.sha1, row.sha1);
      EXPECT_EQ(Clock(1, 2), row.vclock);
      EXPECT_EQ(copy.mtime, row.mtime);
      EXPECT_EQ(0644, row.unix_attr);
      ASSERT_TRUE(ReadRow(kPath, &row));
      EXPECT_EQ(Sha1Of("mine"), row.sha1);
      EXPECT_EQ(Clock(3, 3), row.vclock);
    }
  }
}

// A change that lands between the decision and the apply stops the
// operation: a row written meanwhile, a file made or edited, also an edit
// that kept the length and put the time back, which only the change stamp
// the row holds can tell.
TEST_F(SyncFileTest, StaleRowsAndEditedFilesAreLeftAlone) {
  struct Stale {
    int32_t mask;
    // "usn", "edit", "putback", "created", "row"; "sametick": an edit of
    // another length under the time of a row with no stamp yet (placed
    // here, not read since), as a disk of two-second times shows it.
    const char* change;
  };
  const Stale cases[] = {
      {20, "usn"},     {20, "edit"},    {20, "putback"}, {85, "usn"},      {85, "edit"},
      {85, "putback"}, {21, "edit"},    {37, "edit"},    {37, "putback"},  {101, "edit"},
      {101, "putback"}, {39, "edit"},   {39, "putback"}, {65, "created"},  {65, "row"},
      {81, "created"}, {3, "created"},  {20, "sametick"}, {85, "sametick"},
  };
  for (const Stale& c : cases) {
    SCOPED_TRACE(testing::Message() << "mask " << c.mask << " " << c.change);
    Reset();
    const std::string full = root_ + kPath;
    FileStat local;
    bool insert = (c.mask & (SYNC_MASK_UPDATE | SYNC_MASK_CONFLICT)) == 0;
    bool has_target = !insert;
    if (has_target) {
      Kind(c.mask == 81 ? "Fr" : "Fn", &local);
      local.mtime = 1000000;
      local.unix_attr = local.attr = 0644;
      local.sha1 = Sha1Of("mine");
      local.length = 4;
      local.vclock = Clock(2, 1);
      if (local.status == FILE_STATUS_NORMAL) {
        WriteAt(full, "mine", local.mtime, 0644);
        if (strcmp(c.change, "sametick") != 0) TakeStamp(&local);
      }
      StoreRow(&local);
    }
    FileStat remote;
    Kind(c.mask == 20 ? "Fr" : c.mask == 39 || c.mask == 3 ? "Dn" : "Fn", &remote);
    remote.mtime = 2000000;
    remote.unix_attr = remote.attr = 0644;
    remote.sha1 = (c.mask == 21 || c.mask == 37) ? local.sha1 : Sha1Of("theirs");
    remote.vclock = Clock(1, 3);
    WriteAt(tmp_ + kPath, "theirs", 5, 0600);

    std::unique_ptr<SyncFile> op = New(c.mask, has_target ? &local : nullptr, &remote);
    OperationList list;
    op->AppendOperation(&list, tmp_.c_str());
    // The change lands between the decision and the apply.
    std::string user_text = "mine";
    if (strcmp(c.change, "usn") == 0) {
      ContentValues v;
      v.PutInt64("usn", 999);
      ASSERT_EQ(1, GetContentResolver()->Update(TreeFileUri(kTree), v, "id = %d", local.id));
    } else if (strcmp(c.change, "edit") == 0) {
      user_text = "mine, edited";
      WriteAt(full, user_text, 3000000, 0644);
    } else if (strcmp(c.change, "putback") == 0) {
      user_text = "MINE";
      RewriteWithTimePutBack(full, user_text, local.mtime);
    } else if (strcmp(c.change, "sametick") == 0) {
      user_text = "mine, edited in its tick";
      WriteAt(full, user_text, local.mtime, 0644);
    } else if (strcmp(c.change, "created") == 0) {
      user_text = "created meanwhile";
      WriteAt(full, user_text, 3000000, 0644);
    } else {
      FileStat other;
      Kind("Fr", &other);
      StoreRow(&other);
      user_text = "";
    }
    EXPECT_EQ(0, GetContentResolver()->ApplyBatch(TreeProviderAuthority(kTree), &list));
    if (user_text.empty()) {
      EXPECT_FALSE(OsExists(full));
    } else {
      EXPECT_EQ(user_text, ReadAt(full));
    }
    EXPECT_FALSE(OsExists(root_ + "/docs/a.conflict.txt"));
    EXPECT_EQ("theirs", ReadAt(tmp_ + kPath));
  }
}

// What the user does to the file at the moment it is replaced, after the
// check found it as its row says (EditDuringReplace).
std::string g_replaced_path;
std::string g_replace_edit;

void EditDuringReplace() {
  const std::string& full = g_replaced_path;
  if (g_replace_edit == "truncate") {
    ASSERT_EQ(0, truncate(full.c_str(), 2));
  } else if (g_replace_edit == "append") {
    std::ofstream(full, std::ios::binary | std::ios::app) << ", more";
  } else if (g_replace_edit == "new file") {
    const std::string other = full + ".new";
    std::ofstream(other, std::ios::binary) << "NEW!";
    ASSERT_EQ(0, rename(other.c_str(), full.c_str()));
  }
}

// A user's edit that lands between the check of the file a pulled version
// replaces (or another device's removal deletes) and the step itself is
// kept: the version is not placed, the file not deleted, the row stays, and
// the scan records the edit (the clocks then decide, keeping both when the
// two are concurrent).
TEST_F(SyncFileTest, AnEditAsTheFileIsReplacedOrDeletedIsKept) {
  const struct {
    const char* edit;
    const char* kept;
  } cases[] = {{"truncate", "mi"}, {"append", "mine, more"}, {"new file", "NEW!"}};
  // The other device's version replaces the file, or its removal deletes it.
  for (const bool removal : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.edit) + (removal ? " as it is deleted" : " as it is replaced"));
      Reset();
      const std::string full = root_ + kPath;
      FileStat local = StoreMine();
      FileStat remote;
      Kind(removal ? "Fr" : "Fn", &remote);
      remote.vclock = Clock(2, 3);
      if (!removal) {
        remote.mtime = 2000000;
        remote.unix_attr = remote.attr = 0644;
        remote.sha1 = Sha1Of("theirs");
        remote.length = 6;
        WriteAt(tmp_ + kPath, "theirs", 5, 0600);
      }

      std::unique_ptr<SyncFile> op = New(removal ? 20 : 85, &local, &remote);
      g_replaced_path = full;
      g_replace_edit = c.edit;
      internal::SetBeforeReplaceForTest(EditDuringReplace);
      const int32_t applied = Apply(op.get());
      internal::SetBeforeReplaceForTest(nullptr);
      EXPECT_EQ(0, applied);
      EXPECT_EQ(c.kept, ReadAt(full));
      if (!removal) EXPECT_EQ("theirs", ReadAt(tmp_ + kPath));
      FileStat row;
      ASSERT_TRUE(ReadRow(kPath, &row));
      EXPECT_EQ(FILE_STATUS_NORMAL, row.status);
      EXPECT_EQ(local.sha1, row.sha1);
      EXPECT_EQ(local.usn, row.usn);
      EXPECT_TRUE(Others().empty());
    }
  }
}

// Where the checked delete had the file between its move aside and the
// delete (SeeAside), as a kill at that moment would leave it.
std::string g_aside_root;
std::vector<std::string> g_seen_aside;

void SeeAside() {
  glob_t g;
  if (glob((g_aside_root + "/.yttm[0-9][0-9][0-9][0-9][0-9]/docs/a.txt").c_str(), 0, nullptr,
           &g) == 0) {
    for (size_t i = 0; i < g.gl_pathc; ++i) g_seen_aside.push_back(g.gl_pathv[i]);
  }
  globfree(&g);
  if (glob((g_aside_root + "/docs/.yttm*").c_str(), GLOB_PERIOD, nullptr, &g) == 0) {
    for (size_t i = 0; i < g.gl_pathc; ++i) g_seen_aside.push_back(g.gl_pathv[i]);
  }
  globfree(&g);
}

// The file another device's removal deletes is set aside in an in-flight
// folder at the root, where the start-up clean-up of a run cut right then
// looks, never beside the user's files; nothing of it is left afterwards.
TEST_F(SyncFileTest, ACheckedDeleteSetsTheFileAsideWhereTheNextStartLooks) {
  FileStat local = StoreMine();
  FileStat remote;
  Kind("Fr", &remote);
  remote.vclock = Clock(2, 3);
  std::unique_ptr<SyncFile> op = New(20, &local, &remote);
  g_aside_root = root_;
  g_seen_aside.clear();
  internal::SetAfterMoveForTest(SeeAside);
  const int32_t applied = Apply(op.get());
  internal::SetAfterMoveForTest(nullptr);
  EXPECT_EQ(1, applied);
  EXPECT_FALSE(OsExists(root_ + kPath));
  ASSERT_EQ(1u, g_seen_aside.size());
  EXPECT_EQ(root_.size() + 11, g_seen_aside[0].find("/docs/a.txt"));
  std::vector<std::pair<std::string, int32_t>> names;
  ASSERT_EQ(0, OsListDirBeneath(root_, "/", 100, &names));
  for (const auto& n : names) EXPECT_TRUE(n.first == "docs" || n.first == ".yttm") << n.first;
}

// While the file the checked delete set aside is there, the user writes it
// (through a descriptor held open) and makes a new file at its name.
void WriteAsideAndTakeItsName() {
  glob_t g;
  if (glob((g_aside_root + "/.yttm[0-9][0-9][0-9][0-9][0-9]/docs/a.txt").c_str(), 0, nullptr,
           &g) == 0) {
    for (size_t i = 0; i < g.gl_pathc; ++i) {
      std::ofstream(g.gl_pathv[i], std::ios::binary | std::ios::app) << ", written";
    }
  }
  globfree(&g);
  std::ofstream(g_aside_root + kPath, std::ios::binary) << "new";
}

// Both files of the user are kept, and the in-flight folder the written
// one was kept from goes with the step, not at the next start.
TEST_F(SyncFileTest, AFileKeptFromACheckedDeleteLeavesNoFolderBehind) {
  FileStat local = StoreMine();
  FileStat remote;
  Kind("Fr", &remote);
  remote.vclock = Clock(2, 3);
  std::unique_ptr<SyncFile> op = New(20, &local, &remote);
  g_aside_root = root_;
  internal::SetAfterMoveForTest(WriteAsideAndTakeItsName);
  const int32_t applied = Apply(op.get());
  internal::SetAfterMoveForTest(nullptr);
  EXPECT_EQ(0, applied);
  EXPECT_EQ("new", ReadAt(root_ + kPath));
  std::vector<std::pair<std::string, int32_t>> names;
  ASSERT_EQ(0, OsListDirBeneath(root_, "/docs", 100, &names));
  ASSERT_EQ(2u, names.size());
  const std::string kept = names[0].first == "a.txt" ? names[1].first : names[0].first;
  EXPECT_EQ("mine, written", ReadAt(root_ + "/docs/" + kept));
  names.clear();
  ASSERT_EQ(0, OsListDirBeneath(root_, "/", 100, &names));
  for (const auto& n : names) EXPECT_TRUE(n.first == "docs" || n.first == ".yttm") << n.first;
}

// The root moved away between the decision and the apply: a removal from
// the other device finds every name missing, which is no sign of the file
// or folder being gone. Neither the row nor the disk changes, so nothing
// comes back with a new clock once the root is in place again.
TEST_F(SyncFileTest, ARemovalFindsNothingGoneUnderAMissingRoot) {
  for (const char* kind : {"Fn", "Dn"}) {
    SCOPED_TRACE(kind);
    Reset();
    const bool folder = kind[0] == 'D';
    FileStat local;
    Kind(kind, &local);
    local.mtime = 1000000;
    local.unix_attr = local.attr = folder ? 0755 : 0644;
    local.vclock = Clock(2, 1);
    if (folder) {
      ASSERT_EQ(0, OsCreateDirectory(root_ + kPath, false));
    } else {
      local.sha1 = Sha1Of("mine");
      local.length = 4;
      WriteAt(root_ + kPath, "mine", local.mtime, 0644);
    }
    StoreRow(&local);
    FileStat remote;
    Kind(folder ? "Dr" : "Fr", &remote);
    remote.vclock = Clock(2, 3);
    std::unique_ptr<SyncFile> op =
        New(folder ? 30 : 20, &local, &remote);
    OperationList list;
    op->AppendOperation(&list, tmp_.c_str());
    const std::string away = dir_ + "/away";
    ASSERT_EQ(0, rename(root_.c_str(), away.c_str()));
    EXPECT_EQ(0, GetContentResolver()->ApplyBatch(TreeProviderAuthority(kTree), &list));
    EXPECT_FALSE(OsExists(root_));
    ASSERT_EQ(0, rename(away.c_str(), root_.c_str()));
    FileStat row;
    ASSERT_TRUE(ReadRow(kPath, &row));
    EXPECT_EQ(FILE_STATUS_NORMAL, row.status);
    EXPECT_EQ(VCLOCK_EQUAL, row.vclock.Compare(local.vclock));
    if (folder) {
      EXPECT_TRUE(OsExists(root_ + kPath));
    } else {
      EXPECT_EQ("mine", ReadAt(root_ + kPath));
    }
  }
}

TEST_F(SyncFileTest, LinksHostilePathsAndPeerModes) {
  // A folder of the tree that is a link to a folder outside it.
  std::string outside = dir_ + "/outside";
  ASSERT_EQ(0, mkdir(outside.c_str(), 0755));
  WriteAt(outside + "/x.txt", "outside", 1000, 0644);
  ASSERT_EQ(0, symlink(outside.c_str(), (root_ + "/link").c_str()));

  FileStat remote;
  Kind("Fn", &remote);
  remote.mtime = 2000;
  remote.unix_attr = remote.attr = 0644;
  remote.sha1 = Sha1Of("theirs");
  remote.vclock = Clock(1, 3);

  struct Refused {
    const char* path;
    int32_t mask;
  };
  const Refused refused[] = {
      {"/link/new.txt", 65}, {"/link/x.txt", 20}, {"/link/x.txt", 85},
      {"/link", 20},         {"/../escape.txt", 65}, {"/docs/../../escape.txt", 65},
      {"/.yttm/x", 65},      {"/.yaltor.meta", 65},
  };
  for (const Refused& c : refused) {
    SCOPED_TRACE(c.path);
    GetContentResolver()->Delete(TreeFileUri(kTree), nullptr);
    FileStat src = remote;
    src.path = c.path;
    if (c.mask == 20) {
      src.status = FILE_STATUS_REMOVED;
      src.sha1.clear();
    }
    FileStat local;
    bool has_target = c.mask != 65;
    if (has_target) {
      Kind("Fn", &local);
      local.path = c.path;
      local.mtime = 1000;
      local.unix_attr = local.attr = 0644;
      StoreRow(&local);
    }
    WriteAt(tmp_ + "/docs/a.txt", "theirs", 5, 0600);
    std::unique_ptr<SyncFile> op = New(c.mask, has_target ? &local : nullptr, &src);
    op->SetTmpPath(tmp_ + "/docs/a.txt");
    OperationList list;
    op->AppendOperation(&list, nullptr);
    EXPECT_EQ(0, GetContentResolver()->ApplyBatch(TreeProviderAuthority(kTree), &list));
  }
  EXPECT_EQ("outside", ReadAt(outside + "/x.txt"));
  EXPECT_FALSE(OsExists(outside + "/new.txt"));
  EXPECT_FALSE(OsExists(dir_ + "/escape.txt"));
  struct stat sb;
  EXPECT_EQ(0, lstat((root_ + "/link").c_str(), &sb));

  // Modes from a peer: permission bits only, and the owner keeps read (a
  // read-only file stays read-only).
  const int32_t modes[][2] = {{04755, 0755}, {0000, 0400}, {0444, 0444}, {0400, 0400},
                              {07777, 0777}};
  for (const auto& m : modes) {
    SCOPED_TRACE(m[0]);
    FileStat src = remote;
    src.path = "/docs/mode" + std::to_string(m[0]) + ".txt";
    src.unix_attr = src.attr = m[0];
    WriteAt(tmp_ + src.path, "theirs", 5, 0600);
    std::unique_ptr<SyncFile> op = New(65, nullptr, &src);
    EXPECT_EQ(1, Apply(op.get()));
    struct stat fsb;
    ASSERT_EQ(0, stat((root_ + src.path).c_str(), &fsb));
    EXPECT_EQ(m[1], static_cast<int32_t>(fsb.st_mode & 07777));
    FileStat row;
    ASSERT_TRUE(ReadRow(src.path, &row));
    EXPECT_EQ(m[1], row.unix_attr);
  }
  // A folder is made with the other device's mode as well, the owner
  // keeping read and search.
  const int32_t dir_modes[][2] = {{0555, 0555}, {0700, 0700}, {0000, 0500}, {02775, 0775}};
  for (const auto& m : dir_modes) {
    SCOPED_TRACE(m[0]);
    FileStat src;
    Kind("Dn", &src);
    src.path = "/docs/dir" + std::to_string(m[0]);
    src.unix_attr = src.attr = m[0];
    std::unique_ptr<SyncFile> op = New(3, nullptr, &src);
    EXPECT_EQ(1, Apply(op.get()));
    struct stat dsb;
    ASSERT_EQ(0, lstat((root_ + src.path).c_str(), &dsb));
    EXPECT_TRUE(S_ISDIR(dsb.st_mode));
    EXPECT_EQ(m[1], static_cast<int32_t>(dsb.st_mode & 07777));
    FileStat row;
    ASSERT_TRUE(ReadRow(src.path, &row));
    EXPECT_EQ(m[1], row.unix_attr);
  }
}

// Two devices change one folder's mode apart (or, after a lost change, hold
// one clock over two modes): each side, deciding from its own end, takes the
// same mode, on disk and in the row, so that the two never stay apart.
TEST_F(SyncFileTest, FolderModesChangedApartEndAlike) {
  struct Case {
    int32_t here, there;
    bool same_clock;
  };
  const Case cases[] = {{0555, 0700, false}, {0700, 0555, false}, {0555, 0700, true},
                        {0700, 0555, true},  {0750, 0705, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.here) + " against " + std::to_string(c.there) +
                 (c.same_clock ? ", one clock" : ", clocks apart"));
    Reset();
    FileStat local;
    Kind("Dn", &local);
    local.path = "/docs/shared";
    local.unix_attr = local.attr = c.here;
    local.vclock = c.same_clock ? Clock(3, 4) : Clock(3, 2);
    ASSERT_EQ(0, OsCreateDirectory(root_ + local.path, false));
    ASSERT_EQ(0, chmod((root_ + local.path).c_str(), c.here));
    StoreRow(&local);
    FileStat remote = local;
    remote.unix_attr = remote.attr = c.there;
    remote.vclock = c.same_clock ? Clock(3, 4) : Clock(2, 4);
    ASSERT_EQ(VCLOCK_CONCURRENT, CompareVersions(local, remote));
    std::unique_ptr<SyncFile> op = New(47, &local, &remote);
    EXPECT_EQ(1, Apply(op.get()));
    // The stricter of the two, the owner still able to list the folder.
    const int32_t merged = (c.here & c.there & 0777) | 0500;
    struct stat sb;
    ASSERT_EQ(0, lstat((root_ + local.path).c_str(), &sb));
    EXPECT_EQ(merged, static_cast<int32_t>(sb.st_mode & 07777));
    FileStat row;
    ASSERT_TRUE(ReadRow(local.path, &row));
    EXPECT_EQ(merged, row.unix_attr);
    EXPECT_EQ(3, row.vclock.Get(0));
    EXPECT_EQ(4, row.vclock.Get(1));
    // The other side ends with the same mode under the same clock: nothing
    // is left to decide.
    FileStat other = remote;
    other.vclock = row.vclock;
    other.unix_attr = merged;
    EXPECT_EQ(VCLOCK_EQUAL, CompareVersions(row, other));
    ASSERT_EQ(0, chmod((root_ + local.path).c_str(), 0700));
  }
}

// A folder its user closed (mode 000) stays closed whatever mode the other
// device's version has: newer, concurrent with this one (both devices
// resolved a file and a folder made under one name at once, or changed its
// mode apart), or a folder of that name made there while this one had no
// row yet. The row takes that mode all the same, as the scan leaves a
// passing 000 to the row: the user's next mode here goes out as a change.
TEST_F(SyncFileTest, AClosedFolderIsNeverOpenedByTheOtherDevicesMode) {
  struct Case {
    int32_t mask;
    int32_t row_mode;  // what the row here says (-1: no row)
    int32_t there;
    int32_t row_after;
  };
  const Case cases[] = {{47, 0755, 0555, 0555},
                        {47, 0700, 0755, 0700},
                        {31, 0755, 0555, 0555},
                        {3, -1, 0755, 0755}};
  for (const Case& c : cases) {
    SCOPED_TRACE("mask " + std::to_string(c.mask) + ", row " + std::to_string(c.row_mode) +
                 ", there " + std::to_string(c.there));
    Reset();
    FileStat local;
    Kind("Dn", &local);
    local.path = "/docs/closed";
    local.unix_attr = local.attr = c.row_mode;
    local.vclock = Clock(5, 3);
    ASSERT_EQ(0, OsCreateDirectory(root_ + local.path, false));
    ASSERT_EQ(0, chmod((root_ + local.path).c_str(), 0));
    if (c.row_mode >= 0) StoreRow(&local);
    FileStat remote = local;
    remote.unix_attr = remote.attr = c.there;
    remote.vclock = c.mask == 47 ? Clock(4, 6) : Clock(5, 6);
    std::unique_ptr<SyncFile> op = New(c.mask, c.row_mode >= 0 ? &local : nullptr, &remote);
    EXPECT_EQ(1, Apply(op.get()));
    struct stat sb;
    ASSERT_EQ(0, lstat((root_ + local.path).c_str(), &sb));
    EXPECT_EQ(0, static_cast<int32_t>(sb.st_mode & 07777));
    FileStat row;
    ASSERT_TRUE(ReadRow(local.path, &row));
    EXPECT_EQ(c.row_after, row.unix_attr);
    EXPECT_EQ(6, row.vclock.Get(1));
    ASSERT_EQ(0, chmod((root_ + local.path).c_str(), 0700));
  }
}

// A root on a file system that keeps no modes (a memory card's: every
// change of mode is refused, with EPERM, ENOSYS or EOPNOTSUPP) still gets
// the other device's files and folders, with their times. Each row keeps
// the version's mode, not the one the disk shows, so that the disk's is
// never sent as a change; later checks still match, as the root is known
// to keep no modes. A folder's row is no change of this tree.
TEST_F(SyncFileTest, AFileSystemThatKeepsNoModesStillReceives) {
  for (const int err : {EPERM, ENOSYS, EOPNOTSUPP}) {
    SCOPED_TRACE(strerror(err));
    Reset();
    RootModes::Get()->Clear();
    const std::string backing = dir_ + "/backing";
    ASSERT_EQ(0, OsDeleteDirectories(backing, true));
    ASSERT_EQ(0, OsCreateDirectory(backing + "/.yttm/docs", false));
    ASSERT_EQ(0, OsCreateDirectory(backing + "/docs", false));
    test_fs::TestMount mount;
    const std::string why = mount.Mount(backing, root_, {"--chmod-errno=" + std::to_string(err)});
    if (!why.empty()) GTEST_SKIP() << why;
    ASSERT_NE(0, chmod((root_ + "/docs").c_str(), 0700));

    // A new file, written as the transfer writes it (0600).
    FileStat file;
    Kind("Fn", &file);
    file.mtime = 2000000;
    file.unix_attr = file.attr = 0640;
    file.sha1 = Sha1Of("theirs");
    file.length = 6;
    file.vclock = Clock(0, 3);
    WriteAt(backing + "/.yttm" + kPath, "theirs", 5, 0600);
    std::unique_ptr<SyncFile> op = New(65, nullptr, &file);
    EXPECT_EQ(1, Apply(op.get()));
    EXPECT_EQ("theirs", ReadAt(root_ + kPath));
    FileStat row;
    ASSERT_TRUE(ReadRow(kPath, &row));
    EXPECT_EQ(0640, row.unix_attr);
    EXPECT_FALSE(RootModes::Get()->Kept(root_));
    row.SyncPlatformAttr();
    EXPECT_TRUE(IsFileConsistent(root_, kPath, &row));
    OsFileStat st;
    ASSERT_EQ(0, OsStat(root_ + kPath, &st));
    EXPECT_EQ(file.mtime, st.mtime);
    EXPECT_EQ(0600, st.attr);

    // Its mode changed there.
    FileStat meta = file;
    meta.unix_attr = meta.attr = 0444;
    meta.vclock = Clock(0, 4);
    TakeStamp(&row);
    op = New(21, &row, &meta);
    EXPECT_EQ(1, Apply(op.get()));
    ASSERT_TRUE(ReadRow(kPath, &row));
    EXPECT_EQ(0444, row.unix_attr);
    EXPECT_EQ(4, row.vclock.Get(1));

    // A new folder.
    FileStat folder;
    Kind("Dn", &folder);
    folder.path = "/docs/sub";
    folder.unix_attr = folder.attr = 0700;
    folder.vclock = Clock(0, 5);
    const int32_t highest = HighestCounter();
    op = New(3, nullptr, &folder);
    EXPECT_EQ(1, Apply(op.get()));
    struct stat sb;
    ASSERT_EQ(0, lstat((root_ + folder.path).c_str(), &sb));
    EXPECT_NE(0700u, sb.st_mode & 0777);
    ASSERT_TRUE(ReadRow(folder.path, &row));
    EXPECT_EQ(0700, row.unix_attr);
    EXPECT_GE(highest, row.vclock.Get(0));
    EXPECT_EQ(5, row.vclock.Get(1));
  }
}

// Whether a root keeps modes is asked of its disk: one that refuses the
// change, or shows one mode for everything, keeps none; the question leaves
// nothing behind, and another disk at the same root path is asked anew.
TEST_F(SyncFileTest, WhetherARootKeepsModesIsAskedOfItsDisk) {
  RootModes::Get()->Clear();
  EXPECT_TRUE(RootModes::Get()->Kept(root_));
  const struct {
    std::vector<std::string> options;
    bool kept;
  } cases[] = {{{"--two-seconds"}, true},
               {{"--chmod-errno=1"}, false},
               {{"--fixed-mode=0755"}, false}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options[0]);
    // A folder of its own each time, so that the root is another folder.
    const std::string backing = dir_ + "/backing" + std::to_string(++n);
    ASSERT_EQ(0, OsCreateDirectory(backing, false));
    test_fs::TestMount mount;
    const std::string why = mount.Mount(backing, root_, c.options);
    if (!why.empty()) GTEST_SKIP() << why;
    EXPECT_EQ(c.kept, RootModes::Get()->Kept(root_));
    EXPECT_EQ(c.kept, RootModes::Get()->Kept(root_ + "/"));
    std::string left;
    if (DIR* d = opendir(backing.c_str())) {
      while (dirent* e = readdir(d)) {
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) left += e->d_name;
      }
      closedir(d);
    }
    EXPECT_EQ("", left);
  }
  RootModes::Get()->Clear();
}

// On a file system where names that differ only in case are one name
// (a memory card's, a case-folding folder), a name of the other device's
// that differs from one already here only in case never takes the first
// one's place, for a file as for a file in such a folder. The new one is
// kept as a copy named after its version (the same on every device),
// whichever of the two sorts first; its row here says it removed, as a
// change of this tree, so that the other devices hold it under the copy's
// name too. A new folder that is one name with a folder here waits.
TEST_F(SyncFileTest, NamesThatDifferOnlyInCaseNeverReplaceEachOther) {
  const std::string backing = dir_ + "/backing";
  ASSERT_EQ(0, OsCreateDirectory(backing + "/.yttm/docs/Sub", false));
  ASSERT_EQ(0, OsCreateDirectory(backing + "/.yttm/docs/sub", false));
  ASSERT_EQ(0, OsCreateDirectory(backing + "/docs", false));
  test_fs::TestMount mount;
  const std::string why = mount.Mount(backing, root_, {"--fold-case"});
  if (!why.empty()) GTEST_SKIP() << why;
  ASSERT_TRUE(OsExists(root_ + "/DOCS"));

  int32_t counter = 3;
  auto receive = [&](const char* path, const char* text) {
    FileStat f;
    Kind(text == nullptr ? "Dn" : "Fn", &f);
    f.path = path;
    f.mtime = 2000000;
    f.unix_attr = f.attr = text == nullptr ? 0755 : 0644;
    f.vclock = Clock(0, ++counter);
    if (text != nullptr) {
      f.sha1 = Sha1Of(text);
      f.length = static_cast<int64_t>(strlen(text));
      WriteAt(backing + "/.yttm" + path, text, 5, 0644);
    }
    std::unique_ptr<SyncFile> op = New(text == nullptr ? 3 : 65, nullptr, &f);
    return Apply(op.get());
  };
  EXPECT_EQ(1, receive("/docs/A.txt", "upper"));
  const int32_t highest = HighestCounter();
  EXPECT_EQ(1, receive("/docs/a.txt", "lower"));
  EXPECT_EQ(1, receive("/docs/b.txt", "mine"));
  EXPECT_EQ(1, receive("/docs/B.txt", "first"));
  EXPECT_EQ(1, receive("/docs/Sub", nullptr));
  EXPECT_EQ(0, receive("/docs/sub", nullptr));
  EXPECT_EQ(1, receive("/docs/Sub/x.txt", "first"));
  EXPECT_EQ(0, receive("/docs/sub/x.txt", "other"));

  EXPECT_EQ("upper", ReadAt(backing + "/docs/A.txt"));
  EXPECT_FALSE(OsExists(backing + "/docs/a.txt"));
  EXPECT_EQ("lower",
            ReadAt(backing + ConflictPathForVersion("/docs/a.txt", Sha1Of("lower"), 0)));
  EXPECT_EQ("mine", ReadAt(backing + "/docs/b.txt"));
  EXPECT_FALSE(OsExists(backing + "/docs/B.txt"));
  EXPECT_EQ("first",
            ReadAt(backing + ConflictPathForVersion("/docs/B.txt", Sha1Of("first"), 0)));
  EXPECT_EQ("first", ReadAt(backing + "/docs/Sub/x.txt"));
  EXPECT_FALSE(OsExists(backing + "/docs/sub"));
  FileStat row;
  ASSERT_TRUE(ReadRow("/docs/a.txt", &row));
  EXPECT_EQ(FILE_STATUS_REMOVED, row.status);
  EXPECT_EQ(highest + 1, row.vclock.Get(0));
  ASSERT_TRUE(ReadRow("/docs/B.txt", &row));
  EXPECT_EQ(FILE_STATUS_REMOVED, row.status);
  EXPECT_FALSE(ReadRow("/docs/sub", &row));
  EXPECT_FALSE(ReadRow("/docs/sub/x.txt", &row));
}

// On a file system that folds case, a move to a name that differs only in
// case changes the entry's case (a move straight there would be one of the
// entry onto itself), a move whose paths differ only in a folder's case is
// made already, and only the lists of the folders tell a name as written
// from another one with it. Where case counts, the two names stay two.
TEST_F(SyncFileTest, AMoveThatChangesOnlyCaseChangesItOnAFoldingRoot) {
  const std::string backing = dir_ + "/backing";
  ASSERT_EQ(0, OsCreateDirectory(backing + "/dir1", false));
  WriteAt(backing + "/note.txt", "a note", 5, 0644);
  WriteAt(backing + "/dir1/f.txt", "inside", 5, 0644);
  WriteAt(backing + "/two.txt", "lower", 5, 0644);
  WriteAt(backing + "/TWO.txt", "upper", 5, 0644);
  // Where case counts, two names that differ only in it are two entries.
  EXPECT_NE(0, OsRenameBeneath(backing, "/two.txt", "/TWO.txt", false));
  EXPECT_EQ(EEXIST, errno);
  EXPECT_EQ("lower", ReadAt(backing + "/two.txt"));
  ASSERT_EQ(0, unlink((backing + "/TWO.txt").c_str()));
  test_fs::TestMount mount;
  const std::string why = mount.Mount(backing, root_, {"--fold-case"});
  if (!why.empty()) GTEST_SKIP() << why;

  EXPECT_TRUE(OsNameAsWritten(root_, "/note.txt"));
  EXPECT_FALSE(OsNameAsWritten(root_, "/Note.txt"));
  EXPECT_FALSE(OsNameAsWritten(root_, "/DIR1/f.txt"));
  ASSERT_EQ(0, OsRenameBeneath(root_, "/note.txt", "/Note.txt", false));
  ASSERT_EQ(0, OsRenameBeneath(root_, "/dir1", "/Dir1", false));
  EXPECT_EQ("a note", ReadAt(backing + "/Note.txt"));
  EXPECT_FALSE(OsExists(backing + "/note.txt"));
  EXPECT_EQ("inside", ReadAt(backing + "/Dir1/f.txt"));
  EXPECT_TRUE(OsNameAsWritten(root_, "/Dir1/f.txt"));
  EXPECT_FALSE(OsNameAsWritten(root_, "/dir1/f.txt"));
  ASSERT_EQ(0, OsRenameBeneath(root_, "/dir1/f.txt", "/Dir1/f.txt", false));
  EXPECT_EQ("inside", ReadAt(backing + "/Dir1/f.txt"));
  // Nothing of the private name the case went by is left.
  std::vector<std::pair<std::string, int32_t>> names;
  ASSERT_EQ(0, OsListDirBeneath(backing, "/", 100, &names));
  for (const auto& n : names) EXPECT_NE(0u, n.first.find(".yttm")) << n.first;
  // Another entry of such a name is not taken for the same one.
  WriteAt(root_ + "/other.txt", "other", 5, 0644);
  EXPECT_NE(0, OsRenameBeneath(root_, "/other.txt", "/NOTE.txt", false));
  EXPECT_EQ("a note", ReadAt(backing + "/Note.txt"));
  EXPECT_EQ("other", ReadAt(backing + "/other.txt"));
}

TEST_F(SyncFileTest, RenamePairMovesTheLocalFile) {
  FileStat old_local;
  Kind("Fn", &old_local);
  old_local.path = "/docs/old.txt";
  old_local.mtime = 1000;
  old_local.unix_attr = old_local.attr = 0644;
  old_local.sha1 = Sha1Of("body");
  old_local.length = 4;
  old_local.vclock = Clock(1, 1);
  WriteAt(root_ + old_local.path, "body", 1000, 0644);
  StoreRow(&old_local);
  FileStat old_remote = old_local;
  old_remote.status = FILE_STATUS_REMOVED;
  old_remote.vclock = Clock(1, 2);
  FileStat new_remote = old_local;
  new_remote.path = "/docs/new.txt";
  new_remote.mtime = 3000;
  new_remote.vclock = Clock(0, 2);

  for (int edited = 0; edited < 2; ++edited) {
    std::unique_ptr<SyncFile> removal = New(20, &old_local, &old_remote);
    std::unique_ptr<SyncFile> insertion = New(65, nullptr, &new_remote);
    SyncFileRename pair(removal->NewRenameFrom(), insertion.release());
    pair.SetTreeRoot(root_);
    OperationList list;
    pair.AppendOperation(&list, tmp_.c_str());
    if (edited == 0) {
      // The user edits the old file after the check: nothing moves, and
      // neither row changes (the old path's row still describes a file
      // that is there; taken for removed, the edit would be lost).
      WriteAt(root_ + old_local.path, "body, edited", 5000, 0644);
      EXPECT_EQ(0, GetContentResolver()->ApplyBatch(TreeProviderAuthority(kTree), &list));
      EXPECT_EQ("body, edited", ReadAt(root_ + old_local.path));
      EXPECT_FALSE(OsExists(root_ + new_remote.path));
      FileStat row;
      ASSERT_TRUE(ReadRow(old_local.path, &row));
      EXPECT_EQ(FILE_STATUS_NORMAL, row.status);
      EXPECT_EQ(old_local.usn, row.usn);
      EXPECT_FALSE(ReadRow(new_remote.path, &row));
      WriteAt(root_ + old_local.path, "body", 1000, 0644);
      continue;
    }
    EXPECT_EQ(2, GetContentResolver()->ApplyBatch(TreeProviderAuthority(kTree), &list));
    EXPECT_FALSE(OsExists(root_ + old_local.path));
    EXPECT_EQ("body", ReadAt(root_ + new_remote.path));
    OsFileStat st;
    ASSERT_EQ(0, OsStat(root_ + new_remote.path, &st));
    EXPECT_EQ(3000, st.mtime);
    FileStat row;
    ASSERT_TRUE(ReadRow(old_local.path, &row));
    EXPECT_EQ(FILE_STATUS_REMOVED, row.status);
    ASSERT_TRUE(ReadRow(new_remote.path, &row));
    EXPECT_EQ(FILE_STATUS_NORMAL, row.status);
  }
}

}  // namespace
}  // namespace yt

namespace yt {
namespace {

struct CheckCase {
  int32_t permission;
  int32_t mask;
  const char* change;   // what the user did after the scan
  // Expected.
  bool check;
  int32_t mask_after;
  int32_t applied;
  const char* disk;     // "theirs", "user", "dir", "none"
  bool set_aside;       // the user's version is under the conflict name
};

const CheckCase kCheckCases[] = {
    // Ordinary sync: a changed file is left out for now, also one rewritten
    // with its length and time put back.
    {3, 85, "edit", false, 85, 0, "user", false},
    {3, 85, "putback", false, 85, 0, "user", false},
    {3, 20, "putback", false, 20, 0, "user", false},
    // A new change stamp over the same bytes (a hard link made and
    // dropped) is no change.
    {3, 85, "relink", true, 85, 1, "theirs", false},
    {3, 20, "relink", true, 20, 1, "none", false},
    // Read-only: same data, other mode or mtime: applies as decided.
    {1, 85, "chmod", true, 85, 1, "theirs", false},
    {1, 85, "touch", true, 85, 1, "theirs", false},
    // Read-only: new content is set aside, the remote version put in place.
    {1, 85, "edit", true, 81, 1, "theirs", true},
    {1, 85, "putback", true, 81, 1, "theirs", true},
    // Read-only: a folder in place of the file, remote folder: folder over folder.
    {1, 23, "folder", true, 31, 1, "dir", false},
    // Read-only: remote removed the file the user edited: the row is removed,
    // the edited file stays.
    {1, 20, "edit", true, 16, 1, "user", false},
    // Read-only insert onto a file the user made: set aside, kind kept.
    {1, 65, "created", true, 65, 1, "theirs", true},
    // Read-only conflict of a remote file with a local folder: no operation.
    {1, 37, "folder", false, 37, 0, "dir", false},
};

TEST_F(SyncFileTest, LocalChangeCheck) {
  for (const CheckCase& c : kCheckCases) {
    SCOPED_TRACE(testing::Message() << "perm " << c.permission << " mask " << c.mask << " "
                                    << c.change);
    Reset();
    const std::string full = root_ + kPath;
    bool insert = (c.mask & (SYNC_MASK_UPDATE | SYNC_MASK_CONFLICT)) == 0;
    FileStat local;
    if (!insert) local = StoreMine();
    FileStat remote;
    Kind(c.mask == 20 ? "Fr" : c.mask == 23 ? "Dn" : "Fn", &remote);
    remote.mtime = 2000000;
    remote.unix_attr = remote.attr = 0644;
    remote.sha1 = c.mask == 37 ? local.sha1 : Sha1Of("theirs");
    remote.vclock = Clock(1, 3);
    WriteAt(tmp_ + kPath, "theirs", 5, 0600);

    std::string user = "mine";
    if (strcmp(c.change, "edit") == 0 || strcmp(c.change, "created") == 0) {
      user = "mine, edited";
      WriteAt(full, user, 3000000, 0644);
    } else if (strcmp(c.change, "putback") == 0) {
      user = "MINE";
      RewriteWithTimePutBack(full, user, local.mtime);
    } else if (strcmp(c.change, "relink") == 0) {
      OsFileStat before;
      OsFileStat after;
      ASSERT_EQ(0, OsStat(full, &before));
      do {
        ASSERT_EQ(0, link(full.c_str(), (dir_ + "/link").c_str()));
        ASSERT_EQ(0, unlink((dir_ + "/link").c_str()));
        ASSERT_EQ(0, OsStat(full, &after));
      } while (after.change_ns == before.change_ns && usleep(1000) == 0);
    } else if (strcmp(c.change, "chmod") == 0) {
      ASSERT_EQ(0, chmod(full.c_str(), 0600));
    } else if (strcmp(c.change, "touch") == 0) {
      ASSERT_EQ(0, OsSetMtime(full, 4000000));
    } else if (strcmp(c.change, "folder") == 0) {
      ASSERT_EQ(0, unlink(full.c_str()));
      ASSERT_EQ(0, mkdir(full.c_str(), 0755));
    }

    std::unique_ptr<SyncFile> op = New(c.mask, insert ? nullptr : &local, &remote);
    SyncTreeInfo lt{kLow, root_, 0};
    SyncTreeInfo rt{kHigh, "", 0};
    SyncFileChecker checker(lt, rt, c.permission);
    EXPECT_EQ(c.check, checker.Check(&op));
    ASSERT_TRUE(op);
    EXPECT_EQ(c.mask_after, op->GetMask());
    if (c.check) {
      EXPECT_EQ(c.applied, Apply(op.get()));
    }

    OsFileStat st;
    std::string disk = "none";
    if (OsStat(full, &st) != 2) disk = st.type == OS_FILE_DIRECTORY ? "dir" : ReadAt(full);
    if (disk == user) disk = "user";
    EXPECT_EQ(c.disk, disk);
    std::string aside = root_ + "/docs/a.conflict.txt";
    EXPECT_EQ(c.set_aside, OsExists(aside));
    if (c.set_aside) {
      EXPECT_EQ(user, ReadAt(aside));
    }
  }

  // The two conflict kinds no operation exists for are never rebuilt.
  FileStat remote;
  Kind("Fn", &remote);
  SyncTreeInfo lt{kLow, root_, 0};
  SyncTreeInfo rt{kHigh, "", 0};
  SyncFileChecker checker(lt, rt, 1);
  for (int32_t mask : {33, 41}) {
    std::unique_ptr<SyncFile> op = New(97, nullptr, &remote);
    EXPECT_FALSE(checker.Rebuild(&op, mask));
    EXPECT_EQ(97, op->GetMask());
  }
}

}  // namespace
}  // namespace yt

namespace yt {
namespace {

TEST_F(SyncFileTest, RenameCheck) {
  // perm, edit the old file, a file at the new path -> check, what happens
  struct Case {
    int32_t permission;
    bool edit_old;
    bool file_at_new;
    bool pair;            // applied as a rename
    int32_t from_mask;    // mask of the from half afterwards (0: emptied)
  };
  const Case cases[] = {
      {3, false, false, true, 20},
      {3, true, false, false, 20},
      {3, false, true, false, 20},
      // Read-only: the user's file at the new path is set aside.
      {1, false, true, true, 20},
      // Read-only: an edited old file is kept; its row becomes removed.
      {1, true, false, false, 16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.permission << c.edit_old << c.file_at_new);
    Reset();
    FileStat old_local;
    Kind("Fn", &old_local);
    old_local.path = "/docs/old.txt";
    old_local.mtime = 1000;
    old_local.unix_attr = old_local.attr = 0644;
    old_local.length = 4;
    old_local.sha1 = Sha1Of("body");
    old_local.vclock = Clock(1, 1);
    WriteAt(root_ + old_local.path, "body", 1000, 0644);
    StoreRow(&old_local);
    FileStat old_remote = old_local;
    old_remote.status = FILE_STATUS_REMOVED;
    FileStat new_remote = old_local;
    new_remote.path = "/docs/new.txt";
    if (c.edit_old) WriteAt(root_ + old_local.path, "body, edited", 5000, 0644);
    if (c.file_at_new) WriteAt(root_ + new_remote.path, "user", 5000, 0644);

    std::unique_ptr<SyncFile> removal = New(20, &old_local, &old_remote);
    SyncFileRename pair(removal->NewRenameFrom(), New(65, nullptr, &new_remote).release());
    pair.SetTreeRoot(root_);
    SyncFileChecker checker(SyncTreeInfo{kLow, root_, 0}, SyncTreeInfo{kHigh, "", 0},
                            c.permission);
    EXPECT_EQ(c.pair, checker.CheckRename(&pair));
    ASSERT_TRUE(pair.from());
    EXPECT_EQ(c.from_mask, pair.from()->GetMask());
    if (c.pair) {
      OperationList list;
      pair.AppendOperation(&list, nullptr);
      EXPECT_EQ(2, GetContentResolver()->ApplyBatch(TreeProviderAuthority(kTree), &list));
      EXPECT_EQ("body", ReadAt(root_ + new_remote.path));
    }
    if (c.file_at_new) {
      EXPECT_EQ(c.permission == 1, OsExists(root_ + "/docs/new.conflict.txt"));
    }
    if (c.edit_old) {
      EXPECT_EQ("body, edited", ReadAt(root_ + old_local.path));
    }
  }
}

}  // namespace
}  // namespace yt
