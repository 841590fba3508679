#pragma once
// The start-up screen, shown while the core is not ready: the program's
// name and a line that says what it waits for, or that the core is
// unavailable. The sign-in controller here only shows which page the core
// asks for; the pages themselves come with the sign-in screens.

#include <QLabel>
#include <QWidget>
#include <cstdint>
#include <memory>

class ProvisioningViewModel;

class StartupViewController : public QWidget {
 public:
  StartupViewController();
  // The core's port is held by another user's program.
  void showCoreUnavailable();
  QLabel *status;
};

class LoginViewController : public QWidget {
 public:
  LoginViewController();
  std::weak_ptr<ProvisioningViewModel> viewModel;
  void startPastaFlow(uint32_t page);
  uint32_t page() const { return page_; }
  QLabel *pageLabel;

 private:
  uint32_t page_ = 0;
};
