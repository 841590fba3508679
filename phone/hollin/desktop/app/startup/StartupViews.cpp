#include "phone/hollin/desktop/app/startup/StartupViews.h"

#include <QVBoxLayout>

#include "phone/hollin/desktop/app/helpers/L10n.h"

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
