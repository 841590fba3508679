#pragma once
// The main window's content: the column of tab buttons with their badges,
// the do-not-disturb button, the upgrade indicator, the status banner and
// the content area that shows one tab's page at a time. It ties itself to
// the signed-in application's view models, restores the last open tab
// after each sign-in, lays the welcome splash over itself, follows the
// screen lock and turns the core's notifications into desktop
// notifications while the user is not looking. Main thread only.
//
// Tab pages: each tab starts with a placeholder; setTabPage() puts the real
// screen in its place. The favourites tab shows the chats page.

#include <QLabel>
#include <QPointer>
#include <QWidget>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "phone/hollin/desktop/app/mainwindow/SplashScreens.h"
#include "phone/hollin/desktop/app/models/events/Broadcast.h"
#include "phone/hollin/desktop/app/models/events/BroadcastPayloads.h"
#include "phone/hollin/desktop/app/startup/LoginViewController.h"


class ApplicationViewModel;
class BoxButton;
class CircleView;
class DoNotDisturbContextMenuController;
class MainViewModel;
class NotificationsViewModel;
class QFrame;
class QProgressBar;
class QZMultiViewContainer;
class RoundedBoxView;
class ScreenLockWatch;

class SubscriptionsViewModel;
class UpgradeAvailableController;

class ViewController : public QWidget {
 public:
  enum class Tab { none, favourites, chats, meetings, calls, account };
  static const char *rawValue(Tab tab);
  // The value kept in the core's settings (none keeps meetings).
  static uint32_t storedValue(Tab tab);
  // The tab of a stored value (none above 4) and its text in the log.
  static Tab tabOfStored(uint32_t value);
  static const char *storedText(uint32_t value);

  // What a test replaces: the settings requests and the splashes' request
  // for the next sign-in page.
  struct Seams {
    std::function<void(uint32_t key, uint32_t value)> storeSetting;
    std::function<std::optional<std::string>(uint32_t key)> readSetting;
    // How the splashes ask the core for the sign-in's next page.
    SplashNextPage nextPage;
  };

  explicit ViewController(Seams seams = {});
  ~ViewController() override;

  std::shared_ptr<MainViewModel> mainViewModel;
  std::shared_ptr<ApplicationViewModel> applicationViewModel;
  std::shared_ptr<SubscriptionsViewModel> subscriptionsViewModel;
  std::shared_ptr<NotificationsViewModel> notificationsViewModel;

  // Shows or hides the application's search menu item: only the tabs
  // with a search field offer it.
  std::function<void(bool)> setSearchMenuVisible;
  // Brings the main window forward (a click on a desktop notification).
  std::function<void()> bringMainWindowToFront;
  // The root view model, as the application's window switcher hands it.
  void setMainViewModel(std::shared_ptr<MainViewModel> viewModel);

  // What the tab screens do at the window's turns: once the view models
  // are linked, at sign-out, when a list tab (favourites or chats) is
  // switched to (before it shows), and when its button is chosen while
  // it is already the current tab.
  struct TabHooks {
    std::function<void()> linked, signedOut;
    std::function<void(Tab)> listTabShown, listTabReselected;
  };
  std::vector<TabHooks> tabHooks;

  // The tab's page; the container takes it and drops the one before. The
  // favourites tab has no page of its own.
  void setTabPage(Tab tab, QWidget *page);
  QWidget *tabPage(Tab tab) const;

  Tab currentTab() const { return currentTab_; }
  bool justSignedIn = true;
  bool isLockedOrScreenSaving = false;
  // The main window is the active one and the screen is not locked.
  bool windowIsKeyAndUnlocked() const;

  // Tabs and badges.
  void switchTo(Tab tab);
  void accountButtonClicked();
  void chatButtonClicked();
  void favouritesButtonClicked();
  void meetingsButtonClicked();
  void callsButtonClicked();
  void restoreLastOpenTab();
  void updateSidebarBadgeCounts(const TypedNotificationName<BadgeCount> &name, int64_t count);
  void unreadCountChanged();
  void respondToUserInNoChats();
  void updateUpgradeStatus();
  void showUpgradePopover();

  // Do-not-disturb and the banner.
  void updateDND();
  void updateStatusBanner();
  void showDoNotDisturbMenu();
  // The menu while it is open.
  QPointer<DoNotDisturbContextMenuController> dndMenu;

  // Desktop notifications.
  void decideWhetherToPostNotification(const NotificationFetch &fetch);
  void postNotification(const ChatNotice &notice);
  void postConferenceNotification(const MeetingNotice &notice);

  // Screen lock.
  void screenWillLock();
  void screenWillUnlock();

  // Splashes.
  StartupSplashScreen startingSplashScreen = StartupSplashScreen::none;
  QPointer<SplashScreen> splashScreen;
  // Made anew for each signed-in set of view models.
  void setSplashScreen(StartupSplashScreen splash);
  void loadSplashScreen(StartupSplashScreen splash);
  void closeSplashScreen();
  static constexpr int returningUserSplashMs = 3000;

  void linkViewToAppViewModels();
  void clearupForSignout();
  // The sign-in work, once per sign-in, when the window comes on screen.
  void viewWillAppear();

 protected:
  void showEvent(QShowEvent *event) override;
  void resizeEvent(QResizeEvent *event) override;

 private:
  // Built in three steps: the widgets in their places, their colours from
  // the one colour table, then what they do and what they observe. Every
  // widget a user or a test reaches carries an objectName.
  void layOut();
  QFrame *layOutTabColumn();
  QFrame *layOutStatusBanner();
  void applyColours();
  void wire();
  void setCurrentTab(Tab tab);
  BoxButton *buttonOf(Tab tab) const;
  void addPlaceholder(Tab tab);
  void layOver(QWidget *splash);
  QFrame *tabColumn;
  QZMultiViewContainer *tabContentContainer;
  BoxButton *chatButton, *favouritesButton, *meetingsButton, *callsButton, *accountButton;
  RoundedBoxView *chatButtonUnreadBox, *favouritesButtonUnreadBox, *meetingsButtonCurrentMeetingsBox,
      *callsButtonUnreadBox;
  QLabel *chatButtonUnreadCount, *favouritesButtonUnreadCount, *meetingsButtonCurrentMeetingsCount,
      *callsButtonUnreadCount;
  BoxButton *dndButton;
  QLabel *dndButtonIcon;
  BoxButton *updateStatusButton;
  CircleView *updateStatusCircle;
  QLabel *updateStatusIcon;
  QFrame *statusIndicator;
  QLabel *statusText;
  QProgressBar *networkIndicatorSpinner;
  UpgradeAvailableController *upgradeAvailableController;
  QWidget *upgradeStatusPopover;
  Seams seams_;
  Tab currentTab_ = Tab::none;
  std::vector<ObserverToken> tokens_;
  ObserverToken splashObserver_;
  ScreenLockWatch *lockWatch_ = nullptr;
  // Counts sign-ins, so that a late settings answer cannot switch the
  // tab of a later sign-in or after a sign-out.
  uint64_t signInGeneration_ = 0;
};
