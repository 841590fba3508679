/*
 * Lays out the warning text with its two buttons and turns each click into an asynchronous command
 * to the core. Neither handler hides the widget or changes the page itself.
 */
#include "phone/hollin/desktop/app/startup/SplashGuestWarningViewController.h"

#include <QVBoxLayout>

#include "phone/hollin/desktop/app/dispatch/DispatchQueue.h"
#include "phone/hollin/desktop/app/ecapi/commands/PastaCommands.h"
#include "phone/hollin/desktop/app/helpers/L10n.h"
#include "phone/hollin/desktop/app/logger/Logger.h"
#include "phone/hollin/desktop/app/signin/ProvisioningModel.h"
#include "phone/hollin/desktop/app/startup/LoginDetailPages.h"

SplashGuestWarningViewController::SplashGuestWarningViewController(const QString &subdomain) {
  setObjectName("SplashGuestWarningViewController");
  // A child widget paints no background by default, so the page underneath would show through the
  // warning.
  setAutoFillBackground(true);
  auto *layout = new QVBoxLayout(this);
  layout->setContentsMargins(48, 40, 48, 24);
  warningText = new QLabel(l10n::localizedFormat("login_restrictedWarning_text", {subdomain}));
  warningText->setObjectName("warningText");
  warningText->setWordWrap(true);
  layout->addWidget(warningText);
  // Fills in both button pointers, so it has to run before the connects below use them.
  addNextAndCancel(layout, &continueButton, &cancelButton, "login_continue");
  layout->addStretch();
  connect(continueButton, &QPushButton::clicked, this, [this] { continueClicked(); });
  connect(cancelButton, &QPushButton::clicked, this, [this] { cancelClicked(); });
}

void SplashGuestWarningViewController::continueClicked() {
  logInfo("SPLASH", "continueClicked", "Guest warning: User clicked continue.");
  // Names the warning as the page being left, whatever page lies beneath it.
  PastaNextPageCommand(PastaPage::guestWarning).sendAsync(DispatchQos::userInitiated);
}

void SplashGuestWarningViewController::cancelClicked() {
  logInfo("SPLASH", "cancelClicked", "Guest warning: User clicked cancel.");
  PastaSignOutCommand().sendAsync(DispatchQos::userInitiated);
}
