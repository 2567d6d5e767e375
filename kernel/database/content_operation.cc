/*
 * Builds the operations of a batch and manages who deletes what. An OperationList owns its
 * operations, and an operation deletes its condition and post-process only if they were handed
 * over as owned. The New functions format the where clause, append the operation and return a
 * pointer for the caller to fill in before the batch is applied.
 */
#include "kernel/database/content_operation.h"

namespace yt {

ContentOperation::~ContentOperation() {
  if (owns_condition_) delete condition_;
  if (owns_post_process_) delete post_process_;
}

void ContentOperation::SetCondition(OperationCondition* condition, bool owned) {
  // Setting the same pointer again only changes the ownership flag: after (c, true), a call with
  // (c, false) gives c back to the caller undeleted.
  if (owns_condition_ && condition_ != condition) delete condition_;
  condition_ = condition;
  owns_condition_ = owned;
}

void ContentOperation::SetPostProcess(OperationPostProcess* post_process, bool owned) {
  if (owns_post_process_ && post_process_ != post_process) delete post_process_;
  post_process_ = post_process;
  owns_post_process_ = owned;
}

UpdateOperation::UpdateOperation(const Uri& uri, const char* where_format, ...)
    : ContentOperation(uri, kUpdate) {
  va_list ap;
  va_start(ap, where_format);
  selection_.SetWhereV(where_format, ap);
  va_end(ap);
}

// Takes a started va_list because a variadic function can't pass its own "..." on;
// NewUpdateOperation relies on this.
UpdateOperation::UpdateOperation(const Uri& uri, const char* where_format, va_list ap)
    : ContentOperation(uri, kUpdate) {
  selection_.SetWhereV(where_format, ap);
}

DeleteOperation::DeleteOperation(const Uri& uri, const char* where_format, ...)
    : ContentOperation(uri, kDelete) {
  va_list ap;
  va_start(ap, where_format);
  selection_.SetWhereV(where_format, ap);
  va_end(ap);
}

DeleteOperation::DeleteOperation(const Uri& uri, const char* where_format, va_list ap)
    : ContentOperation(uri, kDelete) {
  selection_.SetWhereV(where_format, ap);
}

void OperationList::Append(ContentOperation* operation) {
  if (operation != nullptr) operations_.emplace_back(operation);
}

InsertOperation* OperationList::NewInsertOperation(const Uri& uri, int32_t conflict) {
  InsertOperation* op = new InsertOperation(uri, conflict);
  Append(op);
  // The list keeps ownership: the pointer is valid until Clear or the list's destruction, and the
  // caller must not delete it.
  return op;
}

UpdateOperation* OperationList::NewUpdateOperation(const Uri& uri, const char* where_format,
                                                   ...) {
  va_list ap;
  va_start(ap, where_format);
  UpdateOperation* op = new UpdateOperation(uri, where_format, ap);
  va_end(ap);
  Append(op);
  return op;
}

DeleteOperation* OperationList::NewDeleteOperation(const Uri& uri, const char* where_format,
                                                   ...) {
  va_list ap;
  va_start(ap, where_format);
  DeleteOperation* op = new DeleteOperation(uri, where_format, ap);
  va_end(ap);
  Append(op);
  return op;
}

ContentOperation* OperationList::GetOperation(int32_t index) const {
  // With three operations, 0 to 2 are valid, while -1 and 3 give null.
  if (index < 0 || index >= GetCount()) return nullptr;
  return operations_[index].get();
}

}  // namespace yt
