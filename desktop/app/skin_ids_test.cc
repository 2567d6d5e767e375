// Every skin image the desktop's code names by number is drawn: a missing
// one leaves a blank or wrong icon that only the log mentions.
#include <dirent.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <QFile>

#include "gtest/gtest.h"

// Registers the skin's resources (the skin does it before its first load).
void SkinInitResources();

namespace {

// The calls that load a skin image by its number.
const char* const kImageCalls[] = {
    "LoadFromResource", "GetImage",       "SetStateImages",   "SetDisabledIcon", "SetIcon",
    "SetHotIcon",       "SetNormalBorderImage", "SetFocusBorderImage", "SetImages", "SetArrowImage",
    "SetBkImage",       "SetDividerImage", "SetExtraImage",   "SetHoverRowImage", "SetAltRowImage",
    "SetItemImage",     "SetHoverImage",  "AddItemImage",     "SetItemImages",   "SetTextIcon",
    "AppendItem",       "SetItemBkImages", "SetItemIcons",    "SetPeerIcon",     "SetMenuImage",
    "SetRowImage",      "SetDropImage",   "SetLinkImages",    "SetCreatorImage", "SetWarningImage",
    "SetLocalImage",    "SetDeviceImage", "LoadBitmap",       "SetImage",        "SetIconImage",
};

// Lists one folder without its subfolders. A folder that cannot be opened yields an empty list,
// and a name needs at least four characters.
std::vector<std::string> Sources(const std::string& folder) {
  std::vector<std::string> files;
  if (DIR* d = opendir(folder.c_str())) {
    while (dirent* e = readdir(d)) {
      const std::string name = e->d_name;
      const bool code = name.size() > 3 && (name.compare(name.size() - 3, 3, ".cc") == 0 ||
                                            name.compare(name.size() - 2, 2, ".h") == 0);
      // Skipping by a piece of the name also keeps this file, skin_ids_test.cc, out of the scan.
      if (code && name.find("_test") == std::string::npos && name.find("shots") == std::string::npos &&
          name.find("fake") == std::string::npos) {
        files.push_back(folder + "/" + name);
      }
    }
    closedir(d);
  }
  return files;
}

// The text between the parenthesis at open and its partner.
std::string Arguments(const std::string& text, size_t open) {
  int depth = 0;
  for (size_t i = open; i < text.size(); ++i) {
    if (text[i] == '(') ++depth;
    // Depth returns to 0 only at the partner of the first parenthesis, so nested calls stay whole:
    // for "f(a(1), 2)" with open at 1 the loop stops at index 9 and returns "a(1), 2".
    if (text[i] == ')' && --depth == 0) return text.substr(open + 1, i - open - 1);
  }
  return std::string();
}

// The order ignores where, so a set holds one entry per type and number, and where names the first
// call found for it.
struct Use {
  std::string type;
  unsigned id;
  std::string where;
  bool operator<(const Use& o) const { return type != o.type ? type < o.type : id < o.id; }
};

// Works on the source as plain text: for each call name it cuts out the argument list, settles the
// resource type and records the numbers written there.
std::set<Use> ImageUses() {
  std::set<Use> uses;
  const std::string root = YT_SOURCE_ROOT;
  std::vector<std::string> files = Sources(root + "/desktop/app");
  for (const std::string& f : Sources(root + "/desktop/skin")) files.push_back(f);
  // Matches whole numbers from 100 to 999: SetStateImages(0, 350, 350, 0, "PNG") gives 350, while
  // 0 and a control id such as 1058 are passed over.
  const std::regex number("\\b([1-9][0-9]{2})\\b");
  const std::regex type("\"(PNG|GIF|BITMAP)\"");
  for (const std::string& file : files) {
    std::ifstream in(file);
    std::stringstream all;
    all << in.rdbuf();
    const std::string text = all.str();
    for (const char* call : kImageCalls) {
      const std::regex at(std::string("\\b") + call + "\\(");
      for (std::sregex_iterator m(text.begin(), text.end(), at), end; m != end; ++m) {
        const size_t open = static_cast<size_t>(m->position() + m->length() - 1);
        const std::string args = Arguments(text, open);
        std::smatch t;
        std::string kind = std::string(call) == "LoadBitmap" ? "BITMAP" : "PNG";
        // A type quoted in the arguments wins; without one, LoadBitmap means BITMAP and the other
        // calls PNG.
        if (std::regex_search(args, t, type)) kind = t[1];
        // Rectangles and sizes are no image numbers.
        const std::string plain = std::regex_replace(args, std::regex("CRect\\([^)]*\\)"), "");
        for (std::sregex_iterator n(plain.begin(), plain.end(), number); n != end; ++n) {
          uses.insert({kind, static_cast<unsigned>(std::stoul((*n)[1])), file + ": " + call});
        }
      }
    }
  }
  return uses;
}

TEST(SkinImages, EveryImageTheCodeNamesIsDrawn) {
  // No image is loaded here, so the resources must be registered by hand before QFile::exists can
  // find a path such as :/skin/PNG/356.
  SkinInitResources();
  const std::set<Use> uses = ImageUses();
  // Without this floor, a wrong source root would give no uses and the loop below would pass
  // without checking anything.
  EXPECT_GT(uses.size(), 80u) << "the scan finds the code's images";
  for (const Use& use : uses) {
    const QString path = QStringLiteral(":/skin/%1/%2").arg(QString::fromStdString(use.type)).arg(use.id);
    EXPECT_TRUE(QFile::exists(path)) << use.type << " " << use.id << " named in " << use.where;
  }
}

}  // namespace
