#include "kernel/database/tree_provider.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "kernel/database/content_operation.h"

#include "kernel/database/test_support.h"

namespace yt {
namespace {

using testing_support::FileExists;
using testing_support::FileMode;
using testing_support::LogCapture;
using testing_support::RawExec;
using testing_support::RawRows;
using testing_support::ReadFile;
using testing_support::FillFile;
using testing_support::TempDir;
typedef std::vector<std::string> Rows;

const char kU1[] = "0f8fad5b-d9cb-469f-a165-70867728950e";
const char kU2[] = "7C9E6679-7425-40DE-944B-E07FC1F90AE7";

TEST(TreeProviderTest, NamesAndRouting) {
  TempDir dir;
  TreeProvider p(kU1);
  ASSERT_EQ(ERR_SUCCESS, p.OnCreate(dir.path()));
  std::string file = dir.File(std::string(kU1) + ".db");
  EXPECT_EQ(0600, FileMode(file));
  EXPECT_EQ(std::string("TreeProvider/") + kU1, p.GetAuthority());
  EXPECT_EQ(std::string("Content://TreeProvider/") + kU1 + "/File", TreeFileUri(kU1).ToString());
  EXPECT_TRUE(p.MatchUri(TreeFileUri(kU1)));
  EXPECT_FALSE(p.MatchUri(TreeFileUri(kU2)));
  EXPECT_TRUE(p.MatchAuthority(TreeProviderAuthority(kU1)));
  EXPECT_STREQ("File", p.GetTable(Uri(kContentScheme, p.GetAuthority(), "/Anything/else")));
  EXPECT_EQ((Rows{"File", "Version"}),
            RawRows(file, "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT "
                          "LIKE 'sqlite_%' ORDER BY name"));
  EXPECT_EQ((Rows{"InodeIndex", "UsnIndex"}),
            RawRows(file, "SELECT name FROM sqlite_master WHERE type = 'index' AND name NOT "
                          "LIKE 'sqlite_%' ORDER BY name"));
  EXPECT_EQ(Rows{"11"}, RawRows(file, "SELECT version FROM Version"));
  EXPECT_EQ(Rows{"wal"}, RawRows(file, "PRAGMA journal_mode"));

  // Paths are unique and compared byte for byte.
  ContentValues a, b, c;
  FillFile(&a, "/Docs");
  FillFile(&b, "/docs");
  ASSERT_GT(p.Insert(TreeFileUri(kU1), a, kConflictAbort), 0);
  ASSERT_GT(p.Insert(TreeFileUri(kU1), b, kConflictAbort), 0);
  LogCapture log;
  FillFile(&c, "/Docs");
  EXPECT_EQ(-1, p.Insert(TreeFileUri(kU1), c, kConflictAbort));
  EXPECT_EQ(1, log.Count(LOG_WARN));
}

// The disk refuses a batch of the tree's rows (the database may not grow,
// as on a full disk): the tree's index is short, and stays so while writes
// are refused. The first batch the database takes again calls the hook
// once, which has the tree read again; a read with every write taken ends
// the mark, one during which a write was refused does not. A batch whose
// rows break a rule of the table (not the disk) marks nothing.
std::vector<std::string>* g_writable_again = nullptr;

TEST(TreeProviderTest, RefusedWritesMarkTheIndexShortUntilARefreshTakesThemAll) {
  TempDir dir;
  TreeProvider p(kU1);
  ASSERT_EQ(ERR_SUCCESS, p.OnCreate(dir.path()));
  std::vector<std::string> told;
  g_writable_again = &told;
  SetTreeWritableAgainHook([](const std::string& uuid) { g_writable_again->push_back(uuid); });
  // The most pages the database may hold (the pragma answers with a row).
  auto max_pages = [&](int n) {
    const std::string sql = "PRAGMA max_page_count = " + std::to_string(n);
    return sqlite3_exec(p.GetDatabase()->GetHandle(), sql.c_str(), nullptr, nullptr, nullptr);
  };
  int next = 0;
  auto batch = [&](int rows) {
    OperationList ops;
    for (int i = 0; i < rows; ++i) {
      ContentValues* v = ops.NewInsertOperation(TreeFileUri(kU1), kConflictAbort)->GetContentValues();
      FillFile(v, "/");
      v->PutStdString("path", "/f" + std::to_string(next++) + std::string(200, 'x'), true);
    }
    return p.ApplyBatch(p.GetAuthority(), &ops);
  };
  ASSERT_EQ(1, batch(1));
  EXPECT_FALSE(IsTreeIndexShort(kU1));
  // A rule of the table: the same path twice.
  {
    OperationList ops;
    ContentValues* v = ops.NewInsertOperation(TreeFileUri(kU1), kConflictAbort)->GetContentValues();
    FillFile(v, "/");
    v->PutStdString("path", "/f0" + std::string(200, 'x'), true);
    p.ApplyBatch(p.GetAuthority(), &ops);
  }
  EXPECT_FALSE(IsTreeIndexShort(kU1));

  // The database may not grow: a large batch is refused.
  ASSERT_EQ(SQLITE_OK, max_pages(8));
  EXPECT_GT(500, batch(500));
  EXPECT_TRUE(IsTreeIndexShort(kU1));
  const uint64_t refused = TreeWritesRefused(kU1);
  EXPECT_LT(0u, refused);
  EXPECT_TRUE(told.empty());

  ASSERT_EQ(SQLITE_OK, max_pages(1000000));
  ASSERT_EQ(1, batch(1));
  ASSERT_EQ(1, batch(1));
  EXPECT_EQ(std::vector<std::string>{kU1}, told);
  EXPECT_TRUE(IsTreeIndexShort(kU1));

  // A read that met another refusal leaves the mark; one that did not ends it.
  ASSERT_EQ(SQLITE_OK, max_pages(8));
  EXPECT_GT(500, batch(500));
  EndTreeIndexShort(kU1, refused);
  EXPECT_TRUE(IsTreeIndexShort(kU1));
  EndTreeIndexShort(kU1, TreeWritesRefused(kU1));
  EXPECT_FALSE(IsTreeIndexShort(kU1));
  SetTreeWritableAgainHook(nullptr);
  g_writable_again = nullptr;
}

// The same on a file system that is really full: each statement of the
// batch is taken into the cache, and the disk refuses the commit. The mark is
// set all the same, and the first batch after room is back calls the hook.
TEST(TreeProviderTest, ACommitRefusedByAFullDiskMarksTheIndexShort) {
  TempDir dir;
  const std::string fs = dir.File("fs");
  ASSERT_EQ(0, mkdir(fs.c_str(), 0700));
  if (mount("tmpfs", fs.c_str(), "tmpfs", 0, "size=2m,mode=0700") != 0) {
    GTEST_SKIP() << "mounting a tmpfs at " << fs << " is not permitted here: " << strerror(errno);
  }
  struct Unmount {
    std::string at;
    ~Unmount() { umount2(at.c_str(), MNT_DETACH); }
  } unmount{fs};
  std::vector<std::string> told;
  g_writable_again = &told;
  SetTreeWritableAgainHook([](const std::string& uuid) { g_writable_again->push_back(uuid); });
  {
    TreeProvider p(kU2);
    ASSERT_EQ(ERR_SUCCESS, p.OnCreate(fs));
    int next = 0;
    auto batch = [&](int rows) {
      OperationList ops;
      for (int i = 0; i < rows; ++i) {
        ContentValues* v =
            ops.NewInsertOperation(TreeFileUri(kU2), kConflictAbort)->GetContentValues();
        FillFile(v, "/");
        v->PutStdString("path", "/f" + std::to_string(next++) + std::string(200, 'x'), true);
      }
      return p.ApplyBatch(p.GetAuthority(), &ops);
    };
    ASSERT_EQ(1, batch(1));
    // Every block left goes to a file of the test's own.
    const std::string filler = fs + "/filler";
    const int fd = open(filler.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_LE(0, fd);
    const std::string block(4096, 'f');
    while (write(fd, block.data(), block.size()) > 0) {
    }
    ASSERT_EQ(ENOSPC, errno);
    while (write(fd, block.data(), 1) > 0) {
    }
    close(fd);
    EXPECT_EQ(-1, batch(100));
    EXPECT_TRUE(IsTreeIndexShort(kU2));
    EXPECT_TRUE(told.empty());

    ASSERT_EQ(0, unlink(filler.c_str()));
    ASSERT_EQ(1, batch(1));
    EXPECT_EQ(std::vector<std::string>{kU2}, told);
  }
  EndTreeIndexShort(kU2, TreeWritesRefused(kU2));
  EXPECT_FALSE(IsTreeIndexShort(kU2));
  SetTreeWritableAgainHook(nullptr);
  g_writable_again = nullptr;
}

TEST(TreeProviderTest, UuidOfWrongFormNamesNoFile) {
  TempDir dir;
  std::string inner = dir.File("db");
  ASSERT_TRUE(RawExec(dir.File("probe.db"), "CREATE TABLE x(a)"));
  for (const char* bad : {"../escape", "", "0f8fad5b-d9cb-469f-a165-70867728950", "/abs/path",
                          "0f8fad5b/d9cb-469f-a165-70867728950e"}) {
    LogCapture log;
    TreeProvider p(bad);
    EXPECT_EQ(ERR_INVALID_UUID, p.OnCreate(inner)) << bad;
    EXPECT_EQ(1u, log.Lines().size());
  }
  EXPECT_FALSE(FileExists(dir.File("escape.db")));
  EXPECT_FALSE(FileExists(inner));
}

// Older files gain what their version lacks (8: alias; 8 and 9: the scans'
// change stamps, NULL in the rows already there; up to 10: the index of the
// inodes) and keep their rows; a current file is left byte for byte as it
// was.
TEST(TreeProviderTest, OlderVersionsGainTheirMissingColumnsCurrentOneUntouched) {
  struct Case {
    int version;
    const char* extra_columns;
  } cases[] = {
      {8, ""}, {9, ", alias TEXT"}, {10, ", alias TEXT, change_time BIGINT, inode BIGINT"}};
  for (const Case& c : cases) {
    TempDir dir;
    std::string file = dir.File(std::string(kU2) + ".db");
    ASSERT_TRUE(RawExec(
        file,
        std::string(
            "CREATE TABLE File ( id INTEGER PRIMARY KEY AUTOINCREMENT, type INTEGER NOT NULL, "
            "status INTEGER NOT NULL, mtime BIGINT NOT NULL, length BIGINT NOT NULL, usn BIGINT "
            "NOT NULL, sha1 TEXT NOT NULL, unix_attr INTEGER NOT NULL, android_attr INTEGER NOT "
            "NULL, win_attr INTEGER NOT NULL, local_vclock INTEGER NOT NULL, remote_vclock BLOB, "
            "path TEXT UNIQUE NOT NULL, uid BIGINT, gid BIGINT") +
            c.extra_columns +
            ");"
            "CREATE INDEX UsnIndex ON File (usn);"
            "INSERT INTO File (type, status, mtime, length, usn, sha1, unix_attr, android_attr, "
            "win_attr, local_vclock, path) VALUES (1, 1, 5, 6, 7, 'abc', 420, 0, 0, 1, '/kept');"
            "CREATE TABLE Version(version int); INSERT INTO Version VALUES (" +
            std::to_string(c.version) + ");"));
    {
      TreeProvider p(kU2);
      ASSERT_EQ(ERR_SUCCESS, p.OnCreate(dir.path())) << c.version;
    }
    EXPECT_EQ(Rows{"11"}, RawRows(file, "SELECT version FROM Version")) << c.version;
    EXPECT_EQ((Rows{"InodeIndex", "UsnIndex"}),
              RawRows(file, "SELECT name FROM sqlite_master WHERE type = 'index' AND name NOT "
                            "LIKE 'sqlite_%' ORDER BY name"))
        << c.version;
    EXPECT_EQ(Rows{"/kept|NULL|NULL|NULL"},
              RawRows(file, "SELECT path, alias, change_time, inode FROM File"))
        << c.version;
    std::string before = ReadFile(file);
    {
      TreeProvider p(kU2);
      ASSERT_EQ(ERR_SUCCESS, p.OnCreate(dir.path()));
    }
    EXPECT_EQ(before, ReadFile(file)) << c.version;
  }
}

}  // namespace
}  // namespace yt
