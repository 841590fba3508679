// The root model fed by the state listener from the real core signed in to
// the stand-in service, and the switchboard built on the application's
// call model: an outgoing call passes the gate (the audio devices opened,
// the core's verdict taken, the devices released) and reaches the service
// as a dial; a second call while one is in progress is refused; a ringing
// call of the service gets its view model and incoming-call window, and
// hanging up the active call answers it; transfer and add-participant
// consultations pair with their main calls.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <memory>

#include "phone/hollin/desktop/app/ecapi/EcapiHttpHandler.h"
#include "phone/hollin/desktop/app/ecapi/commands/CallCommands.h"
#include "phone/hollin/desktop/app/models/callviews/SwitchboardViewModel.h"
#include "phone/hollin/desktop/app/models/events/BroadcastNames.h"
#include "phone/hollin/desktop/app/ecapi/commands/DeviceCommands.h"
#include "phone/hollin/desktop/app/ecapi/commands/InCallCommands.h"
#include "phone/hollin/desktop/app/helpers/L10n.h"
#include "tests/support/ui_call_window_recorders.h"
#include "tests/support/ui_core_app.h"
#include "tests/support/pulse_server.h"
#include "tests/support/python_oracle.h"
#include "tests/support/ui_core_fixture.h"
#include "tests/support/ui_log_capture.h"
#include "tests/support/ui_root_on_core.h"

namespace {

class ViewModelsOnTheCore : public UiCoreFixture {
 protected:
  std::vector<std::string> serviceArgs() const override { return scenarios; }
  void SetUp() override {
    uiTestCoreApplication();
    UiCoreFixture::SetUp();
    onCore.start();
  }
  void TearDown() override {
    onCore.stop(core);
    if (core > 0) wait_exit(core);
    UiCoreFixture::TearDown();
  }
  template <class Condition>
  bool turn(Condition done, std::chrono::seconds limit) {
    return UiRootOnCore::turn(done, limit);
  }
  // The switchboard as the application view model makes it, once the
  // application model exists and the core is connected; the device warning
  // answers as `answer` says.
  void makeSwitchboard() {
    ASSERT_TRUE(turn([&] { return onCore.connected(); }, std::chrono::seconds(60)))
        << "never signed in and connected: status " << root->provisioningModel->lastState->provisioning.status
        << " page " << root->provisioningModel->lastState->provisioning.pasta.page;
    std::shared_ptr<ApplicationModel> app = root->applicationModel();
    SwitchboardSeams seams;
    seams.runWarning = [this](const DeviceWarning &w) {
      warnings.push_back(w);
      return int(answer);
    };
    seams.showPreferences = [this] { preferencesShown++; };
    seams.windows = callWindowRecorders();
    board = SwitchboardViewModel::create(app->callModel, seams);
    board->videoModel = app->videoModel;
    board->devicesModel = app->devicesModel;
    board->setAudioModel(app->audioModel);
  }
  // The view model of the listed call of that state, when there is one.
  std::shared_ptr<CallViewModel> callIn(uint32_t state) {
    for (const auto &[id, vm] : board->callViewModels)
      if (vm->callInfo->state == state) return vm;
    return nullptr;
  }

  std::vector<std::string> scenarios;
  UiLogCapture log;
  UiRootOnCore onCore;
  std::shared_ptr<MainModel> &root = onCore.root;
  std::shared_ptr<SwitchboardViewModel> board;
  std::vector<DeviceWarning> warnings;
  DeviceWarning::Response answer = DeviceWarning::ignore;
  int preferencesShown = 0;
};

TEST_F(ViewModelsOnTheCore, ACallPassesTheGateAndReachesTheServiceAsADial) {
  int ready = 0;
  ObserverToken token = NotificationCenter::defaultCenter().addObserver(
      Broadcasts::appViewModelReady(), nullptr, [&](const Notification &) { ready++; });
  ASSERT_NO_FATAL_FAILURE(makeSwitchboard());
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
  ASSERT_NO_FATAL_FAILURE(makeSwitchboard());
  ASSERT_TRUE(turn([&] {
    std::shared_ptr<CallViewModel> active = board->activeCallViewModel();
    return active && active->callInfo->state == 4;
  }, std::chrono::seconds(60))) << log.text().substr(0, 8000);
  EXPECT_EQ(board->callWindowOwner(), board->activeCallViewModel()->callInfo->id);
  std::shared_ptr<CallWindowRecorder> window = std::static_pointer_cast<CallWindowRecorder>(board->callWindow);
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
  ASSERT_NO_FATAL_FAILURE(makeSwitchboard());
  std::shared_ptr<CallViewModel> ringing;
  ASSERT_TRUE(turn([&] { return (ringing = callIn(3)) != nullptr; }, std::chrono::seconds(60)))
      << log.text().substr(0, 8000);
  EXPECT_EQ(ringing->currentWindow, CallViewModel::CallWindowType::incoming);
  auto incoming = std::static_pointer_cast<IncomingCallWindowRecorder>(ringing->incomingCallWindow);
  ASSERT_TRUE(incoming);
  EXPECT_EQ(incoming->viewModel.lock(), ringing);
  EXPECT_FALSE(incoming->requests.empty());
}

class TwoCallsOnTheCore : public ViewModelsOnTheCore {
 protected:
  TwoCallsOnTheCore() { scenarios = {"--calls-scenario", "outgoing_call", "--calls-scenario", "incoming_call"}; }
};

TEST_F(TwoCallsOnTheCore, HangUpAndAnswerEndsTheActiveCallAndAnswersTheRingingOne) {
  ASSERT_NO_FATAL_FAILURE(makeSwitchboard());
  std::shared_ptr<CallViewModel> active, ringing;
  ASSERT_TRUE(turn([&] {
    active = board->activeCallViewModel();
    ringing = callIn(3);
    return active && active->callInfo->state == 4 && ringing;
  }, std::chrono::seconds(60))) << log.text().substr(0, 8000);
  const uint32_t h = active->callInfo->id, a = ringing->callInfo->id;
  board->hangupActiveCallAndAnswer(a);
  // The service's own ids of the two calls.
  EXPECT_TRUE(wait_records(service, "778 ENDCALL 769:u32=101", 1, 30)) << log.text().substr(0, 8000);
  EXPECT_TRUE(wait_records(service, "512 ANSWER 769:u32=202", 1, 30));
  EXPECT_NE(log.text().find("Hanging up call " + std::to_string(h) + " and answering call " + std::to_string(a)),
            std::string::npos);
}

// A consultation started from a call's view model: the core's preparing
// request reaches the service, whose consultation call (a child of the
// main call) pairs with the main call's view model and releases the
// waiting dial; completing it sends the request that joins the two.
struct ConsultationRow {
  const char *name;
  const char *mainScenario;
  CallViewModel::ConsultationType type;
  const char *prepared, *completed;  // the service's requests, by the main call's and the consultation's ids
};
void PrintTo(const ConsultationRow &r, std::ostream *os) { *os << r.name; }

class ConsultationOnTheCore : public ViewModelsOnTheCore, public ::testing::WithParamInterface<ConsultationRow> {
 protected:
  ConsultationOnTheCore() { scenarios = {"--answer-dials", "--calls-scenario", GetParam().mainScenario}; }
};

TEST_P(ConsultationOnTheCore, TheConsultationCallPairsWithItsMainCall) {
  const ConsultationRow &row = GetParam();
  ASSERT_NO_FATAL_FAILURE(makeSwitchboard());
  std::shared_ptr<CallViewModel> main;
  ASSERT_TRUE(turn([&] {
    main = board->activeCallViewModel();
    return main && main->callInfo->state == 4;
  }, std::chrono::seconds(60))) << log.text().substr(0, 8000);
  main->consultationType = row.type;
  main->initiateConsultationCall(CallCommand::toDialString("2002", true));
  EXPECT_TRUE(wait_records(service, row.prepared, 1, 30)) << log.text().substr(0, 8000);

  std::shared_ptr<const CallInfo> consultation;
  ASSERT_TRUE(turn([&] {
    consultation = main->consultationCallInfo;
    return consultation && consultation->state == 4;
  }, std::chrono::seconds(60))) << log.text().substr(0, 12000);
  EXPECT_EQ(consultation->type, CallInfo::CallType::consultation);
  EXPECT_EQ(consultation->parentId, main->callInfo->id);
  EXPECT_EQ(board->knownConsultationCalls, (std::map<uint32_t, uint32_t>{{consultation->id, main->callInfo->id}}));
  EXPECT_EQ(board->callViewModels.count(consultation->id), 0u) << "a consultation has no view model of its own";
  EXPECT_FALSE(board->awaitingConsultationCall);
  EXPECT_EQ(board->callWindowOwner(), main->callInfo->id) << "the main call keeps the window";
  EXPECT_EQ(records(service, "515 DIGIT").size(), 1u) << "the waiting dial went out once";

  main->addConsultationToMainCall();
  EXPECT_TRUE(wait_records(service, row.completed, 1, 30)) << log.text().substr(0, 8000);
}

INSTANTIATE_TEST_SUITE_P(
    kinds, ConsultationOnTheCore,
    ::testing::Values(ConsultationRow{"transfer", "transferable_call", CallViewModel::ConsultationType::transfer,
                                      "1280 STARTTRANS 769:u32=105", "1281 TRANSFER 769:u32=301"},
                      ConsultationRow{"add_participant", "conference_call", CallViewModel::ConsultationType::add,
                                      "1026 ADD_PARTICIPANT 769:u32=303", "1027 CONFERENCE 769:u32=301"}),
    [](const auto &info) { return std::string(info.param.name); });

// The core's own audio over a private PulseAudio server: the microphone
// the core chose goes away while the user is idle.
class MicrophoneGoneOnTheCore : public ViewModelsOnTheCore {
 protected:
  void SetUp() override {
    pulse = std::make_unique<pulse_server>(std::vector<std::string>{"spk0"}, std::vector<std::string>{"mic0", "mic1"});
    ASSERT_TRUE(pulse->ok()) << "pulseaudio did not start";
    for (const char *name : {"PULSE_SERVER", "PULSE_CLIENTCONFIG", "PULSE_RUNTIME_PATH", "PULSE_STATE_PATH"})
      extra_environment.push_back(std::string(name) + "=" + getenv(name));
    ViewModelsOnTheCore::SetUp();
  }
  // Lines of the core's log that hold the text.
  size_t coreLines(const std::string &text) {
    size_t n = 0;
    for (const std::string &line : split_lines(out()))
      if (line.find(text) != std::string::npos) n++;
    return n;
  }
  std::unique_ptr<pulse_server> pulse;
};

// Kept open on request, the core's devices are streams of the sound server;
// let go, they leave it at once, with nothing else asking the core to move.
TEST_F(MicrophoneGoneOnTheCore, DevicesKeptOpenOnRequestCloseWhenLetGo) {
  ASSERT_NO_FATAL_FAILURE(makeSwitchboard());
  ASSERT_TRUE(turn([&] { return coreLines("Set microphone mic0") > 0; }, std::chrono::seconds(60)));
  auto recording = [] {
    std::string streams;
    return pulse_server::pactl({"list", "short", "source-outputs"}, &streams) && !streams.empty();
  };
  ForceAudioCommand(true).send();
  ASSERT_TRUE(turn(recording, std::chrono::seconds(30))) << "the core never opened its microphone";
  ForceAudioCommand(false).send();
  EXPECT_TRUE(turn([&] { return !recording(); }, std::chrono::seconds(5)))
      << "the microphone stayed open after it was let go";
}

// The core gives way to the remaining microphone rather than keep one that
// is gone, so the gate finds no broken microphone: the only warning left
// is the missing camera, without the settings button (the broken-microphone
// alert itself is checked against the recording core).
TEST_F(MicrophoneGoneOnTheCore, TheCoreMovesToTheOtherMicrophoneAndTheGateWarnsOnlyOfTheCamera) {
  ASSERT_NO_FATAL_FAILURE(makeSwitchboard());
  std::shared_ptr<ApplicationModel> app = root->applicationModel();
  ASSERT_TRUE(turn([&] { return coreLines("Set microphone mic0") > 0; }, std::chrono::seconds(60)));
  // The core opens its devices once, taking the default microphone.
  ForceAudioCommand(true).send();
  ASSERT_TRUE(turn([&] { return app->audioModel->error == 0u; }, std::chrono::seconds(30)));
  ForceAudioCommand(false).send();
  std::string modules;
  ASSERT_TRUE(pulse_server::pactl({"list", "short", "modules"}, &modules));
  std::string mic0;
  for (const std::string &line : split_lines(modules))
    if (line.find("source_name=mic0") != std::string::npos) mic0 = line.substr(0, line.find('\t'));
  ASSERT_FALSE(mic0.empty()) << modules;
  ASSERT_TRUE(pulse_server::pactl({"unload-module", mic0}));
  ASSERT_TRUE(turn([&] { return coreLines("Set microphone mic1") > 0; }, std::chrono::seconds(30)))
      << "the core kept the microphone that went away";

  answer = DeviceWarning::cancel;
  board->canInitiateCall(CallCommand::toDialString("123", true));
  ASSERT_TRUE(turn([&] { return !board->waitingForAudioError(); }, std::chrono::seconds(90))) << log.text();
  EXPECT_EQ(app->audioModel->error, 0u);
  ASSERT_EQ(warnings.size(), 1u) << log.text().substr(0, 8000);
  EXPECT_EQ(warnings[0].message, l10n::localized("av_error_noCamera_title"));
  EXPECT_FALSE(warnings[0].settingsShown);
  EXPECT_EQ(preferencesShown, 0);
  turn([] { return false; }, std::chrono::seconds(2));
  EXPECT_TRUE(records(service, "515 DIGIT").empty()) << "a cancelled warning dials nothing";
}

}  // namespace
