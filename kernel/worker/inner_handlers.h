// The inner workers' handlers. Announcements: this device's description,
// built per receiver, is pushed to the devices concerned whenever something
// about it, one of its syncs or one of its trees changes; devices found by
// discovery (or all known peers, periodically) are asked for theirs; the
// devices of the account are told when the account changes. File-system
// reports: the changed paths of a watched tree are indexed again. Tree-pair
// status: the transfer counts of every pair are computed afresh.
//
// A device of this account gets every sync under the account key; any other
// device gets, in clear, only this device's identity and the shared syncs it
// takes part in.
#ifndef YT_KERNEL_WORKER_INNER_HANDLERS_H_
#define YT_KERNEL_WORKER_INNER_HANDLERS_H_

#include <cstdint>
#include <string>

#include "kernel/proto/kernel.pb.h"
#include "kernel/runtime/error.h"
#include "kernel/message/request_dispatcher.h"
#include "kernel/rows/tree_rows.h"

namespace yt {

class Worker;

// 352: the account changed.
class IssueTokenChangedHandler : public MessageHandler {
 public:
  google::protobuf::MessageLite* GetMsg() override { return &body_; }
  err_t HandleMessage(ZmqSocket* socket, const MsgHead& head, void* arg) override;

 private:
  MsgIssueTokenChangedRequest body_;
};

// 354: ask one peer (by address) or every discovered peer for its
// description and store the answers.
class IssueDeviceInfoHandler : public MessageHandler {
 public:
  google::protobuf::MessageLite* GetMsg() override { return &body_; }
  err_t HandleMessage(ZmqSocket* socket, const MsgHead& head, void* arg) override;

 private:
  MsgIssueDeviceInfoRequest body_;
};

// 356: the full description to one or every online device.
class IssuePushDeviceInfoHandler : public MessageHandler {
 public:
  google::protobuf::MessageLite* GetMsg() override { return &body_; }
  err_t HandleMessage(ZmqSocket* socket, const MsgHead& head, void* arg) override;

 private:
  MsgIssuePushDeviceInfoRequest body_;
};

// 358: this device's identity only.
class IssuePushDeviceMetaHandler : public MessageHandler {
 public:
  google::protobuf::MessageLite* GetMsg() override { return &body_; }
  err_t HandleMessage(ZmqSocket* socket, const MsgHead& head, void* arg) override;

 private:
  MsgIssuePushDeviceMetaRequest body_;
};

// 360: one sync, to the devices entitled to it.
class IssuePushSyncInfoHandler : public MessageHandler {
 public:
  google::protobuf::MessageLite* GetMsg() override { return &body_; }
  err_t HandleMessage(ZmqSocket* socket, const MsgHead& head, void* arg) override;

 private:
  MsgIssuePushSyncInfoRequest body_;
};

// 362: one local tree, to the devices entitled to its sync.
class IssuePushTreeInfoHandler : public MessageHandler {
 public:
  google::protobuf::MessageLite* GetMsg() override { return &body_; }
  err_t HandleMessage(ZmqSocket* socket, const MsgHead& head, void* arg) override;

 private:
  MsgIssuePushTreeInfoRequest body_;
};

// 326: the monitor's report of changed paths under a watched tree root.
class MonitorReportEventHandler : public MessageHandler {
 public:
  google::protobuf::MessageLite* GetMsg() override { return &body_; }
  err_t HandleMessage(ZmqSocket* socket, const MsgHead& head, void* arg) override;

 private:
  // Events at paths where this device refused changes (RefusedPaths) sync
  // the tree's pairs again.
  void ResyncWhereRefusalsEnded(const TreeRow& tree, const std::string& root);
  void AfterMessage() override;
  MsgMonitorReportEventRequest body_;
};

// 378: transfer counts of every enabled tree pair, without transferring.
class UpdateAllTreePairStatusHandler : public MessageHandler {
 public:
  google::protobuf::MessageLite* GetMsg() override { return nullptr; }
  err_t HandleMessage(ZmqSocket* socket, const MsgHead& head, void* arg) override;
};

// 366: accepted and answered, nothing else.
class ReportUiMonitorHandler : public MessageHandler {
 public:
  google::protobuf::MessageLite* GetMsg() override { return nullptr; }
  err_t HandleMessage(ZmqSocket* socket, const MsgHead& head, void* arg) override;
};

class Sync;

// What a device gets in a push of one sync: its entry (true), or nothing
// (false). A device of the account gets backups, and other syncs whose
// creator is of the account and which are not disconnected; another
// account's device gets only a shared sync that it created or, for one
// created here, that it holds a share of (its share's permission then
// stands in the entry).
bool SyncEntryForDevice(const Sync& sync, int32_t target_id, bool target_is_mine,
                        MsgSync* entry);
// Whether a device gets a push of one of the sync's local trees.
bool TreeInfoGoesToDevice(const Sync& sync, int32_t target_id, bool target_is_mine);

// The rounds of 354 and of 356 handled to their end since the process
// started. The periodic ones write no line: this is how their end is seen.
int64_t DeviceInfoRoundsEnded();
int64_t PushDeviceInfoRoundsEnded();

// Adds the handlers above to an inner worker.
void AddInnerHandlers(Worker* worker);

}  // namespace yt

#endif  // YT_KERNEL_WORKER_INNER_HANDLERS_H_
