// The first-run dialog that asks for the sync pass phrase. Devices with the
// same pass phrase belong to one account and find and sync each other.
#ifndef YT_DESKTOP_APP_WIZARD_H_
#define YT_DESKTOP_APP_WIZARD_H_

#include <string>

#include "desktop/app/main_window.h"
#include "desktop/skin/ya_edit.h"

// The account password that goes with the pass phrase: the same on every
// device and wherever the pass phrase is entered, so one account keeps one
// token.
extern const char kAccountPassword[];

// Why a pass phrase is refused.
enum PassphraseCheck { kPassphraseOk = 0, kPassphraseTooShort = 1, kPassphraseBadCharacters = 2 };
// At least 8 characters, ASCII letters and digits only; nothing typed counts
// as too short. Characters are checked before the length.
PassphraseCheck CheckPassphrase(const std::string& text, bool nothing_typed);

class CWizardSetUp : public CYaDialog {
 public:
  enum {
    kTemplate = 117, kBack = 1001, kFinish = 1002, kEdit = 1075, kShowChars = 1076,
    kAutoStart = 1079, kBadChars = 1058, kTooShort = 1059,
  };
  explicit CWizardSetUp(CWnd* parent = nullptr);
  static void RegisterTemplate();

  BOOL OnInitDialog() override;
  // The pass phrase, read after IDOK.
  const std::string& Passphrase() const { return passphrase_; }

  CYaEdit& Edit() { return edit_; }
  CYaTextButton& FinishButton() { return finish_; }
  CYaButton& ShowCharsBox() { return show_chars_; }
  CYaButton& CloseButton() { return close_; }
  CYaLabel& TooShortText() { return too_short_; }
  CYaLabel& BadCharsText() { return bad_chars_; }

 protected:
  void DoDataExchange(CDataExchange* dx) override;
  void DrawSkin(CDC* dc, int cx, int cy) override;
  BOOL OnCommand(WPARAM wp, LPARAM lp) override;
  void OnLButtonDown(UINT flags, CPoint point) override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  void OnFinish();

  CSkinImage header_;
  CSkinImage icon_;
  CYaButton close_;
  CYaButton cancel_;
  CYaButton back_;
  CYaTextButton finish_;
  CYaEdit edit_;
  CYaButton show_chars_;
  CYaButton auto_start_;
  CYaLabel prompt_;
  CYaLabel explain_;
  CYaLabel too_short_;
  CYaLabel bad_chars_;
  std::string passphrase_;
  wchar_t password_char_ = 0;
  int auto_start_value_ = 1;
};

#endif  // YT_DESKTOP_APP_WIZARD_H_
