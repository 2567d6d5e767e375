// The backup page, the backup settings dialog and the create-backup wizard
// against the scripted kernel.
#include "desktop/app/backup_page.h"
#include "desktop/app/backup_set.h"
#include "desktop/app/create_backup.h"
#include "desktop/app/event_listener.h"
#include "desktop/app/page_test_util.h"
#include "gtest/gtest.h"

#include <QImage>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Describes one folder of a backup pair. The device name is derived from the id, so device 5 shows
// up as "dev5" in the row texts the tests expect. Local folders are given device 0.
yt::TreeInfo Tree(int32_t id, const std::string& root, bool local, int32_t device, bool online = true,
                  bool enabled = true) {
  yt::TreeInfo t;
  t.tree_id = id;
  t.root = root;
  t.is_local = local;
  t.is_sync_enabled = enabled;
  t.device.id = device;
  t.device.name = "dev" + std::to_string(device);
  t.device.is_online = online;
  return t;
}

// Leaves last_sync at its default, so a test that cares about the last time sets it afterwards. An
// empty target list is allowed and makes an orphan: a backup with a source and nowhere to go.
yt::BackupInfo Backup(int32_t id, const yt::TreeInfo& src, std::vector<yt::TreeInfo> targets) {
  yt::BackupInfo b;
  b.backup_id = id;
  b.src_tree = src;
  b.target_trees = std::move(targets);
  return b;
}

class BackupPageTest : public ::testing::Test {
 protected:
  void Open() { page.Create(105, nullptr); }
  void TearDown() override { page.DestroyWindow(); }
  std::string Cell(int row, int col) { return page.List().GetItemText(row, col); }
  PageTestEnv env;
  CPage1 page;
};

// One row comes out for each (backup, target) pair with an end on this device. Backup 1 has a
// local source and gives three rows, one per target; backup 2 gives one, for its local target 21,
// while /else is passed over; backup 3 lies wholly on other devices and gives none; backup 4 has
// no target and gives none. 3 + 1 = 4 rows.
TEST_F(BackupPageTest, RowsPerBackupAndTarget) {
  yt::BackupInfo out = Backup(1, Tree(10, "/home/me/photos", true, 0),
                              {Tree(11, "/b/photos", false, 5), Tree(12, "/c/photos", false, 6, false),
                               Tree(13, "/d/photos", false, 7, true, false)});
  // With -1 row 0 shows the text for a backup that has not run yet in place of a time. Row 2
  // shares this value, but its target has sync disabled, and the abnormal-state text takes
  // precedence there.
  out.last_sync = -1;
  yt::BackupInfo in = Backup(2, Tree(20, "/x/music", false, 8, false),
                             {Tree(21, "/here/music", true, 0), Tree(22, "/else/music", false, 9)});
  in.last_sync = 1700000000;
  yt::BackupInfo elsewhere = Backup(3, Tree(30, "/y", false, 8), {Tree(31, "/z", false, 9)});
  yt::BackupInfo orphan = Backup(4, Tree(40, "/o", true, 0), {});
  env.kernel.backups = {out, in, elsewhere, orphan};
  Open();
  CYaListBackup& list = page.List();
  ASSERT_EQ(4, list.GetItemCount());
  for (int row = 0; row < 3; ++row) EXPECT_EQ("photos", Cell(row, 0));
  EXPECT_EQ("photos\ndev5", Cell(0, 1));
  EXPECT_EQ("本地目录尚未备份到远端", Cell(0, 2));
  EXPECT_EQ("该备份文件出现异常", Cell(2, 2));
  EXPECT_EQ("music", Cell(3, 0));
  EXPECT_EQ("music\ndev8", Cell(3, 1));
  // A backup whose other device is out of reach says so, with its last
  // time when it has one.
  EXPECT_EQ("连不上设备“dev6”，备份暂停", Cell(1, 2));
  // The reason comes first and the last time follows after a line break. Row 1 has the same kind
  // of reason but no time under it, because its last_sync is -1.
  EXPECT_EQ("连不上设备“dev8”，备份暂停\n" + CPage1::FormatLastBackup(1700000000), Cell(3, 2));
  EXPECT_EQ(0u, CPage1::FormatLastBackup(1700000000).find("最新备份于:"));
  const BackupRowData* r0 = page.Row(0);
  const BackupRowData* r3 = page.Row(3);
  ASSERT_TRUE(r0 && r3);
  // The direction is 1 when the source is here and 0 when the target is. The ids are stored as
  // local and remote, not as source and target: row 0 has source 10 as local, while row 3 has
  // target 21 as local and source 20 as remote.
  EXPECT_EQ((std::vector<int32_t>{1, 1, 10, 11, 5}),
            (std::vector<int32_t>{r0->direction, r0->backup_id, r0->local_tree_id, r0->remote_tree_id,
                                  r0->remote_device_id}));
  EXPECT_EQ((std::vector<int32_t>{0, 2, 21, 20, 8}),
            (std::vector<int32_t>{r3->direction, r3->backup_id, r3->local_tree_id, r3->remote_tree_id,
                                  r3->remote_device_id}));
  // Offline peers get the grey arrow and icon.
  CSkinImage* online = list.ArrowImage(0);
  CSkinImage* offline = list.ArrowImage(1);
  EXPECT_NE(online, offline);
  // Merely loading the page removes backup 4. Backup 3 has no end here either, but it has a target
  // and so is left alone.
  EXPECT_EQ((std::vector<std::string>{"DestroyBackup 4"}), env.kernel.log) << "the orphan goes";
  EXPECT_EQ(252, list.GetHeaderCtrl()->Columns()[1].width);

  // Not while the wizard is open.
  env.kernel.log.clear();
  // The wizard creates its backup when leaving step 1 and adds the target at the end. In between,
  // that backup looks just like an orphan, so a list change arriving then must not make the page
  // destroy it.
  CCreateBackup wizard;
  wizard.Create(CCreateBackup::kTemplate, nullptr);
  EXPECT_EQ("创建备份", wizard.GetWindowText()) << "the title is the caption";
  page.SendMessage(WM_YT_KERNEL_EVENT, kEventListChanged, 0);
  EXPECT_TRUE(env.kernel.log.empty());
  wizard.DestroyWindow();

  // The width of the second column depends on how many rows there are: 252 with the four rows
  // above, 235 with these eight.
  std::vector<yt::TreeInfo> eight;
  for (int i = 0; i < 8; ++i) eight.push_back(Tree(100 + i, "/t" + std::to_string(i), false, 5));
  env.kernel.backups = {Backup(1, Tree(10, "/p", true, 0), eight)};
  page.ReloadList();
  EXPECT_EQ(235, list.GetHeaderCtrl()->Columns()[1].width);
  // With no rows left the list control itself is hidden, not just emptied.
  env.kernel.backups.clear();
  page.ReloadList();
  EXPECT_FALSE(list.IsWindowVisible());
}

// A row says what keeps its backup from going on: the other device out of
// reach, or showing a key the user has not taken (still asked about, or
// refused) though it is online. Only a device that is there and taken
// leaves the last backup time alone, and only its row has the live arrow.
TEST_F(BackupPageTest, TheOtherDevicesStateInTheRow) {
  struct Case {
    const char* state;
    bool online;
    bool unconfirmed;
    std::string text;  // before the last time
  };
  const std::vector<Case> cases = {
      {"online and taken", true, false, ""},
      {"away", false, false, "连不上设备“dev5”，备份暂停\n"},
      {"online, its key waiting or refused", true, true, "设备“dev5”的身份待确认，备份暂停\n"},
      {"away, its key not taken", false, true, "设备“dev5”的身份待确认，备份暂停\n"},
  };
  // Each case twice: this device the source, then the target.
  for (const Case& c : cases) {
    // The same peer serves as target of one backup and source of the other, so both directions see
    // one device state. Case i fills rows 2i (this device the source) and 2i + 1 (this device the
    // target).
    yt::TreeInfo peer = Tree(11, "/b/photos", false, 5, c.online);
    peer.device.is_unconfirmed = c.unconfirmed;
    yt::BackupInfo out = Backup(1, Tree(10, "/p", true, 0), {peer});
    yt::BackupInfo in = Backup(2, peer, {Tree(12, "/q", true, 0)});
    out.last_sync = in.last_sync = 1700000000;
    env.kernel.backups.push_back(out);
    env.kernel.backups.push_back(in);
  }
  Open();
  CYaListBackup& list = page.List();
  ASSERT_EQ(static_cast<int>(2 * cases.size()), list.GetItemCount());
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    for (int row : {static_cast<int>(2 * i), static_cast<int>(2 * i + 1)}) {
      EXPECT_EQ(c.text + CPage1::FormatLastBackup(1700000000), Cell(row, 2)) << c.state;
      // The images are compared by pointer with those of row 0 or 1, whichever has the same
      // direction. That works only while the live case stays first in the table: for case 2, row 5
      // is compared with row 1 and must differ from it.
      const bool going = c.online && !c.unconfirmed;
      // Rows 0 and 1 are the live ones of each direction.
      EXPECT_EQ(going, list.ArrowImage(row) == list.ArrowImage(row % 2)) << c.state;
      EXPECT_EQ(going, list.PeerIcon(row) == list.PeerIcon(row % 2)) << c.state;
    }
  }
}

// A paused row's reason, with a long device name, goes over the lines the
// row holds, and the last time under it; the
// pointer over the cell shows the whole status.
TEST_F(BackupPageTest, APausedRowShowsItsReasonAndTimeOnLinesOfTheirOwn) {
  yt::TreeInfo peer = Tree(11, "/b/photos", false, 5, true);
  peer.device.name = "书房里那台很旧的台式电脑";
  peer.device.is_unconfirmed = true;
  yt::BackupInfo out = Backup(1, Tree(10, "/p", true, 0), {peer});
  out.last_sync = 1700000000;
  env.kernel.backups = {out};
  Open();
  // The window needs a real size and must be shown, as the cell rectangle and the grabbed picture
  // below depend on the layout.
  page.resize(800, 500);
  page.show();
  CYaListBackup& list = page.List();
  ASSERT_EQ(1, list.GetItemCount());
  const std::string whole = Cell(0, 2);
  ASSERT_NE(std::string::npos, whole.find("书房里那台很旧的台式电脑")) << whole;
  CRect cell;
  GetListCellRect(&list, 0, 2, LVIR_BOUNDS, &cell);
  const QImage img = list.grab().toImage();
  // The bands of pixel rows that hold ink: one per line of text drawn.
  int bands = 0;
  // A band begins where an inked pixel row follows a blank one, so lines of text count separately
  // as long as a blank row lies between them. Blank, ink, ink, blank, ink makes two bands.
  bool in_band = false;
  for (int y = cell.top; y < cell.bottom; ++y) {
    bool inked = false;
    for (int x = cell.left; x < cell.right; ++x) {
      const QColor c = img.pixelColor(x, y);
      // The three channels add up to 765 for white, and a sum below 450 counts as ink. A grey of
      // 150 per channel gives exactly 450 and is still background, so light shading in the row
      // does not count as text.
      if (c.red() + c.green() + c.blue() < 450) inked = true;
    }
    if (inked && !in_band) ++bands;
    in_band = inked;
  }
  EXPECT_GE(bands, 3) << "the reason on two lines, the time on a third";
  // The tooltip follows the mouse messages: a move 20 pixels inside the cell sets the whole
  // status, and the next one, 20 pixels left of it, must clear it again.
  list.SendMessage(WM_MOUSEMOVE, 0, MAKELPARAM(cell.left + 20, cell.top + 20));
  EXPECT_EQ(whole, list.toolTip().toStdString());
  list.SendMessage(WM_MOUSEMOVE, 0, MAKELPARAM(cell.left - 20, cell.top + 20));
  EXPECT_TRUE(list.toolTip().isEmpty()) << "only the status cell";
}

// A row whose source is here offers to back up at once; a row whose source is on another device
// has no such entry, as the second menu shows.
TEST_F(BackupPageTest, MenusAndRemoval) {
  env.kernel.backups = {Backup(1, Tree(10, "/p", true, 0), {Tree(11, "/q", false, 5)}),
                        Backup(2, Tree(20, "/r", false, 6), {Tree(21, "/s", true, 0)})};
  Open();
  page.OnCellClick(0, 4);
  page.OnCellClick(1, 4);
  const std::vector<std::vector<MenuEntry>> menus = {
      {{1187, "立即备份"}, {1185, "配置"}, {1186, "删除"}}, {{1185, "配置"}, {1186, "删除"}}};
  EXPECT_EQ(menus, env.menus);

  // The answers are used up in order: No for the first removal, Yes for the next two. The refused
  // one leaves no trace in the kernel log, so three questions yield two DelBackupDevice calls.
  env.answers = {kAnswerNo, kAnswerYes, kAnswerYes};
  page.SetSelectedRow(0);
  page.SendMessage(WM_COMMAND, CPage1::ID_REMOVE, 0);
  page.SendMessage(WM_COMMAND, CPage1::ID_REMOVE, 0);
  page.SetSelectedRow(1);
  page.SendMessage(WM_COMMAND, CPage1::ID_REMOVE, 0);
  page.SetSelectedRow(0);
  env.kernel.results["SyncOnce"] = yt::ERR_GENERAL;  // only logged
  page.SendMessage(WM_COMMAND, CPage1::ID_BACKUP_NOW, 0);
  // With no row selected the command does nothing, so the log ends with the single SyncOnce from
  // row 0.
  page.SetSelectedRow(-1);
  page.SendMessage(WM_COMMAND, CPage1::ID_BACKUP_NOW, 0);
  // Removal names the target folder's tree, whichever side it lies on: 11 is the remote tree of
  // row 0, but 21 is the local tree of row 1. The failed SyncOnce is logged here yet shows no
  // message, which is why the message count stays at three.
  EXPECT_EQ((std::vector<std::string>{"DelBackupDevice 11", "DelBackupDevice 21", "SyncOnce 1"}),
            env.kernel.log);
  EXPECT_EQ("确定要删除此备份吗？", env.messages[0]);
  EXPECT_EQ("", env.captions[0]) << "titled 提示 as every other question";
  EXPECT_EQ(3u, env.messages.size());
  page.OnCellClick(-1, 4);
  EXPECT_EQ(-1, page.SelectedRow());
}

// How the page fills the dialog depends on where the two ends lie. The mode can be edited when the
// source is here, and the folder can be moved when the target is here. When both are here the
// source counts as the local tree, so backup 1 passes 10 as local and 11 as remote.
TEST_F(BackupPageTest, SettingsForEachPlace) {
  yt::BackupInfo both = Backup(1, Tree(10, "/p", true, 0), {Tree(11, "/q", true, 0)});
  yt::BackupInfo out = Backup(2, Tree(20, "/r", true, 0), {Tree(21, "/s", false, 5)});
  yt::BackupInfo in = Backup(3, Tree(30, "/t", false, 6), {Tree(31, "/u", true, 0)});
  env.kernel.backups = {both, out, in};
  env.kernel.mode = 2;
  // Seconds since midnight: 8 * 3600 + 30 * 60 = 30600, which is 08:30.
  env.kernel.mode_time = 30600;
  Open();
  std::vector<std::vector<std::string>> seen;
  // The hook stands in for running the dialog: it records the fields the page has filled and
  // answers IDCANCEL, so no setting is changed between the rows.
  env.on_modal = [&](CDialog* d) {
    auto* set = dynamic_cast<CBackupSet*>(d);
    EXPECT_NE(nullptr, set);
    if (set) {
      seen.push_back({set->source_device, set->target_device, std::to_string(set->local_tree_id),
                      std::to_string(set->remote_tree_id), std::to_string(set->mode_editable),
                      std::to_string(set->folder_movable), set->target_path, set->last_backup,
                      std::to_string(set->mode) + "/" + std::to_string(set->time_of_day)});
    }
    return intptr_t(IDCANCEL);
  };
  for (int row = 0; row < 3; ++row) {
    page.SetSelectedRow(row);
    page.SendMessage(WM_COMMAND, CPage1::ID_CONFIGURE, 0);
  }
  const std::string never = "远端目录还没有备份到本地";
  const std::vector<std::vector<std::string>> expected = {
      {"本机", "本机", "10", "11", "1", "1", "/q", never, "2/30600"},
      {"本机", "dev5", "20", "21", "1", "0", "/s", never, "2/30600"},
      {"dev6", "本机", "31", "30", "0", "1", "/u", never, "2/30600"},
  };
  EXPECT_EQ(expected, seen);
  // When the mode cannot be read the dialog still opens, with mode 0 and time -1, the values its
  // fields start with.
  env.kernel.results["GetSyncMode"] = yt::ERR_GENERAL;
  seen.clear();
  page.SetSelectedRow(0);
  page.SendMessage(WM_COMMAND, CPage1::ID_CONFIGURE, 0);
  ASSERT_EQ(1u, seen.size());
  EXPECT_EQ("0/-1", seen[0][8]);
}

// One status timer serves the whole page. It starts when a known backup becomes busy and stops
// when the last busy one goes idle, so the page has to keep track of which backups are running.
TEST_F(BackupPageTest, TransferTextsWhileAnyBackupIsBusy) {
  env.kernel.backups = {Backup(1, Tree(10, "/p", true, 0), {Tree(11, "/q", false, 5)}),
                        Backup(2, Tree(20, "/r", false, 6), {Tree(21, "/s", true, 0)})};
  yt::TreePairStatus sending;
  sending.is_transferring = true;
  sending.upload_file = "/a";
  yt::TreePairStatus receiving;
  receiving.is_transferring = true;
  receiving.download_file = "/b";
  // The status is looked up by (local tree, remote tree), not by (source, target). For backup 2
  // the local tree is the target, hence {21, 20}.
  env.kernel.pair_status[{10, 11}] = sending;
  env.kernel.pair_status[{21, 20}] = receiving;
  Open();
  page.SendMessage(WM_YT_KERNEL_EVENT, kEventSyncBusy, 77);
  EXPECT_FALSE(page.StatusTimerRunning()) << "not a backup";
  page.SendMessage(WM_YT_KERNEL_EVENT, kEventSyncBusy, 1);
  page.SendMessage(WM_YT_KERNEL_EVENT, kEventSyncBusy, 2);
  // The timer message is sent by hand, so the texts are refreshed without waiting for the interval
  // to pass.
  page.SendMessage(WM_TIMER, CPage1::kStatusTimer, 0);
  EXPECT_EQ("正在备份文件...", Cell(0, 2));
  EXPECT_EQ("正在接收文件...", Cell(1, 2));
  // The new time is put in before the idle event, as the page fetches the backup again on that
  // event and shows the time in place of the transfer text.
  env.kernel.backups[0].last_sync = 1700000000;
  page.SendMessage(WM_YT_KERNEL_EVENT, kEventSyncIdle, 1);
  EXPECT_TRUE(page.StatusTimerRunning()) << "backup 2 still runs";
  EXPECT_EQ(CPage1::FormatLastBackup(1700000000), Cell(0, 2));
  page.SendMessage(WM_YT_KERNEL_EVENT, kEventSyncIdle, 2);
  EXPECT_FALSE(page.StatusTimerRunning());
}

// What is opened is the end on this device: the source for row 0, the target for row 1. Both the
// click in column 3 and the double click lead there.
TEST_F(BackupPageTest, OpeningTheLocalFolder) {
  TempDir dir;
  const std::string src = dir.Make("src");
  env.kernel.backups = {Backup(1, Tree(10, src, true, 0), {Tree(11, "/q", false, 5)}),
                        Backup(2, Tree(20, "/r", false, 6), {Tree(21, dir.path() + "/gone", true, 0)})};
  Open();
  page.OnCellClick(0, 3);
  page.OnDoubleClick(1);
  EXPECT_EQ((std::vector<std::string>{src}), env.opened) << "a missing folder is not opened";
}

TEST_F(BackupPageTest, CreateRunsTheWizardThenTheSettings) {
  Open();
  std::vector<std::string> titles;
  // The wizard is answered with IDOK without being run, which is enough for the page to go on to
  // the settings dialog. That dialog then carries the success text as its title instead of the
  // usual one.
  env.on_modal = [&](CDialog* d) -> intptr_t {
    if (dynamic_cast<CCreateBackup*>(d)) return IDOK;
    if (auto* set = dynamic_cast<CBackupSet*>(d)) titles.push_back(set->title + "|" + set->source_device);
    return IDCANCEL;
  };
  page.CreateButton().Click();
  EXPECT_EQ((std::vector<std::string>{"备份成功!|本机"}), titles);
  env.on_modal = nullptr;
  titles.clear();
  page.CreateButton().Click();
  EXPECT_TRUE(titles.empty()) << "a cancelled wizard opens nothing";
}

// ---------------------------------------------------------------- settings

TEST(BackupSettings, OkCases) {
  PageTestEnv env;
  TempDir dir;
  const std::string moved = dir.Make("moved");
  const struct {
    int32_t editable, movable, move_source, move_target, mode, time;
    bool pick;
    int choose_mode;
    std::vector<std::string> calls;
  } cases[] = {
      {1, 0, 1, 0, 0, -1, false, -1, {"SetSyncMode 1 2 0 -1", "SetSyncMode 1 2 0 -1"}},
      {1, 0, 1, 0, 0, -1, false, 1, {"SetSyncMode 1 2 0 -1", "SetSyncMode 1 2 1 -1"}},
      {0, 1, 0, 1, 1, -1, false, -1, {}},
      {0, 1, 0, 1, 1, -1, true, -1, {"SetTreeRoot 1 " + moved}},
      {1, 1, 1, 1, 0, -1, true, -1,
       {"SetTreeRoot 2 " + moved, "SetSyncMode 1 2 0 -1", "SetSyncMode 1 2 0 -1"}},
      {1, 0, 1, 0, 2, 30600, false, -1, {"SetSyncMode 1 2 0 -1", "SetSyncMode 1 2 2 30600"}},
  };
  for (const auto& c : cases) {
    env.kernel.log.clear();
    CBackupSet dialog;
    // The picked folder is accepted because no such old folder is expected to exist: MoveRefusal
    // then has nothing to object to.
    dialog.target_path = "/old";
    dialog.local_tree_id = 1;
    dialog.remote_tree_id = 2;
    dialog.mode_editable = c.editable;
    dialog.folder_movable = c.movable;
    dialog.move_source_here = c.move_source;
    dialog.move_target_here = c.move_target;
    dialog.mode = c.mode;
    dialog.time_of_day = c.time;
    std::vector<std::pair<std::string, std::string>> moves;
    // MoveContents() returns a reference to one shared function, and plain auto takes a copy of
    // it. The copy is needed to put the real mover back: the replacement refers to this round's
    // moves vector and must not outlive it.
    const auto real_move = CBackupSet::MoveContents();
    CBackupSet::MoveContents() = [&](const std::string& a, const std::string& b) { moves.emplace_back(a, b); };
    if (c.pick) env.folders = {moved};
    const intptr_t result = RunModalWith<CBackupSet>(dialog, [&](CBackupSet& d) {
      EXPECT_EQ("配置", d.GetWindowText()) << "the title is the caption";
      EXPECT_EQ(c.movable == 0, d.MoveButton().isHidden());
      EXPECT_EQ(c.editable == 0, d.ModeBox().isHidden());
      EXPECT_EQ(c.mode != 2, d.HourBox().isHidden());
      // The hour and minute boxes show only in mode 2 and are filled from the time of day: 30600 /
      // 3600 gives hour 8, and the remaining 1800 seconds give minute 30.
      if (c.mode == 2) {
        EXPECT_EQ(8, d.HourBox().GetCurSel());
        EXPECT_EQ(30, d.MinuteBox().GetCurSel());
      }
      // When the mode cannot be changed a plain label takes the place of the box, so the user
      // still sees how the backup runs.
      if (!c.editable) {
        EXPECT_EQ(c.mode == 1 ? "手动备份" : "自动备份", d.ModeLabel().GetWindowText());
      }
      if (c.pick) d.MoveButton().Click();
      if (c.choose_mode >= 0) d.ModeBox().SetCurSel(c.choose_mode);
      d.OkButton().Click();
    });
    EXPECT_EQ(IDOK, result);
    EXPECT_EQ(c.calls, env.kernel.log);
    EXPECT_EQ(c.pick ? 1u : 0u, moves.size());
    CBackupSet::MoveContents() = real_move;
  }

  env.kernel.log.clear();
  // Closing ends with IDCANCEL and sends nothing. The title was not set by the caller, so the
  // dialog fills in its default.
  CBackupSet closed;
  EXPECT_EQ(IDCANCEL, RunModalWith<CBackupSet>(closed, [](CBackupSet& d) { d.CloseButton().Click(); }));
  EXPECT_TRUE(env.kernel.log.empty());
  EXPECT_EQ("配置", closed.title);

  // A failed SetTreeRoot does not stop the mode from being stored: both calls are tried, each
  // failure shows its own message, and the dialog still ends with IDOK.
  env.kernel.results["SetTreeRoot"] = yt::ERR_NONEXISTENT_TREE;
  env.kernel.results["SetSyncMode"] = yt::ERR_NONEXISTENT_TREE;
  env.folders = {moved};
  CBackupSet failing;
  failing.folder_movable = 1;
  failing.target_path = "/old";
  EXPECT_EQ(IDOK, RunModalWith<CBackupSet>(failing, [](CBackupSet& d) {
              d.MoveButton().Click();
              d.OkButton().Click();
            }));
  EXPECT_EQ((std::vector<std::string>{"修改备份目录失败", "设置备份方式失败！"}), env.messages);
}

// Calls the real mover directly, without dialog or kernel. A name held by both folders stays in
// both, each with its own contents; the other entries go over, the empty subfolder included.
TEST(BackupSettings, MovingKeepsWhatTheNewFolderHolds) {
  TempDir dir;
  const std::string from = dir.Make("from");
  const std::string to = dir.Make("to");
  dir.Make("from/sub");
  auto write = [](const std::string& path, const char* text) {
    FILE* f = fopen(path.c_str(), "w");
    fputs(text, f);
    fclose(f);
  };
  write(from + "/a.txt", "old");
  write(from + "/b.txt", "moved");
  write(to + "/a.txt", "kept");
  CBackupSet::MoveContents()(from, to);
  // A missing file reads as "(none)", which keeps it apart from an empty one. The buffer starts
  // zeroed and takes at most 15 characters, enough for the short words written above.
  auto read = [](const std::string& path) {
    char buf[16] = {0};
    FILE* f = fopen(path.c_str(), "r");
    if (!f) return std::string("(none)");
    fgets(buf, sizeof(buf), f);
    fclose(f);
    return std::string(buf);
  };
  EXPECT_EQ("kept", read(to + "/a.txt")) << "an existing file is never replaced";
  EXPECT_EQ("old", read(from + "/a.txt"));
  EXPECT_EQ("moved", read(to + "/b.txt"));
  EXPECT_TRUE(IsDirectory(to + "/sub"));
}

// A move that renaming cannot finish is refused before the new folder is
// stored: nothing changes and every file stays where it was.
TEST(BackupSettings, MoveIsRefusedBeforeAnythingIsStored) {
  PageTestEnv env;
  TempDir dir;
  auto write = [](const std::string& path, const char* text) {
    FILE* f = fopen(path.c_str(), "w");
    fputs(text, f);
    fclose(f);
  };
  const std::string from = dir.Make("from");
  write(from + "/a.txt", "old");
  const std::string taken = dir.Make("taken");
  write(taken + "/a.txt", "kept");
  const std::string free = dir.Make("free");
  // The folder is meant to lie on another file system than the temporary one, since rename cannot
  // cross file systems. mkdtemp writes the final name into its argument, so that has to be a
  // writable array, and the returned pointer is good only as long as the array lives.
  char shm_tmpl[] = "/dev/shm/yt_backup_XXXXXX";
  const char* shm = mkdtemp(shm_tmpl);
  struct stat a, b;
  // Different device numbers prove that the file systems differ. If the folder could not be made,
  // or both lie on one file system, the case is left out rather than failing on such a machine.
  const bool other_fs = shm && stat(shm, &a) == 0 && stat(from.c_str(), &b) == 0 && a.st_dev != b.st_dev;
  struct Case {
    std::string to;
    std::vector<std::string> messages, calls;
  };
  // The allowed move must stay last: it takes a.txt out of the old folder, and the refusals before
  // it need that file there. That is also why the cross-disk case is put in at the front.
  std::vector<Case> cases = {
      {taken, {"新的备份目录中已有同名的“a.txt”，备份目录未修改"}, {}},
      {free, {}, {"SetTreeRoot 2 " + free}},
  };
  if (other_fs) cases.insert(cases.begin(), Case{shm, {"新的备份目录与原目录不在同一磁盘上，备份目录未修改"}, {}});
  for (const Case& c : cases) {
    env.kernel.log.clear();
    env.messages.clear();
    env.folders = {c.to};
    CBackupSet dialog;
    dialog.target_path = from;
    dialog.local_tree_id = 1;
    dialog.remote_tree_id = 2;
    dialog.folder_movable = 1;
    // With the mode not editable no SetSyncMode is sent, so the log shows SetTreeRoot alone, or
    // nothing when the move is refused.
    dialog.mode_editable = 0;
    dialog.move_target_here = 1;
    RunModalWith<CBackupSet>(dialog, [](CBackupSet& d) {
      d.MoveButton().Click();
      d.OkButton().Click();
    });
    EXPECT_EQ(c.messages, env.messages) << c.to;
    EXPECT_EQ(c.calls, env.kernel.log) << c.to;
  }
  EXPECT_TRUE(IsRegularFile(taken + "/a.txt"));
  EXPECT_TRUE(IsRegularFile(free + "/a.txt")) << "the allowed move took the file";
  EXPECT_FALSE(IsRegularFile(from + "/a.txt"));
  // rmdir removes only an empty folder, which this one is as long as the refused move has put
  // nothing into it.
  if (shm) rmdir(shm);
}

// ---------------------------------------------------------------- wizard

yt::DeviceInfo Target(int32_t id, const std::string& name, bool online, bool target) {
  yt::DeviceInfo d;
  d.id = id;
  d.name = name;
  d.is_online = online;
  d.is_backup = target;
  d.backup_root = "/backups/" + name;
  return d;
}

// The title icon sits beside the caption, as in the other dialogs, not in
// the corner above it.
TEST(CreateBackup, TitleIconBesideTheCaption) {
  PageTestEnv env;
  CCreateBackup wizard;
  wizard.Create(CCreateBackup::kTemplate, nullptr);
  wizard.show();
  const QImage img = wizard.grab().toImage();
  // The icon's white mark: the first row of the bar left of the caption
  // that holds it.
  int icon_top = -1;
  // Goes down row by row and stops at the first row with a bright pixel: the break leaves the
  // inner loop, the icon_top test the outer one. Red and green both above 200 tell the white mark
  // from the bar behind it.
  for (int y = 1; y < 33 && icon_top < 0; ++y) {
    for (int x = 2; x < 34; ++x) {
      const QColor c = img.pixelColor(x, y);
      if (c.red() > 200 && c.green() > 200) {
        icon_top = y;
        break;
      }
    }
  }
  EXPECT_GE(icon_top, 7) << "the icon reaches above the caption";
  EXPECT_LE(icon_top, 14) << "no icon beside the caption";
  wizard.DestroyWindow();
}

// An empty, missing or root path is turned down by the wizard itself, as the kernel's scripted
// result for those rows is 0. The other rows pass a real folder and map the kernel's answer to a
// text; a code without a text of its own, such as 99, gets the general one. Whatever the cause,
// there is exactly one message and the wizard stays on step 1.
TEST(CreateBackup, FolderStepErrors) {
  PageTestEnv env;
  TempDir dir;
  const std::string folder = dir.Make("photos");
  const struct {
    std::string typed;
    int result;
    std::string message;
  } cases[] = {
      {"", 0, "请选择要备份的文件夹！"},
      {dir.path() + "/none", 0, "此路径不存在！"},
      {folder, 8, "此目录已经是同步目录， 不能用于备份！"},
      {folder, 61, "此目录已经是备份目录"},
      {folder, 6, "发生未知错误！"},
      {folder, 10, "此目录与已有的同步或备份目录重叠（在其内、含有它或经链接就是它），不能选择！"},
      {folder, 59, "不能选择此目录：它是根目录，或是、含有或位于雅拓自己的数据或设置目录！"},
      {"/", 0, "不能选择根目录！"},  // refused before the kernel, naming why
      {folder, 99, "发生未知错误！"},
  };
  for (const auto& c : cases) {
    env.messages.clear();
    env.kernel.results["CreateBackup"] = static_cast<yt::err_t>(c.result);
    CCreateBackup wizard;
    wizard.Create(CCreateBackup::kTemplate, nullptr);
    wizard.FolderEdit().SetWindowText(c.typed);
    wizard.NextButton().Click();
    EXPECT_EQ((std::vector<std::string>{c.message}), env.messages) << c.typed << " " << c.result;
    EXPECT_EQ(1, wizard.Step());
    wizard.DestroyWindow();
  }
}

// Follows the backup that Next creates before any target is known. Whoever leaves the wizard early
// must have it destroyed again, whether by Back from step 2 or by closing on step 1, but a backup
// that existed beforehand must survive both.
TEST(CreateBackup, DevicesBackAndCancel) {
  PageTestEnv env;
  TempDir dir;
  const std::string folder = dir.Make("photos");
  env.kernel.new_backup.backup_id = 9;
  env.kernel.new_backup.src_tree.tree_id = 90;
  env.kernel.backup_targets = {Target(1, "old", true, true), Target(2, "off", false, false),
                               Target(3, "nas", true, false)};
  env.kernel.backup_targets[0].address = "192.168.1.8";
  env.kernel.backup_targets[2].address = "192.168.1.7";
  CCreateBackup wizard;
  wizard.Create(CCreateBackup::kTemplate, nullptr);
  // The trailing slash is there on purpose: the name is the last part of the path that is not
  // empty, so "photos/" still gives "photos".
  wizard.FolderEdit().SetWindowText(folder + "/");
  EXPECT_EQ("photos", wizard.FolderLabel().GetWindowText()) << "typed paths name the backup";
  wizard.NextButton().Click();
  ASSERT_EQ(2, wizard.Step());
  // The kernel lists old, off and nas. The offline one is dropped, and old goes behind nas because
  // it already holds a target, so item 0 is device 3 and item 1 is device 1.
  ASSERT_EQ(2u, wizard.Items().size()) << "offline devices are not listed";
  EXPECT_EQ(3, wizard.Items()[0].device_id);
  EXPECT_EQ(1, wizard.Items()[1].is_target) << "devices that hold a target come last";
  // Each shows where it is, so two devices of one name are told apart.
  EXPECT_EQ("nas\n192.168.1.7", wizard.Devices().GetItemText(0, 0));
  EXPECT_EQ("old\n192.168.1.8  已备份", wizard.Devices().GetItemText(1, 0));
  EXPECT_EQ("请选择备份设备", wizard.DeviceLabel().GetWindowText());
  wizard.OnDeviceClick(1);
  EXPECT_FALSE(wizard.FinishButton().IsWindowEnabled());
  EXPECT_EQ("在本设备已有备份", wizard.DeviceLabel().GetWindowText());
  wizard.OnDeviceClick(0);
  EXPECT_TRUE(wizard.FinishButton().IsWindowEnabled());
  EXPECT_EQ("默认备份到 /backups/nas", wizard.DeviceLabel().GetWindowText());
  EXPECT_FALSE(wizard.CustomButton().isHidden());
  wizard.BackButton().Click();
  EXPECT_EQ(1, wizard.Step());
  EXPECT_EQ("DestroyBackup 9", env.kernel.log.back()) << "back destroys the backup it made";

  // An existing backup (62) is never destroyed.
  env.kernel.log.clear();
  // This result does not count as a failure: the wizard goes on with the backup found and
  // remembers that it did not make it.
  env.kernel.results["CreateBackup"] = static_cast<yt::err_t>(62);
  wizard.NextButton().Click();
  EXPECT_TRUE(wizard.ExistingBackup());
  wizard.BackButton().Click();
  wizard.DestroyWindow();
  for (const std::string& call : env.kernel.log) EXPECT_EQ(std::string::npos, call.find("DestroyBackup"));

  // A failed listing stays on step 1; cancelling then destroys the backup.
  env.kernel.log.clear();
  // Assigning a whole new map also drops the 62 scripted above, so CreateBackup succeeds again and
  // this wizard owns the backup it has to destroy.
  env.kernel.results = {{"ListBackupTargetDevice", yt::ERR_TIMEOUT}};
  CCreateBackup cancelled;
  EXPECT_EQ(IDCANCEL, RunModalWith<CCreateBackup>(cancelled, [&](CCreateBackup& w) {
              w.FolderEdit().SetWindowText(folder);
              w.NextButton().Click();
              EXPECT_EQ(1, w.Step());
              w.CloseButton().Click();
            }));
  EXPECT_EQ((std::vector<std::string>{"CreateBackup photos " + folder, "DestroyBackup 9"}), env.kernel.log);
}

TEST(CreateBackup, FinishStepErrorsAndSuccess) {
  PageTestEnv env;
  TempDir dir;
  const std::string folder = dir.Make("photos");
  env.kernel.new_backup.backup_id = 9;
  env.kernel.new_backup.src_tree.tree_id = 90;
  env.kernel.backup_targets = {Target(3, "nas", true, false)};
  // What the kernel hands back once the target is added. The wizard takes the target's tree id,
  // path and device name from it, as the checks at the end show.
  env.kernel.new_tree = yt::TreeInfo();
  env.kernel.new_tree.tree_id = 91;
  env.kernel.new_tree.root = "/backups/nas/photos";
  env.kernel.new_tree.device.name = "nas";
  const struct {
    int result;
    std::string message;
  } cases[] = {
      {8, "远端目录已经是一个同步目录， 不能用于备份！"}, {22, "远端目录不存在!"},
      {59, "请输入合法路径!"}, {60, "远端目录不是空目录！"}, {18, "发生未知错误！"}, {5, "发生未知错误！"},
  };
  CCreateBackup wizard;
  const intptr_t result = RunModalWith<CCreateBackup>(wizard, [&](CCreateBackup& w) {
    w.FolderEdit().SetWindowText(folder);
    w.NextButton().Click();
    w.FinishButton().Click();
    EXPECT_EQ("请选择您要备份到的设备", env.messages.back());
    // Select the device as the user would.
    CRect item;
    // A real mouse press five pixels inside the item goes through the list's own hit test and
    // selection, which a direct call to OnDeviceClick would skip.
    w.Devices().GetItemRect(0, &item, LVIR_BOUNDS);
    w.Devices().SendMessage(WM_LBUTTONDOWN, 0, MAKELPARAM(item.left + 5, item.top + 5));
    // A failed ASSERT here leaves only the lambda, not the test; the checks after the dialog would
    // still run.
    ASSERT_EQ(0, w.Devices().GetSelectedItem());
    // Switching to a folder of one's own without naming one blocks Finish with a message; going
    // back to the default folder lifts that, so the loop below reaches the kernel.
    w.CustomButton().Click();
    w.FinishButton().Click();
    EXPECT_EQ("请选择备份的文件夹！", env.messages.back());
    w.DefaultButton().Click();
    // A failed Finish leaves the wizard open with device and folder still chosen, which is what
    // lets one dialog go through the table by clicking Finish again. The last two codes have no
    // text of their own and share the general one.
    for (const auto& c : cases) {
      env.kernel.results["AddBackupTragetDevice"] = static_cast<yt::err_t>(c.result);
      w.FinishButton().Click();
      EXPECT_EQ(c.message, env.messages.back()) << c.result;
    }
    // Without the scripted error the next Finish succeeds. The log is emptied as well, so that it
    // holds just the calls of that one click.
    env.kernel.results.clear();
    env.kernel.log.clear();
    w.FinishButton().Click();
  });
  EXPECT_EQ(IDOK, result);
  // The target is added first because its tree id, 91, is known only from the reply. The pair of
  // source tree 90 and target tree 91 then gets mode 0 with no time of day.
  EXPECT_EQ((std::vector<std::string>{"AddBackupTragetDevice 9 3 (default)", "SetSyncMode 90 91 0 -1"}),
            env.kernel.log);
  // These are read after the dialog has ended: the wizard object keeps its results beyond its
  // window.
  EXPECT_EQ("/backups/nas/photos", wizard.TargetPath());
  EXPECT_EQ("nas", wizard.TargetDeviceText());
  EXPECT_EQ(91, wizard.TargetTreeId());
  EXPECT_EQ(90, wizard.SourceTreeId());
}

}  // namespace
