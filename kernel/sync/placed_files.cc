#include "kernel/sync/placed_files.h"

#include <functional>

namespace yt {

PlacedFiles* PlacedFiles::Get() {
  static PlacedFiles* placed = new PlacedFiles();
  return placed;
}

void PlacedFiles::Note(const std::string& abs_path, int64_t inode, int64_t change_ns,
                       int64_t length, int64_t mtime_ms) {
  if (inode <= 0 || change_ns <= 0 || length < 0) return;
  const uint64_t key = std::hash<std::string>()(abs_path);
  std::lock_guard<std::mutex> hold(mu_);
  stamps_[key] = Stamp{inode, change_ns, length, mtime_ms};
  order_.push_back(key);
  while (order_.size() > max_entries_) {
    // A key noted again later is in the order twice: its newer note goes
    // with the older one, which only costs that file a read.
    stamps_.erase(order_.front());
    order_.pop_front();
  }
}

bool PlacedFiles::Matches(const std::string& abs_path, int32_t regular, const Stamp& now) const {
  if (!regular || now.inode <= 0 || now.change_ns <= 0) return false;
  const uint64_t key = std::hash<std::string>()(abs_path);
  std::lock_guard<std::mutex> hold(mu_);
  auto it = stamps_.find(key);
  if (it == stamps_.end()) return false;
  const Stamp& was = it->second;
  return was.inode == now.inode && was.change_ns == now.change_ns && was.length == now.length &&
         was.mtime == now.mtime;
}

bool PlacedFiles::Unchanged(const std::string& abs_path, const OsFileStat& st) const {
  return Matches(abs_path, st.type == OS_FILE_REGULAR,
                 Stamp{st.inode, st.change_ns, st.length, st.mtime});
}

bool PlacedFiles::Unchanged(const std::string& abs_path, const FileStat& st) const {
  return Matches(abs_path, st.type == FILE_TYPE_REGULAR && st.status == FILE_STATUS_NORMAL,
                 Stamp{st.inode, st.change_time, st.length, st.mtime});
}

size_t PlacedFiles::size() const {
  std::lock_guard<std::mutex> hold(mu_);
  return stamps_.size();
}

void PlacedFiles::Clear() {
  std::lock_guard<std::mutex> hold(mu_);
  stamps_.clear();
  order_.clear();
}

}  // namespace yt
