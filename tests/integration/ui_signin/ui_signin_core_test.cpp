// The sign-in window in front of the real core, whose sign-in runs against
// the stand-in's configuration server (HTTPS on 127.0.0.1:443 in a private
// network namespace of the test's own), on a private X server and driven
// with QTest as a user would: the state listener feeds the root model, the
// provisioning view model posts the pages, and the window follows them.
// A screenshot of every page is kept. The service here answers no
// signalling, so the core's flow rests after the invitations; the pages
// after them are driven through the recording fake.
#include <gtest/gtest.h>
#include <signal.h>

#include <QAbstractItemView>
#include <QApplication>
#include <QClipboard>
#include <QMessageBox>
#include <QPushButton>
#include <optional>
#include <thread>

#include "phone/hollin/desktop/app/ecapi/EcapiHttpHandler.h"
#include "phone/hollin/desktop/app/ecapi/commands/PastaCommands.h"
#include "phone/hollin/desktop/app/helpers/Appearance.h"
#include "phone/hollin/desktop/app/helpers/L10n.h"
#include "phone/hollin/desktop/app/models/appviews/MainViewModel.h"
#include "phone/hollin/desktop/app/states/StateListener.h"
#include "tests/integration/ui_signin/signin_window_harness.h"
#include "tests/support/sign_up_fixture.h"
#include "tests/support/ui_log_capture.h"
#include "tests/support/ui_session_test.h"
#include "tests/support/wait.h"

namespace {

class SignInOnScreen : public SignUpFixture {
 protected:
  static bool pump(const std::function<bool()> &done) { return pumpUntil(done); }
  static void paste(QWidget *field, const QString &text) { pasteInto(field, text); }
};

// The root model and view models over the state listener, as the
// application runs them, until the core is let go.
struct Following {
  Following(int port, pid_t core) : core(core) {
    EcapiHttpHandler::shared().setPort(port);
    listener = std::make_unique<StateListener>(model, EcapiHttpHandler::shared());
    thread = std::thread([this] { listener->listen(); });
  }
  // The core must answer or be gone for the listener's poll to end: the
  // core is ended here.
  void end() {
    if (!thread.joinable()) return;
    listener->stop();
    kill(core, SIGTERM);
    thread.join();
  }
  ~Following() { end(); }
  // The page the core reports now.
  uint32_t page() const { return model->provisioningModel->lastProvisioning; }
  std::shared_ptr<MainModel> model = std::make_shared<MainModel>();
  std::shared_ptr<MainViewModel> viewModel = MainViewModel::create(model);
  pid_t core;
  std::unique_ptr<StateListener> listener;
  std::thread thread;
};

template <class Page>
Page *ready(SignInWindow &w) {
  return readyPage<Page>(w.login);
}

class Session {
 public:
  Session() {
    if (!session.ready()) return;
    static int argc = 1;
    static char name[] = "ui_signin_core_test";
    static char *argv[] = {name, nullptr};
    app = std::make_unique<QApplication>(argc, argv);
    applyLightAppearance();
  }
  ~Session() { app.reset(); }
  UiSession session;
  std::unique_ptr<QApplication> app;
};

TEST_F(SignInOnScreen, ANewUserSignsUpFromTheEmailPageToTheEnd) {
  QZ_IN_PRIVATE_NETNS_OR_RETURN();
  Session s;
  ASSERT_TRUE(s.app) << "no Xvfb, openbox or dbus-daemon";
  std::string token = sign_up_token(70);
  ASSERT_FALSE(token.empty());
  pid_t core = start_sign_up("qzui0", "10.81.0.2/24", "10.81.0.1", R"({
    "signup": [{"status": 200, "body": {"user_status": "new", "allow_org_creation": true,
                "auth_token": )" + token + R"(, "suid": "S-NEW-9", "org_name": null}}],
    "check_activation_code": [{"status": 400, "body": {"error_code": "activation_code_incorrect"}},
                              {"status": 200, "body": {"request_phone_number": "optional"}}],
    "new_org": [{"status": 200, "body": {"addrs": [{"ipv4": "127.0.0.2"}],
                 "tunnel_settings": [{"protocol": "tcp", "port": 443}], "tunnel_keepalive": 6}}],
    "settings": [{"status": 200, "body": {"addrs": [{"ipv4": "127.0.0.2"}],
                  "tunnel_settings": [{"protocol": "tcp", "port": 443}], "tunnel_keepalive": 6}}]})");
  ASSERT_GT(core, 0);
  UiLogCapture log;
  Following f(api_port, core);
  {
    // The window opens on the first page the core asks for.
    ASSERT_TRUE(pump([&] { return f.page() == PastaPage::email; })) << read_file(root / "out.txt");
    SignInWindow w(f.viewModel->provisioningViewModel);
    ASSERT_TRUE(UiSessionTest::showExposed(w.window));
    w.login->startPastaFlow(f.page());
    auto shot = [&](const std::string &name) { w.screenshot("signin_core", name); };

    auto *email = w.page<LoginEmailViewController>();
    ASSERT_TRUE(pump([&] { return ready<LoginEmailViewController>(w) != nullptr; }));
    QTest::keyClicks(email->emailField, "new@org");
    EXPECT_FALSE(email->continueButton->isEnabled());
    // Return on a text that is no address: refused, and the field says so
    // until the next key.
    QTest::keyClick(email->emailField, Qt::Key_Return);
    EXPECT_EQ(email->emailField->look(), InputField::Look::error);
    shot("1_email_not_an_address");
    QTest::keyClicks(email->emailField, ".test");
    EXPECT_EQ(email->emailField->look(), InputField::Look::normal);
    EXPECT_TRUE(email->continueButton->isEnabled());
    shot("1_email");
    QTest::mouseClick(email->continueButton, Qt::LeftButton);

    ASSERT_TRUE(pump([&] { return ready<LoginCodeEntryViewController>(w) != nullptr; })) << read_file(root / "out.txt");
    EXPECT_EQ(asked(), "signup []\n");
    auto *code = w.page<LoginCodeEntryViewController>();
    EXPECT_NE(code->emailUsed->text().indexOf("new@org.test"), -1);
    shot("2_code");
    // The server refuses the first code: the core's error 4 shows in a
    // dialog; OK answers it and the fields empty for another try.
    paste(code->digits[0], "11-11 11");
    ASSERT_TRUE(pump([&] { return w.login->errorDialog && w.login->errorDialog->isVisible(); }))
        << read_file(root / "out.txt");
    EXPECT_EQ(f.model->provisioningModel->lastState->provisioning.pasta.userError.error, 4u);
    EXPECT_EQ(w.login->errorDialog->text(), l10n::localized("login_error_incorrect_code_title"));
    shot("3_wrong_code");
    QTest::mouseClick(w.login->errorDialog->findChild<QPushButton *>("firstButton"), Qt::LeftButton);
    ASSERT_TRUE(pump([&] {
      return f.model->provisioningModel->lastState->provisioning.pasta.userError.error == 0 &&
             code->digits[0]->isEnabled();
    }));
    for (auto *digit : code->digits) EXPECT_TRUE(digit->text().isEmpty());
    paste(code->digits[0], "246813");

    ASSERT_TRUE(pump([&] { return ready<LoginUserEntryViewController>(w) != nullptr; })) << read_file(root / "out.txt");
    auto *name = w.page<LoginUserEntryViewController>();
    EXPECT_FALSE(name->nextButton->isEnabled());
    QTest::keyClicks(name->forename, "Ada");
    QTest::keyClicks(name->surname, "Lovelace");
    EXPECT_TRUE(name->nextButton->isEnabled());
    shot("4_name");
    QTest::mouseClick(name->nextButton, Qt::LeftButton);

    ASSERT_TRUE(pump([&] { return ready<LoginNumberEntryViewController>(w) != nullptr; }));
    auto *phone = w.page<LoginNumberEntryViewController>();
    EXPECT_TRUE(phone->nextButton->isEnabled()) << "the number is optional";
    // Back to the name page, which shows the names the core kept.
    QTest::mouseClick(phone->cancelButton, Qt::LeftButton);
    ASSERT_TRUE(pump([&] { return ready<LoginUserEntryViewController>(w) != nullptr; }));
    name = w.page<LoginUserEntryViewController>();
    EXPECT_EQ(name->forename->text(), "Ada");
    EXPECT_EQ(name->surname->text(), "Lovelace");
    EXPECT_TRUE(name->nextButton->isEnabled());
    QTest::mouseClick(name->nextButton, Qt::LeftButton);
    ASSERT_TRUE(pump([&] { return ready<LoginNumberEntryViewController>(w) != nullptr; }));
    phone = w.page<LoginNumberEntryViewController>();
    paste(phone->numberTextField, " +44 (0)20 7946 0018 ");
    QTest::keyClicks(phone->numberTextField, "x ");
    EXPECT_EQ(phone->numberTextField->text(), "+44 (0)20 7946 0018");
    shot("5_phone");
    QTest::mouseClick(phone->nextButton, Qt::LeftButton);

    ASSERT_TRUE(pump([&] { return ready<LoginOrganisationEntryViewController>(w) != nullptr; }));
    auto *org = w.page<LoginOrganisationEntryViewController>();
    QTest::keyClicks(org->organisationEntryField, "Analytical Engines");
    shot("6_organisation");
    QTest::mouseClick(org->nextButton, Qt::LeftButton);

    ASSERT_TRUE(pump([&] { return ready<LoginInviteViewController>(w) != nullptr; })) << read_file(root / "out.txt");
    auto *invite = w.page<LoginInviteViewController>();
    EXPECT_NE(invite->subtitle->text().indexOf("Analytical Engines"), -1) << invite->subtitle->text().toStdString();
    QTest::keyClicks(invite->emailEntryField->line(), "bo@org.test, cy");
    EXPECT_EQ(invite->completer->currentCompletion(), "cy@org.test");
    ASSERT_EQ(invite->emailEntryField->chips().size(), 1);
    EXPECT_EQ(invite->emailEntryField->line()->text(), "cy");
    shot("7_invites_completion");
    // The completion chosen from its list becomes a chip of its own.
    ASSERT_TRUE(pump([&] { return invite->completer->popup()->isVisible(); }));
    QTest::keyClick(invite->completer->popup(), Qt::Key_Down);
    QTest::keyClick(invite->completer->popup(), Qt::Key_Return);
    ASSERT_TRUE(pump([&] { return invite->emailEntryField->chips().size() == 2; }));
    QTest::keyClicks(invite->emailEntryField->line(), "dee ");
    EXPECT_EQ(invite->tokens(), (QStringList{"bo@org.test", "cy@org.test", "dee"}));
    EXPECT_EQ(invite->emailEntryField->chips()[1]->toolTip(), "cy@org.test");
    // Laid out: every chip whole, inside the field and above the line.
    EXPECT_TRUE(pump([&] {
      ChipField *field = invite->emailEntryField;
      for (QToolButton *chip : field->chips())
        if (chip->geometry().top() < 0 || chip->geometry().bottom() > field->line()->geometry().top() ||
            chip->height() < chip->sizeHint().height() || chip->geometry().right() >= field->width())
          return false;
      return true;
    }));
    shot("7_invites");
    QTest::mouseClick(invite->nextButton, Qt::LeftButton);

    // The invitations end the sign-up; the core goes on to connect, which
    // the service here does not answer, so the flow rests on this page.
    ASSERT_TRUE(pump([&] { return read_file(root / "out.txt").find("Invites done") != std::string::npos; }))
        << read_file(root / "out.txt");
    shot("8_invited");
  }
  f.end();
  EXPECT_EQ(wait_exit(core), 0);

  EXPECT_EQ(asked(), "signup []\ncheck_activation_code []\ncheck_activation_code []\nnew_org []\n");
  std::string text = log.text(), out = read_file(root / "out.txt");
  for (const char *secret : {"246813", "111111"}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << "the UI's log holds the code";
    EXPECT_EQ(out.find(secret), std::string::npos) << "the core's log holds the code";
  }
  for (const char *line : {"Sending pasta email to new@org.test", "Creating a user: Ada Lovelace",
                           "Setting user phone number to +44 (0)20 7946 0018", "Creating an org: Analytical Engines org.test"})
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
}

// A window opened on the code page (the core already waited there) follows
// the core back to the e-mail page when the user retypes the address.
TEST_F(SignInOnScreen, AFlowStartedAtTheCodePageFollowsTheCoreBackToTheEmailPage) {
  QZ_IN_PRIVATE_NETNS_OR_RETURN();
  Session s;
  ASSERT_TRUE(s.app) << "no Xvfb, openbox or dbus-daemon";
  std::string token = sign_up_token(90);
  pid_t core = start_sign_up("qzui1", "10.82.0.2/24", "10.82.0.1", R"({
    "signup": [{"status": 200, "body": {"user_status": "new", "allow_org_creation": true,
                "auth_token": )" + token + R"(, "suid": "S-NEW-10", "org_name": null}}]})");
  ASSERT_GT(core, 0);
  Following f(api_port, core);
  // The core waits on the e-mail page for the user.
  ASSERT_TRUE(pump([&] {
    return f.page() == PastaPage::email && f.model->provisioningModel->lastState->provisioning.status == 5;
  })) << read_file(root / "out.txt");
  f.viewModel->provisioningViewModel->email = "new@org.test";
  PastaEmailCommand("new@org.test").send();
  ASSERT_TRUE(pump([&] {
    return f.page() == PastaPage::activationCode && f.model->provisioningModel->lastNetworkStatus == 0;
  }));
  {
    SignInWindow w(f.viewModel->provisioningViewModel);
    ASSERT_TRUE(UiSessionTest::showExposed(w.window));
    w.login->startPastaFlow(f.page());
    ASSERT_TRUE(pump([&] { return ready<LoginCodeEntryViewController>(w) != nullptr; }));
    auto *code = w.page<LoginCodeEntryViewController>();
    QTest::mouseClick(code->emailButton, Qt::LeftButton);
    ASSERT_TRUE(pump([&] { return code->emailHelpController && code->emailHelpController->isVisible(); }));
    w.screenshot("signin_core", "email_help");
    QTest::mouseClick(code->emailHelpController->retypeButton, Qt::LeftButton);
    ASSERT_TRUE(pump([&] { return ready<LoginEmailViewController>(w) != nullptr; })) << read_file(root / "out.txt");
    EXPECT_EQ(w.pageCount(), 1);
    EXPECT_EQ(w.page<LoginEmailViewController>()->emailField->text(), "new@org.test") << "the address to retype";
    w.screenshot("signin_core", "retype_address");
  }
  f.end();
  EXPECT_EQ(wait_exit(core), 0);
}

}  // namespace
