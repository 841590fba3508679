#pragma once
// The switchboard on the application's models as the application view
// model makes it, with every device warning answered "ignore": a test
// machine's core may miss a camera or a microphone, and the call is placed
// all the same. Its windows come from `windows` (silent when empty), the
// rest of its seams from `seams`.

#include <memory>

#include "phone/hollin/desktop/app/models/callviews/DeviceWarning.h"
#include "phone/hollin/desktop/app/models/callviews/SwitchboardViewModel.h"
#include "phone/hollin/desktop/app/models/root/ApplicationModel.h"

inline std::shared_ptr<SwitchboardViewModel> switchboardIgnoringWarnings(const std::shared_ptr<ApplicationModel> &app,
                                                                        CallWindowMakers windows = {},
                                                                        SwitchboardSeams seams = {}) {
  seams.windows = std::move(windows);
  seams.runWarning = [](const DeviceWarning &) { return int(DeviceWarning::ignore); };
  std::shared_ptr<SwitchboardViewModel> board = SwitchboardViewModel::create(app->callModel, seams);
  board->videoModel = app->videoModel;
  board->devicesModel = app->devicesModel;
  board->setAudioModel(app->audioModel);
  return board;
}
