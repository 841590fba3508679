// The main window's do-not-disturb button, status banner and welcome
// splashes.
#include <QTimer>
#include <QProgressBar>

#include "phone/hollin/desktop/app/helpers/DateHelper.h"
#include "phone/hollin/desktop/app/helpers/L10n.h"
#include "phone/hollin/desktop/app/logger/Logger.h"
#include "phone/hollin/desktop/app/mainwindow/DoNotDisturbMenus.h"
#include "phone/hollin/desktop/app/mainwindow/SplashScreens.h"
#include "phone/hollin/desktop/app/mainwindow/ViewController.h"
#include "phone/hollin/desktop/app/models/appviews/MainViewModel.h"
#include "phone/hollin/desktop/app/models/events/BroadcastNames.h"
#include "phone/hollin/desktop/app/signin/ProvisioningModel.h"
#include "phone/hollin/desktop/app/view/customviews/BoxButton.h"

// Without an application view model or a do-not-disturb state, both the button and its icon are
// hidden. The banner is refreshed last because its text depends on the same state, through the end
// time.
void ViewController::updateDND() {
  const auto *dnd = applicationViewModel && applicationViewModel->dnd() ? &*applicationViewModel->dnd() : nullptr;
  dndButton->setVisible(dnd && dnd->supported);
  dndButtonIcon->setVisible(dnd && dnd->enabled);
  updateStatusBanner();
}

// A missing connection comes first: its text and spinner are shown and the method returns before
// do-not-disturb is looked at. Before the provisioning view model exists, the banner is left as it
// stands.
void ViewController::updateStatusBanner() {
  if (!mainViewModel || !mainViewModel->provisioningViewModel) return;
  if (!mainViewModel->provisioningViewModel->isConnected) {
    statusText->setText(l10n::localized("main_waiting_for_network"));
    networkIndicatorSpinner->show();
    statusIndicator->show();
    return;
  }
  networkIndicatorSpinner->hide();
  // Mixing the optional with nullopt makes the conditional yield a temporary copy, which the const
  // reference keeps alive to the end of the method.
  const auto &dnd = applicationViewModel ? applicationViewModel->dnd() : std::nullopt;
  // Only an end time brings up the banner. Do-not-disturb that is enabled without one hides it,
  // though updateDND() still shows the icon.
  if (dnd && dnd->end) {
    statusText->setText(l10n::doNotDisturbUntil(*dnd->end, DateHelper::now()));
    statusIndicator->show();
  } else {
    statusIndicator->hide();
  }
}

void ViewController::showDoNotDisturbMenu() {
  auto *menu = new DoNotDisturbContextMenuController(this);
  dndMenu = menu;
  menu->popUpBeside(dndButton);
  menu->setViewModel(applicationViewModel);
}

void ViewController::setSplashScreen(StartupSplashScreen splash) {
  logInfo("VIEW", "setSplashScreen", std::string("Splash screen set to ") + ::rawValue(splash));
  startingSplashScreen = splash;
}

// Qt hides a widget when its parent changes, so show() has to follow setParent(). No layout holds
// the splash, so it gets the full window rectangle here and again in resizeEvent().
void ViewController::layOver(QWidget *splash) {
  splash->setParent(this);
  splash->setGeometry(rect());
  splash->raise();
  splash->show();
}

void ViewController::loadSplashScreen(StartupSplashScreen kind) {
  logInfo("VIEW", "loadSplashScreen", std::string("Trying to load splash screen ") + ::rawValue(kind));
  SplashScreen *splash = nullptr;
  switch (kind) {
    case StartupSplashScreen::newUser:
      splash = new SplashDismissViewController(PastaPage::confirmNewUser, "SplashNewUserViewController",
                                               "splash_new_user_greeting", true, seams_.nextPage);
      break;
    case StartupSplashScreen::newOrg:
      splash = new SplashDismissViewController(PastaPage::confirmNewOrg, "SplashNewOrgViewController",
                                               "splash_new_org_greeting", true, seams_.nextPage);
      break;
    case StartupSplashScreen::newGuest:
      splash = new SplashDismissViewController(PastaPage::confirmGuest, "SplashNewGuestViewController",
                                               "splash_new_guest_greeting", false, seams_.nextPage);
      break;
    case StartupSplashScreen::returningUser:
      splash = new SplashExistingUserViewController;
      break;
    // These kinds return before anything is touched, so a splash already on screen and its
    // observer stay.
    case StartupSplashScreen::none:
    case StartupSplashScreen::guestWarning:
      return;
  }
  // The old splash lives until control is back in the event loop; until then the new one is raised
  // above it.
  if (splashScreen) splashScreen->deleteLater();
  splashScreen = splash;
  splash->viewModel = applicationViewModel;
  splash->viewDidLoad();
  layOver(splash);
  splashObserver_ = NotificationCenter::defaultCenter().addObserver(
      Broadcasts::signinSuccess(), nullptr, [this](const Notification &) { closeSplashScreen(); });
  if (kind != StartupSplashScreen::returningUser) return;
  // The timer finishes the sign-in only while its own splash is shown: a
  // sign-out (or another splash) in the 3 seconds ends it.
  QPointer<SplashScreen> mine(splash);
  // With the window as context, the timer dies with it. The pointer is null once the splash is
  // deleted, and the comparison covers one that was closed or replaced but still awaits deletion.
  QTimer::singleShot(returningUserSplashMs, this, [this, mine] {
    if (!mine || splashScreen != mine) return;
    logInfo("VIEW", "loadSplashScreen", "Closing welcome splash...");
    seams_.nextPage(PastaPage::welcome);
    // This is the notification the observer above waits for, so the splash is closed through
    // closeSplashScreen() like the others.
    broadcast(Broadcasts::signinSuccess());
  });
}

// Hides the splash at once, since deleteLater() acts only in the event loop. Clearing splashScreen
// also makes a pending welcome timer give up. With no splash open, only the observer is dropped.
void ViewController::closeSplashScreen() {
  splashObserver_.reset();
  if (splashScreen) {
    splashScreen->hide();
    splashScreen->deleteLater();
  }
  splashScreen = nullptr;
}

void ViewController::resizeEvent(QResizeEvent *event) {
  QWidget::resizeEvent(event);
  if (splashScreen) splashScreen->setGeometry(rect());
}
