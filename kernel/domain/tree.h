// Trees: one folder taking part in a sync or a backup. Every tree has a row of
// the Tree table and a tree database here; a local tree also has a folder
// watch, a sync list and a file observer that asks for syncs whenever its
// rows change. Trees of other devices are learnt from their descriptions.
#ifndef YT_KERNEL_DOMAIN_TREE_H_
#define YT_KERNEL_DOMAIN_TREE_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kernel/database/content_operation.h"
#include "kernel/database/content_provider.h"
#include "kernel/values/records.h"
#include "kernel/proto/kernel.pb.h"
#include "kernel/runtime/error.h"

namespace yt {

class ICursor2;

class Tree {
 public:
  virtual ~Tree() {}
  // 0 sync tree, 1 backup source, 2 backup target.
  virtual int32_t backup_type() const = 0;
  // Fills the record; ERR_NONEXISTENT_DEVICE (record partly filled) when
  // the tree's device cannot be used.
  virtual err_t ToTreeInfo(TreeInfo* info) const = 0;
  virtual err_t InitSyncList() = 0;

  // Lookups; the caller owns what they return. Uuids are bound values.
  static std::unique_ptr<Tree> GetByUuid(const std::string& uuid);        // any status
  static std::unique_ptr<Tree> GetNormalByUuid(const std::string& uuid);
  static std::unique_ptr<Tree> GetById(int32_t id);                       // status 1
  // The first row matching a clause of system literals only.
  static std::unique_ptr<Tree> GetBy(const char* where_format, ...)
      __attribute__((format(printf, 1, 2)));
  static void ListBySyncId(int32_t sync_id, std::vector<std::unique_ptr<Tree>>* list);
  static void ListBy(std::vector<std::unique_ptr<Tree>>* list, const char* where_format, ...)
      __attribute__((format(printf, 2, 3)));
  static int32_t GetSyncIdById(int32_t id);
  static bool GetLocalBackupTypeById(int32_t id, int32_t* backup_type);
  static bool ExistsById(int32_t id);
  static bool ExistsLocalById(int32_t id);
  // A normal local tree has exactly this root.
  static bool LocalRootExists(const std::string& root);
  // A normal local tree of the sync lies inside root, or root inside it
  // (byte-wise, case-sensitive prefixes at a '/').
  static bool IsNestedTree(const std::string& root, int32_t sync_id);

  // The object for a row of the nine tree columns.
  static std::unique_ptr<Tree> NewFromRow(ICursor2* cursor);
  // The nine columns NewFromRow reads, in order.
  static const char* const kColumns[9];

  bool IsLocal() const { return device_id == 0; }
  void RemoveRootTailSlash();

  // Creates this object as a new local tree of the sync with its database,
  // row and modules.
  err_t Create(int32_t sync_id, const std::string& root);
  err_t CreateWithRoot(int32_t sync_id, const std::string& root) { return Create(sync_id, root); }
  // Moves the tree to another root folder (the row only).
  err_t SetRoot(const std::string& new_root);
  // Sync list, watch and file observer of this local tree.
  err_t InitTreeModules();

  // Removals: the row keeps status 2; local trees lose watch and sync list.
  static err_t DeleteById(int32_t id);
  static int32_t DeleteBy(const char* where_format, ...) __attribute__((format(printf, 1, 2)));
  static void AppendDeleteBy(OperationList* batch, const char* where_format, ...)
      __attribute__((format(printf, 2, 3)));

  // Trees reported by a peer's description.
  bool NeedUpdate(const MsgTree& msg) const;
  void UpdateFromMsgTree(OperationList* batch, const MsgTree& msg, int32_t device_id,
                         int32_t backup_type) const;
  static void InsertFromMsgTree(OperationList* batch, const MsgTree& msg, int32_t sync_id,
                                int32_t device_id, int32_t backup_type);

  int32_t id = -1;
  std::string uuid;
  std::string root;
  int32_t sync_id = -1;
  int32_t device_id = -1;
  int32_t status = 1;
  int64_t last_find = -1;
  bool is_enabled = true;

 protected:
  // Fills the shared part of the record from the device (null: none).
  err_t FillTreeInfo(TreeInfo* info, bool any_device_status) const;
};

class SyncTree : public Tree {
 public:
  int32_t backup_type() const override { return 0; }
  err_t ToTreeInfo(TreeInfo* info) const override;
  err_t InitSyncList() override;
};

class BackupTree : public Tree {
 public:
  err_t ToTreeInfo(TreeInfo* info) const override;
  err_t InitSyncList() override;
};

class BackupSrcTree : public BackupTree {
 public:
  int32_t backup_type() const override { return 1; }
};

class BackupDstTree : public BackupTree {
 public:
  int32_t backup_type() const override { return 2; }
  // The target tree of a backup received from the source device: in root,
  // or with an empty root in a folder chosen under this device's backup
  // root.
  err_t Create(int32_t source_device_id, int32_t backup_id, const std::string& root);
};

// One per local tree, on its File table: a change asks for syncs of the tree
// with every other normal tree of its sync.
class TreeFileObserver : public ContentObserver {
 public:
  TreeFileObserver(int32_t tree_id, int32_t sync_id) : tree_id_(tree_id), sync_id_(sync_id) {}
  void OnHandleChange(void* argument) override;

 private:
  int32_t tree_id_;
  int32_t sync_id_;
};

// A local tree stops: its watch, sync list and file observer go. Failures
// are logged as warnings. The row operations reach this through their
// hooks (IRowHooks::OnLocalTreeRemoved) when they remove local trees.
void StopLocalTreeModules(int32_t tree_id, const std::string& root);
// Unregisters and drops every file observer (at shutdown).
void ClearTreeFileObservers();

// Sync lists, watches and file observers of every normal local tree, in
// sync order; stops at the first tree that fails.
err_t InitAllTreesModules();

// 4.116 helpers.
// The folder for a new backup target of the backup from the source device,
// created with its parents.
err_t GenBackupDstRoot(int32_t source_device_id, int32_t backup_id, std::string* root);
err_t UpdateDeviceBackupRootInDatabase(int32_t device_id, const std::string& folder);
// A normal local tree has this root.
bool IsLocalTreeRoot(const std::string& root);
// A target root a peer asked for: absolute, normalised, no NUL, not "/",
// and neither equal to, inside nor around the root of a normal local tree.
bool IsAcceptableBackupDstRoot(const std::string& root);
// True when path (absolute, no "." or ".." component, no NUL) lies strictly
// beneath this device's backup root, compared byte by byte at '/'
// boundaries; *relative gets the rest ("/a/b"). False without a backup root.
bool PathBeneathBackupRoot(const std::string& path, std::string* relative);
// Creates the folder at relative beneath the backup root (the backup root
// itself as given, then every folder below it without following a link).
// 0, or -1 with errno set.
int CreateFolderBeneathBackupRoot(const std::string& relative);

}  // namespace yt

#endif  // YT_KERNEL_DOMAIN_TREE_H_
