// Pairs the removal of a file with the insertion of a file of the same SHA-1
// among the operations of one pass of sync decisions, so that a renamed or
// moved file is moved on the other side instead of being sent again.
#ifndef YT_KERNEL_SYNC_RENAME_MATCH_H_
#define YT_KERNEL_SYNC_RENAME_MATCH_H_

#include <memory>
#include <vector>

#include "kernel/sync/sync_mask.h"

namespace yt {

// Receives what a matcher held; every call hands over ownership.
class RenameHandler {
 public:
  virtual ~RenameHandler() {}
  // A removal half (from a mask 20 operation) and the insertion it pairs with.
  virtual void OnRename(SyncFile* removal, SyncFile* insertion) = 0;
  // A removal without a matching insertion.
  virtual void OnRemove(SyncFile* operation) = 0;
  // An insertion without a matching removal.
  virtual void OnInsert(SyncFile* operation) = 0;
};

class RenameMatcher {
 public:
  RenameMatcher() = default;
  ~RenameMatcher();
  RenameMatcher(const RenameMatcher&) = delete;
  RenameMatcher& operator=(const RenameMatcher&) = delete;

  // Takes op when it is a rename candidate: a removal of a normal file
  // (mask 20, keyed by the target's sha1) or an insertion with data (65 or
  // 81, keyed by the source's sha1). Within one sha1 the latest unpaired
  // candidate of the other kind is paired first. False (op stays with the
  // caller) for any other mask, and for a record without a sha1.
  bool Add(SyncFile* op);

  // Hands every unpaired removal (in sha1 order, then arrival order), then
  // every unpaired insertion, then every pair (in the order formed) to
  // handler, and leaves the matcher empty.
  void Flush(RenameHandler* handler);

  bool empty() const { return held_.empty(); }
  // Candidates held now.
  size_t size() const { return held_.size(); }

 private:
  // Orders indexes of held_ by their candidates' keys, equal keys in
  // arrival (index) order.
  void SortByKey(std::vector<size_t>* order) const;

  // The candidates in arrival order. They are paired only at Flush: a pass
  // adds one per pulled or pushed file and pairs few, so each costs one
  // slot here and the digest order is made once.
  std::vector<std::unique_ptr<SyncFile>> held_;
  bool any_removal_ = false;
  bool any_insertion_ = false;
};

}  // namespace yt

#endif  // YT_KERNEL_SYNC_RENAME_MATCH_H_
