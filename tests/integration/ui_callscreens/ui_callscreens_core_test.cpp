// The call screens in front of the real core signed in to the stand-in
// service, on a desktop session: every form of the one call entry point
// reaches the service as its dial (a refused dial opens no window); a
// dialled call that the service answers opens the call window at
// connecting or waiting, runs to in-call, and closing the window hangs it
// up at the service; a ringing call of the service floats its incoming
// window, whose answer, ignore and reject reach the service; the call
// pane's mute, keypad, hang-up and end bar work through the core.
#include <gtest/gtest.h>

#include "phone/hollin/desktop/app/ecapi/JsonConversion.h"
#include "phone/hollin/desktop/app/view/calling/CallMainContentController.h"
#include "phone/hollin/desktop/app/view/calling/CallViewController.h"
#include "phone/hollin/desktop/app/view/calling/IncomingCallWindow.h"
#include "phone/hollin/desktop/app/view/calling/KeypadController.h"
#include "phone/hollin/desktop/app/view/calling/PopoverWindow.h"
#include "tests/integration/ui_callscreens/call_screens_on_core.h"


// Unloading Qt's GL integration at exit takes the driver's bookkeeping
// with it, which the leak checker then reports as lost; address errors
// are still caught.
extern "C" const char *__lsan_default_options() { return "detect_leaks=0"; }

namespace {

struct DialForm {
  const char *name;
  std::function<void()> dial;
  const char *request;  // what the service records
};
void PrintTo(const DialForm &f, std::ostream *os) { *os << f.name; }

// A directory contact's number as the core renders it in its contact
// records; the core dials it as a contact, without looking it up.
UserNumber numberObject(const std::string &digits) {
  UserNumber n;
  n.number = n.displayNumber = digits;
  JsonValue json;
  std::string error;
  parseJson(R"({"evsip_type":2,"number":")" + digits + R"(","contact_type":1,"contact_id":0})", false, &json,
            &error);
  if (const JsonObject *o = json.object()) n.json = std::make_shared<const JsonObject>(*o);
  return n;
}

class DialFormsOnTheCore : public CallScreensOnTheCore, public ::testing::WithParamInterface<DialForm> {};

TEST_P(DialFormsOnTheCore, TheDialReachesTheService) {
  GetParam().dial();
  EXPECT_TRUE(recorded(GetParam().request, 90)) << log.text().substr(0, 8000);
}

INSTANTIATE_TEST_SUITE_P(
    forms, DialFormsOnTheCore,
    ::testing::Values(
        DialForm{"user", [] { CallHelper::shared().initiateCallToUser("-5-00000000000000ab00ff01", true); },
                 "790 DIAL_BY_UID"},
        DialForm{"meeting", [] { CallHelper::shared().initiateCall(uint32_t(4660), false); }, "JOIN_SCHEDULED_CONF"},
        DialForm{"dial_string", [] { CallHelper::shared().initiateCallToDialString("2002", true); }, "515 DIGIT"},
        DialForm{"number", [] { CallHelper::shared().initiateCall(numberObject("2003"), true); }, "DIAL_CONTACT"},
        DialForm{"voicemail", [] { CallHelper::shared().callVoicemail(); }, "DIAL_VVM_PILOT"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(CallScreensOnTheCore, ARefusedDialLeavesNoWindow) {
  CallHelper::shared().initiateCall(numberObject("666"), true);
  ASSERT_TRUE(recorded("dial_refused", 90)) << log.text().substr(0, 8000);
  // On a loaded machine the core can report the dial before its refusal,
  // and that state shows the window for a moment; it goes with the call.
  EXPECT_TRUE(turn([&] { return !controller().window()->isVisible(); }, 30)) << log.text().substr(0, 8000);
}

TEST_F(CallScreensOnTheCore, AnAnsweredDialShowsTheWindowAndClosingItHangsUp) {
  CallHelper::shared().initiateCallToDialString("2002", false);
  std::optional<uint32_t> shownAt;
  ASSERT_TRUE(turn([&] {
    if (!shownAt && controller().window()->isVisible() && controller().viewModel)
      shownAt = controller().viewModel->callInfo->state;
    return controller().viewModel && controller().viewModel->callInfo->state == 4;
  }, 90)) << log.text().substr(0, 8000);
  ASSERT_TRUE(shownAt);
  EXPECT_TRUE(*shownAt == 7 || *shownAt == 2 || *shownAt == 4) << *shownAt;
  EXPECT_EQ(log.text().find("Setting call window visible=true"), log.text().rfind("Setting call window visible=true"))
      << "shown once";
  ASSERT_TRUE(turn([&] { return controller().window()->windowTitle().contains("00:0"); }, 10));
  controller().window()->grab().save(
      QString::fromStdString((UiSession::screens("ui_callscreens_core") / "in_call.png").string()));
  const uint32_t id = controller().viewModel->callInfo->id;
  controller().window()->close();
  EXPECT_TRUE(recorded("778 ENDCALL")) << log.text().substr(0, 8000);
  EXPECT_NE(log.text().find("Hanging up main call (" + std::to_string(id) + ")"), std::string::npos);
}

// The pane's buttons through the real core: the microphone button asks the
// core and follows its state both ways, a keypad key goes to the core as a
// tone with no digit in the log, and the hang-up button ends the call at
// the service; the window then shows the end bar.
class PaneOnTheCore : public CallScreensOnTheCore {
 protected:
  // The service confirms the phone's mute as its own state.
  PaneOnTheCore() { scenarios.push_back("--answer-phone-state"); }
};

TEST_F(PaneOnTheCore, ThePaneMutesThroughTheCoreSendsTonesAndHangsUp) {
  CallHelper::shared().initiateCallToDialString("2002", false);
  ASSERT_TRUE(turn([&] { return controller().viewModel && controller().viewModel->callInfo->state == 4; }, 90))
      << log.text().substr(0, 8000);
  CallMainContentController &pane = *controller().content()->mainContentController();
  for (bool muted : {true, false}) {
    QTest::mouseClick(pane.muteButton, Qt::LeftButton);
    EXPECT_TRUE(turn([&] { return pane.muteButton->state() == muted; }, 30)) << "muted " << muted;
    EXPECT_TRUE(turn([&] { return board->audioModel()->muted == muted; }, 5));
  }
  pane.showKeypad();
  ASSERT_TRUE(turn([&] { return pane.keypadPopover->isVisible(); }, 10));
  QTest::mouseClick(pane.keypadViewController->key("7"), Qt::LeftButton);
  EXPECT_TRUE(turn([&] { return log.text().find("Dialing digit") != std::string::npos; }, 10));
  EXPECT_EQ(log.text().find("Dialing 7"), std::string::npos);
  pane.keypadPopover->close();
  controller().window()->grab().save(
      QString::fromStdString((UiSession::screens("ui_callscreens_core") / "pane_in_call.png").string()));
  QTest::mouseClick(pane.hangupButton, Qt::LeftButton);
  EXPECT_TRUE(recorded("778 ENDCALL")) << log.text().substr(0, 8000);
  ASSERT_TRUE(turn([&] { return pane.callEndBar->isVisible(); }, 30)) << "the end bar after the hang-up";
  controller().window()->grab().save(
      QString::fromStdString((UiSession::screens("ui_callscreens_core") / "pane_ended.png").string()));
  QTest::mouseClick(pane.callEndCloseButton, Qt::LeftButton);
  EXPECT_TRUE(turn([&] { return !controller().window()->isVisible(); }, 10));
}

struct RingingAction {
  const char *name;
  std::function<void(IncomingCallWindow &)> click;
  const char *request;
};
void PrintTo(const RingingAction &a, std::ostream *os) { *os << a.name; }

class RingingOnTheCore : public CallScreensOnTheCore, public ::testing::WithParamInterface<RingingAction> {
 protected:
  RingingOnTheCore() { scenarios = {"--answer-dials", "--calls-scenario", "incoming_call"}; }
};

TEST_P(RingingOnTheCore, TheIncomingWindowsButtonReachesTheService) {
  std::shared_ptr<CallViewModel> ringing;
  ASSERT_TRUE(turn([&] { return (ringing = callIn(3)) != nullptr; }, 60)) << log.text().substr(0, 8000);
  auto &window = static_cast<IncomingCallWindow &>(*ringing->incomingCallWindow);
  ASSERT_TRUE(turn([&] { return window.window()->isVisible(); }, 10));
  if (std::string(GetParam().name) == "answer")
    window.window()->grab().save(
        QString::fromStdString((UiSession::screens("ui_callscreens_core") / "incoming.png").string()));
  GetParam().click(window);
  EXPECT_TRUE(recorded(GetParam().request)) << log.text().substr(0, 8000);
}

INSTANTIATE_TEST_SUITE_P(
    buttons, RingingOnTheCore,
    ::testing::Values(
        RingingAction{"answer", [](IncomingCallWindow &w) { QTest::mouseClick(w.view()->answerButton, Qt::LeftButton); },
                      "512 ANSWER 769:u32=202"},
        RingingAction{"ignore", [](IncomingCallWindow &w) { QTest::mouseClick(w.view()->ignoreButton, Qt::LeftButton); },
                      "775"},
        RingingAction{"reject", [](IncomingCallWindow &w) { QTest::mouseClick(w.view()->rejectButton, Qt::LeftButton); },
                      "779"}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
