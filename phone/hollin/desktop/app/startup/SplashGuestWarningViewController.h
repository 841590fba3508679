#pragma once
// The guest warning the sign-in window lays over its page when the address
// belongs to an organisation the user is not a member of: continue goes on
// as a guest ("pasta_next_page" for the warning), cancel signs out.

#include <QLabel>
#include <QPushButton>
#include <QWidget>

class SplashGuestWarningViewController : public QWidget {
 public:
  explicit SplashGuestWarningViewController(const QString &subdomain);
  void continueClicked();
  void cancelClicked();
  QLabel *warningText;
  QPushButton *continueButton, *cancelButton;
};
