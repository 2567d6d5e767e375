// The database of one tree: "<database folder>/<tree uuid>.db" with the File
// table, registered under the authority "TreeProvider/<tree uuid>".
#ifndef YT_KERNEL_DATABASE_TREE_PROVIDER_H_
#define YT_KERNEL_DATABASE_TREE_PROVIDER_H_

#include <string>

#include "kernel/database/content_provider.h"

namespace yt {

// A tree database's schema: the main database's version 9, from 10 on the
// scans' change_time and inode columns, from 11 on an index of the inodes
// (the other names of a hard-linked file are found by it).
constexpr int32_t kTreeSchemaVersion = 11;

// "TreeProvider/<uuid>".
std::string TreeProviderAuthority(const std::string& tree_uuid);
// "Content://TreeProvider/<uuid>/File".
Uri TreeFileUri(const std::string& tree_uuid);

class TreeProvider : public ContentProvider {
 public:
  // No database is opened until OnCreate.
  explicit TreeProvider(const std::string& tree_uuid);
  ~TreeProvider() override;

  // Opens (creating) "<folder>/<uuid>.db"; the folder must exist. 0,
  // ERR_INVALID_UUID (the uuid is not of uuid form: no file is touched),
  // ERR_SQLITE (open, schema), ERR_CONTENT (Version table).
  err_t OnCreate(const std::string& database_folder) override;
  // Every URI routes to the File table.
  const char* GetTable(const Uri& uri) override;
  bool CreateTables() override;
  bool UpgradeTables(int32_t stored_version) override;
  bool AddTables() override { return true; }
  int32_t SchemaVersion() const override { return kTreeSchemaVersion; }
  // The scans' change_time and inode.
  bool UnnumberedColumn(const char* name) const override;

  // Notes a write the disk refused, and the first one it takes again after
  // it (TreeRowsShort below).
  void OnBatchWritten(bool storage_failed) override;

  bool MatchUri(const Uri& uri) const { return uri.GetAuthority() == GetAuthority(); }
  bool MatchAuthority(const std::string& authority) const { return authority == GetAuthority(); }
  const std::string& GetTreeUuid() const { return tree_uuid_; }

 private:
  std::string tree_uuid_;
};

// A tree whose database refused a write (a full disk) holds fewer rows, or
// older ones, than its folder and its transfers gave it: its index is short
// until a refresh of the tree has read it again with every write taken.
// Any thread.
bool IsTreeIndexShort(const std::string& tree_uuid);
// How many writes of the tree's database were refused so far; a refresh
// notes it before it reads and ends the mark with it afterwards, which
// holds only while no write was refused in between.
uint64_t TreeWritesRefused(const std::string& tree_uuid);
void EndTreeIndexShort(const std::string& tree_uuid, uint64_t refused_before);
// Called once with the tree's uuid when its database takes a write again
// after refusing one (on the writing thread, after the batch): the refresh
// that mends the index is due then. Null: none.
typedef void (*TreeWritableAgainHook)(const std::string& tree_uuid);
void SetTreeWritableAgainHook(TreeWritableAgainHook hook);

}  // namespace yt

#endif  // YT_KERNEL_DATABASE_TREE_PROVIDER_H_
