/*
 * Translates each change of the sign-in model into at most one broadcast, a refresh of the copied
 * fields, or the clearing of the application on sign-out. The handler copies what the windows read
 * before it tells them.
 */
#include "phone/hollin/desktop/app/models/appviews/ProvisioningViewModel.h"

#include <QUrl>

#include "phone/hollin/desktop/app/models/appviews/ApplicationViewModel.h"
#include "phone/hollin/desktop/app/models/events/BroadcastNames.h"

std::shared_ptr<ProvisioningViewModel> ProvisioningViewModel::create(std::shared_ptr<ProvisioningModel> model) {
  std::shared_ptr<ProvisioningViewModel> self(new ProvisioningViewModel(std::move(model)));
  self->model->propertyChanged.addHandler(self, &ProvisioningViewModel::modelChanged);
  return self;
}

// The part after the @ becomes the URL's host, so a username of the form name@host gives host.
// Without an @ the whole name is taken as the host. Strict parsing turns malformed input into an
// empty result.
std::string ProvisioningViewModel::subdomainOf(const std::optional<std::string> &username) {
  if (!username) return "";
  QUrl url(QString::fromStdString("mailto://" + *username), QUrl::StrictMode);
  if (!url.isValid()) return "";
  return url.host().toStdString();
}

void ProvisioningViewModel::modelChanged(ProvisioningModel::ProvisioningProperties property) {
  using P = ProvisioningModel::ProvisioningProperties;
  const ProvisioningModel &m = *model;
  switch (property) {
    case P::connectivity:
      // An unset value means connectivity is not known yet: isConnected keeps its last value and
      // nobody is told.
      if (!m.connected) return;
      isConnected = *m.connected;
      broadcastFrom(this, Broadcasts::connectivityChanged());
      return;
    case P::downloadFirmware:
      broadcastFrom(this, Broadcasts::startupDownloadingFirmware());
      return;
    case P::upgradeProgressChanged:
      upgradeProgressPercent = m.upgradeProgressPercent;
      broadcastFrom(this, Broadcasts::startupUpgradeProgress());
      return;
    case P::upgradeAvailableChanged:
      broadcastFrom(this, Broadcasts::upgradeStatusChanged());
      return;
    case P::signInSuccess:
      broadcastFrom(this, Broadcasts::signinSuccess());
      return;
    case P::pastaSplash:
      broadcastFrom(this, Broadcasts::pastaSplash(), ProvisioningPage{m.lastProvisioning});
      return;
    case P::pastaPage:
      broadcastFrom(this, Broadcasts::pastaPage(), ProvisioningPage{m.lastProvisioning});
      return;
    case P::update:
      // Values the model lacks become empty, so nothing from an earlier username or organisation
      // stays behind. No broadcast is sent from here.
      email = m.username.value_or("");
      emailAutofill = m.usernameAutofill.value_or("");
      subdomain = subdomainOf(m.username);
      organisation = m.organisation.value_or("");
      phoneNumberRequired = m.phoneNumberRequired;
      oldName = m.oldName.value_or(ProvisioningModel::Name{});
      oldPhoneNumber = m.oldPhoneNumber.value_or("");
      oldOrgName = m.oldOrgName.value_or("");
      return;
    case P::networkChanged:
      broadcastFrom(this, Broadcasts::pastaNetworkChanged(), ProvisioningNetwork{m.lastNetworkStatus});
      return;
    case P::signout:
      // Null until MainViewModel has seen an application, so a sign-out before that has nothing to
      // clear.
      if (applicationViewModel) applicationViewModel->clearupForSignout();
      return;
  }
}
