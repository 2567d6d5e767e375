/*
 * Checks the file-system functions of os_file.h against real files: tests build files, folders,
 * links and FIFOs, call one operation and compare its result, errno and what is left on disk. The
 * fixture gives a test its own folder under /tmp, and its helpers write and read through OsFile,
 * so a fault there surfaces in many tests at once. Tests about permission bits drop root's rights
 * or skip the check, because root ignores modes. Moves between file systems use /dev/shm when it
 * is a different device from /tmp. Process-wide state that a test changes (abort flag, resolver
 * fallback, XDG_DATA_HOME) is set back at its end, since later tests run in the same process.
 */
#include "kernel/runtime/os_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kernel/runtime/abort_flag.h"
#include "kernel/runtime/os_beneath.h"
#include "kernel/runtime/string_util.h"
#include "kernel/runtime/test_support.h"

namespace yt {
namespace {

// GoogleTest makes a new fixture object for every TEST_F, so root_ is a fresh folder and no test
// sees what another one left.
class TempDir : public ::testing::Test {
 protected:
  void SetUp() override { root_ = MakeTemp("/tmp"); }
  // GoogleTest runs this even after a failed ASSERT ended the test body, so tests may return
  // early. The results are ignored: a folder that is already gone is no error here.
  void TearDown() override {
    for (const std::string& d : extra_) OsDeleteDirectories(d, true);
    OsDeleteDirectories(root_, true);
  }
  // mkdtemp overwrites the six X in place, so it needs the string's own writable buffer, and it
  // makes the folder with mode 0700. The check is an EXPECT because ASSERT macros cannot be used
  // in a function that returns a value. A folder under /tmp is not noted in extra_: TearDown
  // deletes root_ by itself, and a test that asks for a second one there has to delete it.
  std::string MakeTemp(const std::string& base) {
    std::string t = base + "/yt_osfile_XXXXXX";
    EXPECT_NE(nullptr, mkdtemp(&t[0]));
    if (base != "/tmp") extra_.push_back(t);
    return t;
  }
  std::string P(const std::string& rel) const { return root_ + "/" + rel; }
  // A failed ASSERT here leaves Put but not the calling test, which goes on and fails later on the
  // missing content. The descriptor is closed by OsFile's destructor, so the file can be reopened
  // as soon as Put returns. Missing parent folders are not made.
  void Put(const std::string& path, const std::string& data) {
    OsFile f;
    ASSERT_EQ(0, f.Open(path, "wb")) << path;
    ASSERT_EQ(static_cast<int64_t>(data.size()), f.Write(data));
  }
  // Returns a marker text when the open fails, so that a missing file cannot be confused with an
  // empty one in a comparison. The open is "rb", which follows a link at the path.
  std::string Get(const std::string& path) {
    OsFile f;
    std::string data;
    if (f.Open(path, "rb") != 0) return "<missing>";
    f.ReadAll(&data);
    return data;
  }
  std::string root_;
  std::vector<std::string> extra_;
};

TEST(OsPathTextTest, DirNameTable) {
  // A trailing '/' is dropped before the last component is cut, so "a/b/" gives "a". Just one
  // separator goes with the component: "a//b" keeps the other and gives "a/". "C:/x" gives "C:"
  // without its slash, while "/a" keeps the root "/".
  const char* cases[][2] = {{"", "."},       {"/", "/"},       {"///", "/"},   {"a", "."},
                            {"/a", "/"},     {"a/b", "a"},     {"a/b/", "a"},  {"a//b", "a/"},
                            {"C:", "C:"},    {"C:/", "C:/"},   {"C:/x", "C:"}, {"C:/x/y", "C:/x"},
                            {"/a/b/c", "/a/b"}};
  for (auto& c : cases) EXPECT_EQ(c[1], OsDirName(c[0])) << "'" << c[0] << "'";
}

TEST(OsPathTextTest, PathAppendTable) {
  // The component is appended as it stands: a leading '/' in it is not merged, so "a" and "/x"
  // give "a//x".
  const char* cases[][3] = {{"", "x", "x"}, {"a", "x", "a/x"}, {"a/", "x", "a/x"}, {"a", "/x", "a//x"}};
  for (auto& c : cases) {
    std::string p = c[0];
    EXPECT_EQ(0, OsPathAppend(&p, c[1]));
    EXPECT_EQ(c[2], p);
  }
}

TEST_F(TempDir, StatReportsKindsAndLeavesRecordOnFailure) {
  Put(P("f"), "12345");
  // chmod is not subject to the umask, so the mode is exactly 0640 whatever Put's create gave. The
  // mkdir below is subject to it, and 0750 survives a umask such as 022 or 027.
  ASSERT_EQ(0, chmod(P("f").c_str(), 0640));
  ASSERT_EQ(0, mkdir(P("d").c_str(), 0750));
  ASSERT_EQ(0, symlink("f", P("link").c_str()));
  ASSERT_EQ(0, mkfifo(P("fifo").c_str(), 0600));

  OsFileStat st;
  ASSERT_EQ(0, OsStat(P("f"), &st));
  EXPECT_EQ(OS_FILE_REGULAR, st.type);
  EXPECT_EQ(5, st.length);
  EXPECT_EQ(0640, st.attr);
  EXPECT_EQ(P("f"), st.path);
  EXPECT_TRUE(st.alias.empty());
  // The bound also checks the unit: a present-day time in milliseconds is above 1.6e12, while the
  // same time in seconds would be near 1.7e9 and fail.
  EXPECT_GT(st.mtime, int64_t{1600000000000});

  // The record of the file is reused on purpose: its length 5 and mode 0640 have to be overwritten
  // by the folder's values.
  ASSERT_EQ(0, OsStat(P("d"), "alias", &st));
  EXPECT_EQ(OS_FILE_DIRECTORY, st.type);
  EXPECT_EQ(0, st.length);
  EXPECT_EQ(0750, st.attr);

  // 2 means that nothing can be there, which includes a path below a regular file (ENOTDIR). A
  // link gives 5 although its target is a readable file. The path with a NUL byte would be cut to
  // the existing "f" if it were passed on as a C string, so 5 shows that it is refused first. A
  // name that is too long is also 5, not "missing".
  struct {
    std::string path;
    int want;
  } failures[] = {{P("missing"), 2},
                  {P("f/below-a-file"), 2},
                  {P("link"), 5},
                  {P("fifo"), 5},
                  {P("f") + std::string(1, '\0') + "x", 5},
                  {"/" + std::string(PATH_MAX + 10, 'a'), 5}};
  for (auto& c : failures) {
    OsFileStat untouched;
    // A marker path and the default mtime of -1 show whether a failing call wrote to the record
    // before giving up.
    untouched.path = "keep";
    EXPECT_EQ(c.want, OsStat(c.path, &untouched)) << c.path.substr(0, 80);
    EXPECT_EQ("keep", untouched.path);
    EXPECT_EQ(-1, untouched.mtime);
  }
}

// Folders are related as written and as resolved: a link is the folder it
// reaches, a folder reached through a link lies inside that folder.
TEST_F(TempDir, RelateFoldersResolvesLinks) {
  const std::string a = root_ + "/a";
  // The list has parents before children, since mkdir makes one level at a time.
  for (const std::string& d : {a, a + "/x", a + "/x/y", root_ + "/ab", root_ + "/b"}) {
    ASSERT_EQ(0, mkdir(d.c_str(), 0700));
  }
  // The three links cover an absolute target, a target relative to the link's own folder ("x"
  // beside to_x) and the root of the file system.
  ASSERT_EQ(0, symlink(a.c_str(), (root_ + "/to_a").c_str()));
  ASSERT_EQ(0, symlink("x", (a + "/to_x").c_str()));
  ASSERT_EQ(0, symlink("/", (root_ + "/to_root").c_str()));
  using R = OsFolderRelation;
  // For root_/to_a/x/y the text shares no more than root_ with a, but it resolves to a/x/y, and
  // going up from there reaches a: kInside. In contrast, a/missing cannot be resolved, so its text
  // alone makes it lie inside a.
  const struct {
    std::string a, b;
    R want;
  } cases[] = {
      {a, a, R::kSame},
      {a + "/", a, R::kSame},
      {a + "/x", a, R::kInside},
      {a, a + "/x/y", R::kAbove},
      {root_ + "/ab", a, R::kApart},  // bytes alike up to the '/'
      {root_ + "/b", a, R::kApart},
      {root_ + "/to_a", a, R::kSame},
      {root_ + "/to_a/x/y", a, R::kInside},
      {a + "/to_x", a + "/x", R::kSame},
      {a + "/to_x/y", root_ + "/to_a/x", R::kInside},
      {a, root_ + "/to_a/x", R::kAbove},
      {root_ + "/to_root", "/", R::kSame},
      {root_ + "/to_root", a, R::kAbove},
      {a + "/missing", a, R::kInside},  // as written
      {root_ + "/missing", a, R::kApart},
  };
  for (const auto& c : cases) EXPECT_EQ(c.want, OsRelateFolders(c.a, c.b)) << c.a << " | " << c.b;
}

TEST_F(TempDir, FolderWritable) {
  const std::string d = root_ + "/d";
  ASSERT_EQ(0, mkdir(d.c_str(), 0700));
  // Creates an empty file and closes it in one step. If open fails, close(-1) fails too, so the
  // one ASSERT covers both calls.
  ASSERT_EQ(0, close(open((root_ + "/f").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600)));
  EXPECT_TRUE(OsFolderWritable(d));
  EXPECT_FALSE(OsFolderWritable(root_ + "/f"));
  EXPECT_FALSE(OsFolderWritable(root_ + "/missing"));
  // The length 6 keeps the NUL and the 'x' in the string. Without it the string would end at
  // "/tmp", a folder that exists, and the refusal of embedded NUL bytes would go untested.
  EXPECT_FALSE(OsFolderWritable(std::string("/tmp\0x", 6)));
  if (geteuid() != 0) {  // root writes whatever the mode says
    ASSERT_EQ(0, chmod(d.c_str(), 0555));
    EXPECT_FALSE(OsFolderWritable(d));
    chmod(d.c_str(), 0700);
  }
}

TEST_F(TempDir, ExistenceChecks) {
  Put(P("f"), "x");
  ASSERT_EQ(0, mkdir(P("d").c_str(), 0755));
  ASSERT_EQ(0, symlink(P("d").c_str(), P("dlink").c_str()));
  ASSERT_EQ(0, symlink(P("nowhere").c_str(), P("dangling").c_str()));
  // The two links separate the checks: dlink counts as a folder because its target is one, while
  // the dangling link has a name but is neither file nor folder. The last path is over the length
  // limit and must read as absent in all of them.
  struct {
    std::string path;
    bool exists, file, dir;
  } cases[] = {{P("f"), true, true, false},        {P("d"), true, false, true},
               {P("dlink"), true, false, true},     {P("dangling"), true, false, false},
               {P("missing"), false, false, false}, {std::string(PATH_MAX + 1, 'a'), false, false, false}};
  for (auto& c : cases) {
    EXPECT_EQ(c.exists, OsExists(c.path)) << c.path.substr(0, 80);
    EXPECT_EQ(c.exists, OsExistsString(c.path));
    EXPECT_EQ(c.exists, OsExists(c.path.c_str()));
    EXPECT_EQ(c.file, OsFileExists(c.path));
    EXPECT_EQ(c.dir, OsDirExists(c.path));
    EXPECT_EQ(c.dir, OsDirExistsString(c.path));
  }
}

TEST_F(TempDir, CreateDirectory) {
  EXPECT_EQ(0, OsCreateDirectory(P("a/b/c"), false));
  EXPECT_TRUE(OsDirExists(P("a/b/c")));
  EXPECT_EQ(0, OsCreateDirectory(P("a/b/c"), false));  // already there

  Put(P("file"), "x");
  EXPECT_EQ(-1, OsCreateDirectory(P("file"), false));
  EXPECT_EQ("x", Get(P("file")));
  // A file blocks the call as an ancestor just as it does at the path itself. With the flag set,
  // the next call deletes that file and makes a folder under the same name.
  EXPECT_EQ(-1, OsCreateDirectory(P("file/sub"), false));
  EXPECT_EQ(0, OsCreateDirectory(P("file/sub"), true));  // the file in the way goes
  EXPECT_TRUE(OsDirExists(P("file/sub")));

  EXPECT_EQ(-1, OsCreateDirectory(P(std::string(PATH_MAX, 'x')), false));
  // errno is read directly after the failed call, because another system call in between could
  // change it.
  EXPECT_EQ(ENAMETOOLONG, errno);
  // nullptr selects the const char* overload, so no std::string is built from a null pointer.
  EXPECT_EQ(-1, OsCreateDirectory(nullptr, false));
}

TEST_F(TempDir, DeleteFileAndSingleDirectory) {
  Put(P("f"), "x");
  // Deleting needs write permission on the folder, not on the file, so a read-only file must go
  // without any change of mode.
  ASSERT_EQ(0, chmod(P("f").c_str(), 0444));
  EXPECT_EQ(0, OsDeleteFile(P("f"), false));
  EXPECT_FALSE(OsExists(P("f")));
  EXPECT_EQ(0, OsDeleteFile(P("f"), false));  // nothing there
  ASSERT_EQ(0, mkdir(P("d").c_str(), 0755));
  // Without the trash a folder is refused even when it is empty, as d is here.
  EXPECT_EQ(-1, OsDeleteFile(P("d"), false));

  Put(P("d/x"), "x");
  EXPECT_EQ(-1, OsDeleteDirectory(P("d")));
  EXPECT_EQ(0, OsDeleteFile(P("d/x"), false));
  EXPECT_EQ(0, OsDeleteDirectory(P("d")));
  // The folder went in the call before, so this one finds nothing and still succeeds.
  EXPECT_EQ(0, OsDeleteDirectory(P("d")));
}

TEST_F(TempDir, DeleteDirectoriesNeverFollowsLinks) {
  // This folder lies outside root_ and is the target of a link in the tree. If the delete followed
  // that link, "keep" would be gone. TearDown does not know the folder, hence the delete on the
  // last line of the test.
  std::string outside = MakeTemp("/tmp");
  Put(outside + "/keep", "keep");
  ASSERT_EQ(0, OsCreateDirectory(P("t/a/b"), false));
  Put(P("t/a/b/f"), "x");
  Put(P("t/top"), "x");
  ASSERT_EQ(0, symlink(outside.c_str(), P("t/a/outside").c_str()));
  ASSERT_EQ(0, mkfifo(P("t/a/fifo").c_str(), 0600));
  // Mode 0500 allows listing and passing through but not removing entries, so for an ordinary user
  // the delete has to widen both folders first.
  ASSERT_EQ(0, chmod(P("t/a/b").c_str(), 0500));  // read-only folder with content
  ASSERT_EQ(0, chmod(P("t/a").c_str(), 0500));

  EXPECT_EQ(0, OsDeleteDirectories(P("t"), false));
  EXPECT_TRUE(OsDirExists(P("t")));
  // A folder that still held something would be refused here, so this success shows that the call
  // above left nothing behind, not even the FIFO or the link.
  EXPECT_EQ(0, OsDeleteDirectory(P("t")));  // it is empty now
  EXPECT_EQ("keep", Get(outside + "/keep"));

  ASSERT_EQ(0, OsCreateDirectory(P("u/v"), false));
  EXPECT_EQ(0, OsDeleteDirectoryString(P("u"), true));
  EXPECT_FALSE(OsExists(P("u")));
  EXPECT_EQ(0, OsDeleteDirectories(P("u"), true));  // nothing there

  Put(P("plain"), "x");
  // With delete_self false, a plain file at the path is left alone and the call still reports
  // success.
  EXPECT_EQ(0, OsDeleteDirectories(P("plain"), false));
  EXPECT_TRUE(OsExists(P("plain")));
  EXPECT_EQ(0, OsDeleteDirectories(P("plain"), true));
  EXPECT_FALSE(OsExists(P("plain")));

  // A link to a folder is removed as a link when given as the path itself.
  ASSERT_EQ(0, symlink(outside.c_str(), P("ln").c_str()));
  EXPECT_EQ(0, OsDeleteDirectories(P("ln"), true));
  EXPECT_FALSE(OsExists(P("ln")));
  EXPECT_EQ("keep", Get(outside + "/keep"));
  OsDeleteDirectories(outside, true);
}

// Runs body as an unprivileged user (in a child process when the tests run
// as root, since root ignores permission bits) and returns its result.
int AsUnprivileged(const std::string& dir, int (*body)(const std::string&)) {
  if (geteuid() != 0) return body(dir);
  // The child must own dir to change modes in it. Its parent came from mkdtemp with mode 0700, so
  // 0711 is set to let the child pass through without listing it. The negative results cannot be
  // taken for one of the body's, because an exit status lies between 0 and 255.
  if (chown(dir.c_str(), 65534, 65534) != 0 || chmod(OsDirName(dir).c_str(), 0711) != 0) return -100;
  pid_t pid = fork();
  if (pid == 0) {
    // The group goes first: once the user id is dropped, the process no longer has the right to
    // change its group.
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(101);
    // _exit ends the child without running exit handlers or flushing the output buffers it copied
    // from the test process. Just the low 8 bits reach the parent, so body has to return 0 to 255.
    // An EXPECT failing in the child would not be counted by the parent, which is why body reports
    // by number.
    _exit(body(dir));
  }
  int status = 0;
  // A child that was killed by a signal has no exit status and gives -101 instead.
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -101;
  return WEXITSTATUS(status);
}

TEST_F(TempDir, DeleteDirectoriesMakesReadOnlyFoldersWritable) {
  std::string dir = P("owned");
  ASSERT_EQ(0, mkdir(dir.c_str(), 0700));
  // The lambda captures nothing, so that it converts to the plain function pointer the helper
  // takes, and dir comes in as d. Each failing step returns its own number, which tells from rc
  // how far the run got.
  int rc = AsUnprivileged(dir, [](const std::string& d) -> int {
    if (OsCreateDirectory(d + "/t/a/b", false) != 0) return 2;
    OsFile f;
    if (f.Open(d + "/t/a/b/f", "wb") != 0 || f.Write("x") != 1) return 3;
    f.Close();
    if (mkdir((d + "/t/noread").c_str(), 0700) != 0) return 4;
    // b and a can be listed but not changed, while noread cannot even be listed, so the delete
    // meets both kinds of refusal.
    if (chmod((d + "/t/a/b").c_str(), 0500) != 0 || chmod((d + "/t/a").c_str(), 0500) != 0 ||
        chmod((d + "/t/noread").c_str(), 0) != 0) {
      return 5;
    }
    // rmdir has to change the parent a, whose mode is 0500. EACCES, and not ENOTEMPTY for the file
    // inside b, shows that the modes really bind this user; otherwise the delete below would prove
    // nothing.
    if (rmdir((d + "/t/a/b").c_str()) == 0 || errno != EACCES) return 6;  // really refused
    if (OsDeleteDirectories(d + "/t", true) != 0) return 7;
    return OsExists(d + "/t") ? 8 : 0;
  });
  EXPECT_EQ(0, rc);
}

TEST_F(TempDir, DeleteDirectoriesBelowPathMax) {
  // A chain deeper than PATH_MAX, built relative to each level.
  std::string name(200, 'n');
  int fd = open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // Thirty names of 200 bytes plus a '/' each make 6030 bytes, above the Linux PATH_MAX of 4096.
  // mkdirat and openat are given a single name relative to the level above, so no call sees a long
  // path, and closing the old descriptor in each round keeps just one open.
  for (int i = 0; i < 30; ++i) {
    ASSERT_EQ(0, mkdirat(fd, name.c_str(), 0755));
    int next = openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    close(fd);
    ASSERT_GE(next, 0);
    fd = next;
  }
  close(fd);

  struct Count : IFsVisitor {
    int n = 0;
    size_t longest = 0;
    int Visit(const OsFileStat& st) override {
      ++n;
      longest = std::max(longest, st.path.size());
      return 0;
    }
    bool IsIgnored(const std::string&) override { return false; }
  } count;
  // The walk goes by descriptor and name: the whole chain, past the limit.
  OsFsTraverser walk(root_, &count);
  EXPECT_EQ(0, walk.Traverse());
  EXPECT_EQ(0, walk.unreadable());
  EXPECT_EQ(30, count.n);
  EXPECT_GT(count.longest, static_cast<size_t>(PATH_MAX));

  // Deletes the chain but keeps root_. The next line then removes root_ with a call that takes
  // empty folders only, which shows that no level was left.
  EXPECT_EQ(0, OsDeleteDirectories(root_, false));
  EXPECT_EQ(0, OsDeleteDirectory(root_));
  ASSERT_EQ(0, mkdir(root_.c_str(), 0700));
}

TEST_F(TempDir, RenameTable) {
  Put(P("src1"), "one");
  EXPECT_EQ(0, OsRename(P("src1"), P("new/deep/dst1"), false));  // missing parents
  EXPECT_EQ("one", Get(P("new/deep/dst1")));
  EXPECT_FALSE(OsExists(P("src1")));

  Put(P("src2"), "two");
  Put(P("dst2"), "old");
  // Both files are read back after the refusal: the destination must keep its content and the
  // source must still be there.
  EXPECT_EQ(-1, OsRename(P("src2"), P("dst2"), false));
  EXPECT_EQ(EEXIST, errno);
  EXPECT_EQ("two", Get(P("src2")));
  EXPECT_EQ("old", Get(P("dst2")));
  EXPECT_EQ(0, OsRename(P("src2"), P("dst2"), true));
  EXPECT_EQ("two", Get(P("dst2")));
  EXPECT_FALSE(OsExists(P("src2")));

  ASSERT_EQ(0, OsCreateDirectory(P("dir/sub"), false));
  Put(P("dir/sub/f"), "f");
  EXPECT_EQ(0, OsRename(P("dir"), P("moved/dir"), false));
  EXPECT_EQ("f", Get(P("moved/dir/sub/f")));

  EXPECT_EQ(-1, OsRename(P("missing"), P("x"), false));
  // The destination is too long to exist and the source must survive the failure, also with
  // replace_existing set.
  EXPECT_EQ(-1, OsRename(P("dst2"), std::string(PATH_MAX + 5, 'z'), true));
  EXPECT_EQ("two", Get(P("dst2")));
}

TEST_F(TempDir, RenameAcrossFileSystemsCopies) {
  struct stat a, b;
  ASSERT_EQ(0, stat("/tmp", &a));
  // A plain rename works within one device only. With equal device numbers the copying path would
  // not be reached, so the test is skipped rather than passed without effect.
  if (stat("/dev/shm", &b) != 0 || a.st_dev == b.st_dev) GTEST_SKIP() << "no second file system";
  std::string other = MakeTemp("/dev/shm");

  std::string data(100000, 'q');
  Put(P("f"), data);
  // Mode and time are set to unusual values before the move, so the copy can match them only if
  // they were carried over.
  ASSERT_EQ(0, chmod(P("f").c_str(), 0751));
  ASSERT_EQ(0, OsSetMtime(P("f"), 1234567890123));
  // The folder "sub" is missing as well, so creating the parent and copying across devices are
  // needed in the same call.
  EXPECT_EQ(0, OsRename(P("f"), other + "/sub/f", false));
  EXPECT_FALSE(OsExists(P("f")));
  // Compared inside EXPECT_TRUE so that a mismatch does not print 100000 bytes twice.
  EXPECT_TRUE(data == Get(other + "/sub/f"));
  OsFileStat st;
  ASSERT_EQ(0, OsStat(other + "/sub/f", &st));
  EXPECT_EQ(0751, st.attr);
  EXPECT_EQ(1234567890123, st.mtime);

  Put(P("g"), "new");
  Put(other + "/g", "old");
  EXPECT_EQ(-1, OsRename(P("g"), other + "/g", false));
  EXPECT_EQ("old", Get(other + "/g"));
  EXPECT_EQ(0, OsRename(P("g"), other + "/g", true));
  EXPECT_EQ("new", Get(other + "/g"));
  EXPECT_FALSE(OsExists(P("g")));

  ASSERT_EQ(0, OsCreateDirectory(P("d"), false));
  EXPECT_EQ(-1, OsRename(P("d"), other + "/d", false));
  EXPECT_EQ(EXDEV, errno);
  EXPECT_TRUE(OsDirExists(P("d")));

  // Only the moved files are left: no temporary copies.
  struct Names : IFsVisitor {
    std::set<std::string> seen;
    int Visit(const OsFileStat& st) override {
      seen.insert(st.path);
      return 0;
    }
    bool IsIgnored(const std::string&) override { return false; }
  } names;
  OsFsTraverser(other, &names).Traverse();
  // The exact set also shows that the refused move of the folder left no "d" here. The walk does
  // not visit its own root, so other is not in the set.
  EXPECT_EQ((std::set<std::string>{other + "/sub", other + "/sub/f", other + "/g"}), names.seen);
}

TEST_F(TempDir, ChmodAndMtime) {
  Put(P("f"), "x");
  ASSERT_EQ(0, chmod(P("f").c_str(), 0644));
  // 04755 asks for the setuid bit along with 0755. The check below masks with 07777, which keeps
  // the special bits visible, and expects them to be clear.
  EXPECT_EQ(0, OsChmod(P("f"), 04755));
  struct stat sb;
  ASSERT_EQ(0, stat(P("f").c_str(), &sb));
  EXPECT_EQ(0755u, sb.st_mode & 07777);
  EXPECT_EQ(0, OsChmod(P("f"), 0755));  // nothing to change
  EXPECT_EQ(-1, OsChmod(P("missing"), 0644));
  ASSERT_EQ(0, symlink("f", P("ln").c_str()));
  EXPECT_EQ(-1, OsChmod(P("ln"), 0600));
  // stat follows links, but the file is named directly here: its mode must be unchanged after the
  // refused call on the link.
  ASSERT_EQ(0, stat(P("f").c_str(), &sb));
  EXPECT_EQ(0755u, sb.st_mode & 07777);

  ASSERT_EQ(0, mkdir(P("d").c_str(), 0755));
  for (const std::string& path : {P("f"), P("d")}) {
    // The values cover a fraction of a second, the first millisecond, a time before 1970 and one
    // beyond 32-bit seconds. -1500 is the delicate one: a timespec needs nanoseconds of 0 to
    // 999999999, so it has to become -2 s plus 500000000 ns, where plain division would give -1 s
    // and a negative rest.
    for (int64_t ms : {int64_t{1700000000123}, int64_t{1}, int64_t{-1500}, int64_t{4102444800999}}) {
      EXPECT_EQ(0, OsSetMtime(path, ms));
      OsFileStat st;
      ASSERT_EQ(0, OsStat(path, &st));
      EXPECT_EQ(ms, st.mtime) << path;
    }
  }
  EXPECT_EQ(-1, OsSetMtime(P("missing"), 1));
  EXPECT_EQ(0, OsAddHiddenAttr(P("f").c_str()));
  EXPECT_EQ(-1, OsAddHiddenAttr(P("missing").c_str()));
}

TEST_F(TempDir, TempPathsAreReservedAndDistinct) {
  // The outer vector gets its full size before any thread starts and thread t appends to got[t]
  // alone, so no lock is needed. The results are read after the joins.
  std::vector<std::vector<std::string>> got(8);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([this, t, &got] {
      for (int i = 0; i < 50; ++i) {
        std::string out;
        // A failed call is not reported from the thread; it shows up afterwards as a list shorter
        // than 50.
        if (OsTempPath(root_, ".yttm", &out)) got[t].push_back(out);
      }
    });
  }
  for (auto& th : threads) th.join();
  std::set<std::string> all;
  for (auto& v : got) {
    EXPECT_EQ(50u, v.size());
    all.insert(v.begin(), v.end());
  }
  // With 400 draws out of 100000 numbers, about 0.8 pairs are expected to collide (400 * 399 / 2 /
  // 100000), so a run often also exercises the redraw when a name is taken.
  EXPECT_EQ(400u, all.size());
  for (const std::string& p : all) {
    // 11 is one '/', the five characters of ".yttm" and five digits. The digits therefore start at
    // root_.size() + 6.
    ASSERT_EQ(root_.size() + 11, p.size()) << p;
    EXPECT_EQ(root_ + "/.yttm", p.substr(0, root_.size() + 6));
    EXPECT_EQ(std::string::npos, p.find_first_not_of("0123456789", root_.size() + 6));
    EXPECT_TRUE(OsDirExists(p));
  }
  std::string out = "unchanged";
  EXPECT_FALSE(OsTempPath(P("missing"), "x", &out));
  EXPECT_EQ("unchanged", out);
}

TEST_F(TempDir, FileReadWrite) {
  Put(P("f"), std::string(1000, 'a'));
  Put(P("f"), "short");  // "wb" truncates
  EXPECT_EQ("short", Get(P("f")));

  Put(P("block"), std::string(32768, 'b'));
  OsFile f;
  ASSERT_EQ(0, f.Open(P("block"), "alias", "rb"));
  std::string buf(32768, '\0');
  EXPECT_EQ(32768, f.Read(&buf));
  // The read filled the buffer completely, so nothing was cut short and the flag stays clear
  // although the position is at the end. The next read gets 0 bytes and sets it.
  EXPECT_FALSE(f.IsEof());
  // Read asks for as many bytes as the string holds and shrinks it to what came, so the size is
  // set again before each call.
  buf.resize(32768);
  EXPECT_EQ(0, f.Read(&buf));
  EXPECT_TRUE(f.IsEof());
  EXPECT_TRUE(buf.empty());

  OsFile g;
  // On a closed handle ReadAll returns -1, while Write returns 0 because it reports a count of
  // bytes written.
  EXPECT_EQ(-1, g.ReadAll(&buf));
  EXPECT_EQ(0, g.Write("x"));
  ASSERT_EQ(0, g.Open(P("block"), "rb"));
  char small[10];
  EXPECT_EQ(10, g.ReadBuf(small, sizeof(small)));
  EXPECT_EQ(32768, g.ReadAll(&buf));  // the whole file, whatever was read before
  EXPECT_TRUE(std::string(32768, 'b') == buf);
  EXPECT_TRUE(g.IsEof());
}

TEST_F(TempDir, FileOpenRefusals) {
  Put(P("target"), "target");
  ASSERT_EQ(0, symlink(P("target").c_str(), P("ln").c_str()));
  ASSERT_EQ(0, mkfifo(P("fifo").c_str(), 0600));
  ASSERT_EQ(0, mkdir(P("d").c_str(), 0755));
  // The FIFO has no process at its other end, so a blocking open would hang the test instead of
  // failing. "r" and "ab" are refused as unknown modes and nullptr is handled the same way. Open
  // makes no missing folders, hence "no/dir/f", and "wbx" fails on a name of any kind, link
  // included.
  struct {
    std::string path;
    const char* mode;
  } refused[] = {{P("missing"), "rb"}, {P("d"), "rb"},      {P("fifo"), "rb"},  {P("fifo"), "wb"},
                 {P("ln"), "wb"},      {P("d"), "wb"},      {P("target"), "r"}, {P("target"), "ab"},
                 {P("target"), nullptr}, {P("no/dir/f"), "wb"}, {P("fifo"), "wbx"},
                 {P("ln"), "wbx"},     {P("d"), "wbx"},     {P("target"), "wbx"}};
  for (auto& c : refused) {
    OsFile f;
    EXPECT_EQ(-1, f.Open(c.path, c.mode)) << c.path << " " << (c.mode ? c.mode : "null");
    EXPECT_FALSE(f.IsOpen());
  }
  // Had "wb" followed the link or "wbx" taken the existing file, the content would be truncated.
  EXPECT_EQ("target", Get(P("target")));
  OsFile f;
  EXPECT_EQ(0, f.Open(P("ln"), "rb"));  // reading through a link is allowed
  int flags = fcntl(f.fd(), F_GETFD);
  EXPECT_TRUE(flags & FD_CLOEXEC);
  EXPECT_EQ(0, fcntl(f.fd(), F_GETFL) & O_NONBLOCK);
}

// However a file is opened (by path, beneath a root's path or a held
// folder, with the one-call resolver or the walk), the descriptor blocks,
// is close-on-exec and knows the length and mode the file had (a file the
// open made has no mode noted).
TEST_F(TempDir, OpenedFilesBlockAndCloseOnExec) {
  ASSERT_EQ(0, mkdir(P("sub").c_str(), 0755));
  OsHeldFolder held;
  ASSERT_EQ(0, held.Hold(root_));
  enum How { kPath, kBeneath, kHeld };
  // Marks a mode that is not compared, because that of a newly made file depends on the umask. It
  // differs from -1, which is a real expectation in the "wbx" row.
  constexpr int32_t kAny = -2;
  struct {
    const char* mode;
    bool existing;  // the file is there, with 5 bytes and mode 0640, before the open
    int64_t length;
    int32_t attr;
  } cases[] = {{"rb", true, 5, 0640}, {"wb", true, 0, 0640}, {"wb", false, 0, kAny},
               {"wbx", false, 0, -1}};
  // Numbers the files across all 24 rounds (2 resolvers, 3 ways to open, 4 cases), so "wbx" never
  // meets a name from an earlier round.
  int n = 0;
  for (bool fallback : {false, true}) {
    internal::SetBeneathFallbackForTest(fallback);
    for (How how : {kPath, kBeneath, kHeld}) {
      for (const auto& c : cases) {
        const std::string rel = "/sub/f" + std::to_string(n++);
        SCOPED_TRACE(rel + " " + c.mode + (fallback ? " walk" : ""));
        if (c.existing) {
          Put(root_ + rel, "12345");
          ASSERT_EQ(0, chmod((root_ + rel).c_str(), 0640));
        }
        OsFile f;
        int r = how == kPath      ? f.Open(root_ + rel, c.mode)
                : how == kBeneath ? f.OpenBeneath(root_, rel, c.mode)
                                  : f.OpenBeneath(held, rel, c.mode);
        ASSERT_EQ(0, r) << how;
        EXPECT_EQ(0, fcntl(f.fd(), F_GETFL) & O_NONBLOCK) << how;
        EXPECT_TRUE(fcntl(f.fd(), F_GETFD) & FD_CLOEXEC) << how;
        // For "wb" on the existing file the length is 0, not 5, as it is noted after the
        // truncation. The mode stays 0640, since truncating does not change it.
        EXPECT_EQ(c.length, f.OpenLength()) << how;
        if (c.attr != kAny) {
          EXPECT_EQ(c.attr, f.OpenAttr()) << how;
        }
        if (std::string(c.mode) != "rb") {
          EXPECT_EQ(3, f.Write("abc")) << how;
          // Closed before the file is read back through a second handle. The length and mode are
          // checked earlier because they are not kept once the file is closed.
          f.Close();
          EXPECT_EQ("abc", Get(root_ + rel)) << how;
        }
      }
    }
  }
  internal::SetBeneathFallbackForTest(false);
}

// Notes the paths in the order they come. The stop is checked after the path is added, so stop_at
// = 3 records three entries and refuses on the third; the default of -1 never equals a count.
struct Recorder : IFsVisitor {
  std::vector<std::string> visited;
  std::set<std::string> ignore;
  int stop_at = -1;
  int Visit(const OsFileStat& st) override {
    visited.push_back(st.path);
    return static_cast<int>(visited.size()) == stop_at ? -1 : 0;
  }
  bool IsIgnored(const std::string& path) override { return ignore.count(path) != 0; }
};

// Names are bytes: those that are not UTF-8 are walked like any other, as
// the monitor reports them; a walk that passed over them would have their
// rows taken for deleted.
TEST_F(TempDir, WalkSkipsLinksAndSpecialFilesButNoName) {
  ASSERT_EQ(0, OsCreateDirectory(P("a/b"), false));
  ASSERT_EQ(0, OsCreateDirectory(P("skip/inner"), false));
  Put(P("a/b/f"), "x");
  Put(P("a/g"), "xy");
  Put(P("skip/inner/h"), "x");
  // Following this link would lead back to root_ and around again without end.
  ASSERT_EQ(0, symlink("..", P("a/loop").c_str()));
  ASSERT_EQ(0, symlink(P("a/g").c_str(), P("a/filelink").c_str()));
  ASSERT_EQ(0, mkfifo(P("a/fifo").c_str(), 0600));
  Put(P("bad\xff\xfe"), "x");
  ASSERT_EQ(0, mkdir(P("baddir\xc0\xaf").c_str(), 0755));
  Put(P("baddir\xc0\xaf/inside"), "x");
  Put(P("caf\xc3\xa9"), "x");

  Recorder r;
  // Only "skip" itself is listed. That "skip/inner" and its file are absent below shows the walk
  // does not enter a skipped folder.
  r.ignore.insert(P("skip"));
  EXPECT_EQ(0, OsFsTraverser(root_, &r).Traverse());
  std::set<std::string> got(r.visited.begin(), r.visited.end());
  EXPECT_EQ((std::set<std::string>{P("a"), P("a/b"), P("a/b/f"), P("a/g"), P("bad\xff\xfe"),
                                    P("baddir\xc0\xaf"), P("baddir\xc0\xaf/inside"),
                                    P("caf\xc3\xa9")}),
            got);
  // The set hides repeats, so equal sizes are what shows that no entry was visited twice.
  EXPECT_EQ(got.size(), r.visited.size());
  // Pre-order: every folder comes before what it holds.
  auto pos = [&](const std::string& p) {
    return std::find(r.visited.begin(), r.visited.end(), p) - r.visited.begin();
  };
  EXPECT_LT(pos(P("a")), pos(P("a/b")));
  EXPECT_LT(pos(P("a/b")), pos(P("a/b/f")));
}

TEST_F(TempDir, WalkStopsAndReportsRecords) {
  ASSERT_EQ(0, OsCreateDirectory(P("d1/d2/d3"), false));
  Put(P("d1/d2/d3/f"), "x");
  Put(P("d1/f"), "abc");
  Recorder r;
  // Five entries lie below root_, so stopping at three does cut the walk short. Traverse still
  // returns 0: a stop by the visitor is not an error.
  r.stop_at = 3;
  EXPECT_EQ(0, OsFsTraverser(root_, &r).Traverse());
  EXPECT_EQ(3u, r.visited.size());

  struct Records : IFsVisitor {
    std::vector<OsFileStat> got;
    int Visit(const OsFileStat& st) override {
      got.push_back(st);
      return 0;
    }
    bool IsIgnored(const std::string&) override { return false; }
  } rec;
  OsFsTraverser(P("d1"), &rec).Traverse();
  // The root is d1 here and is not counted, which leaves d2, d2/d3, d2/d3/f and f.
  ASSERT_EQ(4u, rec.got.size());
  for (const OsFileStat& st : rec.got) {
    OsFileStat direct;
    ASSERT_EQ(0, OsStat(st.path, &direct));
    EXPECT_EQ(direct.type, st.type);
    EXPECT_EQ(direct.length, st.length);
    EXPECT_EQ(direct.mtime, st.mtime);
    EXPECT_EQ(direct.attr, st.attr);
  }

  Recorder none;
  EXPECT_EQ(-1, OsFsTraverser(P("missing"), &none).Traverse());
  EXPECT_EQ(ENOENT, errno);
  EXPECT_EQ(-1, OsFsTraverser(P("d1/f"), &none).Traverse());
  EXPECT_TRUE(none.visited.empty());
}

TEST_F(TempDir, WalkReportsWhatItCouldNotRead) {
  ASSERT_EQ(0, OsCreateDirectory(P("open/closed/deeper"), false));
  Put(P("open/f"), "x");
  Put(P("open/closed/g"), "x");
  // mkdtemp made root_ with mode 0700, so another user could not even reach the folders below it.
  // The modes are set explicitly to be independent of the umask.
  ASSERT_EQ(0, chmod(root_.c_str(), 0755));
  ASSERT_EQ(0, chmod(P("open").c_str(), 0755));
  ASSERT_EQ(0, chmod(P("open/closed").c_str(), 0));
  // Checks return a number of their own instead of using EXPECT, so rc names the step that failed.
  int rc = test::AsOrdinaryUser([this]() {
    struct Unreadable : Recorder {
      std::vector<std::string> paths;
      void OnUnreadable(const std::string& path, int) override { paths.push_back(path); }
    } r;
    OsFsTraverser walk(root_, &r);
    if (walk.Traverse() != 0) return 1;
    // One and not two: "deeper" lies inside the closed folder, so the walk never learns of it and
    // cannot count it.
    if (walk.unreadable() != 1) return 2;
    if (r.paths != std::vector<std::string>{P("open/closed")}) return 3;
    // The folder itself is seen; only its content is unknown.
    std::set<std::string> got(r.visited.begin(), r.visited.end());
    if (got != std::set<std::string>{P("open"), P("open/f"), P("open/closed")}) return 4;
    // A root that cannot be opened is a failure, not an empty tree.
    Recorder none;
    if (OsFsTraverser(P("open/closed"), &none).Traverse() != -1 || errno != EACCES) return 5;
    return 0;
  });
  // Gives the folder back its owner's rights, so that the cleanup can list and empty it.
  chmod(P("open/closed").c_str(), 0700);
  EXPECT_EQ(0, rc);
}

// Descriptors open in this process.
size_t OpenDescriptorCount() {
  size_t n = 0;
  DIR* d = opendir("/proc/self/fd");
  if (d == nullptr) return 0;
  while (readdir(d) != nullptr) ++n;
  closedir(d);
  return n;
}

// A walk on several threads finds what one thread finds, each entry once,
// in a tree wider than the folders it keeps waiting, with what it cannot
// read reported and skipped entries left out; a stop ends every thread and
// leaves no folder open.
TEST_F(TempDir, ParallelWalkFindsEachEntryOnceAndStopsEverywhere) {
  for (int a = 0; a < 20; ++a) {
    for (int b = 0; b < 8; ++b) {
      const std::string dir = "w" + std::to_string(a) + "/x" + std::to_string(b);
      ASSERT_EQ(0, OsCreateDirectory(P(dir), false));
      for (int f = 0; f < 3; ++f) Put(P(dir + "/f" + std::to_string(f)), "x");
    }
  }
  ASSERT_EQ(0, OsCreateDirectory(P("skip/inner"), false));
  ASSERT_EQ(0, symlink("..", P("w0/loop").c_str()));
  ASSERT_EQ(0, chmod(root_.c_str(), 0755));
  for (int a = 0; a < 20; ++a) ASSERT_EQ(0, chmod(P("w" + std::to_string(a)).c_str(), 0755));
  ASSERT_EQ(0, chmod(P("w3/x1").c_str(), 0));
  struct Unreadable : Recorder {
    std::vector<std::string> paths;
    void OnUnreadable(const std::string& path, int) override { paths.push_back(path); }
  };
  const size_t fds = OpenDescriptorCount();
  int rc = test::AsOrdinaryUser([&]() {
    // The walk on one thread is the reference that the parallel result is compared with.
    Unreadable one;
    one.ignore.insert(P("skip"));
    OsFsTraverser single(root_, &one);
    if (single.Traverse() != 0) return 1;
    std::vector<Unreadable> parts(4);
    std::vector<IFsVisitor*> visitors;
    // The visitors are passed by address, which is valid because parts already has its final size
    // and does not grow.
    for (Unreadable& v : parts) {
      v.ignore.insert(P("skip"));
      visitors.push_back(&v);
    }
    OsFsTraverser walk(root_, nullptr);
    if (walk.TraverseParallel(visitors) != 0) return 2;
    // Multisets keep repeats, so an entry handed to two threads would make the comparison fail
    // where a plain set would hide it.
    std::multiset<std::string> got, unreadable;
    for (Unreadable& v : parts) {
      got.insert(v.visited.begin(), v.visited.end());
      unreadable.insert(v.paths.begin(), v.paths.end());
    }
    if (got != std::multiset<std::string>(one.visited.begin(), one.visited.end())) return 3;
    // 20 outer folders, 160 inner ones and 480 files, less the 3 files in the closed w3/x1: 657.
    // The closed folder itself is still visited, while the skipped folder and the link are not
    // counted.
    if (got.size() != 20 + 20 * 8 + 20 * 8 * 3 - 3) return 4;
    if (unreadable != std::multiset<std::string>{P("w3/x1")} || walk.unreadable() != 1) return 5;

    // The third entry any thread visits stops the walk everywhere.
    std::atomic<int> seen{0};
    struct Stopper : IFsVisitor {
      std::atomic<int>* seen;
      // The counter is shared by the four visitors and increased atomically. The first two entries
      // pass and each one from the third on is refused, so a thread that was already busy stops as
      // well.
      int Visit(const OsFileStat&) override { return ++*seen >= 3 ? -1 : 0; }
      bool IsIgnored(const std::string&) override { return false; }
    };
    std::vector<Stopper> stoppers(4);
    visitors.clear();
    for (Stopper& s : stoppers) {
      s.seen = &seen;
      visitors.push_back(&s);
    }
    if (OsFsTraverser(root_, nullptr).TraverseParallel(visitors) != 0) return 6;
    // Three visits bring about the stop, and each of the 4 threads may have had one more entry in
    // hand at that moment, so up to 7 are accepted.
    if (seen.load() > 3 + 4) return 7;
    Recorder none;
    if (OsFsTraverser(P("missing"), nullptr).TraverseParallel({&none}) != -1) return 8;
    return 0;
  });
  chmod(P("w3/x1").c_str(), 0700);
  EXPECT_EQ(0, rc);
  EXPECT_EQ(fds, OpenDescriptorCount());
}

TEST_F(TempDir, TrashKeepsWhatItCannotMove) {
  std::string trash = P("home/Trash");
  Put(P("doc 1.txt"), "one");
  EXPECT_EQ(0, internal::MoveToTrash(P("doc 1.txt"), trash, false));
  EXPECT_FALSE(OsExists(P("doc 1.txt")));
  EXPECT_EQ("one", Get(trash + "/files/doc 1.txt"));
  char real[PATH_MAX];
  // The trash record holds the resolved path, which differs from root_ when /tmp is itself a link.
  ASSERT_NE(nullptr, realpath(root_.c_str(), real));
  std::string info = Get(trash + "/info/doc 1.txt.trashinfo");
  // Position 0 means the text starts with this. The date after it changes with each run and is
  // left out of the comparison; the space in the name is written as %20.
  EXPECT_EQ(0u, info.find("[Trash Info]\nPath=" + std::string(real) + "/doc%201.txt\nDeletionDate="))
      << info;

  // The same name again gets a new entry; a folder goes whole.
  Put(P("doc 1.txt"), "two");
  EXPECT_EQ(0, internal::MoveToTrash(P("doc 1.txt"), trash, false));
  EXPECT_EQ("two", Get(trash + "/files/doc 1.txt.2"));
  ASSERT_EQ(0, OsCreateDirectory(P("dir/sub"), false));
  EXPECT_EQ(0, internal::MoveToTrash(P("dir"), trash, false));
  EXPECT_TRUE(OsDirExists(trash + "/files/dir/sub"));
  EXPECT_EQ(0, internal::MoveToTrash(P("missing"), trash, false));

  // No usable trash: nothing is deleted.
  Put(P("kept"), "kept");
  // With no home trash and the per-file-system trash switched off there is nowhere to move the
  // file, and it must stay.
  EXPECT_EQ(-1, internal::MoveToTrash(P("kept"), "", false));
  struct stat a, b;
  if (stat("/dev/shm", &b) == 0 && stat("/tmp", &a) == 0 && a.st_dev != b.st_dev) {
    std::string other = MakeTemp("/dev/shm");
    EXPECT_EQ(-1, internal::MoveToTrash(P("kept"), other + "/Trash", false));
    // The refusal must come before anything is created, so no trash folder may appear on the other
    // device.
    EXPECT_FALSE(OsExists(other + "/Trash"));
  }
  EXPECT_EQ("kept", Get(P("kept")));

  // The public entry point uses the user's data folder.
  const char* old = getenv("XDG_DATA_HOME");
  // Copied because setenv may invalidate the text getenv returned. After that, old only tells
  // whether the variable was set, since unset and empty are not the same state to restore.
  std::string saved = old ? old : "";
  setenv("XDG_DATA_HOME", P("xdg").c_str(), 1);
  EXPECT_EQ(0, OsDeleteFile(P("kept"), true));
  if (old) {
    setenv("XDG_DATA_HOME", saved.c_str(), 1);
  } else {
    unsetenv("XDG_DATA_HOME");
  }
  EXPECT_EQ("kept", Get(P("xdg/Trash/files/kept")));
}

TEST_F(TempDir, FileSha1) {
  Put(P("empty"), "");
  Put(P("big"), std::string(65536, 'a'));
  std::string out;
  EXPECT_EQ(ERR_SUCCESS, FileSha1(P("empty"), &out));
  // The SHA-1 of no bytes at all, written out so that this case does not depend on Sha1Hex.
  EXPECT_EQ("da39a3ee5e6b4b0d3255bfef95601890afd80709", out);
  std::string want;
  Sha1Hex(std::string(65536, 'a'), &want);
  EXPECT_EQ(ERR_SUCCESS, FileSha1(P("big"), "", &out));
  EXPECT_EQ(want, out);
  // Around the sizes where reading switches from one call to blocks.
  for (size_t size : {size_t{1}, size_t{262143}, size_t{262144}, size_t{262145},
                      size_t{3 * 262144 + 5}}) {
    std::string data(size, '\0');
    // i * 7 alone repeats every 256 bytes, which would make all blocks of 262144 bytes alike. The
    // i / 1000 term shifts the pattern so that they differ, and a block read twice or out of order
    // changes the digest.
    for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>(i * 7 + i / 1000);
    Put(P("sized"), data);
    Sha1Hex(data, &want);
    EXPECT_EQ(ERR_SUCCESS, FileSha1(P("sized"), &out)) << size;
    EXPECT_EQ(want, out) << size;
  }

  ASSERT_EQ(0, mkfifo(P("fifo").c_str(), 0600));
  // Missing, a FIFO and a folder give the same error, and the output string must keep its old
  // value in all three.
  for (const std::string& bad : {P("missing"), P("fifo"), root_}) {
    std::string untouched = "keep";
    EXPECT_EQ(ERR_OS_IO, FileSha1(bad, &untouched)) << bad;
    EXPECT_EQ("keep", untouched);
  }

  // The flag is global, so it is cleared again right after the call. The file hashed without
  // trouble above, so the failure comes from the flag alone.
  SetAborted(true);
  std::string untouched = "keep";
  EXPECT_EQ(ERR_OS_IO, FileSha1(P("big"), &untouched));
  SetAborted(false);
  EXPECT_EQ("keep", untouched);
}

// A stamp vouches for what was read only when a change made in the tick of
// the read would have moved it: one older than the read by the file
// system's grain. Whole seconds (a grain of two) or the coarse clock's.
TEST(StampOlderThan, OnlyAStampOlderThanTheGrainVouches) {
  const int64_t s = 1000000000;
  // The nanosecond part of change_ns selects the grain. 10 s exactly counts as a whole-second
  // stamp: 11 s is 1 s later and within the grain of two, while 12 s + 1 ns is beyond it. With 10
  // s + 1 ns the fine grain applies: 499999 ns later is still too close, but 11 s is far enough. A
  // stamp equal to the read never counts as older.
  const struct {
    int64_t change_ns, since_ns;
    bool older;
  } cases[] = {
      {10 * s, 11 * s, false},               // whole seconds: within two
      {10 * s, 12 * s + 1, true},            // beyond two
      {10 * s + 1, 10 * s + 500000, false},  // within any coarse tick
      {10 * s + 1, 11 * s, true},
      {10 * s + 1, 10 * s + 1, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.older, OsStampOlderThan(c.change_ns, c.since_ns))
        << c.change_ns << " " << c.since_ns;
  }
}

}  // namespace
}  // namespace yt
