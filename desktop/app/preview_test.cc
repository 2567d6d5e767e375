// The remote folder browser against the scripted kernel: listing, the path
// bar, and downloads and uploads through the progress window.
#include "desktop/app/preview.h"

#include <sys/stat.h>

#include "desktop/app/page_test_util.h"
#include "gtest/gtest.h"

namespace {

// The fixture puts one sync with id 4 into a scripted kernel, and tests call the dialog's handlers
// directly instead of sending input. A test fills the kernel's listings, transfer states and
// results first, acts, then compares the list rows, the kernel's call log, the messages and the
// opened files. Transfers block inside the modal progress window, so once a handler returns, the
// transfer has ended or been stopped and its results can be checked.
yt::FileInfo File(const std::string& name, int64_t length, bool cached = false, int64_t mtime = 0) {
  yt::FileInfo f;
  f.name = name;
  f.type = 0;
  f.length = length;
  f.is_cached = cached;
  f.mtime = mtime;
  return f;
}

yt::FileInfo Folder(const std::string& name) {
  yt::FileInfo f;
  f.name = name;
  f.type = 1;
  return f;
}

// As the tests script them, 1 and 2 leave a transfer running, 3 ends it well and 4 ends it with a
// failure that error explains. The percent shown comes from the two byte counts: total 100 with 50
// left gives 50.
yt::UpDownloadStatus State(int32_t status, int64_t total = 0, int64_t left = 0, int32_t error = 0) {
  yt::UpDownloadStatus s;
  s.status = status;
  s.total_bytes = total;
  s.bytes_left = left;
  s.error = error;
  return s;
}

class PreviewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both periods are static, so they outlive the dialog; TearDown puts them back for whatever
    // runs next in this process.
    CPreView::SetPollPeriod(5);
    // No periodic listing slips into the kernel's log between the calls a
    // test looks for, however slowly a busy machine runs it.
    CPreView::SetRefreshPeriod(3600 * 1000);
    yt::SyncInfo s;
    s.sync_id = 4;
    s.name = "photos";
    s.sync_perm = 3;
    env.kernel.syncs = {s};
  }
  // Opening already lists "/", so a test sets that listing beforehand, and entry 0 of the kernel's
  // log is this first ListSync.
  void Open() {
    view = std::make_unique<CPreView>(4);
    view->Create(CPreView::kTemplate, nullptr);
    view->show();
  }
  void TearDown() override {
    if (view) view->DestroyWindow();
    CPreView::SetPollPeriod(1000);
    CPreView::SetRefreshPeriod(5000);
  }
  std::string WriteFile(const std::string& name, mode_t mode, const char* text = "data") {
    const std::string path = dir.path() + "/" + name;
    FILE* f = fopen(path.c_str(), "w");
    fputs(text, f);
    fclose(f);
    // The mode is set after writing because fopen creates files without execute bits and under the
    // umask; chmod gives exactly the mode asked for.
    chmod(path.c_str(), mode);
    return path;
  }
  // The progress window runs for real: its timers poll the kernel.
  // percents: what the window shows, read as each status is asked for (by
  // then the one before it is shown) and once more when it closes. A timer
  // of its own beside the window's would miss a state when a busy machine
  // delays it past the next poll.
  void RealProgress(std::vector<int>* percents = nullptr) {
    // percents is captured as a pointer, so the caller's vector must live until the last modal
    // window has closed.
    env.on_modal = [this, percents](CDialog* d) {
      auto* wait = dynamic_cast<CPreviewWait*>(d);
      EXPECT_NE(nullptr, wait);
      auto note = [wait, percents]() {
        // Only changes are kept: readings of 0, 0, 50, 100 are stored as 0, 50, 100.
        if (percents->empty() || percents->back() != wait->Percent()) percents->push_back(wait->Percent());
      };
      if (percents && wait) env.kernel.before_download_status = note;
      const int result = d->DoModal();
      if (percents && wait) note();
      // The hook holds a pointer to this progress window, so it is removed before a later transfer
      // could call it with the window gone.
      env.kernel.before_download_status = nullptr;
      return result;
    };
  }

  PageTestEnv env;
  TempDir dir;
  std::unique_ptr<CPreView> view;
};

TEST_F(PreviewTest, ListingAndPathBar) {
  // Folders and files are mixed on purpose. The rows must show folders first, with the kernel's
  // order kept inside each group, so b.jpg stays ahead of a.txt.
  env.kernel.listings["/"] = {File("b.jpg", 1536, true, 1700000000000LL), Folder("2023"), File("a.txt", 10),
                              Folder("2024")};
  env.kernel.listings["/2024"] = {Folder("may")};
  std::vector<yt::FileInfo> many;
  for (int i = 0; i < 11; ++i) many.push_back(File("f" + std::to_string(i), i));
  env.kernel.listings["/2024/may"] = many;
  Open();
  CYaListSync& list = view->List();
  ASSERT_EQ(4, list.GetItemCount());
  EXPECT_EQ(2, view->FolderRows());
  EXPECT_EQ("2023", list.GetItemText(0, 0));
  EXPECT_EQ("2024", list.GetItemText(1, 0));
  EXPECT_EQ("-", list.GetItemText(0, 1));
  EXPECT_EQ("b.jpg", list.GetItemText(2, 0));
  // 1536 / 1024 = 1.5; folders show "-" in this column instead.
  EXPECT_EQ("1.5KB", list.GetItemText(2, 1));
  EXPECT_EQ(CPreView::FormatTime(1700000000000LL), list.GetItemText(2, 2));
  EXPECT_EQ(1, list.GetCreatorFlag(2)) << "cached files carry the badge";
  EXPECT_EQ("4项", view->CountLabel().GetWindowText());
  EXPECT_EQ(188, list.GetHeaderCtrl()->Columns()[2].width);
  EXPECT_EQ("/", view->FolderPath());
  EXPECT_FALSE(view->UpButton().IsWindowEnabled());
  EXPECT_FALSE(view->UploadButton().isHidden());

  // Column 3 acts on the row itself, entering a folder or opening a file; column 4 brings up a
  // file's menu.
  view->OnCellClick(1, 3);
  EXPECT_EQ("/2024", view->FolderPath());
  EXPECT_TRUE(view->UpButton().IsWindowEnabled());
  view->OnDoubleClick(0);
  EXPECT_EQ("/2024/may", view->FolderPath());
  EXPECT_EQ("11项", view->CountLabel().GetWindowText());
  // With 11 rows this column is 17 narrower than the 188 it had with 4 rows.
  EXPECT_EQ(171, list.GetHeaderCtrl()->Columns()[2].width);
  view->OnUp();
  view->OnUp();
  EXPECT_EQ("/", view->FolderPath());
  EXPECT_FALSE(view->UpButton().IsWindowEnabled());
  EXPECT_EQ((std::vector<std::string>{"ListSync /", "ListSync /2024", "ListSync /2024/may", "ListSync /2024",
                                      "ListSync /"}),
            env.kernel.log);

  // A refresh redraws only for something other than a new time.
  list.SetItemText(0, 0, "marker");
  env.kernel.listings["/"][0].mtime = 5;
  view->RefreshFolder();
  EXPECT_EQ("marker", list.GetItemText(0, 0));
  // Index 0 is b.jpg in the kernel's order, though it is shown in row 2. Its new length makes the
  // whole list fill again, which is why the marker in row 0 gives way to "2023".
  env.kernel.listings["/"][0].length = 5;
  view->RefreshFolder();
  EXPECT_EQ("2023", list.GetItemText(0, 0));

  // A listing that fails must clear the rows and the count, not leave the previous folder's
  // entries on show.
  env.kernel.results["ListSync"] = yt::ERR_NONEXISTENT_SYNC;
  view->ListFolder("/");
  EXPECT_EQ(0, list.GetItemCount());
  EXPECT_EQ("0项", view->CountLabel().GetWindowText());
}

TEST_F(PreviewTest, NoUploadWithoutWritePermission) {
  env.kernel.syncs[0].sync_perm = 1;
  Open();
  EXPECT_TRUE(view->UploadButton().isHidden());
}

TEST_F(PreviewTest, DownloadOpensTheFileWithoutExecuteBits) {
  // The file starts with execute bits, so the mode check further down proves that the download
  // path took them away.
  const std::string fetched = WriteFile("a.txt", 0755);
  env.kernel.listings["/"] = {File("a.txt", 100)};
  env.kernel.download_target = fetched;
  env.kernel.download_states = {State(1), State(2, 100, 50), State(3, 100, 0)};
  Open();
  std::vector<int> percents;
  RealProgress(&percents);
  view->OnCellClick(0, 3);
  EXPECT_EQ((std::vector<std::string>{fetched}), env.opened);
  struct stat st;
  ASSERT_EQ(0, stat(fetched.c_str(), &st));
  EXPECT_EQ(0u, st.st_mode & 0111) << "a fetched file never keeps execute bits";
  // The 50 set by the second poll is read when the third status is asked for; the closing reading
  // then supplies the 100.
  EXPECT_NE(std::find(percents.begin(), percents.end(), 50), percents.end());
  EXPECT_EQ(100, percents.back());
  EXPECT_EQ(-1, view->DownloadTask());
  // Nothing follows the last space because a fetch into the cache passes an empty target. Entry 0
  // is the opening ListSync.
  EXPECT_EQ("StartupDownload /a.txt ", env.kernel.log[1]);
  EXPECT_EQ("ShutdownDownload 7", env.kernel.log[2]);
}

TEST_F(PreviewTest, RunnableFilesAreOpenedOnlyWhenTheUserSaysSo) {
  const std::string script = WriteFile("run.sh", 0644, "echo hi");
  // The literal is split because a hex escape takes in every hex digit after it: written in one
  // piece, the E of ELF would become part of the escape.
  const std::string elf = WriteFile("tool", 0644, "\x7f" "ELF....");
  const std::string entry = WriteFile("x.desktop", 0644, "[Desktop Entry]");
  env.kernel.listings["/"] = {File("run.sh", 7, true), File("tool", 7, true), File("x.desktop", 15, true)};
  Open();
  // All three files have mode 0644, so the question must come from name or content, not from
  // execute bits. Closing the question counts as a no.
  const struct {
    std::string path;
    int answer;
    bool opened;
  } cases[] = {{script, kAnswerNo, false}, {script, kAnswerYes, true}, {elf, kAnswerClosed, false},
               {entry, kAnswerNo, false}};
  for (const auto& c : cases) {
    env.opened.clear();
    env.messages.clear();
    env.answers = {c.answer};
    env.kernel.download_target = c.path;
    // Rows are looked up by name, so the cases do not depend on the order of the list.
    for (int r = 0; r < view->List().GetItemCount(); ++r) {
      if (dir.path() + "/" + view->List().GetItemText(r, 0) == c.path) view->OnDoubleClick(r);
    }
    ASSERT_EQ(1u, env.messages.size()) << c.path;
    EXPECT_EQ(c.opened, !env.opened.empty()) << c.path;
  }
  EXPECT_EQ(0, env.CountDialogs<CPreviewWait>()) << "cached files open without the progress window";
}

TEST_F(PreviewTest, FailedAndCancelledDownloads) {
  const std::string fetched = WriteFile("a.txt", 0644);
  env.kernel.listings["/"] = {File("a.txt", 100)};
  env.kernel.download_target = fetched;
  Open();
  RealProgress();
  env.kernel.download_states = {State(4)};
  view->OnCellClick(0, 3);
  EXPECT_EQ((std::vector<std::string>{"下载失败！"}), env.messages);
  EXPECT_TRUE(env.opened.empty());

  env.kernel.log.clear();
  // The scripted state is a running one, so it is the WM_CLOSE that ends the wait, 20 ms or about
  // four polls after the window starts.
  env.kernel.download_states = {State(2, 100, 90)};
  env.on_modal = [](CDialog* d) {
    QTimer::singleShot(20, d, [d]() { d->PostMessage(WM_CLOSE); });
    return d->DoModal();
  };
  view->OnDoubleClick(0);
  EXPECT_TRUE(env.opened.empty()) << "closing the progress window cancels";
  // Cancelling must also end the kernel's task; closing the window alone would leave it running.
  EXPECT_EQ("ShutdownDownload 7", env.kernel.log.back());

  // Here the start itself is refused, so the error text comes from the call's result and not from
  // a polled state.
  env.kernel.results["StartupDownload"] = yt::ERR_GENERAL;
  view->OnDoubleClick(0);
  EXPECT_EQ("发生未知错误", env.messages.back());
}

TEST_F(PreviewTest, DownloadIntoAPickedFolderDoesNotOpen) {
  const std::string target_dir = dir.Make("out");
  env.kernel.listings["/"] = {Folder("d"), File("a.txt", 100)};
  env.kernel.download_states = {State(3, 100, 0)};
  Open();
  RealProgress();
  env.folders = {target_dir};
  env.menu_choice = CPreView::ID_DOWNLOAD;
  view->OnCellClick(1, 4);
  EXPECT_EQ((std::vector<MenuEntry>{{CPreView::ID_DOWNLOAD, "下载"}}), env.menus.back());
  // The picked folder gets the file's name appended, so the kernel receives a full path as its
  // target.
  EXPECT_EQ("StartupDownload /a.txt " + target_dir + "/a.txt", env.kernel.log[1]);
  EXPECT_TRUE(env.opened.empty());
  view->OnCellClick(0, 4);
  EXPECT_EQ(1u, env.menus.size()) << "folders have no menu";
}

TEST_F(PreviewTest, Uploads) {
  const std::string local = WriteFile("up.txt", 0644);
  env.kernel.listings["/"] = {Folder("d")};
  Open();
  // Entering "d" first shows that the remote path is built from the folder shown: "/d" plus the
  // local file's last part gives "/d/up.txt".
  view->OnCellClick(0, 3);
  RealProgress();
  // Both failures have status 4, and the error number picks the message: 70 gives the one for an
  // existing file, 5 the general one. An empty message stands for success.
  const struct {
    std::vector<yt::UpDownloadStatus> states;
    std::string message;
  } cases[] = {
      {{State(4, 0, 0, 70)}, "文件已存在"},
      {{State(4, 0, 0, 5)}, "上传失败！"},
      {{State(2, 10, 5), State(3, 10, 0)}, ""},
  };
  for (const auto& c : cases) {
    env.messages.clear();
    env.kernel.log.clear();
    env.kernel.upload_states.assign(c.states.begin(), c.states.end());
    env.files = {local};
    view->UploadButton().Click();
    EXPECT_EQ(c.message.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.message},
              env.messages);
    EXPECT_EQ("StartupUpload /d/up.txt " + local, env.kernel.log[0]);
    // The kernel's task is shut down after failed uploads as well as after the good one.
    EXPECT_EQ("ShutdownUpload 8", env.kernel.log[1]);
  }
  env.kernel.log.clear();
  env.files = {dir.path() + "/missing"};
  view->UploadButton().Click();
  EXPECT_TRUE(env.kernel.log.empty()) << "a file that does not exist starts nothing";
}

}  // namespace
