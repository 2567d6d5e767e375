/*
 * Paints a dialog into an off-screen bitmap and copies it to the window in one step. OnInitDialog
 * creates the buffer at the first client size; OnPaint sets up the DC if that has not happened and
 * replaces the bitmap whenever the client size has changed. mem_ready_ records that the DC exists
 * and that previous_bitmap_ can be selected back.
 */
#include "desktop/skin/ya_dialog.h"

CYaDialog::CYaDialog(UINT template_id, CWnd* parent) : CDialog(template_id, parent) {
  // The size is in tenths of a point, so 90 means 9 points.
  dialog_font_.CreatePointFont(90, "微软雅黑");
}

CYaDialog::~CYaDialog() {
  if (mem_ready_) {
    // A bitmap cannot be deleted while it is selected into a DC, so the previous one goes back
    // first.
    mem_dc_.SelectObject(previous_bitmap_);
    mem_bitmap_.DeleteObject();
  }
}

BOOL CYaDialog::OnInitDialog() {
  CDialog::OnInitDialog();
  CRect client;
  GetClientRect(&client);
  mem_dc_.CreateCompatibleDC(nullptr);
  mem_bitmap_.CreateCompatibleBitmap(&mem_dc_, client.Width(), client.Height());
  previous_bitmap_ = mem_dc_.SelectObject(&mem_bitmap_);
  mem_ready_ = true;
  // Major version 5 covers Windows 2000 and XP. From Vista on, the font goes to the direct
  // children that exist by now; a control created later has to be given it separately.
  if (GetOsMajorVersion() > 5) {
    SendMessage(WM_SETFONT, reinterpret_cast<WPARAM>(&dialog_font_), TRUE);
    for (QObject* child : children()) {
      if (CWnd* w = dynamic_cast<CWnd*>(child)) {
        w->SendMessage(WM_SETFONT, reinterpret_cast<WPARAM>(&dialog_font_), TRUE);
      }
    }
  }
  tooltip_.Create(this, 0);
  tooltip_.Activate(TRUE);
  return TRUE;
}

void CYaDialog::OnPaint() {
  CPaintDC dc(this);
  CRect client;
  GetClientRect(&client);
  const int cx = client.Width();
  const int cy = client.Height();
  if (!mem_ready_) {
    mem_dc_.CreateCompatibleDC(nullptr);
    previous_bitmap_ = mem_dc_.SelectObject(&mem_bitmap_);
    mem_ready_ = true;
  }
  if (mem_bitmap_.GetSize() != CSize(cx, cy)) {
    mem_dc_.SelectObject(previous_bitmap_);
    mem_bitmap_.DeleteObject();
    mem_bitmap_.CreateCompatibleBitmap(&dc, cx, cy);
    previous_bitmap_ = mem_dc_.SelectObject(&mem_bitmap_);
  }
  // Wipes the last frame, so whatever DrawSkin leaves untouched is white.
  CSkinManager::FillSolid(&mem_dc_, client, 0xFFFFFF);
  DrawSkin(&mem_dc_, cx, cy);
  dc.BitBlt(0, 0, cx, cy, &mem_dc_, 0, 0, SRCCOPY);
}

void CYaDialog::DrawBorder(CDC* dc, int cx, int cy, COLORREF color) {
  if (!dc) return;
  dc->FillSolidRect(0, 0, cx, 1, color);
  dc->FillSolidRect(0, 0, 1, cy, color);
  // The last column is cx - 1; for a width of 1 it coincides with the left edge.
  dc->FillSolidRect(cx - 1, 0, 1, cy, color);
  dc->FillSolidRect(0, cy - 1, cx, 1, color);
}
