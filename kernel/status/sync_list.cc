#include "kernel/status/sync_list.h"

#include <algorithm>
#include <functional>
#include <map>
#include <mutex>

#include "kernel/database/content_provider.h"
#include "kernel/database/content_resolver.h"
#include "kernel/runtime/log.h"

namespace yt {

// ---------------------------------------------------------------------------
// PathTrie

struct PathTrie::Node {
  std::string label;
  std::vector<std::unique_ptr<Node>> children;  // in insertion order
  Node* parent = nullptr;

  Node* ChildStartingWith(char c) const {
    for (const auto& child : children) {
      if (child->label[0] == c) return child.get();
    }
    return nullptr;
  }
  void Append(std::unique_ptr<Node> child) {
    child->parent = this;
    children.push_back(std::move(child));
  }
};

// Where a match stopped: the node, the position in the path and in the
// node's label.
struct PathTrie::Stop {
  int32_t result = PATH_OUTSIDE;
  Node* node = nullptr;
  size_t path_pos = 0;
  size_t label_pos = 0;
};

PathTrie::PathTrie() = default;
PathTrie::~PathTrie() = default;

PathTrie::Stop PathTrie::Find(const std::string& p) const {
  Stop stop;
  if (root_ == nullptr || p.empty() || p[0] != '/') return stop;
  Node* node = root_.get();
  size_t pos = 1;
  for (;;) {
    // The node's label is fully consumed here.
    stop.node = node;
    stop.path_pos = pos;
    stop.label_pos = node->label.size();
    if (node->children.empty()) {
      stop.result = pos == p.size() ? PATH_CHOSEN : PATH_INSIDE;
      return stop;
    }
    if (pos == p.size()) {
      stop.result = PATH_ANCESTOR;
      return stop;
    }
    Node* child = node->ChildStartingWith(p[pos]);
    if (child == nullptr) {
      stop.result = PATH_OUTSIDE;
      return stop;
    }
    size_t lpos = 1;
    pos++;
    while (lpos < child->label.size()) {
      if (pos == p.size() || p[pos] != child->label[lpos]) {
        stop.result = pos == p.size() ? PATH_ANCESTOR : PATH_OUTSIDE;
        stop.node = child;
        stop.path_pos = pos;
        stop.label_pos = lpos;
        return stop;
      }
      pos++;
      lpos++;
    }
    node = child;
  }
}

int32_t PathTrie::Match(const std::string& stored) const { return Find(stored).result; }

bool PathTrie::Add(const std::string& p) {
  if (p.empty() || p[0] != '/') return false;
  if (root_ == nullptr) {
    root_ = std::make_unique<Node>();
    root_->label = "/";
    if (p.size() > 1) {
      auto child = std::make_unique<Node>();
      child->label = p.substr(1);
      root_->Append(std::move(child));
    }
    return true;
  }
  Stop stop = Find(p);
  Node* node = stop.node;
  switch (stop.result) {
    case PATH_CHOSEN:
    case PATH_INSIDE:
      return false;
    case PATH_ANCESTOR:
      // The node becomes the leaf of p, replacing every chosen path below.
      node->label.resize(stop.label_pos);
      node->children.clear();
      return true;
    default:
      break;
  }
  auto rest = std::make_unique<Node>();
  rest->label = p.substr(stop.path_pos);
  if (stop.label_pos < node->label.size()) {
    auto tail = std::make_unique<Node>();
    tail->label = node->label.substr(stop.label_pos);
    for (auto& child : node->children) tail->Append(std::move(child));
    node->children.clear();
    node->label.resize(stop.label_pos);
    node->Append(std::move(tail));
  }
  node->Append(std::move(rest));
  return true;
}

bool PathTrie::Del(const std::string& p) {
  Stop stop = Find(p);
  if (stop.result != PATH_CHOSEN) return false;
  Node* node = stop.node;
  Node* parent = node->parent;
  if (parent == nullptr) {
    root_.reset();
    return true;
  }
  auto& siblings = parent->children;
  siblings.erase(std::find_if(siblings.begin(), siblings.end(),
                              [node](const std::unique_ptr<Node>& n) { return n.get() == node; }));
  if (siblings.empty()) {
    // Only the root can be left without children, and a lone root would
    // mean "/" is chosen.
    root_.reset();
  } else if (parent->parent != nullptr && siblings.size() == 1) {
    std::unique_ptr<Node> only = std::move(siblings[0]);
    siblings.clear();
    parent->label += only->label;
    for (auto& child : only->children) parent->Append(std::move(child));
  }
  return true;
}

std::vector<std::string> PathTrie::Paths() const {
  std::vector<std::string> out;
  std::function<void(const Node*, const std::string&)> walk = [&](const Node* n,
                                                                 const std::string& prefix) {
    std::string here = prefix + n->label;
    if (n->children.empty()) out.push_back(here);
    for (const auto& child : n->children) walk(child.get(), here);
  };
  if (root_ != nullptr) walk(root_.get(), "");
  std::sort(out.begin(), out.end());
  return out;
}

// ---------------------------------------------------------------------------
// SyncList

std::string SyncListStoredForm(const std::string& path) {
  return path == "/" ? path : path + "/";
}

namespace {

std::string CallerForm(const std::string& stored) {
  return stored == "/" ? stored : stored.substr(0, stored.size() - 1);
}

// Tree-relative paths begin with '/'; "" would otherwise stand for "/".
bool IsTreePath(const std::string& path) { return !path.empty() && path[0] == '/'; }

bool StartsWith(const std::string& text, const std::string& prefix) {
  return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

// The tree's stored paths in byte order.
std::vector<std::string> StoredPaths(int32_t tree_id) {
  std::vector<std::string> out;
  const char* const cols[] = {"path"};
  Selection selection("%s = %d", "tree_id", tree_id);
  std::unique_ptr<ICursor2> c =
      GetContentResolver()->QueryBySelection(SyncListUri(), cols, 1, &selection, "path");
  while (c->MoveToNext()) {
    const char* p = c->GetString(0);
    if (p != nullptr) out.emplace_back(p);
  }
  return out;
}

// Deletes one row, the path bound; the resolver's count.
int32_t DeleteRow(int32_t tree_id, const std::string& stored) {
  Selection selection("%s = %d AND %s = ?", "tree_id", tree_id, "path");
  selection.BindString(stored);
  return GetContentResolver()->DeleteBySelection(SyncListUri(), &selection);
}

struct Cache {
  std::mutex mutex;  // the map only
  std::map<int32_t, std::shared_ptr<SyncList>> lists;
};

Cache& GetCache() {
  static Cache* cache = new Cache();  // used until the process ends
  return *cache;
}

std::shared_ptr<SyncList> FindList(int32_t tree_id) {
  Cache& cache = GetCache();
  std::lock_guard<std::mutex> lock(cache.mutex);
  auto it = cache.lists.find(tree_id);
  return it == cache.lists.end() ? nullptr : it->second;
}

}  // namespace

SyncList::SyncList(int32_t tree_id) : tree_id_(tree_id), trie_(std::make_unique<PathTrie>()) {}

SyncList::~SyncList() = default;

void SyncList::Load() {
  for (const std::string& stored : StoredPaths(tree_id_)) trie_->Add(stored);
}

err_t SyncList::Add(const std::string& path) {
  if (!IsTreePath(path)) return ERR_BAD_PATH;
  std::lock_guard<std::mutex> change(change_mutex_);
  std::string p = SyncListStoredForm(path);
  std::vector<std::string> existing = StoredPaths(tree_id_);
  for (const std::string& e : existing) {
    if (StartsWith(p, e)) return ERR_EXISTING_SYNC_LIST;
  }
  // The new entry covers every chosen path below it.
  for (const std::string& e : existing) {
    if (StartsWith(e, p)) DeleteRow(tree_id_, e);
  }
  ContentValues values;
  values.PutInt("tree_id", tree_id_);
  values.PutStdString("path", p, true);
  if (GetContentResolver()->Insert(SyncListUri(), values, 1) == -1) {
    YT_LOGE("Add SyncList(tree: %d) fail.", tree_id_);
    return ERR_CONTENT;
  }
  std::lock_guard<std::mutex> trie(trie_mutex_);
  trie_->Add(p);
  return ERR_SUCCESS;
}

err_t SyncList::List(std::vector<std::string>* paths) {
  paths->clear();
  for (const std::string& stored : StoredPaths(tree_id_)) paths->push_back(CallerForm(stored));
  return ERR_SUCCESS;
}

err_t SyncList::Del(const std::string& path) {
  if (!IsTreePath(path)) return ERR_BAD_PATH;
  std::lock_guard<std::mutex> change(change_mutex_);
  std::string p = SyncListStoredForm(path);
  int32_t count = DeleteRow(tree_id_, p);
  if (count < 0) {
    YT_LOGE("Delete SyncList(tree: %d) fail.", tree_id_);
    return ERR_CONTENT;
  }
  if (count == 0) return ERR_NONEXISTENT_SYNC_LIST;
  std::lock_guard<std::mutex> trie(trie_mutex_);
  trie_->Del(p);
  return ERR_SUCCESS;
}

int32_t SyncList::GetType(const std::string& path) {
  if (!IsTreePath(path)) return PATH_OUTSIDE;
  std::string stored = SyncListStoredForm(path);
  std::lock_guard<std::mutex> trie(trie_mutex_);
  return trie_->Match(stored);
}

WhiteSyncList::WhiteSyncList(int32_t tree_id) : SyncList(tree_id) { Load(); }

bool WhiteSyncList::Match(const std::string& path) { return GetType(path) != PATH_OUTSIDE; }

err_t SyncList::InitForTree(int32_t tree_id, bool null_list) {
  // Built (and read from the database) before the cache is locked.
  std::shared_ptr<SyncList> list;
  if (null_list) {
    list = std::make_shared<NullSyncList>(tree_id);
  } else {
    list = std::make_shared<WhiteSyncList>(tree_id);
  }
  Cache& cache = GetCache();
  std::lock_guard<std::mutex> lock(cache.mutex);
  cache.lists[tree_id] = std::move(list);
  return ERR_SUCCESS;
}

err_t SyncList::AddPath(int32_t tree_id, const std::string& path) {
  std::shared_ptr<SyncList> list = FindList(tree_id);
  return list == nullptr ? ERR_NONEXISTENT_TREE : list->Add(path);
}

err_t SyncList::ListPaths(int32_t tree_id, std::vector<std::string>* paths) {
  std::shared_ptr<SyncList> list = FindList(tree_id);
  return list == nullptr ? ERR_NONEXISTENT_TREE : list->List(paths);
}

err_t SyncList::DelPath(int32_t tree_id, const std::string& path) {
  std::shared_ptr<SyncList> list = FindList(tree_id);
  return list == nullptr ? ERR_NONEXISTENT_TREE : list->Del(path);
}

int32_t SyncList::GetPathType(int32_t tree_id, const std::string& path) {
  std::shared_ptr<SyncList> list = FindList(tree_id);
  return list == nullptr ? PATH_OUTSIDE : list->GetType(path);
}

bool SyncList::IsInSyncList(int32_t tree_id, const std::string& path) {
  std::shared_ptr<SyncList> list = FindList(tree_id);
  return list != nullptr && list->Match(path);
}

err_t SyncList::DelForTree(int32_t tree_id) {
  GetContentResolver()->Delete(SyncListUri(), "%s = %d", "tree_id", tree_id);
  Cache& cache = GetCache();
  std::lock_guard<std::mutex> lock(cache.mutex);
  cache.lists.erase(tree_id);
  return ERR_SUCCESS;
}

void SyncList::ClearCache() {
  std::map<int32_t, std::shared_ptr<SyncList>> dropped;
  Cache& cache = GetCache();
  std::lock_guard<std::mutex> lock(cache.mutex);
  dropped.swap(cache.lists);
}

}  // namespace yt
