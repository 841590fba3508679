#pragma once
// The root of the user interface process: the windows it switches between
// (start-up, firmware download, sign-in, main), the root model and view
// model, and the state listener. The switch follows the sign-in state's
// broadcasts; the main window shows only once its content has loaded.
// Main thread only.

#include <QAction>
#include <QMainWindow>
#include <QPointer>
#include <QTimer>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "phone/hollin/desktop/app/account/AccountTabController.h"
#include "phone/hollin/desktop/app/models/appviews/MainViewModel.h"
#include "phone/hollin/desktop/app/models/events/Broadcast.h"
#include "phone/hollin/desktop/app/helpers/UrlOpener.h"
#include "phone/hollin/desktop/app/signin/QZPermissions.h"
#include "phone/hollin/desktop/app/startup/LoginViewController.h"
#include "phone/hollin/desktop/app/view/calling/VideoGl.h"
#include "phone/hollin/desktop/app/view/customviews/MenuPopup.h"

class StateListener;
class ViewController;
class UpgradeFirmwareController;
class PreferencesPanelController;

// What a test replaces in the screens the delegate makes; empty members are
// the program's own. The account tab's other services are the delegate's.
struct ShellScreenSeams {
  AccountServices account;
  // How the chats tab's detail sidebars pop up their menus.
  MenuPopup sidebarMenus;
  // Where the screens' links go: the desktop unless given.
  UrlOpener links;
  // What the sign-in pages, the preferences and the call gate ask for the
  // microphone and the camera; none: the desktop's, its alerts shown here.
  std::shared_ptr<QZPermissions> permissions;
  // What the preferences' preview draws with.
  VideoGl videoGl = VideoGl::hardware;
};

class AppDelegate : public QObject {
 public:
  enum class Window { upgrade, startup, signin, main, none };
  static const char *rawValue(Window window);

  // Makes the windows; nothing is shown before launch(). A start-up window
  // already on screen (showStartupWindow) becomes the delegate's.
  explicit AppDelegate(std::string settingsFile, QMainWindow *startupWindow = nullptr,
                       ShellScreenSeams screens = {});
  // The start-up window, on screen and painted before this returns (or
  // after a second at most): the program shows it before it makes the
  // other windows, whose chat page starts the web engine, which takes a
  // second or more.
  static QMainWindow *showStartupWindow();
  ~AppDelegate() override;

  // The start: the start-up window, the core's version (asked off the main
  // thread), the root model and view model, then the state long-poll on
  // its own thread. The seams are the application view model's; a
  // switchboard given no permissions asks the delegate's.
  void launch(ApplicationSeams seams = {});
  // A second start, or the desktop asking for the program: the right
  // window to the front.
  void reopen();

  Window window() const { return window_; }
  QMainWindow *main() const { return main_; }
  QMainWindow *mainWindow, *preMainWindow, *loginWindow;
  UpgradeFirmwareController *upgradeFirmwareWindow;
  ViewController *mainContent;
  // The audio and video preferences, one window for the process's life.
  PreferencesPanelController *preferencesPanel;
  // The main window's account tab.
  AccountTabController *accountTab;
  std::shared_ptr<MainModel> mainModel;
  std::shared_ptr<MainViewModel> mainViewModel;
  QAction *omnisearchMenuItem, *preferencesMenuItem, *quitMenuItem, *closeMenuItem, *toggleSidebarMenuItem,
      *helpMenuItem, *feedbackMenuItem;

  // Keeps the display awake for the sender until it allows sleep again or
  // is destroyed (DisplaySleepPreventer).
  bool preventDisplaySleep(QObject *sender, const QString &activityReason);
  bool allowDisplaySleep(QObject *sender);
  // A URL the program was opened with, or handed by a second start.
  void handleGetURLEvent(const std::optional<std::string> &url);
  void bringMainWindowToFront();
  // The invite sheet over the key window, for the organisation of the
  // signed-in user.
  void showInviteSheet();
  // What opens it from the search results: screens that may outlive the
  // delegate (the call windows) then open nothing.
  std::function<void()> inviteSheet();
  void showHelp();
  // Opens the preferences when microphone access is allowed; otherwise
  // asks for it and leaves them closed.
  void showPreferencesPanel();
  void sendFeedback();
  void close();

  void transitionToStartupWindow();
  void transitionToStartupWindowDownloadingFirmware();
  void transitionToSigninWindow(uint32_t page);
  void transitionToSplash();
  void transitionUserAlreadyLoggedIn();
  void transitionToMainWindow(StartupSplashScreen splash = StartupSplashScreen::none);
  void mainViewReady();

 private:
  void makeWindows(QMainWindow *startupWindow, VideoGl videoGl);
  void makeMenuActions();
  void installTabs(ShellScreenSeams screens);
  void buildMenuBar();
  void watchWindows();
  // The main window gained or lost the keyboard: the chat page hears it.
  void mainWindowKeyChanged(bool key);
  void linkAccountTab();
  void setWindow(Window window);
  void closeMain();
  void dismissContent(QMainWindow *controller);
  void setContent(QMainWindow *controller, QWidget *content);
  void bringToFront(QMainWindow *controller);
  // The call window to the front when it is shown; says whether it was.
  bool raiseCallWindow();
  void saveMainFrame();
  void restoreMainFrame();
  void checkCore();
  Window window_ = Window::none;
  QPointer<QMainWindow> main_;
  QPointer<QWidget> aboutPanel_;
  QObject *frameWatch_ = nullptr;
  std::string settingsFile_;
  UrlOpener links_;
  std::shared_ptr<QZPermissions> permissions_;
  std::vector<ObserverToken> tokens_;
  StateListener *listener_ = nullptr;
  QTimer coreCheck_;
  bool coreRefusedLogged_ = false;
};
