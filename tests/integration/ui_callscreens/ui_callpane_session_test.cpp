// The call window's main pane on a desktop session, driven by the
// switchboard over models fed the core's records, with the commands kept
// instead of sent: the mute buttons ask and then follow the core; the
// layout menu; screen shares move the pictures and a click swaps them;
// the bars slide away 2 s after the pointer rests unless it is on a bar
// or the keypad is open; the meter; the end bar; the audio and camera
// warnings; leaving a meeting; the keypad.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QMenu>
#include <QParallelAnimationGroup>
#include <QSignalSpy>

#include "phone/hollin/desktop/app/helpers/L10n.h"
#include "phone/hollin/desktop/app/models/callviews/CallHelper.h"
#include "phone/hollin/desktop/app/models/callviews/SwitchboardViewModel.h"
#include "phone/hollin/desktop/app/models/events/BroadcastNames.h"
#include "phone/hollin/desktop/app/view/calling/AudioWarningController.h"
#include "phone/hollin/desktop/app/view/calling/CallImages.h"
#include "phone/hollin/desktop/app/view/calling/CallMainContentController.h"
#include "phone/hollin/desktop/app/view/calling/CallScreens.h"
#include "phone/hollin/desktop/app/view/calling/CallViewController.h"
#include "phone/hollin/desktop/app/view/calling/CallWindowController.h"
#include "phone/hollin/desktop/app/view/calling/KeypadController.h"
#include "phone/hollin/desktop/app/view/calling/LocalPreview.h"
#include "phone/hollin/desktop/app/view/calling/LeaveMeetingPopoverController.h"
#include "phone/hollin/desktop/app/view/calling/MainVideoLayer.h"
#include "phone/hollin/desktop/app/view/calling/PopoverWindow.h"
#include "phone/hollin/desktop/app/view/customviews/ShapeViews.h"
#include "tests/support/test_process.h"
#include "tests/support/ui_call_board.h"
#include "tests/support/ui_log_capture.h"
#include "tests/support/ui_session_test.h"
#include "tests/support/widget_named.h"

// Unloading Qt's GL integration at exit takes the driver's bookkeeping
// with it, which the leak checker then reports as lost.
extern "C" const char *__lsan_default_options() { return "detect_leaks=0"; }

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using Call = State::Calls::Call;

// Feeds a call window made-up call, audio, video and device states, then checks what it shows and
// which commands it asks for. The fixture's calls(), audio() and video() hand the states to a
// UiCallBoard, whose switchboard drives the window, and the commands end up in a list that
// sent->taken() reads and empties. A test that needs a call already up begins with connected(),
// which also throws away the commands of the call's start, so that a later taken() holds only what
// the test caused. Slides, timers and work from other threads are awaited with pump.
Call record(uint32_t id, uint32_t state, bool video = true, bool conference = false) {
  Call c;
  c.id = id;
  // The tests use 2 while the far end rings, 3 for a ringing call, 4 once the call is up, 5 on
  // hold and 6 when it has ended.
  c.state = state;
  c.title = "Bea Example";
  // Inverted against the argument: a call with video carries 0, one without carries 1.
  c.evsipVideoAvailability = video ? 0 : 1;
  c.classification = conference ? 1 : 0;
  Call::Participant far;
  far.id = 1;
  far.state = state;
  far.name = "Bea Example";
  // The end bar test looks for this number in the command that calls again.
  far.number = "2002";
  // As the core renders a participant the service gave no avatar.
  far.avatar = Avatar::create(0, 0, "", std::nullopt);
  c.participants.push_back(far);
  return c;
}

// Holds the board, the kept commands and the counters that the screens' callbacks write to. Those
// callbacks capture the fixture, so the board has to be gone before the fixture is.
class CallPane : public UiSessionTest {
 protected:
  void SetUp() override {
    UiSessionTest::SetUp();
    // After a skip nothing below is built; TearDown then resets null pointers, which does nothing.
    if (IsSkipped()) return;
    CallScreenSeams screens;
    screens.audioLevels = [this](int32_t levels[3]) {
      levels[0] = 0;
      levels[1] = micLevel.load();
      levels[2] = 0;
      // Counted after the level is loaded, so a test that sees the count grow knows that reading
      // has already taken its level.
      micReads++;
    };
    // A ringing call's window previews the camera: none here.
    screens.preview = &preview;
    calls_ = std::make_unique<UiCallBoard>([this] { preferencesShown++; }, std::move(screens));
    sent = calls_->sent;
    board = calls_->board;
  }
  void TearDown() override {
    // The fixture is a second owner of the switchboard and lets go first, so its reference does
    // not keep the switchboard alive beyond calls_.
    board.reset();
    calls_.reset();
  }
  // active is the id of the call the window is to show, or nullopt for none. An empty list with
  // nullopt clears the board between calls.
  void calls(std::vector<Call> list, std::optional<uint32_t> active) { calls_->calls(std::move(list), active); }
  // error defaults to 0, for which the window shows no warning, so audio(true) alone reports a
  // plain mute.
  void audio(bool mute, bool systemMute = false, std::optional<uint32_t> error = 0) {
    calls_->audio(mute, systemMute, error);
  }
  // share is 0 for none, 1 for the user's own screen and 2 for the far end's, as the screen share
  // test plays through them.
  void video(bool mute, uint32_t share = 0) { calls_->video(mute, share); }
  // A call in the window, connected, with the commands of its start read.
  void connected(Call call) {
    // Waits for the window before resizing it, and for the pane to reach 800 before returning,
    // because tests compute positions from that width. The last step empties the command list of
    // the mute commands a new call sends.
    calls({call}, call.id);
    ASSERT_TRUE(pump([&] { return window().isVisible(); }));
    window().resize(800, 600);
    ASSERT_TRUE(pump([&] { return pane().width() == 800; }));
    sent->taken();
  }
  CallWindowController &controller() { return static_cast<CallWindowController &>(*board->callWindow); }
  CallWindow &window() { return *controller().window(); }
  CallMainContentController &pane() { return *controller().content()->mainContentController(); }
  void shot(const char *name) {
    window().grab().save(QString::fromStdString((UiSession::screens("ui_callpane") / name).string()));
  }
  // A popover pointer is null until its warning first opens, so null counts as not shown.
  static bool shown(QWidget *w) { return w && w->isVisible(); }
  // The bars' hide timer, armed now, fires: what it would have hidden has had its chance.
  static void hideTimerFires(CallMainContentController &p) {
    // An idle timer would never fire, and a check that the bars stayed would then prove nothing.
    // Callers wrap this helper in ASSERT_NO_FATAL_FAILURE because an ASSERT in it returns only
    // from the helper.
    ASSERT_TRUE(p.hideActionBarWorkItem.isActive());
    QSignalSpy fired(&p.hideActionBarWorkItem, &QTimer::timeout);
    // Waiting for the slide as well as the timer lets a hide that did begin run to its end before
    // the caller looks at the bars.
    ASSERT_TRUE(pump([&] { return fired.count() > 0 && !p.barsMoving(); }));
  }

  LocalPreview preview{[] {}, [] {}};
  UiLogCapture log;
  int preferencesShown = 0;
  // Atomic, like micReads, because the level is set by the test while the meter may read it away
  // from the main thread.
  std::atomic<int32_t> micLevel{-100};
  std::atomic<int> micReads{0};
  std::unique_ptr<UiCallBoard> calls_;
  std::shared_ptr<KeptCommands> sent;
  std::shared_ptr<SwitchboardViewModel> board;
};

TEST_F(CallPane, ANewCallStartsUnmutedAndTheMuteButtonsFollowOnlyTheCore) {
  calls({record(9, 4)}, 9);
  ASSERT_TRUE(pump([&] { return window().isVisible(); }));
  // Read straight from calls() rather than through connected(), which would have discarded these
  // two. ElementsAre also fixes their order, video before audio.
  EXPECT_THAT(sent->taken(), ElementsAre(R"({"action":"video_mute","off":true})", R"({"action":"audio_mute","off":true})"));
  // The record lists one participant; the count shown is one higher.
  EXPECT_EQ(widgetNamed<QLabel>(pane(), "participantCount")->text(), "2");
  EXPECT_EQ(shownImageName(widgetNamed<BoxToggleButton>(pane(), "chatButton")->findChild<QLabel *>("chatButtonImage")), "chat")
      << "a drawn picture, not an emoji the desktop's fonts may lack";

  QTest::mouseClick(widgetNamed<BoxToggleButton>(pane(), "muteButton"), Qt::LeftButton);
  EXPECT_THAT(sent->taken(), ElementsAre(R"({"action":"audio_mute","on":true})"));
  EXPECT_FALSE(widgetNamed<BoxToggleButton>(pane(), "muteButton")->state()) << "a click alone flips nothing";
  // Plays the core's answer to the request above; only this report flips the button.
  audio(true);
  EXPECT_TRUE(widgetNamed<BoxToggleButton>(pane(), "muteButton")->state());
  EXPECT_EQ(shownImageName(widgetNamed<QLabel>(pane(), "muteButtonImage")), "micFullOffTint");

  // Only the system's microphone mute: only that is lifted.
  audio(false, true);
  // The call's own mute is off and the system's is on, so the click must send one system command
  // and no audio_mute.
  QTest::mouseClick(widgetNamed<BoxToggleButton>(pane(), "muteButton"), Qt::LeftButton);
  EXPECT_THAT(sent->taken(), ElementsAre(R"({"action":"system_mic_mute","muted":false})"));

  QTest::mouseClick(widgetNamed<BoxToggleButton>(pane(), "videoMuteButton"), Qt::LeftButton);
  // The same rule as for the microphone: the click sends a request, and the state and self view
  // wait for video(true).
  EXPECT_THAT(sent->taken(), ElementsAre(HasSubstr(R"("action":"video_mute")")));
  EXPECT_FALSE(widgetNamed<BoxToggleButton>(pane(), "videoMuteButton")->state());
  EXPECT_TRUE(widgetNamed<VideoLayer>(pane(), "selfView")->isVisible());
  video(true);
  EXPECT_TRUE(widgetNamed<BoxToggleButton>(pane(), "videoMuteButton")->state());
  EXPECT_FALSE(widgetNamed<VideoLayer>(pane(), "selfView")->isVisible()) << "no self view with the camera off";
}

TEST_F(CallPane, TheLayoutMenuAsksForEachLayoutAndMarksWhatTheCallReports) {
  Call meeting = record(9, 4, true, true);
  // Layout 1 is the equal sized one, so its item has to be marked before anything is chosen.
  meeting.conferenceLayout = 1;
  connected(meeting);
  EXPECT_TRUE(widgetNamed<BoxToggleButton>(pane(), "conferenceSettingsButton")->isVisible());
  EXPECT_FALSE(widgetNamed<BoxToggleButton>(pane(), "keypadButton")->isVisible()) << "a meeting has no keypad button";
  EXPECT_TRUE(widgetNamed<QAction>(pane(), "confSettingsEqualSized")->isChecked());
  struct Item {
    QAction *action;
    const char *sent;
  };
  // Pairs each menu item with the layout number it must send: 0, 1 and 3.
  for (Item item : {Item{widgetNamed<QAction>(pane(), "confSettingsLargeSpeaker"), R"({"action":"change_layout","layout":0})"},
                    Item{widgetNamed<QAction>(pane(), "confSettingsEqualSized"), R"({"action":"change_layout","layout":1})"},
                    Item{widgetNamed<QAction>(pane(), "confSettingsSpeakerOnly"), R"({"action":"change_layout","layout":3})"}}) {
    item.action->trigger();
    EXPECT_THAT(sent->taken(), ElementsAre(item.sent));
    for (QAction *a : widgetNamed<QMenu>(pane(), "conferenceSettingsMenu")->actions())
      if (a->isCheckable()) {
        // The mark moves with the choice itself: the call still reports layout 1 during the whole
        // loop. The mute buttons, by contrast, wait for the core.
        EXPECT_EQ(a->isChecked(), a == item.action) << a->text().toStdString();
      }
  }
  // The last item chosen was speaker only, so a report of a layout without an item must take that
  // mark away too.
  meeting.conferenceLayout = 2;
  calls({meeting}, 9);
  for (QAction *a : widgetNamed<QMenu>(pane(), "conferenceSettingsMenu")->actions())
    if (a->isCheckable()) {
      EXPECT_FALSE(a->isChecked()) << "layout 2 is not offered";
    }
}

TEST_F(CallPane, ScreenSharesMoveThePicturesAndAClickSwapsThem) {
  connected(record(9, 4));
  CallMainContentController &p = pane();
  EXPECT_EQ(p.videoPlayer.layer(), widgetNamed<VideoLayer>(p, "remoteVideo"));
  EXPECT_FALSE(widgetNamed<ShareView>(p, "shareView")->isVisible());

  // Picture sizes, as the players report them from their own threads.
  std::thread([&] {
    // The last argument picks the view: 1 sets the self view's size and 4 the share view's. For
    // the self view a width of 200 gives 200 * 720 / 1280 = 112.5 in height.
    p.changeLayoutDimensions(1280, 720, 1);
    p.changeLayoutDimensions(160, 120, 4);
  }).join();
  // The thread has been joined, but its sizes take effect on the main loop, so the test waits for
  // the second one before reading the first.
  ASSERT_TRUE(pump([&] { return p.shareViewHeight == 150; }));
  EXPECT_EQ(p.selfViewWidth, 200);
  EXPECT_EQ(p.selfViewHeight, 112.5);
  EXPECT_EQ(p.shareViewWidth, 160);

  video(false, 2);
  EXPECT_EQ(p.screenshareType, CallMainContentController::ScreenshareType::remote);
  EXPECT_TRUE(widgetNamed<ShareView>(p, "shareView")->isVisible());
  // A remote share takes the pane, and the far end's camera moves to the small view.
  EXPECT_EQ(p.sharePlayer.layer(), widgetNamed<VideoLayer>(p, "remoteVideo")) << "the shared content fills the pane";
  EXPECT_EQ(p.videoPlayer.layer(), widgetNamed<ShareView>(p, "shareView"));
  // The small view sits 16 from the right edge of an 800 wide pane: 800 - 160 - 16 = 624.
  EXPECT_EQ(p.shareViewX, 800 - 160 - 16);
  EXPECT_EQ(p.shareViewY, 112.5 + 32);
  // The position is kept as a fraction, 112.5 + 32 = 144.5, while the widget's whole-number
  // geometry has 144.
  EXPECT_EQ(widgetNamed<ShareView>(p, "shareView")->geometry(), QRect(800 - 160 - 16, 144, 160, 150));
  shot("remote_share.png");

  // One click exchanges the two players' layers and the next one puts them back, so each click is
  // checked against the state the last one left.
  QTest::mouseClick(widgetNamed<ShareView>(p, "shareView"), Qt::LeftButton);
  EXPECT_EQ(p.videoPlayer.layer(), widgetNamed<VideoLayer>(p, "remoteVideo")) << "the camera comes back to the pane";
  EXPECT_EQ(p.sharePlayer.layer(), widgetNamed<ShareView>(p, "shareView"));
  QTest::mouseClick(widgetNamed<ShareView>(p, "shareView"), Qt::LeftButton);
  EXPECT_EQ(p.sharePlayer.layer(), widgetNamed<VideoLayer>(p, "remoteVideo"));

  // The right edge moves to 900 but the share view stays at 624, the place worked out for the old
  // width.
  window().resize(900, 600);
  ASSERT_TRUE(pump([&] { return p.width() == 900; }));
  EXPECT_EQ(p.shareViewX, 800 - 160 - 16) << "a resize does not move the share view";

  video(false, 0);
  EXPECT_FALSE(widgetNamed<ShareView>(p, "shareView")->isVisible());
  // The camera was in the small view when the share ended; it has to return to the pane and keep
  // running while the share player stops.
  EXPECT_EQ(p.videoPlayer.layer(), widgetNamed<VideoLayer>(p, "remoteVideo"));
  EXPECT_EQ(p.videoPlayer.state(), StreamPlayer::PlaybackState::running);
  EXPECT_EQ(p.sharePlayer.state(), StreamPlayer::PlaybackState::stopped);
  shot("ended_share.png");

  video(false, 1);
  EXPECT_TRUE(widgetNamed<BoxToggleButton>(p, "screenShareButton")->state());
  // The user's own screen starts in the small view and the far end's camera keeps the pane, the
  // other way round from a remote share.
  EXPECT_EQ(p.localPlayer.layer(), widgetNamed<ShareView>(p, "shareView"));
  EXPECT_EQ(p.videoPlayer.layer(), widgetNamed<VideoLayer>(p, "remoteVideo"));
  shot("local_share.png");
  QTest::mouseClick(widgetNamed<ShareView>(p, "shareView"), Qt::LeftButton);
  EXPECT_EQ(p.localPlayer.layer(), widgetNamed<VideoLayer>(p, "remoteVideo")) << "the own screen fills the pane after a click";
  video(false, 0);
  EXPECT_FALSE(widgetNamed<BoxToggleButton>(p, "screenShareButton")->state());
  EXPECT_EQ(p.localPlayer.state(), StreamPlayer::PlaybackState::stopped);
}

TEST_F(CallPane, TheBarsSlideAwayTwoSecondsAfterThePointerRestsUnlessHeld) {
  connected(record(9, 4));
  CallMainContentController &p = pane();
  const QPoint centre = p.mapToGlobal(p.rect().center());
  // Moves the desktop's real pointer, so the window gets its mouse events through the window
  // system and not from the test.
  auto pointerAt = [](QPoint at) {
    test_run({"xdotool", "mousemove", std::to_string(at.x()), std::to_string(at.y())});
  };
  // toolbarIsShown turns false as soon as the slide begins, so hidden also asks that nothing moves
  // and that the top bar sits its full height above the pane.
  auto hidden = [&] { return !p.toolbarIsShown && !p.barsMoving() && p.topBarConstraint() == -widgetNamed<QWidget>(p, "topBar")->height(); };
  pointerAt(centre);
  // A second move to another point, because the first changes nothing when the pointer already
  // rests at the centre.
  pointerAt(centre + QPoint(5, 5));
  ASSERT_TRUE(pump([&] { return p.toolbarIsShown && p.topBarConstraint() == 0 && !p.barsMoving(); }));
  shot("bars.png");
  ASSERT_TRUE(pump(hidden)) << "the bars go once the pointer rests";

  // The pointer on the bottom bar keeps them.
  pointerAt(centre);
  ASSERT_TRUE(pump([&] { return p.toolbarIsShown && !p.barsMoving(); }));
  pointerAt(widgetNamed<QWidget>(p, "bottomBar")->mapToGlobal(widgetNamed<QWidget>(p, "bottomBar")->rect().center()));
  // The timer check below means something only once the pane has noticed that the pointer is on
  // the bar.
  ASSERT_TRUE(pump([&] { return p.toolbarIsShown && p.mouseInTrackingArea; }));
  ASSERT_NO_FATAL_FAILURE(hideTimerFires(p));
  EXPECT_TRUE(p.toolbarIsShown) << "the pointer is on a bar";
  // Leaving the bar lets the hide delay count again, with no click or other help.
  pointerAt(centre);
  ASSERT_TRUE(pump(hidden));

  // The keypad holds them while it is open, and lets go when it closes.
  p.showKeypad();
  ASSERT_TRUE(pump([&] { return widgetNamed<PopoverWindow>(p, "keypadPopover")->isVisible(); }));
  // Arms the hide timer afresh, which hideTimerFires requires, now with the keypad open.
  p.showToolbars();
  ASSERT_NO_FATAL_FAILURE(hideTimerFires(p));
  EXPECT_TRUE(p.toolbarIsShown) << "the keypad is open";
  widgetNamed<PopoverWindow>(p, "keypadPopover")->close();
  // Closing the popover has to release the lock at once; otherwise the wait for the bars to go
  // would run out.
  EXPECT_FALSE(board->callViewModels.at(9)->callToolbarsAreLocked);
  ASSERT_TRUE(pump(hidden)) << "the bars do not stay locked after the keypad";

  // A click on the video brings them and another takes them away.
  widgetNamed<MainVideoLayer>(p, "containerView")->mouseUp(1);
  EXPECT_TRUE(p.toolbarIsShown);
  // Lets the slide-in finish, so the second click meets bars at rest.
  ASSERT_TRUE(pump([&] { return !p.barsMoving(); }));
  widgetNamed<MainVideoLayer>(p, "containerView")->mouseUp(1);
  EXPECT_FALSE(p.toolbarIsShown);

  QTest::mouseClick(widgetNamed<BoxButton>(p, "hangupButton"), Qt::LeftButton);
  // The list holds this command alone, so neither moving the pointer nor opening the keypad sent
  // anything since connected().
  EXPECT_THAT(sent->taken(), ElementsAre(R"({"action":"hangup","callid":9})"));
}

// Under a pointer that keeps moving the slide-in begun by the first move
// runs to its end in its own time, the later moves only restarting the
// hide delay; a move while the bars slide out brings them back.
TEST_F(CallPane, MovesLeaveTheSlideInToFinishAndTurnTheSlideOutBack) {
  connected(record(9, 4));
  CallMainContentController &p = pane();
  const int barHeight = widgetNamed<QWidget>(p, "topBar")->height();
  // A running slide is an animation group directly under the pane; a null result is taken to mean
  // that no slide is under way.
  auto slide = [&] { return p.findChild<QParallelAnimationGroup *>(QString(), Qt::FindDirectChildrenOnly); };
  // At rest means the flag is as expected, no slide exists and the top bar is exactly in place, at
  // 0 when shown or at minus its height when hidden.
  auto still = [&](bool shown) {
    return p.toolbarIsShown == shown && !slide() && p.topBarConstraint() == (shown ? 0 : -barHeight);
  };
  const QPoint a = p.rect().center(), b = a + QPoint(7, 3);
  QCursor::setPos(p.mapToGlobal(a));
  // The pointer must be off the bars and any slide over before the bars are hidden by hand, so the
  // test starts from a known rest.
  ASSERT_TRUE(pump([&] { return !p.mouseInTrackingArea && !slide(); }));
  p.hideToolbars();
  // No hide left pending that would start a slide of its own.
  p.hideActionBarWorkItem.stop();
  ASSERT_TRUE(pump([&] { return still(false); }));

  int moves = 0;
  QTimer mover;
  // Alternates between two points so that every tick is a real move. The pointer rests at a, and
  // moves starts at 0, so the first tick goes to b.
  QObject::connect(&mover, &QTimer::timeout, [&] { QCursor::setPos(p.mapToGlobal(moves++ % 2 ? a : b)); });
  QElapsedTimer since;
  since.start();
  mover.start(10);
  ASSERT_TRUE(pump([&] { return p.toolbarIsShown && slide(); }));
  // A QPointer turns null when the group is deleted, so the wait below ends whether the slide
  // finishes or is thrown away. The spy tells the two apart: 1 for a finished slide, 0 for one
  // replaced before its end.
  QPointer<QParallelAnimationGroup> first = slide();
  QSignalSpy ended(first.data(), &QAbstractAnimation::finished);
  const int movesAtStart = moves;
  ASSERT_TRUE(pump([&] { return ended.count() > 0 || !first; }));
  EXPECT_EQ(ended.count(), 1) << "the slide begun was not replaced";
  // The clock started before the first move, so the bound also covers the time until the slide
  // began.
  EXPECT_LT(since.elapsed(), 200 + 1000) << "the slide's 200 ms and a margin";
  EXPECT_GT(moves - movesAtStart, 5) << "the pointer moved during the slide";
  // Ends early if the bars leave their place or another slide begins, and the check of still(true)
  // below then fails.
  ASSERT_TRUE(pump([&] { return since.elapsed() >= 600 || !still(true); }));
  mover.stop();
  const qint64 moving = since.elapsed();
  const int left = p.hideActionBarWorkItem.remainingTime();
  EXPECT_TRUE(still(true)) << "no slide began once the bars were in";
  // Had only the first move armed the 2000 ms delay, about 2000 - moving would be left: 1400 after
  // 600 ms of moves. The check asks for more than 1600, which takes a restart by later moves.
  EXPECT_GT(left, 2000 - moving + 200) << "the moves restarted the hide delay";
  shot("bars_in_under_moves.png");

  p.hideToolbars();
  // Confirms that the slide-out is under way, the moment at which the next move has to arrive.
  ASSERT_TRUE(p.barsMoving() && !p.toolbarIsShown);
  QMouseEvent move(QEvent::MouseMove, QPointF(a), QPointF(p.mapToGlobal(a)), Qt::NoButton, Qt::NoButton, Qt::NoModifier);
  // Sent straight to the video layer, because the result must be seen while the bars still move
  // and a real pointer move would arrive later.
  QCoreApplication::sendEvent(widgetNamed<MainVideoLayer>(p, "containerView"), &move);
  EXPECT_TRUE(p.toolbarIsShown && p.barsMoving()) << "the slide-out turns back";
  ASSERT_TRUE(pump([&] { return still(true); }));
  shot("bars_back_after_slide_out.png");
}

TEST_F(CallPane, OnHoldTheBarsStayAndOnlyTheNoticeShows) {
  connected(record(9, 4));
  // The same call id with state 5, so the window already open goes on hold and no new one starts.
  calls({record(9, 5)}, 9);
  CallMainContentController &p = pane();
  EXPECT_TRUE(widgetNamed<QWidget>(p, "onHoldBox")->isVisible());
  EXPECT_FALSE(widgetNamed<BoxButton>(p, "settingsButton")->isVisible());
  EXPECT_FALSE(widgetNamed<QWidget>(p, "bottomBar")->isVisible());
  for (const char *name : {"chatButton", "participantsButton", "screenShareButton", "keypadButton", "recordingButton",
                           "conferenceSettingsButton", "fullscreenButton"})
    EXPECT_FALSE(widgetNamed<BoxToggleButton>(p, name)->isVisible()) << name;
  EXPECT_TRUE(p.toolbarIsShown);
  // The timer is armed on hold as well; what must differ is that its firing leaves the bars alone.
  ASSERT_NO_FATAL_FAILURE(hideTimerFires(p));
  EXPECT_TRUE(p.toolbarIsShown) << "on hold the bars stay";
}

TEST_F(CallPane, TheMeterShowsTheMicrophoneLevelStep) {
  connected(record(9, 4));
  struct Case {
    int32_t level;
    const char *image;
  };
  // Neighbouring rows expect different pictures, so no row can pass on the picture left by the one
  // before. -10 and 0 share the full picture.
  for (Case c : {Case{-34, "MicLevel37"}, Case{-10, "MicLevel100"}, Case{-50, "MicLevel0"}, Case{0, "MicLevel100"},
                 Case{-30, "MicLevel50"}}) {
    micLevel = c.level;
    // Only the meter's next step changes the picture, so each level is awaited.
    EXPECT_TRUE(pump([&] { return shownImageName(widgetNamed<QLabel>(pane(), "muteButtonImage")) == c.image; }))
        << c.level << " shows " << shownImageName(widgetNamed<QLabel>(pane(), "muteButtonImage")).toStdString();
  }
  audio(true);
  ASSERT_TRUE(pump([&] { return shownImageName(widgetNamed<QLabel>(pane(), "muteButtonImage")) == "micFullOffTint"; }));
  // Unmuted, this level shows MicLevel37, so a meter that ignored the mute would visibly replace
  // the muted picture.
  micLevel = -34;
  // Two readings since: the step that first read this level has ended, and
  // whatever it handed the main queue runs before a marker posted now.
  const int reads = micReads;
  ASSERT_TRUE(pump([&] { return micReads >= reads + 2; })) << "the meter steps while muted";
  auto marked = std::make_shared<bool>(false);
  // The queued call runs only when the main loop gets to it, behind what was posted before.
  QMetaObject::invokeMethod(&pane(), [marked] { *marked = true; }, Qt::QueuedConnection);
  ASSERT_TRUE(pump([&] { return *marked; }));
  EXPECT_EQ(shownImageName(widgetNamed<QLabel>(pane(), "muteButtonImage")), "micFullOffTint") << "a muted microphone shows no level";
}

TEST_F(CallPane, TheEndBarSaysWhyAndItsButtonsCallAgainAndClose) {
  struct Case {
    std::optional<uint32_t> reason;
    const char *key;
  };
  // Reasons 2 to 9 each have their own text; 1 and a missing reason share the general one.
  const Case cases[] = {{2, "call_failed_local_disconnected"}, {3, "call_failed_remote_disconnected"},
                        {4, "call_failed_denied"},             {5, "call_failed_unavailable"},
                        {6, "call_failed_busy"},               {7, "call_failed_rejected"},
                        {8, "call_failed_no_answer"},          {9, "call_failed_no_media"},
                        {1, "call_ended"},                     {std::nullopt, "call_ended"}};
  uint32_t id = 20;
  for (const Case &c : cases) {
    // Each row gets a fresh id, from 21 on, so it is a new call and not a change to the one that
    // ended.
    connected(record(++id, 4));
    Call ended = record(id, 6);
    ended.endedReason = c.reason;
    calls({ended}, id);
    CallMainContentController &p = pane();
    EXPECT_EQ(widgetNamed<QLabel>(p, "callEndedText")->text(), l10n::localized(c.key)) << c.key;
    EXPECT_TRUE(widgetNamed<QWidget>(p, "callEndBar")->isVisible());
    EXPECT_TRUE(widgetNamed<BoxButton>(p, "callEndCallAgainButton")->isVisible());
    EXPECT_FALSE(widgetNamed<BoxButton>(p, "callEndMessageButton")->isVisible()) << "no conversation";
    EXPECT_FALSE(widgetNamed<VideoLayer>(p, "remoteVideo")->isVisible());
    EXPECT_FALSE(widgetNamed<QWidget>(p, "topBar")->isVisible());
    // Comparing an empty optional with a value gives false, so the last row, without a reason,
    // passes this line unharmed.
    if (c.reason == 6u) shot("end_bar.png");
    // Only the first row calls again; the others close the bar with its button.
    if (&c == &cases[0]) {
      audio(false, false, 0);
      QTest::mouseClick(widgetNamed<BoxButton>(p, "callEndCallAgainButton"), Qt::LeftButton);
      EXPECT_FALSE(window().isVisible());
      // taken() empties the list on every turn, so each batch is searched as it comes. One command
      // must hold both the dial action and the number.
      ASSERT_TRUE(pump([&] {
        for (const std::string &s : sent->taken())
          if (s.find("\"dial") != std::string::npos && s.find("2002") != std::string::npos) return true;
        return false;
      })) << "call again dials the same number";
    } else {
      QTest::mouseClick(widgetNamed<BoxButton>(p, "callEndCloseButton"), Qt::LeftButton);
      EXPECT_FALSE(window().isVisible());
      // Closing the bar still sends a hangup for the ended call; other commands may stand beside
      // it.
      EXPECT_THAT(sent->taken(), testing::Contains(HasSubstr("\"hangup\"")));
    }
    // Clears the board so that the next row's call meets no leftover of this one.
    calls({}, std::nullopt);
  }
}

TEST_F(CallPane, EachAudioErrorShowsItsWarning) {
  connected(record(9, 4));
  struct Case {
    uint32_t error;
    bool box, badge, popover, preferences;
  };
  // Errors 1 to 4 set the badge and open the preferences, 7 shows the muted speaker box, 8 a
  // popover, and 9 both badge and popover. The row for 0 follows 9, so it also shows that the
  // badge goes away.
  for (Case c : {Case{1, false, true, false, true}, Case{2, false, true, false, true}, Case{3, false, true, false, true},
                 Case{4, false, true, false, true}, Case{7, true, false, false, false}, Case{8, false, false, true, false},
                 Case{9, false, true, true, false}, Case{0, false, false, false, false}}) {
    // Zeroed in each row, so that one opening counts for this error alone.
    preferencesShown = 0;
    audio(false, false, c.error);
    CallMainContentController &p = pane();
    EXPECT_EQ(widgetNamed<QWidget>(p, "speakerMutedBox")->isVisible(), c.box) << c.error;
    EXPECT_EQ(widgetNamed<CircleView>(p, "audioErrorBadge")->isVisible(), c.badge) << c.error;
    EXPECT_EQ(shown(p.audioErrorPopover), c.popover) << c.error;
    EXPECT_EQ(preferencesShown, c.preferences ? 1 : 0) << c.error;
    if (c.error == 9) shot("warning_clipping.png");
    if (c.error == 7) {
      shot("warning_speaker_muted.png");
      QTest::mouseClick(widgetNamed<BoxButton>(p, "speakerUnmuteButton"), Qt::LeftButton);
      EXPECT_THAT(sent->taken(), ElementsAre(R"({"action":"system_speaker_mute","muted":false})"));
    }
    // An open popover would still be visible in the next row and falsify its popover check.
    if (p.audioErrorPopover) p.audioErrorPopover->close();
  }
  // No microphone while it is muted: the badge, not the preferences.
  preferencesShown = 0;
  audio(true, false, 1);
  EXPECT_TRUE(widgetNamed<CircleView>(pane(), "audioErrorBadge")->isVisible());
  EXPECT_EQ(preferencesShown, 0);

  // The last camera gone, then one back.
  State::Devices none;
  // Takes the next number from the board's own counter, so this state continues the sequence of
  // those fed before.
  none.counter = ++calls_->counter;
  board->devicesModel->consumeState(none);
  ASSERT_TRUE(pump([&] { return shown(pane().cameraErrorPopover); }));
  // The camera's warning is built on the same controller as the audio ones, which is why this cast
  // fits.
  auto *warning = static_cast<AudioWarningController *>(pane().cameraErrorPopover->content());
  EXPECT_EQ(warning->titleText->text(), l10n::localized("av_error_noCamera_title"));
  shot("warning_no_camera.png");
  // Its button opens the audio and video preferences.
  ASSERT_TRUE(warning->actionButton->isVisible());
  preferencesShown = 0;
  QTest::mouseClick(warning->actionButton, Qt::LeftButton);
  EXPECT_EQ(preferencesShown, 1);
  pane().cameraErrorPopover->close();
}

TEST_F(CallPane, WarningsSitUnderTheirButtonsApartLeaveThePointerAndEndWithTheCall) {
  connected(record(9, 4));
  CallMainContentController &p = pane();
  // Error 9 opens the audio popover and the empty device list the camera's, so both are up
  // together and their places can be compared.
  audio(false, false, 9);
  State::Devices none;
  none.counter = ++calls_->counter;
  board->devicesModel->consumeState(none);
  ASSERT_TRUE(pump([&] { return shown(p.audioErrorPopover) && shown(p.cameraErrorPopover); }));
  for (PopoverWindow *w : {p.audioErrorPopover.data(), p.cameraErrorPopover.data()}) {
    EXPECT_NE(w->windowType(), Qt::Popup) << "a warning must not take the pointer and the keys";
    QWidget *anchor = w->anchor();
    ASSERT_NE(anchor, nullptr);
    // The button's lower edge in screen coordinates, the same ones the popover's frame is given
    // in.
    const int bottom = anchor->mapToGlobal(anchor->rect().bottomLeft()).y();
    if (w->edge() == PopoverWindow::Edge::below) {
      EXPECT_GE(w->frameGeometry().top(), bottom - 1) << w->objectName().toStdString() << " under its button";
    } else {
      // A place above the button is accepted only if the popover would not fit below. With the
      // button's edge at 900, a height of 200 and the screen ending at 1079, 1100 is past the end.
      EXPECT_GT(bottom + w->height(), anchor->screen()->availableGeometry().bottom())
          << w->objectName().toStdString() << " above its button with room under it";
    }
  }
  EXPECT_FALSE(p.audioErrorPopover->frameGeometry().intersects(p.cameraErrorPopover->frameGeometry()));
  shot("warnings_both.png");
  // Without a camera the self view is not drawn black, and the camera
  // button tells the user again instead of doing nothing.
  EXPECT_FALSE(widgetNamed<VideoLayer>(p, "selfView")->isVisible());
  p.cameraErrorPopover->close();
  // Drops the commands sent so far, so the check below sees only what the camera button does.
  sent->taken();
  QTest::mouseClick(widgetNamed<BoxToggleButton>(p, "videoMuteButton"), Qt::LeftButton);
  EXPECT_TRUE(pump([&] { return shown(p.cameraErrorPopover); }));
  EXPECT_THAT(sent->taken(), Not(testing::Contains(HasSubstr("video_mute"))));
  // A click in the call window closes them, as it would close a popover.
  QTest::mouseClick(window().windowHandle(), Qt::LeftButton, {}, QPoint(20, 20));
  EXPECT_TRUE(pump([&] { return !shown(p.cameraErrorPopover); }));
  audio(false, false, 9);
  audio(false, false, 8);
  ASSERT_TRUE(pump([&] { return shown(p.audioErrorPopover); }));
  Call ended = record(9, 6);
  // The ended call is still listed but none is active any more; both popovers have to close in
  // that state.
  calls({ended}, std::nullopt);
  EXPECT_TRUE(pump([&] { return !shown(p.audioErrorPopover) && !shown(p.cameraErrorPopover); }))
      << "the warnings outlived the call";
}

// The microphone's warning is for a call someone hears: none while a call
// rings or is being set up, one once it is up (for a report that came
// before), none once it ended or its window went, however often the core
// reports the clipping again.
TEST_F(CallPane, AClippingWarningShowsOnlyWhileItsCallIsUp) {
  // Counts visible popovers over the whole application by the end of their object name, so one
  // that outlived its pane or window is found as well.
  const auto warnings = [] {
    int n = 0;
    for (QWidget *w : QApplication::topLevelWidgets())
      if (w->isVisible() && w->objectName().endsWith("ErrorPopover")) n++;
    return n;
  };
  const auto settled = [&](int expected) {
    // Shown or not, a pop-up is decided at once; a turn of the loop lets
    // a late one show.
    ui_pump([] { return false; }, std::chrono::milliseconds(300));
    return warnings() == expected;
  };
  calls({record(9, 3)}, 9);
  audio(false, false, 9);
  EXPECT_TRUE(settled(0)) << "while ringing";
  calls({}, std::nullopt);

  calls({record(10, 2)}, 10);
  ASSERT_TRUE(pump([&] { return window().isVisible(); }));
  audio(false, false, 9);
  EXPECT_TRUE(settled(0)) << "while the far end rings";
  // No audio report follows this change: the 9 sent while the far end rang has to bring up the
  // warning.
  calls({record(10, 4)}, 10);
  EXPECT_TRUE(pump([&] { return shown(pane().audioErrorPopover); })) << "the report from before, once the call is up";
  EXPECT_TRUE(settled(1));

  calls({record(10, 6)}, 10);
  EXPECT_TRUE(pump([&] { return warnings() == 0; })) << "the call ended";
  // The last report was 9, so sending 8 first makes the error change twice instead of merely
  // repeating.
  audio(false, false, 8);
  audio(false, false, 9);
  EXPECT_TRUE(settled(0)) << "reported again after the end";

  calls({record(11, 4)}, 11);
  ASSERT_TRUE(pump([&] { return window().isVisible(); }));
  audio(false, false, 9);
  ASSERT_TRUE(pump([&] { return shown(pane().audioErrorPopover); }));
  // Only the window closes here; the last call record still has the call up, so the warning must
  // depend on the window too.
  window().close();
  EXPECT_TRUE(pump([&] { return warnings() == 0; })) << "the window went";
  audio(false, false, 8);
  EXPECT_TRUE(settled(0)) << "reported again with the window gone";
}

TEST_F(CallPane, EachWarningHasItsTextsAndOnlyClippingItsButton) {
  struct Case {
    uint32_t error;
    bool button;
    const char *title, *text;
    bool buttonShown;
  };
  // Error 9 appears twice: with a button it takes the text about the slider, without one the plain
  // text. Error 12 has no texts, so an unknown value must give empty labels and no button.
  const Case cases[] = {
      {1, true, "av_error_noMicrophone_title", "av_error_noMicrophone_text", false},
      {2, true, "av_error_noSpeaker_title", "av_error_noSpeaker_text", false},
      {3, true, "av_error_microphoneInUse_title", "av_error_microphoneInUse_text", false},
      {4, true, "av_error_brokenSpeaker_title", "av_error_brokenSpeaker_text", false},
      {7, true, "call_speakerMuted_warning", nullptr, false},
      {8, true, "av_error_MicrophoneLoud_title", "av_error_MicrophoneLoud_text", false},
      {9, true, "av_error_MicrophoneClipping_title", "av_error_MicrophoneClipping_adjustSlider_text", true},
      {9, false, "av_error_MicrophoneClipping_title", "av_error_MicrophoneClipping_text", false},
      {12, true, nullptr, nullptr, false},
  };
  for (const Case &c : cases) {
    int opened = 0;
    // The test owns each popover and never shows it; the callback counts how often the warning's
    // action runs.
    std::unique_ptr<PopoverWindow> pop(AudioWarningController::popover(c.error, c.button, [&] { opened++; }));
    auto *w = static_cast<AudioWarningController *>(pop->content());
    EXPECT_EQ(w->titleText->text(), c.title ? l10n::localized(c.title) : QString()) << c.error;
    EXPECT_EQ(w->descriptionText->text(), c.text ? l10n::localized(c.text) : QString()) << c.error;
    // isVisible() would be false for everything in a popover that is not on screen; isVisibleTo()
    // asks whether the button would show along with it.
    EXPECT_EQ(w->actionButton->isVisibleTo(pop.get()), c.buttonShown) << c.error;
    // Called directly, even where the button is hidden, to show that the action itself depends on
    // the error: it runs for both rows of 9 and for no other.
    w->buttonPressed();
    EXPECT_EQ(opened, c.error == 9 ? 1 : 0);
  }
}

TEST_F(CallPane, LeavingAMeetingEndsItForAllOrHangsUp) {
  Call meeting = record(9, 4, true, true);
  meeting.conferenceControlSet = 3;
  connected(meeting);
  CallMainContentController &p = pane();
  ASSERT_TRUE(widgetNamed<BoxButton>(p, "leaveMeetingButton")->isVisible());
  QTest::mouseClick(widgetNamed<BoxButton>(p, "leaveMeetingButton"), Qt::LeftButton);
  ASSERT_TRUE(pump([&] { return shown(p.leaveMeetingPopover); }));
  auto *leave = static_cast<LeaveMeetingPopoverController *>(p.leaveMeetingPopover->content());
  QTest::mouseClick(leave->endMeetingButton, Qt::LeftButton);
  // Ending the meeting names no call, while leaving it, further down, hangs up call 9.
  EXPECT_THAT(sent->taken(), ElementsAre(R"({"action":"end_conference"})"));
  ASSERT_TRUE(pump([&] { return !shown(p.leaveMeetingPopover); }));

  // The commands are only kept, so the meeting is still up and the second choice can be tried on
  // the same call.
  QTest::mouseClick(widgetNamed<BoxButton>(p, "leaveMeetingButton"), Qt::LeftButton);
  ASSERT_TRUE(pump([&] { return shown(p.leaveMeetingPopover); }));
  // Fetched again, because the popover opened by the second click need not be the one that closed.
  leave = static_cast<LeaveMeetingPopoverController *>(p.leaveMeetingPopover->content());
  QTest::mouseClick(leave->leaveMeetingButton, Qt::LeftButton);
  EXPECT_THAT(sent->taken(), ElementsAre(R"({"action":"hangup","callid":9})"));
}

TEST_F(CallPane, TheKeypadSendsEachDigitAndLogsNone) {
  connected(record(9, 4));
  CallMainContentController &p = pane();
  QTest::mouseClick(widgetNamed<BoxToggleButton>(p, "keypadButton"), Qt::LeftButton);
  ASSERT_TRUE(pump([&] { return widgetNamed<PopoverWindow>(p, "keypadPopover")->isVisible(); }));
  // The open keypad locks the bars through the call's own model, the flag checked once more after
  // closing.
  EXPECT_TRUE(board->callViewModels.at(9)->callToolbarsAreLocked);
  for (const char *k : {"5", "#"}) {
    KeypadImageView *key = widgetNamed<KeypadController>(p, "keypadViewController")->key(k);
    ASSERT_NE(key, nullptr);
    QTest::mouseClick(key, Qt::LeftButton);
  }
  // Each key sends its own command at once, in the order pressed; the digits are not gathered into
  // one.
  EXPECT_THAT(sent->taken(), ElementsAre(R"({"action":"keypad","digits":"5"})", R"({"action":"keypad","digits":"#"})"));
  EXPECT_EQ(widgetNamed<KeypadController>(p, "keypadViewController")->numberTextField->text(), "5#");
  EXPECT_THAT(log.text(), HasSubstr("Dialing digit"));
  // The log may tell that a digit was dialled but not which one.
  EXPECT_THAT(log.text(), Not(HasSubstr("Dialing 5")));
  widgetNamed<PopoverWindow>(p, "keypadPopover")->close();
  // Closing the popover, not clicking the button again, has to reset the button and lift the lock.
  EXPECT_FALSE(widgetNamed<BoxToggleButton>(p, "keypadButton")->state());
  EXPECT_FALSE(board->callViewModels.at(9)->callToolbarsAreLocked);
}

}  // namespace
