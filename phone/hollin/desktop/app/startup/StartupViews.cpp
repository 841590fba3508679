#include "phone/hollin/desktop/app/startup/StartupViews.h"

#include <QVBoxLayout>

#include "phone/hollin/desktop/app/helpers/L10n.h"
#include "phone/hollin/desktop/app/signin/ProvisioningModel.h"

StartupViewController::StartupViewController() {
  setObjectName("StartupViewController");
  auto *layout = new QVBoxLayout(this);
  auto *name = new QLabel("Quorvane");
  QFont big = name->font();
  big.setPointSizeF(big.pointSizeF() * 2);
  big.setBold(true);
  name->setFont(big);
  name->setAlignment(Qt::AlignCenter);
  status = new QLabel(l10n::localized("startup_loading"));
  status->setObjectName("status");
  status->setAlignment(Qt::AlignCenter);
  status->setWordWrap(true);
  layout->addStretch();
  layout->addWidget(name);
  layout->addWidget(status);
  layout->addStretch();
}

void StartupViewController::showCoreUnavailable() { status->setText(l10n::localized("startup_coreUnavailable")); }

LoginViewController::LoginViewController() {
  setObjectName("LoginViewController");
  auto *layout = new QVBoxLayout(this);
  auto *title = new QLabel(l10n::localized("signin_page_placeholder"));
  QFont big = title->font();
  big.setPointSizeF(big.pointSizeF() * 1.6);
  big.setBold(true);
  title->setFont(big);
  pageLabel = new QLabel;
  pageLabel->setObjectName("page");
  layout->addStretch();
  layout->addWidget(title, 0, Qt::AlignCenter);
  layout->addWidget(pageLabel, 0, Qt::AlignCenter);
  layout->addStretch();
}

void LoginViewController::startPastaFlow(uint32_t page) {
  page_ = page;
  pageLabel->setText(QString::fromStdString(PastaPage::description(page)));
}
