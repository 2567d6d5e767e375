// The skinned message box and the scroll-bar overlay of the lists.
#pragma once

#include <string>

#include "desktop/skin/ya_button.h"
#include "desktop/skin/ya_dialog.h"

class CYaMessageBox : public CYaDialog {
 public:
  enum { kTemplate = 133, kOk = 1086, kYes = 1001, kNo = 1012, kRemind = 1090 };

  explicit CYaMessageBox(CWnd* parent = nullptr);
  CYaMessageBox(const std::string& text, const std::string& caption, int button_type,
                CWnd* parent = nullptr);
  CYaMessageBox(const std::string& text, BOOL show_remind, const std::string& caption,
                int button_type, CWnd* parent = nullptr);

  BOOL OnInitDialog() override;
  // The picture beside the text: a question mark for a yes/no question, a
  // warning sign for a box with 确定 only (a refusal or a failure), unless
  // set before the box opens.
  static constexpr UINT kQuestionIcon = 324;
  static constexpr UINT kWarningIcon = 426;
  void SetIconImage(UINT id) { icon_id_ = id; }
  // The button Enter presses (确定, or 是 for a question, unless set before
  // the box opens): a question whose yes gives something up says no.
  void SetDefaultButton(UINT id) { default_id_ = id; }
  UINT IconImage() const { return icon_id_ ? icon_id_ : button_type_ == 0 ? kWarningIcon : kQuestionIcon; }
  // Whether "不再提醒" was ticked; read after DoModal.
  BOOL IsRemindChecked() const { return remind_checked_ != 0; }
  const std::string& GetCaption() const { return caption_; }
  CYaButton& OkButton() { return ok_; }
  CYaButton& YesButton() { return yes_; }
  CYaButton& NoButton() { return no_; }
  CYaButton& RemindBox() { return remind_; }
  CYaButton& CloseButton() { return close_; }

  static void RegisterTemplate();

 protected:
  void DoDataExchange(CDataExchange* dx) override;
  void DrawSkin(CDC* dc, int cx, int cy) override;
  BOOL OnCommand(WPARAM wp, LPARAM lp) override;
  void OnSize(UINT type, int cx, int cy) override;
  void OnLButtonDown(UINT flags, CPoint point) override;

 private:
  CSkinImage header_;
  CSkinImage small_icon_;
  CSkinImage large_icon_;
  CYaButton close_;
  CYaButton ok_;
  CYaButton yes_;
  CYaButton no_;
  CYaButton remind_;
  std::string text_;
  std::string caption_;
  int button_type_ = 0;
  BOOL show_remind_ = FALSE;
  int remind_checked_ = 0;
  UINT icon_id_ = 0;
  UINT default_id_ = 0;
};

// A static window laid over a list's vertical scroll bar that draws the bar
// from skin bitmaps.
class CYaScrollBar : public CStatic {
 public:
  BOOL AttachTo(CWnd* target, int orientation, BOOL scaling);
  void UpdatePosition();
  CWnd* GetTarget() const { return target_; }

 protected:
  void OnPaint() override;

 private:
  CWnd* target_ = nullptr;
  int orientation_ = 1;
  BOOL scaling_ = FALSE;
};
