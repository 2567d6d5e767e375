// Batched operations: inserts, updates and deletes applied by one provider in
// one transaction, each with an optional condition (decides just before the
// statement, and may change the values) and post-process (runs right after).
#ifndef YT_KERNEL_DATABASE_CONTENT_OPERATION_H_
#define YT_KERNEL_DATABASE_CONTENT_OPERATION_H_

#include <cstdarg>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "kernel/database/content_values.h"

namespace yt {

class ContentOperation;

class OperationCondition {
 public:
  virtual ~OperationCondition() {}
  // True to apply the operation, false to skip it (no statement, no count,
  // no post-process). Runs inside the batch's transaction.
  virtual bool Evaluate(ContentOperation* operation) = 0;
};

class OperationPostProcess {
 public:
  virtual ~OperationPostProcess() {}
  // Runs right after the operation's statement, whatever its result.
  virtual void Run() = 0;
};

class ContentOperation {
 public:
  enum Type : int32_t { kInsert = 0, kUpdate = 1, kDelete = 2 };

  virtual ~ContentOperation();
  ContentOperation(const ContentOperation&) = delete;
  ContentOperation& operator=(const ContentOperation&) = delete;

  virtual ContentValues* GetContentValues() { return nullptr; }
  virtual Selection* GetSelection() { return nullptr; }
  Type GetType() const { return type_; }
  const Uri& GetUri() const { return uri_; }

  // An owned condition or post-process is deleted with the operation.
  void SetCondition(OperationCondition* condition, bool owned);
  void SetPostProcess(OperationPostProcess* post_process, bool owned);
  OperationCondition* GetCondition() const { return condition_; }
  OperationPostProcess* GetPostProcess() const { return post_process_; }
  // Set by ApplyBatch when the statement wrote a row (inserted, or updated
  // at least one); valid once the batch returned a count, that is once it
  // was committed.
  bool written() const { return written_; }
  void set_written(bool written) { written_ = written; }

 protected:
  ContentOperation(const Uri& uri, Type type) : uri_(uri), type_(type) {}

 private:
  Uri uri_;
  Type type_;
  OperationCondition* condition_ = nullptr;
  bool owns_condition_ = false;
  OperationPostProcess* post_process_ = nullptr;
  bool owns_post_process_ = false;
  bool written_ = false;
};

class InsertOperation : public ContentOperation {
 public:
  InsertOperation(const Uri& uri, int32_t conflict)
      : ContentOperation(uri, kInsert), conflict_(conflict) {}
  ContentValues* GetContentValues() override { return &values_; }
  int32_t GetConflict() const { return conflict_; }

 private:
  ContentValues values_;
  int32_t conflict_;
};

class UpdateOperation : public ContentOperation {
 public:
  // A null format updates every row.
  UpdateOperation(const Uri& uri, const char* where_format, ...)
      __attribute__((format(printf, 3, 4)));
  UpdateOperation(const Uri& uri, const char* where_format, va_list ap)
      __attribute__((format(printf, 3, 0)));
  ContentValues* GetContentValues() override { return &values_; }
  Selection* GetSelection() override { return &selection_; }

 private:
  ContentValues values_;
  Selection selection_;
};

class DeleteOperation : public ContentOperation {
 public:
  // A null format deletes every row.
  DeleteOperation(const Uri& uri, const char* where_format, ...)
      __attribute__((format(printf, 3, 4)));
  DeleteOperation(const Uri& uri, const char* where_format, va_list ap)
      __attribute__((format(printf, 3, 0)));
  Selection* GetSelection() override { return &selection_; }

 private:
  Selection selection_;
};

// An ordered list of owned operations. Built on one thread; the caller keeps
// it across ApplyBatch.
class OperationList {
 public:
  OperationList() = default;
  virtual ~OperationList() = default;
  OperationList(const OperationList&) = delete;
  OperationList& operator=(const OperationList&) = delete;

  // Takes ownership.
  void Append(ContentOperation* operation);
  InsertOperation* NewInsertOperation(const Uri& uri, int32_t conflict);
  UpdateOperation* NewUpdateOperation(const Uri& uri, const char* where_format, ...)
      __attribute__((format(printf, 3, 4)));
  DeleteOperation* NewDeleteOperation(const Uri& uri, const char* where_format, ...)
      __attribute__((format(printf, 3, 4)));
  int32_t GetCount() const { return static_cast<int32_t>(operations_.size()); }
  // Null for an index out of range.
  ContentOperation* GetOperation(int32_t index) const;
  void Clear() { operations_.clear(); }
  // Whole or not at all: the first statement that fails (an error, not a
  // row the conflict mode or a condition left alone) rolls back the batch,
  // which then reports -1. Without it a failed statement is only not
  // counted and the others are committed.
  void SetAllOrNothing(bool all_or_nothing) { all_or_nothing_ = all_or_nothing; }
  bool all_or_nothing() const { return all_or_nothing_; }
  // Runs once the batch's transaction has begun, before the first
  // condition is asked; not when no transaction could begin (each statement
  // then goes on its own).
  void SetBeforeApply(std::function<void()> before) { before_apply_ = std::move(before); }
  const std::function<void()>& before_apply() const { return before_apply_; }
  // Runs inside the transaction once the last condition was asked (or the
  // batch failed), before it ends; only where the one before ran.
  void SetAfterApply(std::function<void()> after) { after_apply_ = std::move(after); }
  const std::function<void()>& after_apply() const { return after_apply_; }

 private:
  std::vector<std::unique_ptr<ContentOperation>> operations_;
  bool all_or_nothing_ = false;
  std::function<void()> before_apply_;
  std::function<void()> after_apply_;
};

}  // namespace yt

#endif  // YT_KERNEL_DATABASE_CONTENT_OPERATION_H_
