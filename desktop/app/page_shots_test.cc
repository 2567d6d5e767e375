// Pictures of the sync page with live status, the share dialog, a sync's
// detail, the remote folder browser and the backup page, saved into the
// build folder for review by eye and checked for their structure.
#include <QDir>
#include <QImage>
#include <QPixmap>

#include "desktop/app/backup_page.h"
#include "desktop/app/device_manage.h"
#include "desktop/app/event_listener.h"
#include "desktop/app/page_test_util.h"
#include "desktop/app/preview.h"
#include "desktop/app/share_dialog.h"
#include "desktop/app/sync_page.h"
#include "gtest/gtest.h"

namespace {

// ExpectSkinnedFrame compares this for exact equality, so a change of the frame colour in the
// dialogs must be made here too.
const QColor kBorder(20, 138, 240);

// Handles pending events before grabbing, so that queued repaints are in the picture. A failed
// save is a non-fatal failure: the image is returned all the same and the pixel checks still run.
QImage Shot(QWidget& w, const char* name) {
  Drain();
  // RGB32 makes the pixels opaque; QColor equality compares alpha as well, so the exact checks
  // depend on it.
  const QImage image = w.grab().toImage().convertToFormat(QImage::Format_RGB32);
  const QString dir = QString::fromUtf8(YT_APP_BIN_DIR) + "/shots";
  QDir().mkpath(dir);
  EXPECT_TRUE(image.save(dir + "/" + name + ".png")) << name;
  return image;
}

// Pixels in a rectangle whose colour is close to c.
int Count(const QImage& image, const QRect& r, std::function<bool(QColor)> test) {
  // QRect's bottom() and right() are inclusive: QRect(40, 3, 200, 28) covers x 40 to 239 and y 3
  // to 30, 5600 pixels. Keep the rectangle inside the image, since pixelColor() outside it gives
  // an invalid colour whose components read 0, which Dark would count.
  int n = 0;
  for (int y = r.top(); y <= r.bottom(); ++y) {
    for (int x = r.left(); x <= r.right(); ++x) n += test(image.pixelColor(x, y));
  }
  return n;
}

// Dark picks out text: white fails it, and so does the frame colour (20, 138, 240) by its green
// and blue. Blueish accepts that frame colour and rejects white, whose red is 255.
bool Dark(QColor c) { return c.red() < 120 && c.green() < 120 && c.blue() < 120; }
bool Red(QColor c) { return c.red() > 180 && c.green() < 90 && c.blue() < 90; }
bool Blueish(QColor c) { return c.blue() > 150 && c.red() < 120; }

void ExpectSkinnedFrame(const QImage& image, const char* name) {
  EXPECT_EQ(kBorder, image.pixelColor(0, image.height() / 2)) << name << ": left border";
  EXPECT_EQ(kBorder, image.pixelColor(image.width() - 1, image.height() / 2)) << name << ": right border";
  EXPECT_EQ(kBorder, image.pixelColor(image.width() / 2, image.height() - 1)) << name << ": bottom border";
  // About a fifth of the 5600 pixels is enough, which leaves room for the title's icon and text in
  // the strip.
  EXPECT_GT(Count(image, QRect(40, 3, 200, 28), Blueish), 1000) << name << ": title strip";
  EXPECT_GT(Count(image, QRect(36, 7, 120, 20),
                  [](QColor c) { return c.red() > 225 && c.green() > 225 && c.blue() > 225; }),
            5)
      << name << ": title text";
}

// The device is online and the sync enabled; a test that needs another state changes the result
// afterwards, as the backup page does for its second target.
yt::TreeInfo Tree(int32_t id, const std::string& root, bool local, int32_t device, const std::string& name,
                  bool mine = true) {
  yt::TreeInfo t;
  t.tree_id = id;
  t.root = root;
  t.is_local = local;
  t.device.id = device;
  t.device.name = name;
  t.device.type = 4;
  t.device.is_mine = mine;
  t.device.is_online = true;
  t.is_sync_enabled = true;
  return t;
}

TEST(PageShots, SyncPageWithLiveStatus) {
  // Declared before the page so that it is destroyed after it: the fake kernel and the hooks stay
  // in place for the page's whole life.
  PageTestEnv env;
  yt::SyncInfo work;
  work.sync_id = 1;
  work.name = "工作文档";
  work.creator.id = 0;
  work.sync_perm = 3;
  work.last_sync = time(nullptr) - 300;
  work.trees = {Tree(10, "/home/me/work", true, 0, "me"), Tree(11, "/srv/work", false, 5, "nas")};
  // Starts as a copy, so whatever is not set again below, such as last_sync, stays as in work.
  yt::SyncInfo shared = work;
  shared.sync_id = 2;
  shared.name = "家庭照片";
  shared.creator.id = 7;
  shared.is_share_recipient = true;
  shared.sync_perm = 1;
  shared.trees = {Tree(20, "/home/me/photos", true, 0, "me"), Tree(21, "/p", false, 7, "friend", false)};
  yt::SyncInfo broken = work;
  broken.sync_id = 3;
  broken.name = "旧项目";
  broken.creator.id = 7;
  broken.sync_perm = 5;
  broken.trees = {Tree(30, "/home/me/old", true, 0, "me")};
  yt::SyncInfo remote = work;
  remote.sync_id = 4;
  remote.name = "音乐";
  remote.creator.id = 5;
  remote.trees = {Tree(40, "/m", false, 5, "nas")};
  env.kernel.syncs = {work, shared, broken, remote};
  yt::TreeStatus busy;
  busy.num_file_to_upload = 12;
  busy.num_byte_to_upload = 5 << 20;
  busy.speed_upload = 1 << 20;
  // The key is the tree id of the first sync's local tree, which ties this status to row 0.
  env.kernel.tree_status[10] = busy;

  CPage0 page;
  page.Create(104, nullptr);
  page.resize(798, 490);
  page.show();
  // The busy event and a timer tick are sent by hand, so the status text is there without waiting
  // for a real timer.
  page.SendMessage(WM_YT_KERNEL_EVENT, kEventSyncBusy, 1);
  page.SendMessage(WM_TIMER, CPage0::kStatusTimer, 0);
  // Zero from find() means that the text starts with this phrase. Being an ASSERT, it ends the
  // test before a picture without live status is saved.
  ASSERT_EQ(0u, page.List().GetItemText(0, 2).find("上传12个文件"));
  const QImage image = Shot(page, "sync_page");
  EXPECT_EQ(QSize(798, 490), image.size());
  EXPECT_EQ(QColor(0xDC, 0xE0, 0xE5), image.pixelColor(300, 37)) << "top bar";
  // Rows start at y 66 and are 59 high, so row 2 covers y 184 to 242. The name check leaves out 5
  // pixels at the top and bottom of each row, clear of its edges.
  const int row_h = 59, top = 38 + 28;
  for (int row = 0; row < 4; ++row) {
    EXPECT_GT(Count(image, QRect(100, top + row * row_h + 5, 220, row_h - 10), Dark), 20)
        << "name of row " << row;
  }
  EXPECT_GT(Count(image, QRect(466, top + 2 * row_h, 240, row_h), Red), 20) << "warning text";
  EXPECT_EQ(0, Count(image, QRect(466, top, 240, row_h), Red)) << "no warning on a busy row";
  page.DestroyWindow();
}

TEST(PageShots, ShareDialogAndDetail) {
  PageTestEnv env;
  yt::DiscoverDeviceResult found;
  found.finished = true;
  for (int i = 0; i < 3; ++i) {
    yt::DeviceInfo d;
    d.id = i;
    d.name = "设备" + std::to_string(i + 1);
    d.type = i == 1 ? 1 : 3;
    d.is_shared = i == 2;
    found.devices.push_back(d);
  }
  env.kernel.discover_results = {found};
  CAddDevice share(1);
  share.Create(CAddDevice::kTemplate, nullptr);
  share.show();
  CYaListShareDevice& list = share.DevicePage().List();
  CRect cell;
  // The press is placed relative to the cell of row 0, so it hits that row wherever the list puts
  // it.
  list.GetSubItemRect(0, 0, LVIR_BOUNDS, &cell);
  list.PressAt(CPoint(cell.left + 30, cell.top + 10));
  share.DevicePage().UpdateCountText();
  const QImage s = Shot(share, "share_dialog");
  EXPECT_EQ(QSize(428, 411), s.size());
  ExpectSkinnedFrame(s, "share");
  EXPECT_GT(Count(s, QRect(30, 70, 380, 135), Dark), 50) << "device rows";
  share.DestroyWindow();

  yt::SyncInfo sync;
  sync.sync_id = 1;
  sync.name = "工作文档";
  sync.creator.id = 0;
  sync.creator.name = "me";
  sync.sync_perm = 3;
  sync.trees = {Tree(10, "/home/me/work", true, 0, "me"), Tree(11, "/srv/work", false, 5, "nas")};
  yt::ShareDeviceInfo friend_pc;
  // Tree() is called just for its device part: id 8, online and not the user's own.
  friend_pc.device = Tree(0, "", false, 8, "朋友的电脑", false).device;
  friend_pc.device.version = 1;
  friend_pc.sync_perm = 3;
  sync.share_devices = {friend_pc};
  env.kernel.syncs = {sync};
  CDeviceManage detail(1);
  detail.Create(CDeviceManage::kTemplate, nullptr);
  detail.show();
  const QImage d = Shot(detail, "sync_detail");
  EXPECT_EQ(QSize(560, 474), d.size());
  ExpectSkinnedFrame(d, "detail");
  EXPECT_GT(Count(d, QRect(36 + 80, 51 + 28, 300, 60), Dark), 50) << "folder information";
  EXPECT_GT(Count(d, QRect(36 + 12, 51 + 200, 300, 40), Dark), 20) << "shared device row";
  detail.DestroyWindow();
}

TEST(PageShots, RemoteBrowserAndBackupPage) {
  PageTestEnv env;
  yt::SyncInfo s;
  s.sync_id = 4;
  s.name = "音乐";
  s.sync_perm = 3;
  env.kernel.syncs = {s};
  yt::FileInfo folder;
  folder.name = "专辑";
  folder.type = 1;
  yt::FileInfo song;
  song.name = "歌曲.mp3";
  song.length = 4 << 20;
  // File times are in milliseconds, as FormatTime divides by 1000; the last_sync values in these
  // tests are in seconds.
  song.mtime = 1700000000000LL;
  song.is_cached = true;
  env.kernel.listings["/"] = {folder};
  env.kernel.listings["/专辑"] = {folder, song};
  CPreView view(4);
  view.Create(CPreView::kTemplate, nullptr);
  view.show();
  // Column 3 of row 0 opens the folder, so the browser asks for "/专辑" and the picture shows that
  // folder's two rows.
  view.OnCellClick(0, 3);
  const QImage b = Shot(view, "remote_browser");
  EXPECT_EQ(QSize(680, 480), b.size());
  ExpectSkinnedFrame(b, "browser");
  EXPECT_EQ(QColor(243, 243, 243), b.pixelColor(100, 480 - 36)) << "bottom line";
  EXPECT_GT(Count(b, QRect(1 + 60, 80 + 28, 250, 60), Dark), 30) << "file rows";
  EXPECT_GT(Count(b, QRect(25, 452, 60, 18), Dark), 5) << "item count";
  view.DestroyWindow();

  yt::BackupInfo backup;
  backup.backup_id = 9;
  backup.last_sync = 1700000000;
  backup.src_tree = Tree(90, "/home/me/照片", true, 0, "me");
  // One backup with two targets has to give two rows. The loop below finds a name in each, and the
  // last check finds the place of a third row, from y 184, without dark pixels.
  backup.target_trees = {Tree(91, "/backups/照片", false, 5, "nas"),
                         Tree(92, "/mnt/usb/照片", false, 6, "移动硬盘")};
  backup.target_trees[1].device.is_online = false;
  env.kernel.backups = {backup};
  CPage1 page;
  page.Create(105, nullptr);
  page.resize(798, 490);
  page.show();
  const QImage p = Shot(page, "backup_page");
  EXPECT_EQ(QColor(0xDC, 0xE0, 0xE5), p.pixelColor(300, 37)) << "top bar";
  for (int row = 0; row < 2; ++row) {
    EXPECT_GT(Count(p, QRect(280, 66 + row * 59 + 5, 220, 49), Dark), 20) << "target of row " << row;
  }
  EXPECT_EQ(0, Count(p, QRect(100, 66 + 2 * 59 + 5, 600, 49), Dark)) << "two rows only";
  page.DestroyWindow();
}

}  // namespace
