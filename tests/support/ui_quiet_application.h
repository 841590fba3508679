#pragma once
// An application view model over an empty account that reports nothing to
// the core: the user counts as at the machine, and status and sign-out go
// nowhere. Screens that read the signed-in user take it.

#include <memory>

#include "phone/hollin/desktop/app/models/appviews/ApplicationViewModel.h"
#include "phone/hollin/desktop/app/models/calls/CallModel.h"
#include "phone/hollin/desktop/app/models/root/ApplicationModel.h"

inline std::shared_ptr<ApplicationViewModel> ui_quiet_application_view_model() {
  ApplicationSeams seams;
  seams.idleSeconds = [] { return 0.0; };
  seams.sendStatus = [](uint32_t) {};
  seams.sendSignOut = [] {};
  return ApplicationViewModel::create(
      ApplicationModel::create(State::Account{}, State::Provisioning{}, std::make_shared<CallModel>([] { return true; })),
      seams);
}
