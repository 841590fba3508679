#pragma once
// Between the sign-in state and the windows: each kind of change of the
// provisioning model becomes one broadcast, with the page or network
// status as its value; plain copies of the details the sign-in
// pages show; on sign-out, the signed-in application is told to clear.
// Main queue only.

#include <memory>
#include <string>

#include "phone/hollin/desktop/app/signin/ProvisioningModel.h"

class ApplicationViewModel;

class ProvisioningViewModel : public std::enable_shared_from_this<ProvisioningViewModel> {
 public:
  // Registers itself with the model's change event.
  static std::shared_ptr<ProvisioningViewModel> create(std::shared_ptr<ProvisioningModel> model);

  std::shared_ptr<ProvisioningModel> model;
  std::shared_ptr<ApplicationViewModel> applicationViewModel;
  bool initialised = true;
  std::string email, emailAutofill, subdomain, organisation;
  bool phoneNumberRequired = false;
  ProvisioningModel::Name oldName;
  std::string oldPhoneNumber, oldOrgName;
  int64_t upgradeProgressPercent = 0;
  bool isConnected = false;

  void modelChanged(ProvisioningModel::ProvisioningProperties property);
  // The host of "mailto://<username>", empty when that is no URL with one.
  static std::string subdomainOf(const std::optional<std::string> &username);

 private:
  explicit ProvisioningViewModel(std::shared_ptr<ProvisioningModel> model) : model(std::move(model)) {}
};
