#pragma once
// The storage panels below the account's details: the organisation panel
// (organisation and plan names, the plans and upgrade pages, cloud storage)
// and the guest panel (cloud storage, the plans page, sign-up). Both embed
// the cloud storage panel. Every figure and address comes from the core's
// account state through the application view model, held weakly; the
// panels refill on "accountChanged" and whenever the view model is set.
// Addresses open only through the service rule of the URL opener.

#include <QLabel>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QWidget>
#include <functional>
#include <memory>

#include "phone/hollin/desktop/app/helpers/UrlOpener.h"
#include "phone/hollin/desktop/app/models/appviews/ApplicationViewModel.h"
#include "phone/hollin/desktop/app/models/events/Broadcast.h"

class AccountStorageInfo {
 public:
  virtual ~AccountStorageInfo() = default;
  virtual void setViewModel(const std::shared_ptr<ApplicationViewModel> &viewModel) = 0;
};

// The sign-out alert of the account tab; true: the user chose to sign out.
bool askSignOut();
// Asks, and signs out when the answer is yes.
void confirmSignOut(const std::function<bool()> &ask, const std::shared_ptr<ApplicationViewModel> &viewModel);

class CloudStorageController : public QWidget {
  Q_OBJECT

 public:
  explicit CloudStorageController(QWidget *parent = nullptr);
  void update(const State::Account::Plan::Storage &storage);
  // The bar's scale: per mille of the total, so that byte counts beyond
  // an int fit; a total of 0 gives an empty bar.
  static int perMille(uint64_t used, uint64_t total);

  QLabel *storageTitle() const { return storageTitle_; }
  QProgressBar *storageIndicator() const { return storageIndicator_; }
  QLabel *allowedStorage() const { return allowedStorage_; }
  QLabel *usedStorage() const { return usedStorage_; }
  QLabel *remainingStorage() const { return remainingStorage_; }

 private:
  QLabel *storageTitle_;
  QProgressBar *storageIndicator_;
  QLabel *allowedStorage_, *usedStorage_, *remainingStorage_;
};

class StoragePanel : public QWidget, public AccountStorageInfo {
  Q_OBJECT

 public:
  void setViewModel(const std::shared_ptr<ApplicationViewModel> &viewModel) override;
  virtual void reload() = 0;
  CloudStorageController *cloudStorageController() const { return cloudStorageController_; }
  QWidget *cloudStorageContainer() const { return cloudStorageController_; }
  QPushButton *seePlansButton() const { return seePlans_; }
  void seePlansPressed();

 protected:
  StoragePanel(UrlOpener links, QWidget *parent);
  // The cloud storage part, shown when the plan has a storage record.
  void reloadStorage();
  // Opens one of the plan's pages; true when it was opened.
  bool openPlanLink(bool upgrade) const;
  std::weak_ptr<ApplicationViewModel> viewModel_;
  CloudStorageController *cloudStorageController_;
  QPushButton *seePlans_;

 private:
  UrlOpener links_;
  ObserverToken accountToken_;
};

class OrgStorageController : public StoragePanel {
  Q_OBJECT

 public:
  explicit OrgStorageController(UrlOpener links, QWidget *parent = nullptr);
  void reload() override;
  void upgradePressed();
  QLabel *organizationName() const { return organizationName_; }
  QLabel *planName() const { return planName_; }
  QPushButton *upgradeButton() const { return upgrade_; }

 private:
  QLabel *organizationName_, *planName_;
  QPushButton *upgrade_;
};

class GuestStorageController : public StoragePanel {
  Q_OBJECT

 public:
  // The sign-up asks the account tab's sign-out question first.
  GuestStorageController(UrlOpener links, std::function<bool()> confirmSignOut, QWidget *parent = nullptr);
  void reload() override;
  void signUpPressed();
  QPushButton *signUpButton() const { return signUp_; }

 private:
  QPushButton *signUp_;
  std::function<bool()> confirmSignOut_;
};
