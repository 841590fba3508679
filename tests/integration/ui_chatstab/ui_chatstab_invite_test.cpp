// The application as the program runs it, in this process, beside the real
// core signed in against the stand-in service: from the chats tab the plus
// menu's invite sheet takes an address ended with Return, as a user types
// it, the invitation reaches the service, and the sheet stays to show its
// success page naming the address. Each step leaves a screenshot in
// build/test/screens/chats_invite/.
#include <gtest/gtest.h>

#include <QApplication>
#include <QPointer>
#include <QScreen>
#include <QTest>

#include "phone/hollin/desktop/app/helpers/L10n.h"
#include "phone/hollin/desktop/app/invite/InviteViewController.h"
#include "phone/hollin/desktop/app/omnisearch/OmnisearchViewController.h"
#include "tests/support/chats_tab_on_core.h"
#include "tests/support/temp_dir.h"

// The application's state listener runs on a thread of its own for the
// process's life, as in the program; the web engine's own code frees
// objects with a sized delete of a base type. Other address errors are
// still caught.
extern "C" const char *__asan_default_options() { return "new_delete_type_mismatch=0:detect_leaks=0"; }

namespace {

class ChatsInviteOnTheCore : public ChatsTabOnTheCore {
 protected:
  static void shoot(QWidget &window, const std::string &name) { shoot_window(window, "chats_invite", name); }
};

TEST_F(ChatsInviteOnTheCore, AnAddressEndedWithReturnIsInvitedAndTheSheetSaysSo) {
  ASSERT_NO_FATAL_FAILURE(start_core({}));
  UiLogCapture log;
  temp_dir folder{"qz_chats_invite_"};
  AppDelegate app(folder.path + "/ui.conf", nullptr, ShellScreenSeams{});
  app.launch(ApplicationSeams{});
  ChatsTabController *tab = nullptr;
  ASSERT_NO_FATAL_FAILURE(open_chats_tab(app, log, false, tab));

  QAction *invite = tab->omnisearchViewController()->actionMenu()->findChild<QAction *>("plus_menu_invite");
  ASSERT_TRUE(invite);
  invite->trigger();
  QPointer<InviteViewController> sheet;
  ASSERT_TRUE(pump([&] {
    sheet = app.mainWindow->findChild<InviteViewController *>();
    return sheet && QTest::qWaitForWindowExposed(sheet.data(), 0);
  }));
  auto *entry = qobject_cast<InviteUserController *>(sheet->currentViewController());
  ASSERT_TRUE(entry);
  const QString address = QStringLiteral("new.colleague@example.test");
  QTest::keyClicks(entry->emailTextField(), address);
  EXPECT_TRUE(entry->inviteButton()->isEnabled());
  shoot(*sheet, "01-address");
  QTest::keyClick(entry->emailTextField(), Qt::Key_Return);

  // The service has the invitation, once, and the sheet names the address.
  EXPECT_TRUE(pump([&] {
    return !record_values(s, "r['event'] == 'request' and r['name'] == 'INVITE_USER'", "r['summary']").empty();
  })) << log.text().substr(0, 20000);
  const std::vector<std::string> sent =
      record_values(s, "r['event'] == 'request' and r['name'] == 'INVITE_USER'", "r['summary']");
  ASSERT_EQ(sent.size(), 1u) << ::testing::PrintToString(sent);
  EXPECT_NE(sent[0].find(address.toStdString()), std::string::npos) << sent[0];
  ASSERT_TRUE(pump([&] { return !sheet || qobject_cast<InviteSuccessfulController *>(sheet->currentViewController()); }));
  ASSERT_TRUE(sheet) << "the sheet closed without a word";
  EXPECT_TRUE(sheet->isVisible());
  auto *success = qobject_cast<InviteSuccessfulController *>(sheet->currentViewController());
  ASSERT_TRUE(success);
  EXPECT_EQ(success->contextText()->text(),
            l10n::localizedFormat("account_guest_invite_success_description", {address}));
  EXPECT_TRUE(success->contextText()->isVisible());
  shoot(*sheet, "02-success");
  success->doneButton()->click();
  EXPECT_TRUE(pump([&] { return !sheet || !sheet->isVisible(); }));
}

}  // namespace
