#include "phone/hollin/desktop/app/signin/ProvisioningModel.h"

#include "phone/hollin/desktop/app/logger/Logger.h"
#include "phone/hollin/desktop/app/signin/AppWindow.h"

void ProvisioningModel::consumeState(const std::shared_ptr<const State> &state) {
  statesTaken++;
  lastState = state;
  const bool now = isSignedInPage(state->provisioning.pasta.page);
  if (now == signedIn) return;
  signedIn = now;
  setCurrentAppWindow(now ? AppWindow::main : AppWindow::signin);
  if (!now) {
    logWarning("PASTA", "consumeState(_:)", "Moved away from DONE/WELCOME/CONFIRM. Cleaning up.");
    propertyChanged.raise(ProvisioningProperties::signout);
  }
}
