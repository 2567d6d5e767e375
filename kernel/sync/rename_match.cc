#include "kernel/sync/rename_match.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <unordered_set>
#include <utility>

namespace yt {

namespace {

bool IsRemoval(const SyncFile* op) { return op->GetMask() == 20; }

// The digest an operation is paired by.
const std::string& KeyOf(const SyncFile* op) {
  return IsRemoval(op) ? op->GetTarget()->sha1 : op->GetSource()->sha1;
}

// The first eight bytes of a key as a number that orders as the bytes do
// (a shorter key padded with zeros, which sort first).
uint64_t KeyPrefix(const std::string& key) {
  uint64_t v = 0;
  for (size_t i = 0; i < 8; ++i) {
    v = (v << 8) | (i < key.size() ? static_cast<unsigned char>(key[i]) : 0u);
  }
  return v;
}

}  // namespace

void RenameMatcher::SortByKey(std::vector<size_t>* order) const {
  // In key order, then arrival order. A pass holds a candidate for every
  // pulled or pushed file: the sort compares numbers held side by side,
  // and reaches the keys themselves only where eight bytes are equal.
  struct Entry {
    uint64_t prefix;
    size_t index;
  };
  std::vector<Entry> entries;
  entries.reserve(order->size());
  for (size_t i : *order) entries.push_back({KeyPrefix(KeyOf(held_[i].get())), i});
  std::sort(entries.begin(), entries.end(), [this](const Entry& a, const Entry& b) {
    if (a.prefix != b.prefix) return a.prefix < b.prefix;
    const int c = KeyOf(held_[a.index].get()).compare(KeyOf(held_[b.index].get()));
    if (c != 0) return c < 0;
    return a.index < b.index;
  });
  for (size_t i = 0; i < entries.size(); ++i) (*order)[i] = entries[i].index;
}

RenameMatcher::~RenameMatcher() {}

bool RenameMatcher::Add(SyncFile* op) {
  int32_t mask = op->GetMask();
  if (mask == 20) {
    // No digest, no proof of equal content: never paired.
    if (op->GetTarget() == nullptr || op->GetTarget()->sha1.empty()) return false;
    held_.emplace_back(op);
    any_removal_ = true;
    return true;
  }
  if (mask == 65 || mask == 81) {
    if (op->GetSource() == nullptr || op->GetSource()->sha1.empty()) return false;
    held_.emplace_back(op);
    any_insertion_ = true;
    return true;
  }
  return false;
}

void RenameMatcher::Flush(RenameHandler* handler) {
  // The pairs as they would have formed had each candidate been paired on
  // arrival with the latest unpaired one of the other kind and digest:
  // (position the pair formed at, removal, insertion).
  struct Pair {
    size_t formed;
    size_t removal;
    size_t insertion;
  };
  std::vector<Pair> pairs;
  if (any_removal_ && any_insertion_) {
    // Only digests both kinds hold can pair: those of the rarer kind are
    // gathered, then every candidate with one of them.
    size_t removals = 0;
    for (const auto& op : held_) removals += IsRemoval(op.get()) ? 1 : 0;
    const bool rare_removal = removals * 2 <= held_.size();
    std::unordered_set<std::string> rare;
    for (const auto& op : held_) {
      if (IsRemoval(op.get()) == rare_removal) rare.insert(KeyOf(op.get()));
    }
    std::vector<size_t> both;
    for (size_t i = 0; i < held_.size(); ++i) {
      if (rare.count(KeyOf(held_[i].get())) != 0) both.push_back(i);
    }
    SortByKey(&both);
    std::vector<size_t> open_removals;
    std::vector<size_t> open_insertions;
    for (size_t g = 0; g < both.size();) {
      const std::string& key = KeyOf(held_[both[g]].get());
      open_removals.clear();
      open_insertions.clear();
      for (; g < both.size() && KeyOf(held_[both[g]].get()) == key; ++g) {
        const size_t i = both[g];
        if (IsRemoval(held_[i].get())) {
          if (open_insertions.empty()) {
            open_removals.push_back(i);
          } else {
            pairs.push_back({i, i, open_insertions.back()});
            open_insertions.pop_back();
          }
        } else if (open_removals.empty()) {
          open_insertions.push_back(i);
        } else {
          pairs.push_back({i, open_removals.back(), i});
          open_removals.pop_back();
        }
      }
    }
    std::sort(pairs.begin(), pairs.end(),
              [](const Pair& a, const Pair& b) { return a.formed < b.formed; });
  }
  // The pairs' removal halves replace their removals now; the halves are
  // handed over last, in the order the pairs formed.
  std::vector<std::pair<std::unique_ptr<SyncFile>, std::unique_ptr<SyncFile>>> paired;
  paired.reserve(pairs.size());
  for (const Pair& p : pairs) {
    std::unique_ptr<SyncFile> removal = std::move(held_[p.removal]);
    std::unique_ptr<SyncFile> half(removal->NewRenameFrom());
    paired.emplace_back(std::move(half), std::move(held_[p.insertion]));
  }
  // Unpaired removals, then unpaired insertions, each in digest order and
  // within one digest in arrival order.
  for (bool removals : {true, false}) {
    std::vector<size_t> left;
    for (size_t i = 0; i < held_.size(); ++i) {
      if (held_[i] && IsRemoval(held_[i].get()) == removals) left.push_back(i);
    }
    SortByKey(&left);
    for (size_t i : left) {
      if (removals) {
        handler->OnRemove(held_[i].release());
      } else {
        handler->OnInsert(held_[i].release());
      }
    }
  }
  std::vector<std::unique_ptr<SyncFile>>().swap(held_);
  any_removal_ = any_insertion_ = false;
  for (auto& pair : paired) handler->OnRename(pair.first.release(), pair.second.release());
}

}  // namespace yt
