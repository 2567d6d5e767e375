// The Tree-row steps that storing a peer's description needs: reading a row
// by uuid, inserting and updating rows from a tree message, and marking trees
// removed. The tree objects of the kernel facade build on the same rows.
#ifndef YT_KERNEL_ROWS_TREE_ROWS_H_
#define YT_KERNEL_ROWS_TREE_ROWS_H_

#include <cstdint>
#include <string>

#include "kernel/database/content_operation.h"
#include "kernel/proto/kernel.pb.h"

namespace yt {

// Tree.status and Tree.backup_type values.
enum TreeRowStatus : int32_t { TREE_NORMAL = 1, TREE_REMOVED = 2, TREE_UUID_ONLY = 3 };
enum TreeRowBackupType : int32_t { TREE_OF_SYNC = 0, TREE_BACKUP_SRC = 1, TREE_BACKUP_DST = 2 };

struct TreeRow {
  int32_t id = -1;
  std::string uuid;
  std::string root;
  int32_t device_id = -1;  // 0: a tree of this device; -1: holder unknown
  int32_t sync_id = -1;
  int32_t status = 0;
  int32_t backup_type = 0;
  bool is_enabled = true;

  bool IsLocal() const { return device_id == 0; }
  bool IsNormal() const { return status == TREE_NORMAL; }
};

// The row with that uuid, whatever its status (the uuid is a bound value).
bool GetTreeRowByUuid(const std::string& uuid, TreeRow* out);
bool GetTreeRowById(int32_t id, TreeRow* out);

// The message's root differs, or the status it implies (1 normal, else 2).
bool TreeRowNeedUpdate(const TreeRow& stored, const MsgTree& msg);
// Appends the insert (conflict "ignore") of a tree a peer reported. A normal
// tree gets its database opened when the batch runs (the insert is skipped
// when that fails).
void AppendTreeInsertFromMsg(OperationList* batch, const MsgTree& msg, int32_t sync_id,
                             int32_t device_id, int32_t backup_type);
// Appends the update of the stored tree from a peer's message.
void AppendTreeUpdateFromMsg(OperationList* batch, const TreeRow& stored, const MsgTree& msg,
                             int32_t device_id, int32_t backup_type);

// Marks the normal trees matching the clause (system literals only) removed
// in one statement; local ones first lose their watch and sync list. Rows
// changed.
int32_t DeleteTreesBy(const char* where_format, ...) __attribute__((format(printf, 1, 2)));
// The same as one operation of a batch.
void AppendDeleteTreesBy(OperationList* batch, const char* where_format, ...)
    __attribute__((format(printf, 2, 3)));

// Opens (or creates) the tree database of a uuid and registers it; skips
// the operation when that fails.
class AddProviderCondition : public OperationCondition {
 public:
  explicit AddProviderCondition(const std::string& uuid) : uuid_(uuid) {}
  bool Evaluate(ContentOperation* operation) override;

 private:
  std::string uuid_;
};

}  // namespace yt

#endif  // YT_KERNEL_ROWS_TREE_ROWS_H_
