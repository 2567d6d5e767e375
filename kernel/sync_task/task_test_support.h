// Real parts for the tests of this folder: a main database and tree
// databases under a temporary folder, local trees with their folders and
// sync lists, the data-port server on 127.0.0.1 with a tree agent over the
// Tree rows, and a responder for the filter request on a route port.
#ifndef YT_KERNEL_SYNC_TASK_TASK_TEST_SUPPORT_H_
#define YT_KERNEL_SYNC_TASK_TASK_TEST_SUPPORT_H_

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <zmq.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kernel/database/content_provider.h"
#include "kernel/database/content_resolver.h"
#include "kernel/database/tree_provider.h"
#include "kernel/domain/tree.h"
#include "kernel/status/sync_list.h"
#include "kernel/monitor/fs_monitor.h"
#include "kernel/proto/kernel.pb.h"
#include "kernel/rows/account_rows.h"
#include "kernel/runtime/abort_flag.h"
#include "kernel/runtime/config.h"
#include "kernel/runtime/libevent_base.h"
#include "kernel/message/peer_requests.h"
#include "kernel/message/proof.h"
#include "kernel/message/request_dispatcher.h"
#include "kernel/runtime/os_file.h"
#include "kernel/runtime/os_process.h"
#include "kernel/runtime/os_socket.h"
#include "kernel/runtime/string_util.h"
#include "kernel/runtime/zmq_wrapper.h"
#include "kernel/sync_agent/tree_agent.h"
#include "kernel/values/device.h"
#include "kernel/values/file_stat.h"
#include "kernel/sync_task/sync_handlers.h"
#include "kernel/sync_task/sync_updater.h"
#include "kernel/sync/tree_pair_lock.h"
#include "kernel/sync/tree_scan.h"
#include "kernel/transfer/transfer_server.h"
#include "kernel/transfer/tree_agent.h"

namespace yt {
namespace sync_task_test {

inline std::string Sha1Of(const std::string& text) {
  std::string hex;
  Sha1Hex(text, &hex);
  return hex;
}

inline void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// Every entry below root as "path" (folders end in '/') => content, the
// in-flight folders left out.
inline std::map<std::string, std::string> Snapshot(const std::string& root) {
  std::map<std::string, std::string> out;
  class Visitor : public IFsVisitor {
   public:
    Visitor(const std::string& root, std::map<std::string, std::string>* out)
        : root_(root), out_(out) {}
    int Visit(const OsFileStat& st) override {
      std::string rel = st.path.substr(root_.size());
      if (st.type == OS_FILE_DIRECTORY) {
        (*out_)[rel + "/"] = "";
      } else {
        (*out_)[rel] = ReadFile(st.path);
      }
      return 0;
    }
    bool IsIgnored(const std::string& path) override { return IsIgnoredEntry(path); }
    std::string root_;
    std::map<std::string, std::string>* out_;
  } visitor(root, &out);
  OsFsTraverser(root, &visitor).Traverse();
  return out;
}

// Counts what crossed the data port, both ends.
struct TransferCounts {
  std::atomic<int32_t> files{0};
  std::atomic<int32_t> monitors{0};
};

class CountingMonitor : public ITaskMonitor {
 public:
  explicit CountingMonitor(TransferCounts* counts) : counts_(counts) { ++counts_->monitors; }
  void OnFileTransferred(int32_t count) override { counts_->files += count; }
  void OnFileSkipped(int32_t) override {}
  void OnByteTransferred(int64_t) override {}
  void OnByteSkipped(int64_t) override {}
  void OnFileWillTransfer(const std::string&) override {}
  void AppendFile(const std::string&, const std::string&, const std::string&, int64_t) override {}

 private:
  TransferCounts* counts_;
};

// The kernel's tree agent on the data port, counting what crosses it; pushes
// go to put_handler_factory when one is set instead of the push receiver.
class RowTreeAgent : public SyncTreeAgent {
 public:
  IPutHandler* NewPutHandler(const std::string& tmp_dir, const std::string& tree_uuid,
                             const std::string& peer_tree_uuid, bool pair_locked) override {
    if (put_handler_factory) return put_handler_factory(tmp_dir);
    return SyncTreeAgent::NewPutHandler(tmp_dir, tree_uuid, peer_tree_uuid, pair_locked);
  }
  ITaskMonitor* NewTaskMonitor(bool, const std::string&, const std::string&, int32_t,
                               int64_t) override {
    return new CountingMonitor(&counts);
  }

  std::function<IPutHandler*(const std::string&)> put_handler_factory;
  TransferCounts counts;
};

// Answers the filter request on a route port the way the other device
// does: with the records whose paths its tree's sync list takes, in order.
// Anything else is answered with an error.
class FilterResponder {
 public:
  FilterResponder() {}
  ~FilterResponder() { Stop(); }

  bool Start(int32_t port) {
    socket_.reset(new ZmqSocket(GetZmqContext(), ZmqSocket::ROUTER, 0));
    if (socket_->Bind("tcp://127.0.0.1:" + std::to_string(port)) != ERR_SUCCESS) return false;
    running_ = true;
    thread_ = std::thread([this] { Loop(); });
    return true;
  }
  void Stop() {
    if (!running_) return;
    running_ = false;
    thread_.join();
    socket_.reset();
  }

  std::atomic<int32_t> requests{0};
  // When set, the answer: refuse with this code instead.
  std::atomic<int32_t> refuse_with{0};

  // Paths left out of every answer, as a device with a link where they
  // need a folder leaves them out.
  void RefusePaths(const std::set<std::string>& paths) {
    std::lock_guard<std::mutex> hold(mutex_);
    refused_ = paths;
  }
  // Every path asked about so far, in order; cleared by the call.
  std::vector<std::string> TakeAsked() {
    std::lock_guard<std::mutex> hold(mutex_);
    std::vector<std::string> out;
    out.swap(asked_);
    return out;
  }

 private:
  class Handler : public MessageHandler {
   public:
    explicit Handler(FilterResponder* owner) : owner_(owner) {}
    google::protobuf::MessageLite* GetMsg() override { return &request_; }
    err_t HandleMessage(ZmqSocket* socket, const MsgHead& head, void*) override {
      // Answered as the device's own route port answers: with its proof.
      ScopedAnswerProof answer(head.proof());
      ++owner_->requests;
      if (owner_->refuse_with != 0) return static_cast<err_t>(owner_->refuse_with.load());
      std::unique_ptr<Tree> tree = Tree::GetNormalByUuid(request_.local_tree_uuid());
      if (!tree) return ERR_NONEXISTENT_TREE;
      FilterPushSyncMetaResponse response;
      std::lock_guard<std::mutex> hold(owner_->mutex_);
      for (const MsgStat& stat : request_.stats()) {
        owner_->asked_.push_back(stat.path());
        if (owner_->refused_.count(stat.path()) != 0) continue;
        if (SyncList::IsInSyncList(tree->id, stat.path())) *response.body().add_stats() = stat;
      }
      return response.SendTo(socket);
    }

   private:
    FilterResponder* owner_;
    MsgFilterPushSyncMetaRequest request_;
  };

  void Loop() {
    Handler handler(this);
    MessageHandlerMap map;
    map[MC_FILTER_PUSH_SYNC_META_REQUEST] = &handler;
    RequestDispatcher dispatcher(&map, true);
    while (running_) {
      zmq_pollitem_t item = {socket_->GetHandle(), 0, ZMQ_POLLIN, 0};
      if (zmq_poll(&item, 1, 50) > 0 && (item.revents & ZMQ_POLLIN)) {
        dispatcher.RecvAndHandle(socket_.get(), nullptr);
      }
    }
  }

  std::unique_ptr<ZmqSocket> socket_;
  std::atomic<bool> running_{false};
  std::thread thread_;
  std::mutex mutex_;
  std::set<std::string> refused_;
  std::vector<std::string> asked_;
};

class TaskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    OsIgnoreSigpipe();
    char tmpl[] = "/tmp/yt_synctask_XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    dir_ = tmpl;
    Config::SetHomeDir(dir_);
    Config::SetBackupRoot(dir_ + "/Backup");
    ASSERT_EQ(ERR_SUCCESS, InitContentFramework(Config::GetDatabaseDir()));
    ASSERT_EQ(ERR_SUCCESS, ClearDatabase());
  }

  void TearDown() override {
    responder_.Stop();
    if (zmq_started_) CleanUpZmqContext();
    if (loop_started_) {
      loop_.Shutdown();
      loop_.UnregisterVirtualServer(&server_);
    }
    ReplaceLiveTreePairs({}, nullptr);
    ReplaceLiveTrees({}, nullptr, nullptr);
    SyncFileTask::ForgetRefusedForTest();
    SyncList::ClearCache();
    CleanUpContentFramework();
    OsDeleteDirectories(dir_, true);
  }

  // A Sync row of type 1; returns its id.
  int32_t AddSync(const std::string& uuid, int32_t permission) {
    ContentValues v;
    v.PutStdString("uuid", uuid, true);
    v.PutString("name", "s", false);
    v.PutInt64("last_sync", -1);
    v.PutInt("type", 1);
    v.PutInt("status", 1);
    v.PutInt("device_id", 0);
    v.PutInt("permission", permission);
    v.PutInt("restore_share_perm", -1);
    int32_t id = GetContentResolver()->Insert(SyncUri(), v, 0);
    EXPECT_GT(id, 0);
    return id;
  }

  // A Tree row without a database or folder (any device); returns its id.
  int32_t AddTreeRow(const std::string& uuid, int32_t sync_id, int32_t device_id,
                     const std::string& root, int32_t backup_type = 0, int32_t status = 1) {
    ContentValues v;
    v.PutStdString("uuid", uuid, true);
    v.PutStdString("root", root, true);
    v.PutInt("device_id", device_id);
    v.PutInt("sync_id", sync_id);
    v.PutInt("status", status);
    v.PutInt64("last_find", -1);
    v.PutInt("backup_type", backup_type);
    v.PutInt("is_enabled", 1);
    int32_t id = GetContentResolver()->Insert(TreeUri(), v, 0);
    EXPECT_GT(id, 0);
    return id;
  }

  // A local tree with its folder, database and a sync list of "/"; it and
  // every pair with the other local trees become live.
  int32_t AddLocalTree(const std::string& uuid, int32_t sync_id, const std::string& name,
                       int32_t backup_type = 0) {
    std::string root = dir_ + "/" + name;
    EXPECT_EQ(0, OsCreateDirectory(root, false));
    int32_t id = AddTreeRow(uuid, sync_id, 0, root, backup_type);
    AddTreeDatabase(uuid);
    EXPECT_EQ(ERR_SUCCESS, SyncList::InitForTree(id, false));
    EXPECT_EQ(ERR_SUCCESS, SyncList::AddPath(id, "/"));
    roots_[id] = root;
    uuids_[id] = uuid;
    MakeLive();
    return id;
  }

  void AddTreeDatabase(const std::string& uuid) {
    auto tree = std::make_shared<TreeProvider>(uuid);
    ASSERT_EQ(ERR_SUCCESS, tree->OnCreate(Config::GetDatabaseDir()));
    GetContentResolver()->AddProvider(tree);
  }

  void MakeLive() {
    std::set<int32_t> trees;
    std::set<int64_t> pairs;
    for (auto& a : roots_) {
      trees.insert(a.first);
      for (auto& b : roots_) {
        if (a.first != b.first) pairs.insert(TreePairKey(a.first, b.first));
      }
    }
    ReplaceLiveTrees(trees, nullptr, nullptr);
    ReplaceLiveTreePairs(pairs, nullptr);
  }

  // A File row of a regular file with a clock: counter 0 in local_vclock,
  // the others in remote_vclock.
  void AddFileRow(const std::string& uuid, const std::string& path, const VClock& clock,
                  int64_t length = 1, const std::string& sha1 = "") {
    ContentValues v;
    v.PutInt("type", 1);
    v.PutInt("status", 1);
    v.PutInt64("mtime", 1000);
    v.PutInt64("length", length);
    v.PutInt64("usn", ++usn_);
    v.PutStdString("sha1", sha1.empty() ? Sha1Of(path) : sha1, true);
    v.PutInt("unix_attr", 0644);
    v.PutInt("android_attr", 0);
    v.PutInt("win_attr", 0);
    v.PutInt("local_vclock", clock.Get(0));
    if (clock.count() > 1) {
      v.PutBlob("remote_vclock", clock.RemoteData(), static_cast<int32_t>(clock.RemoteSize()),
                true);
    }
    v.PutStdString("path", path, true);
    EXPECT_GE(GetContentResolver()->Insert(TreeFileUri(uuid), v, 0), 0);
  }

  // A full scan of a local tree.
  int32_t Refresh(int32_t id) {
    RefreshTask task(uuids_[id], roots_[id], id, SCAN_NORMAL, IsIgnoredEntry);
    return task.Run();
  }

  // The data port on 127.0.0.1 and a filter responder on a route port; the
  // device both belong to is this one.
  void StartPorts() {
    int32_t data_port = OsGetRandomTcpPort();
    int32_t route_port = OsGetRandomTcpPort();
    ASSERT_GT(data_port, 0);
    ASSERT_GT(route_port, 0);
    ASSERT_NE(data_port, route_port);
    InitZmqContext();
    zmq_started_ = true;
    ASSERT_EQ(ERR_SUCCESS, server_.Initialize(data_port, &agent_, 0));
    loop_.RegisterVirtualServer(&server_);
    ASSERT_EQ(ERR_SUCCESS, loop_.Startup());
    loop_started_ = true;
    ASSERT_TRUE(responder_.Start(route_port));
    device_.id = 0;
    device_.data_port = data_port;
    device_.route_port = route_port;
  }

  // One sync of the pair over the ports; the task's result.
  err_t SyncOnce(int32_t local, int32_t remote) {
    SyncUpdater updater(local, remote);
    if (!updater.Initialize()) return ERR_GENERAL;
    updater.ComputeSyncFileTask(&device_, "127.0.0.1", &server_);
    return updater.task()->Run();
  }

  std::string dir_;
  std::map<int32_t, std::string> roots_;
  std::map<int32_t, std::string> uuids_;
  RowTreeAgent agent_;
  TransferServer2 server_;
  LibEventBase loop_;
  bool loop_started_ = false;
  bool zmq_started_ = false;
  FilterResponder responder_;
  Device device_;
  int64_t usn_ = 0;
};

inline VClock Clock(std::initializer_list<int32_t> counters) {
  VClock v;
  int32_t i = 0;
  for (int32_t c : counters) v.Set(i++, c);
  return v;
}

}  // namespace sync_task_test
}  // namespace yt

#endif  // YT_KERNEL_SYNC_TASK_TASK_TEST_SUPPORT_H_
