#pragma once
// The permissions page: Continue asks for the microphone and the camera
// where the user has not been asked yet, and the flow moves on with
// "pasta_next_page" once both are decided, whatever the answers. Answers
// may come on other threads at once; each counts exactly once.

#include <QPushButton>
#include <atomic>
#include <memory>

#include "phone/hollin/desktop/app/signin/QZPermissions.h"
#include "phone/hollin/desktop/app/startup/LoginScreen.h"

class LoginPermissionsViewController : public LoginScreen {
 public:
  explicit LoginPermissionsViewController(std::shared_ptr<QZPermissions> permissions);
  void enableInput() override;
  void disableInput() override;
  void continueClicked();

  QPushButton *continueButton;
  // Decisions counted since the page was made.
  int permissionsSeen() const { return seen_->load(); }

 private:
  const std::shared_ptr<QZPermissions> permissions_;
  std::shared_ptr<std::atomic<int>> seen_ = std::make_shared<std::atomic<int>>(0);
};
