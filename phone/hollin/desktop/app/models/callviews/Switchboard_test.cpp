// The switchboard, its call view models and the call-start gate, with the
// core replaced by a sender that keeps the commands, the gate's clock by
// one the test moves, and the device alert by a scripted answer.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <atomic>

#include "phone/hollin/desktop/app/ecapi/JsonConversion.h"
#include "phone/hollin/desktop/app/ecapi/commands/CallCommands.h"
#include "phone/hollin/desktop/app/helpers/L10n.h"
#include "phone/hollin/desktop/app/models/callviews/CallHelper.h"
#include "phone/hollin/desktop/app/models/callviews/SwitchboardViewModel.h"
#include "tests/support/ui_call_window_recorders.h"
#include "tests/support/ui_core_app.h"
#include "tests/support/ui_log_capture.h"
#include "tests/support/ui_permissions.h"
#include "tests/support/ui_pump.h"
#include "tests/support/wait.h"

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Call = State::Calls::Call;

// Keeps each command as text: how it was sent, then its JSON. Both sendAsync and startCall are
// marked "async ", so a test cannot tell them apart, and the refusal handler is dropped. The list
// is locked because the gate's background check sends while the test reads.
class RecordingSender : public CallCommandSender {
 public:
  void send(const EcapiCommand &c) override { keep(c, "send "); }
  void sendAsync(const EcapiCommand &c) override { keep(c, "async "); }
  void startCall(const EcapiCommand &c, CallRefusalHandler) override { keep(c, "async "); }
  std::vector<std::string> sent() {
    std::lock_guard<std::mutex> l(mutex);
    return list;
  }
  void clear() {
    std::lock_guard<std::mutex> l(mutex);
    list.clear();
  }
  // While set, a blocking send waits (at most five seconds) until released.
  std::atomic<bool> holdBlocking{false};
  // True while a blocking send is being held, so a test can wait for that moment instead of
  // guessing at it.
  std::atomic<bool> blocked{false};

 private:
  // Adds the command to the list before it may wait, so sent() already shows a command whose send
  // is still held.
  void keep(const EcapiCommand &c, const std::string &how) {
    {
      // The inner block frees the lock before the wait below; otherwise sent() on the test's
      // thread would hang for as long as the send is held.
      std::lock_guard<std::mutex> l(mutex);
      list.push_back(how + dataToJson(c.toDict()).value_or("?"));
    }
    if (how == "send " && holdBlocking) {
      blocked = true;
      wait_until([&] { return !holdBlocking.load(); }, std::chrono::seconds(5), std::chrono::milliseconds(1));
      blocked = false;
    }
  }
  std::mutex mutex;
  std::vector<std::string> list;
};

// Time stands still at start until a test sets seconds. The wait ignores the deadline and comes
// back after about two milliseconds, so the gate soon looks at the time again and a minute's wait
// passes at once.
class MovedClock : public GateClock {
 public:
  TimePoint now() override { return start + std::chrono::seconds(seconds.load()); }
  void waitUntil(std::condition_variable &cv, std::unique_lock<std::mutex> &lock, TimePoint) override {
    // Counted before waiting: a value above zero tells the test that the gate has found no verdict
    // yet and has begun to wait.
    waits++;
    cv.wait_for(lock, std::chrono::milliseconds(2));
  }
  const TimePoint start = std::chrono::steady_clock::now();
  std::atomic<int> seconds{0};
  std::atomic<int> waits{0};
};

// Builds a call with the user as its one participant, whose id is 100 plus the call's: call 5 has
// participant 105. The tests give classification 2 or 3, mostly with a parent, to calls they
// expect to be handled as consultation calls.
Call call(uint32_t id, uint32_t state, uint32_t classification = 0, std::optional<uint32_t> parent = std::nullopt) {
  Call c;
  c.id = id;
  c.state = state;
  c.classification = classification;
  c.parentId = parent;
  c.title = "C" + std::to_string(id);
  Call::Participant self;
  self.id = 100 + id;
  self.isSelf = true;
  self.state = state;
  c.participants.push_back(self);
  return c;
}

// Runs the event loop until the condition holds or the limit passes, and tells which. Work that
// the gate hands back to the main queue gets done only while this runs. With a condition that
// stays false it simply lets the given time go by, for checks that nothing happens.
template <class Condition>
bool turn(Condition done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  return ui_pump(done, limit, std::chrono::milliseconds(1));
}

// Joins a real switchboard, call model, audio model and device model to the recorders and scripted
// parts. Tests push states in with calls() and audioError(), then read what was sent, shown or
// logged.
class Switchboard : public ::testing::Test {
 protected:
  void SetUp() override {
    uiTestCoreApplication();
    callModel = std::make_shared<CallModel>([] { return true; });
    SwitchboardViewModel::Seams seams;
    seams.sender = sender;
    seams.clock = clock;
    // Reads answer when the warning comes up, so a test can change it between starts.
    seams.runWarning = [this](const DeviceWarning &w) {
      warnings.push_back(w);
      return answer;
    };
    seams.showPreferences = [this] { preferencesShown++; };
    seams.permissions = permissions;
    seams.windows = callWindowRecorders();
    board = SwitchboardViewModel::create(callModel, seams);
    audio = std::make_shared<AudioModel>();
    devices = std::make_shared<DevicesModel>();
    auto cameras = std::make_shared<State::Devices::DeviceType>();
    // One camera by default, so that audio error 0 lets a call through without a warning.
    cameras->devices.push_back({"Camera", "m", "u"});
    devices->cameras = cameras;
    board->devicesModel = devices;
    board->setAudioModel(audio);
  }

  // Feeds a whole call state to the model as the core would. The list replaces the former one: a
  // call left out of it is gone.
  void calls(std::vector<Call> list, std::optional<uint32_t> active) {
    State::Calls c;
    c.counter = ++callCounter;
    c.list = std::move(list);
    c.activeCall = active;
    callModel->consumeState(c);
  }
  void audioError(std::optional<uint32_t> e) {
    State::Audio a;
    a.counter = ++audioCounter;
    a.error = e;
    audio->consumeState(a);
  }
  std::shared_ptr<CallWindowRecorder> window() {
    // The cast holds because SetUp has the windows made by callWindowRecorders().
    return std::static_pointer_cast<CallWindowRecorder>(board->callWindow);
  }
  bool sentHas(const std::string &what) {
    for (const auto &s : sender->sent())
      if (s.find(what) != std::string::npos) return true;
    return false;
  }

  UiLogCapture log;
  std::shared_ptr<RecordingSender> sender = std::make_shared<RecordingSender>();
  std::shared_ptr<MovedClock> clock = std::make_shared<MovedClock>();
  std::shared_ptr<ScriptedPermissions> permissions = std::make_shared<ScriptedPermissions>();
  std::shared_ptr<CallModel> callModel;
  std::shared_ptr<SwitchboardViewModel> board;
  std::shared_ptr<AudioModel> audio;
  std::shared_ptr<DevicesModel> devices;
  std::vector<DeviceWarning> warnings;
  // Cancel by default, so an alert that a test did not expect places no call.
  int answer = DeviceWarning::cancel;
  int preferencesShown = 0;
  int64_t callCounter = 0, audioCounter = 0;
};

// Follows one start through the gate: the audio is forced open, the check waits, verdict 0
// arrives, the audio is released and only then is the call dialled. The exact list of three
// commands also proves that the start for 2002 left nothing behind.
TEST_F(Switchboard, GateOpensTheAudioWaitsForTheVerdictThenDials) {
  board->canInitiateCall(CallCommand::toDialString("2001", true));
  ASSERT_TRUE(turn([&] { return clock->waits > 0; })) << "the check waits for the core's verdict";
  // A second start while the check runs is dropped without a word.
  board->canInitiateCall(CallCommand::toDialString("2002", true));
  audioError(0);
  ASSERT_TRUE(turn([&] { return sentHas("dial"); }));
  EXPECT_THAT(sender->sent(), ElementsAre("send {\"action\":\"ds_force_audio_open\",\"open\":true}",
                                          "send {\"action\":\"ds_force_audio_open\",\"open\":false}",
                                          HasSubstr("\"2001\"")));
  EXPECT_THAT(sender->sent().back(), ::testing::StartsWith("async {\"action\":\"dial\""));
  EXPECT_TRUE(warnings.empty());
  EXPECT_FALSE(board->waitingForAudioError());
}

// The verdict comes before the start here, so the check finds it on its first look and the clock
// is never asked to wait.
TEST_F(Switchboard, AnErrorAlreadyTakenEndsTheWaitAtOnce) {
  audioError(0);
  board->canInitiateCall(CallCommand::toDialString("2001", false));
  ASSERT_TRUE(turn([&] { return sentHas("dial"); }));
  EXPECT_EQ(clock->waits, 0);
}

TEST_F(Switchboard, DeviceWarningsAskTheUser) {
  // Only ignore goes on to dial. Cancel ends the start, and settings ends it too but opens the
  // preferences once. Errors 0 and 9 are not audio faults the alert knows, so those rows get their
  // warning from the missing camera.
  struct row {
    uint32_t error;
    bool camera;
    int answer;
    const char *kind;
    bool settingsShown, dialled;
    int preferences;
  } rows[] = {
      {3, true, DeviceWarning::settings, "brokenMicrophone", true, false, 1},
      {3, true, DeviceWarning::ignore, "brokenMicrophone", true, true, 0},
      {4, true, DeviceWarning::cancel, "brokenSpeaker", true, false, 0},
      {1, true, DeviceWarning::ignore, "noMicrophone", false, true, 0},
      {2, true, DeviceWarning::cancel, "noSpeaker", false, false, 0},
      {0, false, DeviceWarning::ignore, "noCamera", false, true, 0},
      {9, false, DeviceWarning::cancel, "noCamera", false, false, 0},
  };
  for (const row &r : rows) {
    // Names the row in a failure by kind and answer, such as "brokenMicrophone1002" for the
    // settings answer.
    SCOPED_TRACE(r.kind + std::to_string(r.answer));
    sender->clear();
    warnings.clear();
    preferencesShown = 0;
    answer = r.answer;
    devices->cameras = r.camera ? devices->cameras : std::make_shared<State::Devices::DeviceType>();
    if (!r.camera) devices->cameras = std::make_shared<State::Devices::DeviceType>();
    // Clears the error first, so that each row brings a change of value; the first two rows both
    // use 3.
    audioError(std::nullopt);
    audioError(r.error);
    board->canInitiateCall(CallCommand::toDialString("2001", false));
    // Waits for the gate to be idle as well as for the alert, since a start made while a check
    // runs is dropped and would spoil the next row.
    ASSERT_TRUE(turn([&] { return !warnings.empty() && !board->waitingForAudioError(); }));
    const DeviceWarning &w = warnings[0];
    // The kind is the middle part of both text keys: "noCamera" gives "av_error_noCamera_title"
    // and "av_error_noCamera_text".
    EXPECT_EQ(w.message, l10n::localized(QString("av_error_%1_title").arg(r.kind)));
    EXPECT_EQ(w.informative, l10n::localized(QString("av_error_%1_text").arg(r.kind)));
    EXPECT_EQ(w.buttons[0], l10n::localized("dialog_cancel"));
    EXPECT_EQ(w.buttons[1], l10n::localized("dialog_ignore"));
    EXPECT_EQ(w.buttons[2], l10n::localized("dialog_openAvSettings_button"));
    EXPECT_EQ(w.settingsShown, r.settingsShown);
    EXPECT_EQ(sentHas("\"dial\""), r.dialled);
    EXPECT_EQ(preferencesShown, r.preferences);
    // Puts the camera back, since a row with a camera uses whatever the row before it left.
    auto cameras = std::make_shared<State::Devices::DeviceType>();
    cameras->devices.push_back({"Camera", "m", "u"});
    devices->cameras = cameras;
  }
}

// Checks both sides of the limit: at 59 seconds the gate still waits, at 60 it gives up. Giving up
// must release the audio, dial nothing and leave the gate ready for the next start.
TEST_F(Switchboard, TheSixtySecondWaitEndsWithoutACallAndALaterStartWorks) {
  board->canInitiateCall(CallCommand::toDialString("2001", false));
  ASSERT_TRUE(turn([&] { return clock->waits > 0; }));
  clock->seconds = 59;
  // Thirty milliseconds cover several of the clock's short waits, so the check has looked at
  // second 59 more than once.
  turn([&] { return false; }, std::chrono::milliseconds(30));
  EXPECT_TRUE(board->waitingForAudioError()) << "still waiting before the minute is up";
  clock->seconds = 60;
  ASSERT_TRUE(turn([&] { return !board->waitingForAudioError(); }));
  // Exactly two commands, open and release: the timed-out call was not dialled.
  EXPECT_THAT(sender->sent(), ElementsAre(HasSubstr("\"open\":true"), HasSubstr("\"open\":false")));
  EXPECT_THAT(log.text(), HasSubstr("Audio error wait timed out..."));
  // Forgets the first start, so that finding 2003 below speaks for the second one alone.
  sender->clear();
  audioError(0);
  board->canInitiateCall(CallCommand::toDialString("2003", false));
  ASSERT_TRUE(turn([&] { return sentHas("2003"); }));
}

// Holds the release that follows a time-out and shows that the main queue can still take a new
// audio state. If the background check kept its lock while sending, the handler would stand still
// until the core answered.
TEST_F(Switchboard, TheAudioErrorHandlerNeverWaitsForTheCoreOnATimeOut) {
  board->canInitiateCall(CallCommand::toDialString("2001", false));
  ASSERT_TRUE(turn([&] { return clock->waits > 0; }));
  // Set only once the gate is waiting, when the request to open the audio has already gone
  // through. The release is therefore the send that gets held.
  sender->holdBlocking = true;
  clock->seconds = 61;
  ASSERT_TRUE(turn([&] { return sender->blocked.load() && sentHas("\"open\":false"); }));
  // The core has not answered the release yet; a new audio state on the
  // main queue is taken at once all the same.
  const auto before = std::chrono::steady_clock::now();
  audioError(2);
  const auto took = std::chrono::steady_clock::now() - before;
  EXPECT_TRUE(sender->blocked.load()) << "the handler ran while the release was unanswered";
  // The sender holds for up to five seconds, so a handler that had to wait for the release would
  // overrun these two.
  EXPECT_LT(took, std::chrono::seconds(2));
  sender->holdBlocking = false;
  // The release must be let go first: the gate stays busy until its blocking send returns.
  ASSERT_TRUE(turn([&] { return !board->waitingForAudioError(); }));
  // The error taken late does not bring the timed-out call back to life.
  EXPECT_FALSE(sentHas("\"dial\""));
}

// The same start meets two kinds of active call. An ongoing one stops it and comes to the front;
// an ended one is hung up to make room, and the start goes on.
TEST_F(Switchboard, AnOngoingCallRefusesANewOneAndAnEndedOneIsHungUp) {
  calls({call(5, 4)}, 5);
  // Drops what the window recorded when call 5 took it, leaving only the gate's own request to be
  // checked.
  window()->requests.clear();
  board->canInitiateCall(CallCommand::toDialString("2001", false));
  // Not even the audio was opened: the ongoing call is tested before the audio check starts.
  EXPECT_TRUE(sender->sent().empty());
  EXPECT_THAT(window()->requests, ElementsAre("bringToFront"));
  EXPECT_THAT(log.text(), HasSubstr("Not starting call, as there is currently an ongoing call."));

  // Call 5 is now ended but still active, and 6 is its consultation call, so there are two calls
  // to hang up.
  calls({call(5, 6), call(6, 4, 2, 5)}, 5);
  audioError(0);
  board->canInitiateCall(CallCommand::toDialString("2001", false));
  ASSERT_TRUE(turn([&] { return sentHas("2001"); }));
  std::vector<std::string> s = sender->sent();
  // Stops the test here if commands are missing, before the entries are read by index.
  ASSERT_GE(s.size(), 3u);
  EXPECT_EQ(s[0], "async {\"action\":\"hangup\",\"callid\":6}") << "the consultation call first";
  EXPECT_EQ(s[1], "async {\"action\":\"hangup\",\"callid\":5}");
  EXPECT_THAT(log.text(), HasSubstr("Active call exists, but was ENDED. Hanging up ENDED call."));
}

// The microphone's permission is asked for before the audio check, so a refusal leaves no command
// at all, not even the one that opens the audio. It must also leave the gate free: the next start,
// answered with yes, goes through.
TEST_F(Switchboard, MicrophonePermissionAsksAndARefusalPlacesNoCall) {
  permissions->audio = "none";
  audioError(0);
  permissions->callAnswer = false;
  board->canInitiateCall(CallCommand::toDialString("2001", false));
  // Gives the answer time to arrive before the test claims that nothing was sent.
  turn([&] { return false; }, std::chrono::milliseconds(30));
  EXPECT_TRUE(sender->sent().empty());
  EXPECT_FALSE(board->waitingForAudioError());
  EXPECT_THAT(log.text(), HasSubstr("User denied permission to use microphone"));
  permissions->callAnswer = true;
  board->canInitiateCall(CallCommand::toDialString("2001", false));
  ASSERT_TRUE(turn([&] { return sentHas("2001"); }));
}

// Takes one call through its life: ringing in its own incoming window, active in the call window,
// ended but still listed, and gone. The window is given up at the last step, not when the call
// ends.
TEST_F(Switchboard, ViewModelsFollowTheCallsAndTheWindowFollowsTheActiveCall) {
  calls({call(5, 3)}, std::nullopt);
  ASSERT_EQ(board->callViewModels.count(5), 1u);
  // This pointer keeps the view model alive after the switchboard drops it, so its last state can
  // still be read.
  std::shared_ptr<CallViewModel> vm = board->callViewModels[5];
  EXPECT_EQ(vm->currentWindow, CallViewModel::CallWindowType::incoming);
  auto incoming = std::static_pointer_cast<IncomingCallWindowRecorder>(vm->incomingCallWindow);
  EXPECT_EQ(incoming->viewModel.lock(), vm);
  EXPECT_THAT(incoming->requests, ElementsAre("viewNeedsReload")) << "a ringing call shows its window at once";

  calls({call(5, 4)}, 5);
  EXPECT_EQ(board->callWindowOwner(), 5u);
  EXPECT_EQ(vm->callWindow.lock(), board->callWindow);
  EXPECT_EQ(vm->currentWindow, CallViewModel::CallWindowType::call);
  // Cleared before each step, so that the lists below hold only what that step asked of the
  // window.
  window()->requests.clear();
  calls({call(5, 4)}, 5);
  EXPECT_THAT(window()->requests, ElementsAre("viewNeedsReload")) << "the same state only reloads";
  window()->requests.clear();
  calls({call(5, 6)}, std::nullopt);
  EXPECT_EQ(board->callWindowOwner(), 5u) << "an ended call keeps the window";
  EXPECT_THAT(log.text(), HasSubstr("Active call is nil, but current call in ENDED. Ignoring..."));
  // Leaving the list is what ends it: cleanUp tears the view model down and takes the window away
  // from it.
  calls({}, std::nullopt);
  EXPECT_FALSE(board->callWindowOwner());
  EXPECT_TRUE(board->callViewModels.empty());
  EXPECT_EQ(vm->currentWindow, CallViewModel::CallWindowType::none);
  EXPECT_EQ(window()->requests.back(), "hideWindow");
  EXPECT_THAT(log.text(), HasSubstr("Call window owner: 5 -> nil"));
}

// Follows a transfer from the first request to its completion. Call 5 is the main call and 6 its
// consultation call, which later turns ordinary and takes over the window from 5.
TEST_F(Switchboard, ConsultationCallsPairWithTheirMainCalls) {
  calls({call(5, 4)}, 5);
  std::shared_ptr<CallViewModel> main = board->callViewModels[5];
  main->consultationType = CallViewModel::ConsultationType::transfer;
  // Two commands are needed but only the first goes out now. The dial to 3003 waits in
  // awaitingConsultationCall until the core lists a consultation call whose parent is 5.
  main->initiateConsultationCall(CallCommand::toDialString("3003", false));
  // Off the main thread: the screen never waits for the core here.
  EXPECT_THAT(sender->sent(), ElementsAre("async {\"action\":\"start_transfer\",\"callid\":5}"));
  ASSERT_TRUE(board->awaitingConsultationCall);
  // Call 5 stands before 6, and 5 is known already, so the pairing finds its view model. Seeing 6
  // sends off the waiting dial.
  calls({call(5, 5), call(6, 2, 2, 5)}, 6);
  EXPECT_THAT(sender->sent().back(), ::testing::AllOf(HasSubstr("async"), HasSubstr("3003")));
  EXPECT_FALSE(board->awaitingConsultationCall);
  EXPECT_EQ(board->knownConsultationCalls[6], 5u);
  ASSERT_TRUE(main->consultationCallInfo);
  EXPECT_EQ(main->consultationCallInfo->id, 6u);
  // Call 6 is active, yet 5 keeps the window: the consultation is shown as part of its main call.
  EXPECT_EQ(board->callWindowOwner(), 5u);
  EXPECT_THAT(log.text(), HasSubstr("Active call is consultation call. Ignoring..."));
  EXPECT_EQ(board->callViewModels.count(6), 0u);

  // A ringing call answered while the consultation is active ends its main call.
  calls({call(5, 5), call(6, 4, 2, 5), call(7, 3)}, 6);
  sender->clear();
  board->hangupActiveCallAndAnswer(7);
  EXPECT_THAT(sender->sent(), ElementsAre("async {\"action\":\"hangup_and_answer\",\"answer\":7,\"hangup\":5}"));
  sender->clear();
  main->addConsultationToMainCall();
  // The command carries the consultation call's id, 6, not that of the main call.
  EXPECT_THAT(sender->sent(), ElementsAre("async {\"action\":\"complete_transfer\",\"callid\":6}"));

  // The completed transfer turns the consultation call ordinary: it takes the window.
  calls({call(6, 4)}, 6);
  // The window passes straight from 5 to 6 in one update, because 6 stops being a consultation
  // call while 5 still owns it.
  EXPECT_EQ(board->callWindowOwner(), 6u);
  EXPECT_EQ(board->callViewModels.count(5), 0u);
  EXPECT_TRUE(board->knownConsultationCalls.empty());

  sender->clear();
  // Two consultation calls that cannot be paired: 8 names parent 99, which is not there, and 9
  // names none. Each is hung up and logged with its own reason, while call 6 is left alone.
  calls({call(6, 4), call(8, 2, 3, 99), call(9, 2, 3)}, 6);
  EXPECT_THAT(sender->sent(), ElementsAre("async {\"action\":\"hangup\",\"callid\":8}",
                                          "async {\"action\":\"hangup\",\"callid\":9}"));
  EXPECT_THAT(log.text(), HasSubstr("Couldn't get view model of parent call! Hanging up consultation call 8"));
  EXPECT_THAT(log.text(), HasSubstr("Couldn't determine parent call! Hanging up consultation call 9"));
}

// Asks three times to answer 7: with no active call it is simply answered, with 7 itself active
// nothing is sent, and with 5 active one command does both. Hence two commands for three requests.
TEST_F(Switchboard, HangupAndAnswer) {
  board->hangupActiveCallAndAnswer(7);
  calls({call(5, 4), call(7, 3)}, 7);
  board->hangupActiveCallAndAnswer(7);
  calls({call(5, 4), call(7, 3)}, 5);
  board->hangupActiveCallAndAnswer(7);
  EXPECT_THAT(sender->sent(), ElementsAre("async {\"action\":\"answer\",\"callid\":7}",
                                          "async {\"action\":\"hangup_and_answer\",\"answer\":7,\"hangup\":5}"));
  EXPECT_THAT(log.text(), HasSubstr("Asked to hangup and answer, but call 7 is already the active call."));
}

// First the core permits nothing and no command may leave; then it permits kicking and muting, and
// the same view model lets them through. The presenter change is turned down for another reason:
// the call is no town hall conference.
TEST_F(Switchboard, CallOperationsAreCheckedAgainstWhatTheCorePermits) {
  Call c = call(5, 4);
  c.evsipPermittedActions = 0;
  Call::Participant other;
  other.id = 9;
  other.state = 4;
  other.confState = 2;
  // Already muted, so the toggle further down must send unmute_participant.
  other.audioMuted = true;
  other.role = 3;
  c.participants.push_back(other);
  calls({c}, 5);
  std::shared_ptr<CallViewModel> vm = board->callViewModels[5];
  vm->kickParticipant(9);
  vm->toggleMuteForParticipant(9);
  vm->togglePresenterForParticipant(9);
  EXPECT_TRUE(sender->sent().empty());
  // Each refusal logs its own reason, which shows that the operation was stopped by its own check
  // and not by another.
  EXPECT_THAT(log.text(), HasSubstr("User is not permitted to kick participants!"));
  EXPECT_THAT(log.text(), HasSubstr("User is not permitted to mute participants!"));
  EXPECT_THAT(log.text(), HasSubstr("Invalid state: current call is not a town hall conference!"));

  // The permissions are bits joined into one number. The new state updates the view model of call
  // 5 in place, so vm stays the right one to ask.
  c.evsipPermittedActions = CallPermittedActions::kickParticipants | CallPermittedActions::muteParticipants;
  calls({c}, 5);
  vm->kickParticipant(105);  // the user's own id
  // No participant has id 42, so this is logged and sends nothing.
  vm->kickParticipant(42);
  vm->toggleMuteForParticipant(9);
  // Only "5" and "#" are sent. A letter, two digits at once and an empty key are dropped without a
  // command.
  for (const char *key : {"5", "#", "a", "55", ""}) vm->dialKeyPressed(key);
  vm->hangupAllCalls();
  EXPECT_THAT(sender->sent(), ElementsAre("async {\"action\":\"kick_participant\",\"callid\":5,\"partid\":105}",
                                          "async {\"action\":\"unmute_participant\",\"callid\":5,\"partid\":9}",
                                          "send {\"action\":\"keypad\",\"digits\":\"5\"}",
                                          "send {\"action\":\"keypad\",\"digits\":\"#\"}",
                                          "async {\"action\":\"hangup\",\"callid\":5}"));
  EXPECT_THAT(log.text(), HasSubstr("Couldn't find participant 42 for kick action!"));
  // No consultation call was ever paired with call 5, so there is no id to complete and only the
  // log line appears.
  vm->addConsultationToMainCall();
  EXPECT_THAT(log.text(), HasSubstr("Error completing consultation, consultation id unknown"));
}

}  // namespace

// Every form of the one entry point: its log line, and the one command it
// hands to the gate (voicemail goes at once, even beside an ongoing call).
TEST_F(Switchboard, EachCallFormOfTheEntryPointReachesTheSenderOnce) {
  // The helper is one shared object that outlives the test, so its view model is set here and
  // taken back at the end. Otherwise it would keep this test's switchboard alive.
  CallHelper &helper = CallHelper::shared();
  helper.viewModel = board;
  // The two spellings of the number tell the paths apart: the display form belongs in the log
  // line, the JSON in the command.
  UserNumber number;
  number.number = "+441632960001";
  number.displayNumber = "01632 960001";
  auto json = std::make_shared<JsonBuilder>();
  json->set("number", "+441632960001");
  number.json = json;
  // The call to make, a part of its log line, and a part of the command's JSON. The cast to
  // uint32_t in the table picks the overload for conference ids, and in the member calls true
  // gives call_type 1 and false gives 0.
  struct Row {
    std::function<void()> call;
    const char *logged, *sent;
  };
  const Row rows[] = {
      {[&] { helper.initiateCall(number, true); }, "Calling 01632 960001 via number object",
       R"("number":{"number":"+441632960001"})"},
      {[&] { helper.initiateCallToUser("u-77", false); }, "Calling u-77 via UserUid", R"("user_uid":"u-77")"},
      {[&] { helper.initiateCall(uint32_t(4711), true); }, "Calling 4711 via Conference ID",
       R"("scheduled_conference":4711)"},
      {[&] { helper.initiateCallToDialString("2002", false); }, "Calling 2002 via dial string", R"("number":"2002")"},
      {[&] { helper.initiateCall("conv-9", 2, true); }, "Voice calling member 2 in conv-9",
       R"("action":"dial_member","convid":"conv-9","member_index":2,"call_type":1)"},
      {[&] { helper.initiateCall("conv-9", 2, false); }, "Video calling member 2 in conv-9", R"("call_type":0)"},
  };
  // Taken once for all rows: with the verdict there and a camera present, each start passes the
  // gate without a wait or an alert.
  audioError(0);
  for (const Row &row : rows) {
    sender->clear();
    row.call();
    // Also waits for the gate to be idle, or the next row's start could be dropped as a second
    // one.
    ASSERT_TRUE(turn([&] { return !board->waitingForAudioError() && sentHas("dial"); })) << row.logged;
    std::vector<std::string> s = sender->sent();
    // The dial is the last command, after those that open and release the audio.
    EXPECT_THAT(s.back(), HasSubstr(row.sent)) << row.logged;
    EXPECT_THAT(log.text(), HasSubstr(row.logged));
  }
  // With call 5 ongoing the gate would refuse a start, so the single command below shows that
  // voicemail goes round it, without the audio check.
  calls({call(5, 4)}, 5);
  sender->clear();
  helper.callVoicemail();
  EXPECT_THAT(sender->sent(), ElementsAre("async {\"action\":\"dial_vvm\"}"));
  EXPECT_THAT(log.text(), HasSubstr("Calling voicemail"));
  helper.viewModel = nullptr;
}
