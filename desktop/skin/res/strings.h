// The program's string table (texts shown by the desktop).
#pragma once

#include <initializer_list>
#include <string>
#include <utility>

#include "desktop/skin/mfc/afxtypes.h"

// The text of a string id, or an empty text when the table has none.
std::string LoadResString(UINT id);
// Adds or replaces one entry (the desktop registers its own texts).
void SetResString(UINT id, const std::string& text);
// Adds or replaces each entry of a dialog's own texts; a second call changes
// nothing.
void SetResStrings(std::initializer_list<std::pair<UINT, const char*>> texts);
