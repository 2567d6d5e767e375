// The share dialog and a sync's detail against the scripted kernel.
#include <QKeyEvent>

#include "desktop/app/device_manage.h"
#include "desktop/app/event_listener.h"
#include "desktop/app/page_test_util.h"
#include "desktop/app/share_dialog.h"
#include "gtest/gtest.h"

namespace {

// Fields without a parameter, such as address, version and the two waiting flags, keep the
// struct's defaults; a test that depends on them sets them on the returned value.
yt::DeviceInfo Device(int32_t id, const std::string& name, int32_t type, bool mine, bool shared) {
  yt::DeviceInfo d;
  d.id = id;
  d.name = name;
  d.type = type;
  d.is_mine = mine;
  d.is_shared = shared;
  return d;
}

// An unfinished result keeps the dialog on its scanning page with the poll timer running, a
// finished one brings up the device list.
yt::DiscoverDeviceResult Found(bool finished, std::vector<yt::DeviceInfo> devices) {
  yt::DiscoverDeviceResult r;
  r.finished = finished;
  r.devices = std::move(devices);
  return r;
}

// The point inside a cell of the check list.
CPoint At(CYaListShareDevice& list, int row, int col) {
  // 30 pixels from the left edge lies inside each column, as the widths are 261, 58 and 58.
  // PressAt looks only at the column, so the point need not hit the tick image.
  CRect cell;
  list.GetSubItemRect(row, col, LVIR_BOUNDS, &cell);
  return CPoint(cell.left + 30, cell.top + cell.Height() / 2);
}

// The first scripted answer is taken by the poll inside Create, the second by the timer message
// sent below. That lets one test see both the scanning page and the filled list.
TEST(ShareDialog, DevicesInThreeRunsAndTicking) {
  PageTestEnv env;
  env.kernel.discover_results = {
      Found(false, {Device(1, "phone", 1, false, false)}),
      Found(true, {Device(1, "mine", 4, true, false), Device(2, "done", 3, false, true),
                   Device(3, "pc", 3, false, false), Device(4, "tablet", 2, false, false)}),
  };
  CAddDevice dialog(5);
  dialog.Create(CAddDevice::kTemplate, nullptr);
  EXPECT_TRUE(dialog.DevicePage().isHidden()) << "still scanning";
  EXPECT_FALSE(dialog.ScanPage().isHidden());
  // The compared text is 43 bytes of UTF-8: fourteen Chinese characters and marks of 3 bytes each
  // plus the digit. Cutting there leaves off the trailing dots, whose number comes from a counter
  // shared by the whole process.
  EXPECT_EQ("正在扫描局域网，已发现1个设备", dialog.ScanPage().Text().GetWindowText().substr(0, 43));
  EXPECT_EQ(362, dialog.height());
  // Sending the timer message runs one poll at once, so the test needn't wait a second for the
  // real timer.
  dialog.SendMessage(WM_TIMER, CAddDevice::kPollTimer, 0);
  EXPECT_FALSE(dialog.DevicePage().isHidden());
  EXPECT_TRUE(dialog.ScanPage().isHidden());
  EXPECT_EQ(411, dialog.height());

  CYaListShareDevice& list = dialog.DevicePage().List();
  ASSERT_EQ(4, list.GetItemCount());
  const std::vector<std::string> names = {list.GetItemText(0, 0), list.GetItemText(1, 0),
                                          list.GetItemText(2, 0), list.GetItemText(3, 0)};
  // Rows that can be ticked come first, in the order found, then the shared device, then the
  // user's own. The ids 1, 2, 3, 4 thus end up as 3, 4, 2, 1.
  EXPECT_EQ((std::vector<std::string>{"pc", "tablet", "done", "mine"}), names);
  EXPECT_EQ("读写", list.GetItemText(0, 1));
  EXPECT_EQ("只读", list.GetItemText(0, 2));
  // A row that cannot be ticked says why in the first permission column.
  EXPECT_EQ("已共享", list.GetItemText(2, 1));
  EXPECT_EQ("我的设备", list.GetItemText(3, 1));

  // Clicking the name ticks read-write, the read-only cell ticks read-only;
  // the other two rows cannot be ticked.
  list.PressAt(At(list, 0, 0));
  list.PressAt(At(list, 1, 2));
  list.PressAt(At(list, 2, 0));
  list.PressAt(At(list, 3, 1));
  EXPECT_EQ(1, list.GetPermissionChoice(0));
  EXPECT_EQ(2, list.GetPermissionChoice(1));
  EXPECT_EQ(0, list.GetPermissionChoice(2));
  EXPECT_EQ(0, list.GetPermissionChoice(3));
  // Row 4 is past the end and gives -1, which differs from the 0 of an existing row that isn't
  // ticked.
  EXPECT_EQ(-1, list.GetPermissionChoice(4));
  EXPECT_EQ(2, list.GetTickedCount());
  // PressAt changes the list alone. The label is normally refreshed by the page's click
  // notification, so the test asks for it directly.
  dialog.DevicePage().UpdateCountText();
  EXPECT_EQ("已选择2个设备", dialog.DevicePage().CountLabel().GetWindowText());
  // On a ticked row the option cells switch, the name unticks.
  list.PressAt(At(list, 0, 2));
  EXPECT_EQ(2, list.GetPermissionChoice(0));
  list.PressAt(At(list, 0, 1));
  EXPECT_EQ(1, list.GetPermissionChoice(0));
  list.PressAt(At(list, 1, 0));
  EXPECT_EQ(0, list.GetPermissionChoice(1));
  EXPECT_EQ(1, list.GetTickedCount());
  // Ticks row 1 again as read-only, so that the share below carries one device of each permission.
  list.PressAt(At(list, 1, 2));

  // Drops the search calls logged so far, which leaves the exact comparison below to the share
  // calls.
  env.kernel.log.clear();
  env.kernel.results["ShareSync"] = yt::ERR_TIMEOUT;  // logged; the rest is still shared
  dialog.OkButton().Click();
  // Choice 1 is sent as permission 3 and choice 2 as permission 1. The middle number is the device
  // id kept with the row, not the row number, and 40 is the id of the running search.
  EXPECT_EQ((std::vector<std::string>{"ShareSync 40 3 3", "ShareSync 40 4 1"}), env.kernel.log);
  dialog.DestroyWindow();
  // The search is still open after the sharing, since the share calls carry its id; destroying the
  // window is what ends it.
  EXPECT_EQ("ShutdownDiscoverDevice 40", env.kernel.log.back());
}

TEST(ShareDialog, SearchAgainAndClosingEndTheSearch) {
  PageTestEnv env;
  // An unfinished answer keeps search 40 running, so searching again has something to end.
  env.kernel.discover_results = {Found(false, {})};
  CAddDevice dialog(5);
  dialog.Create(CAddDevice::kTemplate, nullptr);
  dialog.OnSearchAgain();
  EXPECT_EQ(41, dialog.DiscoverId());
  // The old search is shut down before the new one starts, so the dialog holds one search at a
  // time.
  EXPECT_EQ((std::vector<std::string>{"StartupDiscoverDevice 5 -> 40", "ShutdownDiscoverDevice 40",
                                      "StartupDiscoverDevice 5 -> 41"}),
            env.kernel.log);
  dialog.DestroyWindow();
  EXPECT_EQ("ShutdownDiscoverDevice 41", env.kernel.log.back());

  // Nothing ticked: no share call; an empty result keeps the list as it was.
  env.kernel.log.clear();
  env.kernel.discover_results = {Found(true, {})};
  CAddDevice empty(5);
  empty.Create(CAddDevice::kTemplate, nullptr);
  EXPECT_EQ(0, empty.DevicePage().List().GetItemCount());
  empty.OkButton().Click();
  // The log also holds the start of the search, so the test looks for share calls instead of
  // expecting an empty log.
  for (const std::string& call : env.kernel.log) EXPECT_EQ(std::string::npos, call.find("ShareSync"));
  empty.DestroyWindow();

  // Searching again shows it searches until the first answer, even when
  // that answer comes at once and finds nothing.
  CAddDevice again(5);
  again.Create(CAddDevice::kTemplate, nullptr);
  again.show();
  // OnSearchAgain doesn't poll by itself. The scanning page therefore stays until the timer
  // message below, although the kernel would answer at once.
  again.OnSearchAgain();
  EXPECT_FALSE(again.ScanPage().isHidden());
  EXPECT_TRUE(again.SearchButton().isHidden());
  again.SendMessage(WM_TIMER, CAddDevice::kPollTimer, 0);
  EXPECT_TRUE(again.ScanPage().isHidden());
  EXPECT_FALSE(again.SearchButton().isHidden());
  again.DestroyWindow();
}

// Enter presses 确定 once a device is ticked; before that it says what is
// missing and the dialog stays. A share that fails is told.
TEST(ShareDialog, EnterSharesTheChoiceOrSaysWhatIsMissing) {
  PageTestEnv env;
  env.kernel.discover_results = {
      Found(true, {Device(3, "pc", 3, false, false), Device(4, "tablet", 2, false, false)})};
  CAddDevice dialog(5);
  std::vector<std::string> shared;
  // DoModal blocks until the dialog closes, so the steps are queued beforehand and run inside its
  // event loop.
  QTimer::singleShot(0, [&]() {
    EXPECT_EQ("共享", dialog.GetWindowText()) << "the title is the caption";
    CYaListShareDevice& list = dialog.DevicePage().List();
    QKeyEvent enter(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
    // Enter has to work wherever the focus is. From the list and the page the key travels up to
    // the dialog, which presses its default button.
    for (QWidget* w : std::vector<QWidget*>{&list, &dialog.DevicePage(), &dialog}) {
      QApplication::sendEvent(w, &enter);
      EXPECT_TRUE(dialog.isVisible()) << "closed with nothing chosen";
      EXPECT_EQ("请先勾选要共享的设备，再按确定", dialog.DevicePage().CountLabel().GetWindowText());
    }
    // Only the second row is ticked, as read-only, hence the single call with device 4 and
    // permission 1 below.
    list.PressAt(At(list, 1, 2));
    // The failing share must still close the dialog with IDOK, after one message that names the
    // device.
    env.kernel.results["ShareSync"] = yt::ERR_TIMEOUT;
    QApplication::sendEvent(&list, &enter);
  });
  EXPECT_EQ(IDOK, dialog.DoModal());
  std::vector<std::string> calls;
  // Keeps the share calls only, because the log of the whole modal run contains the search calls
  // too.
  for (const std::string& call : env.kernel.log) {
    if (call.find("ShareSync") == 0) calls.push_back(call);
  }
  EXPECT_EQ(std::vector<std::string>{"ShareSync 40 4 1"}, calls);
  ASSERT_EQ(1u, env.messages.size());
  EXPECT_NE(std::string::npos, env.messages[0].find("“tablet”"));

  // Two devices of one name are told apart by their addresses.
  yt::DeviceInfo vm1 = Device(6, "vm", 3, false, false), vm2 = Device(7, "vm", 3, false, false);
  // The addresses have to differ, as they are all that sets the two rows apart; the lone "pc"
  // keeps its plain name.
  vm1.address = "10.254.5.1";
  vm2.address = "10.254.5.2";
  env.kernel.discover_results = {Found(true, {vm1, vm2, Device(8, "pc", 3, false, false)})};
  CAddDevice twins(5);
  twins.Create(CAddDevice::kTemplate, nullptr);
  CYaListShareDevice& twin_list = twins.DevicePage().List();
  ASSERT_EQ(3, twin_list.GetItemCount());
  EXPECT_EQ("vm（10.254.5.1）", twin_list.GetItemText(0, 0));
  EXPECT_EQ("vm（10.254.5.2）", twin_list.GetItemText(1, 0));
  EXPECT_EQ("pc", twin_list.GetItemText(2, 0));
  twins.DestroyWindow();

  // Nothing that can be ticked: it says to search again.
  env.kernel.discover_results = {Found(true, {Device(1, "mine", 4, true, false)})};
  CAddDevice mine(5);
  mine.Create(CAddDevice::kTemplate, nullptr);
  // The dialog has to be shown first, otherwise isVisible after the click would not tell that it
  // stayed open.
  mine.show();
  mine.OkButton().Click();
  EXPECT_TRUE(mine.isVisible());
  // With no row that could be ticked, asking the user to tick one would be useless, so the text
  // points to the search button.
  EXPECT_EQ("没有可共享的设备，请点“重新搜索”", mine.DevicePage().CountLabel().GetWindowText());
  mine.DestroyWindow();
}

// ---------------------------------------------------------------- detail

yt::TreeInfo Tree(int32_t id, const std::string& root, bool local, const yt::DeviceInfo& d) {
  yt::TreeInfo t;
  t.tree_id = id;
  t.root = root;
  t.is_local = local;
  t.device = d;
  return t;
}

// Gives sync 3 with this device's own folder, one on another device of the user and one on a
// friend's device. The creator id picks the case: 0 makes this device the creator, 6 is the
// friend, and -1 stands for a sync without a known creator.
yt::SyncInfo DetailSync(int32_t creator) {
  yt::SyncInfo s;
  s.sync_id = 3;
  s.name = "docs";
  s.sync_perm = 3;
  s.creator = Device(creator, "laptop", 3, true, false);
  s.trees = {Tree(1, "/home/me/docs", true, Device(0, "me", 4, true, false)),
             Tree(2, "/data/docs", false, Device(5, "nas", 4, true, false)),
             Tree(3, "/x/docs", false, Device(6, "friend", 3, false, false))};
  return s;
}

// The env is declared before the dialog and so outlives it: the destructor can still close the
// window against the scripted kernel.
struct DetailFixture {
  PageTestEnv env;
  std::unique_ptr<CDeviceManage> dialog;
  void Open(const yt::SyncInfo& sync) {
    // The sync goes into the kernel first, because the dialog is given only its id.
    env.kernel.syncs = {sync};
    dialog = std::make_unique<CDeviceManage>(sync.sync_id);
    dialog->Create(CDeviceManage::kTemplate, nullptr);
    dialog->show();
  }
  ~DetailFixture() {
    // The dialog is null when a test never called Open.
    if (dialog) dialog->DestroyWindow();
  }
  CDeviceManagePage& Page() { return dialog->Page(); }
};

TEST(SyncDetail, Creator) {
  DetailFixture f;
  yt::SyncInfo s = DetailSync(0);
  // The number after the device is its permission: 1 is read-only, 3 read-write and 5 a removed
  // share.
  yt::ShareDeviceInfo a{Device(6, "friend", 3, false, false), 1};
  // Only this device gets a version. "old" keeps the default one and is therefore listed as too
  // old, with no permission text.
  a.device.version = 1;
  yt::ShareDeviceInfo old{Device(7, "old", 1, false, false), 3};
  yt::ShareDeviceInfo gone{Device(8, "gone", 3, false, false), 5};
  s.share_devices = {a, old, gone};
  f.Open(s);
  CDeviceManagePage& page = f.Page();
  EXPECT_TRUE(page.IsCreator());
  EXPECT_EQ("目录名称: docs", page.NameLabel().GetWindowText());
  EXPECT_EQ("创 建 者 : laptop", page.CreatorLabel().GetWindowText());
  EXPECT_EQ("本机目录: /home/me/docs", page.PlaceLabel().GetWindowText());
  EXPECT_EQ("创建者", page.RoleLabel().GetWindowText());
  EXPECT_FALSE(page.DeleteButton().isHidden());
  EXPECT_TRUE(page.SetCreatorButton().isHidden());
  EXPECT_FALSE(f.dialog->ShareButton().isHidden());
  ASSERT_EQ(1, page.MyDevices().GetCount());
  // The local tree isn't a row here; its path is in the label for the local folder, which leaves
  // "nas" alone in the list.
  EXPECT_EQ("nas\n/data/docs", page.MyDevices().GetText(0));
  CYaListShare& others = page.OtherDevices();
  ASSERT_EQ(2, others.GetItemCount()) << "removed shares are not listed";
  EXPECT_EQ("只读", others.GetItemText(0, 1));
  EXPECT_EQ("断开", others.GetItemText(0, 2));
  EXPECT_EQ("", others.GetItemText(1, 1));
  EXPECT_EQ("版本过低", others.GetItemText(1, 2));

  // Permission menu and disconnect; nothing for a too old device.
  f.env.menu_choice = CDeviceManagePage::ID_READ_WRITE;
  // Column 1 opens the permission menu and column 2 disconnects. The chosen entry reaches the
  // kernel as permission 3 and, once it succeeds, changes the text of the row.
  page.OnOtherClick(0, 1);
  EXPECT_EQ((std::vector<MenuEntry>{{1193, "读写"}, {1194, "只读"}}), f.env.menus.back());
  EXPECT_EQ("读写", others.GetItemText(0, 1));
  f.env.kernel.results["SetShareSyncPerm"] = static_cast<yt::err_t>(63);
  f.env.menu_choice = CDeviceManagePage::ID_READ_ONLY;
  page.OnOtherClick(0, 1);
  EXPECT_EQ("读写", others.GetItemText(0, 1)) << "a failure keeps the old text";
  // Row 1 is the device with the old version. Neither column reacts, so the count of menus stays
  // at the two opened for row 0.
  page.OnOtherClick(1, 2);
  page.OnOtherClick(1, 1);
  EXPECT_EQ(2u, f.env.menus.size());
  // The first click on disconnect is answered with no and must not reach the kernel, the second
  // with yes.
  f.env.answers = {kAnswerNo, kAnswerYes};
  page.OnOtherClick(0, 2);
  // Takes the friend out of the kernel's data before the confirmed disconnect, so that the refill
  // has a shorter list to read.
  f.env.kernel.syncs[0].share_devices = {old};
  page.OnOtherClick(0, 2);
  // The log has the refused permission change as well, but a single disconnect, because the
  // declined one made no call.
  EXPECT_EQ((std::vector<std::string>{"SetShareSyncPerm 6 3 3", "SetShareSyncPerm 6 3 1",
                                      "DisconnectShareSyncDevice 6 3"}),
            f.env.kernel.log);
  EXPECT_EQ(1, others.GetItemCount()) << "refilled after the disconnect";

  f.env.answers = {kAnswerYes};
  page.DeleteButton().Click();
  EXPECT_EQ("DestroySync 3", f.env.kernel.log.back());
  // The dialog is checked for closing only after the pending events have run.
  Drain();
  EXPECT_TRUE(f.dialog->isHidden()) << "closed after the deletion";
}

TEST(SyncDetail, NotCreatorAndOldSyncs) {
  DetailFixture f;
  yt::SyncInfo s = DetailSync(6);
  // Replaces the creator made by DetailSync, which is marked as the user's own device, with the
  // friend's.
  s.creator = Device(6, "friend", 3, false, false);
  s.sync_perm = 1;
  s.is_share_recipient = true;
  f.Open(s);
  CDeviceManagePage& page = f.Page();
  EXPECT_FALSE(page.IsCreator());
  EXPECT_EQ("只读", page.RoleLabel().GetWindowText());
  EXPECT_TRUE(page.DeleteButton().isHidden());
  EXPECT_TRUE(page.SetCreatorButton().isHidden());
  EXPECT_TRUE(f.dialog->ShareButton().isHidden());
  // No share list is set here, yet the friend has a row, marked as creator in the permission
  // column.
  ASSERT_EQ(1, page.OtherDevices().GetItemCount());
  EXPECT_EQ("friend", page.OtherDevices().GetItemText(0, 0));
  EXPECT_EQ("创建者", page.OtherDevices().GetItemText(0, 1));
  page.OnOtherClick(0, 1);
  EXPECT_TRUE(f.env.menus.empty()) << "clicks do nothing for a non-creator";

  DetailFixture old;
  yt::SyncInfo o = DetailSync(-1);
  o.creator.id = -1;
  // Keeps just the local tree. With no other device left, both lists are empty and their
  // placeholder labels must show.
  o.trees.resize(1);
  o.sync_perm = 5;
  old.Open(o);
  CDeviceManagePage& p = old.Page();
  EXPECT_EQ("由旧版雅拓创建，您可以设置本机为创建者", p.CreatorLabel().GetWindowText());
  // Permission 5 replaces the path by this text, although the sync still has a local tree with a
  // root.
  EXPECT_EQ("同步文件夹被删除或取消分享", p.PlaceLabel().GetWindowText());
  EXPECT_EQ("已断开", p.RoleLabel().GetWindowText());
  EXPECT_FALSE(p.SetCreatorButton().isHidden());
  EXPECT_TRUE(old.dialog->ShareButton().isHidden());
  EXPECT_FALSE(p.NoMineLabel().isHidden());
  EXPECT_FALSE(p.NoOthersLabel().isHidden());
  p.SetCreatorButton().Click();
  EXPECT_EQ((std::vector<std::string>{"SetLocalDeviceAsCreator 3"}), old.env.kernel.log);
  // Once the kernel accepts, the page turns into the creator's view without an event being sent:
  // the button goes, deleting and sharing appear.
  EXPECT_TRUE(p.SetCreatorButton().isHidden());
  EXPECT_FALSE(p.DeleteButton().isHidden());
  EXPECT_FALSE(old.dialog->ShareButton().isHidden());
}

// A device that waits for a user's yes says whose in the device list: this
// device's user's, or its own user's to this device.
TEST(SyncDetail, DevicesSayWhoseYesTheyWaitFor) {
  DetailFixture f;
  yt::SyncInfo s = DetailSync(0);
  s.trees.push_back(Tree(4, "/tablet/docs", false, Device(7, "tablet", 4, true, false)));
  // is_unconfirmed means that this device's user has yet to agree, awaits_its_users_yes that the
  // other device's user has. The new tree is at index 3, after the three of DetailSync.
  s.trees[1].device.is_unconfirmed = true;
  s.trees[3].device.awaits_its_users_yes = true;
  yt::ShareDeviceInfo a{Device(6, "friend", 3, false, false), 1};
  a.device.version = 1;
  a.device.awaits_its_users_yes = true;
  s.share_devices = {a};
  f.Open(s);
  CDeviceManagePage& page = f.Page();
  ASSERT_EQ(2, page.MyDevices().GetCount());
  EXPECT_EQ("nas（等待你的同意）\n/data/docs", page.MyDevices().GetText(0));
  EXPECT_EQ("tablet（等待它的用户同意本机）\n/tablet/docs", page.MyDevices().GetText(1));
  ASSERT_EQ(1, page.OtherDevices().GetItemCount());
  EXPECT_EQ("friend（等待它的用户同意本机）", page.OtherDevices().GetItemText(0, 0));
  // Said yes on both sides: the names alone.
  f.env.kernel.syncs[0].trees[1].device.is_unconfirmed = false;
  f.env.kernel.syncs[0].trees[3].device.awaits_its_users_yes = false;
  f.env.kernel.syncs[0].share_devices[0].device.awaits_its_users_yes = false;
  // The event makes the page read the sync from the kernel again; until then it shows the old
  // names.
  page.SendMessage(WM_YT_KERNEL_EVENT, kEventListChanged, 0);
  EXPECT_EQ("nas\n/data/docs", page.MyDevices().GetText(0));
  EXPECT_EQ("tablet\n/tablet/docs", page.MyDevices().GetText(1));
  EXPECT_EQ("friend", page.OtherDevices().GetItemText(0, 0));
}

TEST(SyncDetail, ScrollingAndRefresh) {
  DetailFixture f;
  yt::SyncInfo s = DetailSync(0);
  // Six shares with ids 10 to 15 make the page taller than its window, which gives it something to
  // scroll.
  for (int i = 0; i < 6; ++i) {
    yt::ShareDeviceInfo d{Device(10 + i, "f" + std::to_string(i), 3, false, false), 3};
    d.device.version = 1;
    s.share_devices.push_back(d);
  }
  f.Open(s);
  // 160 + 40 (one own device) + 6 rows of 40 + 20.
  EXPECT_EQ(460, f.Page().ContentHeight());
  // A scroll range of 80 out of 460 leaves 380 for the visible part.
  EXPECT_EQ(80, f.Page().ScrollMax());

  // A shorter share list must only refill the page. The dialog closes just in the second case
  // below, when the sync itself has gone.
  f.env.kernel.syncs[0].share_devices.resize(1);
  f.Page().SendMessage(WM_YT_KERNEL_EVENT, kEventListChanged, 0);
  EXPECT_EQ(1, f.Page().OtherDevices().GetItemCount());
  EXPECT_FALSE(f.dialog->isHidden());
  f.env.kernel.syncs.clear();
  f.Page().SendMessage(WM_YT_KERNEL_EVENT, kEventListChanged, 0);
  Drain();
  EXPECT_TRUE(f.dialog->isHidden()) << "the sync is gone";
}

}  // namespace
