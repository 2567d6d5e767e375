#include "kernel/sync/tree_scan.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>


#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "kernel/database/content_resolver.h"
#include "kernel/database/tree_provider.h"
#include "kernel/proto/kernel.pb.h"
#include "kernel/runtime/abort_flag.h"
#include "kernel/runtime/os_beneath.h"
#include "kernel/runtime/string_util.h"
#include "kernel/runtime/test_support.h"
#include "kernel/sync/test_fs/test_mount.h"
#include "kernel/sync/placed_files.h"
#include "kernel/sync/sync_file.h"
#include "kernel/values/test_store.h"

namespace yt {
namespace {

const char kUuid[] = "5f0e2a3c-0000-4000-8000-000000000001";

// The walk filter the workers use: in-flight folders and the push meta file.
bool IgnoreEntry(const std::string& path) {
  std::string name = path.substr(path.rfind('/') + 1);
  return name.compare(0, 5, ".yttm") == 0 || name == ".yaltor.meta";
}

// A step run from inside a scan's walk: the walk hands each entry to the
// filter once it has read the entry's stat. A refresh lists folders on
// several threads at once; the steps, written for one thread, run one at a
// time.
std::function<void(const std::string&)> g_while_read;
std::mutex g_while_read_mutex;

bool IgnoreEntryAndStep(const std::string& path) {
  {
    std::lock_guard<std::mutex> one_at_a_time(g_while_read_mutex);
    if (g_while_read) g_while_read(path);
  }
  return IgnoreEntry(path);
}

std::string Hex(const std::string& data) {
  std::string out;
  Sha1Hex(data, &out);
  return out;
}

struct Row {
  int32_t type, status;
  int64_t length, usn;
  std::string sha1;
  int32_t local_vclock;
};

class TreeScanTest : public sync_test::StoreTest {
 protected:
  // The change stamp (change time, inode) a row holds, and the one on disk.
  std::pair<int64_t, int64_t> stamp(const std::string& rel) {
    Selection sel("path = ?");
    sel.BindString(rel);
    const char* cols[] = {"change_time", "inode"};
    auto c = GetContentResolver()->QueryBySelection(TreeFileUri(kUuid), cols, 2, &sel, nullptr);
    return c->MoveToNext() ? std::make_pair(c->GetInt64(0), c->GetInt64(1))
                           : std::make_pair<int64_t, int64_t>(-1, -1);
  }
  // Returns once the stamps of these files are older than a tick, as they
  // are when the watcher reads a file, some time after its event: a scan
  // that reads a file in the tick of its stamp does not take the stamp.
  void AfterATick(std::initializer_list<const char*> rels) {
    for (const char* rel : rels) {
      for (int i = 0; i < 5000 && !OsStampOlderThan(disk_stamp(rel).first, OsRealtimeNs());
           ++i) {
        usleep(1000);
      }
    }
  }
  std::pair<int64_t, int64_t> disk_stamp(const std::string& rel) {
    struct stat st;
    EXPECT_EQ(0, stat((root_ + rel).c_str(), &st));
    return std::make_pair(
        static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec,
        static_cast<int64_t>(st.st_ino));
  }

  void SetUp() override {
    StoreTest::SetUp();
    root_ = dir_ + "/tree";
    ASSERT_EQ(0, mkdir(root_.c_str(), 0700));
    AddTreeDatabase(kUuid);
    ReplaceLiveTrees({1}, nullptr, nullptr);
  }
  void TearDown() override {
    ReplaceLiveTrees({}, nullptr, nullptr);
    StoreTest::TearDown();
  }
  void Write(const std::string& rel, const std::string& data) {
    FILE* f = fopen((root_ + rel).c_str(), "wbe");
    ASSERT_NE(nullptr, f);
    fwrite(data.data(), 1, data.size(), f);
    fclose(f);
  }
  int32_t Refresh(int32_t scan_type = SCAN_NORMAL) {
    RefreshTask task(kUuid, root_, 1, scan_type, IgnoreEntry);
    return task.Run();
  }
  // The tree, its folder and database handed to the ordinary user, to whom a
  // folder at 000 is closed.
  void GiveTreeToOrdinaryUser() {
    ASSERT_EQ(0, system(("chmod -R a+rwX '" + dir_ + "/Database'").c_str()));
    ASSERT_EQ(0, chmod(dir_.c_str(), 0755));
    ASSERT_EQ(0, system(("chown -R 65534:65534 '" + root_ + "'").c_str()));
    ASSERT_EQ(0, chmod(dir_.c_str(), 0777));
  }
  // One event of the watcher at rel, read as the change monitor reads it.
  int Event(const char* rel, MsgReportEventType type) {
    MsgMonitorReportEventRequest req;
    req.set_tree_root(root_);
    MsgReportEvent* e = req.add_events();
    e->set_path(root_ + rel);
    e->set_type(type);
    FsEventTask task(kUuid, 1, SCAN_NORMAL, req, IgnoreEntry);
    return task.Run();
  }
  std::map<std::string, Row> Rows() {
    std::map<std::string, Row> rows;
    auto c = GetContentResolver()->QueryBySelection(TreeFileUri(kUuid), kFileColumns,
                                                    kFileColumnCount, nullptr, "path");
    while (c->MoveToNext()) {
      FileStat f;
      f.FromCursor(c.get());
      rows[f.path] = Row{f.type, f.status, f.length, f.usn, f.sha1, f.local_vclock};
    }
    return rows;
  }
  // A scan reads a file, and the same-length rewrite with its time put back
  // that follows at once is read by the watcher's next event.
  void RewriteInTheTickOfTheRead();
  std::string root_;
};

TEST_F(TreeScanTest, RefreshIndexesAndRescanTouchesOnlyChanges) {
  ASSERT_EQ(0, mkdir((root_ + "/docs").c_str(), 0700));
  ASSERT_EQ(0, mkdir((root_ + "/.yttm12345").c_str(), 0700));
  Write("/a.txt", "alpha");
  Write("/docs/b.txt", "bravo!");
  Write("/docs/gone.txt", "x");
  Write("/.yttm12345/part", "partial");
  Write("/.yaltor.meta", "meta");
  Write("/docs/.yaltor.meta", "meta");
  ASSERT_EQ(0, symlink("a.txt", (root_ + "/link").c_str()));
  ASSERT_EQ(0, mkfifo((root_ + "/fifo").c_str(), 0600));

  ASSERT_EQ(0, Refresh());
  std::map<std::string, Row> first = Rows();
  ASSERT_EQ(4u, first.size());
  EXPECT_EQ(Hex("alpha"), first["/a.txt"].sha1);
  EXPECT_EQ(5, first["/a.txt"].length);
  EXPECT_EQ(FILE_TYPE_DIRECTORY, first["/docs"].type);
  EXPECT_EQ("", first["/docs"].sha1);
  EXPECT_EQ(1, first["/docs/b.txt"].local_vclock);
  EXPECT_TRUE(first.count("/docs/gone.txt"));

  // A rescan of an unchanged folder writes nothing.
  ASSERT_EQ(0, Refresh());
  std::map<std::string, Row> same = Rows();
  for (auto& e : first) EXPECT_EQ(e.second.usn, same[e.first].usn) << e.first;

  Write("/docs/b.txt", "bravo, changed");
  ASSERT_EQ(0, unlink((root_ + "/docs/gone.txt").c_str()));
  Write("/new.txt", "new");
  ASSERT_EQ(0, Refresh());
  std::map<std::string, Row> second = Rows();
  ASSERT_EQ(5u, second.size());
  EXPECT_EQ(first["/a.txt"].usn, second["/a.txt"].usn);
  EXPECT_EQ(first["/docs"].usn, second["/docs"].usn);
  int64_t max_first = 0;
  for (auto& e : first) max_first = std::max(max_first, e.second.usn);
  const Row& b = second["/docs/b.txt"];
  EXPECT_GT(b.usn, max_first);
  EXPECT_EQ(Hex("bravo, changed"), b.sha1);
  EXPECT_EQ(14, b.length);
  EXPECT_EQ(2, b.local_vclock);
  const Row& gone = second["/docs/gone.txt"];
  EXPECT_EQ(FILE_STATUS_REMOVED, gone.status);
  EXPECT_GT(gone.usn, max_first);
  EXPECT_EQ(2, gone.local_vclock);
  EXPECT_GT(second["/new.txt"].usn, max_first);

  // A removed row stays alone while the file is missing; a file coming back
  // revives it with a new hash.
  ASSERT_EQ(0, Refresh());
  EXPECT_EQ(gone.usn, Rows()["/docs/gone.txt"].usn);
  Write("/docs/gone.txt", "back");
  ASSERT_EQ(0, Refresh());
  Row back = Rows()["/docs/gone.txt"];
  EXPECT_EQ(FILE_STATUS_NORMAL, back.status);
  EXPECT_EQ(Hex("back"), back.sha1);
  EXPECT_EQ(3, back.local_vclock);
}

// A folder's record holds no length, time or stamp: a rescan learns of a
// new mode, a folder come back or a file turned folder from the record
// alone.
TEST_F(TreeScanTest, ARescanNoticesWhatOnlyAFoldersRecordShows) {
  ASSERT_EQ(0, mkdir((root_ + "/moded").c_str(), 0700));
  ASSERT_EQ(0, mkdir((root_ + "/back").c_str(), 0700));
  Write("/became", "a file first");
  ASSERT_EQ(0, Refresh());
  ASSERT_EQ(0, rmdir((root_ + "/back").c_str()));
  ASSERT_EQ(0, Refresh());
  std::map<std::string, Row> before = Rows();
  ASSERT_EQ(FILE_STATUS_REMOVED, before["/back"].status);

  ASSERT_EQ(0, chmod((root_ + "/moded").c_str(), 0750));
  ASSERT_EQ(0, mkdir((root_ + "/back").c_str(), 0700));
  ASSERT_EQ(0, unlink((root_ + "/became").c_str()));
  ASSERT_EQ(0, mkdir((root_ + "/became").c_str(), 0700));
  ASSERT_EQ(0, Refresh());
  std::map<std::string, Row> after = Rows();
  for (const char* path : {"/moded", "/back", "/became"}) {
    SCOPED_TRACE(path);
    EXPECT_GT(after[path].usn, before[path].usn);
    EXPECT_EQ(FILE_TYPE_DIRECTORY, after[path].type);
    EXPECT_EQ(FILE_STATUS_NORMAL, after[path].status);
  }
  Selection sel("path = ?");
  sel.BindString("/moded");
  EXPECT_EQ(0750, GetContentResolver()->QueryIntBySelection(TreeFileUri(kUuid), "unix_attr", 0,
                                                            &sel) & 0777);
}

TEST_F(TreeScanTest, ScanTypesResetClocks) {
  struct {
    int32_t scan_type;
    size_t rows_after_insert;
    int64_t length_after_edit;
    int32_t vclock_after_edit;
  } cases[] = {
      {SCAN_READ_ONLY, 1, 1, 0},      // no insert of new.txt; edit only resets the clock
      {SCAN_BACKUP_TARGET, 2, 5, 0},  // written as usual with clock 0
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scan_type);
    GetContentResolver()->Clear(TreeFileUri(kUuid));
    unlink((root_ + "/new.txt").c_str());
    Write("/a.txt", "a");
    ASSERT_EQ(0, Refresh(SCAN_NORMAL));
    Write("/new.txt", "n");
    Write("/a.txt", "a+a+a");
    ASSERT_EQ(0, Refresh(c.scan_type));
    std::map<std::string, Row> rows = Rows();
    EXPECT_EQ(c.rows_after_insert, rows.size());
    EXPECT_EQ(c.length_after_edit, rows["/a.txt"].length);
    EXPECT_EQ(c.vclock_after_edit, rows["/a.txt"].local_vclock);
  }
}

TEST_F(TreeScanTest, ScansOfATreeNoLongerLiveStopAndWriteNothing) {
  Write("/a.txt", "a");
  ASSERT_EQ(0, Refresh());
  ASSERT_EQ(0, unlink((root_ + "/a.txt").c_str()));
  Write("/b.txt", "b");
  ReplaceLiveTrees({2}, nullptr, nullptr);  // tree 1 was removed or disabled

  ASSERT_EQ(0, Refresh());
  MsgMonitorReportEventRequest req;
  req.set_tree_root(root_);
  for (const char* p : {"/a.txt", "/b.txt"}) {
    MsgReportEvent* e = req.add_events();
    e->set_path(root_ + p);
    e->set_type(ET_CREATE);
  }
  FsEventTask task(kUuid, 1, SCAN_NORMAL, req, IgnoreEntry);
  ASSERT_EQ(0, task.Run());
  std::map<std::string, Row> rows = Rows();
  ASSERT_EQ(1u, rows.size());
  EXPECT_EQ(FILE_STATUS_NORMAL, rows["/a.txt"].status);
}

TEST_F(TreeScanTest, RefreshNeverTakesWhatItCannotReadForDeleted) {
  ASSERT_EQ(0, mkdir((root_ + "/docs").c_str(), 0755));
  ASSERT_EQ(0, mkdir((root_ + "/docs/inner").c_str(), 0755));
  Write("/a.txt", "alpha");
  Write("/docs/b.txt", "bravo");
  Write("/docs/inner/c.txt", "charlie");
  ASSERT_EQ(0, Refresh());
  const std::map<std::string, Row> indexed = Rows();
  ASSERT_EQ(5u, indexed.size());
  auto unchanged = [&]() {
    std::map<std::string, Row> now = Rows();
    if (now.size() != indexed.size()) return false;
    for (auto& e : indexed) {
      if (now[e.first].usn != e.second.usn || now[e.first].status != e.second.status) return false;
    }
    return true;
  };

  // The root renamed away, then an empty folder in its place (an empty
  // mount point): nothing changes.
  ASSERT_EQ(0, rename(root_.c_str(), (root_ + ".away").c_str()));
  EXPECT_EQ(kScanTreeUnavailable, Refresh());
  EXPECT_TRUE(unchanged());
  ASSERT_EQ(0, mkdir(root_.c_str(), 0755));
  EXPECT_EQ(kScanTreeUnavailable, Refresh());
  EXPECT_TRUE(unchanged());
  ASSERT_EQ(0, rmdir(root_.c_str()));
  ASSERT_EQ(0, rename((root_ + ".away").c_str(), root_.c_str()));
  ASSERT_EQ(0, Refresh());
  EXPECT_TRUE(unchanged());

  // A folder that cannot be read keeps its rows; the rest is brought in
  // line (a.txt was really deleted).
  ASSERT_EQ(0, unlink((root_ + "/a.txt").c_str()));
  ASSERT_EQ(0, chmod((root_ + "/docs").c_str(), 0));
  ASSERT_EQ(0, system(("chmod -R a+rwX '" + dir_ + "/Database'").c_str()));
  ASSERT_EQ(0, chmod(dir_.c_str(), 0755));
  ASSERT_EQ(0, chmod(root_.c_str(), 0755));
  EXPECT_EQ(0, test::AsOrdinaryUser(
                   [this]() { return Refresh() == kScanTreeUnavailable ? 0 : 1; }));
  ASSERT_EQ(0, chmod((root_ + "/docs").c_str(), 0755));
  std::map<std::string, Row> rows = Rows();
  EXPECT_EQ(FILE_STATUS_REMOVED, rows["/a.txt"].status);
  for (const char* p : {"/docs", "/docs/b.txt", "/docs/inner", "/docs/inner/c.txt"}) {
    EXPECT_EQ(FILE_STATUS_NORMAL, rows[p].status) << p;
    EXPECT_EQ(indexed.at(p).usn, rows[p].usn) << p;
  }
}

// Folders that cannot be read are counted, each with what lies below it,
// and one the tree has no row of gets none: a row would make it, empty, on
// the other devices. The rest of the tree is indexed.
TEST_F(TreeScanTest, AFolderThatCannotBeReadIsCountedAndGetsNoRow) {
  for (const char* d : {"/closed", "/closed/in", "/also", "/open"}) {
    ASSERT_EQ(0, mkdir((root_ + d).c_str(), 0755)) << d;
  }
  Write("/closed/in/hidden.txt", "hidden");
  Write("/open/seen.txt", "seen");
  ASSERT_NO_FATAL_FAILURE(GiveTreeToOrdinaryUser());
  EXPECT_EQ(0, test::AsOrdinaryUser([this]() {
              if (chmod((root_ + "/closed").c_str(), 0) != 0) return 1;
              if (chmod((root_ + "/also").c_str(), 0) != 0) return 2;
              RefreshTask task(kUuid, root_, 1, SCAN_NORMAL, IgnoreEntry);
              if (task.Run() != kScanTreeUnavailable) return 3;
              if (task.root_unavailable()) return 4;
              return task.unreadable_folders() == 2 ? 0 : 5;
            }));
  std::map<std::string, Row> rows = Rows();
  EXPECT_EQ(0u, rows.count("/closed"));
  EXPECT_EQ(0u, rows.count("/also"));
  EXPECT_EQ(Hex("seen"), rows["/open/seen.txt"].sha1);
  EXPECT_EQ(2u, rows.size());
  // One made closed while the tree is watched gets no row from its event.
  ASSERT_EQ(0, mkdir((root_ + "/shut").c_str(), 0755));
  ASSERT_EQ(0, chown((root_ + "/shut").c_str(), 65534, 65534));
  EXPECT_EQ(0, test::AsOrdinaryUser([this]() {
              if (chmod((root_ + "/shut").c_str(), 0) != 0) return 1;
              return Event("/shut", ET_CREATE) == 0 ? 0 : 2;
            }));
  EXPECT_EQ(0u, Rows().count("/shut"));
  // Readable again: indexed whole, nothing counted.
  ASSERT_EQ(0, chmod((root_ + "/shut").c_str(), 0755));
  ASSERT_EQ(0, chmod((root_ + "/closed").c_str(), 0755));
  ASSERT_EQ(0, chmod((root_ + "/also").c_str(), 0755));
  RefreshTask task(kUuid, root_, 1, SCAN_NORMAL, IgnoreEntry);
  EXPECT_EQ(0, task.Run());
  EXPECT_EQ(0, task.unreadable_folders());
  EXPECT_EQ(Hex("hidden"), Rows()["/closed/in/hidden.txt"].sha1);
  EXPECT_EQ(1u, Rows().count("/shut"));
}

TEST_F(TreeScanTest, RefreshTakesARootOnAnotherFileSystemOnlyWithEveryFileOfTheTree) {
  struct stat here, shm;
  if (stat(dir_.c_str(), &here) != 0 || stat("/dev/shm", &shm) != 0 || here.st_dev == shm.st_dev) {
    GTEST_SKIP() << "no second file system at hand";
  }
  char other[] = "/dev/shm/yt_scan_XXXXXX";
  ASSERT_NE(nullptr, mkdtemp(other));
  ASSERT_EQ(0, mkdir((root_ + "/real").c_str(), 0700));
  Write("/real/a.txt", "alpha");
  std::string link = dir_ + "/root_link";
  ASSERT_EQ(0, symlink((root_ + "/real").c_str(), link.c_str()));
  RefreshTask first(kUuid, link, 1, SCAN_NORMAL, IgnoreEntry);
  ASSERT_EQ(0, first.Run());
  // The same root path now leads to another file system with other content.
  ASSERT_EQ(0, unlink(link.c_str()));
  ASSERT_EQ(0, symlink(other, link.c_str()));
  FILE* f = fopen((std::string(other) + "/b.txt").c_str(), "we");
  ASSERT_NE(nullptr, f);
  fclose(f);
  RefreshTask second(kUuid, link, 1, SCAN_NORMAL, IgnoreEntry);
  EXPECT_EQ(kScanTreeUnavailable, second.Run());
  EXPECT_TRUE(second.root_unavailable());
  std::map<std::string, Row> rows = Rows();
  EXPECT_EQ(1u, rows.size());
  EXPECT_EQ(FILE_STATUS_NORMAL, rows["/a.txt"].status);
  // The tree's own files on the other file system (its disk mounted again
  // under a new device number): taken, and nothing of it removed.
  f = fopen((std::string(other) + "/a.txt").c_str(), "we");
  ASSERT_NE(nullptr, f);
  fputs("alpha", f);
  fclose(f);
  RefreshTask third(kUuid, link, 1, SCAN_NORMAL, IgnoreEntry);
  EXPECT_EQ(0, third.Run());
  EXPECT_FALSE(third.root_unavailable());
  rows = Rows();
  EXPECT_EQ(FILE_STATUS_NORMAL, rows["/a.txt"].status);
  EXPECT_EQ(FILE_STATUS_NORMAL, rows["/b.txt"].status);
  ASSERT_EQ(0, system((std::string("rm -rf '") + other + "'").c_str()));
}

// The folder at the root path is replaced by another on the same disk: one
// made anew with a few files (by a program that writes where the root was,
// while the tree's own folder lies elsewhere), or a full copy the user put in
// its place. The first is not the tree, also after a restart, and neither a
// refresh nor the events change a row for it; the copy is taken.
TEST_F(TreeScanTest, ARootReplacedByAnotherFolderIsTakenOnlyWithEveryFile) {
  ASSERT_EQ(0, mkdir((root_ + "/docs").c_str(), 0700));
  Write("/a.txt", "alpha");
  Write("/docs/b.txt", "bravo");
  ASSERT_EQ(0, Refresh());
  const std::map<std::string, Row> indexed = Rows();
  ASSERT_EQ(3u, indexed.size());
  auto unchanged = [&]() {
    std::map<std::string, Row> now = Rows();
    if (now.size() != indexed.size()) return false;
    for (auto& e : indexed) {
      if (now[e.first].usn != e.second.usn || now[e.first].status != e.second.status) return false;
    }
    return true;
  };
  auto restart = [&]() {
    CleanUpContentFramework();
    ASSERT_EQ(ERR_SUCCESS, InitContentFramework(dir_ + "/Database"));
    AddTreeDatabase(kUuid);
  };
  const std::string away = root_ + ".away";
  ASSERT_EQ(0, rename(root_.c_str(), away.c_str()));
  ASSERT_EQ(0, mkdir(root_.c_str(), 0700));
  Write("/new.txt", "made where the root was");

  for (bool restarted : {false, true}) {
    SCOPED_TRACE(restarted ? "after a restart" : "running");
    if (restarted) restart();
    RefreshTask task(kUuid, root_, 1, SCAN_NORMAL, IgnoreEntry);
    EXPECT_EQ(kScanTreeUnavailable, task.Run());
    EXPECT_TRUE(task.root_unavailable());
    MsgMonitorReportEventRequest req;
    req.set_tree_root(root_);
    for (const char* p : {"/a.txt", "/docs", "/new.txt"}) {
      MsgReportEvent* e = req.add_events();
      e->set_path(root_ + p);
      e->set_type(ET_DELETE);
    }
    EXPECT_EQ(kScanTreeUnavailable, FsEventTask(kUuid, 1, SCAN_NORMAL, req, IgnoreEntry).Run());
    EXPECT_TRUE(unchanged());
  }

  // The tree's own folder back: as it was.
  ASSERT_EQ(0, rename(root_.c_str(), (dir_ + "/stranger").c_str()));
  ASSERT_EQ(0, rename(away.c_str(), root_.c_str()));
  {
    RefreshTask task(kUuid, root_, 1, SCAN_NORMAL, IgnoreEntry);
    EXPECT_EQ(0, task.Run());
    EXPECT_FALSE(task.root_replaced());
    EXPECT_TRUE(unchanged());
  }

  // A full copy with one more file in the root's place: taken, the new file
  // added, nothing removed, and from then on it is the tree's folder.
  ASSERT_EQ(0, system(("cp -a '" + root_ + "' '" + root_ + ".copy'").c_str()));
  ASSERT_EQ(0, rename(root_.c_str(), away.c_str()));
  ASSERT_EQ(0, rename((root_ + ".copy").c_str(), root_.c_str()));
  Write("/c.txt", "charlie");
  restart();
  {
    RefreshTask task(kUuid, root_, 1, SCAN_NORMAL, IgnoreEntry);
    EXPECT_EQ(0, task.Run());
    EXPECT_TRUE(task.root_replaced());
  }
  std::map<std::string, Row> rows = Rows();
  ASSERT_EQ(4u, rows.size());
  for (auto& e : rows) EXPECT_EQ(FILE_STATUS_NORMAL, e.second.status) << e.first;
  ASSERT_EQ(0, unlink((root_ + "/a.txt").c_str()));
  {
    RefreshTask task(kUuid, root_, 1, SCAN_NORMAL, IgnoreEntry);
    EXPECT_EQ(0, task.Run());
    EXPECT_FALSE(task.root_replaced());
  }
  EXPECT_EQ(FILE_STATUS_REMOVED, Rows()["/a.txt"].status);
}

// Names that are not UTF-8 are indexed by the walk as the events index them,
// kept by every later refresh, and followed when their folder is renamed.
TEST_F(TreeScanTest, NamesThatAreNotUtf8AreIndexedByEveryPath) {
  const std::vector<std::string> odd = {"/caf\xe9.txt", "/\xff\xfe", "/over\xc0\xaflong"};
  ASSERT_EQ(0, mkdir((root_ + "/docs").c_str(), 0700));
  ASSERT_EQ(0, mkdir((root_ + "/docs/sub\xe9").c_str(), 0700));
  Write("/docs/sub\xe9/inner.txt", "inner");
  for (const std::string& n : odd) Write("/docs" + n, n);
  ASSERT_EQ(0, Refresh());
  const std::map<std::string, Row> indexed = Rows();
  for (const std::string& n : odd) {
    ASSERT_EQ(1u, indexed.count("/docs" + n)) << n;
    EXPECT_EQ(Hex(n), indexed.at("/docs" + n).sha1) << n;
  }
  EXPECT_EQ(1u, indexed.count("/docs/sub\xe9/inner.txt"));
  ASSERT_EQ(0, Refresh());
  std::map<std::string, Row> again = Rows();
  for (auto& e : indexed) {
    EXPECT_EQ(FILE_STATUS_NORMAL, again[e.first].status) << e.first;
    EXPECT_EQ(e.second.usn, again[e.first].usn) << e.first;
  }

  // The folder renamed: what it holds moves with it.
  ASSERT_EQ(0, rename((root_ + "/docs").c_str(), (root_ + "/papers").c_str()));
  MsgMonitorReportEventRequest req;
  req.set_tree_root(root_);
  MsgReportEvent* e = req.add_events();
  e->set_path(root_ + "/docs");
  e->set_type(ET_MOVE_FROM);
  e = req.add_events();
  e->set_path(root_ + "/papers");
  e->set_type(ET_MOVE_TO);
  ASSERT_EQ(0, FsEventTask(kUuid, 1, SCAN_NORMAL, req, IgnoreEntry).Run());
  std::map<std::string, Row> rows = Rows();
  for (std::string n : odd) {
    EXPECT_EQ(FILE_STATUS_REMOVED, rows["/docs" + n].status) << n;
    EXPECT_EQ(FILE_STATUS_NORMAL, rows["/papers" + n].status) << n;
    EXPECT_EQ(Hex(n), rows["/papers" + n].sha1) << n;
  }
  EXPECT_EQ(FILE_STATUS_NORMAL, rows["/papers/sub\xe9/inner.txt"].status);
}

TEST_F(TreeScanTest, LargeRefreshAppliesInBatches) {
  // Files are hashed several windows at a time on helper threads; every row
  // still gets its own file's digest, and the rows are written in path order.
  auto name_of = [](int i) {
    char name[16];
    snprintf(name, sizeof(name), "/f%04d", i);
    return std::string(name);
  };
  for (int i = 0; i < 2500; ++i) Write(name_of(i), name_of(i));
  ASSERT_EQ(0, Refresh());
  std::map<std::string, Row> rows = Rows();
  ASSERT_EQ(2500u, rows.size());
  int64_t last_usn = -1;
  for (auto& e : rows) {
    EXPECT_EQ(Hex(e.first), e.second.sha1) << e.first;
    EXPECT_GT(e.second.usn, last_usn) << e.first;
    last_usn = e.second.usn;
  }
  // Changes spread over more than one window: only they are written again.
  for (int i = 0; i < 2500; i += 7) Write(name_of(i), name_of(i) + " changed");
  ASSERT_EQ(0, Refresh());
  std::map<std::string, Row> after = Rows();
  for (int i = 0; i < 2500; ++i) {
    const Row& r = after[name_of(i)];
    if (i % 7 == 0) {
      EXPECT_EQ(Hex(name_of(i) + " changed"), r.sha1) << i;
      EXPECT_GT(r.usn, last_usn) << i;
    } else {
      EXPECT_EQ(rows[name_of(i)].usn, r.usn) << i;
    }
  }
}

}  // namespace
}  // namespace yt

namespace yt {
namespace {

TEST_F(TreeScanTest, EventTaskHandlesNamedPaths) {
  ASSERT_EQ(0, mkdir((root_ + "/dir").c_str(), 0700));
  ASSERT_EQ(0, mkdir((root_ + "/dir2").c_str(), 0700));
  ASSERT_EQ(0, mkdir((root_ + "/Dir").c_str(), 0700));
  Write("/dir/a", "a");
  Write("/dir2/b", "b");
  Write("/Dir/c", "c");
  ASSERT_EQ(0, Refresh());
  // A directory with 3 files moved in, and dir deleted.
  ASSERT_EQ(0, mkdir((dir_ + "/out").c_str(), 0700));
  for (const char* n : {"/out/x", "/out/y", "/out/z"}) {
    FILE* f = fopen((dir_ + n).c_str(), "wbe");
    ASSERT_NE(nullptr, f);
    fclose(f);
  }
  ASSERT_EQ(0, rename((dir_ + "/out").c_str(), (root_ + "/in").c_str()));
  ASSERT_EQ(0, system(("rm -rf '" + root_ + "/dir'").c_str()));

  MsgMonitorReportEventRequest req;
  req.set_tree_root(root_);
  MsgReportEvent* e = req.add_events();
  e->set_path(root_ + "/in");
  e->set_type(ET_MOVE_TO);
  e = req.add_events();
  e->set_path(root_ + "/dir");
  e->set_type(ET_DELETE);
  FsEventTask task(kUuid, 1, SCAN_NORMAL, req, IgnoreEntry);
  ASSERT_EQ(0, task.Run());

  std::map<std::string, Row> rows = Rows();
  for (const char* p : {"/in", "/in/x", "/in/y", "/in/z", "/dir2", "/dir2/b", "/Dir", "/Dir/c"}) {
    EXPECT_EQ(FILE_STATUS_NORMAL, rows[p].status) << p;
  }
  EXPECT_EQ(FILE_STATUS_REMOVED, rows["/dir"].status);
  EXPECT_EQ(FILE_STATUS_REMOVED, rows["/dir/a"].status);
}

// A report naming many paths reads their rows together; each path still
// ends as a report of it alone would leave it: new files added, an edit
// read, a deletion noted, an untouched file and a path with nothing there
// and no row left as they were. So does a folder made again in place of
// one with rows, read by its walk with the files in it (one of which has
// an event of its own too).
TEST_F(TreeScanTest, AReportOfManyPathsEndsAsOneReportPerPathWould) {
  ASSERT_EQ(0, mkdir((root_ + "/d").c_str(), 0700));
  Write("/d/edited", "before");
  Write("/d/deleted", "going");
  Write("/d/untouched", "same");
  ASSERT_EQ(0, mkdir((root_ + "/made").c_str(), 0700));
  Write("/made/same", "kept as it was");
  Write("/made/edited", "old");
  ASSERT_EQ(0, Refresh());
  const std::map<std::string, Row> before = Rows();
  Write("/d/edited", "after the edit");
  ASSERT_EQ(0, unlink((root_ + "/d/deleted").c_str()));
  Write("/d/new1", "one");
  Write("/d/new2", "two");
  ASSERT_EQ(0, system(("rm -rf '" + root_ + "/made'").c_str()));
  ASSERT_EQ(0, mkdir((root_ + "/made").c_str(), 0700));
  Write("/made/same", "kept as it was");
  Write("/made/edited", "new");
  Write("/made/inner", "inner");
  Write("/made/inner2", "inner 2");

  MsgMonitorReportEventRequest req;
  req.set_tree_root(root_);
  const std::pair<const char*, MsgReportEventType> events[] = {
      {"/d/new1", ET_CREATE},     {"/d/edited", ET_MODIFY},  {"/d/deleted", ET_DELETE},
      {"/d/untouched", ET_ATTRIB}, {"/d/nothing", ET_CREATE}, {"/made", ET_CREATE},
      {"/made/inner", ET_CREATE}, {"/d/new2", ET_MOVE_TO},
  };
  for (const auto& ev : events) {
    MsgReportEvent* e = req.add_events();
    e->set_path(root_ + ev.first);
    e->set_type(ev.second);
  }
  ASSERT_GE(req.events_size(), static_cast<int>(FsEventTask::kRowsAheadAtLeast));
  FsEventTask task(kUuid, 1, SCAN_NORMAL, req, IgnoreEntry);
  ASSERT_EQ(0, task.Run());

  std::map<std::string, Row> rows = Rows();
  EXPECT_EQ(Hex("one"), rows["/d/new1"].sha1);
  EXPECT_EQ(Hex("two"), rows["/d/new2"].sha1);
  EXPECT_EQ(Hex("inner"), rows["/made/inner"].sha1);
  EXPECT_EQ(Hex("inner 2"), rows["/made/inner2"].sha1);
  EXPECT_EQ(FILE_TYPE_DIRECTORY, rows["/made"].type);
  EXPECT_EQ(Hex("new"), rows["/made/edited"].sha1);
  EXPECT_EQ(FILE_STATUS_NORMAL, rows["/made/edited"].status);
  EXPECT_EQ(Hex("kept as it was"), rows["/made/same"].sha1);
  EXPECT_EQ(FILE_STATUS_NORMAL, rows["/made/same"].status);
  EXPECT_EQ(Hex("after the edit"), rows["/d/edited"].sha1);
  EXPECT_GT(rows["/d/edited"].local_vclock, before.at("/d/edited").local_vclock);
  EXPECT_EQ(FILE_STATUS_REMOVED, rows["/d/deleted"].status);
  EXPECT_EQ(before.at("/d/untouched").usn, rows["/d/untouched"].usn);
  EXPECT_EQ(0u, rows.count("/d/nothing"));
}

// Rows of a folder's files between two paths (byte order), counted as each
// batch of a scan is written: the count of short files written by the time
// the first long one's row is.
struct LongAfterShort {
  int64_t short_rows_at_first_long = -1;
  int batches = 0;
};
LongAfterShort g_long_after_short;

int64_t RowsBetween(const char* low, const char* high) {
  Selection sel("status = ? AND path >= ? AND path < ?");
  sel.BindInt(FILE_STATUS_NORMAL).BindString(low).BindString(high);
  return GetContentResolver()->QueryIntBySelection(TreeFileUri(kUuid), "count(*)", 0, &sel);
}

void NoteLongAfterShort() {
  ++g_long_after_short.batches;
  if (g_long_after_short.short_rows_at_first_long >= 0) return;
  if (RowsBetween("/in/0long", "/in/0lonh") > 0) {
    g_long_after_short.short_rows_at_first_long = RowsBetween("/in/s", "/in/t");
  }
}

// A folder moved in with many short files and a few long ones: the short
// files' rows are all written, and can go out to the other devices, before
// any long file's row, whose reading would hold them back. Every row still
// gets its own file's digest.
TEST_F(TreeScanTest, AFolderMovedInWritesItsShortFilesRowsBeforeItsLongOnes) {
  const int64_t aside_was = FsEventTask::aside_bytes;
  FsEventTask::aside_bytes = 4096;
  const int kShort = 2500, kLong = 8;
  const std::string out = dir_ + "/out";
  ASSERT_EQ(0, mkdir(out.c_str(), 0700));
  auto make = [](const std::string& path, const std::string& data) {
    FILE* f = fopen(path.c_str(), "wbe");
    ASSERT_NE(nullptr, f);
    fwrite(data.data(), 1, data.size(), f);
    fclose(f);
  };
  std::map<std::string, std::string> content;
  for (int i = 0; i < kLong; ++i) {
    content["/in/0long" + std::to_string(i)] = std::string(8192, static_cast<char>('a' + i));
  }
  for (int i = 0; i < kShort; ++i) content["/in/s" + std::to_string(i)] = "short " + std::to_string(i);
  for (const auto& c : content) make(out + c.first.substr(3), c.second);
  ASSERT_EQ(0, rename(out.c_str(), (root_ + "/in").c_str()));

  g_long_after_short = LongAfterShort();
  SetScanBatchHookForTest(NoteLongAfterShort);
  const int rc = Event("/in", ET_MOVE_TO);
  SetScanBatchHookForTest(nullptr);
  FsEventTask::aside_bytes = aside_was;
  ASSERT_EQ(0, rc);
  // More than one batch, so that the order shows.
  EXPECT_GT(g_long_after_short.batches, 1);
  EXPECT_EQ(kShort, g_long_after_short.short_rows_at_first_long);
  std::map<std::string, Row> rows = Rows();
  for (const auto& c : content) {
    EXPECT_EQ(Hex(c.second), rows[c.first].sha1) << c.first;
    EXPECT_EQ(static_cast<int64_t>(c.second.size()), rows[c.first].length) << c.first;
  }
}

// A scan's view of the disk is older than the rows it reads: a file a
// transfer placed, with its row, after the walk passed (or after the event
// of the folder it made was read) is not taken for deleted. Only what is
// missing now is; a folder now in a file's place is left to the read that
// sees it.
TEST_F(TreeScanTest, ARowWhoseFileIsOnDiskNowIsNeverMarkedRemoved) {
  ASSERT_EQ(0, mkdir((root_ + "/set").c_str(), 0700));
  Write("/set/placed", "placed after the walk");
  Write("/set/gone", "deleted by the user");
  Write("/set/now-a-folder", "replaced by a folder");
  ASSERT_EQ(0, Refresh());
  ASSERT_EQ(0, unlink((root_ + "/set/gone").c_str()));
  ASSERT_EQ(0, unlink((root_ + "/set/now-a-folder").c_str()));
  ASSERT_EQ(0, mkdir((root_ + "/set/now-a-folder").c_str(), 0700));
  // A removal decided from a stale view of each, as a walk that missed them
  // would decide it.
  ReadFsTask scan(kUuid, root_, SCAN_NORMAL);
  auto c = GetContentResolver()->QueryBySelection(TreeFileUri(kUuid), kFileScanColumns,
                                                  kFileScanColumnCount, nullptr, "path");
  while (c->MoveToNext()) {
    FileStat row;
    row.FromCursorForScan(c.get());
    scan.RemoveFile(row);
  }
  c.reset();
  scan.ApplyBatch();
  EXPECT_EQ(0, scan.error());
  std::map<std::string, Row> rows = Rows();
  EXPECT_EQ(FILE_STATUS_NORMAL, rows["/set"].status);
  EXPECT_EQ(FILE_STATUS_NORMAL, rows["/set/placed"].status);
  EXPECT_EQ(FILE_STATUS_REMOVED, rows["/set/gone"].status);
  EXPECT_EQ(FILE_STATUS_NORMAL, rows["/set/now-a-folder"].status);
  EXPECT_EQ(FILE_TYPE_REGULAR, rows["/set/now-a-folder"].type);
}

TEST_F(TreeScanTest, EntriesMadeWhileAFolderRefusedTheDeviceAreIndexedOnceItCanBeRead) {
  // An ordinary user, to whom a folder at 000 is closed, owns the tree.
  ASSERT_EQ(0, mkdir((root_ + "/box").c_str(), 0700));
  ASSERT_EQ(0, mkdir((root_ + "/box/in").c_str(), 0700));
  Write("/box/in/old.txt", "old");
  ASSERT_EQ(0, Refresh());
  ASSERT_NO_FATAL_FAILURE(GiveTreeToOrdinaryUser());
  // A file made in a folder, and a folder made beside it, each reported
  // while a folder above them is closed; then the folder opens again and
  // only the change of its mode is reported.
  EXPECT_EQ(0, test::AsOrdinaryUser([&]() {
              Write("/box/in/new.txt", "new");
              if (mkdir((root_ + "/box/in/sub").c_str(), 0700) != 0) return 1;
              Write("/box/in/sub/deep.txt", "deep");
              if (chmod((root_ + "/box").c_str(), 0) != 0) return 2;
              Event("/box/in/new.txt", ET_CREATE);
              Event("/box/in/sub", ET_CREATE);
              if (Rows().count("/box/in/new.txt") != 0) return 3;
              if (chmod((root_ + "/box").c_str(), 0700) != 0) return 4;
              if (Event("/box", ET_ATTRIB) != 0) return 5;
              // A folder moved in while a folder inside it is closed: what
              // that one holds is indexed once it opens.
              if (mkdir((dir_ + "/moving").c_str(), 0700) != 0 ||
                  mkdir((dir_ + "/moving/closed").c_str(), 0700) != 0) {
                return 6;
              }
              Write("/../moving/closed/c.txt", "c");
              if (chmod((dir_ + "/moving/closed").c_str(), 0) != 0 ||
                  rename((dir_ + "/moving").c_str(), (root_ + "/moved").c_str()) != 0) {
                return 7;
              }
              Event("/moved", ET_MOVE_TO);
              if (Rows().count("/moved") == 0 || Rows().count("/moved/closed/c.txt") != 0) return 8;
              if (chmod((root_ + "/moved/closed").c_str(), 0700) != 0) return 9;
              return Event("/moved/closed", ET_ATTRIB) == 0 ? 0 : 10;
            }));
  std::map<std::string, Row> rows = Rows();
  for (const char* p : {"/box", "/box/in", "/box/in/old.txt", "/box/in/new.txt", "/box/in/sub",
                        "/box/in/sub/deep.txt", "/moved/closed", "/moved/closed/c.txt"}) {
    EXPECT_EQ(FILE_STATUS_NORMAL, rows[p].status) << p;
  }
  EXPECT_EQ(Hex("new"), rows["/box/in/new.txt"].sha1);
  // A later change of the folder's mode walks nothing again.
  EXPECT_EQ(0, test::AsOrdinaryUser([&]() { return Event("/box", ET_ATTRIB); }));
  EXPECT_EQ(rows["/box/in/new.txt"].usn, Rows()["/box/in/new.txt"].usn);
}

TEST_F(TreeScanTest, AFolderThatStillRefusesTheDeviceIsNeverWalkedAsEmpty) {
  ASSERT_EQ(0, mkdir((root_ + "/box").c_str(), 0700));
  ASSERT_EQ(0, mkdir((root_ + "/box/in").c_str(), 0700));
  ASSERT_EQ(0, mkdir((root_ + "/box/in/sub").c_str(), 0700));
  Write("/box/in/sub/deep.txt", "deep");
  ASSERT_EQ(0, mkdir((root_ + "/away").c_str(), 0700));
  Write("/away/a.txt", "a");
  ASSERT_EQ(0, Refresh());
  ASSERT_NO_FATAL_FAILURE(GiveTreeToOrdinaryUser());
  auto live = [this](std::initializer_list<const char*> paths) {
    std::map<std::string, Row> rows = Rows();
    for (const char* p : paths) {
      if (rows.count(p) == 0 || rows[p].status != FILE_STATUS_NORMAL) return false;
    }
    return true;
  };
  EXPECT_EQ(0, test::AsOrdinaryUser([&]() {
              // A file written just before the folder above it closes is
              // reported once it is closed; the report of the folder's own
              // change of mode comes after, while it is still closed.
              Write("/box/in/sub/new.txt", "new");
              if (chmod((root_ + "/box").c_str(), 0) != 0) return 1;
              Event("/box/in/sub/new.txt", ET_CREATE);
              Event("/box", ET_ATTRIB);
              if (!live({"/box", "/box/in", "/box/in/sub", "/box/in/sub/deep.txt"})) return 2;
              if (chmod((root_ + "/box").c_str(), 0700) != 0) return 3;
              if (Event("/box", ET_ATTRIB) != 0) return 4;
              if (!live({"/box/in", "/box/in/sub", "/box/in/sub/deep.txt", "/box/in/sub/new.txt"})) {
                return 5;
              }
              // A closed folder renamed: what it holds is indexed at its new
              // name once it opens.
              if (chmod((root_ + "/away").c_str(), 0) != 0 ||
                  rename((root_ + "/away").c_str(), (root_ + "/back").c_str()) != 0) {
                return 6;
              }
              MsgMonitorReportEventRequest req;
              req.set_tree_root(root_);
              MsgReportEvent* from = req.add_events();
              from->set_path(root_ + "/away");
              from->set_type(ET_MOVE_FROM);
              MsgReportEvent* to = req.add_events();
              to->set_path(root_ + "/back");
              to->set_type(ET_MOVE_TO);
              FsEventTask moved(kUuid, 1, SCAN_NORMAL, req, IgnoreEntry);
              if (moved.Run() != 0 || !live({"/back"})) return 7;
              if (chmod((root_ + "/back").c_str(), 0700) != 0) return 8;
              if (Event("/back", ET_ATTRIB) != 0) return 9;
              return live({"/back/a.txt"}) ? 0 : 10;
            }));
  EXPECT_EQ(Hex("new"), Rows()["/box/in/sub/new.txt"].sha1);
}

TEST_F(TreeScanTest, EventsReadWhileTheRootIsMovedAwayRemoveNothing) {
  ASSERT_EQ(0, mkdir((root_ + "/docs").c_str(), 0700));
  Write("/docs/a.txt", "a");
  Write("/keep.txt", "keep");
  ASSERT_EQ(0, Refresh());
  ASSERT_EQ(0, mkdir((root_ + "/new").c_str(), 0700));
  Write("/new/x.txt", "x");
  const std::string away = dir_ + "/away";
  // The user moves the root away while a report is read (after the new
  // folder's walk, before the other paths are looked at), and may make an
  // empty folder in its place.
  for (bool made_anew : {false, true}) {
    g_while_read = [&](const std::string& path) {
      if (path != root_ + "/new/x.txt") return;
      ASSERT_EQ(0, rename(root_.c_str(), away.c_str()));
      if (made_anew) {
        ASSERT_EQ(0, mkdir(root_.c_str(), 0700));
      }
    };
    MsgMonitorReportEventRequest req;
    req.set_tree_root(root_);
    for (const std::pair<const char*, MsgReportEventType>& e :
         {std::make_pair("/new", ET_CREATE), std::make_pair("/keep.txt", ET_MODIFY),
          std::make_pair("/docs", ET_ATTRIB), std::make_pair("/docs/a.txt", ET_MODIFY)}) {
      MsgReportEvent* ev = req.add_events();
      ev->set_path(root_ + e.first);
      ev->set_type(e.second);
    }
    FsEventTask task(kUuid, 1, SCAN_NORMAL, req, IgnoreEntryAndStep);
    task.Run();
    g_while_read = nullptr;
    if (made_anew) {
      ASSERT_EQ(0, rmdir(root_.c_str()));
    }
    ASSERT_EQ(0, rename(away.c_str(), root_.c_str()));
    std::map<std::string, Row> rows = Rows();
    for (const char* p : {"/keep.txt", "/docs", "/docs/a.txt"}) {
      EXPECT_EQ(FILE_STATUS_NORMAL, rows[p].status) << p << (made_anew ? " (made anew)" : "");
    }
  }
}

TEST_F(TreeScanTest, FolderArrivingWhereAnotherWasLeavesNoneOfItsRows) {
  // Folders renamed several times within one report: /a went to /gone, /b
  // came in as /a; /c went away and a new /c was made with other files; a
  // folder /f moved in where a file /f was. Only the last event of each
  // path is left.
  for (const char* d : {"/a", "/a/sub", "/b", "/c", "/f2"}) {
    ASSERT_EQ(0, mkdir((root_ + d).c_str(), 0700));
  }
  Write("/a/old1", "1");
  Write("/a/sub/old2", "2");
  Write("/a/same", "s");
  Write("/b/new1", "n");
  Write("/b/same", "t");
  Write("/c/old3", "3");
  Write("/f", "file");
  Write("/f2/in", "i");
  ASSERT_EQ(0, Refresh());
  ASSERT_EQ(0, mkdir((root_ + "/sub").c_str(), 0700));
  ASSERT_EQ(0, mkdir((root_ + "/sub/deep").c_str(), 0700));
  ASSERT_EQ(0, rename((root_ + "/a").c_str(), (root_ + "/sub/deep/gone").c_str()));
  ASSERT_EQ(0, rename((root_ + "/b").c_str(), (root_ + "/a").c_str()));
  ASSERT_EQ(0, system(("rm -rf '" + root_ + "/c'").c_str()));
  ASSERT_EQ(0, mkdir((root_ + "/c").c_str(), 0700));
  Write("/c/new3", "N");
  ASSERT_EQ(0, unlink((root_ + "/f").c_str()));
  ASSERT_EQ(0, rename((root_ + "/f2").c_str(), (root_ + "/f").c_str()));

  MsgMonitorReportEventRequest req;
  req.set_tree_root(root_);
  struct {
    const char* path;
    MsgReportEventType type;
  } events[] = {{"/a", ET_MOVE_TO}, {"/b", ET_MOVE_FROM}, {"/c", ET_CREATE},
                {"/f", ET_MOVE_TO}, {"/f2", ET_MOVE_FROM}, {"/sub", ET_CREATE}};
  for (const auto& ev : events) {
    MsgReportEvent* e = req.add_events();
    e->set_path(root_ + ev.path);
    e->set_type(ev.type);
  }
  FsEventTask task(kUuid, 1, SCAN_NORMAL, req, IgnoreEntry);
  EXPECT_EQ(0, task.Run());

  // The rows are what a full scan of the disk gives.
  std::map<std::string, Row> rows = Rows();
  std::map<std::string, int32_t> live;
  for (const auto& r : rows) live[r.first] = r.second.status;
  ASSERT_EQ(0, Refresh());
  std::map<std::string, Row> rescanned = Rows();
  for (const auto& r : rescanned) {
    EXPECT_EQ(r.second.status, live[r.first]) << r.first;
    EXPECT_EQ(r.second.usn, rows[r.first].usn) << r.first << " changed by the full scan";
  }
  for (const char* p : {"/a/old1", "/a/sub", "/a/sub/old2", "/c/old3", "/f2/in"}) {
    EXPECT_EQ(FILE_STATUS_REMOVED, rows[p].status) << p;
  }
  for (const char* p : {"/a/new1", "/a/same", "/c/new3", "/f/in", "/sub/deep/gone/old1"}) {
    EXPECT_EQ(FILE_STATUS_NORMAL, rows[p].status) << p;
  }
}

TEST_F(TreeScanTest, EventWalksNeverFollowALink) {
  // A folder outside the tree, and links to it made and renamed inside.
  ASSERT_EQ(0, mkdir((dir_ + "/outside").c_str(), 0700));
  ASSERT_EQ(0, mkdir((dir_ + "/outside/big").c_str(), 0700));
  ASSERT_EQ(0, mkdir((dir_ + "/outside/big/sub").c_str(), 0700));
  for (const char* n : {"/outside/big/secret", "/outside/big/sub/more"}) {
    FILE* f = fopen((dir_ + n).c_str(), "wbe");
    ASSERT_NE(nullptr, f);
    fclose(f);
  }
  ASSERT_EQ(0, mkdir((root_ + "/real").c_str(), 0700));
  ASSERT_EQ(0, symlink("../outside/big", (root_ + "/lnk").c_str()));
  ASSERT_EQ(0, rename((root_ + "/lnk").c_str(), (root_ + "/lnk2").c_str()));
  // A folder of the tree replaced by a link after its events were read.
  ASSERT_EQ(0, symlink("../outside", (root_ + "/real/gone").c_str()));

  MsgMonitorReportEventRequest req;
  req.set_tree_root(root_);
  struct {
    const char* path;
    MsgReportEventType type;
  } events[] = {
      {"/lnk", ET_MOVE_FROM},          {"/lnk2", ET_MOVE_TO},
      {"/lnk2/sub", ET_CREATE},        {"/lnk2/secret", ET_MODIFY},
      {"/real/gone/big", ET_MOVE_TO},  {"/real/gone/big/sub", ET_CREATE},
      {"/real", ET_CREATE},
  };
  for (const auto& ev : events) {
    MsgReportEvent* e = req.add_events();
    e->set_path(root_ + ev.path);
    e->set_type(ev.type);
  }
  FsEventTask task(kUuid, 1, SCAN_NORMAL, req, IgnoreEntry);
  ASSERT_EQ(0, task.Run());
  std::map<std::string, Row> rows = Rows();
  ASSERT_EQ(1u, rows.size()) << rows.rbegin()->first;
  EXPECT_EQ(FILE_TYPE_DIRECTORY, rows["/real"].type);
}

// A folder or a file the user replaced by a link is gone from the tree for
// an event scan as for a full walk (which takes no link), also when only
// the link's own event or one below it arrives; nothing is read through it.
TEST_F(TreeScanTest, AnEntryReplacedByALinkIsGoneAsAWalkWouldFindIt) {
  ASSERT_EQ(0, mkdir((dir_ + "/outside").c_str(), 0700));
  ASSERT_EQ(0, mkdir((root_ + "/box").c_str(), 0700));
  ASSERT_EQ(0, mkdir((root_ + "/box/deep").c_str(), 0700));
  ASSERT_EQ(0, mkdir((root_ + "/kept").c_str(), 0700));
  Write("/box/a", "a");
  Write("/box/deep/b", "b");
  Write("/kept/f", "f");
  Write("/file", "file");
  ASSERT_EQ(0, Refresh());
  ASSERT_EQ(0, system(("rm -rf '" + root_ + "/box'").c_str()));
  ASSERT_EQ(0, symlink("../outside", (root_ + "/box").c_str()));
  ASSERT_EQ(0, unlink((root_ + "/file").c_str()));
  ASSERT_EQ(0, symlink("../outside", (root_ + "/file").c_str()));

  for (const char* path : {"/box", "/box/deep/b", "/file"}) {
    ASSERT_EQ(0, Event(path, ET_CREATE)) << path;
  }
  std::map<std::string, Row> rows = Rows();
  for (const char* p : {"/box", "/box/a", "/box/deep", "/box/deep/b", "/file"}) {
    EXPECT_EQ(FILE_STATUS_REMOVED, rows[p].status) << p;
  }
  for (const char* p : {"/kept", "/kept/f"}) EXPECT_EQ(FILE_STATUS_NORMAL, rows[p].status) << p;
}

TEST_F(TreeScanTest, NestedFolderDeleteRemovesEveryRowOnceAndSucceeds) {
  ASSERT_EQ(0, mkdir((root_ + "/a").c_str(), 0700));
  ASSERT_EQ(0, mkdir((root_ + "/a/b").c_str(), 0700));
  ASSERT_EQ(0, mkdir((root_ + "/a/b/c").c_str(), 0700));
  Write("/a/f1", "1");
  Write("/a/b/f2", "2");
  Write("/a/b/c/f3", "3");
  Write("/keep", "k");
  ASSERT_EQ(0, Refresh());
  ASSERT_EQ(0, system(("rm -rf '" + root_ + "/a'").c_str()));

  // The watcher reports the deepest entries first, each folder on its own.
  MsgMonitorReportEventRequest req;
  req.set_tree_root(root_);
  for (const char* p : {"/a/b/c/f3", "/a/b/c", "/a/b/f2", "/a/b", "/a/f1", "/a"}) {
    MsgReportEvent* e = req.add_events();
    e->set_path(root_ + p);
    e->set_type(ET_DELETE);
  }
  FsEventTask task(kUuid, 1, SCAN_NORMAL, req, IgnoreEntry);
  EXPECT_EQ(0, task.Run());
  std::map<std::string, Row> rows = Rows();
  for (const char* p : {"/a", "/a/f1", "/a/b", "/a/b/f2", "/a/b/c", "/a/b/c/f3"}) {
    EXPECT_EQ(FILE_STATUS_REMOVED, rows[p].status) << p;
    EXPECT_EQ(2, rows[p].local_vclock) << p;  // one removal each, not one per event
  }
  EXPECT_EQ(FILE_STATUS_NORMAL, rows["/keep"].status);
}

TEST_F(TreeScanTest, EventPathsOutsideTheRootAreDropped) {
  // A sibling whose name starts with the root's, and a way out through "..".
  for (const char* d : {"/tree2", "/out"}) {
    ASSERT_EQ(0, mkdir((dir_ + d).c_str(), 0700));
    FILE* f = fopen((dir_ + d + "/x").c_str(), "we");
    ASSERT_NE(nullptr, f);
    fclose(f);
  }
  Write("/kept", "k");
  ASSERT_EQ(0, Refresh());
  MsgMonitorReportEventRequest req;
  req.set_tree_root(root_);
  for (const std::string& p : {dir_ + "/tree2", root_ + "/../out", root_ + "/../out/x",
                               root_ + "//kept", dir_ + "/tree2/x"}) {
    for (MsgReportEventType type : {ET_MOVE_TO, ET_CREATE, ET_MODIFY, ET_DELETE}) {
      MsgReportEvent* e = req.add_events();
      e->set_path(p);
      e->set_type(type);
    }
  }
  FsEventTask task(kUuid, 1, SCAN_NORMAL, req, IgnoreEntry);
  ASSERT_EQ(0, task.Run());
  std::map<std::string, Row> rows = Rows();
  ASSERT_EQ(1u, rows.size());
  EXPECT_EQ(FILE_STATUS_NORMAL, rows["/kept"].status);
}

// A file given new bytes of the same length with its old modification time
// put back (cp -p, touch -r, a restore) is read again, whether it was
// rewritten in place or replaced, and whether a refresh or the monitor finds
// it: the new bytes are indexed as a local change.
TEST_F(TreeScanTest, SameSizeRewriteWithItsTimePutBackIsReadAgain) {
  struct Case {
    const char* how;
    bool replace;   // a new file renamed over the old one, else in place
    bool by_event;  // reported by the monitor, else found by a refresh
  } cases[] = {
      {"rewritten in place, refresh", false, false},
      {"rewritten in place, monitor", false, true},
      {"replaced by a copy, refresh", true, false},
      {"replaced by a copy, monitor", true, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string rel = "/f" + std::to_string(n++) + ".txt";
    const std::string path = root_ + rel;
    Write(rel, "before");
    ASSERT_EQ(0, Refresh());
    const Row old_row = Rows()[rel];
    struct stat before;
    ASSERT_EQ(0, stat(path.c_str(), &before));
    // The new bytes, written until the change time moves on (it has the
    // clock tick of the file system), then the old time put back.
    struct stat after;
    do {
      if (c.replace) {
        const std::string copy = dir_ + "/copy";
        FILE* f = fopen(copy.c_str(), "wbe");
        ASSERT_NE(nullptr, f);
        fputs("after!", f);
        fclose(f);
        ASSERT_EQ(0, rename(copy.c_str(), path.c_str()));
      } else {
        FILE* f = fopen(path.c_str(), "r+e");
        ASSERT_NE(nullptr, f);
        fputs("after!", f);
        fclose(f);
      }
      struct timespec times[2] = {before.st_atim, before.st_mtim};
      ASSERT_EQ(0, utimensat(AT_FDCWD, path.c_str(), times, 0));
      ASSERT_EQ(0, stat(path.c_str(), &after));
    } while (after.st_ino == before.st_ino && after.st_ctim.tv_sec == before.st_ctim.tv_sec &&
             after.st_ctim.tv_nsec == before.st_ctim.tv_nsec && usleep(1000) == 0);
    ASSERT_EQ(before.st_size, after.st_size) << c.how;
    ASSERT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec) << c.how;

    if (c.by_event) {
      MsgMonitorReportEventRequest req;
      req.set_tree_root(root_);
      MsgReportEvent* e = req.add_events();
      e->set_path(path);
      e->set_type(ET_MODIFY);
      FsEventTask task(kUuid, 1, SCAN_NORMAL, req, IgnoreEntry);
      ASSERT_EQ(0, task.Run()) << c.how;
    } else {
      ASSERT_EQ(0, Refresh()) << c.how;
    }
    const Row now = Rows()[rel];
    EXPECT_EQ(Hex("after!"), now.sha1) << c.how;
    EXPECT_EQ(old_row.local_vclock + 1, now.local_vclock) << c.how;
    EXPECT_GT(now.usn, old_row.usn) << c.how;
  }
}

// Same bytes under a new stamp (a hard link made and dropped changes the
// change time only), and rows kept before stamps were: the stamp is noted
// without a new change number or clock, so peers hear of nothing, and the
// next scan compares against it.
TEST_F(TreeScanTest, NewStampOverSameBytesIsNotedSilently) {
  Write("/linked.txt", "same");
  Write("/old.txt", "older row");
  AfterATick({"/linked.txt", "/old.txt"});
  ASSERT_EQ(0, Refresh());
  EXPECT_EQ(disk_stamp("/linked.txt"), stamp("/linked.txt"));
  const std::map<std::string, Row> first = Rows();

  const std::string hard = dir_ + "/hard";
  struct stat before, after;
  ASSERT_EQ(0, stat((root_ + "/linked.txt").c_str(), &before));
  do {
    ASSERT_EQ(0, link((root_ + "/linked.txt").c_str(), hard.c_str()));
    ASSERT_EQ(0, unlink(hard.c_str()));
    ASSERT_EQ(0, stat((root_ + "/linked.txt").c_str(), &after));
  } while (after.st_ctim.tv_sec == before.st_ctim.tv_sec &&
           after.st_ctim.tv_nsec == before.st_ctim.tv_nsec && usleep(1000) == 0);
  ContentValues none;
  none.PutInt64("change_time", 0);
  Selection old_row("path = ?");
  old_row.BindString("/old.txt");
  ASSERT_EQ(1, GetContentResolver()->UpdateBySelection(TreeFileUri(kUuid), none, &old_row));

  AfterATick({"/linked.txt"});
  ASSERT_EQ(0, Refresh());
  std::map<std::string, Row> now = Rows();
  for (const char* p : {"/linked.txt", "/old.txt"}) {
    EXPECT_EQ(first.at(p).usn, now[p].usn) << p;
    EXPECT_EQ(first.at(p).local_vclock, now[p].local_vclock) << p;
    EXPECT_EQ(disk_stamp(p), stamp(p)) << p;
  }
}

// An edit through one name of a hard-linked file changes every name of it
// on disk, while the watcher reports only the name written through. The
// other names in the tree are read again with it, each once however many of
// them the report names; a file that merely shares no inode is left alone.
TEST_F(TreeScanTest, AnEditThroughOneNameOfAHardLinkedFileReachesItsOtherNames) {
  const struct Case {
    const char* how;
    std::vector<const char*> events;
  } cases[] = {
      {"the monitor names one of them", {"/a.txt"}},
      {"the monitor names two of them", {"/sub/b.txt", "/a.txt"}},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string dir = "/t" + std::to_string(n++);
    ASSERT_EQ(0, mkdir((root_ + dir).c_str(), 0700));
    ASSERT_EQ(0, mkdir((root_ + dir + "/sub").c_str(), 0700));
    Write(dir + "/a.txt", "linked, before");
    Write(dir + "/other.txt", "not linked");
    ASSERT_EQ(0, link((root_ + dir + "/a.txt").c_str(), (root_ + dir + "/sub/b.txt").c_str()));
    ASSERT_EQ(0, link((root_ + dir + "/a.txt").c_str(), (root_ + dir + "/sub/c.txt").c_str()));
    ASSERT_EQ(0, Refresh());
    const std::map<std::string, Row> before = Rows();

    // Rewritten in place through a.txt (the same length): every name shows
    // the new bytes.
    FILE* f = fopen((root_ + dir + "/a.txt").c_str(), "r+e");
    ASSERT_NE(nullptr, f);
    fputs("LINKED, BEFORE", f);
    fclose(f);
    AfterATick({(dir + "/a.txt").c_str()});

    MsgMonitorReportEventRequest req;
    req.set_tree_root(root_);
    for (const char* rel : c.events) {
      MsgReportEvent* e = req.add_events();
      e->set_path(root_ + dir + rel);
      e->set_type(ET_MODIFY);
    }
    FsEventTask task(kUuid, 1, SCAN_NORMAL, req, IgnoreEntry);
    EXPECT_EQ(0, task.Run()) << c.how;

    std::map<std::string, Row> now = Rows();
    for (const char* rel : {"/a.txt", "/sub/b.txt", "/sub/c.txt"}) {
      const std::string p = dir + rel;
      EXPECT_EQ(Hex("LINKED, BEFORE"), now[p].sha1) << c.how << " " << p;
      EXPECT_GT(now[p].local_vclock, before.at(p).local_vclock) << c.how << " " << p;
      EXPECT_GT(now[p].usn, before.at(p).usn) << c.how << " " << p;
      EXPECT_EQ(disk_stamp(p), stamp(p)) << c.how << " " << p;
    }
    EXPECT_EQ(before.at(dir + "/other.txt").usn, now[dir + "/other.txt"].usn) << c.how;
  }
}

// A peer's clock for a path may hold this tree's counter from another
// path's history: a version that was edited here under one name and that
// the peer moved to another name when it followed a folder rename. A change
// made here afterwards at that other name (an edit, a new file, a removal)
// must never look older than the peer's version, or the peer's older bytes
// replace it.
TEST_F(TreeScanTest, AChangeHereStandsAboveThisTreesCountersFromOtherPaths) {
  Write("/moved.txt", "v1");
  Write("/edited.txt", "old");
  Write("/removed.txt", "old");
  ASSERT_EQ(0, Refresh());
  for (const char* v : {"v2", "v3", "v4"}) {
    Write("/moved.txt", v);
    ASSERT_EQ(0, Refresh());
  }
  ASSERT_EQ(4, Rows()["/moved.txt"].local_vclock);

  Write("/edited.txt", "old, and now appended to");
  Write("/created.txt", "new here");
  ASSERT_EQ(0, unlink((root_ + "/removed.txt").c_str()));
  ASSERT_EQ(0, Refresh());

  auto row = [&](const std::string& path) {
    Selection sel("path = ?");
    sel.BindString(path);
    auto c = GetContentResolver()->QueryBySelection(TreeFileUri(kUuid), kFileColumns,
                                                    kFileColumnCountWithVClock, &sel, nullptr);
    FileStat f;
    EXPECT_TRUE(c->MoveToNext()) << path;
    f.FromCursorWithVClock(c.get());
    return f;
  };
  for (const char* path : {"/edited.txt", "/created.txt", "/removed.txt"}) {
    SCOPED_TRACE(path);
    // The peer's version there: the old bytes under the clock of
    // /moved.txt, merged with its own change.
    FileStat peer;
    peer.path = path;
    peer.type = FILE_TYPE_REGULAR;
    peer.status = FILE_STATUS_NORMAL;
    peer.sha1 = Hex("old");
    peer.vclock.Set(0, 4);
    peer.vclock.Set(1, 1);
    const FileStat here = row(path);
    EXPECT_GT(here.vclock.Get(0), 4);
    EXPECT_NE(VCLOCK_OLDER, CompareVersions(here, peer));
  }
}

// A file the sync placed gets a row that describes it as a scan would (its
// change stamp included): the watcher's scan finds nothing to write. An
// edit that lands right after it, with the same length and time so that
// only the stamp tells, is still seen.
TEST_F(TreeScanTest, AFileTheSyncPlacedIsLeftAloneButAnEditRightAfterIsSeen) {
  const int64_t kMtime = 1600000000000;
  ASSERT_EQ(0, mkdir((root_ + "/.yttm1").c_str(), 0700));
  Write("/.yttm1/placed.txt", "from the peer");
  FileStat source;
  source.type = FILE_TYPE_REGULAR;
  source.status = FILE_STATUS_NORMAL;
  source.path = "/placed.txt";
  source.mtime = kMtime;
  source.length = 13;
  source.sha1 = Hex("from the peer");
  source.unix_attr = source.attr = 0644;
  source.local_vclock = 1;
  std::unique_ptr<SyncFile> op(NewSyncFile(65, nullptr, &source));
  ASSERT_TRUE(op);
  op->SetSource(&source);
  op->SetTreeRoot(root_);
  op->SetTreeUri(TreeFileUri(kUuid));
  OperationList list;
  op->AppendOperation(&list, (root_ + "/.yttm1").c_str());
  ASSERT_EQ(1, GetContentResolver()->ApplyBatch(TreeProviderAuthority(kUuid), &list));
  list.Clear();

  const Row placed = Rows()["/placed.txt"];
  AfterATick({"/placed.txt"});
  ASSERT_EQ(0, Refresh());
  Row now = Rows()["/placed.txt"];
  EXPECT_EQ(placed.usn, now.usn);
  EXPECT_EQ(placed.sha1, now.sha1);
  EXPECT_EQ(disk_stamp("/placed.txt"), stamp("/placed.txt"));

  // The user's edit: other bytes, the same length and time.
  const std::pair<int64_t, int64_t> before = disk_stamp("/placed.txt");
  do {
    Write("/placed.txt", "FROM THE PEER");
    ASSERT_EQ(0, OsSetMtime(root_ + "/placed.txt", kMtime));
  } while (disk_stamp("/placed.txt") == before && usleep(1000) == 0);
  ASSERT_EQ(0, Refresh());
  now = Rows()["/placed.txt"];
  EXPECT_EQ(Hex("FROM THE PEER"), now.sha1);
  EXPECT_GT(now.usn, placed.usn);
}

// Another program's rewrite of a file, with its time put back (as a copy
// that keeps times does). False when the file could not be opened.
bool RewriteWithItsTimePutBack(const std::string& path, const std::string& bytes) {
  FILE* f = fopen(path.c_str(), "wbe");
  if (f == nullptr) return false;
  fwrite(bytes.data(), 1, bytes.size(), f);
  fclose(f);
  OsSetMtime(path, 1600000000000);
  return true;
}

// What a change made by someone else right as a placement ends does.
std::string g_edited_path;
void EditRightAfterTheMove() { RewriteWithItsTimePutBack(g_edited_path, "FROM THE PEER"); }

// A file the sync placed and the user rewrote in the same instant, with
// bytes of the same length and its time put back (as a copy that keeps
// times does): the stamp read after the move may be the edit's, so it does
// not vouch for the bytes received. The watcher's event reads the file, and
// the edit is the tree's. Without an edit the event changes nothing, and
// the row then holds the file's stamp.
TEST_F(TreeScanTest, AnEditInTheInstantAFileIsPlacedIsNotTakenForThePlacedFile) {
  const int64_t kMtime = 1600000000000;
  PlacedFiles::Get()->Clear();
  const struct {
    const char* path;
    bool edited;
  } cases[] = {{"/edited.txt", true}, {"/left.txt", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const std::string tmp = std::string("/.yttm-") + (c.path + 1);
    ASSERT_EQ(0, mkdir((root_ + tmp).c_str(), 0700));
    Write(tmp + c.path, "from the peer");
    FileStat source;
    source.type = FILE_TYPE_REGULAR;
    source.status = FILE_STATUS_NORMAL;
    source.path = c.path;
    source.mtime = kMtime;
    source.length = 13;
    source.sha1 = Hex("from the peer");
    source.unix_attr = source.attr = 0644;
    source.local_vclock = 1;
    std::unique_ptr<SyncFile> op(NewSyncFile(65, nullptr, &source));
    ASSERT_TRUE(op);
    op->SetSource(&source);
    op->SetTreeRoot(root_);
    op->SetTreeUri(TreeFileUri(kUuid));
    OperationList list;
    op->AppendOperation(&list, (root_ + tmp).c_str());
    g_edited_path = root_ + c.path;
    if (c.edited) internal::SetAfterMoveForTest(EditRightAfterTheMove);
    const int applied = GetContentResolver()->ApplyBatch(TreeProviderAuthority(kUuid), &list);
    internal::SetAfterMoveForTest(nullptr);
    ASSERT_EQ(1, applied);
    op->NotePlacedWritten();
    list.Clear();
    const Row placed = Rows()[c.path];
    ASSERT_EQ(Hex("from the peer"), placed.sha1);

    AfterATick({c.path});
    ASSERT_EQ(0, Event(c.path, ET_MOVE_TO));
    const Row now = Rows()[c.path];
    if (c.edited) {
      EXPECT_EQ(Hex("FROM THE PEER"), now.sha1);
      EXPECT_GT(now.usn, placed.usn);
    } else {
      EXPECT_EQ(placed.sha1, now.sha1);
      EXPECT_EQ(placed.usn, now.usn);
      EXPECT_EQ(placed.local_vclock, now.local_vclock);
      EXPECT_EQ(disk_stamp(c.path), stamp(c.path));
    }
  }
  PlacedFiles::Get()->Clear();
}

// A kernel whose change times move with its coarse clock leaves a rewrite
// made right after a scan's read, in the tick of the stamp the scan found,
// that same stamp; a newer one gives a change after a stat a stamp of its
// own. The scan's record of the file is given the stamp the rewrite left,
// as the first kind shows it.
std::string g_rewritten_path;
FileStat* g_scanned = nullptr;
void RewriteRightAfterTheRead() {
  OsFileStat st;
  if (RewriteWithItsTimePutBack(g_rewritten_path, "REWRITTEN") && g_scanned != nullptr &&
      OsStat(g_rewritten_path, &st) == 0) {
    g_scanned->change_time = st.change_ns;
  }
}

void TreeScanTest::RewriteInTheTickOfTheRead() {
  const int64_t kMtime = 1600000000000;
  for (const bool held : {false, true}) {
    SCOPED_TRACE(held ? "held by the row" : "new");
    const std::string rel = held ? "/held.txt" : "/new.txt";
    FileStat row;
    if (held) {
      Write(rel, "old bytes");
      ASSERT_EQ(0, Refresh());
      Selection sel("path = ?");
      sel.BindString(rel);
      auto c = GetContentResolver()->QueryBySelection(TreeFileUri(kUuid), kFileScanColumns,
                                                      kFileScanColumnCount, &sel, nullptr);
      ASSERT_TRUE(c->MoveToNext());
      row.FromCursorForScan(c.get());
    }
    // The scan finds the file as an edit just left it, and reads it at once.
    Write(rel, "as edited");
    ASSERT_EQ(0, OsSetMtime(root_ + rel, kMtime));
    OsFileStat st;
    ASSERT_EQ(0, OsStat(root_ + rel, &st));
    FileStat disk;
    disk.FromOsStat(st, root_);
    g_rewritten_path = root_ + rel;
    g_scanned = &disk;
    SetScanHashedHookForTest(RewriteRightAfterTheRead);
    {
      ReadFsTask scan(kUuid, root_, SCAN_NORMAL);
      if (held) {
        scan.UpdateFile(disk, row);
      } else {
        scan.InsertFile(disk);
      }
      scan.ApplyBatch();
      EXPECT_EQ(0, scan.error());
    }
    SetScanHashedHookForTest(nullptr);
    g_scanned = nullptr;

    // The rewrite's own event, read as the watcher reads it, finds it.
    AfterATick({rel.c_str()});
    ASSERT_EQ(0, Event(rel.c_str(), ET_MODIFY));
    EXPECT_EQ(Hex("REWRITTEN"), Rows()[rel].sha1);
    EXPECT_EQ(disk_stamp(rel), stamp(rel));
  }
}

// Such a rewrite (same length, its time put back) leaves the stamp as it
// was: the row must not take that stamp for the bytes read, or the rewrite
// would never be read. The next read finds it, for a file new to the row
// as for one the row held.
TEST_F(TreeScanTest, ARewriteInTheTickOfTheReadIsReadNextTime) { RewriteInTheTickOfTheRead(); }

// The same where stamps are whole even seconds, as on a memory card: a
// second edit in the same two seconds leaves them as they were.
TEST_F(TreeScanTest, ARewriteInTheTwoSecondsOfACoarseStampIsReadNextTime) {
  ASSERT_EQ(0, mkdir((dir_ + "/backing").c_str(), 0700));
  test_fs::TestMount mount;
  const std::string why = mount.Mount(dir_ + "/backing", root_, {"--two-seconds"});
  if (!why.empty()) GTEST_SKIP() << why;
  RewriteInTheTickOfTheRead();
}

// What a pull placed is not taken for a change made here, in a folder
// walked because it was made as much as for an event of the file itself; a
// file edited since, or made by the user there, is read as one.
TEST_F(TreeScanTest, FilesAPullPlacedAreNotTakenForChangesButEditsSinceAre) {
  const int64_t kMtime = 1600000000000;
  PlacedFiles::Get()->Clear();
  ASSERT_EQ(0, mkdir((root_ + "/.yttm1").c_str(), 0700));
  ASSERT_EQ(0, mkdir((root_ + "/.yttm1/d").c_str(), 0700));
  ASSERT_EQ(0, mkdir((root_ + "/d").c_str(), 0700));
  std::vector<std::unique_ptr<FileStat>> sources;
  for (const std::string rel : {"/d/a.txt", "/d/b.txt"}) {
    Write("/.yttm1" + rel, "from the peer");
    std::unique_ptr<FileStat> source(new FileStat);
    source->type = FILE_TYPE_REGULAR;
    source->status = FILE_STATUS_NORMAL;
    source->path = rel;
    source->mtime = kMtime;
    source->length = 13;
    source->sha1 = Hex("from the peer");
    source->unix_attr = source->attr = 0644;
    source->local_vclock = 1;
    std::unique_ptr<SyncFile> op(NewSyncFile(65, nullptr, source.get()));
    ASSERT_TRUE(op);
    op->SetSource(source.get());
    op->SetTreeRoot(root_);
    op->SetTreeUri(TreeFileUri(kUuid));
    OperationList list;
    op->AppendOperation(&list, (root_ + "/.yttm1").c_str());
    ASSERT_EQ(1, GetContentResolver()->ApplyBatch(TreeProviderAuthority(kUuid), &list)) << rel;
    op->NotePlacedWritten();
    list.Clear();
    sources.push_back(std::move(source));
  }
  const std::map<std::string, Row> placed = Rows();
  ASSERT_EQ(2u, placed.size());

  // The user's edit of one (other bytes, the same length and time) and a
  // file of their own next to them.
  const std::pair<int64_t, int64_t> before = disk_stamp("/d/b.txt");
  do {
    Write("/d/b.txt", "FROM THE PEER");
    ASSERT_EQ(0, OsSetMtime(root_ + "/d/b.txt", kMtime));
  } while (disk_stamp("/d/b.txt") == before && usleep(1000) == 0);
  Write("/d/c.txt", "the user's");

  ASSERT_EQ(0, Event("/d", ET_CREATE));
  ASSERT_EQ(0, Event("/d/a.txt", ET_MOVE_TO));
  ASSERT_EQ(0, Event("/d/b.txt", ET_MOVE_TO));
  std::map<std::string, Row> now = Rows();
  EXPECT_EQ(placed.at("/d/a.txt").usn, now["/d/a.txt"].usn);
  EXPECT_EQ(FILE_STATUS_NORMAL, now["/d/a.txt"].status);
  EXPECT_EQ(Hex("FROM THE PEER"), now["/d/b.txt"].sha1);
  EXPECT_GT(now["/d/b.txt"].usn, placed.at("/d/b.txt").usn);
  EXPECT_EQ(Hex("the user's"), now["/d/c.txt"].sha1);
  EXPECT_EQ(FILE_TYPE_DIRECTORY, now["/d"].type);
  PlacedFiles::Get()->Clear();
}

// The sync moves received files into place and writes their rows while the
// watcher's scans read the same folders. A scan that read a path before the
// sync placed a file there, and its row after, must not take the difference
// for a change made here: a new clock for a file this device only received
// makes the next edit on the other device a conflict nobody made. A user's
// edit that lands at the same moment is still read.
TEST_F(TreeScanTest, WhatTheSyncPlacesWhileAScanReadsIsNeverTakenForALocalChange) {
  auto row_at = [&](const std::string& rel) {
    Selection sel("path = ?");
    sel.BindString(rel);
    auto c = GetContentResolver()->QueryBySelection(TreeFileUri(kUuid), kFileColumns,
                                                    kFileColumnCount, &sel, nullptr);
    FileStat f;
    if (c->MoveToNext()) f.FromCursor(c.get());
    return f;
  };
  int placed = 0;
  // What SyncGetHandler does for one received file: the data waits in an
  // in-flight folder, then the file moves into place and its row is written
  // in one batch.
  auto place = [&](const std::string& rel, const std::string& data, int64_t mtime) {
    const std::string tmp = "/.yttm" + std::to_string(++placed);
    ASSERT_EQ(0, mkdir((root_ + tmp).c_str(), 0700));
    Write(tmp + "/data", data);
    FileStat source;
    source.type = FILE_TYPE_REGULAR;
    source.status = FILE_STATUS_NORMAL;
    source.path = rel;
    source.mtime = mtime;
    source.length = static_cast<int64_t>(data.size());
    source.sha1 = Hex(data);
    source.unix_attr = source.attr = 0600;
    source.local_vclock = 1;
    FileStat target = row_at(rel);
    const bool replaces = target.id > 0;
    std::unique_ptr<SyncFile> op(NewSyncFile(replaces ? 85 : 65, nullptr, &source));
    ASSERT_TRUE(op);
    op->SetSource(&source);
    if (replaces) op->SetTarget(&target);
    op->SetTreeRoot(root_);
    op->SetTreeUri(TreeFileUri(kUuid));
    op->SetTmpPath(root_ + tmp + "/data");
    OperationList list;
    op->AppendOperation(&list, nullptr);
    ASSERT_EQ(1, GetContentResolver()->ApplyBatch(TreeProviderAuthority(kUuid), &list));
    list.Clear();
    ASSERT_EQ(0, rmdir((root_ + tmp).c_str()));
  };
  const int64_t kPeerTime = 1500000000000;
  enum Kind { kRefresh, kEvents };
  for (Kind kind : {kRefresh, kEvents}) {
    SCOPED_TRACE(kind == kRefresh ? "refresh" : "events");
    const std::string p = kind == kRefresh ? "/r" : "/e";
    for (const std::string& d : {p, p + "/d", p + "/d/p", p + "/d/q"}) {
      ASSERT_EQ(0, mkdir((root_ + d).c_str(), 0700));
    }
    Write(p + "/x.txt", "first version");
    Write(p + "/y.txt", "first version");
    Write(p + "/d/p/a.txt", "a");
    Write(p + "/d/q/b.txt", "b");
    ASSERT_EQ(0, Refresh());
    const int32_t x_counter = Rows()[p + "/x.txt"].local_vclock;

    // While the scan reads: x.txt and y.txt are replaced by the other
    // device's versions just after the walk read them, y.txt then edited
    // here; and once the walk left the first of p and q for the other, a
    // new file arrives in the one it left.
    std::string left;
    g_while_read = [&](const std::string& full) {
      const std::string rel = full.substr(root_.size());
      if (rel == p + "/x.txt" || rel == p + "/y.txt") {
        place(rel, "the other device's version", kPeerTime);
      }
      if (rel == p + "/y.txt") Write(rel, "edited here as it came");
      if (rel == p + "/d/p" || rel == p + "/d/q") {
        if (left.empty()) {
          left = rel;
        } else {
          place(left + "/new.txt", "new from the other device", kPeerTime);
        }
      }
    };
    if (kind == kRefresh) {
      RefreshTask task(kUuid, root_, 1, SCAN_NORMAL, IgnoreEntryAndStep);
      EXPECT_EQ(0, task.Run());
    } else {
      // The watcher's report: the two files written, the folder made anew
      // (read in full).
      MsgMonitorReportEventRequest req;
      req.set_tree_root(root_);
      for (const std::string& rel : {p + "/x.txt", p + "/y.txt"}) {
        MsgReportEvent* e = req.add_events();
        e->set_path(root_ + rel);
        e->set_type(ET_MODIFY);
      }
      MsgReportEvent* e = req.add_events();
      e->set_path(root_ + p + "/d");
      e->set_type(ET_CREATE);
      FsEventTask task(kUuid, 1, SCAN_NORMAL, req, IgnoreEntryAndStep);
      EXPECT_EQ(0, task.Run());
    }
    g_while_read = nullptr;
    ASSERT_FALSE(left.empty());

    // The rows are the sync's, as it wrote them: no new clock, no removal.
    const FileStat x = row_at(p + "/x.txt");
    EXPECT_EQ(Hex("the other device's version"), x.sha1);
    EXPECT_EQ(kPeerTime, x.mtime);
    const FileStat fresh = row_at(left + "/new.txt");
    EXPECT_EQ(FILE_STATUS_NORMAL, fresh.status);
    EXPECT_EQ(Hex("new from the other device"), fresh.sha1);
    std::map<std::string, Row> after_race = Rows();
    // Rows the sync wrote carry the clock it merged (the peer's 1 with the
    // row's own); a scan's own change would have counted one more.
    EXPECT_EQ(std::max(1, x_counter), after_race[p + "/x.txt"].local_vclock);
    EXPECT_EQ(1, after_race[left + "/new.txt"].local_vclock);

    // The user's edit of y.txt reaches the rows when the watcher reports it.
    MsgMonitorReportEventRequest req;
    req.set_tree_root(root_);
    MsgReportEvent* e = req.add_events();
    e->set_path(root_ + p + "/y.txt");
    e->set_type(ET_MODIFY);
    FsEventTask task(kUuid, 1, SCAN_NORMAL, req, IgnoreEntry);
    EXPECT_EQ(0, task.Run());
    Row y = Rows()[p + "/y.txt"];
    EXPECT_EQ(Hex("edited here as it came"), y.sha1);
    EXPECT_GT(y.local_vclock, 1);

    // Read again, the tree as the sync left it holds nothing to change.
    ASSERT_EQ(0, Refresh());
    std::map<std::string, Row> again = Rows();
    for (const std::string& rel : {p + "/x.txt", left + "/new.txt", p + "/y.txt"}) {
      EXPECT_EQ(rel == p + "/y.txt" ? y.usn : after_race[rel].usn, again[rel].usn) << rel;
    }
  }
}

}  // namespace
}  // namespace yt
