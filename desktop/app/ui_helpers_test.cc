/*
 * Checks the shared helpers against fixed tables, a fake kernel and a real folder picker driven by
 * a timer. The lookup and folder tests fill a FakeKernel on the stack, install it with
 * SetAppKernelForTest and take it out again before it is destroyed. Helper state such as the data
 * folder and the last picked folder outlives a single test, so the tests depend on what ran before
 * them in the same process. The picker test needs a running QApplication.
 */
#include "desktop/app/ui_helpers.h"

#include <unistd.h>

#include <algorithm>

#include <QApplication>
#include <QFileDialog>
#include <QTimer>

#include "desktop/app/fake_kernel.h"
#include "desktop/app/test_home.h"
#include "gtest/gtest.h"

namespace {

// The values sit on both sides of each change of unit, such as 1023 and 1024 bytes or 3599 and
// 3661 seconds, where a wrong comparison would show.
TEST(UiHelpers, FormatsSpeedsSizesAndTimes) {
  const struct {
    double speed;
    const char* text;
  } speeds[] = {{0, "0.0B/秒"}, {1023, "1023.0B/秒"}, {1024, "1.0KB/秒"}, {1536, "1.5KB/秒"},
                {1048576, "1.0MB/秒"}, {1099511627776.0, "1.0TB/秒"}};
  for (const auto& c : speeds) EXPECT_EQ(c.text, FormatSpeed(c.speed)) << c.speed;

  const struct {
    int64_t size;
    const char* text;
  } sizes[] = {{-5, "-5字节"}, {0, "0字节"}, {1023, "1023字节"}, {1024, "1.0KB"},
               {1536, "1.5KB"}, {5LL << 30, "5.0GB"}, {3LL << 40, "3.0TB"}};
  for (const auto& c : sizes) EXPECT_EQ(c.text, FormatSize(c.size)) << c.size;

  const struct {
    uint32_t seconds;
    const char* text;
  } times[] = {{0, "0秒"},        {59, "59秒"},        {61, "1分1秒"},
               {3599, "59分59秒"}, {3661, "1时1分"},     {86399, "23时59分"},
               {86400, "1天0时"},   {90000, "1天1时"},    {30u * 86400, "一些时间,请耐心等待"}};
  for (const auto& c : times) EXPECT_EQ(c.text, FormatRemainingTime(c.seconds)) << c.seconds;
}

TEST(UiHelpers, NamesErrorCodesAndPaths) {
  EXPECT_EQ("UI_ERROR_SYNC_NOENT", ErrorCodeName(7));
  EXPECT_EQ("UI_ERROR_NOT_SYNC_CREATOR", ErrorCodeName(65));
  EXPECT_EQ("", ErrorCodeName(1));
  EXPECT_EQ("c.txt", FileNameOfPath("/a/b/c.txt"));
  // The text after the last slash is empty here, while "plain" has no slash at all; both give an
  // empty name.
  EXPECT_EQ("", FileNameOfPath("/a/b/"));
  EXPECT_EQ("", FileNameOfPath("plain"));
  const std::string version = GetVersionText();
  // Two dots mean three parts, which holds for any four-part product version, so the test need not
  // change with the release.
  EXPECT_EQ(2, std::count(version.begin(), version.end(), '.')) << version;
  EXPECT_EQ("", GetProductVersion("/bin/sh"));
}

TEST(UiHelpers, LooksUpSyncsAndLocalTrees) {
  yt::FakeKernel kernel;
  yt::SyncInfo remote_only;
  remote_only.sync_id = 3;
  remote_only.trees.push_back(yt::TreeInfo{});
  remote_only.trees[0].tree_id = 30;
  remote_only.trees[0].root = "/srv/docs";
  // Starts as a copy, so this sync holds the remote tree 30 at index 0 and the local tree 41 at
  // index 1. GetLocalTreeId has to skip the first one to pass.
  yt::SyncInfo local = remote_only;
  local.sync_id = 4;
  local.trees.push_back(yt::TreeInfo{});
  local.trees[1].tree_id = 41;
  local.trees[1].root = "/home/u/Docs";
  local.trees[1].is_local = true;
  kernel.syncs = {remote_only, local};
  SetAppKernelForTest(&kernel);

  EXPECT_TRUE(IsLocalSyncRoot("/home/u/Docs"));
  EXPECT_FALSE(IsLocalSyncRoot("/home/u/Docs/"));
  EXPECT_FALSE(IsLocalSyncRoot("/home/u/docs"));
  EXPECT_FALSE(IsLocalSyncRoot("/srv/docs"));  // not a local tree
  yt::SyncInfo found;
  ASSERT_TRUE(FindSyncInfo(4, &found));
  EXPECT_EQ(41, GetLocalTreeId(found));
  EXPECT_EQ(-1, GetLocalTreeId(remote_only));
  EXPECT_TRUE(SyncHasLocalTree(4));
  EXPECT_FALSE(SyncHasLocalTree(3));
  EXPECT_FALSE(SyncHasLocalTree(99));
  // The kernel lives on this test's stack, so the pointer must not stay behind for later tests.
  SetAppKernelForTest(nullptr);
}

// The folders a new sync or backup may not take, judged before the kernel is
// asked: "/", the program's own data and settings, and any folder on, inside
// or around a local tree of a sync or backup.
TEST(UiHelpers, RefusesDangerousTreeFolders) {
  const char* saved = getenv("XDG_CONFIG_HOME");
  // Copied at once, because the text getenv points to may no longer be valid after the setenv
  // below.
  const std::string saved_config = saved ? saved : "";
  // Puts the settings folder at /home/u/.config/Yaltor, which the cases below count on.
  setenv("XDG_CONFIG_HOME", "/home/u/.config", 1);
  SetOwnDataFolder("/home/u/.local/share/B");
  yt::FakeKernel kernel;
  yt::SyncInfo sync;
  sync.trees.resize(2);
  sync.trees[0].root = "/home/u/Photos";
  sync.trees[0].is_local = true;
  sync.trees[1].root = "/srv/remote";  // another device's folder
  kernel.syncs = {sync};
  yt::BackupInfo backup;
  backup.src_tree.root = "/data/src";
  backup.src_tree.is_local = true;
  yt::TreeInfo target;
  target.root = "/backup/laptop/night";
  target.is_local = true;
  backup.target_trees = {target};
  kernel.backups = {backup};
  SetAppKernelForTest(&kernel);
  const struct {
    const char* folder;
    yt::err_t want;
  } cases[] = {
      {"/", yt::ERR_INVALID_PATH},
      {"/home", yt::ERR_INVALID_PATH},
      {"/home/u", yt::ERR_INVALID_PATH},
      {"/home/u/.local/share/B", yt::ERR_INVALID_PATH},
      {"/home/u/.local/share/B/", yt::ERR_INVALID_PATH},
      {"/home/u/.config", yt::ERR_INVALID_PATH},
      {"/home/u/.config/Yaltor", yt::ERR_INVALID_PATH},
      {"/home/u/.local/share/B/Log", yt::ERR_INVALID_PATH},  // inside them
      {"/home/u/.config/Yaltor/x", yt::ERR_INVALID_PATH},
      {"/home/u/Photos", yt::ERR_EXISTING_TREE},
      {"/home/u/Photos/2024", yt::ERR_NESTED_TREE},
      {"/data", yt::ERR_NESTED_TREE},
      {"/data/src/a", yt::ERR_NESTED_TREE},
      {"/backup", yt::ERR_NESTED_TREE},
      {"/backup/laptop/night/x", yt::ERR_NESTED_TREE},
      {"/home/u/PhotosOld", yt::ERR_SUCCESS},
      {"/home/u/.local/share/Bee", yt::ERR_SUCCESS},
      {"/home/u/.config/other", yt::ERR_SUCCESS},
      {"/srv/remote/in", yt::ERR_SUCCESS},  // not a tree of this device
  };
  // Names that merely begin like a forbidden one, such as PhotosOld and Bee, must pass: the
  // comparison goes by whole path components, not by leading characters.
  for (const auto& c : cases) EXPECT_EQ(c.want, CheckNewTreeFolder(c.folder)) << c.folder;
  // Without a folder there is nothing to check again, so these calls get the general text for the
  // code.
  EXPECT_NE("", RefusedFolderText(yt::ERR_INVALID_PATH));
  EXPECT_NE("", RefusedFolderText(yt::ERR_NESTED_TREE));
  EXPECT_EQ("", RefusedFolderText(yt::ERR_GENERAL));
  // Given the folder, the text names the one reason that applies.
  const struct {
    const char* folder;
    const char* words;
  } reasons[] = {
      {"/", "不能选择根目录"},
      {"/home/u", "此目录含有雅拓自己的数据目录“/home/u/.local/share/B”"},
      {"/home/u/.local/share/B/", "此目录就是雅拓自己的数据目录"},
      {"/home/u/.config/Yaltor/x", "此目录位于雅拓自己的设置目录“/home/u/.config/Yaltor”之内"},
      {"/home/u/Photos/2024", "此目录位于已有的同步或备份目录“/home/u/Photos”之内"},
      {"/data", "此目录含有已有的同步或备份目录“/data/src”"},
  };
  for (const auto& r : reasons) {
    // The code from the check is handed back with the same folder, as a caller would do it, so the
    // second check agrees and the specific reason is returned.
    const std::string text = RefusedFolderText(CheckNewTreeFolder(r.folder), r.folder);
    EXPECT_NE(std::string::npos, text.find(r.words)) << r.folder << ": " << text;
  }
  SetAppKernelForTest(nullptr);
  // An empty data folder is skipped by the check, so later tests are not bound by this one.
  SetOwnDataFolder("");
  if (saved) {
    setenv("XDG_CONFIG_HOME", saved_config.c_str(), 1);
  } else {
    // A variable that was unset before is removed again instead of being left empty.
    unsetenv("XDG_CONFIG_HOME");
  }
}

// The picker opens in the home folder, then in the last folder chosen; never
// in the folder the program was started from. Its window is titled with a
// caption like the other windows, not with the prompt "请选择目录:".
TEST(UiHelpers, FolderPickerOpensAtHomeThenTheLastChoice) {
  // Must come before the first pick, since PickFolderStart reads HOME when nothing has been picked
  // yet.
  TestHome home;
  const std::string chosen = home.path() + "/chosen";
  ASSERT_TRUE(QDir().mkpath(QString::fromStdString(chosen)));
  // Makes the working directory differ from the home folder, so a picker that opened in the
  // working directory would be noticed.
  ASSERT_EQ(0, chdir("/tmp"));
  std::vector<std::string> opened_at;
  std::vector<std::string> titles;
  // Has to be called before PickFolder, which blocks while the dialog is open. The zero-delay
  // timer fires inside the dialog's own event loop and answers it from there.
  auto answer = [&](bool pick) {
    // pick is captured by value because it is gone when the timer fires; the captured vectors
    // belong to the test and are still alive.
    QTimer::singleShot(0, [&, pick]() {
      auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
      if (!dialog) return;
      opened_at.push_back(dialog->directory().absolutePath().toStdString());
      titles.push_back(dialog->windowTitle().toStdString());
      if (!pick) {
        dialog->reject();
        return;
      }
      dialog->setDirectory(QString::fromStdString(chosen));
      dialog->selectFile(QString::fromStdString(chosen));
      // accept is protected in QFileDialog but public in QDialog. The call is virtual, so the file
      // dialog's own version still runs.
      static_cast<QDialog*>(dialog)->accept();
    });
  };
  std::string folder;
  answer(false);
  EXPECT_FALSE(PickFolder(nullptr, &folder));
  answer(true);
  ASSERT_TRUE(PickFolder(nullptr, &folder));
  EXPECT_EQ(chosen, folder);
  answer(false);
  PickFolder(nullptr, &folder);
  // The second picker opens at home again because the cancelled first one stored nothing; the
  // third opens at the folder picked by the second.
  EXPECT_EQ((std::vector<std::string>{home.path(), home.path(), chosen}), opened_at);
  EXPECT_EQ(std::vector<std::string>(3, "选择目录"), titles);
  EXPECT_EQ(chosen, PickFolderStart());
  ASSERT_TRUE(QDir(QString::fromStdString(chosen)).removeRecursively());
  EXPECT_EQ(home.path(), PickFolderStart()) << "a folder gone since falls back to home";
}

}  // namespace
