/*
 * Builds the account tab's storage widgets and fills them from the view model's plan data. The
 * base constructor makes the cloud storage part and the account observer, and the concrete panel
 * then adds its buttons and lays everything out. Setting a view model or receiving the account
 * notification runs the virtual reload, which ends in reloadStorage and the cloud widget's update.
 * Presses travel the other way, through openPlanLink to the URL opener or through confirmSignOut
 * to the view model. The view model is locked afresh for each use, so a panel that outlives it
 * leaves its contents alone.
 */
#include "phone/hollin/desktop/app/account/StoragePanels.h"

#include <QGridLayout>
#include <QVBoxLayout>

#include "phone/hollin/desktop/app/helpers/L10n.h"
#include "phone/hollin/desktop/app/helpers/ModalAlert.h"
#include "phone/hollin/desktop/app/logger/Logger.h"
#include "phone/hollin/desktop/app/models/events/BroadcastNames.h"

namespace {

// Plain text is forced because QLabel otherwise detects rich text by itself, and an organisation
// name containing markup would be rendered instead of shown as written.
QLabel *plainLabel(QWidget *parent, const char *name) {
  auto *label = new QLabel(parent);
  label->setObjectName(QString::fromLatin1(name));
  label->setTextFormat(Qt::PlainText);
  return label;
}

QPushButton *button(QWidget *parent, const char *name, const char *key) {
  auto *b = new QPushButton(l10n::localized(QString::fromLatin1(key)), parent);
  b->setObjectName(QString::fromLatin1(name));
  return b;
}

}  // namespace

// The sign-out button is listed before cancel. A result other than 1000 counts as no, so the
// comparison has to change together with the alert's return values.
bool askSignOut() {
  return runModalAlert(l10n::localized("account_logOut_confirmation_title"),
                       l10n::localized("account_logOut_confirmation_text"),
                       {{l10n::localized("account_logOut")}, {l10n::localized("dialog_cancel")}}) == 1000;
}

// The question comes first, so it is asked even when viewModel is null, and a yes then has no
// effect. An empty ask throws std::bad_function_call.
void confirmSignOut(const std::function<bool()> &ask, const std::shared_ptr<ApplicationViewModel> &viewModel) {
  if (ask() && viewModel) viewModel->signOutClicked();
}

CloudStorageController::CloudStorageController(QWidget *parent)
    : QWidget(parent),
      storageTitle_(plainLabel(this, "storageTitle")),
      storageIndicator_(new QProgressBar(this)),
      allowedStorage_(plainLabel(this, "allowedStorage")),
      usedStorage_(plainLabel(this, "usedStorage")),
      remainingStorage_(plainLabel(this, "remainingStorage")) {
  setObjectName(QStringLiteral("CloudStorageController"));
  auto *grid = new QGridLayout(this);
  QFont bold = storageTitle_->font();
  bold.setBold(true);
  storageTitle_->setFont(bold);
  grid->addWidget(storageTitle_, 0, 0, 1, 2);
  storageIndicator_->setObjectName(QStringLiteral("storageIndicator"));
  storageIndicator_->setTextVisible(false);
  // The range matches perMille, whose results run from 0 to 1000; change both together.
  storageIndicator_->setRange(0, 1000);
  grid->addWidget(storageIndicator_, 1, 0, 1, 2);
  int row = 2;
  for (auto [key, value] : {std::pair{"account_storage_allowed", allowedStorage_},
                            std::pair{"account_storage_used", usedStorage_},
                            std::pair{"account_storage_remaining", remainingStorage_}}) {
    grid->addWidget(new QLabel(l10n::localized(QString::fromLatin1(key)), this), row, 0);
    // The row advances with the second widget, so a caption and its figure share a row: 2, 3 and 4
    // for the three pairs.
    grid->addWidget(value, row++, 1, Qt::AlignRight);
  }
}

// The zero check must come before the comparison, or 0 of 0 would count as full. Usage above the
// total is held at 1000. The product is formed in double because used * 1000 could overflow 64
// bits; the result is truncated, so 1 of 3 gives 333.
int CloudStorageController::perMille(uint64_t used, uint64_t total) {
  if (total == 0) return 0;
  if (used >= total) return 1000;
  return static_cast<int>(static_cast<double>(used) * 1000.0 / static_cast<double>(total));
}

void CloudStorageController::update(const State::Account::Plan::Storage &storage) {
  const bool org = storage.type == State::Account::Plan::Storage::StorageType::org;
  storageTitle_->setText(l10n::localized(org ? QStringLiteral("account_storage_org_storage_title")
                                             : QStringLiteral("account_storage_personal_storage_title")));
  // An organisation's storage is shown as figures without the bar. The bar's value is still set
  // below, so it is current when a later update with another type shows it again.
  storageIndicator_->setHidden(org);
  allowedStorage_->setText(l10n::fileSize(storage.total));
  remainingStorage_->setText(l10n::fileSize(storage.available));
  usedStorage_->setText(l10n::fileSize(storage.used));
  storageIndicator_->setValue(perMille(storage.used, storage.total));
}

// seePlans_ stays null here; each concrete constructor has to create the button before
// seePlansButton() is of use.
StoragePanel::StoragePanel(UrlOpener links, QWidget *parent)
    : QWidget(parent),
      cloudStorageController_(new CloudStorageController(this)),
      seePlans_(nullptr),
      links_(std::move(links)) {
  // The callback holds a QPointer instead of this. It turns null when the panel is destroyed, so a
  // notification delivered afterwards does nothing.
  QPointer<StoragePanel> weak(this);
  accountToken_ = NotificationCenter::defaultCenter().addObserver(Broadcasts::accountChanged(), nullptr,
                                                                  [weak](const Notification &) {
                                                                    if (weak) weak->reload();
                                                                  });
}

void StoragePanel::setViewModel(const std::shared_ptr<ApplicationViewModel> &viewModel) {
  viewModel_ = viewModel;
  reload();
}

// Without a storage record the whole cloud widget is hidden, so figures from an earlier plan do
// not stay on screen.
void StoragePanel::reloadStorage() {
  std::shared_ptr<ApplicationViewModel> vm = viewModel_.lock();
  if (vm && vm->planDetails && vm->planDetails->storage) {
    cloudStorageController_->update(*vm->planDetails->storage);
    cloudStorageController_->show();
  } else {
    cloudStorageController_->hide();
  }
}

// False covers four cases alike: the view model is gone, it has no links, the chosen address is
// missing, or the opener did not open it. Callers log success only on true.
bool StoragePanel::openPlanLink(bool upgrade) const {
  std::shared_ptr<ApplicationViewModel> vm = viewModel_.lock();
  if (!vm || !vm->planLinks) return false;
  // A reference into the view model's links, which the local vm keeps alive until the return.
  const std::optional<std::string> &address = upgrade ? vm->planLinks->upgrade : vm->planLinks->plans;
  return address && links_.openServiceUrl(QString::fromStdString(*address));
}

void StoragePanel::seePlansPressed() {
  if (openPlanLink(false)) logInfo("VIEW", "seePlansPressed", "Successfully opened plan details web page");
}

OrgStorageController::OrgStorageController(UrlOpener links, QWidget *parent)
    : StoragePanel(std::move(links), parent),
      organizationName_(plainLabel(this, "organizationName")),
      planName_(plainLabel(this, "planName")),
      upgrade_(button(this, "upgradeButton", "account_plan_upgrade")) {
  setObjectName(QStringLiteral("OrgStorageController"));
  // Assigned in the body because seePlans_ belongs to the base class and cannot appear in this
  // initialiser list.
  seePlans_ = button(this, "seePlansButton", "account_plan_seePlans");
  auto *column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  QFont bold = organizationName_->font();
  bold.setBold(true);
  organizationName_->setFont(bold);
  column->addWidget(organizationName_);
  column->addWidget(planName_);
  auto *buttons = new QHBoxLayout();
  buttons->addWidget(seePlans_);
  buttons->addWidget(upgrade_);
  buttons->addStretch(1);
  column->addLayout(buttons);
  column->addWidget(cloudStorageController_);
  // The lambda adds this panel's own log line before the shared base method runs; the guest panel
  // connects to that method directly.
  connect(seePlans_, &QPushButton::clicked, this, [this] {
    logInfo("VIEW", "seePlansPressed", "OrgStorage: See plans pressed");
    seePlansPressed();
  });
  connect(upgrade_, &QPushButton::clicked, this, &OrgStorageController::upgradePressed);
}

// With no live view model the labels keep their last texts. Otherwise a missing organisation name
// empties its label.
void OrgStorageController::reload() {
  std::shared_ptr<ApplicationViewModel> vm = viewModel_.lock();
  if (!vm) return;
  organizationName_->setText(vm->orgDetails && vm->orgDetails->name ? QString::fromStdString(*vm->orgDetails->name)
                                                                    : QString());
  // The plan's name is the tail of a localisation key: "pro" looks up "account_plan_planName_pro".
  // Without plan details the key ends at the underscore.
  planName_->setText(l10n::localized(QStringLiteral("account_plan_planName_") +
                                     (vm->planDetails ? QString::fromStdString(vm->planDetails->name) : QString())));
  reloadStorage();
}

void OrgStorageController::upgradePressed() {
  logInfo("VIEW", "upgradePressed", "OrgStorage: Upgrade pressed");
  if (openPlanLink(true)) logInfo("VIEW", "upgradePressed", "Successfully opened plan upgrade web page");
}

// The sign-out question is passed in as a function, which lets the caller decide how it is asked;
// it must not be empty when the sign-up button is pressed.
GuestStorageController::GuestStorageController(UrlOpener links, std::function<bool()> confirmSignOut,
                                               QWidget *parent)
    : StoragePanel(std::move(links), parent),
      signUp_(button(this, "signUpButton", "account_plan_signUp")),
      confirmSignOut_(std::move(confirmSignOut)) {
  setObjectName(QStringLiteral("GuestStorageController"));
  seePlans_ = button(this, "seePlansButton", "account_plan_seePlans");
  auto *column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->addWidget(cloudStorageController_);
  auto *buttons = new QHBoxLayout();
  buttons->addWidget(seePlans_);
  buttons->addWidget(signUp_);
  buttons->addStretch(1);
  column->addLayout(buttons);
  connect(seePlans_, &QPushButton::clicked, this, &GuestStorageController::seePlansPressed);
  connect(signUp_, &QPushButton::clicked, this, &GuestStorageController::signUpPressed);
}

void GuestStorageController::reload() {
  if (viewModel_.expired()) return;
  reloadStorage();
}

// Signing up goes through the sign-out path. The view model is locked before the question is put,
// so it stays alive for as long as the alert is open.
void GuestStorageController::signUpPressed() {
  logInfo("VIEW", "signUpPressed", "GuestStorage: Sign up pressed");
  if (std::shared_ptr<ApplicationViewModel> vm = viewModel_.lock()) confirmSignOut(confirmSignOut_, vm);
}
