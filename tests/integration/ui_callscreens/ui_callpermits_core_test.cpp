// The call pane follows what the service says of the call, through the
// real core: the permitted actions and the content-sharing availability
// enable and disable the add-participant and share buttons, and the
// conference layout the service sets is the one the layout menu marks;
// choosing another layout in the menu reaches the service. The service's
// updates of the call are written to its control file while the call runs.
#include <gtest/gtest.h>

#include <fstream>

#include "phone/hollin/desktop/app/view/calling/CallImages.h"
#include "phone/hollin/desktop/app/view/calling/CallMainContentController.h"
#include "phone/hollin/desktop/app/view/calling/CallViewController.h"
#include "tests/integration/ui_callscreens/call_screens_on_core.h"
#include "tests/support/python_oracle.h"
#include "tests/support/widget_named.h"

// Unloading Qt's GL integration at exit takes the driver's bookkeeping
// with it, which the leak checker then reports as lost; address errors
// are still caught.
extern "C" const char *__lsan_default_options() { return "detect_leaks=0"; }

namespace {

// The service numbers the calls it makes for dials from 301: the test's
// one call.
constexpr uint32_t SERVICE_CALL = 301;
constexpr uint32_t PARTICIPATE_IN_CONFERENCE = 1u << 3, START_CONTENT_SHARING = 1u << 4;
// featureAvailabilities
constexpr uint32_t NOT_AVAILABLE = 1, AVAILABLE = 2;

class CallUpdatesOnTheCore : public CallScreensOnTheCore {
 protected:
  std::vector<std::string> serviceArgs() const override {
    std::vector<std::string> args = scenarios;
    args.insert(args.end(), {"--updates-control", control().string()});
    return args;
  }
  std::filesystem::path control() const { return root / "updates.hex"; }
  // The service's UPDATE of the in-call call with these items, built by its
  // own item writers from a Python expression over them (module `s`).
  void sendCallItems(const std::string &items) {
    const std::string hex =
        split_lines(python_output(std::string("import sys\nsys.path.insert(0, '") + QZ_SOURCE_DIR +
                                  "/tools/service')\nimport scenarios_calls as s\n"
                                  "print(s.call(" + std::to_string(SERVICE_CALL) + ", 4, " + items + ").hex())"))
            .at(0);
    std::ofstream(control(), std::ios::app) << hex << "\n";
  }
  CallMainContentController &pane() { return *controller().content()->mainContentController(); }
  void inCall() {
    CallHelper::shared().initiateCallToDialString("2002", false);
    ASSERT_TRUE(turn([&] { return controller().viewModel && controller().viewModel->callInfo->state == 4; }, 90))
        << log.text().substr(0, 8000);
  }
};

struct Permits {
  const char *name;
  uint32_t actions, sharing;
  bool addParticipant, share;
};

TEST_F(CallUpdatesOnTheCore, ThePanesButtonsFollowThePermittedActions) {
  ASSERT_NO_FATAL_FAILURE(inCall());
  const Permits rows[] = {
      {"all", PARTICIPATE_IN_CONFERENCE | START_CONTENT_SHARING, AVAILABLE, true, true},
      {"sharing only", START_CONTENT_SHARING, AVAILABLE, false, true},
      {"sharing not available", PARTICIPATE_IN_CONFERENCE | START_CONTENT_SHARING, NOT_AVAILABLE, true, false},
      {"none", 0, AVAILABLE, false, false},
  };
  // Each row's actions differ from the row before: the wait for the core's
  // state cannot end on the previous one.
  for (const Permits &row : rows) {
    sendCallItems("s.u32(0x311, " + std::to_string(row.actions) + ") + s.u32(0x30C, " + std::to_string(row.sharing) +
                  ")");
    ASSERT_TRUE(turn([&] { return controller().viewModel->callInfo->permittedActions == row.actions; }, 30))
        << row.name << ": " << controller().viewModel->callInfo->permittedActions;
    EXPECT_TRUE(turn([&] {
      return widgetNamed<BoxButton>(pane(), "addParticipantButton")->enabled() == row.addParticipant &&
             widgetNamed<BoxToggleButton>(pane(), "screenShareButton")->enabled() == row.share;
    }, 10)) << row.name << ": add " << widgetNamed<BoxButton>(pane(), "addParticipantButton")->enabled() << ", share "
            << widgetNamed<BoxToggleButton>(pane(), "screenShareButton")->enabled();
  }
}

// The layout button of a conference (button 4 of its conference buttons)
// marks one item of the menu; a choice from the menu goes to the service
// and the menu keeps the mark the core's next state gives.
TEST_F(CallUpdatesOnTheCore, TheLayoutMenuMarksTheConferencesLayout) {
  ASSERT_NO_FATAL_FAILURE(inCall());
  struct Row {
    uint32_t layout;
    const char *marked;
  };
  const Row rows[] = {{1, "confSettingsEqualSized"}, {3, "confSettingsSpeakerOnly"}, {0, "confSettingsLargeSpeaker"}};
  for (const Row &row : rows) {
    // A conference id makes the call a conference.
    sendCallItems("s.u32(0x320, 4660) + s.item(0x314, s.u32(0x315, 4) + s.u32(0x316, " + std::to_string(row.layout) +
                  "))");
    ASSERT_TRUE(turn([&] {
      const CallInfo &info = *controller().viewModel->callInfo;
      return info.conferenceLayout == row.layout && widgetNamed<QAction>(pane(), row.marked)->isChecked();
    }, 30)) << "layout " << row.layout;
    int checked = 0;
    for (QAction *a : widgetNamed<QMenu>(pane(), "conferenceSettingsMenu")->actions())
      if (a->isCheckable())
        checked += a->isChecked();
    EXPECT_EQ(checked, 1) << "layout " << row.layout;
  }
  EXPECT_TRUE(controller().viewModel->callInfo->isConference);
  // The conference's toggle names what it counts: the people icon beside the number.
  EXPECT_TRUE(widgetNamed<QWidget>(pane(), "participantsButton")->isVisible());
  EXPECT_EQ(shownImageName(widgetNamed<QLabel>(pane(), "participantsButtonImage")), "participants");
  EXPECT_EQ(widgetNamed<QLabel>(pane(), "participantCount")->text(),
            QString::number(controller().viewModel->callInfo->participants.size() + 1));
  callWindowPicture(UiSession::screens("ui_callscreens_core") / "conference_layout.png");
  widgetNamed<QAction>(pane(), "confSettingsSpeakerOnly")->trigger();
  ASSERT_TRUE(recorded("1028 CONFERENCE_BUTTON")) << log.text().substr(0, 8000);
  const std::string sent = records(service, "1028 CONFERENCE_BUTTON").back();
  EXPECT_NE(sent.find("789:u32=4"), std::string::npos) << sent;
  EXPECT_NE(sent.find("790:u32=3"), std::string::npos) << sent;
}

}  // namespace
