#include "kernel/domain/tree.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "kernel/database/test_support.h"
#include "kernel/database/tree_provider.h"
#include "kernel/domain/sync.h"
#include "kernel/status/sync_list.h"
#include "kernel/monitor/monitor.h"
#include "kernel/rows/rows_test_support.h"
#include "kernel/monitor/report_request.h"
#include "kernel/runtime/os_file.h"
#include "kernel/message/kernel_requests.h"
#include "kernel/runtime/zmq_wrapper.h"
#include "kernel/post/senders.h"

namespace yt {
namespace {

// The row operations stop local trees through the tree modules.
class StopHooks : public rows_test::RecordingHooks {
 public:
  void OnLocalTreeRemoved(int32_t tree_id, const std::string& root) override {
    RecordingHooks::OnLocalTreeRemoved(tree_id, root);
    StopLocalTreeModules(tree_id, root);
  }
};

class TreeTest : public rows_test::RowsTest {
 protected:
  void SetUp() override {
    RowsTest::SetUp();
    SetRowHooks(&stop_hooks_);
    InitZmqContext();
    sync_.reset(new ZmqSocket(GetZmqContext(), ZmqSocket::PULL, 0));
    ASSERT_EQ(ERR_SUCCESS, sync_->Bind(kSyncFronter));
    refresh_.reset(new ZmqSocket(GetZmqContext(), ZmqSocket::PULL, 0));
    ASSERT_EQ(ERR_SUCCESS, refresh_->Bind(kRefreshFronter));
    router_.reset(new ZmqSocket(GetZmqContext(), ZmqSocket::PULL, 0));
    ASSERT_EQ(ERR_SUCCESS, router_->Bind(kInnerPullFronterEndpoint));
    exit_.reset(new ZmqSocket(GetZmqContext(), ZmqSocket::PUB, 0));
    ASSERT_EQ(ERR_SUCCESS, exit_->Bind(kExitEndpoint));
    ASSERT_EQ(ERR_SUCCESS, Monitor::GetInstance()->Startup());
  }
  void TearDown() override {
    std::atomic<bool> done{false};
    std::thread publisher([&] {
      while (!done) {
        ZmqMsg empty;
        empty.SendTo(exit_.get(), 0);
        usleep(20000);
      }
    });
    Monitor::GetInstance()->Shutdown();
    done = true;
    publisher.join();
    zmq_unbind(router_->GetHandle(), kInnerPullFronterEndpoint);
    zmq_unbind(exit_->GetHandle(), kExitEndpoint);
    zmq_unbind(sync_->GetHandle(), kSyncFronter);
    zmq_unbind(refresh_->GetHandle(), kRefreshFronter);
    router_.reset();
    exit_.reset();
    sync_.reset();
    refresh_.reset();
    ClearTreeFileObservers();
    SyncList::ClearCache();
    RowsTest::TearDown();
  }
  std::string Folder(const std::string& name) {
    std::string f = dir_ + "/" + name;
    EXPECT_EQ(0, OsCreateDirectory(f, false));
    return f;
  }
  // The monitor reports a change under root to the inner workers.
  bool Watched(const std::string& root) {
    OsFile f;
    if (f.Open(root + "/probe.txt", "wb") != 0) return false;
    f.Write("x");
    f.Close();
    zmq_pollitem_t item = {router_->GetHandle(), 0, ZMQ_POLLIN, 0};
    if (zmq_poll(&item, 1, 10000) <= 0) return false;
    MonitorReportEventRequest report;
    return report.RecvFrom(router_.get()) == ERR_SUCCESS && report.msg().tree_root() == root;
  }
  // A File row of the tree, written through the resolver like any writer.
  void AddTreeFileRowForTest(const std::string& uuid) {
    ContentValues v;
    const std::string path = "/f" + std::to_string(++rows_);
    testing_support::FillFile(&v, path.c_str());
    EXPECT_GT(GetContentResolver()->Insert(TreeFileUri(uuid), v, 0), 0);
  }
  int rows_ = 0;

  // The next request on a socket: its code and body; false after 10 s.
  bool Next(ZmqSocket* socket, int32_t* code, std::string* body) {
    zmq_pollitem_t item = {socket->GetHandle(), 0, ZMQ_POLLIN, 0};
    if (zmq_poll(&item, 1, 10000) <= 0) return false;
    ZmqMsg head_frame;
    if (head_frame.RecvFrom(socket) != ERR_SUCCESS) return false;
    MsgHead head;
    head.ParseFromArray(head_frame.Data(), static_cast<int>(head_frame.Size()));
    body->clear();
    bool more = head_frame.HasMore();
    while (more) {
      ZmqMsg frame;
      frame.RecvFrom(socket);
      body->assign(static_cast<const char*>(frame.Data()), frame.Size());
      more = frame.HasMore();
    }
    *code = head.code();
    return true;
  }
  // Reads requests until one of the code comes; false when none does.
  bool WaitFor(ZmqSocket* socket, int32_t code, std::string* body) {
    int32_t got;
    while (Next(socket, &got, body)) {
      if (got == code) return true;
    }
    return false;
  }
  // The local tree of the next sync request.
  int32_t NextSync() {
    std::string body;
    MsgSyncRequest r;
    if (!WaitFor(sync_.get(), MC_SYNC_REQUEST, &body) || !r.ParseFromString(body)) return -1;
    return r.local_tree_id();
  }
  // The codes of what was posted before a marker refresh (tree -7) posted
  // now; a post that raced the marker may still follow it.
  std::vector<int32_t> Drain(ZmqSocket* socket, const char* endpoint) {
    RefreshRequest marker;
    marker.body().set_tree_id(-7);
    EXPECT_EQ(ERR_SUCCESS, PostMessage(endpoint, &marker));
    std::vector<int32_t> codes;
    int32_t code;
    std::string body;
    while (Next(socket, &code, &body)) {
      MsgRefreshRequest r;
      if (code == MC_REFRESH_REQUEST && r.ParseFromString(body) && r.tree_id() == -7) break;
      codes.push_back(code);
    }
    return codes;
  }

  StopHooks stop_hooks_;
  std::unique_ptr<ZmqSocket> sync_;
  std::unique_ptr<ZmqSocket> refresh_;
  std::unique_ptr<ZmqSocket> router_;
  std::unique_ptr<ZmqSocket> exit_;
};

TEST_F(TreeTest, CreateLoadRerootAndRemove) {
  NormalSync sync;
  ASSERT_EQ(ERR_SUCCESS, sync.Create("docs"));
  std::string root = Folder("docs");

  SyncTree tree;
  ASSERT_EQ(ERR_SUCCESS, tree.Create(sync.id, root));
  EXPECT_TRUE(GetContentResolver()->HasProvider(TreeProviderAuthority(tree.uuid)));
  EXPECT_EQ(ERR_SUCCESS, SyncList::AddPath(tree.id, "/chosen"));
  EXPECT_TRUE(Watched(root));
  // A row change of the tree asks for its syncs with the other trees.
  AddTree("55555555-5555-5555-5555-555555555555", sync.id, 5);
  AddTreeFileRowForTest(tree.uuid);
  EXPECT_EQ(tree.id, NextSync());

  std::unique_ptr<Tree> loaded = Tree::GetById(tree.id);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(0, loaded->backup_type());
  EXPECT_EQ(root, loaded->root);
  EXPECT_TRUE(Tree::GetByUuid(tree.uuid));
  EXPECT_EQ(sync.id, Tree::GetSyncIdById(tree.id));

  // Creation checks: same root, nested either way, missing folder, sync.
  NormalSync other;
  ASSERT_EQ(ERR_SUCCESS, other.Create("other"));
  EXPECT_EQ(ERR_EXISTING_TREE, SyncTree().Create(other.id, root));
  std::string inner = Folder("docs/inner");
  EXPECT_EQ(ERR_NESTED_TREE, SyncTree().Create(sync.id, inner));
  EXPECT_EQ(ERR_INVALID_PATH, SyncTree().Create(sync.id, dir_));  // holds the data folder
  EXPECT_EQ(ERR_NESTED_TREE, SyncTree().Create(other.id, inner));  // any sync counts
  EXPECT_EQ(ERR_NONEXISTENT_DIRECTORY, SyncTree().Create(sync.id, dir_ + "/missing"));
  EXPECT_EQ(ERR_NONEXISTENT_SYNC, SyncTree().Create(999, Folder("lone")));
  // Prefixes are compared as bytes at a '/': "docsX" and "Docs" are not nested.
  EXPECT_EQ(ERR_SUCCESS, SyncTree().Create(sync.id, Folder("docsX")));
  EXPECT_EQ(ERR_SUCCESS, SyncTree().Create(sync.id, Folder("Docs")));
  std::string quoted = Folder("it's");
  EXPECT_EQ(ERR_SUCCESS, SyncTree().Create(other.id, quoted));
  EXPECT_TRUE(Tree::LocalRootExists(quoted));

  // Re-rooting changes the row only.
  std::string moved = Folder("moved");
  ASSERT_EQ(ERR_SUCCESS, loaded->SetRoot(moved));
  EXPECT_EQ(moved, Tree::GetById(tree.id)->root);
  EXPECT_EQ(ERR_NONEXISTENT_DIRECTORY, loaded->SetRoot(dir_ + "/gone"));

  // Removal: watch, sync list and observer go, the row stays with status 2.
  ASSERT_EQ(ERR_SUCCESS, Tree::DeleteById(tree.id));
  EXPECT_EQ(ERR_NONEXISTENT_TREE, SyncList::AddPath(tree.id, "/chosen"));
  EXPECT_EQ(ERR_NONEXISTENT_TREE, Tree::DeleteById(tree.id));
  EXPECT_FALSE(Tree::ExistsById(tree.id));
  EXPECT_EQ(2, Tree::GetByUuid(tree.uuid)->status);
  AddTreeFileRowForTest(tree.uuid);
  EXPECT_TRUE(Drain(sync_.get(), kSyncFronter).empty());

  // Removing the sync removes its remaining trees through the row hooks.
  ASSERT_EQ(ERR_SUCCESS, Sync::DeleteById(sync.id));
  EXPECT_EQ(ERR_NONEXISTENT_SYNC, Sync::DeleteById(sync.id));
  std::vector<std::unique_ptr<Tree>> left;
  Tree::ListBySyncId(sync.id, &left);
  EXPECT_TRUE(left.empty());
  EXPECT_EQ(2u, stop_hooks_.stopped.size());
}

// Folders that must never become a tree, whoever asks: the file-system root,
// a folder that is or holds the data folder or the settings folder, and any
// folder on, inside or around a local tree of any sync or backup.
TEST_F(TreeTest, DangerousRootsAreRefused) {
  const char* saved = getenv("XDG_CONFIG_HOME");
  const std::string saved_config = saved != nullptr ? saved : "";
  const std::string config = Folder("cfg");
  setenv("XDG_CONFIG_HOME", config.c_str(), 1);
  Folder("cfg/Yaltor");
  Folder("cfg/Other");
  NormalSync a, b;
  ASSERT_EQ(ERR_SUCCESS, a.Create("a"));
  ASSERT_EQ(ERR_SUCCESS, b.Create("b"));
  Folder("outer");
  Folder("outer/photos");
  ASSERT_EQ(ERR_SUCCESS, SyncTree().Create(a.id, dir_ + "/outer/photos"));
  Backup backup;
  ASSERT_EQ(ERR_SUCCESS, backup.Create("night", Folder("src")));
  Folder("outer/photos/raw");
  Folder("src/deep");
  Folder("outer/photosX");
  Folder("cfgX");
  const std::string data = Config::GetHomeDir();
  ASSERT_EQ(0, OsCreateDirectory(data + "/Log", false));
  ASSERT_EQ(0, symlink("/", (dir_ + "/to_root").c_str()));
  ASSERT_EQ(0, symlink(data.c_str(), (dir_ + "/to_data").c_str()));
  ASSERT_EQ(0, symlink((dir_ + "/outer").c_str(), (dir_ + "/to_outer").c_str()));
  const std::string parent = OsDirName(dir_);
  struct Case {
    std::string root;
    err_t want;
  };
  const Case cases[] = {
      {"/", ERR_INVALID_PATH},
      {data, ERR_INVALID_PATH},  // the data folder itself
      {data + "/Log", ERR_INVALID_PATH},  // inside it
      {dir_, ERR_INVALID_PATH},  // holds the data folder
      {parent, ERR_INVALID_PATH},
      {dir_ + "/to_root", ERR_INVALID_PATH},  // links resolved
      {dir_ + "/to_data", ERR_INVALID_PATH},
      {dir_ + "/to_data/Log", ERR_INVALID_PATH},
      {dir_ + "/to_outer/photos", ERR_NESTED_TREE},  // the tree itself by another path
      {dir_ + "/to_outer/photos/raw", ERR_NESTED_TREE},
      {dir_ + "/to_outer", ERR_NESTED_TREE},
      {config, ERR_INVALID_PATH},  // holds the settings folder
      {config + "/Yaltor", ERR_INVALID_PATH},
      {dir_ + "/outer/photos", ERR_EXISTING_TREE},  // another sync's tree
      {dir_ + "/outer/photos/raw", ERR_NESTED_TREE},  // inside it
      {dir_ + "/outer", ERR_NESTED_TREE},  // around it
      {dir_ + "/src/deep", ERR_NESTED_TREE},  // inside a backup's source
      {dir_ + "/outer/photosX", ERR_SUCCESS},  // bytes differ before the '/'
      {dir_ + "/cfgX", ERR_SUCCESS},
      {config + "/Other", ERR_SUCCESS},  // beside the settings folder
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.root);
    EXPECT_EQ(c.want, SyncTree().Create(b.id, c.root));
  }
  // Moving a tree is held to the same rules.
  std::unique_ptr<Tree> moved = Tree::GetBy("root = '%s/cfgX'", dir_.c_str());
  ASSERT_TRUE(moved);
  EXPECT_EQ(ERR_NESTED_TREE, moved->SetRoot(dir_ + "/outer/photos/raw"));
  EXPECT_EQ(ERR_INVALID_PATH, moved->SetRoot("/"));
  EXPECT_EQ(ERR_INVALID_PATH, moved->SetRoot(parent));
  EXPECT_EQ(ERR_INVALID_PATH, moved->SetRoot(dir_ + "/to_data/Log"));
  EXPECT_EQ(ERR_NESTED_TREE, moved->SetRoot(dir_ + "/to_outer/photos/raw"));
  EXPECT_EQ(dir_ + "/cfgX", Tree::GetById(moved->id)->root);
  if (saved != nullptr) {
    setenv("XDG_CONFIG_HOME", saved_config.c_str(), 1);
  } else {
    unsetenv("XDG_CONFIG_HOME");
  }
}

TEST_F(TreeTest, StartupModulesAndStatusThreeRows) {
  NormalSync sync;
  ASSERT_EQ(ERR_SUCCESS, sync.Create("docs"));
  SyncTree a;
  ASSERT_EQ(ERR_SUCCESS, a.Create(sync.id, Folder("a")));
  SyncTree b;
  ASSERT_EQ(ERR_SUCCESS, b.Create(sync.id, Folder("b")));
  // A restart: no lists, no observers, until the start-up sets them up.
  ClearTreeFileObservers();
  SyncList::ClearCache();
  AddTreeFileRowForTest(a.uuid);
  EXPECT_TRUE(Drain(sync_.get(), kSyncFronter).empty());
  ASSERT_EQ(ERR_SUCCESS, InitAllTreesModules());
  EXPECT_EQ(ERR_SUCCESS, SyncList::AddPath(a.id, "/x"));
  EXPECT_EQ(ERR_SUCCESS, SyncList::AddPath(b.id, "/x"));
  AddTreeFileRowForTest(a.uuid);
  EXPECT_EQ(a.id, NextSync());

  int32_t known = AddTree("22222222-2222-2222-2222-222222222222", sync.id, 5, 3, 0, "/far");
  std::unique_ptr<Tree> t = Tree::GetByUuid("22222222-2222-2222-2222-222222222222");
  ASSERT_TRUE(t);
  EXPECT_EQ(known, t->id);
  EXPECT_EQ("", t->root);
  EXPECT_EQ(-1, t->device_id);
}

TEST_F(TreeTest, SyncObjects) {
  NormalSync s;
  ASSERT_EQ(ERR_SUCCESS, s.Create("photos"));
  std::unique_ptr<Sync> loaded = Sync::GetById(s.id);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(1, loaded->type());
  EXPECT_EQ(3, loaded->permission);
  EXPECT_TRUE(Sync::IsCreatedByLocal(s.id));
  EXPECT_EQ(s.id, Sync::GetIdByUuid(s.uuid));

  // An imported uuid: a live row refuses, a removed one is taken up again.
  NormalSync dup;
  dup.uuid = s.uuid;
  EXPECT_EQ(ERR_EXISTING_SYNC, dup.Create("again"));
  Exec("UPDATE Sync SET last_sync = 77 WHERE id = " + std::to_string(s.id));
  ASSERT_EQ(ERR_SUCCESS, Sync::DeleteById(s.id));
  EXPECT_EQ(-1, Sync::GetPermById(s.id));
  NormalSync back;
  back.uuid = s.uuid;
  ASSERT_EQ(ERR_SUCCESS, back.Create("back"));
  EXPECT_EQ(s.id, back.id);
  EXPECT_EQ(77, Sync::GetById(s.id)->last_sync);

  // Unknown types load as backups.
  int32_t odd = AddSync("33333333-3333-3333-3333-333333333333", 9, 0, 3);
  EXPECT_EQ(2, Sync::GetById(odd)->type());

  // The desktop's record: trees and the devices shared with.
  SyncTree tree;
  ASSERT_EQ(ERR_SUCCESS, tree.Create(s.id, Folder("p")));
  SyncInfo info;
  ASSERT_TRUE(Sync::GetById(s.id)->ToSyncInfo(&info));
  ASSERT_EQ(1u, info.trees.size());
  EXPECT_EQ(tree.uuid, info.trees[0].uuid);
  EXPECT_TRUE(info.share_devices.empty());

  // Devices shared with: only other accounts' devices are listed, and only
  // by the creator.
  Exec("INSERT INTO Device (uuid, name, route_port, data_port, status, type, is_mine) VALUES "
       "('77777777-7777-7777-7777-777777777777', 'friend', 1, 2, 1, 2, 0), "
       "('88888888-8888-8888-8888-888888888888', 'mine', 1, 2, 1, 2, 1)");
  int32_t friend_id = std::stoi(One("SELECT id FROM Device WHERE name = 'friend'"));
  int32_t mine_id = std::stoi(One("SELECT id FROM Device WHERE name = 'mine'"));
  Exec("INSERT INTO ShareSync (sync_id, device_id, sync_perm) VALUES (" + std::to_string(s.id) +
       ", " + std::to_string(friend_id) + ", 6), (" + std::to_string(s.id) + ", " +
       std::to_string(mine_id) + ", 3)");
  ASSERT_TRUE(Sync::GetById(s.id)->ToSyncInfo(&info));
  ASSERT_EQ(1u, info.share_devices.size());
  EXPECT_EQ("friend", info.share_devices[0].device.name);
  EXPECT_EQ(5, info.share_devices[0].sync_perm);
  Exec("UPDATE Sync SET device_id = " + std::to_string(mine_id) + " WHERE id = " +
       std::to_string(s.id));
  ASSERT_TRUE(Sync::GetById(s.id)->ToSyncInfo(&info));
  EXPECT_TRUE(info.share_devices.empty());

  MsgSync msg;
  Sync::GetById(s.id)->ToMsgSync(&msg);
  EXPECT_EQ(ST_NORMAL, msg.type());
  EXPECT_EQ(SP_RDWR, msg.perm());
  EXPECT_EQ(s.uuid, msg.uuid());
}

TEST_F(TreeTest, TreesReportedByPeers) {
  NormalSync sync;
  ASSERT_EQ(ERR_SUCCESS, sync.Create("docs"));
  BackupDstTree local;
  std::string root = Folder("target");
  ASSERT_EQ(ERR_SUCCESS, local.Create(0, sync.id, root));
  ASSERT_EQ(ERR_SUCCESS, SyncList::AddPath(local.id, "/x"));

  // The same root, still normal: nothing to write.
  MsgTree same;
  same.set_uuid(local.uuid);
  same.set_root(root);
  same.set_is_normal(true);
  EXPECT_FALSE(Tree::GetById(local.id)->NeedUpdate(same));

  // Reported removed: the row goes to status 2, the watch and list with it.
  MsgTree gone = same;
  gone.set_is_normal(false);
  std::unique_ptr<Tree> stored = Tree::GetById(local.id);
  ASSERT_TRUE(stored->NeedUpdate(gone));
  OperationList batch;
  stored->UpdateFromMsgTree(&batch, gone, 7, 2);
  EXPECT_EQ(1, GetContentResolver()->ApplyBatch(MainDatabaseUri().GetAuthority(), &batch));
  EXPECT_EQ(2, Tree::GetByUuid(local.uuid)->status);
  EXPECT_EQ(0, Tree::GetByUuid(local.uuid)->device_id);
  EXPECT_EQ(ERR_NONEXISTENT_TREE, SyncList::AddPath(local.id, "/y"));

  // A new remote tree gets its database before its row.
  MsgTree remote;
  remote.set_uuid("66666666-6666-6666-6666-666666666666");
  remote.set_root("/far/away");
  remote.set_is_normal(true);
  OperationList insert;
  Tree::InsertFromMsgTree(&insert, remote, sync.id, 7, 0);
  EXPECT_EQ(1, GetContentResolver()->ApplyBatch(MainDatabaseUri().GetAuthority(), &insert));
  EXPECT_TRUE(GetContentResolver()->HasProvider(TreeProviderAuthority(remote.uuid())));
  std::unique_ptr<Tree> t = Tree::GetNormalByUuid(remote.uuid());
  ASSERT_TRUE(t);
  EXPECT_EQ(7, t->device_id);
  EXPECT_FALSE(t->IsLocal());
}

TEST_F(TreeTest, BackupsAndTheirTargetTrees) {
  Backup b;
  std::string src = Folder("src");
  ASSERT_EQ(ERR_SUCCESS, b.Create("night", src));
  std::string body;
  EXPECT_TRUE(WaitFor(refresh_.get(), MC_REFRESH_REQUEST, &body));
  BackupInfo info;
  EXPECT_TRUE(Backup::GetById(b.id)->ToBackupInfo(&info));
  EXPECT_EQ(src, info.src_tree.root);
  // Backup trees get the null sync list: everything takes part.
  EXPECT_TRUE(SyncList::IsInSyncList(info.src_tree.tree_id, "/any/thing"));

  // Two target trees of one source device: name, then name_1.
  Exec("INSERT INTO Device (uuid, name, route_port, data_port, status, type, is_mine) "
       "VALUES ('44444444-4444-4444-4444-444444444444', 'laptop', 1, 2, 1, 2, 1)");
  int32_t device = std::stoi(One("SELECT id FROM Device WHERE name = 'laptop'"));
  BackupDstTree first;
  ASSERT_EQ(ERR_SUCCESS, first.Create(device, b.id, ""));
  EXPECT_EQ(dir_ + "/Backup/laptop/night", first.root);
  EXPECT_TRUE(WaitFor(router_.get(), MC_ISSUE_PUSH_DEVICE_META_REQUEST, &body));
  Backup b2;
  ASSERT_EQ(ERR_SUCCESS, b2.Create("night", Folder("src2")));
  BackupDstTree second;
  ASSERT_EQ(ERR_SUCCESS, second.Create(device, b2.id, ""));
  EXPECT_EQ(dir_ + "/Backup/laptop/night_1", second.root);
  std::vector<int32_t> inner = Drain(router_.get(), kInnerPullFronter);
  EXPECT_EQ(0, std::count(inner.begin(), inner.end(), MC_ISSUE_PUSH_DEVICE_META_REQUEST));

  // Roots a peer chose: a file, a relative or unnormalised path, or one on
  // top of, inside or around a tree are refused and create nothing.
  OsFile f;
  ASSERT_EQ(0, f.Open(dir_ + "/file", "wb"));
  f.Close();
  Backup b3;
  ASSERT_EQ(ERR_SUCCESS, b3.Create("third", Folder("src3")));
  EXPECT_EQ(ERR_NOT_A_DIRECTORY, BackupDstTree().Create(device, b3.id, dir_ + "/file"));
  const std::string refused[] = {"rel/dir", dir_ + "/x/../y", dir_ + "//y", src,
                                 src + "/inside", dir_, "/", std::string("/tmp/a\0b", 8)};
  for (const std::string& r : refused) {
    SCOPED_TRACE(r);
    EXPECT_EQ(ERR_INVALID_PATH, BackupDstTree().Create(device, b3.id, r));
  }
  EXPECT_FALSE(OsExists(dir_ + "/y"));
  BackupDstTree chosen;
  EXPECT_EQ(ERR_SUCCESS, chosen.Create(device, b3.id, dir_ + "/chosen/target"));
  EXPECT_TRUE(OsDirExists(dir_ + "/chosen/target"));
}

}  // namespace
}  // namespace yt
