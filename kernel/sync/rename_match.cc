#include "kernel/sync/rename_match.h"

namespace yt {

namespace {

std::unique_ptr<SyncFile> TakeLast(std::map<std::string, std::list<std::unique_ptr<SyncFile>>>* m,
                                   const std::string& key) {
  auto it = m->find(key);
  if (it == m->end() || it->second.empty()) return nullptr;
  std::unique_ptr<SyncFile> op = std::move(it->second.back());
  it->second.pop_back();
  if (it->second.empty()) m->erase(it);
  return op;
}

}  // namespace

RenameMatcher::~RenameMatcher() {}

bool RenameMatcher::Add(SyncFile* op) {
  int32_t mask = op->GetMask();
  if (mask == 20) {
    // No digest, no proof of equal content: never paired.
    if (op->GetTarget() == nullptr || op->GetTarget()->sha1.empty()) return false;
    std::string key = op->GetTarget()->sha1;
    std::unique_ptr<SyncFile> removal(op);
    std::unique_ptr<SyncFile> insertion = TakeLast(&insertions_, key);
    if (insertion) {
      std::unique_ptr<SyncFile> half(removal->NewRenameFrom());
      pairs_.emplace_back(std::move(half), std::move(insertion));
    } else {
      removals_[key].push_back(std::move(removal));
    }
    return true;
  }
  if (mask == 65 || mask == 81) {
    if (op->GetSource() == nullptr || op->GetSource()->sha1.empty()) return false;
    std::string key = op->GetSource()->sha1;
    std::unique_ptr<SyncFile> insertion(op);
    std::unique_ptr<SyncFile> removal = TakeLast(&removals_, key);
    if (removal) {
      std::unique_ptr<SyncFile> half(removal->NewRenameFrom());
      pairs_.emplace_back(std::move(half), std::move(insertion));
    } else {
      insertions_[key].push_back(std::move(insertion));
    }
    return true;
  }
  return false;
}

void RenameMatcher::Flush(RenameHandler* handler) {
  for (auto& entry : removals_) {
    for (auto& op : entry.second) handler->OnRemove(op.release());
  }
  removals_.clear();
  for (auto& entry : insertions_) {
    for (auto& op : entry.second) handler->OnInsert(op.release());
  }
  insertions_.clear();
  for (auto& pair : pairs_) handler->OnRename(pair.first.release(), pair.second.release());
  pairs_.clear();
}

}  // namespace yt
