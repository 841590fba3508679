// The application's commands on the desktop session: search puts the
// keyboard in the search field of the tab the main window shows (the
// calls tab here), and leaves the focus where it was on a tab without one;
// the preferences ask the permissions the delegate was given first; the
// invite sheet asked for while no window has the keyboard brings the main
// window forward and shows there.
#include <gtest/gtest.h>

#include <QApplication>
#include <QTest>

#include "phone/hollin/desktop/app/callstab/CallsHistoryTabController.h"
#include "phone/hollin/desktop/app/invite/InviteViewController.h"
#include "phone/hollin/desktop/app/mainwindow/ViewController.h"
#include "phone/hollin/desktop/app/omnisearch/OmnisearchViewController.h"
#include "phone/hollin/desktop/app/preferences/PreferencesPanelController.h"
#include "phone/hollin/desktop/app/shell/AppDelegate.h"
#include "phone/hollin/desktop/app/view/customviews/BoxButton.h"
#include "tests/support/temp_dir.h"
#include "tests/support/ui_permissions.h"
#include "tests/support/ui_quiet_application.h"
#include "tests/support/ui_session_test.h"
#include "tests/support/ui_window_picture.h"
#include "tests/support/web_engine_environment.h"
#include "tests/support/widget_named.h"

// Unloading Qt's GL integration at exit takes the driver's bookkeeping
// with it, which the leak checker then reports as lost; address errors
// are still caught.
extern "C" const char *__lsan_default_options() { return "detect_leaks=0"; }

namespace {

class MenuCommands : public UiSessionTest {};

TEST_F(MenuCommands, SearchFocusesTheFieldOfTheTabOnShow) {
  web_engine_test_environment();
  temp_dir folder{"menus_"};
  AppDelegate app((std::filesystem::path(folder.path) / "ui.conf").string());
  // The main window as the main-window transition leaves it.
  app.mainWindow->setCentralWidget(app.mainContent);
  ASSERT_TRUE(showExposed(*app.mainWindow));
  app.mainWindow->activateWindow();
  // The focus of an active window moves at once: a search command that
  // took it would show without a wait.
  ASSERT_TRUE(pump([&] { return app.mainWindow->isActiveWindow(); }));
  // The window opens on its stored tab once the core's setting is read: a
  // late answer would take the window back to meetings after the switch below.
  ASSERT_TRUE(pump([&] { return app.mainContent->currentTab() == ViewController::Tab::meetings; }));
  auto *calls = dynamic_cast<CallsHistoryTabController *>(app.mainContent->tabPage(ViewController::Tab::calls));
  ASSERT_NE(calls, nullptr);
  QWidget *field = calls->omnisearchViewController();
  auto inField = [&] { return QApplication::focusWidget() && field->isAncestorOf(QApplication::focusWidget()); };

  app.mainContent->switchTo(ViewController::Tab::meetings);
  widgetNamed<BoxButton>(*app.mainContent, "meetingsButton")->setFocus();
  app.omnisearchMenuItem->trigger();
  EXPECT_FALSE(inField()) << "the meetings tab has no search field";

  app.mainContent->switchTo(ViewController::Tab::calls);
  EXPECT_TRUE(app.omnisearchMenuItem->isVisible());
  widgetNamed<BoxButton>(*app.mainContent, "callsButton")->setFocus();
  app.omnisearchMenuItem->trigger();
  const bool focused = pump(inField);
  QWidget *focus = QApplication::focusWidget();
  EXPECT_TRUE(focused) << "focus on " << (focus ? focus->metaObject()->className() : "nothing");
}

// Without the microphone the preferences stay closed and the user is told
// why, by the permissions the shell gave the delegate.
TEST_F(MenuCommands, PreferencesWithoutTheMicrophoneAskTheGivenPermissions) {
  web_engine_test_environment();
  temp_dir folder{"menus_"};
  auto permissions = std::make_shared<ScriptedPermissions>("deny");
  ShellScreenSeams screens;
  screens.permissions = permissions;
  AppDelegate app((std::filesystem::path(folder.path) / "ui.conf").string(), nullptr, std::move(screens));
  app.preferencesMenuItem->trigger();
  EXPECT_EQ(permissions->alerts, std::vector{QZPermissions::MediaType::audio});
  EXPECT_FALSE(app.preferencesPanel->isVisible());
}

TEST_F(MenuCommands, TheInviteSheetWithoutAnActiveWindowComesUpOnTheMainWindow) {
  web_engine_test_environment();
  temp_dir folder{"menus_"};
  AppDelegate app((std::filesystem::path(folder.path) / "ui.conf").string());
  app.transitionToMainWindow();
  app.mainViewReady();
  app.mainContent->applicationViewModel = ui_quiet_application_view_model();
  app.mainContent->applicationViewModel->subdomain = "acme.example";
  ASSERT_TRUE(showExposed(*app.mainWindow));
  app.mainWindow->hide();
  ASSERT_TRUE(pump([] { return QApplication::activeWindow() == nullptr; }));

  app.showInviteSheet();
  InviteViewController *sheet = app.mainWindow->findChild<InviteViewController *>();
  ASSERT_NE(sheet, nullptr) << "the sheet belongs to the main window";
  EXPECT_EQ(sheet->subdomain, std::optional<std::string>("acme.example"));
  ASSERT_TRUE(pump([&] { return app.mainWindow->isVisible() && sheet->isVisible(); }));
  ui_save_window_picture(*sheet, UiSession::screens("MenuCommands") / "invite_without_active_window.png");
  sheet->reject();
}

}  // namespace
