// The call window's panes and overlays on a desktop session, driven by the
// switchboard over models fed the core's records, with the commands kept
// instead of sent: the chat and participants panes and their dividers;
// the add-participant slide-over's searches and contact detail; the
// participants pane's rows, removal popover and meeting actions, as
// the call's permitted actions allow; the town hall's two lists, its
// presenter controls and name filter; the consultation view from the
// consultation call's start to its completion or cancellation.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QLineEdit>
#include <QMessageBox>
#include <QSplitter>
#include <QTimer>
#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "phone/hollin/desktop/app/ecapi/JsonConversion.h"
#include "phone/hollin/desktop/app/ecapi/commands/CallCommands.h"
#include "phone/hollin/desktop/app/helpers/L10n.h"
#include "phone/hollin/desktop/app/models/callviews/CallHelper.h"
#include "phone/hollin/desktop/app/models/callviews/SwitchboardViewModel.h"
#include "phone/hollin/desktop/app/models/chats/ChatModel.h"
#include "phone/hollin/desktop/app/omnisearch/OmnisearchResultsViewController.h"
#include "phone/hollin/desktop/app/view/calling/AddParticipant.h"
#include "phone/hollin/desktop/app/view/calling/CallImages.h"
#include "phone/hollin/desktop/app/view/calling/CallMainContentController.h"
#include "phone/hollin/desktop/app/view/calling/CallScreens.h"
#include "phone/hollin/desktop/app/view/calling/CallViewController.h"
#include "phone/hollin/desktop/app/view/calling/ChatSidebarViewController.h"
#include "phone/hollin/desktop/app/view/calling/CallWindowController.h"
#include "phone/hollin/desktop/app/view/calling/ConsultationViewController.h"
#include "phone/hollin/desktop/app/view/calling/ParticipantsSidebar.h"
#include "phone/hollin/desktop/app/view/calling/PopoverWindow.h"
#include "phone/hollin/desktop/app/view/calling/TownHall.h"
#include "phone/hollin/desktop/app/view/customviews/AvatarView.h"
#include "phone/hollin/desktop/app/view/customviews/MultiViewContainer.h"
#include "tests/support/ui_call_board.h"
#include "tests/support/ui_log_capture.h"
#include "tests/support/ui_picture_button.h"
#include "tests/support/ui_session_test.h"
#include "tests/support/ui_town_hall.h"
#include "tests/support/widget_named.h"

// Unloading Qt's GL integration at exit takes the driver's bookkeeping
// with it, which the leak checker then reports as lost.
extern "C" const char *__lsan_default_options() { return "detect_leaks=0"; }

namespace {

using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Call = State::Calls::Call;
using Participant = Call::Participant;

// Masks for Call::evsipPermittedActions, to be OR-ed together. The expectations further down speak
// of them by bit number: 0x4 is bit 2, 0x8 bit 3, 0x100 bit 8 and 0x200 bit 9.
constexpr uint32_t transferBit = 0x4, conferenceBit = 0x8, addBit = 0x40, muteBit = 0x80, kickBit = 0x100,
                   presenterBit = 0x200;

// The number is built from the id, so id 3 gives "203", which is what the participants pane is
// expected to show when the name is empty. State 4 is the state meeting() gives its call;
// consultationOf() overwrites it while the far end still rings.
Participant party(uint32_t id, std::string name, std::optional<uint32_t> role = std::nullopt, bool muted = false) {
  Participant p;
  p.id = id;
  p.state = 4;
  p.name = std::move(name);
  p.number = "20" + std::to_string(id);
  p.role = role;
  p.audioMuted = muted;
  p.confState = 2;
  return p;
}

// Differs from any other party by isSelf alone. The callers pass the call's own id, as self(9) in
// meeting 9, so commands for the user and for others can be told apart by number.
Participant self(uint32_t id, std::optional<uint32_t> role = std::nullopt) {
  Participant p = party(id, "Ada", role);
  p.isSelf = true;
  return p;
}

// `permitted` is the whole mask: 0 withdraws every action, which the tests use to see controls
// vanish or go disabled. Feeding a second meeting with the same id updates the call on screen; a
// new id is a new call.
Call meeting(uint32_t id, std::vector<Participant> parties, uint32_t permitted, bool townHall = false) {
  Call c;
  c.id = id;
  c.state = 4;
  c.title = "Team meeting";
  // Decides which participants pane the view picks: with 4 the container is expected to switch to
  // townHallSidebar. The consultation and slide-over tests overwrite the value with 0 afterwards.
  c.classification = townHall ? 4 : 1;
  c.conferenceId = 4242;
  c.evsipPermittedActions = permitted;
  c.participants = std::move(parties);
  return c;
}

// Tests feed whole lists of calls in through calls(), act on the widgets, and compare what `sent`
// kept with the exact JSON. Nothing answers a command, so a test that needs the core's reaction
// must feed the resulting call list itself.
class CallSidebars : public UiSessionTest {
 protected:
  // A skip in the base SetUp returns only from the base function, so without the IsSkipped() check
  // a board would be made on a session that is not there.
  void SetUp() override {
    UiSessionTest::SetUp();
    if (IsSkipped()) return;
    makeBoard();
  }
  // The switchboard and its call screens anew, made with `screens` and
  // the test's clock.
  void makeBoard(CallScreenSeams screens = {}) {
    // The fixture's own share of the old board goes before its owner, so the fixture keeps nothing
    // of the old screens alive while the new ones are made.
    board.reset();
    calls_.reset();
    // Overwrites any clock the caller put into `screens`. The lambda holds its own reference to
    // the counter, so a screen that outlives the fixture's members can still ask the time.
    screens.clock = [clock = clock_] { return *clock; };
    calls_ = std::make_unique<UiCallBoard>(nullptr, std::move(screens));
    // Both belong to the UiCallBoard just made. They must be fetched again after each makeBoard(),
    // or a test would watch the commands of a board that no longer runs.
    sent = calls_->sent;
    board = calls_->board;
  }
  // Also runs after a skipped SetUp, when both pointers are still null and the resets do nothing.
  void TearDown() override {
    board.reset();
    calls_.reset();
  }
  // Hands over the complete list each time, as a test ends a consultation by passing the main call
  // alone. `active` is the id of the call to be in front.
  void calls(std::vector<Call> list, std::optional<uint32_t> active) { calls_->calls(std::move(list), active); }
  // Brings up the window at a fixed 1000x640, which the width and height checks rest on. A failed
  // ASSERT here leaves only this helper; the test body goes on after it.
  void connected(Call call) {
    calls({call}, call.id);
    ASSERT_TRUE(pump([&] { return window().isVisible(); }));
    window().resize(1000, 640);
    ASSERT_TRUE(pump([&] { return window().width() == 1000; }));
    // Throws away whatever was sent while the window came up, so a test's first taken() holds only
    // the results of its own actions.
    sent->taken();
  }
  // Neither the pointer nor the type is checked: callWindow must be set and be a
  // CallWindowController. window() and view() go through here, so they need the same.
  CallWindowController &controller() { return static_cast<CallWindowController &>(*board->callWindow); }
  CallWindow &window() { return *controller().window(); }
  CallViewController &view() { return *controller().content(); }
  void shot(const char *name, QWidget *of = nullptr) {
    (of ? of : &window())->grab().save(QString::fromStdString((UiSession::screens("call_panes") / name).string()));
  }
  // Answers the next modal alert with the button of that title.
  void answerAlertWith(const QString &title) {
    // Must be armed before the call that raises the alert, since the alert holds that call until
    // it is answered and the timer fires inside its event loop. The title is captured by value
    // because this function has returned by then. If no message box is up after 200 ms, or no
    // button has exactly that text, nothing is clicked.
    QTimer::singleShot(200, [title] {
      if (auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget()))
        for (QAbstractButton *b : box->buttons())
          if (b->text() == title) b->click();
    });
  }

  // Read where an outcome shows in the log, such as the confirmed kick or the count of dropped
  // search replies.
  UiLogCapture log;
  // Shared with the screens the board makes.
  std::shared_ptr<int64_t> clock_ = std::make_shared<int64_t>(1000000);
  // Lets a test move time with `now += 1600`. It is bound to the object behind clock_, so clock_
  // must be declared before it and never be pointed at another counter.
  int64_t &now = *clock_;
  std::unique_ptr<UiCallBoard> calls_;
  // taken() hands over the commands kept so far and empties the store, so two calls in a row
  // without an action between them give an empty second result.
  std::shared_ptr<KeptCommands> sent;
  std::shared_ptr<SwitchboardViewModel> board;
};

// Runs a table of steps in which each one starts from the state the step before it left, then
// checks closing from the pane itself, the other order of opening, and the reset on a new call.
TEST_F(CallSidebars, TheTogglesOpenThePanesAndADividerShowsOnlyBetweenTwoShownPanes) {
  connected(meeting(9, {self(9), party(1, "Ann")}, addBit));
  CallViewController &v = view();
  EXPECT_TRUE(v.sidebarSplitView->isHidden()) << "panes start hidden";
  struct Step {
    const char *what;
    std::function<void()> act;
    // What must be shown after the step: the side area as a whole, each pane, the divider between
    // the main content and the side, and the divider between the two panes.
    bool area, chat, participants, mainDivider, sideDivider;
  };
  // The rows cannot be reordered, as the expectations add up. After "participants off" the chat is
  // still open, so the area and the main divider stay while the divider between the panes goes;
  // only "chat off" empties the side and takes the main divider too.
  for (const Step &s : {
           Step{"participants on", [&] { QTest::mouseClick(widgetNamed<BoxToggleButton>(*v.mainContentController(), "participantsButton"), Qt::LeftButton); },
                true, false, true, true, false},
           Step{"chat on", [&] { v.showChat(true); }, true, true, true, true, true},
           Step{"participants off", [&] { v.showParticipants(false); }, true, true, false, true, false},
           Step{"chat off", [&] { v.showChat(false); }, false, false, false, false, false},
       }) {
    s.act();
    // Lets pending layout work run, so the sizes read below are those of the new arrangement.
    QCoreApplication::processEvents();
    EXPECT_EQ(!v.sidebarSplitView->isHidden(), s.area) << s.what;
    EXPECT_EQ(!v.chatContainer->isHidden(), s.chat) << s.what;
    EXPECT_EQ(!v.participantsContainer->isHidden(), s.participants) << s.what;
    // Index 1 is the handle between the first and second widget. QSplitter also has a handle 0,
    // which is never visible, so asking for that one would prove nothing.
    EXPECT_EQ(!v.dividerHidden(v.mainSplitView, 1), s.mainDivider) << s.what;
    EXPECT_EQ(!v.dividerHidden(v.sidebarSplitView, 1), s.sideDivider) << s.what;
    EXPECT_EQ(v.mainSplitView->handle(1)->isEnabled(), s.mainDivider) << s.what << ": a hidden divider cannot be dragged";
    // A shown pane has room to show.
    EXPECT_GE(s.chat ? v.chatContainer->width() : 200, 200) << s.what;
    // For a pane that is closed, the limit itself stands in for the size and the comparison
    // passes; only shown panes are measured.
    EXPECT_GE(s.participants ? v.participantsContainer->width() : 200, 200) << s.what;
    EXPECT_GE(s.chat && s.participants ? v.participantsContainer->height() : 100, 100) << s.what;
    // Two panes share the side: neither is squeezed to a strip, and the
    // chat's page keeps room for messages below its own header.
    if (s.chat && s.participants) {
      // The limits are shares of the real height, in whole pixels: a side of 600 asks at least 200
      // for the chat and 150 for the participants, leaving the rest for the divider to move in.
      const int side = v.sidebarSplitView->height();
      EXPECT_GE(v.chatContainer->height(), side / 3) << s.what << ": of " << side;
      EXPECT_GE(v.participantsContainer->height(), side / 4) << s.what << ": of " << side;
      EXPECT_GE(v.chatSidebar->messageBodyContainer->height(), 240) << s.what;
    }
  }
  v.showParticipants(true);
  // Closes through the pane's own button instead of the view, the road on which the toggle in the
  // top bar could be left on.
  v.participantsSidebar->closeButton->action();
  EXPECT_TRUE(v.participantsContainer->isHidden());
  EXPECT_FALSE(widgetNamed<BoxToggleButton>(*v.mainContentController(), "participantsButton")->state()) << "closing the pane turns its toggle off";
  // Chat first this time; the table opened the participants first.
  v.showChat(true);
  v.showParticipants(true);
  QCoreApplication::processEvents();
  // Either order of opening gives both their share.
  EXPECT_GE(v.chatContainer->height(), v.sidebarSplitView->height() / 3);
  EXPECT_GE(v.participantsContainer->height(), v.sidebarSplitView->height() / 4);
  EXPECT_GE(v.chatSidebar->messageBodyContainer->height(), 240);
  shot("chat_and_participants.png");
  calls({meeting(10, {self(10), party(1, "Ann")}, addBit)}, 10);
  // The view model may be missing for a moment while the calls change over, hence the null test
  // before its id is read. The checks after this still use `v` from the first call, so they count
  // on one view serving both calls.
  ASSERT_TRUE(pump([&] { return view().viewModel() && view().viewModel()->callInfo->id == 10; }));
  EXPECT_TRUE(v.sidebarSplitView->isHidden()) << "a new call starts with the panes hidden";
  EXPECT_FALSE(widgetNamed<BoxToggleButton>(*v.mainContentController(), "chatButton")->state());
}

// Goes from wide to narrow and back, so that the captions are seen to return as well as to go.
TEST_F(CallSidebars, ATopBarTooNarrowForItsCaptionsShowsWholePicturesThatNameThemselves) {
  connected(meeting(9, {self(9), party(1, "Ann")}, addBit));
  CallViewController &v = view();
  CallMainContentController &pane = *v.mainContentController();
  auto *left = widgetNamed<QWidget>(pane, "leftStackView"), *right = widgetNamed<QWidget>(pane, "rightStackView");
  auto *share = widgetNamed<QWidget>(pane, "screenShareButton");
  auto *caption = widgetNamed<QLabel>(pane, "screenShareButtonText");
  struct Case {
    int width;
    bool panes, captions;
  };
  // The narrow case also opens both panes, which takes still more width from the top bar. The
  // third case repeats the first to show that nothing of the narrow layout sticks.
  for (const Case &c : {Case{1000, false, true}, Case{720, true, false}, Case{1000, false, true}}) {
    window().resize(c.width, 640);
    v.showParticipants(c.panes);
    v.showChat(c.panes);
    // Nothing is cut: both halves of the bar whole and apart.
    auto laidOut = [&] {
      // All conditions must hold at the same moment, since the window, captions and bar settle
      // over several turns of the event loop. QRect::right() is the last pixel inside: a left half
      // at 0 with width 300 ends at 299, so a right half starting at 300 passes as apart. The
      // geometries are relative to the parent, so both halves need the same one.
      return window().width() == c.width && caption->isHidden() == !c.captions &&
             right->width() >= right->sizeHint().width() && left->geometry().right() < right->geometry().left();
    };
    EXPECT_TRUE(pump(laidOut)) << c.width << ": " << right->width() << " of " << right->sizeHint().width();
    // The tooltip takes over the caption's text only while the caption is hidden; with the caption
    // shown it must be empty, so the same words are not given twice.
    EXPECT_EQ(share->toolTip(), c.captions ? QString() : caption->text()) << c.width;
    if (!c.captions) shot("narrow_top_bar.png");
  }
}

// One meeting is shown twice, first with muting, removal and adding permitted and then with none
// of them, so the second half also proves that reused rows drop what they showed before.
TEST_F(CallSidebars, ParticipantRowsShowOthersAndRemoveOnlyWhatThePermittedActionsAllow) {
  connected(meeting(9, {self(9), party(1, "Ann Able"), party(2, "<b>Bo</b>", std::nullopt, true), party(3, "")},
                    muteBit | kickBit | addBit));
  CallViewController &v = view();
  v.showParticipants(true);
  ParticipantsSidebarViewController &pane = *v.participantsSidebar;
  // Four participants give three rows. With the user left out, row i holds the party with id i +
  // 1, which the partid values below depend on.
  ASSERT_EQ(pane.numberOfRows(), 3) << "the user is not listed";
  std::vector<std::string> names;
  for (int i = 0; i < 3; i++) names.push_back(pane.cell(i)->name->text().toStdString());
  // Each name stands between U+2068 and U+2069, a first-strong isolate and its end, which keep
  // right-to-left text in a name from reordering what is around it. The last row is party 3's
  // number, "20" followed by 3.
  EXPECT_THAT(names, ElementsAre("\u2068Ann Able\u2069", "\u2068<b>Bo</b>\u2069", "\u2068203\u2069"))
      << "plain text, set apart from the row; the number for an empty name";
  // A QLabel left to guess the format would take this name for markup and draw a bold Bo.
  EXPECT_EQ(pane.cell(1)->name->textFormat(), Qt::PlainText);
  EXPECT_EQ(shownImageName(pane.cell(1)->muteButtonImage), "micOffIndicator");
  EXPECT_EQ(shownImageName(pane.cell(0)->muteButtonImage), "");
  EXPECT_TRUE(pane.cell(0)->hangupButton->isVisible());
  EXPECT_EQ(pane.cell(0)->hangupButton->toolTip(), l10n::localized("call_participants_kick_tooltip"));
  // The pane's buttons are pictures, found by name as a screen reader does;
  // the picture fits its small square button whole.
  EXPECT_EQ(pictureControlFault(pane.cell(0)->findChild<QWidget *>("hangupButton")), "");
  // findChild returns null when no such child exists, so the assertion has to come before the
  // picture is used.
  const auto *picture = pane.cell(0)->hangupButton->findChild<QLabel *>("hangupButtonImage");
  ASSERT_NE(picture, nullptr);
  EXPECT_LE(picture->pixmap().width(), pane.cell(0)->hangupButton->width());
  for (const char *name : {"addParticipantButton", "closeButton", "optionsMenu"})
    EXPECT_EQ(pictureControlFault(pane.findChild<QWidget *>(name)), "") << name;
  EXPECT_EQ(pictureControlFault(v.chatSidebar->findChild<QWidget *>("closeButton")), "");
  EXPECT_TRUE(pane.addParticipantButton->enabled());
  shot("participants.png");

  // The commands are read straight after the press without pumping, so the press must not return
  // until the queue has sent them all.
  pane.MuteAllPressed();
  // The three strings differ only in the last digit, so sorting them as text puts them in order of
  // partid.
  std::vector<std::string> muted = sent->taken();
  std::sort(muted.begin(), muted.end());  // sent from a concurrent queue
  EXPECT_THAT(muted, ElementsAre(R"({"action":"mute_participant","callid":9,"partid":1})",
                                                  R"({"action":"mute_participant","callid":9,"partid":2})",
                                                  R"({"action":"mute_participant","callid":9,"partid":3})"))
      << "every other participant, muted or not; never the user";
  pane.UnmuteAllPressed();
  EXPECT_EQ(sent->taken().size(), 3u);

  QTest::mouseClick(pane.cell(0)->hangupButton, Qt::LeftButton);
  // The popover controller and its window are both made on demand, so each pointer is tested
  // before the next is followed.
  ASSERT_TRUE(pump([&] { return pane.hangupPopover && pane.hangupPopover->popover && pane.hangupPopover->popover->isVisible(); }));
  EXPECT_EQ(pane.hangupPopover->removeNameText->text(), l10n::localizedFormat("call_kickParticipant_title", {"\u2068Ann Able\u2069"}));
  shot("participants_remove.png");
  EXPECT_TRUE(sent->taken().empty()) << "nothing before the confirmation";
  QTest::mouseClick(pane.hangupPopover->removeButton, Qt::LeftButton);
  EXPECT_THAT(sent->taken(), ElementsAre(R"({"action":"kick_participant","callid":9,"partid":1})"));
  EXPECT_THAT(log.text(), HasSubstr("Participants: user confirmed kick of participant 1"));

  // Muted no more, removal not permitted, no add: a recycled row keeps nothing.
  // A name with overrides and isolates of its own is shown and read out
  // without them, so it cannot reorder itself or what stands beside it.
  calls({meeting(9, {self(9), party(1, "\u202eexe.txt Ann"), party(2, "\u05e9\u05dc\u05d5\u05dd \u2067x"), party(3, "")}, 0)},
        9);
  // Makes the pane read the new participants now, so the rows below can be checked without
  // waiting.
  pane.refresh();
  // `shown` is the text drawn by the cell's label, `read` the text the table's model gives for the
  // same row. They come from different places and could drift apart.
  QStringList shown, read;
  for (int i = 0; i < 3; i++) {
    shown << pane.cell(i)->name->text();
    read << pane.table->model()->index(i, 0).data(Qt::DisplayRole).toString();
  }
  // The override U+202E and the unclosed isolate U+2067 inside the names are gone, and only the
  // pair put around each name is left. Had U+2067 stayed, the closing U+2069 would have ended it
  // and not the outer isolate.
  const QStringList isolated{QString::fromUtf8("\u2068exe.txt Ann\u2069"),
                             QString::fromUtf8("\u2068\u05e9\u05dc\u05d5\u05dd x\u2069"),
                             QString::fromUtf8("\u2068203\u2069")};
  EXPECT_EQ(shown, isolated);
  // Only the two names are compared; the row that falls back to a number is left out.
  EXPECT_EQ(read.mid(0, 2), isolated.mid(0, 2)) << "read out as drawn";
  shot("participants_isolated_names.png");
  EXPECT_EQ(shownImageName(pane.cell(1)->muteButtonImage), "");
  for (int i = 0; i < 3; i++) EXPECT_FALSE(pane.cell(i)->hangupButton->isVisible()) << i;
  // The two controls react differently to a missing permission: the remove buttons disappear,
  // while the add button stays in place and is disabled.
  EXPECT_FALSE(pane.addParticipantButton->enabled());
  EXPECT_TRUE(pane.addParticipantButton->isVisible()) << "disabled, still shown";
}

// First walks the lock state and the right to control the meeting through one call, then checks
// the commands, with the end of the meeting answered once each way.
TEST_F(CallSidebars, LockFollowsTheCoreAndEndingTheMeetingAsksFirst) {
  struct Row {
    std::optional<bool> locked, controls;
    bool lockItem, unlockItem, icon, menu;
  };
  // An unset value reads as the cautious one: an unknown lock state shows the meeting as unlocked,
  // and an unknown control right disables the menu. The lock icon follows the lock state while the
  // menu follows the control right, so a locked meeting shows its icon even when the user cannot
  // unlock it.
  for (const Row &r : {Row{std::nullopt, std::nullopt, true, false, false, false},
                       Row{false, true, true, false, false, true}, Row{true, false, false, true, true, false}}) {
    Call c = meeting(9, {self(9), party(1, "Ann")}, 0);
    c.conferenceLockStatus = r.locked;
    // Keeps three cases apart: true becomes 1, false becomes 0, and an unset value stays unset.
    // The cast to an optional is needed to give both branches of the conditional one type.
    c.conferenceControlSet = r.controls ? (*r.controls ? 1u : 0u) : std::optional<uint32_t>();
    calls({c}, 9);
    ASSERT_TRUE(pump([&] { return window().isVisible(); }));
    view().showParticipants(true);
    ParticipantsSidebarViewController &pane = *view().participantsSidebar;
    EXPECT_EQ(pane.lockMeetingMenuItem->isVisible(), r.lockItem);
    EXPECT_EQ(pane.unlockMeetingMenuItem->isVisible(), r.unlockItem);
    EXPECT_EQ(pane.lockedMeetingIcon->isVisible(), r.icon);
    if (r.icon) {
      EXPECT_EQ(pictureControlFault(pane.lockedMeetingIcon), "");
      shot("participants_locked.png");
    }
    EXPECT_EQ(pane.optionsMenu->isEnabled(), r.menu);
  }
  ParticipantsSidebarViewController &pane = *view().participantsSidebar;
  // The rows above changed the call three times; anything sent on the way must not mix with the
  // menu's commands.
  sent->taken();
  // The last row left the meeting locked, yet both commands are expected: each item sends its own,
  // whatever state the meeting is in. Neither command carries a call id.
  pane.lockMeetingMenuItem->trigger();
  pane.unlockMeetingMenuItem->trigger();
  EXPECT_THAT(sent->taken(), ElementsAre(R"({"action":"lock_conference"})", R"({"action":"unlock_conference"})"));
  // Cancel goes first, so a command that was sent regardless of the answer would be caught before
  // the confirming run.
  answerAlertWith(l10n::localized("dialog_cancel"));
  pane.endMeetingPressed();
  EXPECT_TRUE(sent->taken().empty()) << "cancelled";
  answerAlertWith(l10n::localized("call_endMeeting_confirm"));
  pane.endMeetingPressed();
  EXPECT_THAT(sent->taken(), ElementsAre(R"({"action":"end_conference"})"));
}

// Takes the half-open range [from, to); `to` must not pass the number of entries, as the index is
// not checked. The names come back as stored in the entries, without the isolates that the lists'
// rows put around them.
std::vector<std::string> namesIn(const TownHallEntries &entries, size_t from, size_t to) {
  std::vector<std::string> out;
  for (size_t i = from; i < to; i++) out.push_back(entries.participantViews[i].name->toStdString());
  return out;
}

// Follows one town hall through the split into lists, the buttons, the name filter and finally a
// hall without presenters or permissions. Entries are addressed by one running index, presenters
// first and audience after, so the expected order of names is the key to every number passed to
// press().
TEST_F(CallSidebars, TheTownHallSplitsByRoleOnlyAndTheFilterNarrowsBothLists) {
  using Button = TownHallList::Button;
  // [you (presenter), A, P (presenter), B], and a role the user interface
  // does not know: audience, like none at all.
  Call hall = meeting(9, {party(1, "Alma"), party(2, "Pia", 2u), party(3, "Ben", 3u), party(4, "Cyd Odd", 7u)},
                      muteBit | kickBit | presenterBit | addBit, true);
  // The user goes in front, so the list starts as you, Alma, Pia, Ben, Cyd. Swapping presenters at
  // the front with audience from the back gives Cyd, Alma, Ben, Pia, you; the pane then lists the
  // presenters' part first.
  hall.participants.insert(hall.participants.begin(), self(9, 2u));
  connected(hall);
  CallViewController &v = view();
  v.showParticipants(true);
  ASSERT_EQ(v.participantsContainer->currentWidget(), v.townHallSidebar) << "a town hall has its own pane";
  TownHallParticipantsViewController &pane = *v.townHallSidebar;
  // The result tells whether the entry offers that button at all. A button that is offered but has
  // nothing to do still gives true, so `sent` has to be checked as well.
  auto press = [&](size_t entry, Button which) {
    return clickTownHallButton(pane.presentersList, pane.attendeesList, entry, which);
  };
  const QString youText = l10n::localized("call_participants_you_text");
  ASSERT_EQ(pane.entries.participantViews.size(), 5u);
  EXPECT_THAT(namesIn(pane.entries, 0, 2), ElementsAre("Pia", youText.toStdString())) << "the presenters";
  EXPECT_THAT(namesIn(pane.entries, 2, 5), ElementsAre("Cyd Odd", "Alma", "Ben")) << "the audience, as the swap leaves it";
  EXPECT_EQ(pane.presentersList->count(), 2u);
  EXPECT_EQ(pane.attendeesList->count(), 3u);
  EXPECT_EQ(pane.attendeesList->model()->index(0, 0).data().toString(), QString::fromUtf8("\u2068Cyd Odd\u2069"))
      << "the list's own rows, each name set apart";
  EXPECT_TRUE(pane.emptySpotlightTip->isHidden());
  // The separator is left out at the end of each list, not only at the end of all entries: entry 1
  // closes the presenters and entry 4 the audience.
  EXPECT_FALSE(pane.entries.participantViews[1].bottomSeparatorShown) << "the last presenter";
  EXPECT_TRUE(pane.entries.participantViews[2].bottomSeparatorShown);
  EXPECT_FALSE(pane.entries.participantViews[4].bottomSeparatorShown) << "the last of the audience";
  // Points into the entries themselves, so it is good only until they are rebuilt; it is not used
  // after the refresh() further down.
  const TownHallParticipantView &pia = pane.entries.participantViews[0];
  EXPECT_EQ(pia.presenterImage(), "presenterRemove");
  EXPECT_EQ(pia.presenterToolTip(), l10n::localized("call_spotlight_speakerRemove_tooltip"));
  EXPECT_EQ(pane.entries.participantViews[3].presenterImage(), "presenterAdd");
  EXPECT_EQ(pane.entries.participantViews[1].hangupToolTip(), l10n::localized("call_participants_kickSelf_tooltip"));
  EXPECT_FALSE(pia.muteButtonShown) << "never shown";
  // Each row on screen holds its name and its two buttons, side by side.
  const QRect row = pane.presentersList->visualRect(pane.presentersList->model()->index(0, 0));
  const QRect presenter = pane.presentersList->buttonRect(0, Button::presenter);
  const QRect hangup = pane.presentersList->buttonRect(0, Button::hangup);
  EXPECT_TRUE(row.contains(presenter) && row.contains(hangup));
  EXPECT_LT(presenter.right(), hangup.left());
  // The list is exactly as tall as its two rows, with no empty space left below them.
  EXPECT_EQ(pane.presentersList->height(), 2 * TownHallList::rowHeight);
  shot("town_hall.png");

  // The same button works both ways by role: Pia has role 2 and loses the presenter's place, Ben
  // has role 3 and is given it.
  EXPECT_TRUE(press(0, Button::presenter));
  EXPECT_TRUE(press(4, Button::presenter));  // Ben, an attendee
  EXPECT_THAT(sent->taken(), ElementsAre(R"({"action":"unmake_presenter","callid":9,"partid":2})",
                                         R"({"action":"make_presenter","callid":9,"partid":3})"));
  for (size_t other : {2, 3})  // an unknown role and none: neither can be changed
    EXPECT_TRUE(press(other, Button::presenter));
  EXPECT_TRUE(sent->taken().empty());
  // On the user's own row the button leaves the call: it sends a plain hangup without a partid,
  // and does so without asking.
  EXPECT_TRUE(press(1, Button::hangup));  // the user's own
  EXPECT_THAT(sent->taken(), ElementsAre(R"({"action":"hangup","callid":9})"));
  // Another's remove button asks first, from a popover at that button.
  EXPECT_TRUE(press(3, Button::hangup));  // Alma
  // The window is made only on the press and appears over the following events, so it is waited
  // for before its text is read.
  ASSERT_TRUE(pump([&] { return pane.hangupPopover && pane.hangupPopover->popover && pane.hangupPopover->popover->isVisible(); }));
  EXPECT_EQ(pane.hangupPopover->removeNameText->text(), l10n::localizedFormat("call_kickParticipant_title", {"\u2068Alma\u2069"}));
  shot("town_hall_remove.png");
  shot("town_hall_remove_question.png", pane.hangupPopover->popover);
  EXPECT_TRUE(sent->taken().empty()) << "nothing before the confirmation";
  QTest::mouseClick(pane.hangupPopover->removeButton, Qt::LeftButton);
  EXPECT_THAT(sent->taken(), ElementsAre(R"({"action":"kick_participant","callid":9,"partid":1})"));

  // Capitals typed match in any case, in both lists; the user is not searched.
  QTest::keyClicks(pane.searchField, "A");
  ASSERT_TRUE(pane.filterSearchView->isVisible());
  // The typed text is kept in lower case, which is how a capital A finds the small a in "Pia". The
  // user is called Ada and would match too, but is left out of the search.
  EXPECT_EQ(pane.filterSearchView->filterString, "a");
  std::vector<std::string> found = namesIn(pane.filterSearchView->entries, 0, pane.filterSearchView->entries.participantViews.size());
  EXPECT_THAT(found, ElementsAre("Pia", "Alma")) << "presenters first";
  EXPECT_FALSE(pane.filterSearchView->spotlightContainer->isHidden());
  EXPECT_EQ(pane.filterSearchView->spotlightStackView->count(), 1u);
  EXPECT_EQ(pane.filterSearchView->audienceStackView->count(), 1u);
  shot("town_hall_filter.png");
  // A press in the results is a press in the lists.
  EXPECT_TRUE(clickTownHallButton(pane.filterSearchView->spotlightStackView, pane.filterSearchView->audienceStackView,
                                  1, Button::presenter));
  EXPECT_THAT(sent->taken(), ElementsAre()) << "Alma has no role: nothing to change";
  EXPECT_TRUE(clickTownHallButton(pane.filterSearchView->spotlightStackView, pane.filterSearchView->audienceStackView,
                                  0, Button::presenter));
  EXPECT_THAT(sent->taken(), ElementsAre(R"({"action":"unmake_presenter","callid":9,"partid":2})"));
  // The keys are added to what is already in the field, which now reads "Alm"; Pia drops out and
  // the presenters' part is hidden with her. The next two keys make it "Almzz", which nobody
  // matches.
  QTest::keyClicks(pane.searchField, "lm");
  found = namesIn(pane.filterSearchView->entries, 0, pane.filterSearchView->entries.participantViews.size());
  EXPECT_THAT(found, ElementsAre("Alma"));
  EXPECT_TRUE(pane.filterSearchView->spotlightContainer->isHidden());
  // Alma is now the last of the results, so the separator rule is applied to the filtered list and
  // not carried over from the full one.
  EXPECT_FALSE(pane.filterSearchView->entries.participantViews[0].bottomSeparatorShown);
  QTest::keyClicks(pane.searchField, "zz");
  EXPECT_TRUE(pane.filterSearchView->entries.participantViews.empty());
  EXPECT_EQ(pane.filterSearchView->audienceStackView->count(), 0u);
  EXPECT_FALSE(pane.filterSearchView->noResultsTip->isHidden());
  pane.searchField->clear();
  EXPECT_FALSE(pane.filterSearchView->isVisible()) << "clearing the field ends the search";

  // Without bit 9 nobody is offered the presenter button, and with no
  // presenter the tip says so.
  Call plain = meeting(9, {party(1, "Alma", 3u), party(3, "Ben")}, 0, true);
  // Without a role 2 in the list nothing is swapped, so the order stays you, Alma, Ben. That is
  // why entry 0 below is the user and entry 1 somebody else.
  plain.participants.insert(plain.participants.begin(), self(9, 3u));
  calls({plain}, 9);
  // Rebuilds the entries, and with them the lists' rows, from the call just fed in.
  pane.refresh();
  EXPECT_FALSE(pane.emptySpotlightTip->isHidden());
  EXPECT_EQ(pane.emptySpotlightTipText->text(), l10n::localized("call_spotlight_speakersNone_placeholder"));
  for (const auto &e : pane.entries.participantViews) EXPECT_FALSE(e.presenterButtonShown);
  for (size_t i = 0; i < pane.entries.participantViews.size(); i++) EXPECT_FALSE(press(i, Button::presenter)) << i;
  EXPECT_FALSE(press(1, Button::hangup)) << "another's, without bit 8";
  EXPECT_TRUE(press(0, Button::hangup)) << "the user's own, always";
  EXPECT_EQ(pane.presentersList->count(), 0u);
  // isVisibleTo asks whether the button itself is hidden, whatever the state of the windows above
  // it. Unlike the ordinary participants pane, the town hall removes the add button when adding is
  // not permitted.
  EXPECT_FALSE(pane.addParticipantButton->isVisibleTo(&pane));
}

// Checks the reordering on its own, without widgets: the audience moves to the front, the
// presenters to the back, and the result is where the presenters begin.
TEST(TownHallPartition, AudienceFirstByRoleOnly) {
  struct Row {
    std::vector<std::optional<uint32_t>> roles;
    std::vector<uint32_t> order;  // ids after the partition
    // The size of the audience, and so also the index of the first presenter.
    size_t k;
  };
  // In the first row ids 1 and 3 are presenters. Swapping id 1 with id 4 gives 4, 2, 3, 1 with two
  // in the audience; the order inside the groups is not kept. The last row shows that only role 2
  // makes a presenter, as 0, 1, 3 and 9 all stay in the audience.
  for (const Row &r : {Row{{2u, std::nullopt, 2u, 3u}, {4, 2, 3, 1}, 2}, Row{{}, {}, 0}, Row{{2u, 2u}, {1, 2}, 0},
                       Row{{0u, 1u, 3u, 9u}, {1, 2, 3, 4}, 4}}) {
    std::vector<CallInfo::Participant> list;
    // Ids are given by position from 1, so the order of ids after the call shows where each
    // participant went.
    for (size_t i = 0; i < r.roles.size(); i++) list.push_back(party(static_cast<uint32_t>(i + 1), "p", r.roles[i]));
    EXPECT_EQ(townHallPartition(list), r.k);
    std::vector<uint32_t> ids;
    for (const auto &p : list) ids.push_back(p.id);
    EXPECT_EQ(ids, r.order);
  }
}

TEST(ConsultationTime, MinutesReadTwoDigitsThenPlainThenLeadingZero) {
  struct Row {
    int m, s;
    const char *text;
  };
  // The values sit on both sides of each change: 9 and 10, where the padding zero ends, and 99 and
  // 100, where a zero is put in front again. Seconds keep two digits throughout.
  for (const Row &r : {Row{0, 0, "00:00"}, Row{0, 59, "00:59"}, Row{9, 5, "09:05"}, Row{10, 0, "10:00"},
                       Row{99, 59, "99:59"}, Row{100, 0, "0100:00"}})
    EXPECT_EQ(ConsultationViewController::timeText(r.m, r.s).toStdString(), r.text);
}

// A call that belongs to `parent`. The same state goes to the call and to its far party: the test
// uses 2 while it rings and 4 once answered. The user is not among its participants.
Call consultationOf(uint32_t id, uint32_t parent, uint32_t state, uint32_t permitted, bool audioOnly = false) {
  Call c;
  c.id = id;
  c.state = state;
  c.title = "Cy Consult";
  c.classification = 3;
  // Ties the call to the main one; the main call has to be in the same list for the view to have
  // something to return to.
  c.parentId = parent;
  c.evsipPermittedActions = permitted;
  c.evsipVideoAvailability = audioOnly ? 1 : 0;
  Participant far = party(1, "Cy Consult");
  // party() sets 4, which would show the far end as connected while the call is still ringing.
  far.state = state;
  c.participants.push_back(far);
  return c;
}

// Plays two consultations on one main call: a transfer that is completed, then an add that is
// cancelled. The core's part is played by the lists passed to calls().
TEST_F(CallSidebars, AConsultationShowsItsViewWithAMeasuredTimerAndCompletesOrCancels) {
  Call main = meeting(9, {self(9), party(1, "Ann")}, transferBit | conferenceBit);
  main.classification = 0;
  connected(main);
  // Kept for the whole test and set again for the second consultation, so the same view model has
  // to stay in use while other calls come and go.
  std::shared_ptr<CallViewModel> vm = view().viewModel();
  // Has to be set before the consultation starts, as it selects the command that is sent: transfer
  // gives start_transfer.
  vm->consultationType = CallViewModel::ConsultationType::transfer;
  vm->initiateConsultationCall(CallCommand::toDialString("3003", false));
  EXPECT_THAT(sent->taken(), ElementsAre(R"({"action":"start_transfer","callid":9})"));
  EXPECT_FALSE(view().isInConsultation) << "the view opens only when the core reports the call";

  ConsultationViewController &c = *view().consultationController;
  // Opened only so that there is a pane to be hidden when the consultation's view appears.
  view().showParticipants(true);
  // The consultation is the active call, still ringing and with nothing permitted. Its arrival
  // also lets go the dial to 3003 that had been held back.
  calls({main, consultationOf(12, 9, 2, 0)}, 12);
  ASSERT_TRUE(pump([&] { return c.isVisible(); }));
  EXPECT_TRUE(view().isInConsultation);
  EXPECT_TRUE(view().sidebarSplitView->isHidden()) << "the panes make way";
  EXPECT_GE(c.geometry().top(), widgetNamed<QWidget>(*view().mainContentController(), "topBar")->geometry().bottom()) << "below the top bar";
  EXPECT_EQ(c.timeLabel->text(), l10n::localized("call_calling"));
  EXPECT_FALSE(c.videoViewMask->isHidden());
  EXPECT_FALSE(c.addToCallButton->enabled()) << "not while it rings";
  EXPECT_EQ(c.nameLabel->text(), "Cy Consult");
  EXPECT_THAT(sent->taken(), ElementsAre(HasSubstr("3003"))) << "the waiting dial";

  // Answered: the clock runs from here; a late tick shows the measured time.
  calls({main, consultationOf(12, 9, 4, transferBit)}, 12);
  // The checks follow the new list without pumping, so a view that is already open has to take a
  // change of state at once.
  EXPECT_TRUE(c.timer.isActive());
  EXPECT_TRUE(c.videoViewMask->isHidden());
  EXPECT_EQ(c.videoPlayer.state(), StreamPlayer::PlaybackState::running);
  EXPECT_EQ(c.addToCallButtonText->text(), l10n::localized("call_transferCall_button"));
  EXPECT_TRUE(c.addToCallButton->enabled()) << "a transfer needs bit 2";
  // The clock counts in milliseconds and the display cuts off the rest: 59400 ms read 00:59, not
  // 01:00.
  now += 59400;
  c.timerTick();
  EXPECT_EQ(c.timeLabel->text(), "00:59");
  // Now 61000 ms since the answer, which is 01:01. Only two ticks have been given, so a display
  // that counted ticks would read 00:02.
  now += 1600;  // two ticks' time, one tick
  c.timerTick();
  EXPECT_EQ(c.timeLabel->text(), "01:01");
  shot("consultation.png");

  // The command names the consultation call, 12, and not the main call 9 that start_transfer
  // named.
  QTest::mouseClick(c.addToCallButton, Qt::LeftButton);
  EXPECT_THAT(sent->taken(), ElementsAre(R"({"action":"complete_transfer","callid":12})"));
  EXPECT_FALSE(c.isVisible()) << "the completing button removes the view at once";
  EXPECT_FALSE(c.timer.isActive());

  // The next consultation is an add, cancelled: the consultation call is
  // hung up; a held main call is resumed.
  calls({main}, 9);
  sent->taken();
  vm->consultationType = CallViewModel::ConsultationType::add;
  Call held = main;
  // State 5 marks the main call as held, the condition for the resume expected below.
  held.state = 5;
  // No dial is started from here this time: the view opens on the reported call alone, with the
  // type set above deciding its button.
  calls({held, consultationOf(13, 9, 2, 0)}, 13);
  ASSERT_TRUE(pump([&] { return c.isVisible(); }));
  calls({held, consultationOf(13, 9, 4, conferenceBit)}, 13);
  EXPECT_EQ(c.addToCallButtonText->text(), l10n::localized("call_addToCall_button"));
  EXPECT_TRUE(c.addToCallButton->enabled()) << "an add needs bit 3";
  sent->taken();
  // The order matters: the consultation is hung up first and the held main call resumed after it.
  QTest::mouseClick(c.cancelButton, Qt::LeftButton);
  EXPECT_THAT(sent->taken(), ElementsAre(R"({"action":"hangup","callid":13})", R"({"action":"resume","callid":9})"));
  EXPECT_FALSE(c.isVisible());
}

// Number and display number are the same text, so shownText() gives back exactly what was put in.
SearchResults::Result dialResult(const std::string &text) {
  SearchResults::DialString d;
  d.number.number = d.number.displayNumber = text;
  return d;
}

// Gives an empty string for any other kind of result, so a wrong kind fails the comparison and
// does not throw.
std::string shownText(const SearchResults::Result &r) {
  const auto *d = std::get_if<SearchResults::DialString>(&r);
  return d ? d->number.displayNumber : std::string();
}

// First proves that late replies are dropped, with a search that answers out of order on purpose,
// then follows a contact's detail to the two kinds of dial it can start.
TEST_F(CallSidebars, TheSlideOverShowsOnlyTheNewestSearchAndItsDetailStartsConsultations) {
  // A recording fake of the core's search: the first older search to come
  // answers only once the newest one's reply is shown (or at the test
  // limit). It holds one worker; the others answer at once. Shared with
  // the workers, which may outlive a failed test.
  struct Searches {
    std::mutex lock;
    std::condition_variable newestShown;
    // `held` is set by the one search that waits, so a second older one passes it by; `released`
    // lets the waiting one go. All fields are read and written under `lock`.
    bool held = false, released = false;
    std::vector<std::string> asked;
  };
  auto searches = std::make_shared<Searches>();
  CallScreenSeams screens;
  screens.searchCallable = [searches](const std::string &text) {
    std::unique_lock<std::mutex> l(searches->lock);
    searches->asked.push_back(text);
    // With "A" and "Ab" still to come, whichever arrives first waits here and the other answers at
    // once. The wait gives up the lock, so the remaining searches can be noted and answered
    // meanwhile.
    if (text != "Abc" && !searches->held) {
      searches->held = true;
      searches->newestShown.wait_for(l, test_wait_limit, [&] { return searches->released; });
    }
    // The reply repeats the question, so the result on show tells which search it came from.
    return std::optional<std::vector<SearchResults::Result>>({dialResult("reply to " + text)});
  };
  auto release = [searches] {
    std::lock_guard<std::mutex> l(searches->lock);
    // Set under the lock and before the notification, so a search that has not begun to wait finds
    // the flag already set and does not sleep through the signal.
    searches->released = true;
    searches->newestShown.notify_all();
  };
  auto asked = [searches] {
    std::lock_guard<std::mutex> l(searches->lock);
    return searches->asked;
  };
  int invites = 0;
  screens.inviteSheet = [&invites] { invites++; };
  // Replaces the board SetUp made, which knows nothing of the recording search. It has to come
  // before connected(), as the call window belongs to the board.
  makeBoard(std::move(screens));
  Call main = meeting(9, {self(9), party(1, "Ann")}, transferBit | conferenceBit | addBit);
  main.classification = 0;
  // Marks the main call as audio only, which the dial to a number takes over as call_type 1 below.
  main.evsipVideoAvailability = 1;
  connected(main);
  CallViewController &v = view();
  QTest::mouseClick(widgetNamed<BoxButton>(*v.mainContentController(), "transferCallButton"), Qt::LeftButton);
  AddParticipantSidebarController &panel = *v.addParticipantsSlideover;
  ASSERT_TRUE(pump([&] { return panel.isVisible() && panel.cancelButton->isEnabled(); }));
  EXPECT_EQ(panel.width(), 320) << "no pane open: the slide-over's own width";
  EXPECT_EQ(panel.sidebarTitle->text(), l10n::localized("call_transferCall_button"));
  QTest::keyClicks(panel.searchField, "Abc");
  ASSERT_TRUE(pump([&] { return asked().size() == 3; }));
  // Each search runs on a worker of its own, so they may reach the core in
  // any order; which reply shows is checked below.
  std::vector<std::string> each = asked();
  std::sort(each.begin(), each.end());
  EXPECT_EQ(each, (std::vector<std::string>{"A", "Ab", "Abc"})) << "one search per keystroke";
  // The newest reply has to be on show before the held one is released; otherwise the test would
  // not prove that a late reply leaves it alone.
  ASSERT_TRUE(pump([&] { return panel.omnisearchResultsController->results.size() == 1; }));
  release();
  auto dropped = [&] {
    // Counts the log's lines of this kind; each search for the next starts one character after the
    // last hit. Two are expected, one for "A" and one for "Ab".
    const std::string text = log.text(), line = "Dropped an older reply to search_callable";
    size_t n = 0;
    for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) n++;
    return n;
  };
  // All three were numbered before any reply came back: both older ones go.
  ASSERT_TRUE(pump([&] { return dropped() == 2; })) << "the older replies have come and gone";
  ASSERT_EQ(panel.omnisearchResultsController->results.size(), 1u);
  EXPECT_EQ(shownText(panel.omnisearchResultsController->results[0]), "reply to Abc")
      << "an older reply never replaces a newer one";
  shot("add_participant.png");
  panel.searchField->clear();
  EXPECT_FALSE(panel.omnisearchResultsController->isVisible()) << "an empty query hides the list";
  EXPECT_EQ(asked().size(), 3u) << "and asks nothing";
  panel.omnisearchResultsController->textFieldClicked(nullptr, QString());
  EXPECT_EQ(invites, 1) << "the results' invite tip opens the sheet the call screens were given";

  // A contact's detail: numbers labelled by type, in the core's order.
  auto chat = ChatModel::create("77");
  IMDetail detail;
  detail.id = "77";
  IMDetail::Other partner;
  // Comes back as member_index in the dial to the contact.
  partner.index = 2;
  partner.name.full = "Cy Contact";
  // Gives the numbers 301, 302 and 303, with a different type each, so both the label and the
  // dialled number show which row was used.
  for (uint32_t type : {1u, 2u, 3u}) {
    UserNumber n;
    n.type = type;
    n.number = n.displayNumber = "30" + std::to_string(type);
    // As the core gives it: the number object is sent back as it came.
    auto json = std::make_shared<JsonBuilder>();
    json->set("type", type).set("number", n.number);
    n.json = json;
    partner.numbers.push_back(n);
  }
  detail.other = partner;
  // Filled in before the view model is made from the chat, as no core is there to supply the
  // detail later.
  chat->detail = detail;
  AddParticipantDetailController &pane = *panel.detailController;
  panel.omnisearchInfoClicked("77");
  // Puts the prepared chat in place of what the info click opened; bind() then has to run for the
  // pane to show the new view model.
  pane.viewModel = AddParticipantDetailViewModel::create(chat, v.viewModel());
  pane.bind();
  EXPECT_FALSE(panel.searchField->isVisible());
  EXPECT_TRUE(panel.backButton->isVisible());
  EXPECT_EQ(pictureControlFault(panel.findChild<QWidget *>("backButton")), "");
  EXPECT_EQ(pane.duologueTitle->text(), "Cy Contact");
  // Given no avatar, the contact's initials on a colour, not a black disc.
  EXPECT_EQ(pane.avatarBox->shownInitials(), "CC");
  EXPECT_NE(pane.avatarBox->avatar()->colour(), 0u);
  std::vector<std::string> labels;
  for (const ContactOptionDataCell &c : pane.viewModel->contactOptions) labels.push_back(c.method.toStdString());
  EXPECT_EQ(labels, (std::vector<std::string>{l10n::localized("contact_number_extension").toStdString(),
                                              l10n::localized("contact_number_external").toStdString(),
                                              l10n::localized("contact_number_mobile").toStdString()}));
  shot("add_participant_detail.png");
  sent->taken();
  ASSERT_EQ(pane.contactOptions->rows().size(), 3u);
  // The third row is the mobile number, 303, which must turn up in the waiting dial.
  pane.contactOptionClicked(pane.contactOptions->rows()[2], nullptr);
  std::vector<std::string> out = sent->taken();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0], R"({"action":"start_transfer","callid":9})") << "the dial waits for the consultation call";
  // Asserted before it is followed, since without a waiting call there is no command to look at.
  // The dial stays here until the consultation call is reported.
  ASSERT_TRUE(board->awaitingConsultationCall);
  EXPECT_THAT(dataToJson(board->awaitingConsultationCall->command->toDict()).value_or(""),
              AllOf(HasSubstr("303"), HasSubstr(R"("call_type":1)"))) << "the main call's audio-only media";
  // A second choice while the first still waits: the waiting command becomes a dial to the contact
  // as a member, with call_type 0 even though the main call is audio only.
  QTest::mouseClick(pane.videoButton, Qt::LeftButton);
  sent->taken();
  EXPECT_THAT(dataToJson(board->awaitingConsultationCall->command->toDict()).value_or(""),
              AllOf(HasSubstr(R"("action":"dial_member")"), HasSubstr(R"("convid":"77")"),
                    HasSubstr(R"("member_index":2)"), HasSubstr(R"("call_type":0)")));
  EXPECT_TRUE(pump([&] { return !panel.isVisible(); })) << "the video button closes the panel";
}

}  // namespace
