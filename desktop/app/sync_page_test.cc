// The sync page and the sync-to-local dialog against the scripted kernel.
#include "desktop/app/sync_page.h"

#include "desktop/app/device_manage.h"
#include "desktop/app/event_listener.h"
#include "desktop/app/page_test_util.h"
#include "desktop/app/preview.h"
#include "desktop/app/share_dialog.h"
#include "desktop/app/sync_local_dialog.h"
#include "gtest/gtest.h"

#include <QApplication>
#include <QImage>
#include <QKeyEvent>
#include <QLineEdit>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <set>

namespace {

// Builds one folder of a sync on one device. The device's name follows from its id, so device 5 is
// "dev5". The tests give the tree on this machine device 0 with local set, and is_mine decides
// whether a remote tree adds to the device count on the row.
yt::TreeInfo Tree(int32_t id, const std::string& root, bool local, int32_t device, bool mine) {
  yt::TreeInfo t;
  t.tree_id = id;
  t.root = root;
  t.is_local = local;
  t.device.id = device;
  t.device.name = "dev" + std::to_string(device);
  t.device.is_mine = mine;
  return t;
}

// last_sync keeps the default of SyncInfo, which the rows show as never synchronised, so a test
// that wants a time has to set it. Creator 0 stands for this user: such a row gets the creator
// flag and the menu with 共享 and 删除. A permission of 4 or 5 turns a local row into a warning row.
yt::SyncInfo Sync(int32_t id, const std::string& name, int32_t creator, int32_t perm = 3) {
  yt::SyncInfo s;
  s.sync_id = id;
  s.name = name;
  s.creator.id = creator;
  s.sync_perm = perm;
  return s;
}

// An entry of the share list, apart from the trees. Its permission decides whether the row counts
// the device: 1 and 3 count, 4 and 5 do not, as RowsFromTheKernelsList checks.
yt::ShareDeviceInfo Share(int32_t device, int32_t perm) {
  yt::ShareDeviceInfo s;
  s.device.id = device;
  s.device.name = "friend" + std::to_string(device);
  s.sync_perm = perm;
  s.device.version = 1;
  return s;
}

// Fixture for one page on the scripted kernel. A test fills env.kernel first and then calls
// Open(), because the page reads its first list while it is created. Later changes reach it
// through window messages sent by hand, so no test waits for a real timer or kernel event.
class SyncPageTest : public ::testing::Test {
 protected:
  // Call it after the kernel is scripted. The width of 798 is the one EmptyListAndEightRows passes
  // to EmptyHintRect, so the two have to change together.
  void Open() {
    page.Create(104, nullptr);
    page.resize(798, 490);
  }
  // The window goes while env is still alive; a page that is torn down may still reach the kernel
  // and hooks that env provides.
  void TearDown() override { page.DestroyWindow(); }
  // Columns as the tests use them: 0 name, 1 device count, 2 status, 3 the link (打开, 同步 or 删除), 4
  // the menu.
  std::string Cell(int row, int col) { return page.List().GetItemText(row, col); }

  // Declared before page on purpose: members are destroyed in reverse order, so the page is gone
  // before the environment it runs in.
  PageTestEnv env;
  CPage0 page;
};

TEST(SyncPageTexts, LastSynchronisation) {
  // A fixed now puts the cases exactly on the borders between units; with the real clock a second
  // passing between two calls could move a case over its border.
  const time_t now = 1700000000;
  // Pairs on both sides of each change of unit. Ages are rounded down: 3599 / 60 gives 59 minutes,
  // 86399 / 3600 gives 23 hours and 2591999 / 86400 gives 29 days. Below 60 seconds no number is
  // shown.
  const struct {
    int64_t ago;
    std::string text;
  } cases[] = {
      {0, "同步完成于刚刚"},          {59, "同步完成于刚刚"},         {60, "同步完成于1分钟前"},
      {3599, "同步完成于59分钟前"},   {3600, "同步完成于1小时前"},    {86399, "同步完成于23小时前"},
      {86400, "同步完成于1日前"},     {2591999, "同步完成于29日前"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.text, CPage0::FormatLastSync(now - c.ago, now)) << c.ago;
  // A negative time means never and gives an empty text; the words for a folder never synchronised
  // come from the row, not from this function.
  EXPECT_EQ("", CPage0::FormatLastSync(-1, now));
  // 2592000 is 30 * 86400, the first age that shows a date. A time 10 seconds ahead, as a clock
  // set back can produce, takes the same path instead of giving a negative age.
  for (int64_t t : {int64_t(now) - 2592000, int64_t(now) + 10}) {
    const time_t when = static_cast<time_t>(t);
    struct tm local;
    // The expected date is worked out in the machine's own time zone, so the test holds wherever
    // it runs. tm_mon counts from 0, hence the + 1.
    localtime_r(&when, &local);
    EXPECT_EQ("同步完成于" + std::to_string(local.tm_mon + 1) + "月" + std::to_string(local.tm_mday) + "日",
              CPage0::FormatLastSync(t, now))
        << "a month old or in the future shows the date";
  }
}

TEST(SyncPageTexts, TransferStatus) {
  // One status is built up step by step and fields are not reset in between, so the later checks
  // also show which text wins when several fields are set.
  yt::TreeStatus s;
  EXPECT_EQ("", CPage0::FormatTransferStatus(s));
  s.scanning = true;
  EXPECT_EQ("正在扫描本地目录", CPage0::FormatTransferStatus(s));
  // scanning is still true here, yet the text speaks of transfers alone: files to move take
  // precedence over the scan. 2048 bytes at 1024 a second give the 2秒.
  s.num_file_to_upload = 2;
  s.num_byte_to_upload = 2048;
  s.speed_upload = 1024;
  s.num_file_to_download = 1;
  s.num_byte_to_download = 100;
  EXPECT_EQ("上传2个文件,剩余2.0KB [1.0KB/秒:2秒] 下载1个文件,剩余100字节",
            CPage0::FormatTransferStatus(s))
      << "no rate or time left for a side that moves nothing yet";
  // One byte a second for 2^40 bytes would take more than thirty thousand years, so the time left
  // becomes words instead of a number. The same size reads 1.0TB, which shows that units step by
  // 1024.
  s.speed_download = 1;
  // The cast comes before the shift because 1 << 40 does not fit a 32-bit int.
  s.num_byte_to_download = int64_t(1) << 40;
  EXPECT_EQ("上传2个文件,剩余2.0KB [1.0KB/秒:2秒] 下载1个文件,剩余1.0TB [1.0B/秒:一些时间,请耐心等待]",
            CPage0::FormatTransferStatus(s));
}

TEST(SyncPageTexts, ListChangeCheck) {
  std::vector<yt::SyncInfo> a = {Sync(1, "a", 0)};
  // The sync needs one tree from the start, since two of the changes below read trees[0].
  a[0].trees = {Tree(1, "/x", true, 0, true)};
  const auto same = a;
  EXPECT_FALSE(CPage0::SyncListChanged(a, same));
  // Name and time change together and must still count as no change. A sync that ends moves
  // last_sync, and a rebuild for that would replace rows where rewriting the status cell is
  // enough.
  auto later = a;
  later[0].last_sync = 99;
  later[0].name = "renamed";
  EXPECT_FALSE(CPage0::SyncListChanged(a, later)) << "times and names rebuild nothing";
  // Each entry alters one thing that decides a row's text, flags, count or place. A field that
  // comes to shape the rows needs both an entry here and a check in SyncListChanged, or the page
  // keeps showing the old row.
  std::vector<std::function<void(yt::SyncInfo&)>> changes = {
      [](yt::SyncInfo& s) { s.sync_id = 2; },
      [](yt::SyncInfo& s) { s.is_share_recipient = true; },
      [](yt::SyncInfo& s) { s.sync_perm = 5; },
      [](yt::SyncInfo& s) { s.creator.id = 3; },
      [](yt::SyncInfo& s) { s.trees.push_back(s.trees[0]); },
      [](yt::SyncInfo& s) { s.share_devices.push_back(Share(4, 3)); },
      [](yt::SyncInfo& s) { s.trees[0].is_local = false; },
  };
  // Starts from a fresh copy each time, so one change alone has to be noticed and cannot hide
  // behind an earlier one. The index is printed because the lambdas have no names.
  for (size_t i = 0; i < changes.size(); ++i) {
    auto b = a;
    changes[i](b[0]);
    EXPECT_TRUE(CPage0::SyncListChanged(a, b)) << i;
  }
  EXPECT_TRUE(CPage0::SyncListChanged(a, {}));
}

TEST_F(SyncPageTest, RowsFromTheKernelsList) {
  // Listed first by the kernel but without a local tree, so it has to end up last, behind the
  // three local rows.
  yt::SyncInfo remote = Sync(1, "remote", 9);
  remote.trees = {Tree(11, "/r", false, 9, true), Tree(12, "/r2", false, 8, true)};
  yt::SyncInfo mine = Sync(2, "mine", 0);
  mine.last_sync = -1;
  // Of these trees only number 22 counts: 21 is the local one and 23 belongs to somebody else,
  // whose device is counted through the share list instead.
  mine.trees = {Tree(21, "/m", true, 0, true), Tree(22, "/m", false, 5, true),
                Tree(23, "/f", false, 6, false)};
  // Permissions 1 and 3 count, 4 and 5 do not. With tree 22 that makes 1 + 2 = 3 devices.
  mine.share_devices = {Share(6, 1), Share(7, 4), Share(8, 5), Share(9, 3)};
  yt::SyncInfo shared = Sync(3, "shared", 6, 1);
  shared.is_share_recipient = true;
  // Two minutes back leaves almost a minute of slack before the row would read 3分钟前, so a slow run
  // does not break the check.
  shared.last_sync = time(nullptr) - 120;
  // A recipient's count takes trees of others too: three trees less the local one give 2, although
  // neither remote tree is marked as the user's own.
  shared.trees = {Tree(31, "/s", true, 0, true), Tree(32, "/s", false, 6, false), Tree(33, "/s", false, 7, false)};
  // Permission 5 on a local tree: the row warns that the folder was deleted or is no longer
  // shared, and its link offers 删除 in place of 打开.
  yt::SyncInfo gone = Sync(4, "gone", 5, 5);
  gone.trees = {Tree(41, "/g", true, 0, true)};
  env.kernel.syncs = {remote, mine, shared, gone};
  Open();

  CYaListSync& list = page.List();
  ASSERT_EQ(4, list.GetItemCount());
  EXPECT_EQ(3, list.GetLocalRowCount());
  const std::vector<intptr_t> ids = {list.GetItemData(0), list.GetItemData(1), list.GetItemData(2),
                                     list.GetItemData(3)};
  EXPECT_EQ((std::vector<intptr_t>{2, 3, 4, 1}), ids) << "local rows first, in the kernel's order";

  EXPECT_EQ("mine", Cell(0, 0));
  EXPECT_EQ("3个设备", Cell(0, 1)) << "own non-local tree and share entries of permission 1-3";
  EXPECT_EQ("本目录还未与远端进行同步", Cell(0, 2));
  EXPECT_EQ("打开", Cell(0, 3));
  EXPECT_EQ(1, list.GetCreatorFlag(0));

  // Permission 1 adds the second line 只读 to the name cell, so the text of column 0 is not always
  // the bare name.
  EXPECT_EQ("shared\n只读", Cell(1, 0));
  EXPECT_EQ("2个设备", Cell(1, 1)) << "all trees but one";
  EXPECT_EQ("同步完成于2分钟前", Cell(1, 2));
  EXPECT_EQ(0, list.GetCreatorFlag(1));

  EXPECT_EQ("同步文件夹被删除或取消分享", Cell(2, 2));
  EXPECT_EQ("删除", Cell(2, 3));
  EXPECT_EQ(1, list.GetWarningFlag(2));

  EXPECT_EQ("还未同步到本地", Cell(3, 2));
  EXPECT_EQ("同步", Cell(3, 3));
  EXPECT_EQ("2个设备", Cell(3, 1));
  EXPECT_EQ(0, list.GetWarningFlag(3));
  EXPECT_TRUE(list.IsWindowVisible());
  // Four rows leave the status column at its full width; EmptyListAndEightRows shows at how many
  // it shrinks.
  EXPECT_EQ(266, list.GetHeaderCtrl()->Columns()[2].width);
}

TEST_F(SyncPageTest, EmptyListAndEightRows) {
  Open();
  EXPECT_FALSE(page.List().IsWindowVisible()) << "the empty picture shows instead";
  {
    // With the hint how to begin under it.
    const QImage img = page.grab().toImage();
    // Must be the rectangle for the width set in Open(), or the count below looks beside the text.
    const CRect hint = EmptyHintRect(798);
    int inked = 0;
    for (int x = hint.left; x < hint.right; ++x) {
      for (int y = hint.top; y < hint.bottom; ++y) {
        const QColor c = img.pixelColor(x, y);
        // Adds 1 for a dark pixel: the three channels sum to at most 765, and under 500 is taken
        // as ink. The count is compared with a low bound only, so font and smoothing may differ
        // between machines.
        inked += c.red() + c.green() + c.blue() < 500;
      }
    }
    EXPECT_GT(inked, 50);
  }
  std::vector<yt::SyncInfo> many;
  for (int i = 0; i < 8; ++i) many.push_back(Sync(i + 1, "s" + std::to_string(i), 9));
  // Seven rows keep the width of 266; the eighth narrows the status column by 17 to 249. Both
  // lists go straight to UpdateSyncList, which shows that the width is set anew when rows are
  // added to a page already open.
  page.UpdateSyncList(std::vector<yt::SyncInfo>(many.begin(), many.begin() + 7));
  EXPECT_EQ(266, page.List().GetHeaderCtrl()->Columns()[2].width);
  page.UpdateSyncList(many);
  EXPECT_EQ(249, page.List().GetHeaderCtrl()->Columns()[2].width);
  EXPECT_TRUE(page.List().IsWindowVisible());
}

// Rows stay where the user saw them: a sync that becomes local changes its
// row in place, a sync that goes above the top moves no visible row, new
// syncs come last, and a press acts on the sync of the row it hits.
TEST_F(SyncPageTest, RowsStayUnderThePointer) {
  std::vector<yt::SyncInfo> syncs;
  // None of the twenty is local, so the rows take the kernel's order and sync n stands in row n -
  // 1. The row numbers below rely on that.
  for (int i = 0; i < 20; ++i) syncs.push_back(Sync(i + 1, "s" + std::to_string(i + 1), 9));
  env.kernel.syncs = syncs;
  Open();
  page.show();
  CYaListSync& list = page.List();
  // Five rows down, so row 5 with sync 6 is at the top and there are rows above the view that can
  // go away.
  list.Scroll(CSize(0, 5 * list.GetRowHeight()));
  ASSERT_EQ(5, list.GetTopIndex());
  CRect cell;
  GetListCellRect(&list, 8, 0, LVIR_BOUNDS, &cell);
  list.SendMessage(WM_MOUSEMOVE, 0, MAKELPARAM(cell.left + 5, cell.top + 5));
  ASSERT_EQ(8, list.hovered_row_);
  // The sync under each visible place, as the pointer finds it.
  auto under_pointer = [&] {
    std::vector<intptr_t> ids;
    for (int row = list.GetTopIndex(); row < list.GetTopIndex() + 6; ++row) {
      GetListCellRect(&list, row, 0, LVIR_BOUNDS, &cell);
      ids.push_back(list.GetItemData(list.HitTest(CPoint(cell.left + 5, cell.top + 5))));
    }
    return ids;
  };
  const std::vector<intptr_t> seen = under_pointer();
  ASSERT_EQ((std::vector<intptr_t>{6, 7, 8, 9, 10, 11}), seen);

  // Index 7 is sync 8, in view at row 7. A page shown afresh would put it first as a local sync;
  // an open page has to keep it in place and change only its flag, link and texts.
  env.kernel.syncs[7].trees = {Tree(80, "/s8", true, 0, true)};  // s8 becomes local
  page.SendMessage(WM_YT_KERNEL_EVENT, kEventListChanged, 0);
  EXPECT_EQ(seen, under_pointer());
  EXPECT_EQ(8, list.GetItemData(7));
  EXPECT_EQ(1, list.GetLocalFlag(7));
  EXPECT_EQ("打开", Cell(7, 3));
  EXPECT_EQ(0, list.GetLocalFlag(8));
  // The pointer has not moved, so the hover mark has to stay on sync 9 after the rebuild.
  EXPECT_EQ(9, list.GetItemData(list.hovered_row_));

  yt::SyncInfo fresh = Sync(21, "s21", 0);
  fresh.trees = {Tree(210, "/s21", true, 0, true)};
  env.kernel.syncs.push_back(fresh);
  // With s2 gone, sync 6 moves from row 5 to row 4. The same six syncs stay in view only if the
  // scroll position follows by one row.
  env.kernel.syncs.erase(env.kernel.syncs.begin() + 1);  // s2, above the top row
  page.SendMessage(WM_YT_KERNEL_EVENT, kEventListChanged, 0);
  EXPECT_EQ(seen, under_pointer());
  EXPECT_EQ(21, list.GetItemData(list.GetItemCount() - 1)) << "a new sync comes last";

  // A press on a row's link and menu acts on the sync of that row.
  int32_t asked = -1;
  // Notes which sync the dialog was opened for and cancels it at once, so the press changes
  // nothing in the kernel.
  env.on_modal = [&](CDialog* d) {
    if (auto* local = dynamic_cast<CSyncLocal*>(d)) asked = local->SyncId();
    return intptr_t(IDCANCEL);
  };
  // Looked up by sync id, because the removal above has shifted the row numbers.
  int row = list.FindItemData(9);
  GetListCellRect(&list, row, 3, LVIR_BOUNDS, &cell);
  list.SendMessage(WM_LBUTTONDOWN, 1, MAKELPARAM(cell.left + 5, cell.top + 5));
  EXPECT_EQ(9, asked);
  // Scripts the command the menu returns and the answer to the question after it. The log then
  // names the sync that was hit: a stale row number would destroy a neighbour.
  env.menu_choice = CPage0::ID_DELETE;
  env.answers = {kAnswerYes};
  row = list.FindItemData(10);
  GetListCellRect(&list, row, 4, LVIR_BOUNDS, &cell);
  list.SendMessage(WM_LBUTTONDOWN, 1, MAKELPARAM(cell.left + 5, cell.top + 5));
  EXPECT_EQ((std::vector<std::string>{"DestroySync 10"}), env.kernel.log);

  // A list shown afresh puts the local syncs first.
  CPage0 again;
  // A second page on the same kernel has no earlier order to keep, so syncs 8 and 21 lead. Keeping
  // rows in place is thus a matter of the open page, not of the list.
  again.Create(104, nullptr);
  EXPECT_EQ(8, again.List().GetItemData(0));
  EXPECT_EQ(21, again.List().GetItemData(1));
  EXPECT_EQ(2, again.List().GetLocalRowCount());
  again.DestroyWindow();
}

TEST_F(SyncPageTest, RowMenus) {
  // Five syncs for the cases that shape a menu: created here; created on another own device, with
  // and without a local folder; and received from somebody else, with and without one.
  yt::SyncInfo created = Sync(1, "c", 0);
  created.trees = {Tree(1, "/c", true, 0, true)};
  yt::SyncInfo own_local = Sync(2, "o", 5);
  own_local.trees = {Tree(2, "/o", true, 0, true)};
  yt::SyncInfo own_remote = Sync(3, "r", 5);
  yt::SyncInfo shared_local = Sync(4, "s", 6);
  shared_local.is_share_recipient = true;
  shared_local.trees = {Tree(4, "/s", true, 0, true)};
  yt::SyncInfo shared_remote = Sync(5, "t", 6);
  shared_remote.is_share_recipient = true;
  env.kernel.syncs = {created, own_local, own_remote, shared_local, shared_remote};
  Open();
  // In order of sync id. The command 1191 appears under two labels: it is 删除 for the creator and
  // 断开 for a recipient, while 1190 takes only this device's folder out of the user's own sync.
  const std::vector<std::vector<MenuEntry>> expected = {
      {{1188, "立即同步"}, {1189, "共享"}, {1192, "设备管理"}, {1191, "删除"}},
      {{1188, "立即同步"}, {1192, "设备列表"}, {1190, "断开"}},
      {{1197, "预览"}, {1192, "设备列表"}},
      {{1188, "立即同步"}, {1191, "断开"}},
      {{1197, "预览"}, {1191, "断开"}},
  };
  // Held here, the shared picture is the one the menus take.
  CSkinManager& skin = CSkinManager::Instance();
  CSkinImage* sync_icon = skin.GetImage(427, "PNG");
  ASSERT_NE(nullptr, sync_icon);
  for (int32_t id = 1; id <= 5; ++id) {
    page.OnCellClick(page.List().FindItemData(id), 4, CPoint());
  }
  EXPECT_EQ(expected, env.menus);
  // 立即同步 shows the sync picture (two arrows round a circle), nothing else.
  for (size_t m = 0; m < env.menus.size(); ++m) {
    for (size_t i = 0; i < env.menus[m].size(); ++i) {
      // Compares two truths, so it fails both when 立即同步 lacks the picture and when another entry
      // has it.
      EXPECT_EQ(env.menus[m][i].id == CPage0::ID_SYNC_NOW, env.menu_icons[m][i] == sync_icon)
          << env.menus[m][i].text;
    }
  }
  // Gives back the reference taken by GetImage above; it is held until here so that comparing
  // pointers stays meaningful.
  skin.ReleaseImage(sync_icon);

  // A warning row offers no menu.
  env.kernel.syncs[0].sync_perm = 4;
  page.UpdateSyncList(env.kernel.syncs);
  env.menus.clear();
  page.OnCellClick(page.List().FindItemData(1), 4, CPoint());
  EXPECT_TRUE(env.menus.empty());
  // A press outside the rows arrives as row -1. It must open nothing and leave no current sync
  // behind, as a later menu command would act on that.
  page.OnCellClick(-1, 4, CPoint());
  EXPECT_EQ(-1, page.CurrentSync());
}

// A share invitation that waits is refused on its own from its row's menu,
// after a question that names it; the others wait on. A refusal the kernel
// fails is said; one taken up or gone meanwhile is not.
TEST_F(SyncPageTest, OneWaitingInvitationIsRefusedFromItsRow) {
  std::vector<yt::SyncInfo> syncs;
  // Both syncs have a matching invitation in the kernel. It is the invitation, not being a
  // recipient, that makes the menu offer 拒绝邀请.
  for (int32_t id : {4, 9}) {
    yt::SyncInfo invited = Sync(id, "inv" + std::to_string(id), 6);
    invited.is_share_recipient = true;
    syncs.push_back(invited);
    yt::InvitationInfo i;
    i.sync_id = id;
    i.name = invited.name;
    env.kernel.invitations.push_back(i);
  }
  // A recipient's sync without an invitation, as the contrast: its menu offers 断开 instead.
  yt::SyncInfo left = Sync(5, "joined-elsewhere", 6);
  left.is_share_recipient = true;
  syncs.push_back(left);
  env.kernel.syncs = syncs;
  Open();
  for (int32_t id : {4, 5}) page.OnCellClick(page.List().FindItemData(id), 4, CPoint());
  const std::vector<std::vector<MenuEntry>> expected = {
      {{1197, "预览"}, {CPage0::ID_REFUSE, "拒绝邀请"}},
      {{1197, "预览"}, {1191, "断开"}},
  };
  EXPECT_EQ(expected, env.menus);

  env.menu_choice = CPage0::ID_REFUSE;
  env.answers = {kAnswerNo};
  env.messages.clear();
  // Answering No still puts up the question, so env.messages holds one entry before the second
  // try, and the check below reads the question from index 1.
  page.OnCellClick(page.List().FindItemData(9), 4, CPoint());
  EXPECT_TRUE(env.kernel.log.empty()) << "No refuses nothing";
  env.answers = {kAnswerYes};
  page.OnCellClick(page.List().FindItemData(9), 4, CPoint());
  EXPECT_EQ((std::vector<std::string>{"RefuseInvitations 9"}), env.kernel.log);
  ASSERT_EQ(2u, env.messages.size());
  EXPECT_EQ("拒绝“inv9”的共享邀请吗？拒绝后共享者会得知。", env.messages[1]);
  // The current sync is cleared once the menu is done, so a command sent later cannot refuse or
  // delete the row used last.
  EXPECT_EQ(-1, page.CurrentSync());
  const struct {
    yt::err_t result;
    size_t boxes;  // the question, and a word when it failed
  } results[] = {{yt::ERR_NONEXISTENT_SYNC, 1}, {yt::ERR_CONTENT, 2}};
  // An invitation the kernel no longer knows has reached the state the user wanted, so just the
  // question appears. Another error adds a box, and that box is the last message checked below.
  for (const auto& r : results) {
    env.kernel.results["RefuseInvitations"] = r.result;
    env.answers = {kAnswerYes};
    env.messages.clear();
    page.OnCellClick(page.List().FindItemData(4), 4, CPoint());
    EXPECT_EQ(r.boxes, env.messages.size()) << r.result;
  }
  EXPECT_EQ("无法拒绝这个邀请，请稍后再试。", env.messages.back());
}

TEST_F(SyncPageTest, MenuCommands) {
  yt::SyncInfo created = Sync(1, "c", 0);
  created.trees = {Tree(10, "/c", true, 0, true)};
  yt::SyncInfo own = Sync(2, "o", 5);
  own.trees = {Tree(20, "/o", true, 0, true)};
  yt::SyncInfo shared = Sync(3, "s", 6);
  shared.is_share_recipient = true;
  env.kernel.syncs = {created, own, shared};
  Open();
  // Disconnecting takes out the local folder, so the kernel is called with tree id 20, not sync id
  // 2; the sync lives on for the other devices.
  env.menu_choice = CPage0::ID_DISCONNECT;
  env.answers = {kAnswerNo};
  page.OnCellClick(page.List().FindItemData(2), 4, CPoint());
  EXPECT_TRUE(env.kernel.log.empty()) << "No removes nothing";
  env.answers = {kAnswerYes};
  env.messages.clear();
  page.OnCellClick(page.List().FindItemData(2), 4, CPoint());
  EXPECT_EQ((std::vector<std::string>{"DestroyTree 20"}), env.kernel.log);
  EXPECT_EQ((std::vector<std::string>{"确定要断开本机与“o”的同步吗?"}), env.messages)
      << "the question names the sync it is about";
  EXPECT_EQ(-1, page.CurrentSync());

  env.kernel.log.clear();
  env.messages.clear();
  env.menu_choice = CPage0::ID_DELETE;
  // Answers are used up in order: Yes to the first question, OK to the box about the failure, Yes
  // to the second question.
  env.answers = {kAnswerYes, kAnswerOk, kAnswerYes};
  env.kernel.results["DestroySync"] = ERR_NONEXISTENT_SYNC;
  page.OnCellClick(page.List().FindItemData(1), 4, CPoint());
  env.kernel.results["DestroySync"] = yt::ERR_SUCCESS;
  // The same ID_DELETE on a received sync asks another question, about disconnecting, because the
  // owner's folder and the other copies remain. The kernel call is DestroySync in both cases.
  page.OnCellClick(page.List().FindItemData(3), 4, CPoint());
  EXPECT_EQ((std::vector<std::string>{"删除“c”后所有该同步目录的副本（包括分享）都将失效。确定要删除吗？",
                                      "同步关系不存在",
                                      "断开与“s”的连接后，将无法与原同步目录进行同步，确定要断开连接吗？"}),
            env.messages);
  EXPECT_EQ((std::vector<std::string>{"DestroySync 1", "DestroySync 3"}), env.kernel.log);
  for (const std::string& c : env.captions) EXPECT_EQ("", c) << "titled 提示 as every other box";

  env.kernel.log.clear();
  env.menu_choice = CPage0::ID_SYNC_NOW;
  page.OnCellClick(page.List().FindItemData(1), 4, CPoint());
  EXPECT_EQ((std::vector<std::string>{"SyncOnce 1"}), env.kernel.log);
  env.kernel.log.clear();
  // The command is sent without a menu before it. With -1 as current sync there is nothing to act
  // on, so no call may reach the kernel.
  page.SetCurrentSync(-1);
  page.SendMessage(WM_COMMAND, CPage0::ID_SYNC_NOW, 0);
  EXPECT_TRUE(env.kernel.log.empty()) << "menu commands need a current sync";

  env.menu_choice = 0;
  env.menus.clear();
  // Accepts the three dialogs of the commands below and fails on another kind; each is cancelled
  // so the loop goes on.
  env.on_modal = [](CDialog* d) {
    EXPECT_TRUE(dynamic_cast<CAddDevice*>(d) || dynamic_cast<CDeviceManage*>(d) ||
                dynamic_cast<CPreView*>(d));
    return IDCANCEL;
  };
  for (UINT cmd : {CPage0::ID_SHARE, CPage0::ID_DEVICES, CPage0::ID_PREVIEW}) {
    // Set again in each round, so a command does not depend on what the one before it left as the
    // current sync.
    page.SetCurrentSync(1);
    page.SendMessage(WM_COMMAND, cmd, 0);
  }
  EXPECT_EQ(1, env.CountDialogs<CAddDevice>());
  EXPECT_EQ(1, env.CountDialogs<CDeviceManage>());
  EXPECT_EQ(1, env.CountDialogs<CPreView>());
}

TEST_F(SyncPageTest, LinksAndDoubleClicks) {
  TempDir dir;
  // A folder that exists on disk, because opening it is part of what is tested.
  const std::string root = dir.Make("local");
  yt::SyncInfo local = Sync(1, "l", 0);
  local.trees = {Tree(10, root, true, 0, true)};
  yt::SyncInfo remote = Sync(2, "r", 5);
  // Permission 4 with a local tree gives a warning row; its link deletes the sync at once, since
  // there is nothing left for a question to protect.
  yt::SyncInfo broken = Sync(3, "b", 5, 4);
  broken.trees = {Tree(30, "/b", true, 0, true)};
  env.kernel.syncs = {local, remote, broken};
  Open();
  page.OnCellClick(page.List().FindItemData(1), 3, CPoint());
  EXPECT_EQ((std::vector<std::string>{root}), env.opened) << "the folder goes to the desktop's opener";
  page.OnCellClick(page.List().FindItemData(2), 3, CPoint());
  EXPECT_EQ(1, env.CountDialogs<CSyncLocal>());
  page.OnCellClick(page.List().FindItemData(3), 3, CPoint());
  EXPECT_EQ((std::vector<std::string>{"DestroySync 3"}), env.kernel.log) << "no question for a broken row";
  EXPECT_TRUE(env.messages.empty());

  // A double click depends on the row: a sync without a local folder opens the preview, a local
  // one opens its folder, which makes the second entry in env.opened.
  page.OnDoubleClick(page.List().FindItemData(2));
  EXPECT_EQ(1, env.CountDialogs<CPreView>());
  page.OnDoubleClick(page.List().FindItemData(1));
  EXPECT_EQ(2u, env.opened.size());

  CRect cell;
  GetListCellRect(&page.List(), 0, 1, LVIR_BOUNDS, &cell);
  // In the device column only the first 90 pixels act as a link, so 100 from the left does nothing
  // and 10 opens the device dialog.
  page.OnCellClick(0, 1, CPoint(cell.left + 100, cell.top + 5));
  EXPECT_EQ(0, env.CountDialogs<CDeviceManage>()) << "beyond the first 90 pixels";
  page.OnCellClick(0, 1, CPoint(cell.left + 10, cell.top + 5));
  EXPECT_EQ(1, env.CountDialogs<CDeviceManage>());
}

TEST_F(SyncPageTest, CreatingASyncFolder) {
  TempDir dir;
  const std::string existing = dir.Make("a");
  const std::string fresh = dir.Make("b");
  dir.Make("a/in");
  TempDir elsewhere;
  const std::string data = elsewhere.Make("data");
  elsewhere.Make("data/Log");
  // Stays set beyond this page, which is why the end of the test clears it again.
  SetOwnDataFolder(data);
  // Three links in the picker's folder: to the root, to the data folder and to a folder already in
  // use. Comparing the typed paths as text would let them through.
  ASSERT_EQ(0, symlink("/", (dir.path() + "/to_root").c_str()));
  ASSERT_EQ(0, symlink(data.c_str(), (dir.path() + "/to_data").c_str()));
  ASSERT_EQ(0, symlink(existing.c_str(), (dir.path() + "/to_a").c_str()));
  yt::SyncInfo s = Sync(1, "a", 0);
  s.trees = {Tree(10, existing, true, 0, true)};
  env.kernel.syncs = {s};
  // Ids the scripted kernel hands out. They come back in the calls expected below: CreateTree gets
  // 5 and AddFavorite gets 50, which shows that each step uses the result of the one before.
  env.kernel.new_sync.sync_id = 5;
  env.kernel.new_tree.tree_id = 50;
  Open();
  const std::string in_tree = "此目录位于已有的同步或备份目录“" + existing + "”之内，不能选择！";
  const std::string in_data = "此目录位于雅拓自己的数据目录“" + data + "”之内，不能选择！";
  // One row for each outcome: the folder picked, the results scripted for kernel calls, the boxes
  // shown and the calls made. An empty list of calls means the page itself refused before asking
  // the kernel. The name of the sync is the last part of the path, "b" also when the path ends in
  // a slash.
  const struct {
    std::string folder;
    std::map<std::string, yt::err_t> results;
    std::vector<std::string> messages;
    std::vector<std::string> calls;
  } cases[] = {
      {existing, {}, {"此目录已经是同步目录！"}, {}},
      {dir.path() + "/missing", {}, {}, {}},
      {fresh, {{"CreateSync", yt::ERR_EXISTING_SYNC}}, {"此同步名称已存在！"}, {"CreateSync b"}},
      {fresh, {{"CreateSync", yt::ERR_GENERAL}}, {"未知错误"}, {"CreateSync b"}},
      {fresh, {{"CreateTree", yt::ERR_NONEXISTENT_DIRECTORY}}, {"目录不存在！"},
       {"CreateSync b", "CreateTree 5 " + fresh}},
      {fresh, {{"CreateTree", yt::ERR_EXISTING_TREE}}, {"此目录已经是同步目录！"},
       {"CreateSync b", "CreateTree 5 " + fresh}},
      {fresh, {{"CreateTree", yt::ERR_GENERAL}}, {"未知错误"}, {"CreateSync b", "CreateTree 5 " + fresh}},
      {fresh, {}, {}, {"CreateSync b", "CreateTree 5 " + fresh, "AddFavorite 50 /"}},
      {fresh + "/", {}, {}, {"CreateSync b", "CreateTree 5 " + fresh + "/", "AddFavorite 50 /"}},
      // Each refusal names the reason that applies.
      {"/", {}, {"不能选择根目录！"}, {}},
      {existing + "/in", {}, {in_tree}, {}},
      {dir.path(), {}, {"此目录含有已有的同步或备份目录“" + existing + "”，不能选择！"}, {}},
      // A caller the page could not judge gets the kernel's refusal shown.
      {fresh, {{"CreateTree", yt::ERR_NESTED_TREE}}, {"此目录与已有的同步或备份目录重叠（在其内、含有它或经链接就是它），不能选择！"},
       {"CreateSync b", "CreateTree 5 " + fresh}},
      {fresh, {{"CreateTree", yt::ERR_INVALID_PATH}}, {"不能选择此目录：它是根目录，或是、含有或位于雅拓自己的数据或设置目录！"},
       {"CreateSync b", "CreateTree 5 " + fresh}},
      // Links are judged by the folder they reach.
      {dir.path() + "/to_root", {}, {"不能选择根目录！"}, {}},
      {dir.path() + "/to_data", {}, {"此目录就是雅拓自己的数据目录“" + data + "”，不能选择！"}, {}},
      {dir.path() + "/to_data/Log", {}, {in_data}, {}},
      {data + "/Log", {}, {in_data}, {}},
      {dir.path() + "/to_a", {}, {"此目录经链接就是已有的同步或备份目录“" + existing + "”，不能选择！"}, {}},
      {dir.path() + "/to_a/in", {}, {in_tree}, {}},
  };
  for (const auto& c : cases) {
    env.kernel.log.clear();
    env.messages.clear();
    // Replaces the whole table, so an error scripted for one case does not reach the next.
    env.kernel.results = c.results;
    env.folders = {c.folder};
    page.OnCreateSync();
    EXPECT_EQ(c.messages, env.messages) << c.folder;
    EXPECT_EQ(c.calls, env.kernel.log) << c.folder;
  }
  // A folder this process cannot write is refused when it is chosen.
  if (geteuid() != 0) {
    // Skipped for root, who may write despite the mode bits, so the refusal could not be provoked.
    const std::string locked = dir.Make("locked");
    ASSERT_EQ(0, chmod(locked.c_str(), 0555));
    env.kernel.log.clear();
    env.messages.clear();
    env.kernel.results.clear();
    env.folders = {locked};
    page.OnCreateSync();
    EXPECT_EQ((std::vector<std::string>{"此目录不能写入（只读或没有权限），不能用于同步！"}), env.messages);
    EXPECT_TRUE(env.kernel.log.empty());
    // Write permission comes back before the temporary folder is cleared away.
    chmod(locked.c_str(), 0700);
  }
  // unlink takes away the link and never what it points to, so the root and the data folder are
  // not touched.
  for (const char* link : {"/to_root", "/to_data", "/to_a"}) unlink((dir.path() + link).c_str());
  SetOwnDataFolder("");
  env.kernel.log.clear();
  page.OnCreateSync();  // cancelled picker
  EXPECT_TRUE(env.kernel.log.empty());
}

TEST_F(SyncPageTest, SynchroniseAll) {
  // Has a local folder but no partner, neither a second tree nor a share entry, so there is
  // nothing to synchronise with and it is left out.
  yt::SyncInfo alone = Sync(1, "alone", 0);
  alone.trees = {Tree(10, "/a", true, 0, true)};
  yt::SyncInfo shared = Sync(2, "shared", 0);
  shared.trees = {Tree(20, "/s", true, 0, true)};
  // One share entry is enough of a partner, although the only tree is the local one.
  shared.share_devices = {Share(3, 3)};
  yt::SyncInfo pair = Sync(3, "pair", 5);
  pair.trees = {Tree(30, "/p", true, 0, true), Tree(31, "/p", false, 5, true)};
  yt::SyncInfo remote = Sync(4, "remote", 5);
  // Two devices but no folder here: this machine has no part in it, so the button passes over it.
  remote.trees = {Tree(40, "/p", false, 6, true), Tree(41, "/p", false, 5, true)};
  env.kernel.syncs = {alone, shared, pair, remote};
  Open();
  page.SyncAllButton().Click();
  EXPECT_EQ((std::vector<std::string>{"SyncOnce 2", "SyncOnce 3"}), env.kernel.log);
}

TEST_F(SyncPageTest, StatusTimerRunsWhileAnySyncIsBusy) {
  yt::SyncInfo a = Sync(1, "a", 0);
  a.trees = {Tree(10, "/a", true, 0, true)};
  a.last_sync = time(nullptr);
  yt::SyncInfo b = Sync(2, "b", 0);
  b.trees = {Tree(20, "/b", true, 0, true)};
  env.kernel.syncs = {a, b};
  yt::TreeStatus busy;
  busy.num_file_to_download = 3;
  // 3000 / 1024 is 2.93, shown as 2.9KB.
  busy.num_byte_to_download = 3000;
  // Idle statuses at first, so the timer is still when the page opens and the events below are
  // what starts it.
  env.kernel.tree_status[10] = yt::TreeStatus();
  env.kernel.tree_status[20] = yt::TreeStatus();
  Open();
  page.SendMessage(WM_YT_KERNEL_EVENT, kEventSyncBusy, 99);
  EXPECT_FALSE(page.StatusTimerRunning()) << "an unknown sync starts nothing";
  // The events come before the statuses show work: being busy is kept per sync, so the timer runs
  // for both even while there is nothing to print.
  page.SendMessage(WM_YT_KERNEL_EVENT, kEventSyncBusy, 1);
  page.SendMessage(WM_YT_KERNEL_EVENT, kEventSyncBusy, 2);
  env.kernel.tree_status[10] = busy;
  env.kernel.tree_status[20] = busy;
  EXPECT_TRUE(page.StatusTimerRunning());
  page.SendMessage(WM_TIMER, CPage0::kStatusTimer, 0);
  EXPECT_EQ("下载3个文件,剩余2.9KB", Cell(1, 2));
  // Done with the counts at zero, as the kernel leaves a finished tree. Sync 2 keeps its transfer,
  // so the end of sync 1 must not stop the shared timer.
  env.kernel.tree_status[10].done = true;
  env.kernel.tree_status[10].num_file_to_download = 0;
  env.kernel.tree_status[10].num_byte_to_download = 0;
  page.SendMessage(WM_YT_KERNEL_EVENT, kEventSyncIdle, 1);
  EXPECT_TRUE(page.StatusTimerRunning()) << "sync 2 is still busy";
  EXPECT_EQ("同步完成于刚刚", Cell(0, 2));
  // A default status is neither done nor busy with anything, so the row goes back to its usual
  // text; this sync never had a last time.
  env.kernel.tree_status[20] = yt::TreeStatus();
  page.SendMessage(WM_YT_KERNEL_EVENT, kEventSyncIdle, 2);
  EXPECT_FALSE(page.StatusTimerRunning());
  EXPECT_EQ("本目录还未与远端进行同步", Cell(1, 2));
}

// Until the tree is done, a row says what its sync does or waits for, never
// that it is done: the other device's list read, the comparison, files to
// receive, changes left. The texts follow the work without kernel events,
// and the last sync's time comes back once the tree is done.
TEST_F(SyncPageTest, RowsNeverSayDoneWhileTheSyncReadsComparesOrWaits) {
  yt::SyncInfo a = Sync(1, "a", 5);
  a.trees = {Tree(10, "/a", true, 0, true), Tree(11, "/a", false, 5, true)};
  a.last_sync = time(nullptr);
  env.kernel.syncs = {a};
  // A reference into a std::map stays valid while other keys come and go, so writing to st changes
  // what the page reads at its next query.
  yt::TreeStatus& st = env.kernel.tree_status[10];
  st.reading = true;
  st.num_row_read = 10000;
  Open();
  EXPECT_EQ("正在读取对方的文件列表（已读10000项）", Cell(0, 2));
  EXPECT_TRUE(page.StatusTimerRunning()) << "no event comes while the list is read";
  // The steps build on each other and st is not reset, so fields left over from an earlier step
  // also test which text wins.
  const struct {
    std::function<void(yt::TreeStatus*)> set;
    const char* text;
  } cases[] = {
      // No row read yet (the first page is not in, or nothing is new there):
      // no count that would read as stuck at nought.
      {[](yt::TreeStatus* s) { s->num_row_read = 0; }, "正在读取对方的文件列表"},
      {[](yt::TreeStatus* s) { s->num_row_read = 20001; }, "正在读取对方的文件列表（已读20001项）"},
      {[](yt::TreeStatus* s) { s->reading = false; s->comparing = true; },
       "正在比较本地与对方的文件"},
      {[](yt::TreeStatus* s) {
         s->comparing = false;
         s->num_file_to_receive = 20000;
         s->num_file_unsynced = 20000;
       },
       "等待接收20000个文件"},
      {[](yt::TreeStatus* s) {
         // 20000 files to receive and 20000 unsynced are still set, yet the running transfer is
         // what the row names. 5000 / 1024 gives 4.9KB.
         s->num_file_to_download = 5;
         s->num_byte_to_download = 5000;
       },
       "下载5个文件,剩余4.9KB"},
      {[](yt::TreeStatus* s) {
         s->num_file_to_download = 0;
         s->num_byte_to_download = 0;
         s->num_file_to_receive = 0;
         // With transfers and files to receive at nought, the changes left are what remains to be
         // said; they come last in precedence.
         s->num_file_unsynced = 3;
       },
       "还有3项变化等待同步"},
  };
  for (const auto& c : cases) {
    c.set(&st);
    page.SendMessage(WM_TIMER, CPage0::kStatusTimer, 0);
    EXPECT_EQ(c.text, Cell(0, 2));
    // A sync of the pair that ends, a table change or the age timer do not
    // say done in between.
    page.SendMessage(WM_YT_KERNEL_EVENT, kEventSyncIdle, 1);
    EXPECT_EQ(c.text, Cell(0, 2));
    // The time moves, so the list event really has a new last sync to write. The row must keep its
    // progress all the same.
    env.kernel.syncs[0].last_sync = time(nullptr) - 1;
    page.SendMessage(WM_YT_KERNEL_EVENT, kEventListChanged, 0);
    EXPECT_EQ(c.text, Cell(0, 2));
    page.SendMessage(WM_TIMER, CPage0::kAgeTimer, 0);
    EXPECT_EQ(c.text, Cell(0, 2));
    EXPECT_TRUE(page.StatusTimerRunning());
  }
  // Done here, while the other device still reads from here or fetches.
  st = yt::TreeStatus();
  st.done = true;
  // This tree is done, but the timer goes on as long as the other device fetches, since no event
  // is awaited to end that text.
  st.peer_syncing = true;
  page.SendMessage(WM_TIMER, CPage0::kStatusTimer, 0);
  EXPECT_EQ("对方设备正在同步本机的文件", Cell(0, 2));
  st.peer_syncing = false;
  page.SendMessage(WM_TIMER, CPage0::kStatusTimer, 0);
  EXPECT_EQ("同步完成于刚刚", Cell(0, 2));
  EXPECT_FALSE(page.StatusTimerRunning());
}

// From the first change the kernel sees in the folder, the row says the
// changes are being read, also while the other device still reads from
// here, until the sync that carries them says what it does; then the sync's
// own words, and the last sync's time once the tree is done.
TEST_F(SyncPageTest, RowsSayLocalChangesAreReadUntilTheirSyncSaysWhatItDoes) {
  yt::SyncInfo a = Sync(1, "a", 5);
  a.trees = {Tree(10, "/a", true, 0, true), Tree(11, "/a", false, 5, true)};
  a.last_sync = time(nullptr);
  env.kernel.syncs = {a};
  yt::TreeStatus& st = env.kernel.tree_status[10];
  // Starts out done with the timer at rest, so the first step has to be found without it.
  st.done = true;
  Open();
  EXPECT_EQ("同步完成于刚刚", Cell(0, 2));
  EXPECT_FALSE(page.StatusTimerRunning());
  const struct {
    std::function<void(yt::TreeStatus*)> set;
    const char* text;
  } cases[] = {
      {[](yt::TreeStatus* s) {
         // done and local_changes change together, with no event sent to the page.
         s->done = false;
         s->local_changes = true;
       },
       "正在读取本地的变化"},
      {[](yt::TreeStatus* s) { s->peer_syncing = true; }, "正在读取本地的变化"},
      {[](yt::TreeStatus* s) { s->reading = true; }, "正在读取对方的文件列表"},
      {[](yt::TreeStatus* s) {
         s->reading = false;
         s->comparing = true;
       },
       "正在比较本地与对方的文件"},
      {[](yt::TreeStatus* s) {
         s->comparing = false;
         s->num_file_to_upload = 2;
         s->num_byte_to_upload = 2048;
       },
       "上传2个文件,剩余2.0KB"},
  };
  for (const auto& c : cases) {
    c.set(&st);
    // The changes come without a kernel event: the age timer finds them.
    page.SendMessage(WM_TIMER, CPage0::kAgeTimer, 0);
    // Runs after the age timer, which has found the work and started the status timer; both have
    // to give the same text.
    page.SendMessage(WM_TIMER, CPage0::kStatusTimer, 0);
    EXPECT_EQ(c.text, Cell(0, 2));
    EXPECT_TRUE(page.StatusTimerRunning()) << c.text;
  }
  st = yt::TreeStatus();
  st.done = true;
  page.SendMessage(WM_TIMER, CPage0::kStatusTimer, 0);
  EXPECT_EQ("同步完成于刚刚", Cell(0, 2));
  EXPECT_FALSE(page.StatusTimerRunning());
}

// A row's time of its last sync reads anew on the second it changes, not up
// to a minute late, and a sync that ends sets the time it goes on from: two
// devices that synced together say the same at the same moment.
TEST_F(SyncPageTest, TheAgeOfTheLastSyncFollowsTheClock) {
  yt::SyncInfo a = Sync(1, "a", 5);
  a.trees = {Tree(10, "/a", true, 0, true)};
  // Two seconds short of a minute. The timer is due in about 2 seconds, and the bounds of 1 to 3
  // seconds leave room for the clock to tick while the page opens.
  a.last_sync = time(nullptr) - 58;
  yt::SyncInfo old = Sync(2, "old", 5);
  old.trees = {Tree(20, "/old", true, 0, true)};
  // Older than 30 days, so SecondsToNextAge gives -1. That must mean no change to wait for and not
  // win as the smallest delay.
  old.last_sync = time(nullptr) - 40 * 86400;  // a date, which stays
  yt::SyncInfo b = Sync(3, "b", 5);
  b.trees = {Tree(30, "/b", true, 0, true)};
  // At 300 seconds the next change is 60 seconds off, so the timer has to follow row a, whose
  // change comes sooner.
  b.last_sync = time(nullptr) - 300;
  env.kernel.syncs = {a, old, b};
  Open();
  EXPECT_EQ("同步完成于刚刚", Cell(0, 2));
  EXPECT_GE(page.AgeTimerMs(), 1000u);
  EXPECT_LE(page.AgeTimerMs(), 3000u) << "due when 刚刚 turns into a minute";
  const struct {
    int64_t age;
    int64_t next;
  } ages[] = {{0, 60}, {59, 1}, {60, 60}, {61, 59}, {3599, 1}, {3600, 3600}, {86399, 1},
              {86400, 86400}, {2591999, 1}, {2592000, -1}};
  const time_t now = time(nullptr);
  for (const auto& c : ages) EXPECT_EQ(c.next, CPage0::SecondsToNextAge(now - c.age, now)) << c.age;

  // A sync ends again: its row goes on from the new time.
  const int row_b = page.List().FindItemData(3);
  EXPECT_EQ("同步完成于5分钟前", Cell(row_b, 2));
  // The new time reaches the page with the idle event. The age timer after it must count from this
  // time; one kept from the opening would bring 5分钟前 back.
  env.kernel.syncs[2].last_sync = time(nullptr);
  page.SendMessage(WM_YT_KERNEL_EVENT, kEventSyncIdle, 3);
  EXPECT_EQ("同步完成于刚刚", Cell(row_b, 2));
  page.SendMessage(WM_TIMER, CPage0::kAgeTimer, 0);
  EXPECT_EQ("同步完成于刚刚", Cell(row_b, 2)) << "not the time before it";
}

// A local folder that cannot take part says so on its row, and the row goes
// back to its usual text when the folder is usable again.
TEST_F(SyncPageTest, RowsShowFolderProblems) {
  TempDir dir;
  yt::SyncInfo moved = Sync(1, "moved", 0);
  moved.trees = {Tree(10, dir.Make("moved"), true, 0, true)};
  // Permission 1 receives files, so a folder that cannot be written stops this sync, while the
  // sender below only has to read its own.
  yt::SyncInfo locked = Sync(2, "locked", 5, 1);
  locked.trees = {Tree(20, dir.Make("locked"), true, 0, true), Tree(21, "/r", false, 5, true)};
  yt::SyncInfo sender = Sync(3, "sender", 5, 2);  // write-only: only reads its folder
  sender.trees = {Tree(30, dir.Make("sender"), true, 0, true), Tree(31, "/s", false, 5, true)};
  env.kernel.syncs = {moved, locked, sender};
  env.kernel.tree_status[10].refresh_state = yt::ERR_OS_IO;
  env.kernel.tree_status[20] = yt::TreeStatus();
  env.kernel.tree_status[30] = yt::TreeStatus();
  yt::SyncInfo full = Sync(4, "full", 0);
  full.trees = {Tree(40, dir.Make("full"), true, 0, true)};
  env.kernel.syncs.push_back(full);
  env.kernel.tree_status[40].blocked = yt::TREE_BLOCKED_DISK_FULL;
  // The data folder is full: the tree's index lacks changes for now.
  yt::SyncInfo short_index = Sync(5, "short", 0);
  short_index.trees = {Tree(50, dir.Make("short"), true, 0, true)};
  env.kernel.syncs.push_back(short_index);
  // Both fields are set. The row gives the reason in blocked, since the folder itself is there and
  // the general words about a moved or deleted folder would mislead.
  env.kernel.tree_status[50].refresh_state = yt::ERR_SQLITE;
  env.kernel.tree_status[50].blocked = yt::TREE_BLOCKED_INDEX_SHORT;
  std::set<std::string> read_only = {locked.trees[0].root, sender.trees[0].root};
  // The hook answers from read_only by reference, so clearing that set later makes both folders
  // writable without touching the disk. It must be replaced before the set goes out of scope, as
  // the end of the test does.
  Hooks().folder_writable = [&](const std::string& f) { return read_only.count(f) == 0; };
  Open();
  EXPECT_EQ("本地目录不可用，请检查它是否被移动或删除", Cell(0, 2));
  EXPECT_EQ("本地目录只读，无法同步到本机", Cell(1, 2));
  // The sender's folder is read-only as well, yet its row keeps the usual text, as sending needs
  // no writing there.
  EXPECT_EQ("本目录还未与远端进行同步", Cell(2, 2));
  EXPECT_EQ("本地磁盘已满，无法接收文件", Cell(3, 2));
  EXPECT_EQ("数据目录已满，本地目录的变化暂未记录；有空间后将自动重新扫描", Cell(4, 2));
  // The age timer does not paper over a problem.
  page.SendMessage(WM_TIMER, 2, 0);
  // An ended sync with a new time must not replace the problem either. The time is still taken up,
  // and shows as 1分钟前 once the folder is back.
  env.kernel.syncs[0].last_sync = time(nullptr) - 60;
  page.SendMessage(WM_YT_KERNEL_EVENT, kEventSyncIdle, 1);
  EXPECT_EQ("本地目录不可用，请检查它是否被移动或删除", Cell(0, 2));
  // The folder is back and writable: the kernel's table event restores both.
  env.kernel.tree_status[10].refresh_state = 0;
  read_only.clear();
  page.SendMessage(WM_YT_KERNEL_EVENT, kEventListChanged, 0);
  EXPECT_EQ("同步完成于1分钟前", Cell(0, 2));
  EXPECT_EQ("本目录还未与远端进行同步", Cell(1, 2));
  // The kernel could not write into a folder this user may write (a file
  // system that turned read-only, a root-owned subfolder): its row says so.
  env.kernel.tree_status[20].refresh_state = yt::ERR_GET_TMP_DIR;
  page.SendMessage(WM_YT_KERNEL_EVENT, kEventListChanged, 0);
  EXPECT_EQ("无法写入本地目录（只读或没有权限），同步已暂停；目录有变化或点“立即同步”时再试",
            Cell(1, 2));
  // The sender's row: the other device said it cannot write into its folder
  // (a read-only folder, one it may not write, or a full disk).
  env.kernel.tree_status[30].blocked = yt::TREE_BLOCKED_PEER_NOT_WRITABLE;
  page.SendMessage(WM_YT_KERNEL_EVENT, kEventListChanged, 0);
  EXPECT_EQ("对方设备无法写入它的目录（只读、没有权限或磁盘已满），文件在它可写后送达", Cell(2, 2));
  // Folders inside that cannot be read or watched, and names that wait
  // because the folder's disk folds case, are counted on the row when
  // nothing else is said, and the row is done again once they are gone.
  const struct {
    // A pointer to the counter to set, so one loop serves three fields of TreeStatus.
    int32_t yt::TreeStatus::*count;
    int32_t n;
    const char* row;
  } notes[] = {
      {&yt::TreeStatus::num_folder_unreadable, 2,
       "有2个文件夹无法读取（没有权限），其中的文件不会同步；其余文件照常同步"},
      {&yt::TreeStatus::num_folder_unwatched, 1,
       "有1个文件夹无法监视，其中的变化在定时扫描或点“立即同步”时同步"},
      {&yt::TreeStatus::num_case_twins, 3,
       "有3个名称与本机已有的只差大小写，本机磁盘无法同时存放，暂未同步；改名其中一个后同步"},
  };
  for (const auto& c : notes) {
    // Starts from an empty status, which also drops the blocked reason set above; a problem of
    // that kind would take the place of the note.
    env.kernel.tree_status[30] = yt::TreeStatus();
    env.kernel.tree_status[30].done = true;
    env.kernel.tree_status[30].*c.count = c.n;
    page.SendMessage(WM_YT_KERNEL_EVENT, kEventListChanged, 0);
    EXPECT_EQ(c.row, Cell(2, 2));
    // With the count back at nought the row has to return to its usual text, which proves that the
    // note is withdrawn and not just written once.
    env.kernel.tree_status[30].*c.count = 0;
    page.SendMessage(WM_YT_KERNEL_EVENT, kEventListChanged, 0);
    EXPECT_EQ("本目录还未与远端进行同步", Cell(2, 2)) << c.row;
  }
  Hooks().folder_writable = [](const std::string&) { return true; };
}

// Nothing goes between this device and another of the sync until a user
// says yes: the row names the device and whose yes it waits for, before
// the time of the last sync or any progress, and goes back once neither
// waits.
TEST_F(SyncPageTest, RowsSayWhoseYesTheSyncWaitsFor) {
  yt::SyncInfo docs = Sync(1, "docs", 0);
  docs.trees = {Tree(10, "/docs", true, 0, true), Tree(11, "/r", false, 5, true)};
  // A time that would read 1分钟前, so the check shows that the wait is named instead of it.
  docs.last_sync = time(nullptr) - 60;
  env.kernel.syncs = {docs};
  yt::TreeStatus& st = env.kernel.tree_status[10];
  st.done = true;
  st.blocked = yt::TREE_BLOCKED_WAITS_FOR_YOUR_YES;
  st.blocked_device_name = "laptop";
  Open();
  EXPECT_EQ("等待你同意设备“laptop”，同步暂停", Cell(0, 2));
  st.blocked = yt::TREE_BLOCKED_PEER_WAITS_FOR_YES;
  // Three changes left would otherwise read as progress; the waiting yes goes ahead of them too.
  st.num_file_unsynced = 3;
  page.SendMessage(WM_YT_KERNEL_EVENT, kEventListChanged, 0);
  EXPECT_EQ("设备“laptop”等待它的用户同意本机，同步暂停", Cell(0, 2));
  st = yt::TreeStatus();
  st.done = true;
  page.SendMessage(WM_YT_KERNEL_EVENT, kEventListChanged, 0);
  EXPECT_EQ("同步完成于1分钟前", Cell(0, 2));
}

// A device set up again has no folders while another device of the account
// has not taken it: the empty page names that device instead of how to
// begin, and goes back to that once nothing waits.
TEST_F(SyncPageTest, AnEmptyPageSaysWhichDeviceWaitsForItsUsersYes) {
  yt::DeviceInfo laptop;
  laptop.id = 5;
  laptop.name = "laptop";
  laptop.is_mine = true;
  // A copy that keeps is_mine, since both have to be devices of the same account.
  yt::DeviceInfo desk = laptop;
  desk.id = 6;
  desk.name = "desk";
  env.kernel.awaiting_yes = {laptop};
  Open();
  EXPECT_EQ("设备“laptop”等待它的用户同意本机，同意后本账号的同步文件夹会出现在这里",
            page.EmptyHint());
  // With two devices the names are joined by 、 and the sentence changes from one user to 各自的用户, so
  // the text is not simply the first one with a longer name.
  env.kernel.awaiting_yes = {laptop, desk};
  page.SendMessage(WM_YT_KERNEL_EVENT, kEventListChanged, 0);
  EXPECT_EQ("设备“laptop”、“desk”等待各自的用户同意本机，同意后本账号的同步文件夹会出现在这里",
            page.EmptyHint());
  env.kernel.awaiting_yes.clear();
  page.SendMessage(WM_YT_KERNEL_EVENT, kEventListChanged, 0);
  EXPECT_EQ("", page.EmptyHint()) << "the hint how to begin";
}

TEST_F(SyncPageTest, TableChangesRebuildOrRewriteStatus) {
  yt::SyncInfo a = Sync(1, "a", 0);
  a.trees = {Tree(10, "/a", true, 0, true)};
  env.kernel.syncs = {a};
  Open();
  // A text the page would never write itself. It survives as long as the row is kept and vanishes
  // with a rebuild, which tells the two paths apart.
  page.List().SetItemText(0, 0, "marker");
  env.kernel.syncs[0].last_sync = time(nullptr) - 3600;
  page.SendMessage(WM_YT_KERNEL_EVENT, kEventListChanged, 0);
  EXPECT_EQ("marker", Cell(0, 0)) << "only the status cell is rewritten";
  EXPECT_EQ("同步完成于1小时前", Cell(0, 2));
  // A second sync changes the list itself, so the rows are rebuilt and the marker gives way to the
  // name.
  env.kernel.syncs.push_back(Sync(2, "b", 5));
  page.SendMessage(WM_YT_KERNEL_EVENT, kEventListChanged, 0);
  EXPECT_EQ(2, page.List().GetItemCount());
  EXPECT_EQ("a", Cell(0, 0));
  env.kernel.syncs.pop_back();
  // The message a finished sync-to-local dialog sends. It has to read the list again by itself, as
  // no kernel event comes with it here.
  page.SendMessage(WM_YT_SYNC_LOCAL_DONE, 0, 0);
  EXPECT_EQ(1, page.List().GetItemCount());
}

TEST_F(SyncPageTest, TableChangeReachesTheOpenDetailPage) {
  yt::SyncInfo a = Sync(1, "a", 0);
  env.kernel.syncs = {a};
  Open();
  CDeviceManage detail(1);
  // Created beside the page and not run as a modal dialog, so the test goes on while it is open
  // and can send the event.
  detail.Create(CDeviceManage::kTemplate, nullptr);
  detail.show();
  env.kernel.syncs.clear();
  page.SendMessage(WM_YT_KERNEL_EVENT, kEventListChanged, 0);
  Drain();  // the page's refresh finds the sync gone and closes the dialog
  Drain();
  EXPECT_TRUE(detail.isHidden());
  detail.DestroyWindow();
}

// ---------------------------------------------------------------- sync to local

TEST(SyncLocal, OkFlow) {
  PageTestEnv env;
  TempDir dir;
  const std::string taken = dir.Make("taken");
  const std::string fresh = dir.Make("fresh");
  dir.Make("taken/in");
  yt::SyncInfo s = Sync(1, "a", 0);
  s.trees = {Tree(10, taken, true, 0, true)};
  env.kernel.syncs = {s};
  // Comes back in AddFavorite 70, which shows that the favourite goes to the tree just created.
  env.kernel.new_tree.tree_id = 70;
  // One row for each refusal. The first three and the nested folder are stopped by the dialog, so
  // no kernel call appears; the others reach CreateTree and show its error.
  const struct {
    std::string typed;
    std::map<std::string, yt::err_t> results;
    std::string message;
    std::vector<std::string> calls;
  } cases[] = {
      {"", {}, "请选择本地同步目录", {}},
      {dir.path() + "/none", {}, "目录不存在！", {}},
      {taken, {}, "此目录已经是同步目录！", {}},
      {fresh, {{"CreateTree", yt::ERR_NONEXISTENT_DIRECTORY}}, "目录不存在！", {"CreateTree 4 " + fresh}},
      {fresh, {{"CreateTree", yt::ERR_EXISTING_TREE}}, "此目录已经是同步目录！", {"CreateTree 4 " + fresh}},
      {fresh, {{"CreateTree", yt::ERR_GENERAL}}, "未知错误", {"CreateTree 4 " + fresh}},
      {taken + "/in", {}, "此目录位于已有的同步或备份目录“" + taken + "”之内，不能选择！", {}},
      {fresh, {{"CreateTree", yt::ERR_NESTED_TREE}}, "此目录与已有的同步或备份目录重叠（在其内、含有它或经链接就是它），不能选择！",
       {"CreateTree 4 " + fresh}},
  };
  // Takes the place of the page as receiver and counts the messages. It lives through the whole
  // test, so a message wrongly sent after a refusal would show in the final count.
  struct Notify : CWnd {
    int got = 0;
    LRESULT WindowProc(UINT msg, WPARAM wp, LPARAM lp) override {
      if (msg == WM_YT_SYNC_LOCAL_DONE) ++got;
      return CWnd::WindowProc(msg, wp, lp);
    }
  } page;
  for (const auto& c : cases) {
    env.kernel.log.clear();
    env.messages.clear();
    env.kernel.results = c.results;
    // 4 is the sync to be joined, and it appears as the first argument of CreateTree.
    CSyncLocal dialog(4, &page);
    dialog.Create(CSyncLocal::kTemplate, nullptr);
    dialog.show();
    dialog.PathEdit().SetWindowText(c.typed);
    dialog.OkButton().Click();
    EXPECT_EQ((std::vector<std::string>{c.message}), env.messages) << c.typed;
    EXPECT_EQ(c.calls, env.kernel.log) << c.typed;
    EXPECT_FALSE(dialog.isHidden()) << "the dialog stays open";
    dialog.DestroyWindow();
  }
  // The last case left an error scripted for CreateTree, which would make the good run fail.
  env.kernel.results.clear();
  env.kernel.log.clear();
  // Answers the picker behind the browse button, so the path comes in as a user would choose it
  // and not by typing.
  env.folders = {fresh};
  CSyncLocal dialog(4, &page);
  const intptr_t result = RunModalWith<CSyncLocal>(dialog, [](CSyncLocal& d) {
    d.BrowseButton().Click();
    d.OkButton().Click();
  });
  EXPECT_EQ(IDOK, result);
  EXPECT_EQ((std::vector<std::string>{"CreateTree 4 " + fresh, "AddFavorite 70 /"}), env.kernel.log);
  // Lets queued messages arrive before they are counted. Exactly one is expected: none from the
  // eight refusals, one from the success.
  Drain();
  EXPECT_EQ(1, page.got);
  CSyncLocal cancelled(4, &page);
  EXPECT_EQ(IDCANCEL, RunModalWith<CSyncLocal>(cancelled, [](CSyncLocal& d) { d.CancelButton().Click(); }));

  // Enter in the path presses 确定; Escape closes the dialog.
  env.kernel.log.clear();
  env.messages.clear();
  CSyncLocal typed(4, &page);
  EXPECT_EQ(IDCANCEL, RunModalWith<CSyncLocal>(typed, [&](CSyncLocal& d) {
              d.PathEdit().SetWindowText(taken);
              // The keys go to the inner field, where the focus is while typing. Enter is known to
              // have pressed the button by the refusal it brings, and the dialog has to be open
              // still for Escape to end it with IDCANCEL.
              d.PathEdit().Field()->setFocus();
              QKeyEvent enter(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
              QApplication::sendEvent(d.PathEdit().Field(), &enter);
              EXPECT_EQ((std::vector<std::string>{"此目录已经是同步目录！"}), env.messages);
              QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
              QApplication::sendEvent(d.PathEdit().Field(), &escape);
            }));
}

}  // namespace
