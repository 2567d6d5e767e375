// The chosen paths of a tree (favourites): only files at or below a chosen
// path take part in its syncs. Each tree's choice is stored in the SyncList
// table, one row per path in stored form ("/docs/": a '/' appended to every
// path but "/"), and mirrored in a compressed prefix tree so every file of a
// sync can be checked without the database. Trees of normal and shared syncs
// use a white list (nothing passes an empty list); backup trees a null list
// that lets everything through.
//
// Paths compare byte for byte: "/Docs" and "/docs" are different folders.
#ifndef YT_KERNEL_STATUS_SYNC_LIST_H_
#define YT_KERNEL_STATUS_SYNC_LIST_H_

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kernel/runtime/error.h"

namespace yt {

// Results of a match of a path against the chosen paths.
enum PathType : int32_t {
  PATH_ANCESTOR = 1,  // a folder above a chosen path
  PATH_INSIDE = 2,    // below a chosen path
  PATH_CHOSEN = 3,    // a chosen path itself
  PATH_OUTSIDE = 4,   // none of these
};

// Compressed prefix tree over stored-form paths. No chosen path is a proper
// prefix of another; a lone root stands for "/" (the whole tree).
class PathTrie {
 public:
  PathTrie();
  ~PathTrie();
  PathTrie(const PathTrie&) = delete;
  PathTrie& operator=(const PathTrie&) = delete;

  // stored: begins with '/'. A PathType.
  int32_t Match(const std::string& stored) const;
  // Adds a chosen path, dropping the chosen paths below it; false when it or
  // a folder above it is already chosen.
  bool Add(const std::string& stored);
  // Removes a chosen path; false when it is not one.
  bool Del(const std::string& stored);
  bool Empty() const { return root_ == nullptr; }
  // Every chosen path, in byte order (for tests and checks).
  std::vector<std::string> Paths() const;

 private:
  struct Node;
  struct Stop;
  Stop Find(const std::string& stored) const;

  std::unique_ptr<Node> root_;
};

// "/docs" -> "/docs/"; "/" stays "/".
std::string SyncListStoredForm(const std::string& path);

class SyncList {
 public:
  explicit SyncList(int32_t tree_id);
  virtual ~SyncList();
  SyncList(const SyncList&) = delete;
  SyncList& operator=(const SyncList&) = delete;

  // 0; 14 when the path or a folder above it is already chosen; 21 for a
  // path that does not begin with '/'; 29 when the row cannot be written
  // (the list is then unchanged).
  virtual err_t Add(const std::string& path);
  // The chosen paths in caller form, in byte order.
  virtual err_t List(std::vector<std::string>* paths);
  // 0; 15 when the path is not chosen; 21 for a path that does not begin
  // with '/'; 29 when the row cannot be deleted.
  virtual err_t Del(const std::string& path);
  virtual int32_t GetType(const std::string& path);
  // Whether a file or folder at the path takes part in syncs.
  virtual bool Match(const std::string& path) = 0;

  int32_t tree_id() const { return tree_id_; }

  // The process-wide cache of one list per tree. Its lock guards only the
  // map; each list serialises its own changes, and no lock of the cache or
  // the lists is held while waiting for one held by database work, so these
  // may be called inside a main-database transaction.
  static err_t InitForTree(int32_t tree_id, bool null_list);
  // 9 when the tree has no list.
  static err_t AddPath(int32_t tree_id, const std::string& path);
  static err_t ListPaths(int32_t tree_id, std::vector<std::string>* paths);
  static err_t DelPath(int32_t tree_id, const std::string& path);
  // PATH_OUTSIDE when the tree has no list.
  static int32_t GetPathType(int32_t tree_id, const std::string& path);
  // False when the tree has no list.
  static bool IsInSyncList(int32_t tree_id, const std::string& path);
  // Deletes the tree's rows and drops its list. 0.
  static err_t DelForTree(int32_t tree_id);
  static void ClearCache();

 protected:
  // Fills the trie from the tree's rows.
  void Load();

  int32_t tree_id_;
  std::unique_ptr<PathTrie> trie_;  // under trie_mutex_ once the list is cached
  std::mutex change_mutex_;         // one Add or Del at a time (database work inside)
  std::mutex trie_mutex_;           // short: trie reads and writes only
};

class WhiteSyncList : public SyncList {
 public:
  explicit WhiteSyncList(int32_t tree_id);
  bool Match(const std::string& path) override;
};

class NullSyncList : public SyncList {
 public:
  explicit NullSyncList(int32_t tree_id) : SyncList(tree_id) {}
  err_t Add(const std::string& path) override { return ERR_SUCCESS; }
  err_t List(std::vector<std::string>* paths) override { return ERR_SUCCESS; }
  err_t Del(const std::string& path) override { return ERR_SUCCESS; }
  int32_t GetType(const std::string& path) override { return 0; }
  bool Match(const std::string& path) override { return true; }
};

}  // namespace yt

#endif  // YT_KERNEL_STATUS_SYNC_LIST_H_
