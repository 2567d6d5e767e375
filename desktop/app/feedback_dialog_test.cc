// The feedback window: how the message is encoded into the request path,
// and what a submission does against a server on 127.0.0.1.
#include "desktop/app/feedback_dialog.h"

#include <QMouseEvent>

#include "desktop/app/dialog_shots.h"
#include "desktop/app/fake_kernel.h"
#include "kernel/runtime/test_http_server.h"
#include "desktop/app/ui_helpers.h"
#include "gtest/gtest.h"

namespace {

// The cases cover the blank, multi-byte UTF-8 text, the characters kept as they are, the
// separators of the feedback path, and empty input.
TEST(Feedback, UrlEncoding) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"a b&c", "a+b%26c"},
      {"提建议", "%E6%8F%90%E5%BB%BA%E8%AE%AE"},
      {"a-z_0.9~", "a-z_0.9~"},
      {"x/y", "x%2Fy"},
      {"100%|?#", "100%25%7C%3F%23"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(c.out, UrlEncode(c.in)) << c.in;
  // The '/' inside the suggestion is encoded, while the '|' that FeedbackUrl puts after the
  // version stays plain.
  EXPECT_EQ("https://fb.example/app.php/feedback/dev/1.0.0.0|%E5%85%B6%E5%AE%83/a%2Fb/none",
            FeedbackUrl("https://fb.example/app.php/feedback/", "dev", "1.0.0.0", "其它", "a/b",
                        "none"));
}

// A fixed id lets the expected request path be written out in full.
class UuidKernel : public yt::FakeKernel {
 public:
  std::string GetDeviceUuid() override { return "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0"; }
};

// Delivers queued events, so that effects of showing or submitting are in place before the checks.
void Drain() {
  QApplication::sendPostedEvents();
  QApplication::processEvents();
}

void ClickRow(CWnd* dlg, int row) {
  // x 40 lies inside the column and 18 is about half a row: row 3 gives y 163, and (163 - 34) / 37
  // is 3 again.
  QMouseEvent press(QEvent::MouseButtonPress, QPointF(40, 34 + 37 * row + 18), QPointF(),
                    Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(dlg, &press);
}

TEST(Feedback, SubmissionAgainstALoopbackServer) {
  UuidKernel kernel;
  // The kernel is a local object, so the pointer is reset to null at the end of the test.
  SetAppKernelForTest(&kernel);
  TestHttpServer server;
  std::vector<std::string> thanks;
  CFeedBack dlg(server.Base());
  dlg.thank = [&](const std::string& text) { thanks.push_back(text); };
  dlg.Create(CFeedBack::kTemplate);
  dlg.show();
  Drain();
  ExpectSkinnedFrame(SaveShot(&dlg, "feedback"), 540, 332, "feedback");

  // Nothing typed: a red line, and nothing is sent.
  dlg.SubmitButton().Click();
  EXPECT_FALSE(dlg.Warning().isHidden());
  EXPECT_TRUE(server.Requests().empty());

  // The suggestion takes several lines; the contact one.
  EXPECT_NE(nullptr, dlg.SuggestionEdit().Lines());
  EXPECT_EQ(nullptr, dlg.ContactEdit().Lines());

  // Typed text stays when another category is chosen.
  ClickRow(&dlg, 3);
  EXPECT_EQ(3, dlg.Category());
  EXPECT_EQ("还想说点什么咧:", dlg.Label().GetWindowText());
  // Cue mode has to end first, since OnSubmit treats a box in cue mode as empty.
  dlg.SuggestionEdit().ShowCueText(FALSE);
  dlg.SuggestionEdit().SetWindowText("同步很快 / fast\nok");
  // Going to another row and back would show if SelectCategory replaced typed text with a cue.
  ClickRow(&dlg, 1);
  ClickRow(&dlg, 3);
  EXPECT_EQ("同步很快 / fast\nok", dlg.SuggestionEdit().GetWindowText());

  dlg.SubmitButton().Click();
  Drain();
  // The blank before the slash becomes '+', the slash "%2F" and the line break "%0A"; the
  // untouched contact box gives "none".
  const std::string path = "/app.php/feedback/0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0/" +
                           GetProductVersion(GetModuleFilePath()) +
                           "|%E5%85%B6%E5%AE%83/%E5%90%8C%E6%AD%A5%E5%BE%88%E5%BF%AB+%2F+fast%0Aok/none";
  EXPECT_EQ(std::vector<std::string>{path}, server.Requests());
  EXPECT_EQ(std::vector<std::string>{"提交成功！感谢您对雅拓的支持！"}, thanks);
  EXPECT_TRUE(dlg.isHidden());
  SetAppKernelForTest(nullptr);
}

TEST(Feedback, NoServerOrNoAnswerKeepsTheDialogOpen) {
  // Starting and deleting a server yields a well-formed address that this server no longer
  // answers.
  TestHttpServer* gone = new TestHttpServer();
  const std::string closed = gone->Base();
  delete gone;
  // The empty address ends OnSubmit before a URL is built; the other one goes through the real
  // SendFeedback, as only thank is replaced.
  const struct {
    std::string server;
    std::string told;
  } cases[] = {{std::string(), "未设置反馈服务器，反馈无法提交"},
               {closed, "反馈提交失败，请检查网络后重试"}};
  for (const auto& c : cases) {
    const std::string& server = c.server;
    std::vector<std::string> told;
    CFeedBack dlg(server);
    dlg.thank = [&](const std::string& text) { told.push_back(text); };
    dlg.Create(CFeedBack::kTemplate);
    dlg.show();
    dlg.SuggestionEdit().ShowCueText(FALSE);
    dlg.SuggestionEdit().SetWindowText("hello");
    dlg.SubmitButton().Click();
    Drain();
    EXPECT_EQ(std::vector<std::string>{c.told}, told) << "the user is told why";
    EXPECT_FALSE(dlg.isHidden()) << server;
    // The text must survive a failure so that the user can submit again.
    EXPECT_EQ("hello", dlg.SuggestionEdit().GetWindowText());
  }
}

}  // namespace
