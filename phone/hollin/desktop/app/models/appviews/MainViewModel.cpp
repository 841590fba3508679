/*
 * Turns the root model's announcement of an application into a new application view model and
 * shares it with the provisioning view model.
 */
#include "phone/hollin/desktop/app/models/appviews/MainViewModel.h"

#include "phone/hollin/desktop/app/logger/Logger.h"

std::shared_ptr<MainViewModel> MainViewModel::create(std::shared_ptr<MainModel> model, ApplicationSeams seams) {
  std::shared_ptr<MainViewModel> self(new MainViewModel(std::move(model), std::move(seams)));
  // Registered here because the handler needs the owning shared pointer, which does not exist
  // while the constructor runs.
  self->model->propertyChanged.addHandler(self, &MainViewModel::modelChanged);
  return self;
}

MainViewModel::MainViewModel(std::shared_ptr<MainModel> m, ApplicationSeams seams)
    : model(std::move(m)),
      provisioningViewModel(ProvisioningViewModel::create(model->provisioningModel)),
      seams_(std::move(seams)) {}

void MainViewModel::modelChanged(MainModel::MainProperties property) {
  if (property != MainModel::MainProperties::Application) return;
  const std::shared_ptr<ApplicationModel> &app = model->applicationModel();
  if (!app) return;
  logInfo("VIEWMODEL", "modelChanged(property:)", "Creating application view model");
  applicationViewModel = ApplicationViewModel::create(app, seams_);
  app->propertyChanged.addHandler(applicationViewModel, &ApplicationViewModel::modelChanged);
  // ProvisioningViewModel clears the application on sign-out through this pointer, so it must be
  // replaced along with ours.
  provisioningViewModel->applicationViewModel = applicationViewModel;
}
