// Every window and tab of the application, as the program shows it, in
// this process beside the real core signed in against the stand-in
// service (stored sign-in, the IM fixture, the contacts, a call ringing in
// at the start, a private sound server with a speaker and a microphone as
// on a desktop): each kept as a PNG under build/test/screens/gallery/ with
// a contact sheet, and read through its widget tree for an image name
// without a picture, a text still equal to its key, and a picture of
// another window than the one named. And every image name the screens use
// has its picture.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QPointer>
#include <QPushButton>
#include <QTableWidget>
#include <QToolButton>
#include <algorithm>
#include <set>

#include "phone/hollin/desktop/app/account/AccountTabController.h"
#include "phone/hollin/desktop/app/account/StoragePanels.h"
#include "phone/hollin/desktop/app/calling/CallWindows.h"
#include "phone/hollin/desktop/app/chatstab/ChatsTabController.h"
#include "phone/hollin/desktop/app/contactoptions/ContactOption.h"
#include "phone/hollin/desktop/app/ecapi/EcapiHttpHandler.h"
#include "phone/hollin/desktop/app/ecapi/commands/CallCommands.h"
#include "phone/hollin/desktop/app/helpers/LayoutHelpers.h"
#include "phone/hollin/desktop/app/helpers/UrlOpener.h"
#include "phone/hollin/desktop/app/images/NamedImages.h"
#include "phone/hollin/desktop/app/topbar/TopbarController.h"
#include "phone/hollin/desktop/app/invite/InviteViewController.h"
#include "phone/hollin/desktop/app/mainwindow/DoNotDisturbMenus.h"
#include "phone/hollin/desktop/app/mainwindow/ViewController.h"
#include "phone/hollin/desktop/app/meetingstab/MeetingsTabController.h"
#include "phone/hollin/desktop/app/newduologue/NewDuologueController.h"
#include "phone/hollin/desktop/app/about/AboutMenuController.h"
#include "phone/hollin/desktop/app/omnisearch/OmnisearchViewController.h"
#include "phone/hollin/desktop/app/preferences/PreferencesPanelController.h"
#include "phone/hollin/desktop/app/publicgroups/PublicGroupBrowserViewController.h"
#include "phone/hollin/desktop/app/shell/AppDelegate.h"
#include "phone/hollin/desktop/app/view/calling/CallScreens.h"
#include "phone/hollin/desktop/app/view/calling/IncomingCallWindow.h"
#include "phone/hollin/desktop/app/view/customviews/BoxButton.h"
#include "phone/hollin/desktop/app/view/calling/VideoLayer.h"
#include "tests/integration/im/im_api_fixture.h"
#include "tests/support/pulse_server.h"
#include "tests/support/temp_dir.h"
#include "tests/support/ui_gallery.h"
#include "tests/support/ui_log_capture.h"
#include "tests/support/ui_session_test.h"
#include "tests/support/web_engine_environment.h"

// The state listener runs on a thread of its own for the process's life;
// the web engine's own code frees objects with a sized delete of a base
// type. Other address errors are still caught.
extern "C" const char *__asan_default_options() { return "new_delete_type_mismatch=0:detect_leaks=0"; }

namespace {

class Gallery : public UiSessionOn<ImApiFixture> {
 protected:
  void TearDown() override {
    stop_core_and_service();
    pulse.reset();
  }
  // The visible top-level windows.
  static std::set<QWidget *> windows() {
    std::set<QWidget *> shown;
    for (QWidget *w : QApplication::topLevelWidgets())
      if (w->isVisible()) shown.insert(w);
    return shown;
  }
  // The window the action opens: the first visible top level that was not
  // there before it.
  static QWidget *opened(const std::function<void()> &action) {
    const std::set<QWidget *> before = windows();
    action();
    QWidget *found = nullptr;
    pump([&] {
      for (QWidget *w : windows())
        if (!before.count(w) && QTest::qWaitForWindowExposed(w, 0)) found = w;
      return found != nullptr;
    });
    return found;
  }
  // Keeps the window's picture; `shows` names the window it must be.
  void keep(QWidget *window, const std::string &name, const QString &shows) {
    ASSERT_TRUE(window) << name << " did not open";
    // The plus menu's hint goes at the user's first click elsewhere; the
    // pictures are of what lies under it.
    for (QWidget *w : windows())
      if (w->objectName() == "PlusMenuHintController") w->close();
    for (const std::string &fault : gallery.take(*window, name, shows)) faults.push_back(name + ": " + fault);
  }
  UiGallery gallery{"gallery"};
  // Without a microphone a call opens the device settings over its window.
  std::unique_ptr<pulse_server> pulse;
  std::vector<std::string> faults;
};

TEST_F(Gallery, EveryImageNameTheScreensUseHasAPicture) {
  std::vector<std::string> missing;
  for (const NamedImage &image : imageInventory()) {
    if (!hasOwnImage(image.name) || namedImage(image.name).isNull())
      missing.push_back(std::string(image.name) + " (" + image.usedBy + ")");
  }
  EXPECT_TRUE(missing.empty()) << ::testing::PrintToString(missing);
  // Themed ones fall back to ours, so they show on a desktop without the theme.
  EXPECT_FALSE(namedIcon("privacy-microphoneservices").isNull());
  EXPECT_TRUE(namedImage("no-such-image").isNull());
}

TEST_F(Gallery, EveryWindowAndTabInItsDefaultState) {
  web_engine_test_environment();
  pulse = pulse_server_for_child({"desk"}, {}, &extra_environment, {"mic0"});
  ASSERT_TRUE(pulse->ok()) << "pulseaudio did not start";
  ASSERT_NO_FATAL_FAILURE(start_all(im_fixture, source_dir + "/tools/service/contacts.json",
                                    {"--calls-scenario", "incoming_call", "--answer-dials", "--answer-phone-state"}));
  EcapiHttpHandler::shared().setPort(port);
  setenv("XDG_RUNTIME_DIR", (root / "run").c_str(), 1);
  setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
  UiLogCapture log;
  temp_dir folder{"qz_gallery_"};

  QMainWindow *startup = AppDelegate::showStartupWindow();
  keep(startup, "startup", "StartupWindow");
  // Nothing leaves for the browser.
  const UrlOpener nowhere([](const QUrl &) { return true; });
  ShellScreenSeams screens;
  screens.links = nowhere;
  screens.videoGl = VideoGl::never;
  AppDelegate app(folder.path + "/ui.conf", startup, std::move(screens));
  // As the program does: the switchboard that sign-in makes has the call
  // screens.
  ApplicationSeams seams;
  CallScreenSeams callScreenSeams;
  callScreenSeams.links = nowhere;
  callScreenSeams.videoGl = VideoGl::never;
  seams.switchboard.windows = callScreens(std::move(callScreenSeams));
  app.launch(std::move(seams));
  ASSERT_TRUE(pump([&] { return log.text().find("Main view ready") != std::string::npos; }));
  // The call ringing in at the start has its window.
  QWidget *incoming = nullptr;
  pump([&] {
    for (QWidget *w : windows())
      if (w->objectName() == "incomingCallWindow" && QTest::qWaitForWindowExposed(w, 0)) incoming = w;
    return incoming != nullptr;
  });
  ASSERT_TRUE(incoming) << "the ringing call has no window";
  keep(incoming, "incoming_call", "incomingCallWindow");
  // Declined as the user does; its window must not lie over the pictures
  // after it.
  auto *decline = incoming->findChild<BoxButton *>("rejectButton");
  ASSERT_TRUE(decline);
  QTest::mouseClick(decline, Qt::LeftButton);
  ASSERT_TRUE(pump([&] { return !incoming->isVisible(); })) << "the declined call's window stays";

  using Tab = ViewController::Tab;
  for (auto [tab, name] : {std::pair{Tab::favourites, "tab_favourites"}, std::pair{Tab::chats, "tab_chats"},
                           std::pair{Tab::meetings, "tab_meetings"}, std::pair{Tab::calls, "tab_calls"},
                           std::pair{Tab::account, "tab_account"}}) {
    app.mainContent->switchTo(tab);
    ASSERT_TRUE(pump([&] { return app.mainContent->currentTab() == tab; }));
    if (tab == Tab::favourites) {
      // A first start shows the "+" menu's hint once the core has answered
      // for its setting, in its own room above the list; it goes at the
      // user's first key.
      QPointer<QWidget> hint;
      EXPECT_TRUE(pump([&] { return (hint = app.mainWindow->findChild<PlusMenuHintController *>()) != nullptr; }))
          << "a first start shows no hint of the \"+\" menu";
      keep(app.mainWindow, "first_start_hint", "MainWindow");
      if (hint) QTest::keyClick(app.mainWindow, Qt::Key_Escape);
      EXPECT_TRUE(pump([&] { return !hint || hint->isHidden(); }));
    }
    if (tab == Tab::account) {
      // The member's plan with attachments and the storage they use, as
      // the service tells them, and the user at the machine.
      command(R"({"capabilities": 102660})");
      command(R"({"storage": {"used_self": 1500000000, "limit_self": 5000000000}})");
      std::string out;
      EXPECT_TRUE(test_run({"xdotool", "mousemove", "300", "300"}, &out)) << out;
      AccountTabController *account = app.accountTab;
      EXPECT_TRUE(pump([&] { return account->avatar()->presenceImageName(true).has_value(); }))
          << "the user at the machine has no presence badge";
      EXPECT_TRUE(pump([&] {
        auto *panel = qobject_cast<OrgStorageController *>(account->storageController());
        return panel && panel->cloudStorageContainer()->isVisibleTo(panel);
      })) << "a member's storage is not shown";
      // The refresh those brought has shown its new rows.
      EXPECT_TRUE(pump([&] {
        const QList<ContactOption *> rows = account->findChildren<ContactOption *>();
        return !rows.empty() && std::all_of(rows.begin(), rows.end(), [](ContactOption *r) { return r->isVisible(); });
      }));
    }
    keep(app.mainWindow, name, "MainWindow");
  }

  QWidget *dnd = opened([&] { app.mainContent->showDoNotDisturbMenu(); });
  keep(dnd, "dnd_menu", "DoNotDisturbContextMenuController");
  // The menu deletes itself once a choice is made.
  QPointer<DoNotDisturbContextMenuController> menu = dynamic_cast<DoNotDisturbContextMenuController *>(dnd);
  ASSERT_TRUE(menu);
  QPointer<QWidget> until = opened([&] { menu->untilBtn->click(); });
  keep(until, "dnd_until", "DoNotDisturbUntilController");
  if (until) until->close();
  if (menu) menu->close();

  keep(opened([&] { app.showPreferencesPanel(); }), "preferences", "AudioVisualSettings");
  app.preferencesPanel->close();

  QAction *about = nullptr;
  for (QAction *a : app.mainWindow->menuBar()->findChildren<QAction *>())
    if (a->text() == "About Quorvane") about = a;
  ASSERT_TRUE(about);
  QWidget *aboutPanel = opened([&] { about->trigger(); });
  keep(aboutPanel, "about", "AboutMenuController");
  if (aboutPanel) aboutPanel->close();

  app.mainContent->switchTo(Tab::account);
  QWidget *invite = opened([&] { app.accountTab->inviteButton()->action(); });
  keep(invite, "invite", "InviteViewController");
  if (auto *sheet = qobject_cast<InviteViewController *>(invite)) {
    auto *entry = qobject_cast<InviteUserController *>(sheet->currentViewController());
    ASSERT_TRUE(entry);
    QTest::keyClicks(entry->emailTextField(), "bob@example.com");
    entry->inviteButton()->click();
    ASSERT_TRUE(pump([&] { return sheet->currentViewController() != entry; }));
    keep(sheet, "invite_sent", "InviteViewController");
    sheet->reject();
  }

  // The wallpaper chooser: each tile with its picture and its name.
  QWidget *wallpapers = opened([&] { app.accountTab->chatWallpaperButton()->action(); });
  keep(wallpapers, "wallpaper", "wallpaperPopover");
  if (wallpapers) {
    for (auto *tile : wallpapers->findChildren<QPushButton *>()) {
      EXPECT_FALSE(tile->icon().isNull()) << tile->objectName().toStdString();
      EXPECT_GE(tile->iconSize().width(), 48) << tile->objectName().toStdString();
      auto *name = wallpapers->findChild<QLabel *>(tile->objectName() + "Name");
      EXPECT_TRUE(name && !name->text().isEmpty() && name->isVisible()) << tile->objectName().toStdString();
    }
    wallpapers->close();
  }

  app.mainContent->switchTo(Tab::chats);
  // A group's "Meet now" opens under the call button, inside the window.
  if (auto *chats = qobject_cast<ChatsTabController *>(app.mainContent->tabPage(Tab::chats))) {
    QWidget *meetNow = opened([&] { chats->topbarController()->callButtonBacking()->action(); });
    keep(meetNow, "meet_now", "TopbarMeetNowController");
    if (meetNow) {
      const QRect inside = app.mainWindow->geometry();
      EXPECT_TRUE(inside.contains(meetNow->geometry()))
          << meetNow->geometry().x() << "," << meetNow->geometry().y() << " " << meetNow->width() << "x"
          << meetNow->height() << " in " << inside.width() << "x" << inside.height();
      meetNow->close();
    }
  } else {
    ADD_FAILURE() << "no chats tab";
  }
  auto *search = app.mainWindow->findChild<OmnisearchViewController *>();
  ASSERT_TRUE(search);
  // The plus button is a picture, not a glyph.
  auto *plus = search->findChild<QToolButton *>("plusButton");
  ASSERT_TRUE(plus);
  EXPECT_FALSE(plus->icon().isNull());
  EXPECT_TRUE(plus->text().isEmpty()) << plus->text().toStdString();
  for (auto [key, shows] : {std::pair{"plus_menu_newChat", "NewDuologueController"},
                            std::pair{"plus_menu_newGroup", "CreateGroupController"},
                            std::pair{"plus_menu_publicGroups", "PublicGroupBrowserViewController"}}) {
    QAction *action = search->actionMenu()->findChild<QAction *>(key);
    ASSERT_TRUE(action) << key;
    QWidget *sheet = opened([&] { action->trigger(); });
    // The public groups once the empty search has its groups: those the
    // user may join, then the user's own.
    auto *groups = qobject_cast<PublicGroupBrowserViewController *>(sheet);
    if (groups) {
      EXPECT_TRUE(pump([&] { return groups->listUpdates() > 0; })) << "no public groups came";
      EXPECT_EQ(groups->resultsController()->searchResultsSeparatorIndex(), std::optional<size_t>(3));
      // Each row's buttons sit level with its face, headed rows too.
      QTableWidget *table = groups->resultsController()->table();
      pump([&] { return table->isVisible(); });
      for (int row = 0; row < table->rowCount(); row++) {
        auto *face = table->cellWidget(row, 0)->findChild<QWidget *>("avatarBox");
        auto *button = table->cellWidget(row, 1)->findChild<QPushButton *>("joinButton");
        ASSERT_TRUE(face && button) << row;
        const int faceMiddle = face->mapTo(table, face->rect().center()).y();
        const int buttonMiddle = button->mapTo(table, button->rect().center()).y();
        EXPECT_LE(std::abs(faceMiddle - buttonMiddle), 2) << "row " << row << " face " << faceMiddle << " button " << buttonMiddle;
      }
    }
    keep(sheet, key, shows);
    // And a search that finds none.
    if (groups) {
      QTest::keyClicks(groups->searchBar(), "zzz");
      EXPECT_TRUE(pump([&] { return groups->listUpdates() > 1 && groups->resultsController()->searchResults().empty(); }));
      keep(groups, "public_groups_none", shows);
    }
    // The new chat's full state: people found in the directory.
    if (auto *chat = qobject_cast<NewDuologueController *>(sheet)) {
      QTest::keyClicks(chat->searchField(), "a");
      EXPECT_TRUE(pump([&] { return chat->searchResultsTable()->count() > 0; })) << "nobody found";
      keep(chat, "new_chat_found", "NewDuologueController");
    }
    if (sheet) sheet->close();
  }

  app.mainContent->switchTo(Tab::meetings);
  auto *meetings = app.mainWindow->findChild<MeetingsTabController *>();
  ASSERT_TRUE(meetings);
  // No meetings: the hint stands in line with the buttons over the list.
  EXPECT_TRUE(meetings->conferenceListEmptyHint->isVisible());
  EXPECT_EQ(meetings->conferenceListEmptyHint->mapTo(meetings, QPoint()).x(),
            meetings->joinButton->mapTo(meetings, QPoint()).x());
  QWidget *join = opened([&] { meetings->joinButton->action(); });
  keep(join, "join_with_id", "MeetingsJoinController");
  if (join) join->close();

  // A call dialled: its window while the service rings the far end.
  (void)CallCommand::toDialString("2002", true).send();
  QWidget *call = nullptr;
  pump([&] {
    call = topLevelWindowNamed(callWindowObjectName);
    return call && QTest::qWaitForWindowExposed(call, 0);
  });
  keep(call, "call_window", callWindowObjectName);
  (void)HangupCommand().send();

  const std::filesystem::path sheet = gallery.contactSheet();
  EXPECT_TRUE(std::filesystem::exists(sheet));
  EXPECT_GE(gallery.count(), 20u);
  EXPECT_TRUE(faults.empty()) << ::testing::PrintToString(faults);
}

}  // namespace
