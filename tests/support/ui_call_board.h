#pragma once
// The switchboard over a call model that a test feeds with the core's call
// records, its commands kept instead of sent and every device warning
// answered "ignore"; the call screens' makers installed, and the shared
// entry point pointed at it for the test's length.

#include <QCoreApplication>
#include <memory>
#include <optional>
#include <vector>

#include "phone/hollin/desktop/app/models/callviews/CallHelper.h"
#include "phone/hollin/desktop/app/models/callviews/SwitchboardViewModel.h"
#include "phone/hollin/desktop/app/view/calling/CallScreens.h"
#include "tests/support/ui_kept_commands.h"

struct UiCallBoard {
  UiCallBoard() {
    installCallScreens();
    model = std::make_shared<CallModel>([] { return true; });
    SwitchboardSeams seams;
    seams.sender = sent;
    seams.runWarning = [](const DeviceWarning &) { return int(DeviceWarning::ignore); };
    board = SwitchboardViewModel::create(model, seams);
    board->setAudioModel(std::make_shared<AudioModel>());
    board->videoModel = std::make_shared<VideoModel>();
    board->devicesModel = std::make_shared<DevicesModel>();
    CallHelper::shared().viewModel = board;
  }
  ~UiCallBoard() {
    CallHelper::shared().viewModel.reset();
    board.reset();
    CallWindowMakers::installed() = CallWindowMakers();
  }
  // The core's next call list.
  void calls(std::vector<State::Calls::Call> list, std::optional<uint32_t> active) {
    State::Calls c;
    c.counter = ++counter;
    c.list = std::move(list);
    c.activeCall = active;
    model->consumeState(c);
    QCoreApplication::processEvents();
  }

  int64_t counter = 0;
  std::shared_ptr<KeptCommands> sent = std::make_shared<KeptCommands>();
  std::shared_ptr<CallModel> model;
  std::shared_ptr<SwitchboardViewModel> board;
};
