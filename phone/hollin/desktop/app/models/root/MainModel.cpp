/*
 * Passes each state document to the sign-in model first and, only if that model then reports the
 * user as signed in, on to the application model.
 */
#include "phone/hollin/desktop/app/models/root/MainModel.h"

#include "phone/hollin/desktop/app/models/events/BroadcastNames.h"

void MainModel::setInitialised(bool value) {
  const bool changed = value != initialised_;
  initialised_ = value;
  if (changed) propertyChanged.raise(MainProperties::Initialised);
}

void MainModel::setApplicationModel(std::shared_ptr<ApplicationModel> model) {
  applicationModel_ = std::move(model);
  propertyChanged.raise(MainProperties::Application);
}

void MainModel::consumeState(std::shared_ptr<const State> state) {
  provisioningModel->consumeState(state);
  if (!provisioningModel->signedIn) return;
  if (!applicationModel_) {
    // Made and announced before it is fed, so listeners can attach in time for this first
    // document.
    setApplicationModel(ApplicationModel::create(state->account, state->provisioning, seams_.makeCallModel ? seams_.makeCallModel() : nullptr));
    broadcast(Broadcasts::appViewModelReady());
  }
  applicationModel_->consumeState(*state);
}
