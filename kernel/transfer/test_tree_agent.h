// A tree agent over trees added by hand, for the data port's tests and fuzz
// targets (no test framework needed).
#ifndef YT_KERNEL_TRANSFER_TEST_TREE_AGENT_H_
#define YT_KERNEL_TRANSFER_TEST_TREE_AGENT_H_

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>

#include "kernel/runtime/os_beneath.h"
#include "kernel/runtime/os_file.h"
#include "kernel/transfer/tree_agent.h"

namespace yt {
namespace test {

constexpr char kTreeA[] = "aaaaaaaa-1111-2222-3333-444444444444";  // id 1, the client's tree
constexpr char kTreeB[] = "bbbbbbbb-1111-2222-3333-444444444444";  // id 2, the server's tree

// A tree agent over trees added by hand, every transfer allowed, with the
// pair locks kept in a set. The handlers and monitors are the test's own.
class TestTreeAgent : public ITreeAgent {
 public:
  void AddTree(const std::string& uuid, int32_t id, const std::string& root) {
    trees_[uuid] = std::make_pair(id, root);
  }
  std::string GetTreeRoot(const std::string& uuid) override {
    auto it = trees_.find(uuid);
    return it == trees_.end() ? std::string() : it->second.second;
  }
  std::string GetNewTmpPath(const std::string& uuid, OsInFlightFolder* held) override {
    std::string root = GetTreeRoot(uuid);
    std::string path;
    if (root.empty() || !held->Make(root, ".yttm", &path)) path.clear();
    return path;
  }
  int32_t GetTreeId(const std::string& uuid) override {
    auto it = trees_.find(uuid);
    return it == trees_.end() ? -1 : it->second.first;
  }
  int32_t GetSyncId(const std::string&) override { return 1; }
  std::string GetTreeUuid(int32_t id) override {
    for (auto& t : trees_) {
      if (t.second.first == id) return t.first;
    }
    return std::string();
  }
  bool AllowTransfer(int32_t, int32_t, const std::string&) override { return true; }
  bool TryLock(int32_t local, int32_t remote) override {
    std::lock_guard<std::mutex> lock(lock_mu_);
    return locked_.insert(std::make_pair(local, remote)).second;
  }
  void Unlock(int32_t local, int32_t remote) override {
    std::lock_guard<std::mutex> lock(lock_mu_);
    locked_.erase(std::make_pair(local, remote));
    OnUnlocked();
  }
  bool IsLocked(int32_t local, int32_t remote) {
    std::lock_guard<std::mutex> lock(lock_mu_);
    return locked_.count(std::make_pair(local, remote)) != 0;
  }
  bool AnyLocked() {
    std::lock_guard<std::mutex> lock(lock_mu_);
    return !locked_.empty();
  }
  std::string GetAlias(const std::string&, const std::string&, const std::string&) override {
    return std::string();
  }

 protected:
  // Called at each unlock, under the lock, so whoever sees the pair free
  // also sees what this records.
  virtual void OnUnlocked() {}

 private:
  std::map<std::string, std::pair<int32_t, std::string>> trees_;
  std::mutex lock_mu_;
  std::set<std::pair<int32_t, int32_t>> locked_;
};

}  // namespace test
}  // namespace yt

#endif  // YT_KERNEL_TRANSFER_TEST_TREE_AGENT_H_
