// The call window and the incoming-call window on a desktop session, driven
// by the switchboard over a call model fed the core's call records, with
// the commands kept instead of sent: the window opens at 7 (not at 1),
// titles follow the states, the call time comes from the clock (00:01
// after the first tick, 01:00:00 an hour on), hold and end show, typed
// digits become keypad tones, closing hangs up and lets the display sleep,
// and the window goes with its switchboard;
// a ringing call floats a window above the others, a tenth of the free
// height down, without taking the keyboard, and its buttons answer, ignore
// and reject; the shared preview survives one of two windows closing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QLineEdit>
#include <QScreen>
#include <mutex>

#include "phone/hollin/desktop/app/ecapi/JsonConversion.h"
#include "phone/hollin/desktop/app/helpers/L10n.h"
#include "phone/hollin/desktop/app/helpers/LayoutHelpers.h"
#include "phone/hollin/desktop/app/models/callviews/SwitchboardViewModel.h"
#include "phone/hollin/desktop/app/view/calling/CallMainContentController.h"
#include "phone/hollin/desktop/app/view/calling/CallScreenSeams.h"
#include "phone/hollin/desktop/app/view/calling/CallScreens.h"
#include "phone/hollin/desktop/app/view/calling/CallViewController.h"
#include "phone/hollin/desktop/app/view/calling/CallImages.h"
#include "phone/hollin/desktop/app/view/calling/CallWindowController.h"
#include "phone/hollin/desktop/app/view/calling/IncomingCallWindow.h"
#include "phone/hollin/desktop/app/view/calling/LocalPreview.h"
#include "phone/hollin/desktop/app/view/customviews/BoxButton.h"
#include "phone/hollin/desktop/app/view/customviews/ShapeViews.h"
#include "tests/support/test_process.h"
#include "tests/support/ui_call_board.h"
#include "tests/support/ui_log_capture.h"
#include "tests/support/ui_session_test.h"
#include "tests/support/widget_named.h"


// Unloading Qt's GL integration at exit takes the driver's bookkeeping
// with it, which the leak checker then reports as lost; address errors
// are still caught.
extern "C" const char *__lsan_default_options() { return "detect_leaks=0"; }

namespace {

using ::testing::HasSubstr;
using Call = State::Calls::Call;

Call record(uint32_t id, uint32_t state, bool video = true) {
  Call c;
  c.id = id;
  c.state = state;
  c.title = "Bea Example";
  c.evsipVideoAvailability = video ? 0 : 1;
  Call::Participant far;
  far.id = 1;
  far.state = state;
  far.name = "Bea Example";
  far.number = "2002";
  // As the core renders a participant the service gave no avatar.
  far.avatar = Avatar::create(0, 0, "", std::nullopt);
  c.participants.push_back(far);
  return c;
}

QString windowTitle(const char *key, const QString &time) {
  return l10n::localizedFormat(key, {QString("Bea Example"), time});
}

class CallWindows : public UiSessionTest {
 protected:
  void SetUp() override {
    UiSessionTest::SetUp();
    if (IsSkipped()) return;
    makeBoard();
  }
  void TearDown() override { dropBoard(); }
  void makeBoard() {
    CallScreenSeams screens;
    screens.clock = [clock = clock_] { return *clock; };
    screens.preview = &preview;
    screens.displayAwake.prevent = [kept = awake_](QObject *, const std::string &reason) {
      kept->push_back("prevent " + reason);
    };
    screens.displayAwake.allow = [kept = awake_](QObject *) { kept->push_back("allow"); };
    calls_ = std::make_unique<UiCallBoard>(nullptr, std::move(screens));
    sent = calls_->sent;
    board = calls_->board;
  }
  void dropBoard() {
    board.reset();
    calls_.reset();
  }
  void calls(std::vector<Call> list, std::optional<uint32_t> active) { calls_->calls(std::move(list), active); }
  CallWindowController &controller() { return static_cast<CallWindowController &>(*board->callWindow); }
  CallWindow &window() { return *controller().window(); }
  IncomingCallWindow &incoming(uint32_t id) {
    return static_cast<IncomingCallWindow &>(*board->callViewModels.at(id)->incomingCallWindow);
  }
  std::string xprop(unsigned long id, const char *property) {
    std::string out;
    test_run({"xprop", "-id", std::to_string(id), property}, &out);
    return out;
  }

  UiLogCapture log;
  // Shared with the screens the board makes.
  std::shared_ptr<int64_t> clock_ = std::make_shared<int64_t>(5000);
  int64_t &now = *clock_;
  std::shared_ptr<std::vector<std::string>> awake_ = std::make_shared<std::vector<std::string>>();
  std::vector<std::string> &awake = *awake_;
  std::vector<std::string> previews;
  LocalPreview preview{[this] { previews.push_back("start"); }, [this] { previews.push_back("stop"); }};
  std::unique_ptr<UiCallBoard> calls_;
  std::shared_ptr<KeptCommands> sent;
  std::shared_ptr<SwitchboardViewModel> board;
};

TEST_F(CallWindows, AnOutgoingCallOpensAtConnectingAndTheTitleFollowsItsStates) {
  calls({record(9, 1)}, 9);
  EXPECT_FALSE(window().isVisible()) << "dialling has no call window";
  calls({record(9, 7)}, 9);
  ASSERT_TRUE(pump([&] { return window().isVisible(); }));
  EXPECT_EQ(topLevelWindowNamed(callWindowObjectName), &window()) << "the shell finds it by its name";
  const QString outgoing = l10n::localizedFormat("call_title_outgoing", {QString("Bea Example")});
  EXPECT_EQ(window().windowTitle(), outgoing);
  CallMainContentController &pane = *controller().content()->mainContentController();
  EXPECT_TRUE(widgetNamed<QWidget>(pane, "callInformationBox")->isVisibleTo(&window()));
  EXPECT_EQ(widgetNamed<QLabel>(pane, "callName")->text(), "Bea Example");
  EXPECT_EQ(widgetNamed<QLabel>(pane, "callStatusText")->text(), l10n::localized("call_status_calling"));
  EXPECT_THAT(awake, ::testing::ElementsAre("prevent Quorvane video call"));
  calls({record(9, 2)}, 9);
  EXPECT_EQ(window().windowTitle(), outgoing);

  calls({record(9, 4)}, 9);
  EXPECT_TRUE(controller().content()->timerRunning());
  EXPECT_EQ(window().windowTitle(), outgoing) << "the in-call title waits for the first tick";
  now += 1000;
  ASSERT_TRUE(pump([&] { return window().windowTitle() == windowTitle("call_title_incall_video", "00:01"); }))
      << window().windowTitle().toStdString();
  // No picture from the far end yet: who the call is with, and its time.
  EXPECT_TRUE(widgetNamed<QWidget>(pane, "callInformationBox")->isVisibleTo(&window()));
  EXPECT_EQ(widgetNamed<QLabel>(pane, "callStatusText")->text(), "00:01");
  now += 3599 * 1000;
  ASSERT_TRUE(pump([&] { return window().windowTitle() == windowTitle("call_title_incall_video", "01:00:00"); }))
      << window().windowTitle().toStdString();
  QImage shot = window().grab().toImage();
  shot.save(QString::fromStdString((UiSession::screens("ui_callwindow") / "in_call.png").string()));

  // Held by the user, then resumed: one timer runs throughout.
  calls({record(9, 5)}, 9);
  EXPECT_THAT(log.text(), HasSubstr("Holding call"));
  EXPECT_TRUE(widgetNamed<QWidget>(*controller().content()->mainContentController(), "onHoldBox")->isVisibleTo(&window()));
  now += 1000;
  ASSERT_TRUE(pump([&] { return window().windowTitle() == windowTitle("call_title_onHold", "01:00:01"); }))
      << window().windowTitle().toStdString();
  calls({record(9, 4)}, 9);
  EXPECT_THAT(log.text(), HasSubstr("Resuming call"));
  now += 1000;
  ASSERT_TRUE(pump([&] { return window().windowTitle() == windowTitle("call_title_incall_video", "01:00:02"); }));

  // Digits typed into the window are keypad tones; other keys are not.
  sent->taken();
  QTest::keyClick(&window(), Qt::Key_5, Qt::NoModifier);
  QTest::keyClick(&window(), Qt::Key_A, Qt::NoModifier);
  QTest::keyClick(&window(), Qt::Key_NumberSign, Qt::NoModifier);
  std::vector<std::string> keys = sent->taken();
  ASSERT_EQ(keys.size(), 2u) << ::testing::PrintToString(keys);
  EXPECT_THAT(keys[0], HasSubstr("\"keypad\""));
  EXPECT_THAT(keys[0], HasSubstr("\"5\""));
  EXPECT_THAT(keys[1], HasSubstr("\"#\""));
  EXPECT_THAT(log.text(), ::testing::Not(HasSubstr("Dialing 5"))) << "digits can be PINs";

  // Ended, busy: the end reason in the title, the timer stopped.
  Call ended = record(9, 6);
  ended.endedReason = 6;
  calls({ended}, 9);
  EXPECT_EQ(window().windowTitle(),
            l10n::localizedFormat("call_title_callEnded_desktop", {l10n::callFailedReason(6u)}));
  EXPECT_FALSE(controller().content()->timerRunning());
  EXPECT_TRUE(window().isVisible()) << "the ended screen stays";
  shot = window().grab().toImage();
  shot.save(QString::fromStdString((UiSession::screens("ui_callwindow") / "ended.png").string()));

  // The user closes it: the call is hung up, the display may sleep.
  sent->taken();
  window().close();
  ASSERT_TRUE(pump([&] { return !window().isVisible(); }));
  EXPECT_THAT(sent->taken(), ::testing::Contains(HasSubstr("\"action\":\"hangup\",\"callid\":9")));
  EXPECT_EQ(awake.back(), "allow");
}

// A call that ended without a failure says so once; a failure gives its
// reason.
TEST_F(CallWindows, TheEndedTitleNamesAReasonOnlyWhenThereIsOne) {
  struct Case {
    std::optional<uint32_t> reason;
    bool meeting;
    const char *title;
  };
  uint32_t id = 20;
  for (const Case &c : {Case{std::nullopt, false, "Call ended"}, Case{1u, false, "Call ended"},
                        Case{6u, false, "Call ended: Busy"}, Case{std::nullopt, true, "Meeting ended"},
                        Case{8u, true, "Meeting ended: No answer"}}) {
    Call up = record(++id, 4);
    if (c.meeting) up.classification = 1;
    calls({up}, id);
    ASSERT_TRUE(pump([&] { return window().isVisible(); }));
    Call ended = up;
    ended.state = 6;
    ended.endedReason = c.reason;
    calls({ended}, id);
    EXPECT_EQ(window().windowTitle().toStdString(), c.title) << c.reason.value_or(0) << " meeting " << c.meeting;
    window().close();
    ASSERT_TRUE(pump([&] { return !window().isVisible(); }));
    calls({}, std::nullopt);
  }
}

TEST_F(CallWindows, TheSwitchboardsHideClosesWithoutHangingUp) {
  calls({record(4, 4)}, 4);
  ASSERT_TRUE(pump([&] { return window().isVisible(); }));
  sent->taken();
  calls({}, std::nullopt);
  ASSERT_TRUE(pump([&] { return !window().isVisible(); }));
  EXPECT_TRUE(sent->taken().empty());
  EXPECT_EQ(awake.back(), "allow");
  EXPECT_FALSE(controller().content()->timerRunning()) << "no tick for a closed window";
}

// The switchboard owns the one call window: when it goes, whether a call
// still shows or the last call has left, the window and the call it
// shows go with it, and the display may sleep: nothing ticks on for nobody.
TEST_F(CallWindows, TheWindowGoesWithItsSwitchboard) {
  struct Row {
    const char *name;
    std::vector<Call> last;
    std::optional<uint32_t> active;
  } rows[] = {
      {"a call on screen", {record(4, 4)}, 4},
      {"the call gone", {}, std::nullopt},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    if (!board) makeBoard();
    calls({record(4, 4)}, 4);
    ASSERT_TRUE(pump([&] { return window().isVisible(); }));
    calls(row.last, row.active);
    std::weak_ptr<CallWindowProtocol> owner = board->callWindow;
    QPointer<CallWindow> shown = controller().window();
    std::weak_ptr<CallViewModel> call = controller().viewModel;
    ASSERT_FALSE(call.expired());
    dropBoard();
    EXPECT_TRUE(owner.expired());
    EXPECT_TRUE(shown.isNull());
    EXPECT_TRUE(call.expired());
    EXPECT_EQ(awake.back(), "allow");
  }
}

TEST_F(CallWindows, ARingingCallFloatsOnTopWithoutTakingTheKeyboard) {
  QLineEdit typing;
  int returns = 0;
  QObject::connect(&typing, &QLineEdit::returnPressed, [&] { returns++; });
  ASSERT_TRUE(showExposed(typing));
  typing.activateWindow();
  ASSERT_TRUE(pump([&] { return QApplication::focusWidget() == &typing; }));
  std::string focusBefore;
  test_run({"xdotool", "getwindowfocus"}, &focusBefore);

  calls({record(12, 3, false)}, std::nullopt);
  IncomingCallWindow &ringing = incoming(12);
  QWidget *w = ringing.window();
  ASSERT_TRUE(pump([&] { return w->isVisible(); }));
  EXPECT_FALSE(window().isVisible()) << "a ringing call has no call window";
  // The manager applies its states once the window is mapped.
  std::string state;
  ASSERT_TRUE(pump([&] { return (state = xprop(w->winId(), "_NET_WM_STATE")).find("_NET_WM_STATE_ABOVE") != std::string::npos; }))
      << state;
  EXPECT_THAT(xprop(w->winId(), "_NET_WM_DESKTOP"), HasSubstr("4294967295"));
  const QRect free = QGuiApplication::primaryScreen()->availableGeometry();
  EXPECT_EQ(w->height(), IncomingCallWindow::voiceHeight);
  ASSERT_TRUE(pump([&] { return w->geometry().top() == free.top() + int((free.height() - 165) * 0.1); }))
      << w->geometry().top();
  EXPECT_EQ(w->geometry().left(), free.left() + (free.width() - IncomingCallWindow::width) / 2);
  std::string focusAfter;
  test_run({"xdotool", "getwindowfocus"}, &focusAfter);
  EXPECT_EQ(focusAfter, focusBefore) << "the typist keeps the keyboard";
  EXPECT_EQ(QApplication::focusWidget(), &typing);
  test_run({"xdotool", "key", "Return"});
  ASSERT_TRUE(pump([&] { return returns == 1; })) << "Return went to the typist";
  EXPECT_TRUE(sent->taken().empty()) << "Return answered nothing";
  EXPECT_TRUE(previews.empty()) << "a voice call has no preview";
  w->grab().save(QString::fromStdString((UiSession::screens("ui_callwindow") / "incoming_voice.png").string()));

  // Ignore, reject, answer.
  IncomingCallView &v = *ringing.view();
  QTest::mouseClick(v.ignoreButton, Qt::LeftButton);
  QTest::mouseClick(v.rejectButton, Qt::LeftButton);
  EXPECT_EQ(v.answerText->text(), l10n::localized("call_incoming_endCallAndAnswer_button")) << "no active call";
  calls({record(12, 3, false)}, 12);
  EXPECT_EQ(v.answerText->text(), l10n::localized("call_incoming_answer_button"));
  QTest::mouseClick(v.answerButton, Qt::LeftButton);
  // The call window takes the new call and starts it unmuted.
  EXPECT_THAT(sent->taken(), ::testing::ElementsAre(R"({"action":"ignore","callid":12})",
                                                    R"({"action":"reject","callid":12})",
                                                    R"({"action":"video_mute","off":true})",
                                                    R"({"action":"audio_mute","off":true})",
                                                    R"({"action":"answer","callid":12})"));
  EXPECT_FALSE(w->isVisible()) << "answering closes the window";
}

// What the ringing window shows of its call: the answer button's picture
// by voice or video, the redirect's picture and text by the reason, and the
// ignore disc grey once the call is ignored.
TEST_F(CallWindows, TheRingingWindowShowsTheCallsKindWhereItCameFromAndWhetherItIsIgnored) {
  struct Row {
    bool video;
    uint32_t redirectReason;
    bool ignored;
    const char *answerIcon, *redirectIcon;
    QString redirectText;
    QColor disc;
    bool named;  // the service names the caller (else neither title nor number)
  } rows[] = {
      {false, 0, false, "callWhite", "", "", Qt::white, false},
      {true, 2, false, "videoWhite", "forwarded", l10n::localizedFormat("call_incoming_forwardedFrom", {"Ann (1234)"}),
       Qt::white, true},
      {false, 3, true, "callWhite", "huntGroup", l10n::localizedFormat("call_incoming_toHuntGroup", {"Ann"}), Qt::gray,
       true},
  };
  uint32_t id = 30;
  for (const Row &row : rows) {
    Call c = record(++id, 3, row.video);
    c.redirectReason = row.redirectReason;
    c.targetName = "Ann";
    c.targetNumber = "1234";
    c.ignored = row.ignored;
    if (!row.named) {
      c.title.clear();
      c.participants[0].number.clear();
    }
    calls({c}, std::nullopt);
    IncomingCallView &v = *incoming(id).view();
    ASSERT_TRUE(pump([&] { return v.isVisible(); })) << id;
    EXPECT_EQ(v.name->text(), row.named ? QString("Bea Example") : l10n::localized("call_caller_unknown")) << id;
    EXPECT_EQ(shownImageName(v.answerIcon), row.answerIcon) << id;
    EXPECT_EQ(shownImageName(v.redirectIcon), row.redirectIcon) << id;
    EXPECT_EQ(v.redirectIcon->isVisible(), *row.redirectIcon != 0) << id;
    if (*row.redirectIcon) {
      EXPECT_EQ(v.redirectDetails->text(), row.redirectText) << id;
    }
    EXPECT_EQ(v.ignoreCircle->fillColor(), row.disc) << id;
    EXPECT_EQ(v.ignoreButton->enabled(), !row.ignored) << id;
    v.grab().save(QString::fromStdString(
        (UiSession::screens("ui_callwindow") / ("incoming_" + std::to_string(id) + ".png")).string()));
  }
  calls({}, std::nullopt);
}

TEST_F(CallWindows, VideoCallsShareOnePreviewAndEachWindowLetsGoOfItsOwn) {
  calls({record(21, 3), record(22, 3)}, std::nullopt);
  // Kept here: the switchboard drops a call's windows with its view model.
  std::shared_ptr<WindowProtocol> keptFirst = board->callViewModels.at(21)->incomingCallWindow;
  IncomingCallWindow &first = incoming(21), &second = incoming(22);
  ASSERT_TRUE(pump([&] { return first.window()->isVisible() && second.window()->isVisible(); }));
  EXPECT_EQ(first.window()->height(), IncomingCallWindow::videoHeight);
  EXPECT_TRUE(first.hasVideo && second.hasVideo);
  first.viewNeedsReload();
  EXPECT_THAT(previews, ::testing::ElementsAre("start")) << "started once for both";
  EXPECT_NEAR(first.view()->selfView->exposure(), -1.5, 1e-6);
  // The first call goes; the second window still shows the preview.
  calls({record(22, 3)}, std::nullopt);
  ASSERT_TRUE(pump([&] { return !first.window()->isVisible(); }));
  EXPECT_THAT(previews, ::testing::ElementsAre("start"));
  EXPECT_EQ(preview.holders(), 1);
  calls({}, std::nullopt);
  EXPECT_THAT(previews, ::testing::ElementsAre("start", "stop"));
}

}  // namespace
