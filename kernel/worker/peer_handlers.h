// What this device answers on its route port to other devices (the outer
// workers' handlers): the rows of one of its trees (find, find file), its
// description (device info, device meta), descriptions other devices push
// to it (push device info, share sync, push backup info), and a device's
// exit or change of account.
//
// Who asks is taken from the request's head, and believed only with the
// proof of the named device's key, or for a device without one from an
// address it is known at (CheckRequester); where a body names a device as
// well, the two must agree. Only a request under the
// account key proves a device belongs to the account.
#ifndef YT_KERNEL_WORKER_PEER_HANDLERS_H_
#define YT_KERNEL_WORKER_PEER_HANDLERS_H_

#include <cstdint>
#include <string>
#include <vector>

#include "kernel/proto/kernel.pb.h"
#include "kernel/runtime/error.h"
#include "kernel/message/request_dispatcher.h"

namespace yt {

class Worker;

// A find page holds at most this many rows, whatever the asker wants.
constexpr int32_t kFindMaxLimit = 10000;

// Whether the device asking (head uuid requester_uuid, body device uuid,
// requester tree uuid, each possibly empty) may read the rows of the tree
// of sync sync_id that it names:
//   - a named tree of the sync that exists here must be held by the asker;
//   - the asker must be this device, one of the account's devices, the
//     sync's creator, or hold a share of it that is not disconnected;
//   - the sync must be live (strict: read-write here) and have sync_uuid.
// 0, or 9, 5, 7, 16.
err_t CheckFindRequest(int32_t sync_id, const std::string& requester_uuid,
                       const std::string& device_uuid, const std::string& requester_tree_uuid,
                       const std::string& sync_uuid, bool strict);

// 100: rows of a tree newer than a usn.
class FindHandler : public MessageHandler {
 public:
  google::protobuf::MessageLite* GetMsg() override { return &body_; }
  err_t HandleMessage(ZmqSocket* socket, const MsgHead& head, void* arg) override;

 private:
  MsgFindRequest body_;
};

// 120: the row of one file.
class FindFileHandler : public MessageHandler {
 public:
  google::protobuf::MessageLite* GetMsg() override { return &body_; }
  err_t HandleMessage(ZmqSocket* socket, const MsgHead& head, void* arg) override;

 private:
  MsgFindFileRequest body_;
};

// 102: this device's description. Without a sync uuid only under the
// account key.
class DeviceInfoHandler : public MessageHandler {
 public:
  google::protobuf::MessageLite* GetMsg() override { return &body_; }
  err_t HandleMessage(ZmqSocket* socket, const MsgHead& head, void* arg) override;

 private:
  MsgDeviceInfoRequest body_;
};

// 104: stores the sender's description; as the account's only under the
// account key.
class PushDeviceInfoHandler : public MessageHandler {
 public:
  google::protobuf::MessageLite* GetMsg() override { return &body_; }
  err_t HandleMessage(ZmqSocket* socket, const MsgHead& head, void* arg) override;

 private:
  MsgPushDeviceInfoRequest body_;
};

// 110: a device of the account says it now has another account token. It
// is dropped from the account only when it says so itself, asked back.
class AnnounceTokenChangedHandler : public MessageHandler {
 public:
  google::protobuf::MessageLite* GetMsg() override { return &body_; }
  err_t HandleMessage(ZmqSocket* socket, const MsgHead& head, void* arg) override;

 private:
  MsgAnnounceTokenChangedRequest body_;
};

// 112: the sender shuts down.
class AnnounceExitHandler : public MessageHandler {
 public:
  google::protobuf::MessageLite* GetMsg() override { return &body_; }
  err_t HandleMessage(ZmqSocket* socket, const MsgHead& head, void* arg) override;

 private:
  MsgAnnounceExitRequest body_;
};

// 116: this device's identity and account token, for a device search.
class DeviceMetaHandler : public MessageHandler {
 public:
  google::protobuf::MessageLite* GetMsg() override { return nullptr; }
  err_t HandleMessage(ZmqSocket* socket, const MsgHead& head, void* arg) override;
};

// 118: the sender shares one of its syncs with this device. Invitations that
// no tree of this device has taken up wait for the user, an hour at most;
// an invitation that would add more of them than these (from its device or
// its address) is refused (ERR_REFUSED) and stores nothing. In all, when
// full, the address that holds the most loses its oldest invitation to one
// from an address that holds fewer; otherwise the newcomer is refused.
constexpr int32_t kMaxPendingInvitationsPerDevice = 16;
constexpr int32_t kMaxPendingInvitationsPerAddress = 16;
constexpr int32_t kMaxPendingInvitations = 128;
constexpr int64_t kInvitationLifetimeMs = int64_t{60} * 60 * 1000;
// Tests shorten the lifetime.
void SetInvitationLifetimeMs(int64_t ms);

// An invitation that waits for the user: the shared sync's row and where it
// came from (empty when not known, as for one taken in before a restart).
struct PendingInvitation {
  int32_t sync_id = -1;
  std::string sync_uuid;
  std::string sync_name;
  int32_t perm = 0;        // SyncPerm granted
  int32_t creator_id = 0;  // the inviting device's row
  std::string address;
};
// The invitations that wait, oldest first.
std::vector<PendingInvitation> ListPendingInvitations();
// Refuses the invitation of sync sync_id, or every waiting one when
// sync_id is -1: its sync row is marked removed, as one that expired (an
// invitation of it sent again waits anew). False when sync_id names no
// waiting invitation.
bool RefusePendingInvitations(int32_t sync_id);
class ShareSyncHandler : public MessageHandler {
 public:
  google::protobuf::MessageLite* GetMsg() override { return &body_; }
  err_t HandleMessage(ZmqSocket* socket, const MsgHead& head, void* arg) override;

 private:
  MsgShareSyncRequest body_;
};

// 122: a device of the account makes this device the target of a backup.
class PushBackupInfoHandler : public MessageHandler {
 public:
  google::protobuf::MessageLite* GetMsg() override { return &body_; }
  err_t HandleMessage(ZmqSocket* socket, const MsgHead& head, void* arg) override;

 private:
  MsgPushBackupInfoRequest body_;
};

// The head check of the outer workers. A request whose head names a device
// with a pinned key is believed to come from it only with a fresh proof of
// that key (kernel/message/proof.h, kernel/rows/device_keys.h), from any
// address; this device's own uuid only with its proof naming itself as
// recipient (one it sent elsewhere, played back, never is). A device without
// a pinned key is believed only without a proof, from an address it is known
// at; a key it shows is pinned there for a device of another account, and
// for one of the account's devices waits for the user's yes (a pushed
// description of it is noted as waiting and refused). A proof that names no
// recipient acts for nobody: device info then answers only this device's
// own description. A proof that holds but is not fresh is refused at once
// (kHeadStale). Otherwise the head's uuid is cleared, and every handler
// answers it as a request from a device it does not know. The device whose
// key was proved is set for the thread (ProvenKeyOf) until the next request.
// Says whether the head's proof was taken (HeadCheck).
HeadVerdict CheckRequester(MsgHead* head, const std::string& body_digest);
// Asks, once the reply to the request just handled is out, whether the
// device with a pinned key that proved it from an address where it was not
// known answers there itself; the address is noted for it only then (at
// most once in ten minutes for one device and address).
void ProbeAddressOfProvenDevice();
// Whether the request just handled on this thread named a stored device
// without its pinned key (or with a first key that waits for the user);
// forgets it. Such a device is refused with ERR_REFUSED, never with
// ERR_PERMISSION_DENY, which a device takes to mean that it left the
// account.
bool TakeLackedDeviceKey();

// Adds the handlers above to an outer worker.
void AddPeerRequestHandlers(Worker* worker);

}  // namespace yt

#endif  // YT_KERNEL_WORKER_PEER_HANDLERS_H_
