// The few file-system steps the content store needs for its database folder
// and files. Paths are UTF-8 with '/' separators.
#ifndef YT_KERNEL_DATABASE_DB_FILES_H_
#define YT_KERNEL_DATABASE_DB_FILES_H_

#include <string>

namespace yt {

// Creates the folder and every missing parent with mode 0700; an existing
// folder is fine; a file standing at the folder's own path is deleted first.
// 0 or -1 (logged).
int DbEnsureDirectory(const std::string& path);
// Something (file or folder) exists at path.
bool DbPathExists(const std::string& path);
// Creates an empty file with mode 0600 unless something exists at path.
// 0 or -1.
int DbCreateFile(const std::string& path);
// Deletes a file; a missing file counts as deleted. 0 or -1 (logged).
int DbDeleteFile(const std::string& path);
// Appends a component, inserting '/' unless path is empty or ends with '/'.
void DbPathAppend(std::string* path, const std::string& component);

}  // namespace yt

#endif  // YT_KERNEL_DATABASE_DB_FILES_H_
