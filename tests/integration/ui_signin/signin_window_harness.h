#pragma once
// The sign-in window as the application makes it, for this folder's tests:
// a main window whose content is the sign-in controller over a provisioning
// view model, the page changes posted as that view model posts them, the
// window's pages looked up by name, and screenshots.

#include <QApplication>
#include <QClipboard>
#include <QMainWindow>
#include <QScreen>
#include <QTest>
#include <memory>
#include <string>
#include <functional>

#include "phone/hollin/desktop/app/models/appviews/ProvisioningViewModel.h"
#include "phone/hollin/desktop/app/models/events/BroadcastNames.h"
#include "phone/hollin/desktop/app/startup/LoginPages.h"
#include "phone/hollin/desktop/app/startup/LoginViewController.h"
#include "tests/support/ui_pump.h"
#include "tests/support/ui_session.h"
#include "tests/support/ui_window_picture.h"
#include "tests/support/wait.h"

// Runs the event loop until done() holds or the limit passes.
inline bool pumpUntil(const std::function<bool()> &done, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  return ui_pump(done, limit, std::chrono::milliseconds(10));
}
// Pasted through the clipboard, as a user would.
inline void pasteInto(QWidget *field, const QString &text) {
  QGuiApplication::clipboard()->setText(text);
  QTest::keySequence(field, QKeySequence::Paste);
}

// The page a sign-in controller shows once its slide has ended, or null.
template <class Page>
Page *settledPage(const LoginViewController *login) {
  return login->sliding() ? nullptr : dynamic_cast<Page *>(login->currentViewController());
}
// That page, open for input: its slide's end seen and not waiting for the core.
template <class Page>
Page *readyPage(const LoginViewController *login) {
  Page *page = settledPage<Page>(login);
  return page && page->hasFinishedSegue && !page->progressIndicator()->isVisible() ? page : nullptr;
}

struct SignInWindow {
  // The permissions page asks `permissions` (none: the desktop's).
  explicit SignInWindow(std::shared_ptr<ProvisioningViewModel> model,
                        std::shared_ptr<QZPermissions> permissions = nullptr)
      : viewModel(std::move(model)) {
    login = new LoginViewController(std::move(permissions));
    login->viewModel = viewModel;
    login->transitionToMainWindow = [this](StartupSplashScreen splash) { splashes.push_back(splash); };
    window.setCentralWidget(login);
    window.resize(520, 600);
  }
  // The page on screen once its slide has ended.
  LoginScreen *settled() const { return login->sliding() ? nullptr : login->currentViewController(); }
  template <class Page>
  Page *page() const {
    return settledPage<Page>(login);
  }
  // Every page widget the window holds now (the pages carry no meta-object
  // of their own, so Qt's typed lookups would count every widget).
  int pageCount() const {
    int n = 0;
    for (QObject *child : login->children()) n += dynamic_cast<LoginScreen *>(child) != nullptr;
    return n;
  }
  void screenshot(const std::string &suite, const std::string &name) {
    ui_save_window_picture(window, UiSession::screens(suite) / (name + ".png"));
  }

  std::shared_ptr<ProvisioningViewModel> viewModel;
  QMainWindow window;
  LoginViewController *login;
  std::vector<StartupSplashScreen> splashes;
};

inline void postPage(uint32_t page) {
  broadcastFrom(nullptr, page >= 8 && page <= 11 ? Broadcasts::pastaSplash() : Broadcasts::pastaPage(),
                ProvisioningPage{page});
}
inline void postError(uint32_t error) { broadcast(Broadcasts::pastaError(), ProvisioningError{error}); }
inline void postNetwork(uint32_t status) {
  broadcastFrom(nullptr, Broadcasts::pastaNetworkChanged(), ProvisioningNetwork{status});
}
