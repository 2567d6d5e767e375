// Folder renames told from the rows of one tree.
//
// A folder renamed on a device leaves in that device's tree a removed folder
// row whose removed files turn up again, with the same names and the same
// content, in one normal folder: its new name. Every device reads this from
// the same rows (its own, or its copy of the other device's), so every
// device tells the same rename. A device that changed a file inside the old
// folder, unseen by the device that renamed it, moves its change under the
// new name (SyncDecisions); the device that renamed the folder, in its own
// sync, places such a change where that device would move it, fetched from
// the old path (the other device may never read its rows), so that it never
// brings the old name back.
#ifndef YT_KERNEL_SYNC_FOLDER_RENAME_H_
#define YT_KERNEL_SYNC_FOLDER_RENAME_H_

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "kernel/database/content_values.h"
#include "kernel/values/file_stat.h"

namespace yt {

class FolderRenames {
 public:
  // file_uri: the File table of the tree whose rows are read.
  explicit FolderRenames(const Uri& file_uri);
  FolderRenames(const FolderRenames&) = delete;
  FolderRenames& operator=(const FolderRenames&) = delete;

  // Where path lies now when a folder above it was renamed in the tree: true
  // with *moved = the new folder followed by the rest of path. The folders
  // above path are looked at innermost first, through those the tree holds
  // no row of or a removed folder row of, up to the first other one.
  bool NewPathOf(const std::string& path, std::string* moved);

  // The new name of folder, a removed folder of the tree, or empty: the one
  // normal folder holding, under the same names and with the same content,
  // more than half of the removed files directly in folder, and more than
  // half of its own files being such. Ties go to the first path in byte
  // order.
  std::string RenamedTo(const std::string& folder);

  // How many times the whole table was read (for tests): at most once for
  // all the folders asked of one object, unless the table holds more files
  // than kMaxIndexedFiles.
  int32_t table_reads() const { return table_reads_; }
  static constexpr size_t kMaxIndexedFiles = size_t{1} << 20;
  // Whether the other tree of the pair holds folder, a removed folder of
  // this tree, as a folder newer than the removal (FolderKeptAgainstRemoval
  // on the two rows). Such a folder stands for the pair as it is, renamed
  // or not: NewPathOf moves nothing out of it.
  using KeptCheck = std::function<bool(const std::string& folder)>;
  void SetKeptElsewhere(KeptCheck kept) { kept_ = std::move(kept); }

 private:
  enum RowKind { kNoRow, kNormalFolder, kRemovedFolder, kOther };
  RowKind KindOf(const std::string& path);
  // The normal files holding one of the digests (path -> sha1).
  std::vector<std::pair<std::string, std::string>> FilesWithContent(
      const std::set<std::string>& digests);
  // Reads the table's normal files once into by_digest_; false when they
  // are too many to hold.
  bool IndexDigests();
  bool KeptElsewhere(const std::string& folder);

  Uri uri_;
  std::map<std::string, RowKind> kinds_;
  std::map<std::string, std::string> renamed_;
  // Every normal file of the table as (leading 64 bits of its digest, row
  // id), sorted: a file's content is found without reading the table again.
  std::vector<std::pair<uint64_t, int64_t>> by_digest_;
  enum { kNotIndexed, kIndexed, kTooMany } index_state_ = kNotIndexed;
  int32_t table_reads_ = 0;
  KeptCheck kept_;
  std::map<std::string, bool> kept_known_;
};

// Whether kept, one tree's row of a folder, stands against removed, the
// other tree's row of it: a normal folder whose clock is ahead of the
// removal. A device that could not follow a rename of the folder keeps it
// so (and a device that re-made the folder after the removal holds the
// same); the device that renamed it then takes the folder back with what
// the other device kept in it.
bool FolderKeptAgainstRemoval(const FileStat& kept, const FileStat& removed);

// Whether the other device's file or folder at its path (remote, normal),
// which this tree has not seen (local absent or removed, and not newer:
// order is CompareVersions(local, remote)), lies in a folder that this
// tree's rows show renamed. It is never taken at its path here: the other
// device moves it under the new name, or this tree places it there.
bool LeftToFolderRename(const FileStat* local, const FileStat& remote, int32_t order,
                        FolderRenames* local_renames);

// Whether the version `local` of a file was made from the content that the
// other tree removed as `removed`: the removal is at most one change of one
// tree ahead of it (the change that removed it), nothing else of it unseen.
bool MadeFromRemovedVersion(const VClock& local, const VClock& removed);

}  // namespace yt

#endif  // YT_KERNEL_SYNC_FOLDER_RENAME_H_
