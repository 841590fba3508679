#pragma once
// The welcome splashes the main window lays over its content after a
// sign-in: the returning user's (picture, name, greeting; closed by the
// window's timer) and the new user's, new organisation's and new guest's,
// which wait for the dismiss button. Dismissing asks the core for its next
// sign-in page; the splash goes when the core reports the sign-in done.

#include <QLabel>
#include <QPushButton>
#include <QWidget>
#include <cstdint>
#include <functional>
#include <memory>

#include "phone/hollin/desktop/app/models/events/Broadcast.h"

class ApplicationViewModel;
class AvatarView;

// How a dismiss reaches the core.
using SplashNextPage = std::function<void(uint32_t page)>;
// The program's: "pasta_next_page" off the main thread, in order.
SplashNextPage coreSplashNextPage();

class SplashScreen : public QWidget {
 public:
  SplashScreen(uint32_t page, const char *name);
  const uint32_t currentPastaPage;
  std::shared_ptr<ApplicationViewModel> viewModel;
  // Fills the texts from the view model (set before).
  virtual void viewDidLoad() = 0;

 protected:
  void paintEvent(QPaintEvent *event) override;
};

class SplashExistingUserViewController : public SplashScreen {
 public:
  SplashExistingUserViewController();
  void viewDidLoad() override;
  AvatarView *avatar;
  QLabel *username, *welcomeText;

 private:
  void showUser();
  ObserverToken accountToken_;
};

// New user, new organisation and new guest: a greeting and a dismiss
// button, which asks `nextPage` for the page after this one; the first two
// name the organisation.
class SplashDismissViewController : public SplashScreen {
 public:
  SplashDismissViewController(uint32_t page, const char *name, const char *greetingKey, bool namesOrganisation,
                              SplashNextPage nextPage);
  void viewDidLoad() override;
  void dismissClicked();
  QLabel *greeting;
  QPushButton *dismissButton;

 private:
  const char *greetingKey_;
  bool namesOrganisation_;
  SplashNextPage nextPage_;
};
