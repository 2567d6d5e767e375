/*
 * Checks that a file record survives the way from disk to a store row, to a message and back, that
 * clocks are rebuilt and re-indexed correctly, that stored paths compare by byte, and that the
 * tree walk visits in a fixed order. FileStatTest supplies a tree with its database plus Store and
 * Load, which write and read rows the way the conversions expect. Expected attribute values assume
 * a platform whose attr follows unix_attr.
 */
#include "kernel/values/file_stat.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <memory>
#include <utility>
#include <vector>

#include "kernel/proto/kernel.pb.h"
#include "kernel/runtime/os_file.h"
#include "kernel/values/test_store.h"

namespace yt {
namespace {

using sync_test::StoreTest;

const char kTree[] = "5d0c3f2a-1b2c-4d3e-8f40-112233445566";

// Fixture with one local tree and its database; Store turns a record into a row and Load reads the
// row back through the code under test.
class FileStatTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    AddTreeRow(kTree, 1, 0);
    AddTreeDatabase(kTree);
  }

  // Stores a record as the writers of the engine do: clock counter 0 in
  // local_vclock, the rest in remote_vclock only when there is a rest.
  void Store(const FileStat& f) {
    ContentValues v;
    v.PutInt("type", f.type);
    v.PutInt("status", f.status);
    v.PutInt64("mtime", f.mtime);
    v.PutInt64("length", f.length);
    v.PutInt64("usn", f.usn);
    v.PutStdString("sha1", f.sha1, true);
    v.PutInt("unix_attr", f.unix_attr);
    v.PutInt("android_attr", f.android_attr);
    v.PutInt("win_attr", f.win_attr);
    // A record without a clock stores its own local_vclock; with clock [4, 2, 9] the column gets 4
    // and the blob holds 2 and 9.
    v.PutInt("local_vclock", f.vclock.empty() ? f.local_vclock : f.vclock.Get(0));
    if (f.vclock.count() > 1) {
      v.PutBlob("remote_vclock", f.vclock.RemoteData(), static_cast<int32_t>(f.vclock.RemoteSize()),
                true);
    }
    v.PutStdString("path", f.path, true);
    if (!f.alias.empty()) v.PutStdString("alias", f.alias, true);
    ASSERT_GE(GetContentResolver()->Insert(TreeFileUri(kTree), v, 0), 0);
  }

  // The stored row of path, read with the 14-column projection.
  FileStat Load(const std::string& path, bool with_clock = true) {
    Selection sel("%s = ?", "path");
    sel.BindString(path);
    // One array serves both reads: a count of 13 stops before remote_vclock, so that row may only
    // go to FromCursor.
    std::unique_ptr<ICursor2> c = GetContentResolver()->QueryBySelection(
        TreeFileUri(kTree), kFileColumns,
        with_clock ? kFileColumnCountWithVClock : kFileColumnCount, &sel, nullptr);
    FileStat f;
    EXPECT_TRUE(c->MoveToNext()) << path;
    if (with_clock) {
      f.FromCursorWithVClock(c.get());
    } else {
      f.FromCursor(c.get());
    }
    return f;
  }

  // No trailing slash, so that the paths cut from it keep their leading one.
  std::string Root() const { return dir_ + "/root"; }
};

// Compares what has to survive both a row and a message. The id belongs to one database, and
// local_vclock is checked by the callers, because the record made from a stat still holds 1 there
// while its clock begins with 4.
void ExpectSameRecord(const FileStat& a, const FileStat& b) {
  EXPECT_EQ(a.type, b.type);
  EXPECT_EQ(a.status, b.status);
  EXPECT_EQ(a.mtime, b.mtime);
  EXPECT_EQ(a.length, b.length);
  EXPECT_EQ(a.usn, b.usn);
  EXPECT_EQ(a.sha1, b.sha1);
  EXPECT_EQ(a.attr, b.attr);
  EXPECT_EQ(a.unix_attr, b.unix_attr);
  EXPECT_EQ(a.android_attr, b.android_attr);
  EXPECT_EQ(a.win_attr, b.win_attr);
  EXPECT_EQ(a.vclock, b.vclock);
  EXPECT_EQ(a.path, b.path);
}

TEST_F(FileStatTest, StatRowMessageRoundTrip) {
  ASSERT_EQ(0, mkdir(Root().c_str(), 0700));
  ASSERT_EQ(0, mkdir((Root() + "/docs").c_str(), 0750));
  std::string file = Root() + "/docs/a.txt";
  FILE* fp = fopen(file.c_str(), "we");
  ASSERT_NE(nullptr, fp);
  fputs("hello", fp);
  fclose(fp);
  // Set explicitly, because the mode fopen gives depends on the umask.
  ASSERT_EQ(0, chmod(file.c_str(), 0640));

  struct Case {
    std::string full;
    int32_t type, mode, android, win;
  } cases[] = {
      {file, FILE_TYPE_REGULAR, 0640, 0644, 0},
      {Root() + "/docs", FILE_TYPE_DIRECTORY, 0750, 0775, 16},
  };
  int64_t usn = 100;
  for (const Case& c : cases) {
    OsFileStat st;
    ASSERT_EQ(0, OsStat(c.full, &st));
    FileStat from_disk;
    from_disk.FromOsStat(st, Root());
    EXPECT_EQ(c.full.substr(Root().size()), from_disk.path);
    EXPECT_EQ(c.type, from_disk.type);
    EXPECT_EQ(FILE_STATUS_NORMAL, from_disk.status);
    EXPECT_EQ(-1, from_disk.id);
    EXPECT_EQ(-1, from_disk.usn);
    EXPECT_TRUE(from_disk.sha1.empty());
    EXPECT_TRUE(from_disk.vclock.empty());
    EXPECT_EQ(1, from_disk.local_vclock);
    // The local word is the POSIX mode; the other platforms' words keep
    // their defaults.
    EXPECT_EQ(c.mode, from_disk.unix_attr);
    EXPECT_EQ(c.mode, from_disk.attr);
    EXPECT_EQ(c.android, from_disk.android_attr);
    EXPECT_EQ(c.win, from_disk.win_attr);
    EXPECT_EQ(st.mtime, from_disk.mtime);
    // The text written above has five bytes; a folder must report 0 whatever the file system says.
    EXPECT_EQ(c.type == FILE_TYPE_REGULAR ? 5 : 0, from_disk.length);

    // Into a row and back, with a clock of three counters.
    FileStat row = from_disk;
    row.usn = ++usn;
    row.sha1 = c.type == FILE_TYPE_REGULAR ? "aaf4c61ddcc5e8a2dabede0f3b482cd9aea9434d" : "";
    // The blob is a sequence of little-endian 32-bit counters, here 2 and 9, so the clock reads
    // [4, 2, 9].
    row.vclock = VClock(4, "\x02\x00\x00\x00\x09\x00\x00\x00", 8);
    Store(row);
    FileStat loaded = Load(row.path);
    EXPECT_GT(loaded.id, 0);
    ExpectSameRecord(row, loaded);
    EXPECT_EQ(4, loaded.local_vclock);
    EXPECT_TRUE(loaded.alias.empty());  // NULL alias column

    // Onto the wire and back with the identity map.
    MsgStat msg;
    loaded.ToMsgStat(&msg);
    MsgStat parsed;
    ASSERT_TRUE(parsed.ParseFromString(msg.SerializeAsString()));
    FileStat received;
    received.FromMsgStat(parsed, {0, 1, 2}, 3);
    EXPECT_EQ(-1, received.id);
    EXPECT_EQ(4, received.local_vclock);
    ExpectSameRecord(loaded, received);
  }
}

TEST_F(FileStatTest, ClocksFromRows) {
  FileStat single;
  single.path = "/single";
  single.local_vclock = 5;
  single.usn = 1;
  Store(single);  // no clock: only local_vclock, remote_vclock stays NULL
  FileStat a = Load("/single");
  EXPECT_EQ(std::vector<int32_t>{5}, a.vclock.counters());
  FileStat no_clock = Load("/single", /*with_clock=*/false);
  EXPECT_TRUE(no_clock.vclock.empty());
  EXPECT_EQ(5, no_clock.local_vclock);

  FileStat copy;
  copy.path = "/copy";
  copy.usn = 2;
  copy.vclock = VClock(7, "\x08\x00\x00\x00\x09\x00\x00\x00", 8);  // [7, 8, 9]
  Store(copy);
  Selection sel("%s = ?", "path");
  sel.BindString("/copy");
  std::unique_ptr<ICursor2> c = GetContentResolver()->QueryBySelection(
      TreeFileUri(kTree), kFileColumns, kFileColumnCountWithVClock, &sel, nullptr);
  ASSERT_TRUE(c->MoveToNext());
  FileStat mapped;
  // Map entry i is the new place of counter i: 7 goes to 2, 8 to 0, 9 to 1, and place 3, which
  // nothing maps to, is 0.
  mapped.FromCursorMapped(c.get(), {2, 0, 1}, 4);
  EXPECT_EQ((std::vector<int32_t>{8, 9, 7, 0}), mapped.vclock.counters());
}

TEST(FileStatMsgTest, PeerRecords) {
  MsgStat m;
  m.set_path("/d");
  m.set_type(FT_DIR);
  m.set_status(FS_REMOVE);
  m.set_mtime(1);
  m.set_length(0);
  m.set_usn(9);
  m.set_sha1("");
  m.set_win_attr(16);
  m.set_unix_attr(0755);
  m.set_android_attr(0700);
  for (int32_t v : {3, 4, 5, 6}) m.add_vclock(v);
  FileStat f;
  // Two uuids came with the record: counters past them are never read.
  f.FromMsgStat(m, {1, 0}, 3);
  EXPECT_EQ(FILE_TYPE_DIRECTORY, f.type);
  EXPECT_EQ(FILE_STATUS_REMOVED, f.status);
  // 3 goes to place 1 and 4 to place 0; 5 and 6 have no map entry and are dropped, and the third
  // place stays 0.
  EXPECT_EQ((std::vector<int32_t>{4, 3, 0}), f.vclock.counters());
  EXPECT_EQ(4, f.local_vclock);
  EXPECT_EQ(0755, f.attr);
  EXPECT_EQ(0700, f.android_attr);
  EXPECT_EQ(16, f.win_attr);

  MsgStat back;
  f.ToMsgStat(&back);
  EXPECT_EQ(FT_DIR, back.type());
  EXPECT_EQ(FS_REMOVE, back.status());
  EXPECT_EQ(3, back.vclock_size());
}

TEST_F(FileStatTest, PathsAreCaseSensitiveAndByteOrdered) {
  const char* paths[] = {"/docs/a", "/Docs/a", "/b", "/a", "/\xc3\xa9", "/B"};
  int64_t usn = 0;
  for (const char* p : paths) {
    FileStat f;
    f.path = p;
    f.usn = ++usn;
    Store(f);
  }
  // The two spellings are separate rows; the usn given at insertion tells which one came back.
  EXPECT_EQ(1, Load("/docs/a").usn);
  EXPECT_EQ(2, Load("/Docs/a").usn);
  const char* const cols[] = {"path"};
  std::unique_ptr<ICursor2> c =
      GetContentResolver()->QueryBySelection(TreeFileUri(kTree), cols, 1, nullptr, "path");
  std::vector<std::string> order;
  while (c->MoveToNext()) order.push_back(c->GetString(0));
  // Upper case sorts before lower case, and the byte 0xc3 comes last, so bytes must be compared as
  // unsigned values.
  EXPECT_EQ((std::vector<std::string>{"/B", "/Docs/a", "/a", "/b", "/docs/a", "/\xc3\xa9"}), order);
}

// Puts both callbacks into one list, so a test checks their order against each other as well as
// their arguments.
class RecordingVisitor : public ITreeTraverseVisitor {
 public:
  void VisitTreePair(int32_t local, int32_t other) override { calls.emplace_back(local, other); }
  void VisitLocalTree(int32_t id) override { calls.emplace_back(id, -1); }
  std::vector<std::pair<int32_t, int32_t>> calls;  // (id, -1) for a local tree
};

// Plain store without the tree row FileStatTest adds: that local tree of sync 1 would show up in
// the walk.
class TraverseTest : public StoreTest {};

TEST_F(TraverseTest, VisitsLocalTreesAndPairsPerSync) {
  // Sync 1: one local tree and two remote trees.
  int32_t a = AddTreeRow("00000000-0000-4000-8000-00000000000a", 1, 0);
  int32_t b = AddTreeRow("00000000-0000-4000-8000-00000000000b", 1, 3);
  // Sync 2: remote trees only.
  AddTreeRow("00000000-0000-4000-8000-00000000000c", 2, 3);
  AddTreeRow("00000000-0000-4000-8000-00000000000d", 2, 4);
  // Added after the rows of sync 2 but part of sync 1, so the walk has to sort by sync and not
  // rely on insertion order.
  int32_t e = AddTreeRow("00000000-0000-4000-8000-00000000000e", 1, 4);
  // Sync 3: two local trees, one disabled and one removed tree.
  int32_t f = AddTreeRow("00000000-0000-4000-8000-00000000000f", 3, 0);
  int32_t g = AddTreeRow("00000000-0000-4000-8000-000000000010", 3, 0);
  AddTreeRow("00000000-0000-4000-8000-000000000011", 3, 5, 1, /*enabled=*/false);
  AddTreeRow("00000000-0000-4000-8000-000000000012", 3, 5, /*status=*/2);

  RecordingVisitor v;
  TraverseTrees(&v);
  // Sync 2 gives nothing; in sync 3 both local trees are reported before their pairs, and the
  // disabled and removed trees appear in no pair.
  std::vector<std::pair<int32_t, int32_t>> want = {
      {a, -1}, {a, b}, {a, e}, {f, -1}, {g, -1}, {f, g}, {g, f},
  };
  EXPECT_EQ(want, v.calls);
}

}  // namespace
}  // namespace yt
