// The invite sheet against the recording fake of the local API: the
// address pattern, "invite" reaching the core, the result screens, the way
// back to a fresh entry screen and closing from any screen.
#include "phone/hollin/desktop/app/invite/InviteViewController.h"

#include <gtest/gtest.h>

#include "phone/hollin/desktop/app/ecapi/EcapiHttpHandler.h"
#include "phone/hollin/desktop/app/helpers/L10n.h"
#include <QTest>

#include "tests/support/fake_local_api.h"
#include "tests/support/ui_widget_app.h"

namespace {

// Points the shared handler at a fake API that, unless a test starts another, accepts invitations.
// Members are destroyed in reverse order, so the fake goes before the application.
class Invite : public ::testing::Test {
 protected:
  void SetUp() override { start(R"({"actions": {"invite": [{"body": "{}"}]}})"); }
  // May be called again within a test: the new fake replaces the old one, and invited() then
  // reports only what the new one recorded.
  void start(const std::string &script) {
    fake = std::make_unique<FakeLocalApi>(script);
    ASSERT_NE(fake->port(), 0);
    EcapiHttpHandler::shared().setPort(fake->port());
  }
  std::vector<std::string> invited() {
    // A Python expression over a recorded request r, giving None for anything but an invitation.
    // The addresses come back with their quotes, hence the escaped quotes in the expectations.
    return fake->recorded("r['json']['email'] if r['json'] and r['json']['action'] == 'invite' else None");
  }
  UiWidgetApp app;
  std::unique_ptr<FakeLocalApi> fake;
};

TEST(InviteAddress, OnlyTheShapeOfAnAddressEnablesTheButton) {
  // Something, an at sign, something, a full stop, something: the whole
  // text, and nothing else is asked of it.
  struct Case {
    const char *text;
    bool address;
  } cases[] = {{"", false},
               {"ann", false},
               {"ann@", false},
               {"@example.com", false},
               {"ann@example", false},
               {"ann@.com", false},
               {"ann@example.", false},
               {"ann@example.com", true},
               {"a.b+c@x.example.org", true},
               {"ann@example.com.", true},
               {"ann @example.com", true},
               {"ann@@example.com", true},
               {"ann@example..com", true}};
  UiWidgetApp app;
  for (const Case &c : cases) {
    QString text = QString::fromUtf8(c.text);
    EXPECT_EQ(InviteUserController::isAddress(text), c.address) << c.text;
    InviteUserController entry;
    // Goes through the field's textChanged connection. Setting "" on an empty field changes
    // nothing, so that case checks the state the constructor leaves.
    entry.emailTextField()->setText(text);
    EXPECT_EQ(entry.inviteButton()->isEnabled(), c.address) << c.text;
  }
}

TEST_F(Invite, InvitingShowsTheResultAndReturnsToAFreshEntry) {
  QPointer<InviteViewController> sheet = new InviteViewController();
  // Before show(), which builds the entry screen and copies the value into it.
  sheet->subdomain = "acme";
  sheet->show();
  for (const char *address : {"ann@example.com", "bob@example.com"}) {
    auto *entry = qobject_cast<InviteUserController *>(sheet->currentViewController());
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->subdomain, std::optional<std::string>("acme"));
    // In the second round this shows that the first address was not carried over.
    EXPECT_EQ(entry->emailTextField()->text(), "");
    entry->emailTextField()->setText(address);
    entry->inviteButton()->click();
    // The answer arrives through a worker, so the event loop has to run until the screen changes.
    ASSERT_TRUE(ui_pump([&] { return qobject_cast<InviteSuccessfulController *>(sheet->currentViewController()); }));
    auto *success = qobject_cast<InviteSuccessfulController *>(sheet->currentViewController());
    EXPECT_EQ(success->contextText()->text(),
              l10n::localizedFormat("account_guest_invite_success_description", {QString(address)}));
    EXPECT_EQ(sheet->email, std::optional<std::string>(address));
    // Puts the next entry screen in place before click() returns, so the next round finds it
    // without pumping.
    success->returnButton()->click();
  }
  // One request per address, in the order they were sent.
  EXPECT_EQ(invited(), (std::vector<std::string>{"\"ann@example.com\"", "\"bob@example.com\""}));
  // The other results, once an address is stored.
  sheet->transition(InviteViewController::Result::Exists);
  EXPECT_TRUE(qobject_cast<InviteExistsController *>(sheet->currentViewController()));
  sheet->transition(InviteViewController::Result::Failed);
  auto *failed = qobject_cast<InviteFailedController *>(sheet->currentViewController());
  ASSERT_TRUE(failed);
  // Each swap drops the previous child.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  // Replaced screens wait for their deferred deletion, so without the line above they would still
  // be counted here.
  EXPECT_EQ(sheet->containerView()->findChildren<QWidget *>(Qt::FindDirectChildrenOnly).size(), 1);
  failed->doneButton()->click();
  EXPECT_TRUE(ui_pump([&] { return sheet.isNull(); }));
}

TEST_F(Invite, ReturnInTheFieldInvitesAndShowsTheResult) {
  // As a user ends the address: the key that sends must not also reach a
  // button that closes the sheet, with or without a window that opened it.
  for (bool opened : {false, true}) {
    // Outlives the sheet, which is deleted by hand at the end of the round; otherwise the owner
    // would delete its child.
    QWidget owner;
    if (opened) owner.show();
    QPointer<InviteViewController> sheet = new InviteViewController(opened ? &owner : nullptr);
    sheet->open();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(sheet.data()));
    auto *entry = qobject_cast<InviteUserController *>(sheet->currentViewController());
    ASSERT_TRUE(entry);
    // Real key events, unlike setText, so that Return travels through the field to the dialog as
    // it does for a user.
    QTest::keyClicks(entry->emailTextField(), "ann@example.com");
    QTest::keyClick(entry->emailTextField(), Qt::Key_Return);
    // Also stops when the sheet is gone, so that a wrongly closed sheet is reported below and not
    // dereferenced here.
    EXPECT_TRUE(ui_pump([&] { return !sheet || qobject_cast<InviteSuccessfulController *>(sheet->currentViewController()); }));
    ASSERT_TRUE(sheet) << "the sheet closed without a word";
    EXPECT_TRUE(sheet->isVisible());
    EXPECT_TRUE(qobject_cast<InviteSuccessfulController *>(sheet->currentViewController()));
    delete sheet.data();
  }
  // One invitation per round, although both the field and the default button react to Return.
  EXPECT_EQ(invited(), (std::vector<std::string>{"\"ann@example.com\"", "\"ann@example.com\""}));
}

// Success depends on the answer's acceptance, not on its content: a body of "null" will do, while
// an error status or a dropped connection leads to the failure screen.
TEST_F(Invite, OnlyAnInvitationTheCoreTakesIsASuccess) {
  struct Case {
    const char *answer;
    bool success;
  } cases[] = {{R"({"body": "{}"})", true},
               {R"({"body": "null"})", true},
               {R"({"status": 400, "body": "{\"error_code\": 7, \"error_message\": \"refused\"}"})", false},
               {R"({"status": 500, "body": ""})", false},
               {R"({"close": true})", false}};
  for (const Case &c : cases) {
    // Wraps the answer in a script of its own, so the count at the end covers this case alone.
    start(std::string(R"({"actions": {"invite": [)") + c.answer + "]}}");
    QPointer<InviteViewController> sheet = new InviteViewController();
    sheet->show();
    auto *entry = qobject_cast<InviteUserController *>(sheet->currentViewController());
    ASSERT_TRUE(entry);
    entry->emailTextField()->setText("ann@example.com");
    entry->inviteButton()->click();
    // Waits for either result and judges it afterwards, so a wrong screen fails at once instead of
    // running into the time limit.
    ASSERT_TRUE(ui_pump([&] { return !qobject_cast<InviteUserController *>(sheet->currentViewController()); }))
        << c.answer;
    if (c.success) EXPECT_TRUE(qobject_cast<InviteSuccessfulController *>(sheet->currentViewController())) << c.answer;
    else EXPECT_TRUE(qobject_cast<InviteFailedController *>(sheet->currentViewController())) << c.answer;
    // A refused or unanswered invitation is not sent a second time.
    EXPECT_EQ(invited(), std::vector<std::string>{"\"ann@example.com\""}) << c.answer;
    delete sheet.data();
  }
}

// transition looks for the address before it looks at the result, so even Success closes the sheet
// here. The second half closes it with the cancel button, and neither way sends anything.
TEST_F(Invite, AResultWithoutAnAddressClosesTheSheet) {
  QPointer<InviteViewController> sheet = new InviteViewController();
  sheet->show();
  sheet->transition(InviteViewController::Result::Success);
  // The sheet deletes itself after closing, through the event loop, hence the pumping.
  EXPECT_TRUE(ui_pump([&] { return sheet.isNull(); }));
  sheet = new InviteViewController();
  sheet->show();
  qobject_cast<InviteUserController *>(sheet->currentViewController())->cancelButton()->click();
  EXPECT_TRUE(ui_pump([&] { return sheet.isNull(); }));
  EXPECT_TRUE(invited().empty());
}

}  // namespace
