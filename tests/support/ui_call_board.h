#pragma once
// The switchboard over a call model that a test feeds with the core's call
// records, its commands kept instead of sent and every device warning
// answered "ignore"; its windows the call screens made with `screens`, and
// the shared entry point pointed at it for the test's length. A suite that
// watches the preferences window's opening passes its own hook.

#include <QCoreApplication>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "phone/hollin/desktop/app/models/callviews/CallHelper.h"
#include "phone/hollin/desktop/app/models/callviews/SwitchboardViewModel.h"
#include "phone/hollin/desktop/app/view/calling/CallScreens.h"
#include "tests/support/ui_kept_commands.h"

struct UiCallBoard {
  explicit UiCallBoard(std::function<void()> showPreferences = {}, CallScreenSeams screens = {}) {
    model = std::make_shared<CallModel>([] { return true; });
    SwitchboardSeams seams;
    seams.sender = sent;
    seams.windows = callScreens(std::move(screens));
    seams.showPreferences = std::move(showPreferences);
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
  // The core's next audio and video states.
  void audio(bool mute, bool systemMute = false, std::optional<uint32_t> error = 0) {
    State::Audio a;
    a.counter = ++counter;
    a.mute = mute;
    a.systemMute = systemMute;
    a.error = error;
    board->audioModel()->consumeState(a);
    QCoreApplication::processEvents();
  }
  void video(bool mute, uint32_t share = 0) {
    State::Video v;
    v.counter = ++counter;
    v.mute = mute;
    v.shareStatus = share;
    board->videoModel->consumeState(v);
    QCoreApplication::processEvents();
  }

  int64_t counter = 0;
  std::shared_ptr<KeptCommands> sent = std::make_shared<KeptCommands>();
  std::shared_ptr<CallModel> model;
  std::shared_ptr<SwitchboardViewModel> board;
};
