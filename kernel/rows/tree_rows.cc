/*
 * Reads tree rows into TreeRow structs and writes the inserts, updates and removals that keep
 * those rows in step with messages from peers. Removal is a status change: the row stays in the
 * table with TREE_REMOVED. The Append functions only queue operations on a batch; work that must
 * accompany a row change hangs on the operation as a condition, evaluated when the batch runs. A
 * tree becoming normal needs its provider opened and registered first, while a local tree leaving
 * that state has its removal hook put off until batches are over.
 */
#include "kernel/rows/tree_rows.h"

#include <cstdarg>
#include <memory>
#include <vector>

#include "kernel/database/content_provider.h"
#include "kernel/database/content_resolver.h"
#include "kernel/database/tree_provider.h"
#include "kernel/rows/row_hooks.h"
#include "kernel/runtime/config.h"
#include "kernel/runtime/log.h"
#include "kernel/runtime/string_util.h"
#include "kernel/runtime/text_check.h"

namespace yt {

namespace {

// FromCursor reads these columns by position, so a change in their order or number must be made
// there and in the count GetOne passes as well.
const char* const kTreeRowColumns[8] = {"id",     "uuid",        "root",      "device_id",
                                        "sync_id", "status",     "backup_type", "is_enabled"};

void FromCursor(ICursor2* c, TreeRow* t) {
  t->id = c->GetInt(0);
  const char* s = c->GetString(1);
  t->uuid = s != nullptr ? s : "";
  s = c->GetString(2);
  t->root = s != nullptr ? s : "";
  // A tree known only by its uuid has no holder yet: it is nobody's, and
  // certainly not this device's.
  t->device_id = c->GetString(3) != nullptr ? c->GetInt(3) : -1;
  t->sync_id = c->GetInt(4);
  t->status = c->GetInt(5);
  t->backup_type = c->GetInt(6);
  t->is_enabled = c->GetInt(7) != 0;
  // Device 0 means this device, so resetting the holder here keeps IsLocal() false for such a row
  // whatever the table holds.
  if (t->status == TREE_UUID_ONLY) {
    t->device_id = -1;
    t->root.clear();
  }
}

// Returns false and leaves out untouched when no row matches; only the first row by id is read.
bool GetOne(const Selection& sel, TreeRow* out) {
  std::unique_ptr<ICursor2> c =
      GetContentResolver()->QueryBySelection(TreeUri(), kTreeRowColumns, 8, &sel, "id");
  if (!c->MoveToNext()) return false;
  FromCursor(c.get(), out);
  return true;
}

// The normal local trees a removal clause is about to take: each loses its
// watch and sync list first. Inside a batch they are read there (before the
// removal) and stopped once the batch is over: stopping a watch waits for the
// watcher's thread, which may be waiting for the database the batch holds.
void StopLocalTrees(const std::string& normal_clause) {
  // The parentheses keep an OR inside the clause from escaping the device test, which limits the
  // rows to this device's trees.
  Selection sel("( %s ) AND %s = %d", normal_clause.c_str(), "device_id", 0);
  const char* cols[] = {"id", "root"};
  std::unique_ptr<ICursor2> c = GetContentResolver()->QueryBySelection(TreeUri(), cols, 2, &sel, "id");
  std::vector<std::pair<int32_t, std::string>> trees;
  while (c->MoveToNext()) {
    const char* root = c->GetString(1);
    trees.emplace_back(c->GetInt(0), root != nullptr ? root : "");
  }
  // The cursor is closed before the hooks are handed over, so this query is finished by the time
  // they run.
  c.reset();
  if (trees.empty()) return;
  // The list is captured by value because the callback may run after this function has returned.
  ContentProvider::AfterBatches([trees] {
    for (const auto& t : trees) GetRowHooks()->OnLocalTreeRemoved(t.first, t.second);
  });
}

// Evaluated as part of the batch, so it finds the trees that match then, not when the operation
// was queued. It returns true even when none match, as the update itself is to go ahead.
class LocalTreesRemovedCondition : public OperationCondition {
 public:
  explicit LocalTreesRemovedCondition(const std::string& clause) : clause_(clause) {}
  bool Evaluate(ContentOperation*) override {
    StopLocalTrees(clause_);
    return true;
  }

 private:
  std::string clause_;
};

// The counterpart for one tree already known: it needs no query and reports the id and root stored
// before the update.
class SingleLocalTreeRemovedCondition : public OperationCondition {
 public:
  SingleLocalTreeRemovedCondition(int32_t id, const std::string& root) : id_(id), root_(root) {}
  bool Evaluate(ContentOperation*) override {
    // Local copies let the callback hold its own values instead of a pointer to this condition,
    // which need not outlive the batch.
    int32_t id = id_;
    std::string root = root_;
    ContentProvider::AfterBatches([id, root] { GetRowHooks()->OnLocalTreeRemoved(id, root); });
    return true;
  }

 private:
  int32_t id_;
  std::string root_;
};

std::string NormalClause(const char* where_format, va_list ap) __attribute__((format(printf, 1, 0)));
// Narrows the caller's condition to normal trees: "sync_id = %d" with 5 becomes "( sync_id = 5 )
// AND status = 1". It consumes ap, so the caller may only end the list afterwards.
std::string NormalClause(const char* where_format, va_list ap) {
  std::string where;
  StringFormatV(&where, where_format, ap);
  std::string clause;
  StringFormat(&clause, "( %s ) AND %s = %d", where.c_str(), "status", TREE_NORMAL);
  return clause;
}

}  // namespace

bool GetTreeRowByUuid(const std::string& uuid, TreeRow* out) {
  Selection sel("%s = ?", "uuid");
  sel.BindString(uuid);
  return GetOne(sel, out);
}

bool GetTreeRowById(int32_t id, TreeRow* out) {
  Selection sel("%s = %d", "id", id);
  return GetOne(sel, out);
}

// A stored TREE_UUID_ONLY row always needs the update, since a message implies only status 1 or 2
// and never 3.
bool TreeRowNeedUpdate(const TreeRow& stored, const MsgTree& msg) {
  int32_t status = msg.is_normal() ? TREE_NORMAL : TREE_REMOVED;
  return msg.root() != stored.root || status != stored.status;
}

void AppendTreeInsertFromMsg(OperationList* batch, const MsgTree& msg, int32_t sync_id,
                             int32_t device_id, int32_t backup_type) {
  YT_LOGI("Will Insert Tree(%s)", msg.uuid().c_str());
  InsertOperation* op = batch->NewInsertOperation(TreeUri(), kConflictIgnore);
  ContentValues* v = op->GetContentValues();
  v->PutInt("status", msg.is_normal() ? TREE_NORMAL : TREE_REMOVED);
  v->PutInt("sync_id", sync_id);
  v->PutInt("device_id", device_id);
  v->PutStdString("root", msg.root(), true);
  v->PutInt("backup_type", backup_type);
  v->PutStdString("uuid", msg.uuid(), true);
  v->PutInt64("last_find", -1);
  // A tree reported as removed is still recorded, but without opening a database for it.
  if (msg.is_normal()) op->SetCondition(new AddProviderCondition(msg.uuid()), true);
}

void AppendTreeUpdateFromMsg(OperationList* batch, const TreeRow& stored, const MsgTree& msg,
                             int32_t device_id, int32_t backup_type) {
  UpdateOperation* op = batch->NewUpdateOperation(TreeUri(), "%s = ?", "uuid");
  op->GetSelection()->BindString(msg.uuid());
  YT_LOGI("Will Update Tree(%s)", msg.uuid().c_str());
  ContentValues* v = op->GetContentValues();
  v->PutInt("status", msg.is_normal() ? TREE_NORMAL : TREE_REMOVED);
  // A local tree keeps device 0 whatever device_id the caller passes; otherwise it would stop
  // counting as this device's own.
  if (!stored.IsLocal()) v->PutInt("device_id", device_id);
  v->PutStdString("root", msg.root(), true);
  v->PutInt("backup_type", backup_type);
  // Only a change of status needs a condition. Going from normal to removed stops a local tree,
  // under its stored root since the message may carry another; going from removed or uuid-only to
  // normal opens the provider. With the status unchanged, just the columns are written.
  if (stored.status == TREE_NORMAL && !msg.is_normal() && stored.IsLocal()) {
    op->SetCondition(new SingleLocalTreeRemovedCondition(stored.id, stored.root), true);
  } else if (stored.status != TREE_NORMAL && msg.is_normal()) {
    op->SetCondition(new AddProviderCondition(msg.uuid()), true);
  }
}

int32_t DeleteTreesBy(const char* where_format, ...) {
  va_list ap;
  va_start(ap, where_format);
  std::string clause = NormalClause(where_format, ap);
  va_end(ap);
  // Must come before the update: the clause asks for status 1, so once the rows are marked removed
  // it would no longer find them.
  StopLocalTrees(clause);
  ContentValues v;
  v.PutInt("status", TREE_REMOVED);
  // The finished clause goes through "%s" so that a percent sign in it is not taken as a format
  // directive again.
  Selection sel("%s", clause.c_str());
  return GetContentResolver()->UpdateBySelection(TreeUri(), v, &sel);
}

void AppendDeleteTreesBy(OperationList* batch, const char* where_format, ...) {
  va_list ap;
  va_start(ap, where_format);
  std::string clause = NormalClause(where_format, ap);
  va_end(ap);
  UpdateOperation* op = batch->NewUpdateOperation(TreeUri(), "%s", clause.c_str());
  op->GetContentValues()->PutInt("status", TREE_REMOVED);
  // The condition gets the same clause as the update, so the trees it stops are chosen by the test
  // that selects the rows to mark.
  op->SetCondition(new LocalTreesRemovedCondition(clause), true);
}

bool AddProviderCondition::Evaluate(ContentOperation*) {
  std::string folder = Config::GetDatabaseDir();
  // The uuid is checked before a provider is built from it, and the log line shows a fixed text in
  // place of the rejected value.
  if (!IsValidUuid(uuid_)) {
    YT_LOGE("Insert Tree fail due to OnCreate Provider(%s/%s) fail : %s", folder.c_str(),
            "(invalid uuid)", ErrorString(ERR_INVALID_UUID));
    return false;
  }
  auto provider = std::make_shared<TreeProvider>(uuid_);
  err_t err = provider->OnCreate(folder);
  if (err != ERR_SUCCESS) {
    YT_LOGE("Insert Tree fail due to OnCreate Provider(%s/%s) fail : %s", folder.c_str(),
            uuid_.c_str(), ErrorString(err));
    return false;
  }
  // Registration comes last, so a provider whose OnCreate failed never reaches the resolver.
  if (!GetContentResolver()->AddProvider(provider)) {
    YT_LOGE("Insert Tree fail due to AddTreeProvider(%s) fail", uuid_.c_str());
    return false;
  }
  return true;
}

}  // namespace yt
