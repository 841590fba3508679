/*
 * Builds the start-up screen and ties its progress bar to the widget's visibility: the show and
 * hide events switch the bar's range, and loading() reads that range back instead of keeping a
 * flag of its own. The status line starts with the loading text, which showCoreUnavailable()
 * replaces.
 */
#include "phone/hollin/desktop/app/startup/StartupViews.h"

#include <QShowEvent>
#include <QVBoxLayout>

#include "phone/hollin/desktop/app/helpers/L10n.h"

StartupViewController::StartupViewController() {
  setObjectName("StartupViewController");
  setAutoFillBackground(true);
  setBackgroundRole(QPalette::Base);
  auto *layout = new QVBoxLayout(this);
  layout->setSpacing(16);
  auto *name = new QLabel("Quorvane");
  name->setObjectName("name");
  QFont big = name->font();
  big.setPointSizeF(big.pointSizeF() * 2.4);
  big.setBold(true);
  name->setFont(big);
  name->setAlignment(Qt::AlignCenter);
  loadingIndicator = new QProgressBar;
  loadingIndicator->setObjectName("loadingIndicator");
  loadingIndicator->setTextVisible(false);
  loadingIndicator->setFixedSize(160, 6);
  loadingIndicator->setRange(0, 1);
  status = new QLabel(l10n::localized("startup_loading"));
  status->setObjectName("status");
  status->setAlignment(Qt::AlignCenter);
  status->setWordWrap(true);
  status->setStyleSheet("color: palette(placeholder-text);");
  // Stretches of 3 above and 4 below place the group a little above the middle.
  layout->addStretch(3);
  layout->addWidget(name);
  layout->addWidget(loadingIndicator, 0, Qt::AlignHCenter);
  layout->addWidget(status);
  layout->addStretch(4);
}

// The indicator runs only while the screen shows.
void StartupViewController::showEvent(QShowEvent *event) {
  QWidget::showEvent(event);
  // A range of 0 to 0 is Qt's busy mode, without a known end; it also makes loading() true.
  loadingIndicator->setRange(0, 0);
}

void StartupViewController::hideEvent(QHideEvent *event) {
  QWidget::hideEvent(event);
  loadingIndicator->setRange(0, 1);
}

void StartupViewController::showCoreUnavailable() { status->setText(l10n::localized("startup_coreUnavailable")); }
