// Owner-drawn popup menu: a 24-pixel icon column, flat selection fill and a
// thin frame. Its window has no system border at all, so nothing has to be
// stripped from it.
#pragma once

#include <string>
#include <vector>

#include "desktop/skin/mfc/afxcmn.h"
#include "desktop/skin/skin_base.h"

struct CYaMenuItem {
  virtual ~CYaMenuItem() = default;
  int kind = 0;  // 0 string, 1 separator
  int reserved = 0;
};

struct CYaMenuString : CYaMenuItem {
  std::string text;
  CSkinImage* icon = nullptr;
  CSkinImage* hover_icon = nullptr;
};

struct CYaMenuSeparator : CYaMenuItem {
  CYaMenuSeparator() { kind = 1; }
};

class CYaMenu : public CMenu, public YaDialogBase {
 public:
  CYaMenu();
  ~CYaMenu() override;

  void SetIconColumn(BOOL on) { icon_column_ = on; }
  BOOL CreatePopupMenu();
  BOOL AppendItem(UINT id, const std::string& text, UINT icon, UINT hover_icon, UINT flags);
  BOOL TrackPopupMenu(int x, int y, CWnd* owner);

  void MeasureItem(LPMEASUREITEMSTRUCT mis) override;
  void DrawItem(LPDRAWITEMSTRUCT dis) override;

 private:
  int TotalHeight() const;
  BOOL icon_column_ = TRUE;
  std::vector<CYaMenuItem*> records_;
};
