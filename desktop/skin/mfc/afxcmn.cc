#include "desktop/skin/mfc/afxwin.h"

// Makes the placeholder window for one control of a dialog template; the
// dialog's member control replaces it when it is subclassed.
CWnd* CreateTemplateControl(const std::string& cls) {
  if (cls == "BUTTON") return new CButton();
  if (cls == "STATIC") return new CStatic();
  return new CWnd();
}
