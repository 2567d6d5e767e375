// A test-only host of one kernel, started through the facade in a given home
// folder with given ports. It reads one command per line on stdin and
// answers each with one line on stdout: "ok" with the values asked for, or
// "err <code> <text>". Log lines go to stderr. End-to-end tests run two or
// three of these as separate processes; discovery stays on 127.0.0.1 unless
// a broadcast group is given (a test that runs each host in its own network
// namespace gives the family's multicast group).
//
//   yt_kernel_host --home DIR --passphrase TEXT [--backup-root DIR]
//                  [--discover-port N] [--route-port N] [--data-port N]
//                  [--broadcast-port N] [--broadcast-group ADDR]
//                  [--source-address 127.0.0.X] [--confirm-new-devices on|off]
//                  [--files-per-transfer N] [--clock-offset SECONDS]
//
// --source-address: the device's outgoing connections leave from that
// address, so that devices on one computer have addresses of their own.
// --clock-offset: the kernel's calendar clock runs that many seconds apart
// from the computer's (negative: behind), as a computer whose clock is set
// apart from the others'.
// --confirm-new-devices: stores the setting before any peer is met (the
// stored value, on by default, when not given).
//
// Commands: uuid | ports | name NAME | create-sync NAME |
//   create-tree SYNC ROOT | destroy-tree TREE | destroy-sync SYNC |
//   add-favorite TREE PATH | del-favorite TREE PATH | syncs |
//   sync-once SYNC | last-sync SYNC | tree-status TREE | add-device HOST ROUTE_PORT |
//   discover SYNC | discovered ID | share ID INDEX PERM |
//   share-perm DEVICE SYNC PERM | list-sync SYNC PATH | backups |
//   create-backup NAME ROOT | add-backup-target BACKUP DEVICE [ROOT] |
//   backup-targets BACKUP | devices | addresses | trees SYNC | files TREE |
//   file-count TREE |
//   sync-mode LOCAL REMOTE MODE | enable TREE | disable TREE |
//   download SYNC PATH [TARGET] | upload SYNC PATH SOURCE |
//   download-status TASK | upload-status TASK | download-stop TASK |
//   upload-stop TASK | file-size-limit BYTES (-1: none) |
//   waiting | awaiting | accept-device UUID [ADDRESS|- [FINGERPRINT|-]] |
//   refuse-device UUID [ADDRESS] |
//   forget-device UUID | replace-device OLD_UUID NEW_UUID |
//   invitations | refuse-invitation SYNC|all |
//   confirm-devices on|off | room-check | refuse-finds UUID SECONDS |
//   background | foreground | quit
//
// refuse-finds keeps the rows of this device's trees from device UUID for
// SECONDS (0: no longer): its finds are refused, while this device still
// reads that device's rows and sends it files, as when only one side can ask.
//
// waiting answers "ok UUID:NAME:ADDRESS:KIND:REPLACES:FINGERPRINT ...", the
// fingerprint of the key each shows (empty for none). accept-device takes
// the device at ADDRESS ("-" or nothing: any) with the key of FINGERPRINT
// ("-": none); without a FINGERPRINT, the key it is listed with now, as a
// user who just read the list would.
// awaiting answers "ok ID:NAME ...", the devices that refused this one
// lately because their user has not said yes to it yet.
// room-check runs at once the housekeeping's look for room on the disks of
// trees whose data found none (as its timer does every two minutes).
// file-count answers "ok N", the number of live rows files lists (a poll of
// a large tree that needs no more than that).
// last-sync answers "ok T": when the sync last completed here, as its row
// on the desktop says (seconds since 1970, -1 never).
// tree-status answers "ok INDEX DOWNLOADING UPLOADING TO_DO": files to
// index, in download, in upload, and changes still to make; then, only
// when so, "scanning" (a refresh of the tree runs), "blocked:WHY" (WHY one
// of root-missing, index-short, disk-full, not-writable, peer-not-writable,
// or waits-for-your-yes:UUID (device UUID waits for this device's user's
// yes) and peer-waits-for-yes:UUID (device UUID refused this one until its
// own user says yes))
// and "not-compared" (no peer's tree compared yet), "reading:N" (a peer's
// rows are read, N so far), "comparing" (the tree is compared with a peer's)
// and "receive:N" (N files the last comparisons found to receive); then
// "unreadable:N" (N folders the last refresh could not read) and
// "unwatched:N" (N folders the watch passes over) and "case-twins:N" (N
// entries of other devices that wait, their names one with others' where
// the folder folds case). "ok 0 0 0 0" alone: the tree is done.
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>

#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "kernel/database/content_provider.h"
#include "kernel/database/content_resolver.h"
#include "kernel/database/tree_provider.h"
#include "kernel/discover/discover_server.h"
#include "kernel/facade/kernel.h"
#include "kernel/proto/kernel.pb.h"
#include "kernel/rows/account_rows.h"
#include "kernel/runtime/log.h"
#include "kernel/runtime/os_socket.h"
#include "kernel/runtime/os_time.h"
#include "kernel/runtime/test_faults.h"
#include "kernel/message/kernel_requests.h"
#include "kernel/runtime/zmq_wrapper.h"
#include "kernel/sync_task/sync_file_task.h"

namespace {

class StderrLogger : public yt::ILogger {
 public:
  // The kernel's time has whole seconds; the host's lines carry
  // milliseconds and the thread, so one change can be followed through the
  // threads and processes it passes.
  void Log(int level, const char* file, int line, const char* /*time*/, uint32_t tid,
           const char* text, int len) override {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    struct tm lt;
    localtime_r(&ts.tv_sec, &lt);
    fprintf(stderr, "%02d:%02d:%02d.%03ld %u %d %s:%d %.*s\n", lt.tm_hour, lt.tm_min, lt.tm_sec,
            ts.tv_nsec / 1000000, tid, level, file, line, len, text);
  }
};

struct Options {
  std::string home;
  std::string passphrase;
  std::string backup_root;
  int32_t discover_port = -1;
  int32_t route_port = -1;
  int32_t data_port = -1;
  int32_t broadcast_port = 0;
  std::string broadcast_group = "127.0.0.1";
  std::string source_address;
  std::string confirm_new_devices;  // "on", "off" or empty
  int32_t files_per_transfer = 0;   // 0: the kernel's own
  int64_t clock_offset = 0;         // seconds
};

bool ParseArgs(int argc, char** argv, Options* o) {
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i];
    std::string v = argv[i + 1];
    if (k == "--home") o->home = v;
    else if (k == "--passphrase") o->passphrase = v;
    else if (k == "--backup-root") o->backup_root = v;
    else if (k == "--discover-port") o->discover_port = atoi(v.c_str());
    else if (k == "--route-port") o->route_port = atoi(v.c_str());
    else if (k == "--data-port") o->data_port = atoi(v.c_str());
    else if (k == "--broadcast-port") o->broadcast_port = atoi(v.c_str());
    else if (k == "--broadcast-group") o->broadcast_group = v;
    else if (k == "--source-address") o->source_address = v;
    else if (k == "--confirm-new-devices" && (v == "on" || v == "off")) o->confirm_new_devices = v;
    else if (k == "--clock-offset") o->clock_offset = atoll(v.c_str());
    else if (k == "--files-per-transfer" && atoi(v.c_str()) > 0)
      o->files_per_transfer = atoi(v.c_str());
    else return false;
  }
  return !o->home.empty() && !o->passphrase.empty();
}

void Reply(yt::err_t ret, const std::string& values = std::string()) {
  if (ret == yt::ERR_SUCCESS) {
    std::cout << "ok" << (values.empty() ? "" : " ") << values << std::endl;
  } else {
    std::cout << "err " << ret << " " << yt::ErrorString(ret) << std::endl;
  }
}

const char* BlockedWord(int32_t blocked) {
  switch (blocked) {
    case yt::TREE_BLOCKED_ROOT_MISSING: return "root-missing";
    case yt::TREE_BLOCKED_INDEX_SHORT: return "index-short";
    case yt::TREE_BLOCKED_DISK_FULL: return "disk-full";
    case yt::TREE_BLOCKED_NOT_WRITABLE: return "not-writable";
    case yt::TREE_BLOCKED_PEER_NOT_WRITABLE: return "peer-not-writable";
    case yt::TREE_BLOCKED_WAITS_FOR_YOUR_YES: return "waits-for-your-yes";
    case yt::TREE_BLOCKED_PEER_WAITS_FOR_YES: return "peer-waits-for-yes";
    default: return "other";
  }
}

std::string DevicesText(const std::vector<yt::DeviceInfo>& devices) {
  std::ostringstream out;
  for (const yt::DeviceInfo& d : devices) {
    out << d.id << ":" << d.name << ":" << d.is_mine << d.is_online << d.is_backup << d.is_shared
        << " ";
  }
  return out.str();
}

// Rows of a table as "a:b:c" words, for tests that check what a kernel
// stored.
std::string RowsText(const yt::Uri& uri, const std::vector<const char*>& cols,
                     const yt::Selection& where) {
  std::unique_ptr<yt::ICursor2> c = yt::GetContentResolver()->QueryBySelection(
      uri, cols.data(), static_cast<int>(cols.size()), &where, "1");
  std::ostringstream out;
  while (c->MoveToNext()) {
    for (size_t i = 0; i < cols.size(); ++i) {
      const char* v = c->GetString(static_cast<int>(i));
      out << (i ? ":" : "") << (v != nullptr ? v : "");
    }
    out << " ";
  }
  return out.str();
}

// Asks the kernel to fetch the description of the device at host:port, as
// discovery does for every peer it finds.
yt::err_t AddDevice(const std::string& host, int32_t port) {
  yt::ZmqContext* context = yt::GetZmqContext();
  if (context == nullptr) return yt::ERR_NOT_STARTUP;
  yt::ZmqSocket push(context, yt::ZmqSocket::PUSH, 0);
  yt::err_t ret = push.Connect(yt::kInnerPullFronter);
  if (ret != yt::ERR_SUCCESS) return ret;
  yt::IssueDeviceInfoRequest request;
  request.body().mutable_uri()->set_host(host);
  request.body().mutable_uri()->set_port(port);
  request.body().mutable_uri()->set_is_ipv6(false);
  return request.SendTo(&push);
}

std::string StatusText(const yt::UpDownloadStatus& st) {
  return std::to_string(st.status) + " " + std::to_string(st.total_bytes) + " " +
         std::to_string(st.bytes_left) + " " + std::to_string(st.speed) + " " +
         std::to_string(st.error);
}

// Files this process writes may not grow past bytes from now on (a write
// beyond fails as on a full disk); -1 lifts the limit.
yt::err_t SetFileSizeLimit(int64_t bytes) {
  struct rlimit limit;
  if (getrlimit(RLIMIT_FSIZE, &limit) != 0) return yt::ERR_GENERAL;
  limit.rlim_cur = bytes < 0 ? limit.rlim_max : static_cast<rlim_t>(bytes);
  return setrlimit(RLIMIT_FSIZE, &limit) == 0 ? yt::ERR_SUCCESS : yt::ERR_GENERAL;
}

void Serve(yt::YaltorKernel* k) {
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string cmd;
    in >> cmd;
    if (cmd.empty()) continue;
    if (cmd == "quit") break;
    int32_t a = 0, b = 0, c = 0;
    std::string s;
    if (cmd == "uuid") {
      Reply(yt::ERR_SUCCESS, k->GetDeviceUuid());
    } else if (cmd == "ports") {
      Reply(yt::ERR_SUCCESS, std::to_string(k->GetDiscoverPort()) + " " +
                                 std::to_string(k->GetRoutePort()) + " " +
                                 std::to_string(k->GetDataPort()));
    } else if (cmd == "name" && (in >> s)) {
      Reply(k->SetDeviceName(s.c_str()));
    } else if (cmd == "create-sync" && (in >> s)) {
      yt::SyncInfo info;
      yt::err_t ret = k->CreateSync(s.c_str(), &info);
      Reply(ret, std::to_string(info.sync_id) + " " + info.uuid);
    } else if (cmd == "create-tree" && (in >> a >> s)) {
      yt::TreeInfo info;
      yt::err_t ret = k->CreateTree(a, s.c_str(), &info);
      Reply(ret, std::to_string(info.tree_id) + " " + info.uuid);
    } else if (cmd == "destroy-tree" && (in >> a)) {
      Reply(k->DestroyTree(a));
    } else if (cmd == "destroy-sync" && (in >> a)) {
      Reply(k->DestroySync(a));
    } else if (cmd == "add-favorite" && (in >> a >> s)) {
      Reply(k->AddFavorite(a, s.c_str()));
    } else if (cmd == "del-favorite" && (in >> a >> s)) {
      Reply(k->DelFavorite(a, s.c_str()));
    } else if (cmd == "syncs") {
      std::vector<yt::SyncInfo> syncs;
      yt::err_t ret = k->QuerySyncInfo(&syncs);
      std::ostringstream out;
      for (const yt::SyncInfo& i : syncs) {
        out << i.sync_id << ":" << i.uuid << ":" << i.name << ":" << i.trees.size() << " ";
      }
      Reply(ret, out.str());
    } else if (cmd == "last-sync" && (in >> a)) {
      // When the sync last completed here, as the desktop's row reads it.
      yt::SyncInfo info;
      yt::err_t ret = k->QuerySyncInfo(a, &info);
      Reply(ret, std::to_string(info.last_sync));
    } else if (cmd == "sync-once" && (in >> a)) {
      Reply(k->SyncOnce(a));
    } else if (cmd == "tree-status" && (in >> a)) {
      yt::TreeStatus st;
      yt::err_t ret = k->QueryTreeStatus(a, &st);
      std::string text = std::to_string(st.num_file_to_index) + " " +
                         std::to_string(st.num_file_to_download) + " " +
                         std::to_string(st.num_file_to_upload) + " " +
                         std::to_string(st.num_file_unsynced);
      if (st.scanning) text += " scanning";
      if (st.reading) text += " reading:" + std::to_string(st.num_row_read);
      if (st.comparing) text += " comparing";
      if (st.local_changes) text += " changes";
      if (st.num_file_to_receive > 0) text += " receive:" + std::to_string(st.num_file_to_receive);
      if (st.blocked != yt::TREE_NOT_BLOCKED) {
        text += std::string(" blocked:") + BlockedWord(st.blocked);
        if (!st.blocked_device_uuid.empty()) text += ":" + st.blocked_device_uuid;
      }
      if (!st.done && text == "0 0 0 0") text += " not-compared";
      if (st.num_folder_unreadable > 0) {
        text += " unreadable:" + std::to_string(st.num_folder_unreadable);
      }
      if (st.num_folder_unwatched > 0) {
        text += " unwatched:" + std::to_string(st.num_folder_unwatched);
      }
      if (st.num_case_twins > 0) text += " case-twins:" + std::to_string(st.num_case_twins);
      Reply(ret, text);
    } else if (cmd == "add-device" && (in >> s >> a)) {
      Reply(AddDevice(s, a));
    } else if (cmd == "discover" && (in >> a)) {
      int32_t id = -1;
      yt::err_t ret = k->StartupDiscoverDevice(a, &id);
      Reply(ret, std::to_string(id));
    } else if (cmd == "discovered" && (in >> a)) {
      yt::DiscoverDeviceResult result;
      yt::err_t ret = k->GetDiscoveredDevice(a, &result);
      Reply(ret, std::string(result.finished ? "finished " : "running ") +
                     DevicesText(result.devices));
    } else if (cmd == "share" && (in >> a >> b >> c)) {
      Reply(k->ShareSync(a, b, c));
    } else if (cmd == "share-perm" && (in >> a >> b >> c)) {
      Reply(k->SetShareSyncPerm(a, b, c));
    } else if (cmd == "list-sync" && (in >> a >> s)) {
      std::vector<yt::FileInfo> files;
      yt::err_t ret = k->ListSync(a, s, &files);
      std::ostringstream out;
      for (const yt::FileInfo& f : files) out << f.name << ":" << f.type << ":" << f.length << " ";
      Reply(ret, out.str());
    } else if (cmd == "backups") {
      std::vector<yt::BackupInfo> backups;
      yt::err_t ret = k->QueryBackupInfo(&backups);
      std::ostringstream out;
      for (const yt::BackupInfo& i : backups) {
        out << i.backup_id << ":" << i.name << ":" << i.target_trees.size() << " ";
      }
      Reply(ret, out.str());
    } else if (cmd == "create-backup" && (in >> s)) {
      std::string root;
      in >> root;
      yt::BackupInfo info;
      yt::err_t ret = k->CreateBackup(s.c_str(), root.c_str(), &info);
      Reply(ret, std::to_string(info.backup_id));
    } else if (cmd == "add-backup-target" && (in >> a >> b)) {
      std::string root;
      in >> root;
      yt::TreeInfo info;
      yt::err_t ret =
          k->AddBackupTargetDevice(a, b, &info, root.empty() ? nullptr : root.c_str());
      Reply(ret, std::to_string(info.tree_id) + " " + info.root);
    } else if (cmd == "backup-targets" && (in >> a)) {
      std::vector<yt::DeviceInfo> devices;
      yt::err_t ret = k->ListBackupTargetDevice(a, &devices);
      Reply(ret, DevicesText(devices));
    } else if (cmd == "devices") {
      Reply(yt::ERR_SUCCESS, RowsText(yt::DeviceUri(), {"id", "uuid", "name", "is_mine", "status"},
                                      yt::Selection()));
    } else if (cmd == "waiting") {
      std::vector<yt::WaitingDeviceInfo> waiting;
      yt::err_t ret = k->QueryWaitingDevices(&waiting);
      std::ostringstream out;
      for (const yt::WaitingDeviceInfo& w : waiting) {
        out << w.uuid << ":" << w.name << ":" << w.address << ":" << w.kind << ":"
            << w.replaces_uuid << ":" << w.key_fingerprint << " ";
      }
      Reply(ret, out.str());
    } else if (cmd == "awaiting") {
      std::vector<yt::DeviceInfo> awaiting;
      yt::err_t ret = k->QueryDevicesAwaitingYes(&awaiting);
      std::ostringstream out;
      for (const yt::DeviceInfo& d : awaiting) out << d.id << ":" << d.name << " ";
      Reply(ret, out.str());
    } else if (cmd == "accept-device" && (in >> s)) {
      std::string at;
      std::string fingerprint;
      in >> at;
      if (at == "-") at.clear();
      if (in >> fingerprint) {
        if (fingerprint == "-") fingerprint.clear();
      } else {
        std::vector<yt::WaitingDeviceInfo> waiting;
        k->QueryWaitingDevices(&waiting);
        for (const yt::WaitingDeviceInfo& w : waiting) {
          if (w.uuid == s && (at.empty() || w.address == at)) {
            fingerprint = w.key_fingerprint;
            break;
          }
        }
      }
      Reply(k->AcceptWaitingDevice(s, at, fingerprint));
    } else if (cmd == "refuse-device" && (in >> s)) {
      std::string at;
      in >> at;
      Reply(k->RefuseWaitingDevice(s, at));
    } else if (cmd == "forget-device" && (in >> s)) {
      Reply(k->ForgetDevice(s));
    } else if (cmd == "replace-device" && (in >> s)) {
      std::string by;
      in >> by;
      Reply(k->ReplaceDevice(s, by));
    } else if (cmd == "invitations") {
      std::vector<yt::InvitationInfo> invitations;
      yt::err_t ret = k->QueryInvitations(&invitations);
      std::ostringstream out;
      for (const yt::InvitationInfo& i : invitations) {
        out << i.sync_id << ":" << i.uuid << ":" << i.name << ":" << i.creator.name << ":"
            << i.address << " ";
      }
      Reply(ret, out.str());
    } else if (cmd == "refuse-invitation" && (in >> s)) {
      Reply(k->RefuseInvitations(s == "all" ? -1 : atoi(s.c_str())));
    } else if (cmd == "confirm-devices" && (in >> s) && (s == "on" || s == "off")) {
      Reply(k->SetConfirmNewDevices(s == "on"));
    } else if (cmd == "sync-rows") {
      Reply(yt::ERR_SUCCESS, RowsText(yt::SyncUri(), {"id", "uuid", "type", "status", "device_id"},
                                      yt::Selection()));
    } else if (cmd == "shares") {
      Reply(yt::ERR_SUCCESS,
            RowsText(yt::ShareSyncUri(), {"device_id", "sync_id", "sync_perm"}, yt::Selection()));
    } else if (cmd == "addresses") {
      Reply(yt::ERR_SUCCESS,
            RowsText(yt::DeviceIPUri(), {"device_id", "ip"}, yt::Selection()));
    } else if (cmd == "trees" && (in >> a)) {
      yt::Selection where("sync_id = ?");
      where.BindInt(a);
      Reply(yt::ERR_SUCCESS,
            RowsText(yt::TreeUri(), {"id", "uuid", "device_id", "status", "root"}, where));
    } else if (cmd == "files" && (in >> s)) {
      yt::Selection where("status = 1");
      Reply(yt::ERR_SUCCESS,
            RowsText(yt::TreeFileUri(s), {"path", "type", "length", "sha1"}, where));
    } else if (cmd == "file-count" && (in >> s)) {
      yt::Selection where("status = 1");
      const int32_t n =
          yt::GetContentResolver()->QueryIntBySelection(yt::TreeFileUri(s), "count(*)", -1, &where);
      Reply(n >= 0 ? yt::ERR_SUCCESS : yt::ERR_GENERAL, std::to_string(n));
    } else if (cmd == "sync-mode" && (in >> a >> b >> c)) {
      Reply(k->SetSyncMode(a, b, c, 0));
    } else if (cmd == "enable" && (in >> a)) {
      Reply(k->EnableSync(a));
    } else if (cmd == "disable" && (in >> a)) {
      Reply(k->DisableSync(a));
    } else if (cmd == "download" && (in >> a >> s)) {
      std::string target;
      in >> target;
      int32_t task = -1;
      yt::err_t ret = k->StartupDownload(a, s, &target, &task);
      Reply(ret, std::to_string(task) + " " + target);
    } else if (cmd == "upload" && (in >> a >> s)) {
      std::string source;
      in >> source;
      int32_t task = -1;
      yt::err_t ret = k->StartupUpload(a, s, source, &task);
      Reply(ret, std::to_string(task));
    } else if (cmd == "download-status" && (in >> a)) {
      yt::UpDownloadStatus st;
      yt::err_t ret = k->QueryDownloadStatus(a, &st);
      Reply(ret, StatusText(st));
    } else if (cmd == "upload-status" && (in >> a)) {
      yt::UpDownloadStatus st;
      yt::err_t ret = k->QueryUploadStatus(a, &st);
      Reply(ret, StatusText(st));
    } else if (cmd == "download-stop" && (in >> a)) {
      Reply(k->ShutdownDownload(a));
    } else if (cmd == "upload-stop" && (in >> a)) {
      Reply(k->ShutdownUpload(a));
    } else if (cmd == "file-size-limit" && (in >> s)) {
      Reply(SetFileSizeLimit(atoll(s.c_str())));
    } else if (cmd == "room-check") {
      k->SyncTreesThatHaveRoomAgain();
      Reply(yt::ERR_SUCCESS);
    } else if (cmd == "refuse-finds" && (in >> s >> a) && a >= 0) {
      Reply(yt::RefuseFindsFrom(s, a) ? yt::ERR_SUCCESS : yt::ERR_GENERAL);
    } else if (cmd == "background") {
      Reply(k->SetBackground());
    } else if (cmd == "foreground") {
      Reply(k->SetForeground());
    } else {
      Reply(yt::ERR_INVALID_MESSAGE, "unknown command");
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  // A write past the file-size limit fails with EFBIG instead of ending the
  // process.
  signal(SIGXFSZ, SIG_IGN);
  umask(077);
  Options o;
  if (!ParseArgs(argc, argv, &o)) {
    fprintf(stderr,
            "usage: %s --home DIR --passphrase TEXT [--backup-root DIR] [--discover-port N] "
            "[--route-port N] [--data-port N] [--broadcast-port N] [--broadcast-group ADDR] "
            "[--source-address ADDR] [--confirm-new-devices on|off] "
            "[--files-per-transfer N] [--clock-offset SECONDS]\n",
            argv[0]);
    return 2;
  }
  if (!yt::OsSetSourceAddress(o.source_address)) {
    fprintf(stderr, "%s: --source-address needs an IPv4 address\n", argv[0]);
    return 2;
  }
  // Tests make a pull of a few thousand files come in many GETs.
  if (o.files_per_transfer > 0) {
    yt::SyncFileTask::files_per_transfer = static_cast<size_t>(o.files_per_transfer);
  }
  yt::OsSetWallClockOffset(o.clock_offset);
  StderrLogger logger;
  yt::SetLogger(&logger);
  yt::DiscoverServer::Options discover;
  discover.broadcast_group = o.broadcast_group;
  discover.broadcast_port = o.broadcast_port;
  // Peers on 127.0.0.0/8 count only while the search stays there.
  discover.allow_loopback_peers = o.broadcast_group.compare(0, 4, "127.") == 0;
  yt::GetDiscoverServer()->SetOptions(discover);

  yt::YaltorKernel* k = yt::YaltorKernel::GetInstance();
  yt::err_t ret = k->Startup(o.home.c_str(), o.discover_port, nullptr, nullptr);
  if (ret == yt::ERR_READ_CONFIG) {
    std::string backup = o.backup_root.empty() ? o.home + "/Backup" : o.backup_root;
    mkdir(o.home.c_str(), 0700);
    mkdir(backup.c_str(), 0700);
    ret = k->Initialize(o.home.c_str(), o.passphrase.c_str(), "", backup.c_str());
    // The store is open after Initialize: the ports asked for are saved
    // before the kernel reads them.
    if (ret == yt::ERR_SUCCESS && o.route_port > 0) ret = yt::SaveRoutePort(o.route_port);
    if (ret == yt::ERR_SUCCESS && o.data_port > 0) ret = yt::SaveDataPort(o.data_port);
    if (ret == yt::ERR_SUCCESS) {
      ret = k->Startup(o.home.c_str(), o.discover_port, nullptr, nullptr);
    }
  }
  if (ret != yt::ERR_SUCCESS) {
    std::cout << "err " << ret << " " << yt::ErrorString(ret) << std::endl;
    return 1;
  }
  // Set only when it changes: a start with a full data folder writes
  // nothing it need not.
  if (!o.confirm_new_devices.empty() &&
      k->GetConfirmNewDevices() != (o.confirm_new_devices == "on")) {
    ret = k->SetConfirmNewDevices(o.confirm_new_devices == "on");
    if (ret != yt::ERR_SUCCESS) {
      std::cout << "err " << ret << " " << yt::ErrorString(ret) << std::endl;
      return 1;
    }
  }
  std::cout << "ready " << k->GetDeviceUuid() << " " << k->GetDiscoverPort() << " "
            << k->GetRoutePort() << " " << k->GetDataPort() << std::endl;
  Serve(k);
  k->Shutdown();
  yt::SetLogger(nullptr);
  return 0;
}
