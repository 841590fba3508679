#pragma once
// What the sign-in window may ask of every sign-in page: its page value,
// the calls around its slide, its input switched by the core's activity,
// its busy indicator and the error-dialog hooks; the back action the pages
// share; and the table from the core's page to the page's screen.

#include <QProgressBar>
#include <QString>
#include <QWidget>
#include <cstdint>
#include <memory>
#include <optional>

#include "phone/hollin/desktop/app/signin/ProvisioningModel.h"

class QZPermissions;

class ProvisioningViewModel;

class LoginScreen : public QWidget {
 public:
  explicit LoginScreen(uint32_t page, QWidget *parent = nullptr);

  uint32_t currentPastaPage() const { return page_; }
  std::shared_ptr<ProvisioningViewModel> viewModel() const { return viewModel_; }
  virtual void setViewModel(std::shared_ptr<ProvisioningViewModel> model) { viewModel_ = std::move(model); }

  // Added to the window, before its slide-in.
  virtual void prepareForSegue() {}
  // Fully shown: after its slide-in, at once as the flow's first page, or
  // when a notice laid over it is taken away.
  virtual void segueDidFinish() { hasFinishedSegue = true; }
  virtual void pageWasRemoved() {}
  virtual void willHandlePastaError() {}
  virtual void didHandlePastaError() {}
  // The core stopped (enable) or started (disable) working on a step.
  virtual void enableInput() = 0;
  virtual void disableInput() = 0;
  // Runs while the core works; the window starts and stops it.
  QProgressBar *progressIndicator() const { return progress_; }
  void startProgress();
  void stopProgress();
  bool hasFinishedSegue = false;

  // "pasta_back" for this page, from a worker; the reply is not read.
  void sendPastaBack() const;

 protected:
  // A centred column for the page's controls with the busy indicator at
  // its foot; pages add their widgets to it.
  class QVBoxLayout *column() const { return column_; }
  class QLabel *addTitle(const QString &key);
  // Focus for the window's first responder, only when on screen.
  static void focus(QWidget *widget);

 private:
  uint32_t page_;
  std::shared_ptr<ProvisioningViewModel> viewModel_;
  QProgressBar *progress_;
  class QVBoxLayout *column_;
};

// The page's screen name, absent for pages the window handles itself.
std::optional<QString> storyboardIdentifier(uint32_t page);
// A new page for a screen name of the table (and the permissions page,
// which asks `permissions`), null for any other.
LoginScreen *makeLoginScreen(const QString &identifier, std::shared_ptr<QZPermissions> permissions);
