/*
 * Runs a skinned dialog that turns a category, a typed text and an optional contact into one GET
 * request. The constructor registers the template and strings and sets the two replaceable
 * callbacks; OnInitDialog then sizes the window and places the controls. A click in the left
 * column reaches SelectCategory, whose category_ index later picks the URL text, the thanks string
 * and the highlighted row. OnSubmit checks the input, builds the URL, calls send, and ends the
 * dialog itself once send reports success.
 */
#include "desktop/app/feedback_dialog.h"

#include "kernel/runtime/http_client.h"
#include "desktop/app/page_common.h"
#include "desktop/app/ui_helpers.h"
#include "desktop/skin/res/strings.h"
#include "desktop/skin/ya_message_box.h"

namespace {

// Painting and hit testing share these two numbers: row i starts at 34 + 37 * i, so row 2 covers y
// 108 to 144.
const int kRowHeight = 37;
const int kRowTop = 34;

// shown is drawn in the column and may hold a blank for looks, while sent goes into the URL;
// thanks is a string id, not a text.
struct Category {
  const char* shown;
  const char* sent;
  const char* cue;
  const char* label;
  UINT thanks;
};
// The position here is the value of category_. The count 4 is written out in CategoryText,
// SelectCategory, OnLButtonDown and DrawSkin, so a new row must change those too.
const Category kCategories[] = {
    {"提建议", "提建议", "请将你宝贵的建议和意见砸向我们吧！", "提点建议吧:", 382},
    {"有错误", "有错误", "告诉我们，我们会尽快修改哒~", "发现错误啦:", 383},
    {"不会用", "不会用", "让我们来帮你解决使用上的小疑问吧！", "使用上有困惑呢:", 384},
    {"其 它", "其它", "赶快来吐槽呀，我们都会看到的！", "还想说点什么咧:", 385},
};

// Ids 382 to 385 must match the thanks column of kCategories; 322 serves as window title and
// message box caption.
void RegisterFeedbackStrings() {
  SetResStrings({
      {322, "反馈"},
      {382, "提交成功！感谢您对雅拓的建议！"},
      {383, "提交成功！我们会尽快修改错误！"},
      {384, "提交成功！我们将尽快解决您的疑惑！"},
      {385, "提交成功！感谢您对雅拓的支持！"},
  });
}

// Runs on the caller's thread, so OnSubmit waits for it, with the total time limit set to 15
// seconds.
bool SendFeedback(const std::string& url) {
  yt::HttpOptions options;
  options.connect_timeout_ms = 1000;
  options.total_timeout_ms = 15000;
  size_t got = 0;
  long status = 0;
  // The reply is not looked at beyond its first bytes.
  const int r = yt::HttpGet(url, options,
                        [&got](const char*, size_t size) {
                          // The piece is counted before the test: pieces of 600 and 600 bytes give
                          // 600, go on, then 1200, stop.
                          got += size;
                          return got < 1024;
                        },
                        &status);
  // Stopping the transfer in the sink still counts as delivered, provided a status had already
  // arrived.
  return r == yt::kHttpOk || (r == yt::kHttpStopped && status != 0);
}

}  // namespace

std::string UrlEncode(const std::string& bytes) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The unsigned type matters: byte 0xE6 must give kHex[14] and kHex[6], "%E6", where a signed
  // char could yield a negative index.
  for (unsigned char c : bytes) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string FeedbackUrl(const std::string& base, const std::string& device,
                        const std::string& version, const std::string& category,
                        const std::string& suggestion, const std::string& contact) {
  // A '/' typed by the user becomes "%2F" and cannot add a path part. Device and version go in as
  // given, so the caller encodes the device beforehand.
  return base + device + "/" + version + "|" + UrlEncode(category) + "/" + UrlEncode(suggestion) +
         "/" + UrlEncode(contact);
}

std::string CFeedBack::CategoryText(int row) {
  return row >= 0 && row < 4 ? kCategories[row].sent : std::string();
}

void CFeedBack::RegisterTemplate() {
  // Several dialogs may be constructed; the template is registered just for the first.
  if (FindDialogTemplate(kTemplate)) return;
  const DWORD item = WS_CHILD | WS_VISIBLE | WS_TABSTOP;
  const DWORD text = WS_CHILD | WS_VISIBLE;
  // The positions and sizes are provisional, as OnInitDialog moves the controls. ES_WANTRETURN
  // lets Enter start a new line in the suggestion, and the warning lacks WS_VISIBLE so that it
  // starts hidden.
  RegisterDialogTemplate(DialogTemplate{
      kTemplate,
      WS_POPUP | WS_SYSMENU,
      360,
      221,
      "",
      {
          {IDC_SUBMIT, "BUTTON", "提交反馈", 0, 0, 50, 17, item},
          {IDC_SUGGESTION, "EDIT", "", 0, 0, 200, 60,
           item | ES_MULTILINE | ES_AUTOVSCROLL | ES_WANTRETURN},
          {IDC_CONTACT, "EDIT", "", 0, 0, 200, 14, item | ES_AUTOHSCROLL},
          {IDC_LABEL, "STATIC", "提点建议吧:", 0, 0, 100, 12, text},
          {1103, "STATIC", "留下我的联系方式:", 0, 0, 100, 12, text},
          {IDC_WARNING, "STATIC", "请留下您的反馈内容吧！", 0, 0, 100, 12, WS_CHILD},
      }});
}

// The base class gets only the template number; the body registers the template before a caller
// can create the window.
CFeedBack::CFeedBack(const std::string& server, CWnd* parent)
    : CYaDialog(kTemplate, parent), server_(server) {
  RegisterTemplate();
  RegisterFeedbackStrings();
  send = SendFeedback;
  // The callback holds this, so it must not be used after the dialog is gone.
  thank = [this](const std::string& text) {
    CYaMessageBox box(text, LoadResString(322), 0, this);
    box.SetIconImage(371);  // thanks, not a warning
    box.DoModal();
  };
}

void CFeedBack::DoDataExchange(CDataExchange* dx) {
  CYaDialog::DoDataExchange(dx);
  DDX_Control(dx, IDC_SUBMIT, submit_);
  DDX_Control(dx, IDC_SUGGESTION, suggestion_);
  DDX_Control(dx, IDC_CONTACT, contact_);
  DDX_Control(dx, IDC_LABEL, label_);
  DDX_Control(dx, 1103, contact_label_);
  DDX_Control(dx, IDC_WARNING, warning_);
}

BOOL CFeedBack::OnInitDialog() {
  CYaDialog::OnInitDialog();
  SetDefID(IDC_SUBMIT);
  SetWindowText(LoadResString(322));
  caption_.LoadFromResource(nullptr, 356, "PNG");
  icon_.LoadFromResource(nullptr, 372, "PNG");
  SetWindowPos(nullptr, 0, 0, 540, 332, SWP_NOMOVE | SWP_NOZORDER);
  // Measured after the resize, because the positions below derive from it: a client of 540 by 332
  // puts the button at 444, 292 and makes the edits 405 wide.
  CRect client;
  GetClientRect(&client);
  const int cx = client.Width();
  const int cy = client.Height();

  CreateCloseButton(close_, this, cx);

  submit_.SetStateImages(354, 353, 355, 0, "PNG");
  submit_.SetParentDC(GetMemDC());
  submit_.SetTextColors(0xFFFFFF, 0xFFFFFF);
  submit_.MoveWindow(cx - 96, cy - 40, 80, 28);

  const RECT margins{3, 3, 3, 3};
  for (CYaEdit* e : {&suggestion_, &contact_}) {
    e->SetNormalBorderImage(316, "PNG", &margins);
    e->SetFocusBorderImage(315, "PNG", &margins);
    e->SetParentDC(GetMemDC());
  }
  label_.SetParentDC(GetMemDC());
  label_.SetColor(0x333333);
  label_.MoveWindow(115, 45, 300, 20);
  suggestion_.MoveWindow(115, 70, cx - 135, 120);
  contact_label_.SetParentDC(GetMemDC());
  contact_label_.SetColor(0x333333);
  contact_label_.MoveWindow(115, 200, 300, 20);
  contact_.MoveWindow(115, 225, cx - 135, 28);
  warning_.SetParentDC(GetMemDC());
  // Colours are in COLORREF order, blue first, so this is red.
  warning_.SetColor(0x0000FF);
  warning_.MoveWindow(115, cy - 34, 250, 20);
  warning_.ShowWindow(SW_HIDE);

  suggestion_.SetCueText("请将您宝贵的建议和意见砸向我们吧！");
  // From here on, cue mode is what SelectCategory and OnSubmit take to mean that nothing was
  // typed.
  suggestion_.ShowCueText(TRUE);
  contact_.SetCueText("我们期待与您联系。请放心，您的私人信息将受到严格的保密哟~");
  contact_.ShowCueText(TRUE);
  return TRUE;
}

void CFeedBack::SelectCategory(int row) {
  // Rejecting other rows keeps category_ a valid index for OnSubmit and DrawSkin.
  if (row < 0 || row >= 4) return;
  category_ = row;
  // Typed text stays; only an empty, unfocused box shows the new hint.
  if (suggestion_.IsCueMode()) {
    suggestion_.SetCueText(kCategories[row].cue);
    suggestion_.ShowCueText(TRUE);
  }
  label_.SetWindowText(kCategories[row].label);
  Invalidate();
}

void CFeedBack::OnSubmit() {
  if (suggestion_.IsCueMode()) {
    warning_.ShowWindow(SW_SHOW);
    return;
  }
  warning_.ShowWindow(SW_HIDE);
  const std::string suggestion = suggestion_.GetWindowText();
  // An untouched contact box sends the word "none", so the cue text is not sent as a contact.
  const std::string contact = contact_.IsCueMode() ? std::string("none") : contact_.GetWindowText();
  // The dialog stays open with its texts whenever nothing was delivered.
  if (server_.empty()) {
    if (thank) thank("未设置反馈服务器，反馈无法提交");
    return;
  }
  std::string device;
  // Without a kernel the device part of the URL stays empty and the message is still sent.
  if (yt::IYaltorKernel* kernel = AppKernel()) device = kernel->GetDeviceUuid();
  // Stored before sending, so LastUrl also shows an attempt that failed.
  last_url_ = FeedbackUrl(server_ + "/app.php/feedback/", UrlEncode(device),
                          GetProductVersion(GetModuleFilePath()), CategoryText(category_),
                          suggestion, contact);
  if (!send || !send(last_url_)) {
    if (thank) thank("反馈提交失败，请检查网络后重试");
    return;
  }
  // Comes before OnOK because the default callback opens a modal box with this dialog as its
  // parent.
  if (thank) thank(LoadResString(kCategories[category_].thanks));
  OnOK();
}

BOOL CFeedBack::OnCommand(WPARAM wp, LPARAM lp) {
  if (LOWORD(wp) == IDC_SUBMIT) {
    OnSubmit();
    return TRUE;
  }
  return CYaDialog::OnCommand(wp, lp);
}

void CFeedBack::OnLButtonDown(UINT flags, CPoint point) {
  CRect client;
  GetClientRect(&client);
  // The top strip acts as a title bar: the press is passed on as one on the caption.
  if (point.y < 35) {
    PostMessage(WM_NCLBUTTONDOWN, HTCAPTION, MAKELPARAM(point.x, point.y));
  } else if (point.x >= 1 && point.x < 96) {
    // For example y 100 gives 66 / 37 = 1, while y 182 gives 148 / 37 = 4, below the last row, and
    // is ignored.
    const int row = (point.y - kRowTop) / kRowHeight;
    if (point.y >= kRowTop && row < 4) SelectCategory(row);
  }
  CYaDialog::OnLButtonDown(flags, point);
}

void CFeedBack::DrawSkin(CDC* dc, int cx, int cy) {
  DrawCaptionFrame(dc, cx, cy, caption_, icon_, CRect(0, 0, 36, 33), &dialog_font_, LoadResString(322));
  dc->FillSolidRect(1, kRowTop, 96, cy - 35, 0xF7F0E7);
  // Painted after the column and before the texts, so it covers the first and not the second; it
  // is one pixel wider than the column.
  dc->FillSolidRect(1, kRowTop + kRowHeight * category_, 97, kRowHeight, 0xFFFFFF);
  dc->SetTextColor(0xAE7F35);
  for (int i = 0; i < 4; ++i) {
    CRect row(1, kRowTop + kRowHeight * i, 96, kRowTop + kRowHeight * (i + 1));
    dc->DrawText(kCategories[i].shown, &row, DT_SINGLELINE | DT_CENTER | DT_VCENTER);
  }
}
