/*
 * Moves a desktop client between its start-up, firmware, sign-in and main windows, and wires up
 * the menus and tabs they share. The constructor builds every window up front; launch() then
 * subscribes to the broadcasts that trigger the transitions, creates the models and starts the
 * listener thread, so it relies on a fully built delegate. Two fields carry the state: window_
 * names the current stage and main_ points at the window standing for it. Transitions skip a stage
 * already reached, so repeated broadcasts do no harm. Reaching the main stage takes two steps:
 * transitionToMainWindow() prepares the content and mainViewReady() later swaps the windows.
 */
#include "phone/hollin/desktop/app/shell/AppDelegate.h"

#include <pthread.h>
#include <sys/stat.h>

#include <QApplication>
#include <QDialog>
#include <QElapsedTimer>
#include <QEvent>
#include <QMenuBar>
#include <QScreen>
#include <QSettings>
#include <QTimer>
#include <QWindow>
#include <chrono>
#include <thread>

#include "phone/hollin/desktop/app/calling/CallWindows.h"
#include "phone/hollin/desktop/app/dispatch/WorkerHop.h"
#include "phone/hollin/desktop/app/helpers/L10n.h"
#include "phone/hollin/desktop/app/helpers/LayoutHelpers.h"
#include "phone/hollin/desktop/app/ecapi/CoreIdentity.h"
#include "phone/hollin/desktop/app/ecapi/EcapiHttpHandler.h"
#include "phone/hollin/desktop/app/logger/Logger.h"
#include "phone/hollin/desktop/app/callstab/CallsHistoryTabController.h"
#include "phone/hollin/desktop/app/meetingstab/MeetingsTabController.h"
#include "phone/hollin/desktop/app/chatstab/ChatsTabController.h"
#include "phone/hollin/desktop/app/detailsidebars/SidebarCallStarter.h"
#include "phone/hollin/desktop/app/topbar/TopbarCallStarter.h"
#include "phone/hollin/desktop/app/mainwindow/DesktopSignals.h"
#include "phone/hollin/desktop/app/mainwindow/ViewController.h"
#include "phone/hollin/desktop/app/omnisearch/OmnisearchResultsViewController.h"
#include "phone/hollin/desktop/app/omnisearch/OmnisearchViewController.h"
#include "phone/hollin/desktop/app/invite/InviteViewController.h"
#include "phone/hollin/desktop/app/displaysleep/DisplaySleepPreventer.h"
#include "phone/hollin/desktop/app/shell/AppServices.h"
#include "phone/hollin/desktop/app/helpers/ModalAlert.h"
#include "phone/hollin/desktop/app/shell/ModelAlerts.h"
#include "phone/hollin/desktop/app/webview/WebViewContentController.h"
#include "phone/hollin/desktop/app/models/events/BroadcastNames.h"
#include "phone/hollin/desktop/app/about/AboutMenuController.h"
#include "phone/hollin/desktop/app/account/AccountTabController.h"
#include "phone/hollin/desktop/app/preferences/PreferencesPanelController.h"
#include "phone/hollin/desktop/app/signin/QZPermissions.h"
#include "phone/hollin/desktop/app/signin/AppWindow.h"
#include "phone/hollin/desktop/app/startup/LoginViewController.h"
#include "phone/hollin/desktop/app/startup/StartupViews.h"
#include "phone/hollin/desktop/app/states/StateListener.h"
#include "phone/hollin/desktop/app/states/VersionQuery.h"
#include "phone/hollin/desktop/app/upgrade/UpgradeWindows.h"

namespace {

// Runs `then` once, when the window manager has put `window` on screen:
// a window it maps goes on top of those raised before.
class WhenExposed : public QObject {
 public:
  // The watched window is also the parent, so a watcher whose window is destroyed before being
  // exposed goes away with it and then_ is not run.
  WhenExposed(QWindow *window, std::function<void()> then) : QObject(window), then_(std::move(then)) {
    window->installEventFilter(this);
  }
  bool eventFilter(QObject *watched, QEvent *event) override {
    // Qt also sends Expose when a window becomes hidden; isExposed() tells the two apart.
    if (event->type() == QEvent::Expose && static_cast<QWindow *>(watched)->isExposed()) {
      then_();
      // Deletion is deferred because this object's own method is still running. The filter comes
      // off at once, so another expose event arriving before the deletion cannot run then_ a
      // second time.
      deleteLater();
      watched->removeEventFilter(this);
    }
    // False lets the window handle the event itself; swallowing an expose would stop it from
    // painting.
    return false;
  }

 private:
  std::function<void()> then_;
};

// Tells of the main window's moves and resizes (its frame is saved), and
// of its gaining or losing the keyboard.
class FrameWatch : public QObject {
 public:
  FrameWatch(std::function<void()> save, std::function<void(bool)> key, QObject *parent)
      : QObject(parent), save_(std::move(save)), key_(std::move(key)) {}
  bool eventFilter(QObject *object, QEvent *event) override {
    if (event->type() == QEvent::Move || event->type() == QEvent::Resize) save_();
    // Both activation events end in one callback: true for WindowActivate, false for
    // WindowDeactivate.
    if (event->type() == QEvent::WindowActivate || event->type() == QEvent::WindowDeactivate)
      key_(event->type() == QEvent::WindowActivate);
    return QObject::eventFilter(object, event);
  }

 private:
  std::function<void()> save_;
  std::function<void(bool)> key_;
};

// The window has no parent, so whoever receives it must delete it; for the delegate's windows that
// happens in the destructor.
QMainWindow *windowController(const char *name) {
  auto *w = new QMainWindow;
  w->setObjectName(name);
  w->setWindowTitle("Quorvane");
  return w;
}

// The main window's scene, shown with the start-up screen.
QMainWindow *startupWindowController() {
  QMainWindow *w = windowController("StartupWindow");
  w->resize(1000, 680);
  return w;
}

// Translates the delegate's own enum into the one published through setCurrentAppWindow(). The
// switch has no default, so a compiler can warn when a new stage is added without a mapping; the
// return after it covers values outside the enum.
AppWindow sharedWindow(AppDelegate::Window w) {
  switch (w) {
    case AppDelegate::Window::upgrade: return AppWindow::upgrade;
    case AppDelegate::Window::startup: return AppWindow::startup;
    case AppDelegate::Window::signin: return AppWindow::signin;
    case AppDelegate::Window::main: return AppWindow::main;
    case AppDelegate::Window::none: return AppWindow::none;
  }
  return AppWindow::none;
}

}  // namespace

const char *AppDelegate::rawValue(Window window) {
  switch (window) {
    case Window::upgrade: return "upgrade";
    case Window::startup: return "startup";
    case Window::signin: return "signin";
    case Window::main: return "main";
    case Window::none: return "none";
  }
  return "none";
}

// Needs no delegate, so the window can be up before the rest is built. Passing the result to the
// constructor hands it over: it becomes preMainWindow and is deleted with the others.
QMainWindow *AppDelegate::showStartupWindow() {
  QMainWindow *w = startupWindowController();
  w->setCentralWidget(new StartupViewController);
  w->show();
  // Events until the window manager has put the window on screen; the
  // timer wakes the wait up so that it ends in time without spinning.
  QTimer tick;
  // WaitForMoreEvents sleeps until something arrives, so without this 10 ms tick a quiet event
  // queue could hold the loop well past its one-second limit.
  tick.start(10);
  QElapsedTimer waited;
  waited.start();
  // The handle is tested first because a widget has no QWindow until its native window is created.
  // After 1000 ms the wait is given up and start-up goes on even if the window was not exposed.
  while (!(w->windowHandle() && w->windowHandle()->isExposed()) && waited.elapsed() < 1000)
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
  // Paints now rather than when the event loop next runs, so the window is not left blank while
  // the caller does its start-up work.
  w->repaint();
  QCoreApplication::processEvents();
  return w;
}

// A caller may supply its own permissions object; otherwise one that asks through
// runPermissionAlert is made. The order of the steps matters: the preferences panel takes
// permissions_, the tabs connect to actions that must already exist, and the menu bar needs both
// the main window and those actions. videoGl is read before screens is moved into installTabs().
AppDelegate::AppDelegate(std::string settingsFile, QMainWindow *startupWindow, ShellScreenSeams screens)
    : settingsFile_(std::move(settingsFile)),
      links_(screens.links),
      permissions_(screens.permissions ? screens.permissions : std::make_shared<QZPermissions>(runPermissionAlert)) {
  makeWindows(startupWindow, screens.videoGl);
  makeMenuActions();
  installTabs(std::move(screens));
  buildMenuBar();
  watchWindows();
}

// The windows the delegate switches between, the main window's content and
// the preferences window.
void AppDelegate::makeWindows(QMainWindow *startupWindow, VideoGl videoGl) {
  mainWindow = windowController("MainWindow");
  mainWindow->resize(1000, 680);
  // Reuses the window already on screen when there is one; with null, a hidden one of the same
  // size is made.
  preMainWindow = startupWindow ? startupWindow : startupWindowController();
  loginWindow = windowController("LoginWindow");
  loginWindow->resize(520, 600);
  upgradeFirmwareWindow = new UpgradeFirmwareController;
  upgradeFirmwareWindow->setWindowTitle("Quorvane");
  // Not yet placed in mainWindow: transitionToMainWindow() does that, so until then it has no
  // parent to delete it.
  mainContent = new ViewController;
  PreferencesPanelSeams preferences;
  preferences.permissions = permissions_;
  preferences.videoGl = videoGl;
  preferencesPanel = new PreferencesPanelController(std::move(preferences));
}

// The menu commands; those that act on a tab are wired with the tabs.
void AppDelegate::makeMenuActions() {
  omnisearchMenuItem = new QAction("Search", this);
  omnisearchMenuItem->setShortcut(QKeySequence::Find);
  preferencesMenuItem = new QAction("Preferences…", this);
  preferencesMenuItem->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Comma));
  connect(preferencesMenuItem, &QAction::triggered, this, [this] { showPreferencesPanel(); });
  closeMenuItem = new QAction("Close Window", this);
  closeMenuItem->setShortcut(QKeySequence::Close);
  // The menu bar is the main window's, yet the command also closes the call
  // window when that is in front.
  closeMenuItem->setShortcutContext(Qt::ApplicationShortcut);
  connect(closeMenuItem, &QAction::triggered, this, [this] { close(); });
  toggleSidebarMenuItem = new QAction("Toggle Sidebar", this);
  helpMenuItem = new QAction("Quorvane Help", this);
  helpMenuItem->setShortcut(QKeySequence::HelpContents);
  connect(helpMenuItem, &QAction::triggered, this, [this] { showHelp(); });
  feedbackMenuItem = new QAction("Send Feedback…", this);
  connect(feedbackMenuItem, &QAction::triggered, this, [this] { sendFeedback(); });
  quitMenuItem = new QAction("Quit Quorvane", this);
  quitMenuItem->setShortcut(QKeySequence::Quit);
  // Ends the event loop with code 0 and does not close the windows one by one.
  connect(quitMenuItem, &QAction::triggered, this, [] {
    logInfo("APP", "quit", "Quit chosen");
    QApplication::exit(0);
  });
}

// The main window's tabs, and the commands that reach into them.
void AppDelegate::installTabs(ShellScreenSeams screens) {
  // sidebarMenus is moved out here and account further down. They are separate members of screens,
  // so taking the first leaves the second intact.
  ChatsTabController *chatsTab =
      ChatsTabController::install(*mainContent, std::move(screens.sidebarMenus), links_, inviteSheet());
  CallsHistoryTabController *callsTab = CallsHistoryTabController::install(*mainContent, links_, inviteSheet());
  // The search command goes to the field of the tab on show; the favourites
  // tab shows the chats page, field included.
  connect(omnisearchMenuItem, &QAction::triggered, this,
          [this, chatsTab = QPointer<ChatsTabController>(chatsTab),
           callsTab = QPointer<CallsHistoryTabController>(callsTab)] {
            // The main window can be hidden while its actions still exist; a search then would
            // move the focus into a field nobody sees.
            if (!mainWindow->isVisible()) return;
            const ViewController::Tab tab = mainContent->currentTab();
            OmnisearchViewController *field = nullptr;
            if (chatsTab && (tab == ViewController::Tab::chats || tab == ViewController::Tab::favourites))
              field = chatsTab->omnisearchViewController();
            else if (callsTab && tab == ViewController::Tab::calls)
              field = callsTab->omnisearchViewController();
            // On tabs without a search field, such as meetings or account, field stays null and
            // the command does nothing.
            if (field) field->focusOmnisearchField();
          });
  MeetingsTabController::install(*mainContent, links_);
  connect(toggleSidebarMenuItem, &QAction::triggered, this, [this, chatsTab = QPointer<ChatsTabController>(chatsTab)] {
    const ViewController::Tab tab = mainContent->currentTab();
    if (chatsTab && mainWindow->isVisible() &&
        (tab == ViewController::Tab::chats || tab == ViewController::Tab::favourites))
      chatsTab->toggleDetailSidebar();
  });
  mainContent->bringMainWindowToFront = [this] { bringMainWindowToFront(); };
  // The callbacks and links are filled in before the move into the controller, and they replace
  // whatever the caller had put in those members.
  AccountServices account = std::move(screens.account);
  account.showPreferences = [this] { showPreferencesPanel(); };
  account.showSupport = [this] { showHelp(); };
  account.sendFeedback = [this] { sendFeedback(); };
  account.links = links_;
  accountTab = new AccountTabController(std::move(account));
  accountTab->mainViewController = mainContent;
  mainContent->setTabPage(ViewController::Tab::account, accountTab);
  mainContent->setSearchMenuVisible = [this](bool visible) { omnisearchMenuItem->setVisible(visible); };
}

void AppDelegate::buildMenuBar() {
  QMenu *menu = mainWindow->menuBar()->addMenu("Quorvane");
  menu->addAction(omnisearchMenuItem);
  menu->addAction(preferencesMenuItem);
  menu->addSeparator();
  menu->addAction(quitMenuItem);
  QMenu *file = mainWindow->menuBar()->addMenu("File");
  file->addAction(closeMenuItem);
  QMenu *view = mainWindow->menuBar()->addMenu("View");
  view->addAction(toggleSidebarMenuItem);
  QMenu *help = mainWindow->menuBar()->addMenu("Help");
  help->addAction(helpMenuItem);
  help->addAction(feedbackMenuItem);
  QAction *aboutItem = help->addAction("About Quorvane");
  connect(aboutItem, &QAction::triggered, this, [this] {
    // Built on first use and kept, so choosing the command again raises the same panel instead of
    // stacking up new ones.
    if (!aboutPanel_) aboutPanel_ = new AboutMenuController(mainWindow, links_);
    aboutPanel_->show();
    aboutPanel_->raise();
  });
  // A shortcut works by default only in windows its action belongs to, and the menu bar is in the
  // main window alone. Adding the action here makes the quit shortcut work during start-up,
  // sign-in and upgrade too.
  for (QMainWindow *w : {preMainWindow, loginWindow, static_cast<QMainWindow *>(upgradeFirmwareWindow)})
    w->addAction(quitMenuItem);
  // Comes after the menus are filled, so that it finds all their items in place.
  l10n::localizeMainMenu(mainWindow->menuBar());
}

// The main window's frame is saved as it moves and its keyboard focus is
// heard; the core's check ticks every two seconds.
void AppDelegate::watchWindows() {
  frameWatch_ = new FrameWatch(
      [this] {
        // Both tests are needed. While the main view is loading, window_ is already main but main_
        // is still the earlier window, so the moves caused by restoring the frame are not written
        // back as if the user had made them.
        if (window_ == Window::main && main_ == mainWindow) saveMainFrame();
      },
      [this](bool key) { mainWindowKeyChanged(key); }, this);
  mainWindow->installEventFilter(frameWatch_);
  // Only the interval is set here; launch() starts the timer.
  coreCheck_.setInterval(2000);
  connect(&coreCheck_, &QTimer::timeout, this, [this] { checkCore(); });
}

// Teardown runs from the sources of callbacks to their targets: the broadcast tokens, then the
// window filter, then the content and the windows. The state listener is deliberately left alone,
// since its detached thread may still be using it.
AppDelegate::~AppDelegate() {
  tokens_.clear();
  // A window going away loses the keyboard: nothing of the delegate may
  // hear it while the windows are being deleted.
  mainWindow->removeEventFilter(frameWatch_);
  // Taking the content out first leaves a single owner. If it was never installed, or has been
  // taken out, the explicit delete is what frees it.
  if (mainWindow->centralWidget() == mainContent) mainWindow->takeCentralWidget();
  delete mainContent;
  for (QMainWindow *w : {mainWindow, preMainWindow, loginWindow, static_cast<QMainWindow *>(upgradeFirmwareWindow)})
    delete w;
  delete preferencesPanel;
}

// Opens the panel only once the microphone is allowed. Otherwise it asks for the permission and
// returns; the answer is ignored, so the user has to choose the command again after granting it.
void AppDelegate::showPreferencesPanel() {
  if (permissions_->permissionStatus(QZPermissions::MediaType::audio) != "allow") {
    logInfo("VIEW", "showPreferencesPanel()", "Preferences: No mic permissions- not showing window");
    permissions_->getPermission(QZPermissions::MediaType::audio, [](bool) {});
    return;
  }
  if (!preferencesPanel->isVisible()) {
    // Sized before centring, since the offset comes from the panel's own rectangle. With 1920x1080
    // available at the origin and a 600x400 panel, the centres are (959, 539) and (299, 199),
    // which puts the panel at (660, 340). A panel already visible keeps the place the user gave
    // it.
    preferencesPanel->adjustSize();
    if (QScreen *screen = QGuiApplication::primaryScreen())
      preferencesPanel->move(screen->availableGeometry().center() - preferencesPanel->rect().center());
  }
  preferencesPanel->showWindow();
}

// Subscribes before anything can broadcast, fills the gaps in seams, shows the start-up window,
// then creates the models and starts listening. The models must come before the listener thread,
// because the sign-in and firmware transitions dereference mainViewModel.
void AppDelegate::launch(ApplicationSeams seams) {
  NotificationCenter &centre = NotificationCenter::defaultCenter();
  tokens_.push_back(centre.addObserver(Broadcasts::pastaPage(), nullptr,
                                       [this](const ProvisioningPage &p) { transitionToSigninWindow(p.page); }));
  tokens_.push_back(centre.addObserver(Broadcasts::pastaSplash().name(), nullptr,
                                       [this](const Notification &) { transitionToSplash(); }));
  tokens_.push_back(centre.addObserver(Broadcasts::startupDownloadingFirmware(), nullptr,
                                       [this](const Notification &) { transitionToStartupWindowDownloadingFirmware(); }));
  tokens_.push_back(centre.addObserver(Broadcasts::signinSuccess(), nullptr,
                                       [this](const Notification &) { transitionUserAlreadyLoggedIn(); }));
  // The listener outlives the delegate: a later view must not call back
  // into a freed one.
  if (!seams.mainViewReady)
    seams.mainViewReady = [self = QPointer<AppDelegate>(this)] {
      if (self) self->mainViewReady();
    };
  // The call warnings' way to the device settings, and the models' alerts.
  if (!seams.switchboard.showPreferences) seams.switchboard.showPreferences = [this] { showPreferencesPanel(); };
  if (!seams.switchboard.runWarning) seams.switchboard.runWarning = runDeviceWarning;
  if (!seams.switchboard.showRefusal)
    seams.switchboard.showRefusal = [](const std::string &text) { runFailedCommandAlert(QString::fromStdString(text)); };
  if (!seams.runUploadAlert) seams.runUploadAlert = runUploadErrorAlert;
  if (!seams.switchboard.permissions) seams.switchboard.permissions = permissions_;
  // The conversations' headers and sidebars call through the call screens'
  // entry point.
  if (!seams.chatCalls.topbar) seams.chatCalls.topbar = std::make_shared<TopbarCallStarter>();
  if (!seams.chatCalls.sidebar) seams.chatCalls.sidebar = std::make_shared<SidebarCallStarter>();
  // A starting value for closeMain(), which transitionToStartupWindow() calls before it points
  // main_ at the start-up window.
  main_ = mainWindow;
  // Search comes back in transitionToMainWindow(), preferences only in mainViewReady(), where the
  // panel receives its device models.
  omnisearchMenuItem->setEnabled(false);
  preferencesMenuItem->setEnabled(false);
  transitionToStartupWindow();

  // Off the main thread, with the client's deadline: a hung core must not
  // freeze the start-up window. The supervisor starts the core beside us:
  // one not answering yet is asked again, twice a second for ten seconds.
  runOnWorkerThenMain(
      globalQueue(DispatchQos::userInitiated),
      [] {
        VersionState v = fetchVersionState();
        // One request plus up to 20 repeats, each after a 500 ms pause, gives ten seconds of
        // waiting on top of the requests' own time. A revision of 0 counts as an answer, since the
        // test is whether a value is present. Neither lambda captures the delegate, so the work
        // may finish after it is gone.
        for (int again = 0; again < 20 && !v.revision; again++) {
          std::this_thread::sleep_for(std::chrono::milliseconds(500));
          v = fetchVersionState();
        }
        return v;
      },
      [](const VersionState &v) {
        // The version is only logged. If the core gave no answer the line shows an empty version
        // and r-1, and start-up continues regardless.
        logInfo("APP-DELEGATE", "applicationDidFinishLaunching",
                "NEW INSTANCE OF APPLICATION - v" + v.versionString.value_or("") + " (r" +
                    std::to_string(v.revision.value_or(-1)) + ")");
      });

  mainModel = std::make_shared<MainModel>();
  mainViewModel = MainViewModel::create(mainModel, std::move(seams));
  // The one listener, never released: its thread blocks in the long-poll
  // for the life of the process and is not waited for at the end.
  listener_ = new StateListener(mainModel, EcapiHttpHandler::shared());
  // The lambda copies the listener pointer rather than capturing this, so the thread does not
  // depend on the delegate's lifetime.
  std::thread([listener = listener_] {
    pthread_setname_np(pthread_self(), "state");
    listener->listen();
  }).detach();
  coreCheck_.start();
  // The timer first fires after two seconds; this call makes the first check immediate.
  checkCore();
}

// Keeps being called for as long as the timer runs, but does nothing outside the start-up stage.
// When the port's listener is foreign, the start-up view is told at every tick, so a view created
// later learns of it too, while the error is logged once.
void AppDelegate::checkCore() {
  if (window_ != Window::startup) return;
  if (coreListener(EcapiHttpHandler::shared().port()) != CoreListener::foreign) return;
  if (auto *startup = dynamic_cast<StartupViewController *>(preMainWindow->centralWidget())) startup->showCoreUnavailable();
  if (!coreRefusedLogged_) {
    coreRefusedLogged_ = true;
    logError("APP", "checkCore", "The core's port " + std::to_string(EcapiHttpHandler::shared().port()) +
                                     " belongs to another user's program: the core is unavailable");
  }
}

// Records and publishes the stage without touching any window. Callers that depend on the previous
// stage must read window_ before calling it.
void AppDelegate::setWindow(Window window) {
  Window old = window_;
  window_ = window;
  setCurrentAppWindow(sharedWindow(window));
  logInfo("APP", "window", std::string("Window ") + rawValue(old) + " => " + rawValue(window));
}

// Leaves main_ pointing at the closed window; the calling transition sets the next one. The window
// is not deleted, so a later transition can show it again.
void AppDelegate::closeMain() {
  if (!main_) return;
  dismissContent(main_);
  main_->close();
}

void AppDelegate::dismissContent(QMainWindow *controller) {
  // Ends any dialog the content is showing.
  for (QDialog *dialog : controller->findChildren<QDialog *>())
    if (dialog->isVisible()) dialog->reject();
}

// Swaps a window's content; null leaves it empty. The old widget is taken out first because
// setCentralWidget() would delete it, and mainContent must survive for reuse. Other old content is
// deleted later rather than at once, as the call may come from one of its own callbacks.
void AppDelegate::setContent(QMainWindow *controller, QWidget *content) {
  QWidget *old = controller->takeCentralWidget();
  if (old && old != mainContent) old->deleteLater();
  if (content) controller->setCentralWidget(content);
}

void AppDelegate::bringToFront(QMainWindow *controller) {
  // show() alone would leave a minimized window minimized.
  controller->setWindowState(controller->windowState() & ~Qt::WindowMinimized);
  // A first showing, or a frame saved on a larger screen, is put on this one.
  if (!controller->isVisible()) placeOnScreen(controller);
  controller->show();
  controller->raise();
  controller->activateWindow();
}

void AppDelegate::transitionToStartupWindow() {
  if (window_ == Window::startup) return;
  setWindow(Window::startup);
  closeMain();
  main_ = preMainWindow;
  // Replaces any view the window already had, including the one from showStartupWindow(), so the
  // stage begins with a fresh screen.
  setContent(main_, new StartupViewController);
  bringToFront(main_);
}

void AppDelegate::transitionToStartupWindowDownloadingFirmware() {
  if (window_ == Window::upgrade) return;
  setWindow(Window::upgrade);
  closeMain();
  // This window keeps its own content for its whole life and only receives the view model, which
  // is why mainViewReady() does not empty it.
  upgradeFirmwareWindow->viewModel = mainViewModel->provisioningViewModel;
  main_ = upgradeFirmwareWindow;
  bringToFront(main_);
}

void AppDelegate::transitionToSigninWindow(uint32_t page) {
  // A further page arriving during sign-in is dropped here, so it cannot restart a flow the user
  // is in the middle of.
  if (window_ == Window::signin) return;
  logInfo("APP", "transitionToSigninWindow",
          "Got " + PastaPage::description(page) + " when not in PASTA flow. Transitioning windows.");
  // The unread count belonged to the user who is leaving.
  LauncherBadge::update(0);
  if (main_) {
    dismissContent(main_);
    // Must run before setWindow() below, which overwrites the stage tested here. Only the start-up
    // view is discarded; after the main stage, mainContent stays in its window for the next
    // sign-in.
    if (window_ == Window::startup) setContent(main_, nullptr);
    main_->close();
  }
  main_ = loginWindow;
  setWindow(Window::signin);
  omnisearchMenuItem->setEnabled(false);
  preferencesMenuItem->setEnabled(false);
  auto *login = new LoginViewController(permissions_);
  // The model and the way onward are set before startPastaFlow(), so the flow has both from its
  // first page.
  login->viewModel = mainViewModel->provisioningViewModel;
  login->transitionToMainWindow = [this](StartupSplashScreen splash) { transitionToMainWindow(splash); };
  setContent(main_, login);
  login->startPastaFlow(page);
  bringToFront(main_);
}

void AppDelegate::transitionToSplash() {
  // During sign-in the login view moves on through its own callback, and in the main stage there
  // is nothing left to do; the broadcast therefore counts only in the other stages.
  if (window_ == Window::signin || window_ == Window::main) return;
  logInfo("APP", "transitionToSplash()", "Got unexpected PASTA splash page. Transitioning to main window");
  transitionToMainWindow();
}

void AppDelegate::transitionUserAlreadyLoggedIn() { transitionToMainWindow(); }

// Prepares the main window without showing it: the earlier window stays up, and main_ keeps
// pointing at it, until mainViewReady() reports that there is something to see.
void AppDelegate::transitionToMainWindow(StartupSplashScreen splash) {
  logInfo("APP", "transitionToMainWindow(andShow:)", "Beginning transition to main window");
  if (window_ == Window::main) return;
  mainContent->setSplashScreen(splash);
  setWindow(Window::main);
  restoreMainFrame();
  omnisearchMenuItem->setEnabled(true);
  // On a return after signing out the content is already in place and is not taken out and put
  // back.
  if (mainWindow->centralWidget() != mainContent) setContent(mainWindow, mainContent);
  mainContent->setMainViewModel(mainViewModel);
  linkAccountTab();
}

// Called both when the transition starts and when the main view is ready, since the application
// view model may not exist the first time. The same model again is ignored, so accountChanged()
// runs only for a real change.
void AppDelegate::linkAccountTab() {
  std::shared_ptr<ApplicationViewModel> app = mainViewModel ? mainViewModel->applicationViewModel : nullptr;
  if (!app || accountTab->viewModel == app) return;
  accountTab->viewModel = app;
  accountTab->accountChanged();
}

void AppDelegate::mainViewReady() {
  // Catches a late report, for instance when a sign-in page arrived between the transition and
  // this call; showing the main window then would cover the sign-in.
  if (window_ != Window::main) {
    logError("APP", "mainViewReady()", "Got main view ready, while not expecting it!");
    return;
  }
  logInfo("APP", "mainViewReady()", "Main view ready");
  // Skipped when the main window is already the current one, so a repeated report neither closes
  // it nor drops its content.
  if (main_ && main_ != mainWindow) {
    dismissContent(main_);
    if (main_ != upgradeFirmwareWindow) setContent(main_, nullptr);
    main_->close();
  }
  main_ = mainWindow;
  // Read before bringToFront(), which makes the window visible. Only a window being newly shown
  // needs the second raise once it is exposed.
  const bool mapping = !main_->isVisible();
  bringToFront(main_);
  // A call that came in while the client started stays in front, also
  // when it came before the window manager had the main window up.
  raiseCallWindow();
  if (mapping && main_->windowHandle()) new WhenExposed(main_->windowHandle(), [this] { raiseCallWindow(); });
  linkAccountTab();
  if (std::shared_ptr<ApplicationModel> app = mainModel ? mainModel->applicationModel() : nullptr) {
    preferencesPanel->devicesModel = app->devicesModel;
    preferencesPanel->audioModel = app->audioModel;
    preferencesPanel->videoModel = app->videoModel;
  }
  preferencesMenuItem->setEnabled(true);
}

// The result tells reopen() whether a visible call window took the front; a hidden one does not
// count.
bool AppDelegate::raiseCallWindow() {
  QWidget *callWindow = topLevelWindowNamed(callWindowObjectName);
  if (!callWindow || !callWindow->isVisible()) return false;
  callWindow->raise();
  callWindow->activateWindow();
  return true;
}

// Restacks from the bottom up: main window, call window, preferences. With a call visible the main
// window is only raised and the call keeps the keyboard; without one it is also shown, restored
// from minimized and activated.
void AppDelegate::reopen() {
  if (main_) main_->raise();
  if (!raiseCallWindow() && main_) bringToFront(main_);
  if (preferencesPanel && preferencesPanel->isVisible()) {
    preferencesPanel->raise();
    preferencesPanel->activateWindow();
  }
}

// Runs for each move or resize event in the main stage. sync() writes the file before chmod()
// limits it to reading and writing by its owner; the other way round, the file might not exist
// yet.
void AppDelegate::saveMainFrame() {
  QSettings settings(QString::fromStdString(settingsFile_), QSettings::IniFormat);
  settings.setValue("MainWindow", mainWindow->saveGeometry());
  settings.sync();
  chmod(settingsFile_.c_str(), 0600);
}

void AppDelegate::restoreMainFrame() {
  QSettings settings(QString::fromStdString(settingsFile_), QSettings::IniFormat);
  QByteArray frame = settings.value("MainWindow").toByteArray();
  // With nothing saved yet, the window keeps the 1000x680 given in makeWindows(). A frame that no
  // longer fits is dealt with in bringToFront().
  if (!frame.isEmpty()) mainWindow->restoreGeometry(frame);
}

bool AppDelegate::preventDisplaySleep(QObject *sender, const QString &activityReason) {
  return DisplaySleepPreventer::shared().preventDisplaySleep(sender, activityReason);
}

bool AppDelegate::allowDisplaySleep(QObject *sender) { return DisplaySleepPreventer::shared().allowDisplaySleep(sender); }

void AppDelegate::handleGetURLEvent(const std::optional<std::string> &url) { AppServices::handleGetURLEvent(url); }

void AppDelegate::mainWindowKeyChanged(bool key) {
  // Only the main window's own content hears it, not the start-up or
  // sign-in screens.
  if (main_ != mainWindow || mainWindow->centralWidget() != mainContent) return;
  // The cast gives null if the page is not the chats controller, and the web view is checked
  // separately because it may not be there yet.
  auto *chats = dynamic_cast<ChatsTabController *>(mainContent->tabPage(ViewController::Tab::chats));
  if (chats && chats->webViewContentController()) chats->webViewContentController()->setFocusState(key);
}

void AppDelegate::showInviteSheet() {
  const char *fn = "showInviteSheet()";
  logInfo("APP-DELEGATE", fn, "Got URL for invite- attempting to show invite modal...");
  std::shared_ptr<ApplicationViewModel> app = mainContent ? mainContent->applicationViewModel : nullptr;
  if (!app) {
    logError("APP-DELEGATE", fn, "Couldn't get subdomain from application to show invite sheet!");
    return;
  }
  // The sheet attaches to whichever of the client's windows is active, which may be the call or
  // preferences window; the main window is only the fallback.
  QWidget *key = QApplication::activeWindow();
  if (!key && window_ == Window::main && main_ == mainWindow && mainWindow->centralWidget() == mainContent) {
    // Asked while none of our windows has the keyboard (the main window
    // hidden or behind another program's): the sheet belongs to the main
    // window, which comes forward to show it.
    bringToFront(mainWindow);
    key = mainWindow;
  }
  if (!key) {
    logWarning("APP-DELEGATE", fn, "No main window to show the invite sheet on");
    return;
  }
  auto *sheet = new InviteViewController(key);
  sheet->subdomain = app->subdomain;
  sheet->open();
}

// Hands the tabs a callback that does nothing once the delegate is gone, so they may keep it
// without regard to its lifetime.
std::function<void()> AppDelegate::inviteSheet() {
  return [self = QPointer<AppDelegate>(this)] {
    if (self) self->showInviteSheet();
  };
}

void AppDelegate::bringMainWindowToFront() {
  // While the main view is still loading, main_ is the earlier window, so that is the one brought
  // forward.
  if (window_ == Window::main && main_) bringToFront(main_);
}

void AppDelegate::showHelp() {
  // The desktop's opener belongs to the main thread; it only starts the browser.
  AppServices::showHelp(links_);
}

void AppDelegate::sendFeedback() {
  // The callback holds the model weakly, so a pending feedback request does not keep it alive. The
  // address is looked up when asked for and is empty if the model has gone or has no application
  // yet.
  std::weak_ptr<MainViewModel> weak = mainViewModel;
  AppServices::sendFeedback(links_, [weak]() -> std::string {
    std::shared_ptr<MainViewModel> main = weak.lock();
    return main && main->applicationViewModel ? main->applicationViewModel->uri : std::string();
  });
}

void AppDelegate::close() {
  // The shortcut reaches every window; it closes only the call window and
  // the main window, as the menu item in the main window says.
  QWidget *active = QApplication::activeWindow();
  // The call window must be the active one; with a call in the background, the command goes on to
  // the main_ test. If preferences or another window is active, neither test matches and nothing
  // closes.
  if (QWidget *callWindow = topLevelWindowNamed(callWindowObjectName); callWindow && callWindow == active) {
    logInfo("APP", "close()", "Closing the call window");
    callWindow->close();
    return;
  }
  if (main_ && active == main_) {
    logInfo("APP", "close()", "Closing the main window");
    // window_ and main_ stay as they are, so reopen() can bring the same window back.
    main_->close();
  }
}
