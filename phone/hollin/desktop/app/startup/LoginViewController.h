#pragma once
// The sign-in window's content. It never picks the next page: it follows
// the core's page, sliding the page's screen in from the right when the
// flow moves forward and from the left when it goes back; lays the guest
// warning over the page; hands the welcome and confirmation pages to the
// main window; drives the page's busy indicator and input from the core's
// activity; and shows the core's sign-in errors, whose answer goes back
// with "pasta_clear_error". Main thread only.

#include <QMessageBox>
#include <QParallelAnimationGroup>
#include <QPointer>
#include <QWidget>
#include <functional>
#include <memory>
#include <vector>

#include "phone/hollin/desktop/app/models/events/Broadcast.h"
#include "phone/hollin/desktop/app/signin/QZPermissions.h"
#include "phone/hollin/desktop/app/startup/LoginScreen.h"

class SplashGuestWarningViewController;

// The splash the main window lays over its content after a sign-in.
enum class StartupSplashScreen { none, newUser, returningUser, newOrg, newGuest, guestWarning };
const char *rawValue(StartupSplashScreen splash);

class LoginViewController : public QWidget {
 public:
  static constexpr int slideMilliseconds = 1000;

  // The permissions page asks `permissions` (none: the desktop's).
  explicit LoginViewController(std::shared_ptr<QZPermissions> permissions = nullptr);
  // The listeners go with the controller, not when the window hides (a
  // minimised window would stop following the flow).
  ~LoginViewController() override;

  std::weak_ptr<ProvisioningViewModel> viewModel;
  // The application's move to its main window with the splash to show.
  std::function<void(StartupSplashScreen)> transitionToMainWindow;

  // Shows the first page at once and records it as the page moved to; a
  // page without a screen is handled as a page change.
  void startPastaFlow(uint32_t page);
  void handlePageUpdate(uint32_t page);
  void networkChanged(uint32_t status);
  void handleError(uint32_t error);
  void transition(const QString &identifier);
  void showGuestWarningSplash();

  LoginScreen *currentViewController() const { return current_; }
  uint32_t currentPastaPage = 2;
  SplashGuestWarningViewController *guestSplash = nullptr;
  QWidget *loginBackground;
  // The open error dialog, null when none.
  QPointer<QMessageBox> errorDialog;
  bool sliding() const;

 protected:
  void resizeEvent(QResizeEvent *event) override;

 private:
  void setupListeners();
  void removeListeners();
  // Ends a running slide at once: the incoming page in place, the
  // outgoing one gone.
  void finishSlide();
  void showErrorDialog(const QString &title, const QString &text, uint32_t error, const QString &buttonKey);
  LoginScreen *makePage(const QString &identifier);

  const std::shared_ptr<QZPermissions> permissions_;
  std::vector<ObserverToken> observerArray;
  QPointer<LoginScreen> current_, outgoing_;
  QPointer<QParallelAnimationGroup> slide_;
};
