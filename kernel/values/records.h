// Plain records the kernel hands to the desktop application. The caller owns
// every record it passes; the kernel only writes into it, field by field, and
// empties every list inside a record before filling it.
#ifndef YT_KERNEL_VALUES_RECORDS_H_
#define YT_KERNEL_VALUES_RECORDS_H_

#include <cstdint>
#include <string>
#include <vector>

namespace yt {

// DeviceInfo::type, the device kind as the desktop shows it.
enum DeviceKind : int32_t {
  DEVICE_KIND_ANDROID = 1,
  DEVICE_KIND_IOS = 2,
  DEVICE_KIND_WINDOWS = 3,
  DEVICE_KIND_LINUX_OR_MAC = 4,
};

// SyncInfo::sync_perm and ShareDeviceInfo::sync_perm as the desktop sees them.
enum DesktopSyncPerm : int32_t {
  DESKTOP_PERM_READ_ONLY = 1,
  DESKTOP_PERM_WRITE_ONLY = 2,
  DESKTOP_PERM_READ_WRITE = 3,
  DESKTOP_PERM_CREATOR_DELETED = 4,  // no longer synchronised
  DESKTOP_PERM_DISCONNECTED = 5,     // no longer synchronised
};

struct DeviceInfo {
  int32_t id = -1;         // Device row id; 0 is this device
  std::string name;
  int32_t type = 0;        // DeviceKind
  bool is_mine = false;    // belongs to this account
  bool is_backup = false;  // backup-target listings only: holds a live target tree
  bool is_online = false;
  bool is_shared = false;  // discovery results only: holds a live share of the sync
  // Sync and backup listings only: one of the account's devices whose key
  // waits for the user's yes or was refused lately; nothing goes to it
  // meanwhile.
  bool is_unconfirmed = false;
  // Sync and backup listings only: one of the account's devices that
  // refused this device lately because its user has not said yes to this
  // device yet.
  bool awaits_its_users_yes = false;
  std::string backup_root;
  int32_t version = 0;     // the device's kernel protocol version
  // Backup-target listings and discovery results only: the address the
  // device answered at (last) (two devices of one name are told apart by
  // it); empty for this device and when none is known.
  std::string address;
};

// A device that presented the account key for the first time and waits for
// the user's yes before it becomes one of the account's devices.
// Why a device waits (WaitingDeviceInfo::kind).
enum WaitingDeviceKind {
  WAITING_DEVICE_NEW = 0,        // not one of the account's devices yet
  WAITING_DEVICE_FIRST_KEY = 1,  // one of them, shows a key for the first time
  WAITING_DEVICE_NEW_KEY = 2,    // one of them, shows a key other than its own
  WAITING_DEVICE_NO_KEY = 3,     // one of them, shows no key where it had one
};

struct WaitingDeviceInfo {
  std::string uuid;
  std::string name;
  int32_t type = 0;     // DeviceKind
  std::string address;  // where it was met; empty when not known
  int32_t kind = WAITING_DEVICE_NEW;
  // A new device: one of the account's devices of the same name known at
  // the same address (a device set up again with a new data folder), whose
  // place it may take; empty when there is none.
  std::string replaces_uuid;
  // The fingerprint of the key it shows ("ABCD-EFGH-IJKL-MNOP"; empty for
  // none): the user's yes names it, and takes exactly that key.
  std::string key_fingerprint;
};

// A shared sync another device invited this one to that no tree of this
// device has taken up: it waits for the user (an hour at most).
struct InvitationInfo {
  int32_t sync_id = -1;
  std::string uuid;
  std::string name;
  int32_t sync_perm = 0;  // DesktopSyncPerm granted
  DeviceInfo creator;     // the inviting device
  std::string address;    // where the invitation came from; empty when not known
};

struct TreeInfo {
  int32_t tree_id = -1;
  std::string uuid;
  std::string root;        // root folder on its device
  DeviceInfo device;       // the device that holds the tree
  bool is_local = false;
  bool is_sync_enabled = false;
};

struct ShareDeviceInfo {
  DeviceInfo device;
  int32_t sync_perm = 0;   // DesktopSyncPerm
};

struct SyncInfo {
  int32_t sync_id = -1;
  std::string uuid;
  std::string name;
  int32_t sync_perm = 0;   // DesktopSyncPerm: this device's permission
  int64_t last_sync = -1;  // seconds since 1970, -1 never
  bool is_share_recipient = false;
  DeviceInfo creator;
  std::vector<TreeInfo> trees;
  std::vector<ShareDeviceInfo> share_devices;
};

struct BackupInfo {
  int32_t backup_id = -1;
  std::string name;
  int64_t last_sync = -1;  // seconds since 1970, -1 never
  TreeInfo src_tree;
  std::vector<TreeInfo> target_trees;
};

// TreeStatus::blocked: why a tree cannot go on now.
enum TreeBlocked : int32_t {
  TREE_NOT_BLOCKED = 0,
  // The tree's folder is missing, cannot be read, or is another folder than
  // the tree's (a disk not mounted): nothing is read or written there.
  TREE_BLOCKED_ROOT_MISSING = 1,
  // The tree's database refused writes (its disk is full): the index lacks
  // changes until the folder is read again, which happens once it takes
  // writes.
  TREE_BLOCKED_INDEX_SHORT = 2,
  // Files are to be received and the folder's disk has no room for them.
  TREE_BLOCKED_DISK_FULL = 3,
  // Files are to be received and the folder does not let this device write.
  TREE_BLOCKED_NOT_WRITABLE = 4,
  // The folder of another device's tree of the sync does not let that
  // device write: what is sent to it waits there.
  TREE_BLOCKED_PEER_NOT_WRITABLE = 5,
  // Another device of the sync waits for this device's user's yes (its
  // key, or it as a new device that may take the place of one of the
  // sync's devices): nothing goes between the two until then.
  TREE_BLOCKED_WAITS_FOR_YOUR_YES = 6,
  // Another device of the sync refused this one: its own user has not said
  // yes to this device yet.
  TREE_BLOCKED_PEER_WAITS_FOR_YES = 7,
};

// Indexing and transfer progress of one tree; for tree id -1 the sums over
// all trees (is_transferring set when any tree's is). What the fields say:
// - scanning: the folder is being read as a whole (the first scan, or a
//   later refresh) and its index may not hold all of it yet;
// - blocked: why the tree cannot go on (one tree only);
// - num_file_unsynced: the changes still to make;
// - local_changes: changes seen in the folder are being read, or wait for
//   the sync that carries them to start;
// - done: the tree is in sync as far as this device knows: no scan, nothing
//   blocks it, no change of the folder is being read, nothing is being
//   indexed or moved, no change is left, and it was compared with a peer's
//   tree at least once since the kernel started.
constexpr int64_t kPeerSyncingMs = 3000;

struct TreeStatus {
  int32_t tree_id = -1;
  int32_t num_file_to_index = 0;
  int32_t num_file_to_download = 0;
  int64_t num_byte_to_download = 0;
  int64_t speed_download = 0;  // bytes per second
  int32_t num_file_to_upload = 0;
  int64_t num_byte_to_upload = 0;
  int64_t speed_upload = 0;    // bytes per second
  bool is_transferring = false;
  // 0, or 22 (OS IO) while the last refresh found the tree's folder missing
  // or unreadable, or 30 (SQLite) while the tree's index is short because
  // its database refused writes (a full disk): the tree is read again once
  // the database takes writes. One tree only.
  int32_t refresh_state = 0;
  // Changes the last comparison with each peer's tree found still to make
  // (pulls, pushes, renames, removals), summed over the tree's pairs and
  // kept until the pair is compared again. A change that cannot be applied
  // is found again by every comparison: the tree is in sync only while this
  // is 0.
  int32_t num_file_unsynced = 0;
  // A refresh of the tree runs: its first scan, or a later read of the
  // whole folder ("sync now", the periodic one, a root that came back).
  bool scanning = false;
  // A sync of the tree reads a peer's rows now, and the rows it read so far.
  bool reading = false;
  int32_t num_row_read = 0;
  // A sync compares the tree with a peer's now.
  bool comparing = false;
  // The folder changed: from the first change the watch sees, while the
  // changes wait to be read and are read, until a sync of the tree that
  // carries them reads or compares, or ends without doing so (one tree
  // only).
  bool local_changes = false;
  // Files the last comparisons found to receive, summed over the tree's
  // pairs (one tree only).
  int32_t num_file_to_receive = 0;
  // Another device read this tree's rows or fetched files from it within
  // kPeerSyncingMs and has not read all rows since: it syncs (one tree only).
  bool peer_syncing = false;
  // TreeBlocked: what stands in the tree's way now (one tree only).
  int32_t blocked = TREE_NOT_BLOCKED;
  // For the two blocks of a user's yes: the other device's uuid and name.
  std::string blocked_device_uuid;
  std::string blocked_device_name;
  // Folders below the root that the last refresh could not read (their
  // rows stay as they were), and folders its watch passes over (changes in
  // them are seen only by a refresh). One tree only.
  int32_t num_folder_unreadable = 0;
  int32_t num_folder_unwatched = 0;
  // Entries of other devices that wait here because their name is one with
  // another's on this file system, which folds case (see CaseTwins). One
  // tree only.
  int32_t num_case_twins = 0;
  // Nothing is left to do: see above (one tree only).
  bool done = false;
};

// Progress of one (local tree, remote tree) pair.
struct TreePairStatus {
  int32_t local_tree_id = -1;
  int32_t remote_tree_id = -1;
  int32_t num_file_to_download = 0;
  int32_t num_file_to_upload = 0;
  int64_t num_byte_to_download = 0;
  int64_t num_byte_to_upload = 0;
  int32_t num_file_consistent = 0;
  int64_t num_byte_consistent = 0;
  int32_t num_file_downloading = 0;
  int32_t num_file_uploading = 0;
  int64_t num_byte_downloading = 0;
  int64_t num_byte_uploading = 0;
  int64_t speed_download = 0;
  int64_t speed_upload = 0;
  std::string download_file;
  std::string upload_file;
  bool is_transferring = false;
};

// TransferFileStatus::status.
enum TransferFileState : int32_t {
  TRANSFER_DOWNLOADING = 0,
  TRANSFER_UPLOADING = 1,
  TRANSFER_WAIT_UPLOAD = 2,
  TRANSFER_WAIT_DOWNLOAD = 3,
};

// One entry of a tree's list of files in transfer.
struct TransferFileStatus {
  std::string local_path;
  std::string remote_path;
  int64_t num_byte_total = 0;
  int64_t num_byte_left = 0;
  int64_t speed = 0;       // bytes per second
  int32_t status = 0;      // TransferFileState
};

// One entry of a remote folder listing.
struct FileInfo {
  std::string name;        // name inside the listed folder, no slash
  int32_t type = 0;        // 0 file, 1 folder
  int64_t length = 0;      // 0 for a folder
  int64_t mtime = 0;       // milliseconds since 1970
  bool is_cached = false;  // the download cache holds this mtime and length
  std::string cache_path;  // cache folder + "/" + sync uuid + path in the sync
};

// One device found by a device search.
struct DiscoveredDevice {
  int32_t id = -1;         // the device's number within the search
  std::string name;
  std::string uuid;
  std::string host;        // the address it was found at
  int32_t route_port = 0;
  int32_t data_port = 0;
  int32_t type = 0;
  bool is_mine = false;
  bool is_ipv6 = false;
  bool is_shared = false;  // already holds a live share of the searched sync
};

// What a device search has found so far.
struct DiscoverDeviceResult {
  bool finished = false;   // the search run has ended
  std::vector<DeviceInfo> devices;  // id, name, type, is_mine, is_shared set
};

// UpDownloadStatus::status.
enum UpDownloadState : int32_t {
  UP_DOWNLOAD_PREPARE = 1,
  UP_DOWNLOAD_IN_PROGRESS = 2,
  UP_DOWNLOAD_DONE = 3,
  UP_DOWNLOAD_FAILED = 4,
};

// State of one download or upload outside a sync.
struct UpDownloadStatus {
  int32_t status = UP_DOWNLOAD_PREPARE;  // UpDownloadState
  int64_t total_bytes = 0;
  int64_t bytes_left = 0;
  int64_t speed = 0;       // bytes per second
  int32_t error = 0;       // err_t of a failed run
};

}  // namespace yt

#endif  // YT_KERNEL_VALUES_RECORDS_H_
