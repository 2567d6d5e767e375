// The tray, the set-up wizard, the close box and the main window, driven as
// the user would, on the offscreen platform.
#include <deque>

#include <QAction>
#include <QApplication>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMenu>
#include <QTimer>

#include "desktop/app/auto_updater.h"
#include "desktop/app/event_listener.h"
#include "desktop/app/fake_kernel.h"
#include "desktop/app/firewall.h"
#include "desktop/app/main_window.h"
#include "desktop/app/settings.h"
#include "desktop/app/test_home.h"
#include "desktop/app/ui_helpers.h"
#include "desktop/app/wizard.h"
#include "desktop/skin/ya_message_box.h"
#include "gtest/gtest.h"

namespace {

// Records WM_COMMAND and private messages a window receives.
class Target : public CWnd {
 public:
  std::vector<std::pair<UINT, WPARAM>> got;
  LRESULT WindowProc(UINT msg, WPARAM wp, LPARAM lp) override {
    if (msg == WM_COMMAND || msg >= 0x500) got.emplace_back(msg, wp);
    return CWnd::WindowProc(msg, wp, lp);
  }
};

void Drain() {
  QApplication::sendPostedEvents();
  QApplication::processEvents();
}

TEST(Tray, MenuOrderDefaultItemAndDoubleClick) {
  CSystemTray tray;
  Target target;
  tray.AddIcon("雅拓", QIcon(), 165, false);
  tray.SetCommandTarget(&target);
  std::vector<std::string> texts;
  for (QAction* a : tray.Menu()->actions()) {
    texts.push_back(a->isSeparator() ? "-" : a->text().toStdString());
  }
  EXPECT_EQ((std::vector<std::string>{"进入雅拓", "-", "检查更新", "提交反馈", "帮助", "-", "退出"}),
            texts);
  ASSERT_NE(nullptr, tray.Menu()->defaultAction());
  EXPECT_EQ("进入雅拓", tray.Menu()->defaultAction()->text().toStdString());

  EXPECT_EQ(0, tray.OnIconMessage(99, WM_TRAY_DBLCLK)) << "another icon's message";
  EXPECT_EQ(1, tray.OnIconMessage(165, WM_TRAY_DBLCLK));
  tray.Menu()->actions().back()->trigger();
  Drain();
  const std::vector<std::pair<UINT, WPARAM>> expected = {
      {WM_COMMAND, MAKEWPARAM(ID_TRAY_OPEN, 0)}, {WM_COMMAND, MAKEWPARAM(ID_TRAY_EXIT, 0)}};
  EXPECT_EQ(expected, target.got);
}

TEST(Tray, BalloonTextAndTitleAreCut) {
  CSystemTray tray;
  tray.AddIcon("雅拓", QIcon(), 165, false);
  std::string text, title;
  for (int i = 0; i < 300; ++i) text += "文";
  for (int i = 0; i < 70; ++i) title += "t";
  tray.ShowBalloonTip(text, title, 30);
  EXPECT_EQ(CutCharacters(text, 255), tray.LastBalloonText());
  EXPECT_EQ(255u * 3, tray.LastBalloonText().size());
  EXPECT_EQ(std::string(63, 't'), tray.LastBalloonTitle());
  EXPECT_EQ("ab", CutCharacters("ab", 5));
}

TEST(Firewall, NothingToDoUnlessTheRuleCannotBeAdded) {
  struct Fake : IFirewallUtil {
    int32_t on_result, allow_result;
    bool on;
    int allows = 0;
    Fake(int32_t r, bool o, int32_t a) : on_result(r), allow_result(a), on(o) {}
    int32_t IsFirewallOn(bool* o) override {
      *o = on;
      return on_result;
    }
    int32_t AllowApplication(const std::string&, const std::string& name,
                             const std::string& description) override {
      ++allows;
      EXPECT_EQ("雅拓", name);
      EXPECT_EQ("雅拓服务", description);
      return allow_result;
    }
  };
  const struct {
    int32_t on_result;
    bool on;
    int32_t allow_result;
    int expected;
    int allows;
  } cases[] = {{kFirewallUnavailable, true, -1, 1, 0}, {0, false, -1, 1, 0},
               {0, true, 0, 1, 1}, {0, true, kFirewallUnavailable, 0, 1}};
  for (const auto& c : cases) {
    Fake fake(c.on_result, c.on, c.allow_result);
    EXPECT_EQ(c.expected, EnsureFirewallRule(&fake, "/bin/sh"));
    EXPECT_EQ(c.allows, fake.allows);
  }
  CFirewallUtil none;
  bool on = true;
  EXPECT_EQ(kFirewallUnavailable, none.IsFirewallOn(&on));
  EXPECT_EQ(1, EnsureFirewallRule(&none, "/bin/sh"));
  EXPECT_EQ(2, none.AllowApplication("/no/such/file", "雅拓", "雅拓服务"));
}

TEST(Wizard, PassphraseRules) {
  const struct {
    const char* text;
    bool nothing_typed;
    PassphraseCheck result;
  } cases[] = {
      {"abcd1234", false, kPassphraseOk},
      {"ABCDEFGHIJ", false, kPassphraseOk},
      {"abc1234", false, kPassphraseTooShort},
      {"", true, kPassphraseTooShort},
      {"abcd_1234", false, kPassphraseBadCharacters},
      {"ab_1", false, kPassphraseBadCharacters},
      {"口令口令口令口令", false, kPassphraseBadCharacters},
      {"abcd 1234", false, kPassphraseBadCharacters},
  };
  for (const auto& c : cases) EXPECT_EQ(c.result, CheckPassphrase(c.text, c.nothing_typed)) << c.text;
}

// Runs a dialog and performs steps once its loop runs.
template <typename Dialog, typename Steps>
intptr_t RunWith(Dialog& dialog, Steps steps) {
  QTimer::singleShot(0, [&]() { steps(dialog); });
  return dialog.DoModal();
}

TEST(Wizard, ShowsTheReasonAndFinishesWithAGoodPassphrase) {
  TestHome home;
  CWizardSetUp wizard;
  const intptr_t result = RunWith(wizard, [](CWizardSetUp& w) {
    EXPECT_EQ(QSize(430, 220), w.size());
    EXPECT_TRUE(w.Edit().IsCueMode());
    EXPECT_TRUE(w.TooShortText().isHidden());
    EXPECT_TRUE(w.BadCharsText().isHidden());
    w.FinishButton().Click();  // nothing typed
    EXPECT_FALSE(w.TooShortText().isHidden());
    EXPECT_TRUE(w.BadCharsText().isHidden());

    w.Edit().ShowCueText(FALSE);
    EXPECT_NE(0, w.Edit().GetPasswordChar()) << "typed text is masked by default";
    w.Edit().SetWindowText("abc_");
    w.FinishButton().Click();
    EXPECT_TRUE(w.TooShortText().isHidden());
    EXPECT_FALSE(w.BadCharsText().isHidden());
    EXPECT_FALSE(w.isHidden()) << "still open";

    w.ShowCharsBox().Click();
    EXPECT_EQ(0, w.Edit().GetPasswordChar());
    w.ShowCharsBox().Click();
    EXPECT_NE(0, w.Edit().GetPasswordChar());

    w.Edit().SetWindowText("secret99");
    w.FinishButton().Click();
  });
  EXPECT_EQ(IDOK, result);
  EXPECT_EQ("secret99", wizard.Passphrase());
  EXPECT_TRUE(CAutoCheckUpdate().IsEnabled()) << "a new installation checks for updates";
}

TEST(Wizard, EnterInTheEditFinishes) {
  TestHome home;
  CWizardSetUp wizard;
  EXPECT_EQ(IDOK, RunWith(wizard, [](CWizardSetUp& w) {
              QKeyEvent enter(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
              QApplication::sendEvent(w.Edit().Field(), &enter);
              EXPECT_FALSE(w.TooShortText().isHidden()) << "nothing typed";
              w.Edit().ShowCueText(FALSE);
              w.Edit().SetWindowText("abcdefgh");
              QApplication::sendEvent(w.Edit().Field(), &enter);
            }));
  EXPECT_EQ("abcdefgh", wizard.Passphrase());
}

TEST(Wizard, ClosingCancels) {
  TestHome home;
  CWizardSetUp wizard;
  EXPECT_EQ(IDCANCEL, RunWith(wizard, [](CWizardSetUp& w) { w.CloseButton().Click(); }));
  EXPECT_FALSE(CAutoCheckUpdate().IsEnabled());
}

TEST(CloseBox, StoresTheChoice) {
  const struct {
    int preselected;
    bool pick_exit;
    bool remind;
    intptr_t result;
    uint32_t stored;
  } cases[] = {
      {0, false, false, 1001, 2}, {0, false, true, 1001, 0},
      {0, true, true, 1087, 1},   {1, false, false, 1087, 3},
  };
  for (const auto& c : cases) {
    TestHome home;
    CYaCloseBox box(c.preselected);
    const intptr_t result = RunWith(box, [&](CYaCloseBox& b) {
      EXPECT_EQ(c.preselected == 0, b.HideRadio().GetCheck() != 0);
      EXPECT_EQ(c.preselected == 1, b.ExitRadio().GetCheck() != 0);
      if (c.pick_exit) b.ExitRadio().Click();
      if (c.remind) b.RemindBox().Click();
      b.OkButton().Click();
    });
    EXPECT_EQ(c.result, result);
    uint32_t v = 99;
    EXPECT_TRUE(CRegisterKey().QueryDword("dwExit", &v));
    EXPECT_EQ(c.stored, v);
  }
  TestHome home;
  CYaCloseBox box(1);
  EXPECT_EQ(IDCANCEL, RunWith(box, [](CYaCloseBox& b) { b.CancelButton().Click(); }));
  uint32_t v = 0;
  EXPECT_FALSE(CRegisterKey().QueryDword("dwExit", &v)) << "cancel writes nothing";
}

// A main window built for a test with recorders in place of its dialogs.
struct Fixture {
  TestHome home;
  CEventListener listener;
  std::unique_ptr<CYaltorDlg> window;
  std::vector<int> close_box_asked;
  int close_box_answer = 2;
  std::vector<std::string> messages;
  std::vector<std::pair<int, int>> update_dialogs;
  bool destroyed = false;

  explicit Fixture(bool auto_update = false) {
    window.reset(new CYaltorDlg(&listener));
    window->SetAutoUpdate(auto_update);
    MainWindowActions& a = window->Actions();
    a.close_box = [this](int pre, CWnd*) {
      close_box_asked.push_back(pre);
      return close_box_answer;
    };
    a.message = [this](const std::string& text, CWnd*) { messages.push_back(text); };
    a.update_dialog = [this](CWnd*, int state, int result) {
      update_dialogs.emplace_back(state, result);
    };
    window->on_destroyed = [this]() { destroyed = true; };
    window->Create(CYaltorDlg::kTemplate);
    window->show();
  }
};

// A kernel with devices that wait for the user's yes.
class WaitingKernel : public yt::FakeKernel {
 public:
  std::vector<yt::WaitingDeviceInfo> waiting;
  std::vector<std::string> accepted, refused;
  yt::err_t accept_result = yt::ERR_SUCCESS;
  yt::err_t QueryWaitingDevices(std::vector<yt::WaitingDeviceInfo>* out) override {
    *out = waiting;
    return yt::ERR_SUCCESS;
  }
  // uuid@address, then #fingerprint when the yes names a key.
  yt::err_t AcceptWaitingDevice(const std::string& uuid, const std::string& at,
                                const std::string& fingerprint) override {
    accepted.push_back(uuid + "@" + at + (fingerprint.empty() ? "" : "#" + fingerprint));
    return accept_result;
  }
  yt::err_t RefuseWaitingDevice(const std::string& uuid, const std::string& at) override {
    refused.push_back(uuid + "@" + at);
    return yt::ERR_SUCCESS;
  }
  std::vector<std::string> forgotten;
  yt::err_t ForgetDevice(const std::string& uuid) override {
    forgotten.push_back(uuid);
    return yt::ERR_SUCCESS;
  }
  // Each try answered with the next of replace_results (success once they
  // run out).
  std::vector<std::string> replaced;
  std::deque<yt::err_t> replace_results;
  yt::err_t ReplaceDevice(const std::string& old_uuid, const std::string& new_uuid) override {
    replaced.push_back(old_uuid + ">" + new_uuid);
    if (replace_results.empty()) return yt::ERR_SUCCESS;
    const yt::err_t r = replace_results.front();
    replace_results.pop_front();
    return r;
  }
  std::vector<yt::InvitationInfo> invitations;
  std::vector<int32_t> refused_invitations;
  yt::err_t refuse_result = yt::ERR_SUCCESS;
  yt::err_t QueryInvitations(std::vector<yt::InvitationInfo>* out) override {
    *out = invitations;
    return yt::ERR_SUCCESS;
  }
  yt::err_t RefuseInvitations(int32_t sync_id) override {
    refused_invitations.push_back(sync_id);
    return refuse_result;
  }
};

yt::InvitationInfo Invitation(int32_t id, const std::string& name, const std::string& from,
                              const std::string& address) {
  yt::InvitationInfo i;
  i.sync_id = id;
  i.uuid = "s-" + std::to_string(id);
  i.name = name;
  i.creator.name = from;
  i.address = address;
  return i;
}

// Each waiting device is put to the user once, with its name, kind and
// address; yes accepts it, no refuses it, and neither is asked again.
TEST(MainWindow, AsksOnceAboutEachNewDeviceOfTheAccount) {
  WaitingKernel kernel;
  SetAppKernelForTest(&kernel);
  {
    Fixture f;
    std::vector<std::string> asked;
    std::deque<bool> answers = {true, false};
    f.window->Actions().ask = [&](const std::string& text, CWnd*) {
      asked.push_back(text);
      const bool yes = answers.front();
      answers.pop_front();
      return yes;
    };
    yt::WaitingDeviceInfo laptop{"u-1", "laptop", yt::DEVICE_KIND_WINDOWS, "192.168.1.7"};
    yt::WaitingDeviceInfo other{"u-2", "other", yt::DEVICE_KIND_LINUX_OR_MAC, "192.168.1.9"};
    kernel.waiting = {laptop, other};
    f.window->AskAboutWaitingDevices();
    ASSERT_EQ(2u, asked.size());
    EXPECT_NE(std::string::npos, asked[0].find("laptop"));
    EXPECT_NE(std::string::npos, asked[0].find("Windows"));
    EXPECT_NE(std::string::npos, asked[0].find("192.168.1.7"));
    // The same words on the joining device, where the other one is not new.
    EXPECT_EQ(std::string::npos, asked[0].find("新设备"));
    EXPECT_EQ(std::vector<std::string>{"u-1@192.168.1.7"}, kernel.accepted);
    EXPECT_EQ(std::vector<std::string>{"u-2@"}, kernel.refused);
    // Still listed (the kernel has not caught up): not asked again.
    f.window->AskAboutWaitingDevices();
    EXPECT_EQ(2u, asked.size());
  }
  SetAppKernelForTest(nullptr);
}

// A device refused by mistake is asked about again when the kernel lists it
// again (it asked again after the refusal lapsed).
TEST(MainWindow, AsksAgainAboutADeviceListedAgainAfterItsRefusal) {
  WaitingKernel kernel;
  SetAppKernelForTest(&kernel);
  {
    Fixture f;
    std::deque<bool> answers = {false, true};
    int asked = 0;
    f.window->Actions().ask = [&](const std::string&, CWnd*) {
      ++asked;
      const bool yes = answers.front();
      answers.pop_front();
      return yes;
    };
    kernel.waiting = {yt::WaitingDeviceInfo{"u-1", "laptop", yt::DEVICE_KIND_WINDOWS, "10.0.0.7"}};
    f.window->AskAboutWaitingDevices();
    EXPECT_EQ(std::vector<std::string>{"u-1@"}, kernel.refused);
    const std::vector<yt::WaitingDeviceInfo> again = kernel.waiting;
    kernel.waiting.clear();
    f.window->AskAboutWaitingDevices();
    kernel.waiting = again;
    f.window->AskAboutWaitingDevices();
    EXPECT_EQ(2, asked);
    EXPECT_EQ(std::vector<std::string>{"u-1@10.0.0.7"}, kernel.accepted);
  }
  SetAppKernelForTest(nullptr);
}

yt::WaitingDeviceInfo Known(const std::string& uuid, const std::string& name, int32_t kind) {
  yt::WaitingDeviceInfo d{uuid, name, yt::DEVICE_KIND_LINUX_OR_MAC, "192.168.1.20"};
  d.kind = kind;
  return d;
}

// A known device that shows its first key, a new key or none is asked about
// in words that say so. Yes takes the key; no offers to forget the known
// device, and only a second no refuses it. A new device that may be a known
// one set up again says so, and once taken it may replace the known one;
// when that fails the user is told why and may try again.
TEST(MainWindow, AKnownDeviceShowingAnotherKeyIsTakenOrForgottenByTheUser) {
  WaitingKernel kernel;
  SetAppKernelForTest(&kernel);
  {
    Fixture f;
    std::vector<std::string> asked;
    std::deque<bool> answers;
    f.window->Actions().ask = [&](const std::string& text, CWnd*) {
      asked.push_back(text);
      const bool yes = !answers.empty() && answers.front();
      if (!answers.empty()) answers.pop_front();
      return yes;
    };
    struct Case {
      yt::WaitingDeviceInfo device;
      std::deque<bool> answers;
      std::deque<yt::err_t> replace_results;
      std::string words;  // in the first question
      // The later questions, each with words of its own.
      std::vector<std::string> later;
      std::vector<std::string> accepted, refused, forgotten, replaced;
    };
    auto again = [](const std::string& uuid) {
      yt::WaitingDeviceInfo d = Known(uuid, "nas", yt::WAITING_DEVICE_NEW);
      d.replaces_uuid = "u-old";
      return d;
    };
    const std::vector<Case> cases = {
        {Known("u-1", "nas", yt::WAITING_DEVICE_NEW_KEY), {true}, {}, "新的设备密钥", {},
         {"u-1@192.168.1.20"}, {}, {}, {}},
        {Known("u-2", "nas", yt::WAITING_DEVICE_NEW_KEY), {false, true}, {}, "新的设备密钥",
         {"要忘记原来的设备"}, {}, {}, {"u-2"}, {}},
        {Known("u-3", "nas", yt::WAITING_DEVICE_NEW_KEY), {false, false}, {}, "新的设备密钥",
         {"要忘记原来的设备"}, {}, {"u-3@"}, {}, {}},
        {Known("u-4", "nas", yt::WAITING_DEVICE_FIRST_KEY), {true}, {}, "第一次出示设备密钥", {},
         {"u-4@192.168.1.20"}, {}, {}, {}},
        {Known("u-5", "nas", yt::WAITING_DEVICE_NO_KEY), {false, false}, {}, "没有出示设备密钥",
         {"要忘记原来的设备"}, {}, {"u-5@"}, {}, {}},
        // Taken, and it replaces the known one.
        {again("u-9"), {true, true}, {}, "同名、同地址的设备", {"要用它替换原来的设备"},
         {"u-9@192.168.1.20"}, {}, {}, {"u-old>u-9"}},
        // Taken; the user keeps both.
        {again("u-10"), {true, false}, {}, "同名、同地址的设备", {"要用它替换原来的设备"},
         {"u-10@192.168.1.20"}, {}, {}, {}},
        // Out of reach at first: told so, tried again, done.
        {again("u-11"), {true, true, true}, {yt::ERR_TIMEOUT}, "同名、同地址的设备",
         {"要用它替换原来的设备", "连不上它"}, {"u-11@192.168.1.20"}, {}, {},
         {"u-old>u-11", "u-old>u-11"}},
        // Refused; the user does not try again: the old one stays.
        {again("u-12"), {true, true, false}, {yt::ERR_GENERAL}, "同名、同地址的设备",
         {"要用它替换原来的设备", "没有接受本机的备份"}, {"u-12@192.168.1.20"}, {}, {},
         {"u-old>u-12"}},
    };
    for (const Case& c : cases) {
      asked.clear();
      answers = c.answers;
      kernel.accepted.clear();
      kernel.refused.clear();
      kernel.forgotten.clear();
      kernel.replaced.clear();
      kernel.replace_results = c.replace_results;
      kernel.waiting = {c.device};
      f.window->AskAboutWaitingDevices();
      ASSERT_EQ(1 + c.later.size(), asked.size()) << c.device.uuid;
      EXPECT_NE(std::string::npos, asked[0].find(c.words)) << asked[0];
      for (size_t i = 0; i < asked.size(); ++i) {
        EXPECT_NE(std::string::npos, asked[i].find("“nas”")) << asked[i];
        if (i > 0) EXPECT_NE(std::string::npos, asked[i].find(c.later[i - 1])) << asked[i];
      }
      EXPECT_EQ(c.accepted, kernel.accepted) << c.device.uuid;
      EXPECT_EQ(c.refused, kernel.refused) << c.device.uuid;
      EXPECT_EQ(c.forgotten, kernel.forgotten) << c.device.uuid;
      EXPECT_EQ(c.replaced, kernel.replaced) << c.device.uuid;
    }
    // A failure is said where the user may try again; a failed try says
    // that nothing was lost.
    EXPECT_NE(std::string::npos, asked.back().find("原来的设备保留")) << asked.back();
    // The same device asked about as new earlier in the run is asked again
    // when it shows a new key.
    asked.clear();
    kernel.waiting = {Known("u-1", "nas", yt::WAITING_DEVICE_NEW)};
    f.window->AskAboutWaitingDevices();
    kernel.waiting = {Known("u-1", "nas", yt::WAITING_DEVICE_NO_KEY)};
    f.window->AskAboutWaitingDevices();
    EXPECT_EQ(3u, asked.size());
  }
  SetAppKernelForTest(nullptr);
}

// A device that keeps asking, listed at one address after another, is put to
// the user once; no refuses it at every address.
TEST(MainWindow, AsksOnceAboutADeviceListedAtSeveralAddresses) {
  WaitingKernel kernel;
  SetAppKernelForTest(&kernel);
  {
    Fixture f;
    std::vector<std::string> asked;
    f.window->Actions().ask = [&](const std::string& text, CWnd*) {
      asked.push_back(text);
      return false;
    };
    yt::WaitingDeviceInfo at_home{"u-1", "laptop", yt::DEVICE_KIND_WINDOWS, "192.168.1.7"};
    yt::WaitingDeviceInfo at_work = at_home;
    at_work.address = "10.0.0.7";
    kernel.waiting = {at_home, at_work};
    f.window->AskAboutWaitingDevices();
    kernel.waiting = {at_work};
    f.window->AskAboutWaitingDevices();
    EXPECT_EQ(1u, asked.size());
    EXPECT_EQ(std::vector<std::string>{"u-1@"}, kernel.refused);
  }
  SetAppKernelForTest(nullptr);
}

// The question shows the fingerprint of the key the device shows, and the
// yes names it. A yes the kernel finds to be for a key that no longer waits
// (another claim took its place) is told to the user as such, and the key
// that waits now is asked about in turn.
TEST(MainWindow, TheYesNamesTheKeyShownAndAKeyChangedMeanwhileIsAskedAboutAgain) {
  WaitingKernel kernel;
  SetAppKernelForTest(&kernel);
  {
    Fixture f;
    std::vector<std::string> asked, told;
    f.window->Actions().ask = [&](const std::string& text, CWnd*) {
      asked.push_back(text);
      return true;
    };
    f.window->Actions().message = [&](const std::string& text, CWnd*) { told.push_back(text); };
    yt::WaitingDeviceInfo shown = Known("u-1", "nas", yt::WAITING_DEVICE_NEW_KEY);
    shown.key_fingerprint = "AAAA-BBBB-CCCC-DDDD";
    kernel.waiting = {shown};
    kernel.accept_result = yt::ERR_UNTRUSTED;
    f.window->AskAboutWaitingDevices();
    ASSERT_EQ(1u, asked.size());
    EXPECT_NE(std::string::npos, asked[0].find("AAAA-BBBB-CCCC-DDDD")) << asked[0];
    EXPECT_EQ(std::vector<std::string>{"u-1@192.168.1.20#AAAA-BBBB-CCCC-DDDD"}, kernel.accepted);
    ASSERT_EQ(1u, told.size());
    EXPECT_NE(std::string::npos, told[0].find("不是你刚才看到的那一把")) << told[0];

    yt::WaitingDeviceInfo now = shown;
    now.key_fingerprint = "EEEE-FFFF-GGGG-HHHH";
    kernel.waiting = {now};
    kernel.accept_result = yt::ERR_SUCCESS;
    f.window->AskAboutWaitingDevices();
    ASSERT_EQ(2u, asked.size());
    EXPECT_NE(std::string::npos, asked[1].find("EEEE-FFFF-GGGG-HHHH")) << asked[1];
    EXPECT_EQ("u-1@192.168.1.20#EEEE-FFFF-GGGG-HHHH", kernel.accepted.back());
    EXPECT_EQ(1u, told.size());
  }
  SetAppKernelForTest(nullptr);
}

// The share invitations that wait are shown, each with its sync, inviter
// and address, when new ones come; yes refuses all of those shown, no
// leaves them, and the same ones are not shown again.
TEST(MainWindow, ShowsWaitingInvitationsAndRefusesThemAll) {
  WaitingKernel kernel;
  SetAppKernelForTest(&kernel);
  {
    Fixture f;
    std::vector<std::string> asked;
    std::deque<bool> answers = {false, true, true};
    f.window->Actions().ask_to_give_up = [&](const std::string& text, CWnd*) {
      asked.push_back(text);
      const bool yes = answers.front();
      answers.pop_front();
      return yes;
    };
    std::vector<std::string> messages;
    f.window->Actions().message = [&](const std::string& text, CWnd*) {
      messages.push_back(text);
    };
    kernel.invitations = {Invitation(4, "photos", "anna-pc", "192.168.1.20")};
    f.window->AskAboutWaitingDevices();
    ASSERT_EQ(1u, asked.size());
    EXPECT_NE(std::string::npos, asked[0].find("photos"));
    EXPECT_NE(std::string::npos, asked[0].find("anna-pc"));
    EXPECT_NE(std::string::npos, asked[0].find("192.168.1.20"));
    EXPECT_NE(std::string::npos, asked[0].find("“拒绝邀请”")) << "where one alone is refused";
    EXPECT_TRUE(kernel.refused_invitations.empty());
    // Still waiting, nothing new: not shown again.
    f.window->AskAboutWaitingDevices();
    EXPECT_EQ(1u, asked.size());
    // A new one shows all that wait; yes refuses each of them.
    kernel.invitations.push_back(Invitation(9, "junk", "stranger", ""));
    f.window->AskAboutWaitingDevices();
    ASSERT_EQ(2u, asked.size());
    EXPECT_NE(std::string::npos, asked[1].find("photos"));
    EXPECT_NE(std::string::npos, asked[1].find("junk"));
    EXPECT_EQ((std::vector<int32_t>{4, 9}), kernel.refused_invitations);
    EXPECT_TRUE(messages.empty());
    // A refusal the kernel fails is told, and offered again.
    kernel.refuse_result = yt::ERR_CONTENT;
    kernel.refused_invitations.clear();
    f.window->AskAboutWaitingDevices();
    EXPECT_EQ(2u, asked.size());
    kernel.invitations = {Invitation(11, "more", "stranger", "10.1.1.1")};
    f.window->AskAboutWaitingDevices();
    EXPECT_EQ(3u, asked.size());
    EXPECT_EQ(std::vector<int32_t>{11}, kernel.refused_invitations);
    EXPECT_EQ(1u, messages.size());
    kernel.refuse_result = yt::ERR_SUCCESS;
    answers = {true};
    f.window->AskAboutWaitingDevices();
    EXPECT_EQ(4u, asked.size());
    // Refused and gone, then sent again: it waits anew and is shown again.
    kernel.invitations.clear();
    f.window->AskAboutWaitingDevices();
    kernel.invitations = {Invitation(11, "more", "stranger", "10.1.1.1")};
    answers = {false};
    f.window->AskAboutWaitingDevices();
    EXPECT_EQ(5u, asked.size());
  }
  SetAppKernelForTest(nullptr);
}

// The invitations' question keeps them unless the user clicks 是: Enter
// and Escape refuse nothing.
TEST(MainWindow, EnterOnTheInvitationsQuestionKeepsThem) {
  WaitingKernel kernel;
  SetAppKernelForTest(&kernel);
  {
    Fixture f;
    // Answers the box that is open with a key, or by clicking 是.
    auto answer = [](int key) {
      QTimer::singleShot(0, [key]() {
        auto* box = dynamic_cast<CYaMessageBox*>(QApplication::activeModalWidget());
        ASSERT_NE(nullptr, box);
        if (key == 0) {
          box->YesButton().Click();
          return;
        }
        QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier);
        QApplication::sendEvent(box, &press);
      });
    };
    int round = 0;
    for (int key : {int(Qt::Key_Return), int(Qt::Key_Escape), 0}) {
      kernel.invitations.push_back(Invitation(++round, "s" + std::to_string(round), "x", ""));
      answer(key);
      f.window->AskAboutWaitingDevices();
      if (key != 0) EXPECT_TRUE(kernel.refused_invitations.empty()) << key;
    }
    EXPECT_EQ((std::vector<int32_t>{1, 2, 3}), kernel.refused_invitations);
  }
  SetAppKernelForTest(nullptr);
}

// A device's question lets nobody in unless the user clicks 是: Enter on it
// (and on the forget question that may follow) neither takes a key nor
// forgets the known device; the device is refused.
TEST(MainWindow, EnterOnADeviceQuestionLetsNobodyIn) {
  WaitingKernel kernel;
  SetAppKernelForTest(&kernel);
  {
    Fixture f;
    // Answers every box that opens while the questions run, with Enter or
    // by clicking 是.
    bool click_yes = false;
    int boxes = 0;
    QTimer answer;
    answer.setInterval(10);
    QObject::connect(&answer, &QTimer::timeout, [&]() {
      auto* box = dynamic_cast<CYaMessageBox*>(QApplication::activeModalWidget());
      if (box == nullptr) return;
      ++boxes;
      if (click_yes) {
        box->YesButton().Click();
        return;
      }
      QKeyEvent press(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
      QApplication::sendEvent(box, &press);
    });
    answer.start();
    for (int32_t kind : {int32_t(yt::WAITING_DEVICE_NEW_KEY), int32_t(yt::WAITING_DEVICE_NO_KEY),
                         int32_t(yt::WAITING_DEVICE_FIRST_KEY), int32_t(yt::WAITING_DEVICE_NEW)}) {
      const std::string uuid = "u-" + std::to_string(kind);
      kernel.accepted.clear();
      kernel.refused.clear();
      kernel.forgotten.clear();
      kernel.waiting = {Known(uuid, "nas", kind)};
      boxes = 0;
      f.window->AskAboutWaitingDevices();
      EXPECT_LE(1, boxes) << kind;
      EXPECT_TRUE(kernel.accepted.empty()) << kind;
      EXPECT_TRUE(kernel.forgotten.empty()) << kind;
      EXPECT_EQ(std::vector<std::string>{uuid + "@"}, kernel.refused) << kind;
    }
    // A click on 是 takes a changed key.
    click_yes = true;
    kernel.accepted.clear();
    kernel.refused.clear();
    kernel.waiting = {Known("u-yes", "nas", yt::WAITING_DEVICE_NEW_KEY)};
    f.window->AskAboutWaitingDevices();
    EXPECT_EQ(std::vector<std::string>{"u-yes@192.168.1.20"}, kernel.accepted);
    EXPECT_TRUE(kernel.refused.empty());
  }
  SetAppKernelForTest(nullptr);
}

TEST(MainWindow, LaysOutItsParts) {
  Fixture f;
  CYaltorDlg& w = *f.window;
  EXPECT_EQ(QSize(800, 600), w.size());
  EXPECT_EQ("雅拓", w.GetWindowText());
  EXPECT_EQ(QRect(776, 0, 24, 24), w.CloseButton().geometry());
  EXPECT_EQ(QRect(752, 0, 24, 24), w.MinimizeButton().geometry());
  EXPECT_EQ(QRect(700, 574, 80, 22), w.SettingsButton().geometry());
  EXPECT_EQ(2, w.Tabs().GetTabCount());
  EXPECT_FALSE(w.SyncPage().isHidden());
  EXPECT_TRUE(w.BackupPage().isHidden());
  const CRect tab = w.Tabs().GetTabRect(1);
  w.Tabs().SendMessage(WM_LBUTTONDOWN, 1,
                       MAKELPARAM((tab.left + tab.right) / 2, (tab.top + tab.bottom) / 2));
  EXPECT_TRUE(w.SyncPage().isHidden());
  EXPECT_FALSE(w.BackupPage().isHidden());
  EXPECT_TRUE(w.BalloonTips());
}

TEST(MainWindow, CloseButtonFollowsTheSetting) {
  const struct {
    int stored;        // -1 missing
    int answer;        // what the close box returns
    int asked;         // preselection shown, -1 not asked
    bool hidden;
    bool ended;
  } cases[] = {
      {-1, 1001, 0, true, false}, {-1, 1087, 0, false, true}, {-1, 2, 0, false, false},
      {0, 0, -1, true, false},    {1, 0, -1, false, true},    {2, 1087, 0, false, true},
      {3, 1001, 1, true, false},  {3, 2, 1, false, false},
  };
  for (const auto& c : cases) {
    Fixture f;
    if (c.stored >= 0) CRegisterKey().WriteDword("dwExit", static_cast<uint32_t>(c.stored));
    f.close_box_answer = c.answer;
    f.window->CloseButton().Click();
    EXPECT_EQ(c.asked < 0 ? std::vector<int>{} : std::vector<int>{c.asked}, f.close_box_asked)
        << c.stored;
    EXPECT_EQ(c.hidden, f.window->isHidden() && !c.ended) << c.stored << "/" << c.answer;
    EXPECT_EQ(c.ended, f.destroyed) << c.stored << "/" << c.answer;
    EXPECT_EQ(c.ended, f.window->IsEnded());
  }
}

// Escape and Enter, on the window or in one of its pages, leave the main
// window and its pages shown (with no tray it could not come back).
TEST(MainWindow, EscapeAndEnterNeverHideIt) {
  Fixture f;
  std::vector<QWidget*> targets = {f.window.get()};
  for (CDialog* page : f.window->findChildren<CDialog*>()) targets.push_back(page);
  ASSERT_GT(targets.size(), 1u);
  std::vector<bool> shown;
  for (QWidget* w : targets) shown.push_back(!w->isHidden());
  for (QWidget* w : targets) {
    for (int key : {Qt::Key_Escape, Qt::Key_Return}) {
      QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier);
      QApplication::sendEvent(w, &press);
      QCoreApplication::processEvents();
      EXPECT_FALSE(f.window->isHidden()) << key;
      for (size_t i = 0; i < targets.size(); ++i) {
        EXPECT_EQ(shown[i], !targets[i]->isHidden()) << i << " after " << key;
      }
    }
  }
  EXPECT_FALSE(f.destroyed);
}

TEST(MainWindow, TrayCommandsOpenAndExit) {
  Fixture f;
  f.window->hide();
  f.window->PostMessage(WM_COMMAND, MAKEWPARAM(ID_TRAY_OPEN, 0));
  Drain();
  EXPECT_FALSE(f.window->isHidden());
  f.window->PostMessage(WM_COMMAND, MAKEWPARAM(ID_TRAY_EXIT, 0));
  Drain();
  EXPECT_TRUE(f.destroyed);
}

TEST(MainWindow, UpdateWorkerResultsAndBusyAnswers) {
  const struct {
    int mode;
    int code;
    int post;
  } cases[] = {{kUserCheck, 0, 0}, {kUserCheck, 7, 1}, {kUserCheck, 1, 2}, {kUserCheck, 4, 2},
               {kAutoCheck, 0, 0}, {kAutoCheck, 7, -1}, {kAutoCheck, 2, -1},
               {kUpdate, 0, 0},    {kUpdate, 5, 1}};
  for (const auto& c : cases) EXPECT_EQ(c.post, UpdateWorkerPost(c.mode, c.code));

  // A client that holds the worker until released.
  struct Gate : IUpdateClient {
    std::mutex m;
    std::condition_variable cv;
    bool open = false;
    int CheckUpdate(const std::string&, std::string* v) override {
      std::unique_lock<std::mutex> l(m);
      cv.wait(l, [this] { return open; });
      *v = "1.9.0.0";
      return 0;
    }
    int DownloadUpdate(const std::string&, std::string*) override { return 1; }
  };
  TestHome home;
  CEventListener listener;
  auto gate = std::make_shared<Gate>();
  CYaltorDlg w(&listener);
  std::vector<std::pair<int, int>> dialogs;
  std::vector<std::string> messages;
  w.Actions().update_dialog = [&](CWnd*, int s, int r) { dialogs.emplace_back(s, r); };
  w.Actions().message = [&](const std::string& t, CWnd*) { messages.push_back(t); };
  w.SetUpdateClient(gate);
  w.SetUpdateBaseUrl("http://127.0.0.1:1");
  w.SetAutoUpdate(true);
  w.Create(CYaltorDlg::kTemplate);
  ASSERT_TRUE(w.IsWorkerRunning());
  EXPECT_EQ(kAutoCheck, w.UpdateModeValue());

  // A user check while the automatic one runs: busy answer and the box.
  Target asker;
  w.SendMessage(WM_YT_CHECK_REQUEST, 0, reinterpret_cast<LPARAM>(&asker));
  Drain();
  ASSERT_EQ(1u, asker.got.size());
  EXPECT_EQ(std::make_pair(static_cast<UINT>(WM_YT_CHECK_RESULT), static_cast<WPARAM>(3)),
            asker.got[0]);
  EXPECT_EQ(std::vector<std::string>{"正在检查更新，请稍后！"}, messages);
  EXPECT_EQ(kAutoCheck, w.UpdateModeValue()) << "no second worker";

  {
    std::lock_guard<std::mutex> l(gate->m);
    gate->open = true;
  }
  gate->cv.notify_all();
  w.JoinWorker();
  Drain();
  // No update dialog is open: a new one shows the automatic check's news.
  EXPECT_EQ((std::vector<std::pair<int, int>>{{1, 0}}), dialogs);
  w.DestroyMainWindow();
}

// Without the maker's services set, the user's check and the tray's help say
// so instead of doing nothing or failing without a reason.
TEST(MainWindow, ServicesNotSetAreNamed) {
  Fixture f;
  std::vector<std::string> opened;
  f.window->Actions().open_url = [&](const std::string& url) { opened.push_back(url); };
  f.window->PostMessage(WM_COMMAND, MAKEWPARAM(ID_TRAY_HELP, 0));
  Drain();
  EXPECT_EQ(std::vector<std::string>{"未设置帮助服务器"}, f.messages);
  EXPECT_TRUE(opened.empty());
  f.window->SetHelpUrl("http://127.0.0.1:1");
  f.window->PostMessage(WM_COMMAND, MAKEWPARAM(ID_TRAY_HELP, 0));
  Drain();
  EXPECT_EQ(std::vector<std::string>{"http://127.0.0.1:1/beta/help"}, opened);

  Target asker;
  f.window->SendMessage(WM_YT_CHECK_REQUEST, 0, reinterpret_cast<LPARAM>(&asker));
  f.window->JoinWorker();
  Drain();
  ASSERT_EQ(1u, f.update_dialogs.size());
  EXPECT_EQ(std::make_pair(1, 2 | (kUpdateNoServer << 16)), f.update_dialogs[0]);
}

TEST(MainWindow, FilesUpdatedBalloonFollowsTheTipsSetting) {
  Fixture f;
  f.window->PostMessage(WM_YT_KERNEL_EVENT, kEventFilesUpdated, 0);
  Drain();
  EXPECT_EQ("", f.window->Tray().LastBalloonText());
  f.window->PostMessage(WM_YT_KERNEL_EVENT, kEventFilesUpdated, 5);
  Drain();
  EXPECT_EQ("5文件已更新", f.window->Tray().LastBalloonText());
  EXPECT_EQ("雅拓", f.window->Tray().LastBalloonTitle());
  f.window->PostMessage(WM_YT_BALLOON_SETTING, 0, 0);
  f.window->PostMessage(WM_YT_KERNEL_EVENT, kEventFilesUpdated, 9);
  Drain();
  EXPECT_EQ("5文件已更新", f.window->Tray().LastBalloonText());
}

}  // namespace
