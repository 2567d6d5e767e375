// The pages and dialogs on the real kernel, with other devices as separate
// kernel processes on loopback: a sync folder made from the page, a sync of
// another device of the account browsed remotely, and a sync shared with a
// device of another account found by a device search. Pictures of what the
// user sees are saved into the build folder.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include <QApplication>
#include <QDir>
#include <QImage>
#include <QPixmap>

#include "desktop/app/event_listener.h"
#include "desktop/app/page_common.h"
#include "desktop/app/preview.h"
#include "desktop/app/share_dialog.h"
#include "desktop/app/sync_page.h"
#include "desktop/app/ui_helpers.h"
#include "kernel/database/content_provider.h"
#include "kernel/database/content_resolver.h"
#include "kernel/facade/kernel_test_support.h"
#include "kernel/message/kernel_requests.h"

namespace {

using yt::kernel_test::FreePort;
using yt::kernel_test::kPassphrase;

// One kernel in the test-only host, driven through its stdin.
class HostProcess {
 public:
  HostProcess(const std::string& home, const std::string& passphrase) {
    int in[2], out[2];
    EXPECT_EQ(0, pipe2(in, O_CLOEXEC));
    EXPECT_EQ(0, pipe2(out, O_CLOEXEC));
    const std::string discover = std::to_string(FreePort(false));
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      const int null = open("/dev/null", O_WRONLY);
      dup2(null, 2);
      execl(YT_KERNEL_HOST, YT_KERNEL_HOST, "--home", home.c_str(), "--passphrase", passphrase.c_str(),
            "--discover-port", discover.c_str(), "--confirm-new-devices", "off", nullptr);
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    to_ = in[1];
    from_ = out[0];
  }
  ~HostProcess() {
    if (to_ >= 0) close(to_);
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (from_ >= 0) close(from_);
  }
  std::string ReadLine() {
    for (;;) {
      const size_t nl = buffer_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return line;
      }
      struct pollfd p = {from_, POLLIN, 0};
      if (poll(&p, 1, 60000) <= 0) return "";
      char chunk[512];
      const ssize_t n = read(from_, chunk, sizeof(chunk));
      if (n <= 0) return "";
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }
  std::string Ask(const std::string& command) {
    const std::string line = command + "\n";
    EXPECT_EQ(static_cast<ssize_t>(line.size()), write(to_, line.data(), line.size()));
    return ReadLine();
  }
  int32_t RoutePort() {
    std::istringstream in(ReadLine());
    std::string word, uuid;
    int32_t discover = 0, route = 0;
    in >> word >> uuid >> discover >> route;
    return word == "ready" ? route : -1;
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1;
  int from_ = -1;
  std::string buffer_;
};

// Polls until done(), handling the window's events meanwhile; a minute at most.
bool WaitFor(const std::function<bool()>& done) {
  for (int i = 0; i < 600; ++i) {
    if (done()) return true;
    QApplication::processEvents();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

void SaveShot(QWidget& w, const char* name) {
  QApplication::processEvents();
  const QString dir = QString::fromUtf8(YT_APP_BIN_DIR) + "/shots";
  QDir().mkpath(dir);
  EXPECT_TRUE(w.grab().toImage().save(dir + "/" + name + ".png")) << name;
}

class PagesOnTheKernel : public yt::kernel_test::KernelTest {
 protected:
  void SetUp() override {
    KernelTest::SetUp();
    PageHooks& h = Hooks();
    h.message = [this](const std::string& text, const std::string&, int, CWnd*) {
      messages_.push_back(text);
      return static_cast<int>(kAnswerOk);
    };
    h.pick_folder = [this](CWnd*, std::string* folder) {
      *folder = folder_;
      return true;
    };
    h.run_modal = [](CDialog*) { return intptr_t(IDCANCEL); };
    h.open_path = [](const std::string&) {};
  }
  void TearDown() override {
    ResetPageHooks();
    KernelTest::TearDown();
  }
  // Device b makes a sync "music" of the folder, marks its root a favorite,
  // and this kernel is told where b is.
  void ShareMusicFrom(HostProcess* b, const std::string& music) {
    const int32_t b_route = b->RoutePort();
    ASSERT_GT(b_route, 0);
    std::istringstream created(b->Ask("create-sync music"));
    std::string ok, uuid;
    int32_t b_sync = -1;
    ASSERT_TRUE(created >> ok >> b_sync >> uuid);
    ASSERT_EQ(0u, b->Ask("create-tree " + std::to_string(b_sync) + " " + music).find("ok "));
    ASSERT_EQ("ok", b->Ask("add-favorite 1 /"));
    yt::IssueDeviceInfoRequest request;
    request.body().mutable_uri()->set_host("127.0.0.1");
    request.body().mutable_uri()->set_port(b_route);
    request.body().mutable_uri()->set_is_ipv6(false);
    ASSERT_EQ(yt::ERR_SUCCESS, yt::PostMessage(yt::kInnerPullFronter, &request));
  }

  std::vector<std::string> messages_;
  std::string folder_;
};

TEST_F(PagesOnTheKernel, CreateBrowseAndShare) {
  ASSERT_EQ(yt::ERR_SUCCESS, Start());
  ASSERT_EQ(kernel_, AppKernel()) << "the pages talk to the process's kernel";
  CPage0 page;
  page.Create(104, nullptr);
  page.resize(798, 490);
  page.show();

  // A sync folder made from the page's button.
  folder_ = MakeDir("work");
  std::ofstream(folder_ + "/plan.txt") << "plan";
  page.OnCreateSync();
  EXPECT_TRUE(messages_.empty());
  // The kernel answers from a cache that follows its tables shortly after.
  ASSERT_TRUE(WaitFor([&] {
    page.SendMessage(WM_YT_KERNEL_EVENT, kEventListChanged, 0);
    return page.List().GetItemCount() == 1;
  }));
  ASSERT_EQ(1, page.List().GetItemCount());
  EXPECT_EQ("work", page.List().GetItemText(0, 0));
  EXPECT_EQ("打开", page.List().GetItemText(0, 3));
  const int32_t work = static_cast<int32_t>(page.List().GetItemData(0));
  page.OnCreateSync();
  EXPECT_EQ((std::vector<std::string>{"此目录已经是同步目录！"}), messages_);

  // Another device of this account holds "music"; once it is known, the
  // page shows it as a remote row and the browser lists its files.
  const std::string music = MakeDir("b_music");
  MakeDir("b_music/live");
  std::ofstream(music + "/song.mp3") << "0123456789";
  HostProcess b(home_ + "/b", kPassphrase);
  ShareMusicFrom(&b, music);
  if (HasFatalFailure()) return;
  int row = -1;
  ASSERT_TRUE(WaitFor([&] {
    page.SendMessage(WM_YT_KERNEL_EVENT, kEventListChanged, 0);
    for (int r = 0; r < page.List().GetItemCount(); ++r) {
      if (page.List().GetItemText(r, 0) == "music" && page.List().GetItemText(r, 1) == "1个设备") row = r;
    }
    return row >= 0;
  }));
  EXPECT_EQ(1, page.List().GetLocalRowCount());
  EXPECT_EQ("还未同步到本地", page.List().GetItemText(row, 2));
  SaveShot(page, "sync_page_kernel");
  const int32_t music_id = static_cast<int32_t>(page.List().GetItemData(row));

  CPreView view(music_id);
  view.Create(CPreView::kTemplate, nullptr);
  view.show();
  ASSERT_TRUE(WaitFor([&] {
    view.ListFolder("/");
    return view.List().GetItemCount() == 2;
  }));
  EXPECT_EQ("live", view.List().GetItemText(0, 0));
  EXPECT_EQ("-", view.List().GetItemText(0, 1));
  EXPECT_EQ("song.mp3", view.List().GetItemText(1, 0));
  EXPECT_EQ("10字节", view.List().GetItemText(1, 1));
  SaveShot(view, "remote_browser_kernel");
  view.DestroyWindow();

  // A device of another account, as discovery would have recorded it, is
  // found by the share dialog's search and gets the sync.
  HostProcess c(home_ + "/c", "another account");
  const int32_t c_route = c.RoutePort();
  ASSERT_GT(c_route, 0);
  yt::ContentValues peer;
  peer.PutString("info_hash", "0000000000000000000000000000000000000000", false);
  peer.PutString("peer_host", "127.0.0.1", false);
  peer.PutInt("peer_port", c_route);
  peer.PutInt("peer_is_lan", 1);
  peer.PutInt("peer_is_ipv6", 0);
  ASSERT_GE(yt::GetContentResolver()->Insert(yt::DHTPeerUri(), peer, 0), 0);
  CAddDevice share(work);
  share.Create(CAddDevice::kTemplate, nullptr);
  share.show();
  ASSERT_TRUE(WaitFor([&] { return !share.DevicePage().isHidden(); }));
  CYaListShareDevice& list = share.DevicePage().List();
  ASSERT_EQ(1, list.GetItemCount());
  CRect cell;
  list.GetSubItemRect(0, 0, LVIR_BOUNDS, &cell);
  list.PressAt(CPoint(cell.left + 30, cell.top + 10));
  share.DevicePage().UpdateCountText();
  SaveShot(share, "share_dialog_kernel");
  share.OkButton().Click();
  yt::SyncInfo info;
  ASSERT_EQ(yt::ERR_SUCCESS, kernel_->QuerySyncInfo(work, &info));
  ASSERT_TRUE(WaitFor([&] { return c.Ask("syncs").find(info.uuid) != std::string::npos; }));
  share.DestroyWindow();
  page.DestroyWindow();
}

// A file sent into the folder the browser shows appears in it once the
// upload ends, without the user asking for the folder again, although the
// other device takes the file in through its watcher only a moment after
// the transfer.
TEST_F(PagesOnTheKernel, UploadedFileAppearsInTheBrowser) {
  ASSERT_EQ(yt::ERR_SUCCESS, Start());
  const std::string music = MakeDir("b_music");
  std::ofstream(music + "/song.mp3") << "0123456789";
  HostProcess b(home_ + "/b", kPassphrase);
  ShareMusicFrom(&b, music);
  if (HasFatalFailure()) return;
  int32_t music_id = -1;
  ASSERT_TRUE(WaitFor([&] {
    std::vector<yt::SyncInfo> syncs;
    if (kernel_->QuerySyncInfo(&syncs) != 0) return false;
    for (const yt::SyncInfo& s : syncs) {
      if (s.name == "music" && s.sync_perm == 3) music_id = s.sync_id;
    }
    return music_id >= 0;
  }));

  // The browser's periodic listing is put off, so that only what follows
  // the upload can bring the file in.
  CPreView::SetPollPeriod(200);
  CPreView::SetRefreshPeriod(3600 * 1000);
  CPreView view(music_id);
  view.Create(CPreView::kTemplate, nullptr);
  view.show();
  ASSERT_TRUE(WaitFor([&] {
    view.ListFolder("/");
    return view.List().GetItemCount() == 1;
  }));
  EXPECT_EQ("1项", view.CountLabel().GetWindowText());

  const std::string local = MakeDir("a_files") + "/new.txt";
  std::ofstream(local) << "fresh";
  Hooks().pick_file = [&](CWnd*, std::string* file) {
    *file = local;
    return true;
  };
  // The progress window runs until the transfer closes it.
  Hooks().run_modal = [](CDialog* dialog) { return dialog->DoModal(); };
  view.UploadButton().Click();
  EXPECT_TRUE(messages_.empty()) << messages_.front();
  ASSERT_TRUE(WaitFor([&] { return IsRegularFile(music + "/new.txt"); }));
  const bool shown = WaitFor([&] { return view.List().GetItemCount() == 2; });
  EXPECT_TRUE(shown) << "the browser still lists " << view.List().GetItemCount() << " rows";
  if (shown) {
    const std::vector<std::string> names = {view.List().GetItemText(0, 0), view.List().GetItemText(1, 0)};
    EXPECT_NE(std::find(names.begin(), names.end(), "new.txt"), names.end());
    EXPECT_EQ("2项", view.CountLabel().GetWindowText());
  }
  view.DestroyWindow();
  CPreView::SetPollPeriod(1000);
  CPreView::SetRefreshPeriod(5000);
}

}  // namespace
