// The root model fed by the state listener from the real core signed in to
// the stand-in service, and the switchboard built on the application's
// call model: an outgoing call passes the gate (the audio devices opened,
// the core's verdict taken, the devices released) and reaches the service
// as a dial; a second call while one is in progress is refused; a ringing
// call of the service gets its view model and incoming-call window.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <memory>

#include "phone/hollin/desktop/app/ecapi/EcapiHttpHandler.h"
#include "phone/hollin/desktop/app/ecapi/commands/CallCommands.h"
#include "phone/hollin/desktop/app/models/callviews/SwitchboardViewModel.h"
#include "phone/hollin/desktop/app/models/events/BroadcastNames.h"
#include "phone/hollin/desktop/app/models/root/MainModel.h"
#include "phone/hollin/desktop/app/signin/AppWindow.h"
#include "phone/hollin/desktop/app/states/StateListener.h"
#include "tests/support/ui_core_app.h"
#include "tests/support/ui_core_fixture.h"
#include "tests/support/ui_given_service.h"
#include "tests/support/ui_log_capture.h"
#include "tests/support/wait.h"

namespace {

class ViewModelsOnTheCore : public UiCoreFixture {
 protected:
  std::vector<std::string> serviceArgs() const override { return scenarios; }
  void SetUp() override {
    uiTestCoreApplication();
    UiCoreFixture::SetUp();
    root->provisioningModel = std::make_shared<GivenService>();
    listener = std::make_unique<StateListener>(root, EcapiHttpHandler::shared());
    thread = std::thread([this] { listener->listen(); });
  }
  void TearDown() override {
    if (listener) {
      if (core > 0) kill(core, SIGTERM);
      listener->stop();
      thread.join();
      if (core > 0) wait_exit(core);
    }
    QCoreApplication::processEvents();
  }
  template <class Condition>
  bool turn(Condition done, std::chrono::seconds limit) {
    return wait_until(
        [&] {
          QCoreApplication::processEvents();
          return done();
        },
        limit, std::chrono::milliseconds(5));
  }
  // The switchboard as the application view model makes it, once the
  // application model exists; the device warning answers "ignore".
  void makeSwitchboard() {
    ASSERT_TRUE(turn([&] { return root->applicationModel() != nullptr; }, std::chrono::seconds(60)))
        << "never signed in: status " << root->provisioningModel->lastState->provisioning.status << " page "
        << root->provisioningModel->lastState->provisioning.pasta.page;
    std::shared_ptr<ApplicationModel> app = root->applicationModel();
    SwitchboardSeams seams;
    seams.runWarning = [this](const DeviceWarning &w) {
      warnings.push_back(w);
      return int(DeviceWarning::ignore);
    };
    board = SwitchboardViewModel::create(app->callModel, seams);
    board->videoModel = app->videoModel;
    board->devicesModel = app->devicesModel;
    board->setAudioModel(app->audioModel);
  }

  std::vector<std::string> scenarios;
  UiLogCapture log;
  std::shared_ptr<MainModel> root = std::make_shared<MainModel>();
  std::unique_ptr<StateListener> listener;
  std::thread thread;
  std::shared_ptr<SwitchboardViewModel> board;
  std::vector<DeviceWarning> warnings;
};

TEST_F(ViewModelsOnTheCore, ACallPassesTheGateAndReachesTheServiceAsADial) {
  int ready = 0;
  ObserverToken token = NotificationCenter::defaultCenter().addObserver(
      Broadcasts::appViewModelReady(), nullptr, [&](const Notification &) { ready++; });
  makeSwitchboard();
  EXPECT_EQ(ready, 1);
  std::shared_ptr<ApplicationModel> app = root->applicationModel();
  ASSERT_TRUE(turn([&] { return app->counter >= 0 && app->audioModel->initialised; }, std::chrono::seconds(30)));

  board->canInitiateCall(CallCommand::toDialString("123", true));
  ASSERT_TRUE(turn([&] { return !board->waitingForAudioError(); }, std::chrono::seconds(90))) << log.text();
  EXPECT_TRUE(wait_records(service, "515 DIGIT 791:u32=1 1536:u32=49", 1, 30)) << log.text();
  std::string text = log.text();
  const size_t open = text.find("ds_force_audio_open");
  ASSERT_NE(open, std::string::npos) << text;
  EXPECT_EQ(text.find("Audio error wait timed out..."), std::string::npos);
  // This machine's core may miss a device; a warning is then answered
  // "ignore", which places the call all the same.
  std::cout << "device warnings: " << warnings.size() << "\n";

  EXPECT_EQ(root->applicationModel(), app) << "made once";
}

class CallInProgressOnTheCore : public ViewModelsOnTheCore {
 protected:
  CallInProgressOnTheCore() { scenarios = {"--calls-scenario", "outgoing_call"}; }
};

TEST_F(CallInProgressOnTheCore, ASecondCallIsRefusedAndTheCallWindowComesToTheFront) {
  makeSwitchboard();
  ASSERT_TRUE(turn([&] {
    std::shared_ptr<CallViewModel> active = board->activeCallViewModel();
    return active && active->callInfo->state == 4;
  }, std::chrono::seconds(60))) << log.text().substr(0, 8000);
  EXPECT_EQ(board->callWindowOwner(), board->activeCallViewModel()->callInfo->id);
  std::shared_ptr<CallWindowController> window = std::static_pointer_cast<CallWindowController>(board->callWindow);
  window->requests.clear();
  board->canInitiateCall(CallCommand::toDialString("456", true));
  EXPECT_FALSE(board->waitingForAudioError());
  EXPECT_EQ(window->requests, std::vector<std::string>{"bringToFront"});
  EXPECT_NE(log.text().find("Not starting call, as there is currently an ongoing call."), std::string::npos);
  turn([] { return false; }, std::chrono::seconds(2));
  EXPECT_TRUE(records(service, "515 DIGIT").empty()) << "nothing dialled";
}

class IncomingOnTheCore : public ViewModelsOnTheCore {
 protected:
  IncomingOnTheCore() { scenarios = {"--calls-scenario", "incoming_call"}; }
};

TEST_F(IncomingOnTheCore, ARingingCallHasItsViewModelAndIncomingWindow) {
  makeSwitchboard();
  std::shared_ptr<CallViewModel> ringing;
  ASSERT_TRUE(turn([&] {
    for (const auto &[id, vm] : board->callViewModels)
      if (vm->callInfo->state == 3) ringing = vm;
    return ringing != nullptr;
  }, std::chrono::seconds(60))) << log.text().substr(0, 8000);
  EXPECT_EQ(ringing->currentWindow, CallViewModel::CallWindowType::incoming);
  auto incoming = std::static_pointer_cast<IncomingCallWindow>(ringing->incomingCallWindow);
  ASSERT_TRUE(incoming);
  EXPECT_EQ(incoming->viewModel.lock(), ringing);
  EXPECT_FALSE(incoming->requests.empty());
}

}  // namespace
