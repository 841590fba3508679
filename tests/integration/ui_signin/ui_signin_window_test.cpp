// The sign-in window on a private X server against the recording fake of
// the core's local API: Back on every page, page changes inside a slide,
// the permissions page the core cannot pass without the window, the error
// dialogs and their answer, the core's activity on the page, and the code
// box typed and pasted. Page changes, errors and activity are posted as the
// provisioning view model posts them.
#include <gtest/gtest.h>

#include <QClipboard>
#include <QMessageBox>
#include <QParallelAnimationGroup>
#include <QPointer>
#include <QPushButton>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "phone/hollin/desktop/app/ecapi/EcapiHttpHandler.h"
#include "phone/hollin/desktop/app/signin/QZPermissions.h"
#include "tests/integration/ui_signin/signin_window_harness.h"
#include "tests/support/fake_local_api.h"
#include "tests/support/ui_log_capture.h"
#include "tests/support/ui_queue_settled.h"
#include "tests/support/ui_session_test.h"

namespace {

// Keys to whichever field has the focus, as a user's typing goes.
void typeIntoFocus(const QString &text) {
  for (QChar c : text) QTest::keyClick(QApplication::focusWidget(), c.toLatin1());
}

class SignInWindowOnScreen : public UiSessionTest {
 protected:
  void SetUp() override {
    UiSessionTest::SetUp();
    if (IsSkipped()) return;
    fake = std::make_unique<FakeLocalApi>();
    ASSERT_NE(fake->port(), 0);
    EcapiHttpHandler::shared().setPort(fake->port());
    auto model = std::make_shared<ProvisioningModel>();
    model->username = "ada@org.test";
    model->organisation = "Analytical Engines";
    model->propertyChanged.raise(ProvisioningModel::ProvisioningProperties::update);
    viewModel = ProvisioningViewModel::create(model);
    viewModel->modelChanged(ProvisioningModel::ProvisioningProperties::update);
  }

  // The sign-in actions the fake was sent: action and page left, or the
  // whole body for the others.
  std::vector<std::string> sent(const std::string &what = "[r['json']['action'], r['json'].get('old_page')]") {
    return fake->recorded("(" + what + ") if r['json'] and r['json'].get('action', '').startswith('pasta') else None");
  }
  bool sentEventually(const std::string &line, const std::string &what = "[r['json']['action'], r['json'].get('old_page')]") {
    return pump([&] {
      for (const std::string &s : sent(what))
        if (s == line) return true;
      return false;
    });
  }
  // A window on screen, started at the page; true once the page is shown.
  bool open(SignInWindow &w, uint32_t page) {
    if (!showExposed(w.window)) return false;
    w.login->startPastaFlow(page);
    return pump([&] { return w.settled() && w.settled()->hasFinishedSegue; });
  }

  std::unique_ptr<FakeLocalApi> fake;
  std::shared_ptr<ProvisioningViewModel> viewModel;
};

TEST_F(SignInWindowOnScreen, BackOnEveryPageSendsPastaBackWithThatPage) {
  struct Row {
    uint32_t page;
    const char *button;
  } rows[] = {{4, "backButton"}, {5, "cancelButton"}, {6, "cancelButton"}, {7, "cancelButton"}};
  for (const Row &row : rows) {
    SignInWindow w(viewModel);
    ASSERT_TRUE(open(w, row.page)) << row.page;
    auto *back = w.settled()->findChild<QPushButton *>(row.button);
    ASSERT_NE(back, nullptr) << row.page;
    ASSERT_TRUE(back->isEnabled()) << row.page;
    QTest::mouseClick(back, Qt::LeftButton);
    EXPECT_TRUE(sentEventually("[\"pasta_back\", " + std::to_string(row.page) + "]")) << row.page;
    w.screenshot("signin_window", "back_" + std::to_string(row.page));
  }
  // The invitations page has no way back.
  SignInWindow w(viewModel);
  ASSERT_TRUE(open(w, 12));
  EXPECT_EQ(w.settled()->findChild<QPushButton *>("cancelButton"), nullptr);
}

TEST_F(SignInWindowOnScreen, TwoPageChangesInsideOneSecondLeaveExactlyTheNewPage) {
  struct Row {
    uint32_t first, second;
    const char *name;
  } rows[] = {
      {4, 5, "forward twice"},
      {4, 2, "forward and back"},
      {5, 4, "back inside a forward slide"},
  };
  for (const Row &row : rows) {
    SignInWindow w(viewModel);
    ASSERT_TRUE(open(w, 2)) << row.name;
    postPage(row.first);
    EXPECT_TRUE(w.login->sliding()) << row.name;
    // The second change comes once the slide has moved on screen.
    QPointer<QParallelAnimationGroup> first =
        w.login->findChild<QParallelAnimationGroup *>(QString(), Qt::FindDirectChildrenOnly);
    ASSERT_TRUE(first) << row.name;
    ASSERT_TRUE(pump([&] { return first && first->currentTime() > 0; })) << row.name;
    ASSERT_TRUE(w.login->sliding()) << row.name;
    postPage(row.second);
    ASSERT_TRUE(pump([&] { return w.settled() != nullptr; })) << row.name;
    // No slide is left running to move a page later.
    for (auto *slide : w.login->findChildren<QParallelAnimationGroup *>(QString(), Qt::FindDirectChildrenOnly))
      EXPECT_NE(slide->state(), QAbstractAnimation::Running) << row.name;
    EXPECT_EQ(w.pageCount(), 1) << row.name;
    EXPECT_EQ(w.settled()->currentPastaPage(), row.second) << row.name;
    EXPECT_EQ(w.settled()->pos(), QPoint(0, 0)) << row.name;
    EXPECT_TRUE(w.settled()->isVisible()) << row.name;
    EXPECT_TRUE(w.settled()->hasFinishedSegue) << row.name;
    w.screenshot("signin_window", std::string("two_changes_") + std::to_string(row.first) + "_" +
                                      std::to_string(row.second));
    // The same page again does nothing, not even a slide.
    postPage(row.second);
    EXPECT_FALSE(w.login->sliding()) << row.name;
  }
}

// Permissions the desktop asks nobody for: the page is never shown and the
// flow moves on at once. With a permissions object where both are still
// undecided, the page asks and moves on once, after the second answer.
TEST_F(SignInWindowOnScreen, ThePermissionsPageMovesOnAtOnceOrAfterBothAnswers) {
  {
    SignInWindow w(viewModel);
    ASSERT_TRUE(open(w, 12));
    postPage(14);
    EXPECT_TRUE(sentEventually("[\"pasta_next_page\", 14]"));
    EXPECT_EQ(w.login->currentViewController()->currentPastaPage(), 12u) << "nothing shown for the page";
    EXPECT_FALSE(w.login->sliding());
  }
  {
    // A window opened on the permissions page moves on as well.
    SignInWindow w(viewModel);
    ASSERT_TRUE(showExposed(w.window));
    fake = std::make_unique<FakeLocalApi>();
    EcapiHttpHandler::shared().setPort(fake->port());
    w.login->startPastaFlow(14);
    EXPECT_TRUE(sentEventually("[\"pasta_next_page\", 14]"));
  }
  fake = std::make_unique<FakeLocalApi>();
  EcapiHttpHandler::shared().setPort(fake->port());
  class Undecided : public QZPermissions {
   public:
    std::string permissionStatus(MediaType) override { return "none"; }
    // The answers come on threads of their own, at the same moment: each
    // waits until both were asked.
    void getPermission(MediaType, std::function<void(bool)> then) override {
      std::thread([asks = asks_, then] {
        std::unique_lock<std::mutex> lock(asks->mutex);
        asks->asked++;
        asks->changed.notify_all();
        asks->changed.wait_for(lock, test_wait_limit, [&] { return asks->asked == 2; });
        lock.unlock();
        then(false);
        asks->answered++;
      }).detach();
    }
    int answered() const { return asks_->answered; }

   private:
    struct Asks {
      std::mutex mutex;
      std::condition_variable changed;
      int asked = 0;
      std::atomic<int> answered{0};
    };
    std::shared_ptr<Asks> asks_ = std::make_shared<Asks>();
  };
  auto undecided = std::make_shared<Undecided>();
  SignInWindow w(viewModel, undecided);
  ASSERT_TRUE(open(w, 12));
  postPage(14);
  ASSERT_TRUE(pump([&] { return w.page<LoginPermissionsViewController>() != nullptr; }));
  auto *page = w.page<LoginPermissionsViewController>();
  w.screenshot("signin_window", "permissions");
  QTest::mouseClick(page->continueButton, Qt::LeftButton);
  ASSERT_TRUE(pump([&] { return page->permissionsSeen() == 2 && undecided->answered() == 2; }));
  EXPECT_TRUE(sentEventually("[\"pasta_next_page\", 14]"));
  // What both answers sent has reached the fake.
  ASSERT_TRUE(ui_queue_settled(DispatchQos::userInitiated));
  int sends = 0;
  for (const std::string &s : sent())
    if (s == "[\"pasta_next_page\", 14]") sends++;
  EXPECT_EQ(sends, 1) << "once, after both answers";
}

// The welcome and confirmation pages go to the main window as its splash;
// the sign-in window shows nothing of its own for them.
TEST_F(SignInWindowOnScreen, TheEndOfTheFlowGoesToTheMainWindowWithItsSplash) {
  struct Row {
    uint32_t page;
    StartupSplashScreen splash;
  } rows[] = {{8, StartupSplashScreen::returningUser},
              {9, StartupSplashScreen::newOrg},
              {10, StartupSplashScreen::newUser},
              {11, StartupSplashScreen::newGuest}};
  for (const Row &row : rows) {
    SignInWindow w(viewModel);
    ASSERT_TRUE(open(w, 12));
    postPage(row.page);
    ASSERT_EQ(w.splashes.size(), 1u) << row.page;
    EXPECT_EQ(w.splashes[0], row.splash) << row.page;
    EXPECT_EQ(w.pageCount(), 1) << row.page;
    EXPECT_FALSE(w.login->sliding());
  }
  // A page nobody shows is logged and the page stays.
  UiLogCapture log;
  SignInWindow w(viewModel);
  ASSERT_TRUE(open(w, 5));
  postPage(13);
  EXPECT_EQ(w.login->currentViewController()->currentPastaPage(), 5u);
  EXPECT_NE(log.text().find("Cannot transition to unknown view controller!"), std::string::npos);
}

TEST_F(SignInWindowOnScreen, AnErrorDialogsAnswerGoesBackAndTheCodePageClears) {
  struct Row {
    uint32_t error;
    bool first;  // the first button, else cancel
    const char *firstTitle;
    const char *ok;
  } rows[] = {
      {4, true, "OK", "true"},
      {7, true, "Retry", "true"},
      {7, false, "Retry", "false"},
      {3, true, "Send a new code", "true"},
  };
  for (const Row &row : rows) {
    SignInWindow w(viewModel);
    ASSERT_TRUE(open(w, 4));
    auto *page = w.page<LoginCodeEntryViewController>();
    ASSERT_NE(page, nullptr);
    ASSERT_TRUE(pump([&] { return page->digits[0]->hasFocus(); }));
    typeIntoFocus("135");
    EXPECT_EQ(page->digits[2]->text(), "5");
    postError(row.error);
    ASSERT_TRUE(pump([&] { return w.login->errorDialog && w.login->errorDialog->isVisible(); })) << row.error;
    QMessageBox *dialog = w.login->errorDialog;
    EXPECT_TRUE(dialog->windowModality() == Qt::WindowModal);
    auto *first = dialog->findChild<QPushButton *>("firstButton");
    auto *cancel = dialog->findChild<QPushButton *>("cancelButton");
    ASSERT_TRUE(first && cancel);
    EXPECT_EQ(first->text(), QString::fromUtf8(row.firstTitle));
    w.screenshot("signin_window", "error_" + std::to_string(row.error));
    EXPECT_EQ(page->digits[2]->text(), "5") << "nothing changes before the answer";
    QTest::mouseClick(row.first ? first : cancel, Qt::LeftButton);
    EXPECT_TRUE(sentEventually("[\"pasta_clear_error\", 4, " + std::to_string(row.error) + ", " + row.ok + "]",
                               "[r['json']['action'], r['json'].get('old_page'), r['json'].get('old_user_error'), "
                               "r['json'].get('ok')]"))
        << row.error;
    ASSERT_TRUE(pump([&] { return page->digits[0]->hasFocus(); })) << row.error;
    for (auto *digit : page->digits) {
      EXPECT_TRUE(digit->text().isEmpty());
      EXPECT_TRUE(digit->isEnabled());
    }
  }
  // No dialog for success or an unknown error; the code page still clears
  // after the unknown one.
  SignInWindow w(viewModel);
  ASSERT_TRUE(open(w, 4));
  auto *page = w.page<LoginCodeEntryViewController>();
  ASSERT_TRUE(pump([&] { return page->digits[0]->hasFocus(); }));
  typeIntoFocus("13");
  postError(0);
  EXPECT_EQ(page->digits[1]->text(), "3");
  postError(9);
  EXPECT_TRUE(w.login->errorDialog.isNull());
  EXPECT_TRUE(page->digits[0]->text().isEmpty());
}

TEST_F(SignInWindowOnScreen, TheCoresActivityShowsOnThePage) {
  viewModel->emailAutofill = "ada@org.test";
  SignInWindow w(viewModel);
  ASSERT_TRUE(open(w, 2));
  auto *page = w.page<LoginEmailViewController>();
  ASSERT_NE(page, nullptr);
  EXPECT_EQ(page->emailField->text(), "ada@org.test");
  EXPECT_TRUE(page->continueButton->isEnabled());
  struct Row {
    uint32_t status;
    bool busy;
  } rows[] = {{1, true}, {0, false}, {2, true}, {7, true}, {0, false}};
  for (const Row &row : rows) {
    postNetwork(row.status);
    EXPECT_EQ(page->progressIndicator()->isVisible(), row.busy) << row.status;
    EXPECT_EQ(page->emailField->isEnabled(), !row.busy) << row.status;
    EXPECT_EQ(page->continueButton->isEnabled(), !row.busy) << row.status;
    if (row.status == 2) w.screenshot("signin_window", "network_error");
  }
}

// The code box as typed and pasted; the code reaches the core once and
// never the log.
TEST_F(SignInWindowOnScreen, ThePastedCodeIsSentOnceAndNeverLogged) {
  UiLogCapture log;
  viewModel->email = "ada@org.test";
  SignInWindow w(viewModel);
  ASSERT_TRUE(open(w, 4));
  auto *page = w.page<LoginCodeEntryViewController>();
  ASSERT_TRUE(pump([&] { return page->digits[0]->hasFocus(); }));
  EXPECT_NE(page->emailUsed->text().indexOf("ada@org.test"), -1);
  // Typed: each digit moves the focus on; Backspace walks back.
  typeIntoFocus("97");
  EXPECT_TRUE(page->digits[2]->hasFocus());
  QTest::keyClick(page->digits[2], Qt::Key_Backspace);
  EXPECT_TRUE(page->digits[1]->hasFocus());
  EXPECT_EQ(page->digits[1]->text(), "");
  EXPECT_EQ(page->digits[0]->text(), "9");
  QTest::keyClick(page->digits[1], Qt::Key_Backspace);
  EXPECT_TRUE(page->digits[0]->hasFocus());
  QTest::keyClick(page->digits[0], Qt::Key_Backspace);
  EXPECT_EQ(page->digits[0]->text(), "");
  // A click beyond the first gap lands in the gap.
  QTest::mouseClick(page->digits[4], Qt::LeftButton);
  EXPECT_TRUE(page->digits[0]->hasFocus());
  // Pasted with separators into the first field: all six, sent once.
  QGuiApplication::clipboard()->setText("12-34 56");
  QTest::keySequence(page->digits[0], QKeySequence::Paste);
  EXPECT_EQ(SignInRules::joinedCode([&] {
              SignInRules::CodeFields f;
              for (int i = 0; i < 6; i++) f.digits[i] = page->digits[i]->text();
              return f;
            }()),
            "123456");
  EXPECT_TRUE(page->userWaitingForResponse);
  EXPECT_TRUE(sentEventually("[\"pasta_activate\", \"123456\"]", "[r['json']['action'], r['json'].get('code')]"));
  w.screenshot("signin_window", "code_pasted");
  // Waiting for the core: its idle report does not open the fields again.
  postNetwork(1);
  postNetwork(0);
  EXPECT_FALSE(page->digits[0]->isEnabled());
  ASSERT_TRUE(ui_queue_settled(DispatchQos::userInitiated)) << "every command given has reached the fake";
  int sends = 0;
  for (const std::string &s : sent("r['json']['action']"))
    if (s == "\"pasta_activate\"") sends++;
  EXPECT_EQ(sends, 1);
  EXPECT_EQ(log.text().find("123456"), std::string::npos) << log.text();
  EXPECT_NE(log.text().find("Submitting pasta code"), std::string::npos);
}

// The e-mail help over the code page: it names the address, its buttons
// send their actions, and Back gives the focus to the first empty field.
TEST_F(SignInWindowOnScreen, TheEmailHelpSendsItsActionsAndGivesTheFocusBack) {
  viewModel->email = "ada@org.test";
  SignInWindow w(viewModel);
  ASSERT_TRUE(open(w, 4));
  auto *page = w.page<LoginCodeEntryViewController>();
  ASSERT_TRUE(pump([&] { return page->digits[0]->hasFocus(); }));
  typeIntoFocus("12");
  QTest::mouseClick(page->emailButton, Qt::LeftButton);
  LoginEmailHelpViewController *help = page->emailHelpController;
  ASSERT_TRUE(pump([&] { return help && help->isVisible(); }));
  EXPECT_TRUE(help->windowModality() == Qt::WindowModal);
  EXPECT_NE(help->emailUsed->text().indexOf("ada@org.test"), -1);
  EXPECT_FALSE(page->digits[0]->isEnabled());
  postNetwork(0);
  EXPECT_FALSE(page->digits[0]->isEnabled()) << "idle reports leave the page off while the help is open";
  w.screenshot("signin_window", "email_help");
  QTest::mouseClick(help->resendButton, Qt::LeftButton);
  EXPECT_TRUE(sentEventually("[\"pasta_resend_email\", null]"));
  QTest::mouseClick(help->backButton, Qt::LeftButton);
  ASSERT_TRUE(pump([&] { return !help->isVisible(); }));
  EXPECT_TRUE(page->digits[0]->isEnabled());
  EXPECT_TRUE(pump([&] { return page->digits[2]->hasFocus(); }));
  EXPECT_FALSE(page->emailHelpIsOpen);
}

}  // namespace
