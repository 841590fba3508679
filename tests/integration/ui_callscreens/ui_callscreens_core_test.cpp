// The call screens in front of the real core signed in to the stand-in
// service, on a desktop session: every form of the one call entry point
// reaches the service as its dial (a refused dial opens no window; one the
// core refuses, the service gone, is told in an alert); a
// dialled call that the service answers opens the call window at
// connecting or waiting, runs to in-call, and closing the window hangs it
// up at the service; a number of the directory shows that person; a ringing call of the service floats its incoming
// window, whose answer, ignore and reject reach the service; the call
// pane's mute, keypad, hang-up and end bar work through the core; a
// missing microphone or speaker of the core's sound server shows its
// badge; the add-participant panel searches the service's directory
// through the core and starts the transfer to the person chosen.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <optional>

#include <QAbstractButton>
#include <QApplication>
#include <QCursor>
#include <QMessageBox>
#include <QTimer>
#include <QParallelAnimationGroup>

#include "phone/hollin/desktop/app/ecapi/JsonConversion.h"
#include "phone/hollin/desktop/app/ecapi/commands/CallCommands.h"
#include "phone/hollin/desktop/app/helpers/Colours.h"
#include "phone/hollin/desktop/app/helpers/L10n.h"
#include "phone/hollin/desktop/app/helpers/ModalAlert.h"
#include "phone/hollin/desktop/app/models/callviews/CallHelper.h"
#include "phone/hollin/desktop/app/models/callviews/SwitchboardViewModel.h"
#include "phone/hollin/desktop/app/view/calling/CallMainContentController.h"
#include "phone/hollin/desktop/app/view/calling/CallImages.h"
#include "phone/hollin/desktop/app/omnisearch/OmnisearchResultsViewController.h"
#include "phone/hollin/desktop/app/replies/Requests.h"
#include "phone/hollin/desktop/app/view/calling/AddParticipant.h"
#include "phone/hollin/desktop/app/view/calling/CallScreens.h"
#include "phone/hollin/desktop/app/view/calling/ConsultationViewController.h"
#include "phone/hollin/desktop/app/view/calling/ParticipantsSidebar.h"
#include "phone/hollin/desktop/app/view/calling/TownHall.h"
#include "phone/hollin/desktop/app/view/calling/CallViewController.h"
#include "phone/hollin/desktop/app/view/calling/IncomingCallWindow.h"
#include "phone/hollin/desktop/app/view/calling/KeypadController.h"
#include "phone/hollin/desktop/app/view/calling/PopoverWindow.h"
#include "phone/hollin/desktop/app/view/customviews/AvatarView.h"
#include "phone/hollin/desktop/app/view/customviews/ShapeViews.h"
#include "phone/hollin/desktop/app/view/segues/SlideInSidebarAnimator.h"
#include "tests/integration/ui_callscreens/call_screens_on_core.h"
#include "tests/support/free_port.h"
#include "tests/support/pulse_server.h"
#include "tests/support/python_oracle.h"
#include "tests/support/ui_queue_settled.h"
#include "tests/support/ui_town_hall.h"
#include "tests/support/widget_named.h"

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
  auto json = std::make_shared<JsonBuilder>();
  json->set("evsip_type", 2).set("number", digits).set("contact_type", 1).set("contact_id", 0);
  n.json = json;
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

// With the service gone the core refuses every dial; the user is told so
// in the alert, and no window shows.
using ServiceGoneOnTheCore = RefusalsShown<CallScreensOnTheCore>;

TEST_F(ServiceGoneOnTheCore, ARefusedDialIsToldInAnAlert) {
  kill(service.pid, SIGTERM);
  wait_exit(service.pid);
  service.pid = -1;
  ASSERT_TRUE(turn([&] { return !onCore.provisioning->connected.value_or(true); }, 60)) << "the core never lost it";
  AlertSeen seen =
      alertAfter([] { CallHelper::shared().initiateCallToDialString("2002", false); }, "dial_refused.png");
  ASSERT_FALSE(seen.text.isEmpty()) << log.text().substr(0, 8000);
  EXPECT_EQ(seen.text, "PBX communication failure.");
  EXPECT_EQ(seen.buttons, QStringList{"OK"});
  EXPECT_TRUE(turn([&] { return QApplication::activeModalWidget() == nullptr; }, 10)) << "the alert stayed";
  EXPECT_FALSE(controller().window()->isVisible());
  EXPECT_NE(log.text().find("The core refused the call: PBX communication failure."), std::string::npos);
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
  callWindowPicture(UiSession::screens("ui_callscreens_core") / "in_call.png");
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
    QTest::mouseClick(widgetNamed<BoxToggleButton>(pane, "muteButton"), Qt::LeftButton);
    EXPECT_TRUE(turn([&] { return widgetNamed<BoxToggleButton>(pane, "muteButton")->state() == muted; }, 30)) << "muted " << muted;
    EXPECT_TRUE(turn([&] { return board->audioModel()->muted == muted; }, 5));
  }
  pane.showKeypad();
  ASSERT_TRUE(turn([&] { return widgetNamed<PopoverWindow>(pane, "keypadPopover")->isVisible(); }, 10));
  QTest::mouseClick(widgetNamed<KeypadController>(pane, "keypadViewController")->key("7"), Qt::LeftButton);
  EXPECT_TRUE(turn([&] { return log.text().find("Dialing digit") != std::string::npos; }, 10));
  EXPECT_EQ(log.text().find("Dialing 7"), std::string::npos);
  widgetNamed<PopoverWindow>(pane, "keypadPopover")->close();
  callWindowPicture(UiSession::screens("ui_callscreens_core") / "pane_in_call.png");
  QTest::mouseClick(widgetNamed<BoxButton>(pane, "hangupButton"), Qt::LeftButton);
  EXPECT_TRUE(recorded("778 ENDCALL")) << log.text().substr(0, 8000);
  ASSERT_TRUE(turn([&] { return widgetNamed<QWidget>(pane, "callEndBar")->isVisible(); }, 30)) << "the end bar after the hang-up";
  callWindowPicture(UiSession::screens("ui_callscreens_core") / "pane_ended.png");
  QTest::mouseClick(widgetNamed<BoxButton>(pane, "callEndCloseButton"), Qt::LeftButton);
  EXPECT_TRUE(turn([&] { return !controller().window()->isVisible(); }, 10));
}

// The core's sound server lacks a device: once the service starts the
// call's audio streams the core reports its audio error, and the pane
// shows the badge on the microphone button.
struct MissingDevice {
  const char *name;
  std::vector<std::string> sinks, sources;
  uint32_t error;
};
void PrintTo(const MissingDevice &m, std::ostream *os) { *os << m.name; }

class AudioWarningsOnTheCore : public CallScreensOnTheCore, public ::testing::WithParamInterface<MissingDevice> {
 protected:
  AudioWarningsOnTheCore() {
    // A-law both ways with a peer that never answers: the core opens its
    // audio for them all the same.
    const std::string streams = python_output(
        std::string("import sys\nsys.path.insert(0, '") + QZ_SOURCE_DIR +
            "/tools/service')\nimport scenarios_calls as s\nparams = [(s.PAYLOAD_TYPE, 8), (s.SAMPLE_RATE, 8000), "
            "(s.BITRATE, 64000), (s.FRAME_SIZE, 20)]\n"
            "print(s.audio_call('127.0.0.1', int(sys.argv[1]), int(sys.argv[2]), 2, params, params).hex())",
        {std::to_string(free_udp_port()), std::to_string(free_udp_port())});
    scenarios = {"--answer-dials", "--update-hex", split_lines(streams).at(0)};
  }
  void SetUp() override {
    // Only the core is sent to the server; the desktop session keeps its own
    // variables.
    pulse = pulse_server_for_child(GetParam().sinks, GetParam().sources, &extra_environment);
    ASSERT_TRUE(pulse->ok()) << "pulseaudio did not start";
    CallScreensOnTheCore::SetUp();
  }
  std::unique_ptr<pulse_server> pulse;
};

TEST_P(AudioWarningsOnTheCore, TheCoresAudioErrorShowsInThePane) {
  CallHelper::shared().initiateCallToDialString("2002", false);
  ASSERT_TRUE(turn([&] { return controller().viewModel && controller().viewModel->callInfo->state == 4; }, 90))
      << log.text().substr(0, 8000);
  ASSERT_TRUE(turn([&] { return board->audioModel()->error == GetParam().error; }, 60))
      << "the core's audio error: " << board->audioModel()->error.value_or(0) << out().substr(0, 20000);
  CallMainContentController &pane = *controller().content()->mainContentController();
  EXPECT_TRUE(turn([&] { return widgetNamed<CircleView>(pane, "audioErrorBadge")->isVisible(); }, 10));
  EXPECT_EQ(widgetNamed<CircleView>(pane, "audioErrorBadge")->fillColor(), Colours::badgeRed()) << "an alert, not a black dot";
  EXPECT_FALSE(widgetNamed<QWidget>(pane, "speakerMutedBox")->isVisible());
  controller().window()->grab().save(QString::fromStdString(
      (UiSession::screens("ui_callscreens_core") / (std::string("warning_") + GetParam().name + ".png")).string()));
}

INSTANTIATE_TEST_SUITE_P(devices, AudioWarningsOnTheCore,
                         ::testing::Values(MissingDevice{"no_microphone", {"spk0"}, {}, 1},
                                           MissingDevice{"no_speaker", {}, {"mic0"}, 2}),
                         [](const auto &info) { return std::string(info.param.name); });

// The panel's search through the core to the service's directory.
class AddParticipantOnTheCore : public CallScreensOnTheCore {
 protected:
  AddParticipantOnTheCore() {
    scenarios = {"--answer-dials", "--calls-scenario", "transferable_call", "--contacts",
                 std::string(QZ_SOURCE_DIR) + "/tools/service/contacts.json"};
  }
  // The core's search, counted as the panel asks it.
  std::shared_ptr<SwitchboardViewModel> takeCalls(const std::shared_ptr<ApplicationModel> &app) override {
    CallScreenSeams screens;
    screens.searchCallable = [asked = searches](const std::string &text) {
      (*asked)++;
      std::optional<SearchResults> reply = CallableSearchRequest(text).send();
      return reply ? std::optional(reply->results) : std::nullopt;
    };
    return switchboardIgnoringWarnings(app, callScreens(std::move(screens)));
  }
  // Every search the panel started has been answered and its answer handled.
  static bool searchesSettled() { return ui_queue_settled(DispatchQos::userInitiated); }
  std::shared_ptr<std::atomic<int>> searches = std::make_shared<std::atomic<int>>(0);
};

TEST_F(AddParticipantOnTheCore, TheSearchShowsTheDirectoryAndTheChosenPersonGetsTheTransfer) {
  ASSERT_TRUE(turn([&] { return controller().viewModel && controller().viewModel->callInfo->state == 4; }, 90))
      << log.text().substr(0, 8000);
  controller().window()->resize(1000, 640);
  CallViewController &view = *controller().content();
  QTest::mouseClick(widgetNamed<BoxButton>(*view.mainContentController(), "transferCallButton"), Qt::LeftButton);
  AddParticipantSidebarController &panel = *view.addParticipantsSlideover;
  // The slide over at its end, so that the picture shows the whole panel.
  ASSERT_TRUE(turn([&] {
    return panel.isVisible() && panel.searchField->isVisible() && view.slideoverAnimator &&
           view.slideoverAnimator->animation()->state() == QAbstractAnimation::Stopped && panel.x() == 0;
  }, 10)) << panel.x();
  auto people = [&] {
    std::vector<std::string> names;
    for (const SearchResults::Result &r : panel.omnisearchResultsController->results)
      if (const auto *g = std::get_if<SearchResults::Global>(&r)) names.push_back(g->displayName);
    return names;
  };
  // The directory's fifteen Kowalskis and the personal one, as the core
  // names them, and no one else.
  auto allKowalskis = [&] {
    std::vector<std::string> names = people();
    return names.size() == 16 && std::all_of(names.begin(), names.end(), [](const std::string &n) {
             return n.find("Kowalski") != std::string::npos;
           });
  };
  QTest::keyClicks(panel.searchField, "kowal");
  ASSERT_TRUE(turn(allKowalskis, 30)) << testing::PrintToString(people()) << log.text().substr(0, 8000);
  EXPECT_FALSE(records(service, "\"search\": \"kowal\"").empty()) << "the service was asked";
  callWindowPicture(UiSession::screens("call_panes") / "core_add_participant.png");
  ASSERT_TRUE(searchesSettled());
  const int asked = *searches;
  ASSERT_GT(asked, 0) << "the panel's searches are counted";
  panel.searchField->clear();
  EXPECT_FALSE(panel.omnisearchResultsController->isVisible()) << "an empty query hides the list";
  ASSERT_TRUE(searchesSettled());
  EXPECT_EQ(*searches, asked) << "and asks nothing";

  QTest::keyClicks(panel.searchField, "kowal");
  ASSERT_TRUE(turn(allKowalskis, 30));
  const SearchResults::Global *ben = nullptr;
  for (const SearchResults::Result &r : panel.omnisearchResultsController->results)
    if (const auto *g = std::get_if<SearchResults::Global>(&r); g && g->userUid && !ben) ben = g;
  ASSERT_NE(ben, nullptr) << "a directory person the core can call by user";
  panel.omnisearchGlobalClicked(*ben);
  EXPECT_TRUE(recorded("1280 STARTTRANS 769:u32=105")) << log.text().substr(0, 8000);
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

// A meeting of the service's in the call window: the participants pane
// lists the others as the core reports them, and its mute all, removal
// and lock reach the service, whose answers the pane then shows.
class MeetingOnTheCore : public CallScreensOnTheCore {
 protected:
  MeetingOnTheCore() { scenarios = {"--answer-dials", "--calls-scenario", "meeting_call"}; }
  void SetUp() override {
    CallScreensOnTheCore::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(turn([&] {
      return controller().viewModel && controller().viewModel->callInfo->isConference &&
             controller().viewModel->callInfo->participants.size() == rows;
    }, 90)) << log.text().substr(0, 8000);
    controller().window()->resize(1000, 640);
  }
  void shot(const char *name) {
    callWindowPicture(UiSession::screens("call_panes") / name);
  }
  size_t rows = 3;
};

TEST_F(MeetingOnTheCore, ThePaneListsTheMeetingMutesRemovesAndLocksThroughTheService) {
  CallViewController &view = *controller().content();
  QTest::mouseClick(widgetNamed<BoxToggleButton>(*view.mainContentController(), "participantsButton"), Qt::LeftButton);
  ParticipantsSidebarViewController &pane = *view.participantsSidebar;
  ASSERT_TRUE(turn([&] { return pane.isVisible() && pane.numberOfRows() == 3; }, 10));
  std::vector<std::string> names;
  for (int i = 0; i < 3; i++) names.push_back(pane.cell(i)->name->text().toStdString());
  EXPECT_EQ(names, (std::vector<std::string>{"\u2068Ann Able\u2069", "\u2068<b>Bo</b> Bold\u2069", "\u20682013\u2069"}));
  EXPECT_EQ(shownImageName(pane.cell(1)->muteButtonImage), "micOffIndicator");
  shot("core_participants.png");

  pane.MuteAllPressed();
  EXPECT_TRUE(wait_records(service, "1152 MUTE_PARTICIPANT 769:u32=606", 3, 30)) << log.text().substr(0, 8000);
  EXPECT_TRUE(turn([&] {
    for (int i = 0; i < pane.numberOfRows(); i++)
      if (shownImageName(pane.cell(i)->muteButtonImage) != "micOffIndicator") return false;
    return true;
  }, 30)) << "the service's mute shows in every row";

  QTest::mouseClick(pane.cell(0)->hangupButton, Qt::LeftButton);
  ASSERT_TRUE(turn([&] { return pane.hangupPopover && pane.hangupPopover->isVisible(); }, 10));
  shot("core_participants_remove.png");
  QTest::mouseClick(pane.hangupPopover->removeButton, Qt::LeftButton);
  EXPECT_TRUE(recorded("1154 KICK 769:u32=606 1025:u32=11")) << log.text().substr(0, 8000);
  EXPECT_TRUE(turn([&] { return pane.numberOfRows() == 2; }, 30)) << "the removed participant leaves the list";

  pane.lockMeetingMenuItem->trigger();
  EXPECT_TRUE(recorded("1028 CONFERENCE_BUTTON 769:u32=606 789:u32=0 790:u32=1"));
  EXPECT_TRUE(turn([&] { return pane.unlockMeetingMenuItem->isVisible() && pane.lockedMeetingIcon->isVisible(); }, 30));
  shot("core_participants_locked.png");
}

// A consultation from the meeting or a plain call: its view opens when
// the core reports the consultation call, shows its timer and video once
// answered, and its completing or cancel button reaches the service. The
// consulted party is drawn and named as the other call screens do: by the
// directory's name and initials when it knows the number, else by the
// number over the call picture.
struct ConsultationRun {
  const char *name, *scenario;
  CallViewModel::ConsultationType type;
  bool complete;
  const char *opened, *ended;
  const char *dialled = "2002", *shownName = "2002", *initials = "";
};
void PrintTo(const ConsultationRun &r, std::ostream *os) { *os << r.name; }

class ConsultationViewOnTheCore : public CallScreensOnTheCore, public ::testing::WithParamInterface<ConsultationRun> {
 protected:
  ConsultationViewOnTheCore() {
    scenarios = {"--answer-dials", "--calls-scenario", GetParam().scenario, "--contacts",
                 std::string(QZ_SOURCE_DIR) + "/tools/service/contacts.json"};
  }
};

TEST_P(ConsultationViewOnTheCore, TheViewFollowsTheConsultationCallToItsEnd) {
  const ConsultationRun &run = GetParam();
  ASSERT_TRUE(turn([&] { return controller().viewModel && controller().viewModel->callInfo->state == 4; }, 90))
      << log.text().substr(0, 8000);
  controller().window()->resize(1000, 640);
  std::shared_ptr<CallViewModel> main = controller().viewModel;
  main->consultationType = run.type;
  main->initiateConsultationCall(CallCommand::toDialString(run.dialled, false));
  EXPECT_TRUE(recorded(run.opened)) << log.text().substr(0, 8000);
  ConsultationViewController &view = *controller().content()->consultationController;
  ASSERT_TRUE(turn([&] { return view.isVisible(); }, 60)) << log.text().substr(0, 8000);
  ASSERT_TRUE(turn([&] { return view.timer.isActive() && view.timeLabel->text().startsWith("00:0"); }, 60))
      << view.timeLabel->text().toStdString();
  EXPECT_EQ(view.videoPlayer.state(), StreamPlayer::PlaybackState::running);
  EXPECT_TRUE(view.addToCallButton->enabled());
  // Out to the window's edges below the top bar, through the resize that
  // came before it and those while it is up.
  CallViewController &content = *controller().content();
  CallMainContentController &pane = *content.mainContentController();
  auto pinned = [&](QSize size) {
    const int top = pane.topBarBottom() + 1;
    return view.geometry() == QRect(0, top, size.width(), size.height() - top);
  };
  auto fills = [&](QSize size) {
    return controller().window()->size() == size && content.size() == size && pinned(size);
  };
  for (QSize size : {QSize(1000, 640), QSize(1120, 700), QSize(1000, 640)}) {
    controller().window()->resize(size);
    EXPECT_TRUE(turn([&] { return fills(size); }, 10))
        << size.width() << "x" << size.height() << ": the view took " << view.width() << "x" << view.height()
        << " in " << content.width() << "x" << content.height();
  }
  // The view hangs from the top bar along the whole slide: it takes the
  // strip the bars slide out of and gives it back as they return. The test
  // steps each slide itself, halfway and to its end, so that the check does
  // not wait on the animation clock.
  QCursor::setPos(view.mapToGlobal(view.rect().center()));
  ASSERT_TRUE(turn([&] { return !pane.mouseInTrackingArea; }, 10));
  const int barHeight = widgetNamed<QWidget>(pane, "topBar")->height();
  for (bool shown : {false, true}) {
    if (shown) pane.showToolbars();
    else pane.hideToolbars();
    QParallelAnimationGroup *slide = nullptr;
    for (QParallelAnimationGroup *g : pane.findChildren<QParallelAnimationGroup *>(QString(), Qt::FindDirectChildrenOnly))
      if (g->state() == QAbstractAnimation::Running) slide = g;
    ASSERT_TRUE(slide && pane.toolbarIsShown == shown) << "the bars slide " << (shown ? "in" : "out");
    for (int at : {slide->duration() / 2, slide->duration()}) {
      slide->setCurrentTime(at);
      EXPECT_TRUE(pinned(content.size())) << "bars shown " << shown << " at " << at << " ms: the view's top at "
                                          << view.y() << ", the bar's bottom at " << pane.topBarBottom();
    }
    EXPECT_FALSE(pane.barsMoving());
    EXPECT_EQ(view.y(), shown ? barHeight : 0);
    controller().window()->grab().save(QString::fromStdString(
        (UiSession::screens("call_panes") /
         (std::string("core_consultation_") + run.name + (shown ? "_bars_back.png" : "_bars_away.png")))
            .string()));
  }
  EXPECT_TRUE(turn([&] { return view.nameLabel->text() == run.shownName; }, 10)) << view.nameLabel->text().toStdString();
  EXPECT_EQ(view.numberLabel->text().toStdString(), run.dialled);
  EXPECT_TRUE(view.nameLabel->isVisible() && view.numberLabel->isVisible());
  AvatarView &avatar = *widgetNamed<AvatarView>(view, "avatarBox");
  EXPECT_TRUE(avatar.isVisible());
  EXPECT_EQ(avatar.size(), QSize(72, 72));
  EXPECT_LT(avatar.geometry().bottom(), view.nameLabel->geometry().top()) << "the picture stands above the name";
  EXPECT_EQ(avatar.shownInitials().toStdString(), run.initials);
  EXPECT_NE(avatar.shownIcon().isEmpty(), *run.initials == 0) << "initials or the call picture, never a bare disc";
  EXPECT_NE(avatar.avatar()->colour(), 0u);
  controller().window()->grab().save(
      QString::fromStdString((UiSession::screens("call_panes") / (std::string("core_consultation_") + run.name + ".png")).string()));
  QTest::mouseClick(run.complete ? static_cast<QWidget *>(view.addToCallButton) : view.cancelButton, Qt::LeftButton);
  EXPECT_TRUE(recorded(run.ended)) << log.text().substr(0, 8000);
  EXPECT_FALSE(view.isVisible());
}

INSTANTIATE_TEST_SUITE_P(
    kinds, ConsultationViewOnTheCore,
    ::testing::Values(ConsultationRun{"added", "meeting_call", CallViewModel::ConsultationType::add, true,
                                      "1026 ADD_PARTICIPANT 769:u32=606", "1027 CONFERENCE 769:u32=301"},
                      ConsultationRun{"transferred", "transferable_call", CallViewModel::ConsultationType::transfer,
                                      true, "1280 STARTTRANS 769:u32=105", "1281 TRANSFER 769:u32=301"},
                      ConsultationRun{"cancelled", "transferable_call", CallViewModel::ConsultationType::transfer,
                                      false, "1280 STARTTRANS 769:u32=105", "778 ENDCALL 769:u32=301",
                                      "+44 20 7946 00000", "Anna Smith", "AS"}),
    [](const auto &info) { return std::string(info.param.name); });

// A consultation's dial that the core refuses, its number past what the
// core takes, is told in the alert in the core's words.
class ConsultationRefusedOnTheCore : public RefusalsShown<CallScreensOnTheCore> {
 protected:
  ConsultationRefusedOnTheCore() { scenarios = {"--answer-dials", "--calls-scenario", "transferable_call"}; }
};

TEST_F(ConsultationRefusedOnTheCore, TheCoresRefusalIsToldInAnAlert) {
  ASSERT_TRUE(turn([&] { return controller().viewModel && controller().viewModel->callInfo->state == 4; }, 90))
      << log.text().substr(0, 8000);
  std::shared_ptr<CallViewModel> main = controller().viewModel;
  main->consultationType = CallViewModel::ConsultationType::transfer;
  AlertSeen seen = alertAfter(
      [&] { main->initiateConsultationCall(CallCommand::toDialString(std::string(321, '1'), false)); },
      "consultation_refused.png");
  EXPECT_TRUE(recorded("1280 STARTTRANS")) << log.text().substr(0, 8000);
  ASSERT_FALSE(seen.text.isEmpty()) << log.text().substr(0, 8000);
  EXPECT_EQ(seen.text, "Argument \"number\" too long for action dial.");
  EXPECT_EQ(seen.buttons, QStringList{"OK"});
  EXPECT_TRUE(turn([&] { return QApplication::activeModalWidget() == nullptr; }, 10)) << "the alert stayed";
}

// A town hall of the service's: presenters and audience apart by the roles
// the core reports, a presenter made through the service, and the filter.
class TownHallOnTheCore : public MeetingOnTheCore {
 protected:
  TownHallOnTheCore() { scenarios = {"--answer-dials", "--calls-scenario", "town_hall_call"}; }
};

TEST_F(TownHallOnTheCore, TheListsSplitByRoleAndAPresenterIsMadeThroughTheService) {
  CallViewController &view = *controller().content();
  QTest::mouseClick(widgetNamed<BoxToggleButton>(*view.mainContentController(), "participantsButton"), Qt::LeftButton);
  TownHallParticipantsViewController &pane = *view.townHallSidebar;
  ASSERT_TRUE(turn([&] { return pane.isVisible() && pane.entries.participantViews.size() == 4; }, 10))
      << log.text().substr(0, 8000);
  std::vector<QString> names;
  for (const auto &e : pane.entries.participantViews) names.push_back(*e.name);
  // [you (presenter), Alma, Pia (presenter), Ben]: presenters Pia, you; audience Ben, Alma.
  EXPECT_EQ(names, (std::vector<QString>{"Pia Presenter", l10n::localized("call_participants_you_text"),
                                         "Ben Audience", "Alma Audience"}));
  shot("core_town_hall.png");
  ASSERT_TRUE(clickTownHallButton(pane.presentersList, pane.attendeesList, 2, TownHallList::Button::presenter));
  EXPECT_TRUE(recorded("1155 MAKE_PRESENTER 769:u32=707 1025:u32=23")) << log.text().substr(0, 8000);
  QTest::keyClicks(pane.searchField, "BEN");
  ASSERT_EQ(pane.filterSearchView->entries.participantViews.size(), 1u);
  EXPECT_EQ(*pane.filterSearchView->entries.participantViews[0].name, "Ben Audience");
  shot("core_town_hall_filter.png");
}

// A dialled number the service's directory knows: the call is that person,
// named and drawn as the lists name and draw them, not the bare number and a
// telephone.
class DirectoryDialOnTheCore : public CallScreensOnTheCore {
 protected:
  DirectoryDialOnTheCore() {
    scenarios = {"--answer-dials", "--contacts", std::string(QZ_SOURCE_DIR) + "/tools/service/contacts.json"};
  }
};

TEST_F(DirectoryDialOnTheCore, TheCallShowsThePersonsNameAndInitials) {
  CallHelper::shared().initiateCall(numberObject("+44 20 7946 00000"), true);
  ASSERT_TRUE(turn([&] { return controller().viewModel && controller().viewModel->callInfo->state == 4; }, 90))
      << log.text().substr(0, 8000);
  CallMainContentController &pane = *controller().content()->mainContentController();
  // Named so once connected, the call's bars up and its clock running.
  ASSERT_TRUE(turn([&] {
    return widgetNamed<QLabel>(pane, "callName")->text() == "Anna Smith" && widgetNamed<QWidget>(pane, "topBar")->isVisible() &&
           controller().window()->windowTitle().contains("00:0");
  }, 10)) << widgetNamed<QLabel>(pane, "callName")->text().toStdString();
  const AvatarView *avatar = widgetNamed<AvatarView>(pane, "callAvatar");
  EXPECT_TRUE(avatar->isVisible());
  EXPECT_EQ(avatar->shownInitials(), "AS");
  EXPECT_EQ(avatar->shownIcon(), "");
  EXPECT_NE(avatar->avatar()->colour(), 0u);
  controller().window()->grab().save(
      QString::fromStdString((UiSession::screens("ui_callscreens_core") / "in_call_directory_person.png").string()));
}

}  // namespace
