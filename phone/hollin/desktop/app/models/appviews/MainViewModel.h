#pragma once
// The root view model: owns the sign-in state's view model and, from the
// first sign-in of the process on, the signed-in application's view model.
// Main queue only.

#include <memory>

#include "phone/hollin/desktop/app/models/appviews/ApplicationViewModel.h"
#include "phone/hollin/desktop/app/models/appviews/ProvisioningViewModel.h"
#include "phone/hollin/desktop/app/models/root/MainModel.h"

class MainViewModel : public std::enable_shared_from_this<MainViewModel> {
 public:
  // Made over the root model and registered with its change event.
  static std::shared_ptr<MainViewModel> create(std::shared_ptr<MainModel> model, ApplicationSeams seams = {});

  std::shared_ptr<MainModel> model;
  std::shared_ptr<ApplicationViewModel> applicationViewModel;
  std::shared_ptr<ProvisioningViewModel> provisioningViewModel;
  bool initialised = false;

  void modelChanged(MainModel::MainProperties property);

 private:
  MainViewModel(std::shared_ptr<MainModel> model, ApplicationSeams seams);
  ApplicationSeams seams_;
};
