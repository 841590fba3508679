/*
 * Runs the main window's content: a column of tab buttons, a status banner and a container for the
 * tab pages. Tab clicks and the restored setting both go through switchTo, which changes the page,
 * the button shading and the stored tab. Broadcasts registered in wire drive the badges, the
 * upgrade mark and the desktop notifications; handlers that need view models do nothing until
 * linkViewToAppViewModels has run. A sign-out raises signInGeneration_ and sets justSignedIn, so
 * the next showing restores the tab and the splash afresh.
 */
#include "phone/hollin/desktop/app/mainwindow/ViewController.h"

#include <QApplication>
#include <QFrame>
#include <QHBoxLayout>
#include <QProgressBar>
#include <QShowEvent>
#include <QVBoxLayout>
#include <charconv>

#include "phone/hollin/desktop/app/dispatch/DispatchQueue.h"
#include "phone/hollin/desktop/app/dispatch/MainQueue.h"
#include "phone/hollin/desktop/app/dispatch/WorkerHop.h"
#include "phone/hollin/desktop/app/ecapi/EcapiCommand.h"
#include "phone/hollin/desktop/app/ecapi/EcapiStringRequest.h"
#include "phone/hollin/desktop/app/calling/CallWindows.h"
#include "phone/hollin/desktop/app/helpers/Colours.h"
#include "phone/hollin/desktop/app/helpers/L10n.h"
#include "phone/hollin/desktop/app/helpers/LayoutHelpers.h"
#include "phone/hollin/desktop/app/logger/Logger.h"
#include "phone/hollin/desktop/app/mainwindow/DesktopSignals.h"
#include "phone/hollin/desktop/app/models/appviews/MainViewModel.h"
#include "phone/hollin/desktop/app/models/events/BroadcastNames.h"
#include "phone/hollin/desktop/app/desktopnotifications/DesktopNotificationCentre.h"
#include "phone/hollin/desktop/app/states/ImEnumerations.h"
#include "phone/hollin/desktop/app/upgrade/UpgradeWindows.h"
#include "phone/hollin/desktop/app/view/customviews/MultiViewContainer.h"
#include "phone/hollin/desktop/app/images/NamedImages.h"
#include "phone/hollin/desktop/app/view/customviews/ElidedLabel.h"
#include "phone/hollin/desktop/app/view/customviews/ShapeViews.h"

namespace {

// The container knows a page by its tab's rawValue text. Adding, replacing, finding and showing a
// page must all use this same id.
QString idOf(ViewController::Tab tab) { return ViewController::rawValue(tab); }

// A named image at the sidebar's icon size.
QLabel *sidebarIcon(const QString &imageName) {
  auto *icon = new QLabel;
  icon->setFixedSize(20, 20);
  icon->setPixmap(namedImage(imageName, QSize(20, 20)));
  markImageName(icon, imageName);
  return icon;
}

// A tab button: its icon and title, and a badge box with its count at the right.
BoxButton *tabButton(const char *name, const char *imageName, const char *titleKey, RoundedBoxView **badgeBox,
                     QLabel **badgeCount) {
  auto *button = new BoxButton;
  button->setObjectName(name);
  button->setCornerRadius(6);
  button->setMinimumHeight(40);
  auto *row = new QHBoxLayout(button);
  row->setContentsMargins(10, 4, 6, 4);
  row->setSpacing(4);
  QLabel *icon = sidebarIcon(imageName);
  icon->setObjectName(QString(name) + "Icon");
  row->addWidget(icon);
  row->addSpacing(6);
  // The count is never cut: a title too long beside it ends in "…", and
  // the button names itself whole on hovering.
  auto *title = new ElidedLabel(l10n::localized(titleKey));
  title->setObjectName(QString(name) + "Title");
  button->setToolTip(title->fullText());
  // The stretch gives the title the spare width, which pushes the badge to the right edge.
  row->addWidget(title, 1);
  // Callers pass both out pointers or neither: only badgeBox is tested, yet both are written. The
  // account button passes null and gets no badge.
  if (badgeBox) {
    auto *box = new RoundedBoxView;
    box->setObjectName(QString(name) + "Badge");
    box->setCornerRadius(8);
    auto *inner = new QHBoxLayout(box);
    inner->setContentsMargins(6, 1, 6, 1);
    auto *count = new QLabel("0");
    count->setObjectName(QString(name) + "Count");
    inner->addWidget(count);
    // Fixed keeps the box at the size of its count instead of letting the row stretch it.
    box->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    row->addWidget(box, 0, Qt::AlignVCenter);
    *badgeBox = box;
    *badgeCount = count;
  }
  return button;
}

// Finds the call window by its object name, so no pointer to it has to be kept here. A window that
// exists but is hidden counts as absent.
bool callWindowVisible() {
  const QWidget *w = topLevelWindowNamed(callWindowObjectName);
  return w && w->isVisible();
}

// Settings requests off the main thread, in the order they were made.
SerialQueue &settingsQueue() {
  // Default writes and the tab read share this queue, so a read made at sign-in runs after the
  // writes queued before it. It is never deleted, which leaves nothing to tear down at exit.
  static SerialQueue *queue = new SerialQueue("settings");
  return *queue;
}

}  // namespace

// These texts are page ids and parts of object names as well as log words, so changing one changes
// the key its page is found by. The return after the switch covers a value outside the enum.
const char *ViewController::rawValue(Tab tab) {
  switch (tab) {
    case Tab::none: return "none";
    case Tab::favourites: return "favourites";
    case Tab::chats: return "chats";
    case Tab::meetings: return "meetings";
    case Tab::calls: return "calls";
    case Tab::account: return "account";
  }
  return "none";
}

// The number kept in the settings. For the five real tabs tabOfStored reverses it: calls gives 3,
// and 3 gives calls. The tab none is stored as 2 and so comes back as meetings. Changing a number
// would make settings already stored open another tab.
uint32_t ViewController::storedValue(Tab tab) {
  switch (tab) {
    case Tab::favourites: return 0;
    case Tab::chats: return 1;
    case Tab::calls: return 3;
    case Tab::account: return 4;
    case Tab::meetings:
    case Tab::none: return 2;
  }
  return 2;
}

// The array's order must match the numbers in storedValue. A value of 5 or more gives none instead
// of reading past the array's end.
ViewController::Tab ViewController::tabOfStored(uint32_t value) {
  static const Tab tabs[] = {Tab::favourites, Tab::chats, Tab::meetings, Tab::calls, Tab::account};
  return value < 5 ? tabs[value] : Tab::none;
}

// For the log, where an out-of-range number should stand out: 1 gives "chats", while 7 gives
// "unknown" and not "none".
const char *ViewController::storedText(uint32_t value) { return value < 5 ? rawValue(tabOfStored(value)) : "unknown"; }

// Seams the caller left empty get the real settings and core calls, so later code can call them
// without a test. The order of the last three steps matters: applyColours and wire use the widgets
// that layOut creates.
ViewController::ViewController(Seams seams) : seams_(std::move(seams)) {
  setObjectName("MainViewController");
  if (!seams_.storeSetting)
    seams_.storeSetting = [](uint32_t key, uint32_t value) {
      settingsQueue().async([key, value] { SettingsSet(key, int64_t{value}).send(); });
    };
  if (!seams_.readSetting) seams_.readSetting = [](uint32_t key) { return SettingsGet(key).send(); };
  if (!seams_.nextPage) seams_.nextPage = coreSplashNextPage();
  layOut();
  applyColours();
  wire();
}

void ViewController::layOut() {
  auto *outer = new QHBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->setSpacing(0);
  outer->addWidget(layOutTabColumn());

  auto *right = new QVBoxLayout;
  right->setContentsMargins(0, 0, 0, 0);
  right->setSpacing(0);
  right->addWidget(layOutStatusBanner());
  tabContentContainer = new QZMultiViewContainer;
  tabContentContainer->setObjectName("tabContentContainer");
  right->addWidget(tabContentContainer, 1);
  outer->addLayout(right, 1);
  // Favourites gets no page of its own, because it shows the chats page; setTabPage, tabPage and
  // switchTo make the same substitution.
  for (Tab tab : {Tab::chats, Tab::meetings, Tab::calls, Tab::account}) addPlaceholder(tab);

  upgradeAvailableController = new UpgradeAvailableController;
  // A Qt::Popup is a window of its own and closes on a click outside it. This view is still its
  // parent and deletes it.
  upgradeStatusPopover = new QWidget(this, Qt::Popup);
  upgradeStatusPopover->setObjectName("upgradeStatusPopover");
  auto *popoverLayout = new QVBoxLayout(upgradeStatusPopover);
  popoverLayout->addWidget(upgradeAvailableController);

  // Badges show once they count something.
  for (QWidget *box : {chatButtonUnreadBox, favouritesButtonUnreadBox, meetingsButtonCurrentMeetingsBox,
                       callsButtonUnreadBox})
    box->hide();
}

QFrame *ViewController::layOutTabColumn() {
  tabColumn = new QFrame;
  tabColumn->setObjectName("tabColumn");
  tabColumn->setFixedWidth(150);
  auto *buttons = new QVBoxLayout(tabColumn);
  buttons->setContentsMargins(8, 12, 8, 12);
  favouritesButton = tabButton("favouritesButton", "tabFavourites", "main_tab_favourites", &favouritesButtonUnreadBox,
                               &favouritesButtonUnreadCount);
  chatButton = tabButton("chatButton", "tabChats", "main_tab_chats", &chatButtonUnreadBox, &chatButtonUnreadCount);
  meetingsButton = tabButton("meetingsButton", "tabMeetings", "main_tab_meetings", &meetingsButtonCurrentMeetingsBox,
                             &meetingsButtonCurrentMeetingsCount);
  callsButton = tabButton("callsButton", "tabCalls", "main_tab_calls", &callsButtonUnreadBox, &callsButtonUnreadCount);
  accountButton = tabButton("accountButton", "tabAccount", "main_tab_account", nullptr, nullptr);
  for (BoxButton *b : {favouritesButton, chatButton, meetingsButton, callsButton}) buttons->addWidget(b);
  // The stretch holds the four tab buttons at the top and pushes do not disturb, the update mark
  // and the account button to the bottom.
  buttons->addStretch();
  dndButton = new BoxButton;
  dndButton->setObjectName("dndButton");
  dndButton->setCornerRadius(6);
  dndButton->setMinimumHeight(32);
  auto *dndRow = new QHBoxLayout(dndButton);
  dndRow->setContentsMargins(10, 4, 6, 4);
  auto *dndTitle = new QLabel(l10n::localized("account_dnd_label"));
  dndTitle->setObjectName("dndButtonTitle");
  dndRow->addWidget(dndTitle, 1);
  dndButtonIcon = sidebarIcon("dndOn");
  dndButtonIcon->setObjectName("dndButtonIcon");
  dndRow->addWidget(dndButtonIcon);
  buttons->addWidget(dndButton);
  updateStatusButton = new BoxButton;
  updateStatusButton->setObjectName("updateStatusButton");
  auto *updateRow = new QHBoxLayout(updateStatusButton);
  updateRow->setContentsMargins(10, 4, 6, 4);
  updateStatusCircle = new CircleView(QRect(0, 0, 12, 12));
  updateStatusCircle->setObjectName("updateStatusCircle");
  updateStatusCircle->setFixedSize(12, 12);
  updateRow->addWidget(updateStatusCircle);
  updateStatusIcon = sidebarIcon("upgradeAvailable");
  updateStatusIcon->setObjectName("updateStatusIcon");
  updateRow->addWidget(updateStatusIcon);
  auto *updateTitle = new QLabel(l10n::localized("main_upgrade_available"));
  updateTitle->setObjectName("updateStatusTitle");
  updateRow->addWidget(updateTitle, 1);
  // Stays hidden, and without an action, until updateUpgradeStatus finds an upgrade.
  updateStatusButton->hide();
  buttons->addWidget(updateStatusButton);
  buttons->addWidget(accountButton);
  return tabColumn;
}

QFrame *ViewController::layOutStatusBanner() {
  statusIndicator = new QFrame;
  statusIndicator->setObjectName("statusIndicator");
  auto *banner = new QHBoxLayout(statusIndicator);
  banner->setContentsMargins(12, 6, 12, 6);
  networkIndicatorSpinner = new QProgressBar;
  networkIndicatorSpinner->setObjectName("networkIndicatorSpinner");
  // An empty range makes Qt draw a busy bar that shows no amount of progress.
  networkIndicatorSpinner->setRange(0, 0);
  networkIndicatorSpinner->setFixedSize(60, 10);
  networkIndicatorSpinner->setTextVisible(false);
  networkIndicatorSpinner->hide();
  banner->addWidget(networkIndicatorSpinner);
  statusText = new QLabel;
  statusText->setObjectName("statusText");
  banner->addWidget(statusText, 1);
  statusIndicator->hide();
  return statusIndicator;
}

void ViewController::applyColours() {
  // Without this the widget would not paint the Window colour set in its palette below. The banner
  // needs the same.
  tabColumn->setAutoFillBackground(true);
  QPalette columnPalette = tabColumn->palette();
  columnPalette.setColor(QPalette::Window, Colours::tabColumnGrey());
  tabColumn->setPalette(columnPalette);
  for (RoundedBoxView *box : {chatButtonUnreadBox, favouritesButtonUnreadBox, callsButtonUnreadBox})
    box->setFillColor(Colours::badgeRed());
  meetingsButtonCurrentMeetingsBox->setFillColor(Colours::meetingNowGreen());
  for (QLabel *count : {chatButtonUnreadCount, favouritesButtonUnreadCount, meetingsButtonCurrentMeetingsCount,
                        callsButtonUnreadCount})
    count->setStyleSheet("color: " + Colours::css(Colours::textOnColour()) + "; font-weight: bold;");
  updateStatusCircle->setFillColor(Colours::upgradeDotBlue());
  statusIndicator->setAutoFillBackground(true);
  QPalette bannerPalette = statusIndicator->palette();
  bannerPalette.setColor(QPalette::Window, Colours::bannerGrey());
  bannerPalette.setColor(QPalette::WindowText, Colours::textOnColour());
  statusIndicator->setPalette(bannerPalette);
}

// Needs the buttons from layOut. The broadcast handlers capture this directly, so their tokens are
// kept in tokens_ and dropped first in the destructor.
void ViewController::wire() {
  accountButton->action = weakAction(this, &ViewController::accountButtonClicked);
  chatButton->action = weakAction(this, &ViewController::chatButtonClicked);
  favouritesButton->action = weakAction(this, &ViewController::favouritesButtonClicked);
  meetingsButton->action = weakAction(this, &ViewController::meetingsButtonClicked);
  callsButton->action = weakAction(this, &ViewController::callsButtonClicked);
  dndButton->action = weakAction(this, &ViewController::showDoNotDisturbMenu);

  NotificationCenter &centre = NotificationCenter::defaultCenter();
  // Short form for handlers that ignore the broadcast's content. Those that need a typed value
  // call addObserver themselves.
  auto observe = [&](const NotificationName &name, std::function<void(const Notification &)> handler) {
    tokens_.push_back(centre.addObserver(name, nullptr, std::move(handler)));
  };
  tokens_.push_back(centre.addObserver(Broadcasts::couldRetrieveNotification(), nullptr,
                                       [this](const NotificationFetch &f) { decideWhetherToPostNotification(f); }));
  tokens_.push_back(
      centre.addObserver(Broadcasts::imNotification(), nullptr, [this](const ChatNotice &n) { postNotification(n); }));
  tokens_.push_back(centre.addObserver(Broadcasts::conferenceNotification(), nullptr,
                                       [this](const MeetingNotice &n) { postConferenceNotification(n); }));
  observe(Broadcasts::userIsInNoChats(), [this](const Notification &) { respondToUserInNoChats(); });
  // The chats badge is observed twice: here by its bare name, to refresh the launcher's total, and
  // in the loop below with its count, for the sidebar.
  observe(Broadcasts::updateSidebarBadgeChats().name(), [this](const Notification &) { unreadCountChanged(); });
  // One handler body serves four badges. Each copy captures the pointer to its own name by value,
  // and updateSidebarBadgeCounts picks the widgets by comparing names.
  for (const TypedNotificationName<BadgeCount> *name :
       {&Broadcasts::updateSidebarBadgeFavourites(), &Broadcasts::updateSidebarBadgeChats(),
        &Broadcasts::updateSidebarBadgeMeetings(), &Broadcasts::updateSidebarBadgeCalls()})
    tokens_.push_back(centre.addObserver(
        *name, nullptr, [this, name](const BadgeCount &badge) { updateSidebarBadgeCounts(*name, badge.count); }));
  observe(Broadcasts::upgradeStatusChanged(), [this](const Notification &) { updateUpgradeStatus(); });
  observe(Broadcasts::connectivityChanged(), [this](const Notification &) { updateStatusBanner(); });
  observe(Broadcasts::dndChanged(), [this](const Notification &) { updateDND(); });
  observe(Broadcasts::appViewModelReady(), [this](const Notification &) { linkViewToAppViewModels(); });
  observe(Broadcasts::signingOut(), [this](const Notification &) { clearupForSignout(); });
  lockWatch_ = new ScreenLockWatch([this](bool locked) { locked ? screenWillLock() : screenWillUnlock(); });
  // As a child of this view, the watch is deleted along with it.
  lockWatch_->setParent(this);
}

// Drops the observers while the members and widgets their handlers use still exist.
ViewController::~ViewController() {
  tokens_.clear();
  splashObserver_.reset();
}

void ViewController::addPlaceholder(Tab tab) {
  // The least page: it reports itself loaded until the real screen lands.
  auto *label = new QLabel(l10n::localized("main_tab_loaded"));
  label->setObjectName(QString("placeholder_") + rawValue(tab));
  label->setAlignment(Qt::AlignCenter);
  tabContentContainer->addViewController(idOf(tab), label);
}

// Puts the real screen in place of the placeholder or an earlier page. Favourites is turned into
// chats first, since the two share a page, so setting one sets both. The tab none and a null page
// are ignored.
void ViewController::setTabPage(Tab tab, QWidget *page) {
  if (tab == Tab::favourites) tab = Tab::chats;
  if (tab == Tab::none || !page) return;
  // Asked before the new page goes in. If the tab is the one on screen, it is selected again below
  // so that the new page shows at once.
  const bool shown = tabContentContainer->currentId() == QZMultiViewContainer::key(idOf(tab));
  tabContentContainer->addViewController(idOf(tab), page);
  if (shown) tabContentContainer->setViewController(idOf(tab));
}

QWidget *ViewController::tabPage(Tab tab) const {
  if (tab == Tab::favourites) tab = Tab::chats;
  return tabContentContainer->child(idOf(tab));
}

// Links straight away if the application view model is already there; if not, the
// appViewModelReady broadcast does it later. A null view model is stored, and nothing is linked.
void ViewController::setMainViewModel(std::shared_ptr<MainViewModel> viewModel) {
  mainViewModel = std::move(viewModel);
  if (mainViewModel && mainViewModel->applicationViewModel) linkViewToAppViewModels();
}

// May run more than once, from setMainViewModel and from the broadcast. Each run takes the
// pointers from mainViewModel again, so the fields follow a changed view model.
void ViewController::linkViewToAppViewModels() {
  logInfo("VIEW", "linkViewToAppViewModels()", "View models being connected to view");
  if (!mainViewModel || !mainViewModel->applicationViewModel) return;
  applicationViewModel = mainViewModel->applicationViewModel;
  subscriptionsViewModel = applicationViewModel->subscriptionsViewModel;
  notificationsViewModel = applicationViewModel->notificationsViewModel;
  if (std::shared_ptr<NotificationsModel> model = applicationViewModel->model->notificationsModel) {
    // The model is shared and may outlive this view, so its callbacks hold a weak pointer and do
    // nothing once the view is gone.
    QPointer<ViewController> weak(this);
    model->bringMainWindowToFront = [weak] {
      if (weak && weak->bringMainWindowToFront) weak->bringMainWindowToFront();
    };
    model->meetingsButtonClicked = [weak] {
      if (weak) weak->meetingsButtonClicked();
    };
    DesktopNotificationCentre::shared().delegate = model;
  }
  // The hooks run after the view model fields above are set, so they can read them, and before the
  // container loads its views.
  for (const TabHooks &hooks : tabHooks)
    if (hooks.linked) hooks.linked();
  tabContentContainer->loadAllViews();
}

void ViewController::showEvent(QShowEvent *event) {
  QWidget::showEvent(event);
  // A spontaneous show comes from the window system, for example when a minimised window is
  // restored. Only a show made by the program counts as appearing.
  if (!event->spontaneous()) viewWillAppear();
}

// Does its work once per sign-in: the flag is cleared at the end and set again by
// clearupForSignout, and showings in between return at the first line. restoreLastOpenTab only
// starts the read, so the splash is loaded without waiting for the answer.
void ViewController::viewWillAppear() {
  if (!justSignedIn) return;
  restoreLastOpenTab();
  loadSplashScreen(startingSplashScreen);
  updateDND();
  justSignedIn = false;
}

void ViewController::clearupForSignout() {
  justSignedIn = true;
  // Makes answers still on their way for the old sign-in out of date. A tab read started at
  // generation 3 finds 4 when it returns, and restoreLastOpenTab drops it.
  signInGeneration_++;
  for (const TabHooks &hooks : tabHooks)
    if (hooks.signedOut) hooks.signedOut();
  // The welcome splash's timer must not finish a sign-in that has ended.
  if (splashScreen) closeSplashScreen();
}

// Tells whether the user can be taken to be at this window, in which case desktop notifications
// are held back. window() returns this very widget while it sits in no other window, so the first
// test rules that case out.
bool ViewController::windowIsKeyAndUnlocked() const {
  return window() != this && !isLockedOrScreenSaving && window()->isActiveWindow() && window()->isVisible();
}

void ViewController::screenWillLock() {
  logInfo("VIEW", "screenWillLock()", "Screen has been locked.");
  // While this is set the window does not count as in use, even if it is still the active one, and
  // postNotification hides the message text.
  isLockedOrScreenSaving = true;
}

void ViewController::screenWillUnlock() {
  logInfo("VIEW", "screenWillUnlock()", "Screen has be unlocked");
  isLockedOrScreenSaving = false;
}

// Tabs.

BoxButton *ViewController::buttonOf(Tab tab) const {
  // The tab none has no button and gives null, so callers must test the result, as switchTo does.
  switch (tab) {
    case Tab::favourites: return favouritesButton;
    case Tab::chats: return chatButton;
    case Tab::meetings: return meetingsButton;
    case Tab::calls: return callsButton;
    case Tab::account: return accountButton;
    case Tab::none: return nullptr;
  }
  return nullptr;
}

// Changes tab for clicks and for the restored setting alike. Going from calls to favourites tells
// the hooks about favourites, keeps the search menu on, shows the chats page, moves the shade from
// the calls button to the favourites button and stores 0. Asking for the current tab does nothing,
// which is why the click handlers deal with a second click themselves.
void ViewController::switchTo(Tab tab) {
  if (tab == currentTab_) return;
  if (tab == Tab::favourites || tab == Tab::chats)
    for (const TabHooks &hooks : tabHooks)
      if (hooks.listTabShown) hooks.listTabShown(tab);
  if (setSearchMenuVisible) setSearchMenuVisible(tab == Tab::favourites || tab == Tab::chats || tab == Tab::calls);
  Tab shown = tab == Tab::favourites ? Tab::chats : tab;
  tabContentContainer->setViewController(idOf(shown));
  // currentTab_ still holds the old tab here. setCurrentTab has to come last, or the old button
  // would keep its shade.
  if (BoxButton *previous = buttonOf(currentTab_)) previous->setFillColor(Qt::transparent);
  if (BoxButton *next = buttonOf(tab)) next->setFillColor(Colours::chosenTabShade());
  setCurrentTab(tab);
}

void ViewController::setCurrentTab(Tab tab) {
  if (tab == currentTab_) return;
  currentTab_ = tab;
  // Reached only on a real change, so a repeated choice causes no further write.
  seams_.storeSetting(ECAPI_SETTING_LAST_OPEN_TAB, storedValue(tab));
}

void ViewController::accountButtonClicked() {
  logInfo("USER", "accountButtonClicked()", "Account button clicked.");
  switchTo(Tab::account);
}
void ViewController::chatButtonClicked() {
  logInfo("USER", "chatButtonClicked()", "Chats button clicked.");
  // A second click on the chosen tab is passed to the hooks. The test must come before switchTo,
  // which sets currentTab_ and would make a first click look like a second one.
  if (currentTab_ == Tab::chats)
    for (const TabHooks &hooks : tabHooks)
      if (hooks.listTabReselected) hooks.listTabReselected(Tab::chats);
  switchTo(Tab::chats);
}
void ViewController::favouritesButtonClicked() {
  logInfo("USER", "favouritesButtonClicked()", "Favourites button clicked.");
  // Coming from chats is a switch and not a second click, although both tabs show the same page.
  if (currentTab_ == Tab::favourites)
    for (const TabHooks &hooks : tabHooks)
      if (hooks.listTabReselected) hooks.listTabReselected(Tab::favourites);
  switchTo(Tab::favourites);
}
// Also reached from the notifications model, through the callback set in linkViewToAppViewModels.
// A second click here is not reported to the hooks.
void ViewController::meetingsButtonClicked() {
  logInfo("USER", "meetingsButtonClicked()", "Meetings button clicked.");
  switchTo(Tab::meetings);
}
void ViewController::callsButtonClicked() {
  logInfo("USER", "callsButtonClicked()", "Calls button clicked.");
  if (currentTab_ == Tab::calls)
    for (const TabHooks &hooks : tabHooks)
      if (hooks.listTabReselected) hooks.listTabReselected(Tab::calls);
  switchTo(Tab::calls);
}

void ViewController::restoreLastOpenTab() {
  // Off the main thread: a hung core must not freeze the window. The
  // answer counts only for the sign-in that asked, and only while the user
  // has not chosen a tab since: a late answer must not take them back.
  const uint64_t generation = signInGeneration_;
  const Tab asked = currentTab_;
  // The reader is copied so that the worker's part needs nothing from this view, which may be
  // deleted while the read is waiting.
  auto read = seams_.readSetting;
  runOnWorkerThenOwner(
      settingsQueue(), this, [read] { return read(ECAPI_SETTING_LAST_OPEN_TAB); },
      [generation, asked](ViewController &self, const std::optional<std::string> &text) {
        // If the read was asked for on the tab none and the user clicks calls before the answer
        // comes, the tabs differ and the answer is dropped.
        if (self.signInGeneration_ != generation || self.currentTab_ != asked) return;
        uint32_t value = 0;
        const char *end = text ? text->data() + text->size() : nullptr;
        // A missing answer is tested first, since the later tests look into the text. from_chars
        // must use up the whole text: "3" is accepted, while "3x" stops at the x and falls back to
        // meetings, as an empty text does.
        if (!text || text->empty() || std::from_chars(text->data(), end, value).ptr != end) {
          logWarning("VIEW", "viewWillAppear()", "Unknown or no key in kv database, defaulting to meetings tab");
          self.switchTo(Tab::meetings);
          return;
        }
        logInfo("VIEW", "viewWillAppear()", std::string("Opening app with the ") + storedText(value) + " tab");
        self.switchTo(tabOfStored(value));
      });
}

// Picks the box and count that belong to the broadcast's name. A name that matches none of the
// four leaves the sidebar as it is.
void ViewController::updateSidebarBadgeCounts(const TypedNotificationName<BadgeCount> &name, int64_t count) {
  QWidget *box = nullptr;
  QLabel *field = nullptr;
  if (name == Broadcasts::updateSidebarBadgeFavourites()) box = favouritesButtonUnreadBox, field = favouritesButtonUnreadCount;
  else if (name == Broadcasts::updateSidebarBadgeChats()) box = chatButtonUnreadBox, field = chatButtonUnreadCount;
  else if (name == Broadcasts::updateSidebarBadgeMeetings())
    box = meetingsButtonCurrentMeetingsBox, field = meetingsButtonCurrentMeetingsCount;
  else if (name == Broadcasts::updateSidebarBadgeCalls()) box = callsButtonUnreadBox, field = callsButtonUnreadCount;
  if (!box) return;
  // Zero or less hides the box, but the text is set either way, so a count of 3 followed by 0
  // leaves a hidden "0" and not a stale 3.
  box->setVisible(count > 0);
  field->setText(QString::number(count));
}

// The launcher shows the total held by the chat list's view model, not the count that came with
// the broadcast. Before the view models are linked there is no total, and the launcher is left
// alone.
void ViewController::unreadCountChanged() {
  if (!applicationViewModel || !applicationViewModel->chatListViewModel) return;
  LauncherBadge::update(applicationViewModel->chatListViewModel->lastKnownTotalUnread);
}

// Sets the two loaded flags for a user without chats. Each is tested first, so a repeated
// broadcast does not set a flag that is already on.
void ViewController::respondToUserInNoChats() {
  if (!applicationViewModel) return;
  if (!applicationViewModel->chatListLoaded()) applicationViewModel->setChatListLoaded(true);
  if (!applicationViewModel->chatContentLoaded()) applicationViewModel->setChatContentLoaded(true);
}

void ViewController::updateUpgradeStatus() {
  // With the window hidden or the provisioning view model not there yet, the button is left as it
  // was, and a popover cannot open over a window the user does not see.
  if (!window()->isVisible() || !mainViewModel || !mainViewModel->provisioningViewModel) return;
  // Only 1 shows the button and opens the popover; other values hide the button.
  if (mainViewModel->provisioningViewModel->model->upgrade == 1) {
    logInfo("VIEW", "updateUpgradeStatus()", "Upgrade available! Showing popover");
    updateStatusButton->action = weakAction(this, &ViewController::showUpgradePopover);
    updateStatusButton->show();
    showUpgradePopover();
  } else {
    updateStatusButton->hide();
  }
}

void ViewController::showUpgradePopover() {
  // Both the broadcast and the button lead here. An open popover is left where it is, without
  // taking the focus a second time.
  if (upgradeStatusPopover->isVisible()) return;
  upgradeStatusPopover->adjustSize();
  // The popover is a window of its own, so it needs screen coordinates. The circle is 12 wide, so
  // its point (12, 0) is mapped and the popover's top left corner lands at the circle's right
  // edge.
  upgradeStatusPopover->move(updateStatusCircle->mapToGlobal(QPoint(updateStatusCircle->width(), 0)));
  // The popover takes the keyboard as it opens: its one action is what a
  // key press there means.
  upgradeAvailableController->button->setFocus(Qt::PopupFocusReason);
  upgradeStatusPopover->show();
}

// Desktop notifications.

void ViewController::decideWhetherToPostNotification(const NotificationFetch &fetch) {
  // Until the view models are linked there is nothing to fetch with, and the broadcast is dropped.
  if (!notificationsViewModel) return;
  const int64_t since = fetch.changeSeq;
  // This copy of the shared pointer keeps the view model alive until the queued call has run, even
  // if a new link replaces the field meanwhile.
  std::shared_ptr<NotificationsViewModel> viewModel = notificationsViewModel;
  // Either is enough for the alert path: the user being at this window, or a visible call window
  // while this one is in the background.
  if (windowIsKeyAndUnlocked() || callWindowVisible())
    globalQueue(DispatchQos::defaultQos).async([viewModel, since] { viewModel->getAlertFromNotifications(since); });
  else
    viewModel->getNotifications(since);  // fetches off the main thread itself
}

void ViewController::postNotification(const ChatNotice &notice) {
  logInfo("VIEW", "postNotification", "Posting notification for " + notice.convid);
  // The user is at the window already, so no desktop notification is needed.
  if (windowIsKeyAndUnlocked()) return;
  UserNotification note;
  note.title = notice.title;
  // A locked screen makes windowIsKeyAndUnlocked false, so notes do reach this point while it is
  // locked. The message is then replaced by a fixed text, which keeps its content off the lock
  // screen.
  note.informativeText =
      isLockedOrScreenSaving ? l10n::localized("macOS_notifications_hidden").toStdString() : notice.message;
  note.playsSound = true;
  // A reply is offered for text messages only; other message types get a note without the button.
  note.hasReplyButton = notice.type == MessageType::text;
  note.convid = notice.convid;
  // The message id is optional. Without one the note's own field keeps its initial value.
  if (notice.msgid) note.msgid = *notice.msgid;
  DesktopNotificationCentre::shared().deliver(note);
}

void ViewController::postConferenceNotification(const MeetingNotice &notice) {
  logInfo("VIEW", "postConferenceNotification", "Posting conference notification");
  // The same rule as for chat messages: nothing is posted while the user is at the window.
  if (windowIsKeyAndUnlocked()) return;
  UserNotification note;
  note.title = notice.title;
  note.informativeText = notice.message;
  // Marks the note as a meeting's. No conversation, sound or reply button is set, so those fields
  // keep their initial values.
  note.isConference = true;
  DesktopNotificationCentre::shared().deliver(note);
}
