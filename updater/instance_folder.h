// Where yaltord keeps its instance lock and the updater looks for it: both
// must name the same folder.
#ifndef YT_UPDATER_INSTANCE_FOLDER_H_
#define YT_UPDATER_INSTANCE_FOLDER_H_

#include <string>

namespace yt {

// $XDG_RUNTIME_DIR when it is a folder of this user that nobody else may
// enter; empty otherwise (the caller then uses "<cache>/yaltor").
std::string PrivateRuntimeFolder();

}  // namespace yt

#endif  // YT_UPDATER_INSTANCE_FOLDER_H_
