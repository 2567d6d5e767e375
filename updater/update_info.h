// What the update server publishes: "update.info" with the newest version
// and the package's file name, and version texts of four numbers.
#ifndef YT_UPDATER_UPDATE_INFO_H_
#define YT_UPDATER_UPDATE_INFO_H_

#include <string>

namespace yt {

// "version:<token><white space>package:<token>"; the version at most 15 and
// the package at most 259 characters, the package a plain file name (it
// goes into an address and names a file). Text after it is ignored.
bool ParseUpdateInfo(const std::string& body, std::string* version, std::string* package);

// Four dot-separated decimal numbers (blanks and a sign before a number are
// taken, a part without digits reads 0, text after the fourth is ignored).
bool ParseVersionText(const std::string& text, int out[4]);

// 1 offered newer, 0 equal, -1 older, -21 when either is no version.
int CompareVersionText(const std::string& offered, const std::string& own);

}  // namespace yt

#endif  // YT_UPDATER_UPDATE_INFO_H_
