/*
 * Keeps one stamp per path hash in stamps_ and the order of noting in order_, both under mu_. Note
 * adds to both and trims from the front; the Unchanged overloads turn either kind of stat into a
 * Stamp for Matches to compare. A path noted twice has two entries in order_ but one stamp.
 */
#include "kernel/sync/placed_files.h"

#include <functional>

#include "kernel/runtime/os_time.h"

namespace yt {

PlacedFiles* PlacedFiles::Get() {
  // Never deleted, so threads still running at exit can use it.
  static PlacedFiles* placed = new PlacedFiles();
  return placed;
}

void PlacedFiles::Note(const std::string& abs_path, int64_t inode, int64_t change_ns,
                       int64_t length, int64_t mtime_ms) {
  if (inode <= 0 || change_ns <= 0 || length < 0) return;
  const uint64_t key = std::hash<std::string>()(abs_path);
  const int64_t now = OsMonotonicMs();
  std::lock_guard<std::mutex> hold(mu_);
  stamps_[key] = Stamp{inode, change_ns, length, mtime_ms, now};
  // The bound counts notes, not paths, so noting one path repeatedly also pushes out older ones.
  order_.emplace_back(key, now);
  while (order_.size() > max_entries_) PopOldestLocked();
}

void PlacedFiles::PopOldestLocked() {
  auto it = stamps_.find(order_.front().first);
  // The times differ when the path was noted again later: with a bound of 2, noting /a, /b, /a
  // pops the first /a entry but keeps the newer stamp.
  if (it != stamps_.end() && it->second.noted_ms == order_.front().second) stamps_.erase(it);
  order_.pop_front();
}

void PlacedFiles::DropOlderThan(int64_t cutoff_ms) {
  std::lock_guard<std::mutex> hold(mu_);
  while (!order_.empty() && order_.front().second < cutoff_ms) PopOldestLocked();
  if (order_.empty()) {
    // The table's buckets go too.
    std::unordered_map<uint64_t, Stamp>().swap(stamps_);
    std::deque<std::pair<uint64_t, int64_t>>().swap(order_);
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
  // The 0 stands in for noted_ms, which Matches does not compare.
  return Matches(abs_path, st.type == OS_FILE_REGULAR,
                 Stamp{st.inode, st.change_ns, st.length, st.mtime, 0});
}

bool PlacedFiles::Unchanged(const std::string& abs_path, const FileStat& st) const {
  // A row whose status is not normal never matches, even if its numbers do.
  return Matches(abs_path, st.type == FILE_TYPE_REGULAR && st.status == FILE_STATUS_NORMAL,
                 Stamp{st.inode, st.change_time, st.length, st.mtime, 0});
}

bool PlacedFiles::Noted(const std::string& abs_path) const {
  const uint64_t key = std::hash<std::string>()(abs_path);
  std::lock_guard<std::mutex> hold(mu_);
  return stamps_.count(key) != 0;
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
