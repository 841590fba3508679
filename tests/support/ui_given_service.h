#pragma once
// For tests of the user interface on the real core that is given its
// service directly and never shows the sign-in pages: the provisioning
// model counts as signed in from the core's first state on.

#include <memory>

#include "phone/hollin/desktop/app/signin/AppWindow.h"
#include "phone/hollin/desktop/app/signin/ProvisioningModel.h"

class GivenService : public ProvisioningModel {
 public:
  void consumeState(const std::shared_ptr<const State> &state) override {
    ProvisioningModel::consumeState(state);
    signedIn = true;
    setCurrentAppWindow(AppWindow::main);
  }
};
