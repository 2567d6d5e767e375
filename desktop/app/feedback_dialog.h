// The "反馈" window: the user picks a category, writes a suggestion and
// optionally a way to reach them; the whole message travels in the path of
// one GET to the feedback server.
#ifndef YT_DESKTOP_APP_FEEDBACK_DIALOG_H_
#define YT_DESKTOP_APP_FEEDBACK_DIALOG_H_

#include <functional>
#include <string>

#include "desktop/app/main_window.h"
#include "desktop/skin/ya_edit.h"

// Letters, digits and "-_.~" stay, a blank becomes '+', every other byte
// "%XX" (upper-case hexadecimal).
std::string UrlEncode(const std::string& bytes);
// base + "<device>/<version>|<category>/<suggestion>/<contact>", the last
// three encoded.
std::string FeedbackUrl(const std::string& base, const std::string& device,
                        const std::string& version, const std::string& category,
                        const std::string& suggestion, const std::string& contact);

class CFeedBack : public CYaDialog {
 public:
  enum { kTemplate = 131, IDC_SUBMIT = 1036, IDC_SUGGESTION = 1049, IDC_CONTACT = 1051,
         IDC_LABEL = 1104, IDC_WARNING = 1105 };
  // server: the feedback server's address (a setting); empty sends nothing.
  explicit CFeedBack(const std::string& server, CWnd* parent = nullptr);
  static void RegisterTemplate();
  BOOL OnInitDialog() override;

  // Sends one request; true when the server answered. Tests may replace it.
  std::function<bool(const std::string& url)> send;
  // Shows the thanks, or why nothing was sent; tests replace it.
  std::function<void(const std::string& text)> thank;

  int Category() const { return category_; }
  void SelectCategory(int row);
  static std::string CategoryText(int row);
  CYaEdit& SuggestionEdit() { return suggestion_; }
  CYaEdit& ContactEdit() { return contact_; }
  CYaLabel& Label() { return label_; }
  CYaLabel& Warning() { return warning_; }
  CYaTextButton& SubmitButton() { return submit_; }
  const std::string& LastUrl() const { return last_url_; }

 protected:
  void DoDataExchange(CDataExchange* dx) override;
  void DrawSkin(CDC* dc, int cx, int cy) override;
  BOOL OnCommand(WPARAM wp, LPARAM lp) override;
  void OnLButtonDown(UINT flags, CPoint point) override;

 private:
  void OnSubmit();

  std::string server_;
  CSkinImage caption_;
  CSkinImage icon_;
  CYaButton close_;
  CYaTextButton submit_;
  CYaEdit suggestion_;
  CYaEdit contact_;
  CYaLabel label_;
  CYaLabel contact_label_;
  CYaLabel warning_;
  int category_ = 0;
  std::string last_url_;
};

#endif  // YT_DESKTOP_APP_FEEDBACK_DIALOG_H_
