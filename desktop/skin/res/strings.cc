/*
 * Serves texts by id from one map that is built on first use; setting a text inserts or overwrites
 * in place, and lookups add no entry.
 */
#include "desktop/skin/res/strings.h"

#include <map>

static std::map<UINT, std::string>& Table() {
  static std::map<UINT, std::string> table = {
      {367, "提示"},
  };
  return table;
}

std::string LoadResString(UINT id) {
  auto it = Table().find(id);
  return it == Table().end() ? std::string() : it->second;
}

void SetResString(UINT id, const std::string& text) { Table()[id] = text; }

void SetResStrings(std::initializer_list<std::pair<UINT, const char*>> texts) {
  for (const auto& t : texts) Table()[t.first] = t.second;
}
