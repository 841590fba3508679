// Meetings as a new user reaches them, through the real programs: make run
// in its loopback mode (the supervisor runs the core and the interface on
// the session's display, the stand-in lists the user's meetings and
// answers joins), the interface with the widget probe loaded, driven by
// xdotool where the widget tree says the controls are. The meetings tab
// lists the stand-in's meetings with their IDs; one joined by its typed ID
// and one started with "Meet now" in a group each become a meeting call
// whose participants pane lists its people and whose chat pane holds its
// conversation, where a text typed reaches the service in that
// conversation and shows there; the leave-meeting popover leaves the
// first and ends the second for everyone. The chat pages are read through
// the web engine's debugging port; a private sound server gives the calls
// their devices. Screenshots of each step go to
// build/test/screens/UiMeetingsJourney/.

#include <gtest/gtest.h>

#include <QJsonDocument>
#include <algorithm>
#include <string>

#include "tests/support/free_port.h"
#include "tests/support/make_run_journey.h"
#include "tests/support/private_netns.h"
#include "tests/support/shown_name.h"

namespace {

// The stand-in's meetings (tools/service/scenarios_meetings.py) and the
// group of its contacts fixture where the user meets now.
const char *const WEEKLY_CONVERSATION = "770000000041";
const char *const ROOM_CONVERSATION = "880000000001";

class UiMeetingsJourney : public MakeRunJourney {
 protected:
  UiMeetingsJourney() : MakeRunJourney("UiMeetingsJourney") {}
  void SetUp() override {
    MakeRunJourney::SetUp();
    use_test_card_camera();
  }
  // The value of the script in the chat page that shows the conversation, as JSON; "null" while none does.
  std::string page(const std::string &conversation, const std::string &script) {
    std::string out;
    test_run({"python3", QZ_SOURCE_DIR "/tests/support/devtools_eval.py", std::to_string(debugging), "qzchat",
              "document.body && document.body.dataset.shown === '" + conversation + "' ? (" + script + ") : null"},
             &out);
    return out;
  }
  bool pageShows(const std::string &conversation, const std::string &text, int seconds = 60) {
    return wait_until(
        [&] {
          const QByteArray shown = QByteArray::fromStdString("[" + page(conversation, "document.body.innerText") + "]");
          return QJsonDocument::fromJson(shown).array()[0].toString().contains(QString::fromStdString(text));
        },
        std::chrono::seconds(seconds), std::chrono::milliseconds(300));
  }
  // The first shown widget of the class whose path holds `within`.
  QJsonObject shownOfClass(const QString &within, const QString &className) const {
    std::function<QJsonObject(const QJsonObject &)> look = [&](const QJsonObject &w) -> QJsonObject {
      if (!w["visible"].toBool()) return {};
      if (w["class"].toString() == className && w["path"].toString().contains(within)) return w;
      for (const QJsonValue child : w["children"].toArray()) {
        QJsonObject found = look(child.toObject());
        if (!found.isEmpty()) return found;
      }
      return {};
    };
    for (const QJsonValue w : probe->tree("*")["windows"].toArray()) {
      QJsonObject found = look(w.toObject());
      if (!found.isEmpty()) return found;
    }
    return {};
  }
  // The meetings tab's rows: name, ID line and whether it offers to join.
  struct Row {
    QString name, id;
    bool join = false;
  };
  std::vector<Row> meetingRows() const {
    std::vector<Row> rows;
    std::function<void(const QJsonObject &)> walk = [&](const QJsonObject &w) {
      if (!w["visible"].toBool()) return;
      if (w["class"].toString() == "MeetingsListEntry") {
        Row row;
        for (const QJsonValue c : w["children"].toArray()) {
          if (c["name"].toString() == "meetingName") row.name = c["text"].toString();
          if (c["name"].toString() == "meetingDN") row.id = c["text"].toString();
          if (c["name"].toString() == "actionButton") row.join = c["visible"].toBool();
        }
        rows.push_back(row);
        return;
      }
      for (const QJsonValue child : w["children"].toArray()) walk(child.toObject());
    };
    for (const QJsonValue w : probe->tree("*")["windows"].toArray()) walk(w.toObject());
    return rows;
  }
  // The stand-in's three meetings once the tab lists them; what it lists
  // after a minute when that is not three.
  std::vector<Row> threeMeetingRows() const {
    std::vector<Row> rows;
    wait_until([&] { return (rows = meetingRows()).size() == 3; }, std::chrono::seconds(60),
               std::chrono::milliseconds(200));
    return rows;
  }

  // The meeting call is up: connected in the core, its window titled with
  // the meeting, its people in the participants pane and its conversation
  // in the chat pane, where a typed text reaches the service in that
  // conversation and shows; gives the call's id.
  int64_t inTheMeeting(const std::string &step, const std::string &title, const std::string &conversation,
                       const std::vector<QString> &people, const std::string &before) {
    const int64_t call = connected_call(60, QString::fromStdString(title));
    EXPECT_NE(call, 0) << step << ": " << callsText() << "\n" << ui_log_end() << probe->dump();
    if (call == 0) return call;
    QJsonObject window;
    EXPECT_TRUE(probe->wait_shown(
        "/callWindow",
        [&](const QJsonObject &w) { return w["title"].toString().startsWith(QString::fromStdString("Meeting: " + title + " · ")); },
        &window))
        << step << ": " << window["title"].toString().toStdString();
    screenshot(step + "-meeting");

    // The people of the meeting (the other members of a group that meets
    // now), in the participants pane.
    QJsonObject button;
    EXPECT_TRUE(probe->wait_shown("/callMainContent/topBar/leftStackView/participantsButton",
                                  [](const QJsonObject &w) { return w["enabled"].toBool(); }, &button))
        << step << "\n" << probe->dump();
    EXPECT_TRUE(WidgetProbe::click(button));
    QJsonObject table;
    EXPECT_TRUE(probe->wait_shown(
        "/participantsSidebar/QListView",
        [&](const QJsonObject &w) {
          if (people.empty()) return !w["rows"].toArray().isEmpty();
          if (w["rows"].toArray().size() != int(people.size())) return false;
          for (size_t i = 0; i < people.size(); i++)
            if (!w["rows"][int(i)]["text"].toString().contains(people[i])) return false;
          return true;
        },
        &table))
        << step << ": " << QJsonDocument(table).toJson().toStdString() << probe->dump();

    // Its conversation in the chat pane, with what was said before.
    EXPECT_TRUE(probe->wait_shown("/callMainContent/topBar/leftStackView/chatButton",
                                  [](const QJsonObject &w) { return w["enabled"].toBool(); }, &button))
        << step << "\n" << probe->dump();
    EXPECT_TRUE(WidgetProbe::click(button));
    EXPECT_TRUE(probe->wait_shown("/chatSidebar")) << step << "\n" << probe->dump();
    EXPECT_TRUE(pageShows(conversation, before))
        << step << ": " << page(conversation, "document.body.innerText.slice(0, 400)") << ui_log_end();
    const QJsonObject field = shownOfClass("chatSidebar", "MessageEntryTextView");
    EXPECT_FALSE(field.isEmpty()) << step << "\n" << probe->dump();
    EXPECT_TRUE(WidgetProbe::click(field));
    const std::string said = "on my way to " + title;
    EXPECT_TRUE(WidgetProbe::type(said));
    EXPECT_TRUE(WidgetProbe::key("Return"));
    // The service took it into the meeting's conversation.
    EXPECT_TRUE(wait_until(
        [&] {
          for (const std::string &line : recorded("\"action\": 3081"))
            if (line.find("5121:u64=" + conversation + "}") != std::string::npos) return true;
          return false;
        },
        std::chrono::seconds(60), std::chrono::milliseconds(200)))
        << step;
    EXPECT_TRUE(pageShows(conversation, said)) << step << ": " << page(conversation, "document.body.innerText.slice(-400)");
    screenshot(step + "-chat-and-participants");
    return call;
  }

  // The leave-meeting popover from the call's bottom bar, and one of its
  // two buttons; the call then ends in the core and its window goes.
  void leaveThrough(const std::string &step, const QString &button) {
    // The bar slides in under the pointer.
    ASSERT_TRUE(probe->click_when_settled("callWindow", "leaveMeetingButton")) << step << "\n" << probe->dump();
    ASSERT_TRUE(probe->wait_shown("/leaveMeetingPopover/leaveMeeting/endMeetingButton")) << step << "\n" << probe->dump();
    ASSERT_TRUE(probe->wait_shown("/leaveMeetingPopover/leaveMeeting/leaveMeetingButton")) << step;
    screenshot(step + "-leave-popover");
    EXPECT_TRUE(WidgetProbe::click(probe->shown("/leaveMeetingPopover/leaveMeeting/" + button)));
    EXPECT_TRUE(wait_until([&] { return calls().empty() && probe->shown("/callWindow").isEmpty(); },
                           std::chrono::seconds(30), std::chrono::milliseconds(200)))
        << step << ": " << callsText() << "\n" << probe->dump();
  }

  // The shown widgets of the class, in the order of the tree.
  std::vector<QJsonObject> allShownOfClass(const QString &within, const QString &className) const {
    std::vector<QJsonObject> found;
    std::function<void(const QJsonObject &)> look = [&](const QJsonObject &w) {
      if (!w["visible"].toBool()) return;
      if (w["class"].toString() == className && w["path"].toString().contains(within)) found.push_back(w);
      for (const QJsonValue child : w["children"].toArray()) look(child.toObject());
    };
    for (const QJsonValue w : probe->tree("*")["windows"].toArray()) look(w.toObject());
    return found;
  }
  // The join button of the meetings tab's row named `name`.
  QJsonObject rowJoinButton(const QString &name) const {
    for (const QJsonObject &row : allShownOfClass("", "MeetingsListEntry")) {
      QJsonObject button;
      bool named = false;
      for (const QJsonValue c : row["children"].toArray()) {
        if (c["name"].toString() == "meetingName") named = c["text"].toString() == name;
        if (c["name"].toString() == "actionButton" && c["visible"].toBool()) button = c.toObject();
      }
      if (named) return button;
    }
    return {};
  }
  // The meetings tab's badge: its count while shown, else 0.
  int meetingsBadge() const {
    const QJsonObject count = probe->shown("/meetingsButtonBadge/meetingsButtonCount");
    return count.isEmpty() ? 0 : count["text"].toString().toInt();
  }
  // The sheet that joins by ID, with `typed` in its field and sent by Return.
  void joinById(const std::string &typed) {
    QJsonObject join;
    ASSERT_TRUE(probe->wait_shown("/joinButton", nullptr, &join)) << probe->dump();
    EXPECT_TRUE(WidgetProbe::click(join));
    QJsonObject field;
    ASSERT_TRUE(probe->wait_shown("/MeetingsJoinController/meetingIdField", nullptr, &field)) << probe->dump();
    EXPECT_TRUE(WidgetProbe::click(field));
    EXPECT_TRUE(WidgetProbe::type(typed));
    EXPECT_TRUE(probe->wait_shown("/MeetingsJoinController/joinButton",
                                  [](const QJsonObject &w) { return w["enabled"].toBool(); }));
  }

  int debugging = 0;
};

TEST_F(UiMeetingsJourney, AMeetingJoinedByItsIdAndOneMetNowInAGroup) {
  QZ_IN_PRIVATE_NETNS_OR_RETURN();
  ASSERT_TRUE(private_netns::add_default_route("qzmeet0", "10.207.0.2/24", "10.207.0.1"));
  UiSession session;
  ASSERT_TRUE(session.ready()) << "no Xvfb, openbox or dbus-daemon";
  debugging = free_tcp_port("127.0.0.1");
  run_on(session);
  extra_environment.push_back("QTWEBENGINE_REMOTE_DEBUGGING=127.0.0.1:" + std::to_string(debugging));
  ASSERT_TRUE(start_sound()) << "pulseaudio did not start";
  const std::unique_ptr<test_process> microphone = silent_microphone();
  pid_t run = start_make_run();
  ASSERT_NO_FATAL_FAILURE(wait_main_view_on_meetings());

  // A new user's meetings tab: the stand-in's meetings, each with its ID;
  // the running one and the one starting soon offer to join.
  const std::vector<Row> rows = threeMeetingRows();
  ASSERT_EQ(rows.size(), 3u) << probe->dump();
  const std::vector<std::tuple<QString, QString, bool>> listed{{"Weekly sync", "Meeting ID: 735914260", true},
                                                               {"All hands", "Meeting ID: 624083517", true},
                                                               {"Design review", "Meeting ID: 508271936", false}};
  for (size_t i = 0; i < listed.size(); i++) {
    EXPECT_EQ(rows[i].name, std::get<0>(listed[i])) << i;
    EXPECT_EQ(rows[i].id, std::get<1>(listed[i])) << i;
    EXPECT_EQ(rows[i].join, std::get<2>(listed[i])) << i;
  }
  screenshot("00-meetings-tab");

  // Join with ID: what is typed keeps its digits, and Return joins.
  QJsonObject join;
  ASSERT_TRUE(probe->wait_shown("/joinButton", nullptr, &join)) << probe->dump();
  EXPECT_TRUE(WidgetProbe::click(join));
  QJsonObject field;
  ASSERT_TRUE(probe->wait_shown("/MeetingsJoinController/meetingIdField", nullptr, &field)) << probe->dump();
  EXPECT_TRUE(WidgetProbe::click(field));
  EXPECT_TRUE(WidgetProbe::type("735 914-260"));
  EXPECT_TRUE(probe->wait_shown("/MeetingsJoinController/meetingIdField", shows("735914260"))) << probe->dump();
  EXPECT_TRUE(probe->wait_shown("/MeetingsJoinController/joinButton",
                                [](const QJsonObject &w) { return w["enabled"].toBool(); }));
  screenshot("01-join-with-id");
  EXPECT_TRUE(WidgetProbe::key("Return"));
  EXPECT_TRUE(logged("Calling 735914260 via dial string")) << ui_log_end();
  const int64_t first = inTheMeeting("02-by-id", "Weekly sync", WEEKLY_CONVERSATION,
                                     {"Anna", "Ben", "Chloé"}, "Notes from last week are pinned above");
  ASSERT_NE(first, 0);
  // Leaving hangs up only the user's call.
  ASSERT_NO_FATAL_FAILURE(leaveThrough("03-by-id", "leaveMeetingButton"));
  EXPECT_EQ(recorded("\"what\": \"call_removed\"").size(), 1u);
  EXPECT_TRUE(recorded("\"what\": \"meeting_ended\"").empty());
  screenshot("04-left");

  // Meet now in a group: the group's meeting starts, the group says so
  // and offers to join it.
  ASSERT_NO_FATAL_FAILURE(open_from_chats_search("Room 1", "Room 1 — café"));
  EXPECT_TRUE(WidgetProbe::click(probe->shown("/TopbarController/actionsStack/callButtonBacking/callButton")));
  QJsonObject meetNow;
  ASSERT_TRUE(probe->wait_shown("/TopbarMeetNowController/meetNowButton", nullptr, &meetNow)) << probe->dump();
  EXPECT_TRUE(WidgetProbe::click(meetNow));
  EXPECT_TRUE(logged("Meet now clicked for chat " + std::string(ROOM_CONVERSATION))) << ui_log_end();
  // The bar opens over the conversation (it is never hidden, only shut
  // to no height); its details give the dial number of the group's meeting.
  const auto open = [](const QJsonObject &w) { return w["height"].toInt() > 0; };
  ASSERT_TRUE(probe->wait_shown("/OngoingMeetingController", open)) << probe->dump() << ui_log_end();
  EXPECT_TRUE(WidgetProbe::click(probe->shown("/OngoingMeetingController/ongoingMeetingDropdownButton")));
  EXPECT_TRUE(probe->wait_shown("/OngoingMeetingController/joinDetailsBox/dialText",
                                shows("To join from a meeting room, dial 900000001")))
      << probe->dump();
  const QJsonObject bar = probe->shown("/OngoingMeetingController/ongoingMeetingJoin");
  EXPECT_TRUE(pageShows(ROOM_CONVERSATION, "You started a meeting"))
      << page(ROOM_CONVERSATION, "document.body.innerText.slice(-400)");
  screenshot("05-met-now");
  EXPECT_TRUE(WidgetProbe::click(bar));
  const int64_t second = inTheMeeting("06-met-now", "Room 1 — café", ROOM_CONVERSATION, {}, "You started a meeting");
  ASSERT_NE(second, 0);
  // Ending it ends it for everyone: the group's meeting goes with the call.
  ASSERT_NO_FATAL_FAILURE(leaveThrough("07-met-now", "endMeetingButton"));
  EXPECT_EQ(recorded("\"what\": \"meeting_ended\"").size(), 1u);
  EXPECT_TRUE(probe->wait_shown("/OngoingMeetingController", [](const QJsonObject &w) { return w["height"] == 0; }, nullptr,
                                30))
      << probe->dump();
  screenshot("08-ended");

  EXPECT_EQ(ui_log().find("Unexpected response type"), std::string::npos) << ui_log_end();
  EXPECT_EQ(recorded("\"event\": \"violation\"").size(), 0u) << recorded("\"event\": \"violation\"")[0];
  stop_make_run(run);
}

// The meetings tab's badge counts the meetings one can join now, and an ID
// the service does not hold is refused: the call fails and its window says
// why. In the town hall the user's own row offers to leave, not to remove;
// with the chat and the participants pane both open, each has its share of
// the side.
TEST_F(UiMeetingsJourney, ATownHallWithBothPanesAndAnIdTheServiceRefuses) {
  QZ_IN_PRIVATE_NETNS_OR_RETURN();
  ASSERT_TRUE(private_netns::add_default_route("qzmeet1", "10.209.0.2/24", "10.209.0.1"));
  UiSession session;
  ASSERT_TRUE(session.ready()) << "no Xvfb, openbox or dbus-daemon";
  run_on(session);
  ASSERT_TRUE(start_sound()) << "pulseaudio did not start";
  const std::unique_ptr<test_process> microphone = silent_microphone();
  pid_t run = start_make_run();
  ASSERT_NO_FATAL_FAILURE(wait_main_view_on_meetings());
  const std::vector<Row> rows = threeMeetingRows();
  ASSERT_EQ(rows.size(), 3u) << probe->dump();

  // The badge is the number of meetings that offer to join now; seeing
  // them does not change it, as they can still be joined.
  const auto joinable = [&] {
    return int(std::count_if(rows.begin(), rows.end(), [](const Row &r) { return r.join; }));
  };
  EXPECT_EQ(joinable(), 2);
  EXPECT_TRUE(wait_until([&] { return meetingsBadge() == joinable(); }, std::chrono::seconds(30),
                         std::chrono::milliseconds(200)))
      << meetingsBadge() << "\n" << probe->dump();
  screenshot("10-badge");

  // The join sheet shows its whole title.
  QJsonObject join;
  ASSERT_TRUE(probe->wait_shown("/joinButton", nullptr, &join)) << probe->dump();
  EXPECT_TRUE(WidgetProbe::click(join));
  QJsonObject title;
  ASSERT_TRUE(probe->wait_shown("/MeetingsJoinController/title", shows("Join a meeting by its ID"), &title))
      << probe->dump();
  const QJsonObject sheet = probe->shown("/MeetingsJoinController");
  EXPECT_LE(title["x"].toInt() + title["width"].toInt(), sheet["x"].toInt() + sheet["width"].toInt());
  screenshot("11-join-sheet");
  EXPECT_TRUE(WidgetProbe::key("Escape"));
  ASSERT_TRUE(wait_until([&] { return probe->shown("/MeetingsJoinController").isEmpty(); },
                         std::chrono::seconds(20), std::chrono::milliseconds(100)));

  // An ID no meeting has: the call the digits make fails, unanswered, and
  // its window says why, with the ID it dialled.
  ASSERT_NO_FATAL_FAILURE(joinById("123456789"));
  EXPECT_TRUE(WidgetProbe::key("Return"));
  EXPECT_TRUE(logged("Calling 123456789 via dial string")) << ui_log_end();
  // The call-start gate may warn of the camera first; the user goes on.
  EXPECT_TRUE(wait_until(
      [&] {
        ignore_device_warning();
        return !probe->shown("/callInformationBox/callEndedText", "Unavailable").isEmpty();
      },
      std::chrono::seconds(60), std::chrono::milliseconds(300)))
      << probe->dump() << ui_log_end();
  EXPECT_TRUE(probe->wait_shown("/callInformationBox/callName", shows("123456789"))) << probe->dump();
  EXPECT_TRUE(probe->wait_shown("/callEndBar/callEndCloseButton")) << probe->dump();
  EXPECT_EQ(recorded("\"what\": \"meeting_refused\"").size(), 2u) << read_file(stand_in_record());
  EXPECT_TRUE(recorded("\"what\": \"meeting_call\"").empty());
  screenshot("12-refused");
  EXPECT_TRUE(WidgetProbe::click(probe->shown("/callEndBar/callEndCloseButton")));
  EXPECT_TRUE(wait_until([&] { return calls().empty() && probe->shown("/callWindow").isEmpty(); },
                         std::chrono::seconds(30), std::chrono::milliseconds(200)))
      << callsText() << "\n" << probe->dump();

  // The town hall, joined from its row, where the user presents.
  EXPECT_TRUE(WidgetProbe::click(probe->shown("/meetingsButton")));
  const QJsonObject allHands = rowJoinButton("All hands");
  ASSERT_FALSE(allHands.isEmpty()) << probe->dump();
  EXPECT_TRUE(WidgetProbe::click(allHands));
  const int64_t call = connected_call(60, "All hands");
  ASSERT_NE(call, 0) << callsText() << "\n" << ui_log_end();
  QJsonObject window;
  EXPECT_TRUE(probe->wait_shown(
      "/callWindow", [&](const QJsonObject &w) { return w["title"].toString().startsWith("Spotlight meeting: All hands · "); },
      &window))
      << window["title"].toString().toStdString();
  QJsonObject button;
  ASSERT_TRUE(probe->wait_shown("/callMainContent/topBar/leftStackView/participantsButton",
                                [](const QJsonObject &w) { return w["enabled"].toBool(); }, &button))
      << probe->dump();
  EXPECT_TRUE(probe->click_when_settled("callWindow", "participantsButton")) << probe->dump();
  // Presenters, then the audience; the user's own row is "You".
  std::vector<QJsonObject> lists;
  ASSERT_TRUE(wait_until(
      [&] {
        lists = {probe->shown("/presentersList"), probe->shown("/attendeesList")};
        return lists[0]["rows"].toArray().size() == 2 && lists[1]["rows"].toArray().size() == 2;
      },
      std::chrono::seconds(30), std::chrono::milliseconds(200)))
      << QJsonDocument(lists[0]).toJson().toStdString() << QJsonDocument(lists[1]).toJson().toStdString()
      << callsText();
  std::vector<QString> presenters, audience;
  for (const QJsonValue r : lists[0]["rows"].toArray()) presenters.push_back(shown_name(r["text"].toString()));
  for (const QJsonValue r : lists[1]["rows"].toArray()) audience.push_back(shown_name(r["text"].toString()));
  EXPECT_EQ(std::count(presenters.begin(), presenters.end(), "You"), 1);
  EXPECT_EQ(std::count(audience.begin(), audience.end(), "You"), 0);
  screenshot("13-town-hall");

  // Both panes: the chat keeps its share beside the participants.
  ASSERT_TRUE(probe->wait_shown("/callMainContent/topBar/leftStackView/chatButton",
                                [](const QJsonObject &w) { return w["enabled"].toBool(); }, &button))
      << probe->dump();
  EXPECT_TRUE(probe->click_when_settled("callWindow", "chatButton")) << probe->dump();
  // The page opens with the conversation's name, members and day: its
  // messages need the page to have more than that.
  QJsonObject side, page, people;
  const auto shares = [&] {
    side = probe->shown("/mainSplitView/sidebarSplitView");
    page = probe->shown("/chatSidebar/dragView/QWidget/WebViewContentController");
    people = probe->shown("/sidebarSplitView/participantsContainer");
    const int h = side["height"].toInt();
    return !page.isEmpty() && !people.isEmpty() && h > 0 && page["height"].toInt() >= 240 &&
           people["height"].toInt() >= h / 4;
  };
  EXPECT_TRUE(wait_until(shares, std::chrono::seconds(30), std::chrono::milliseconds(200)))
      << "side " << side["height"].toInt() << ", chat page " << page["height"].toInt() << ", participants "
      << people["height"].toInt();
  EXPECT_TRUE(probe->wait_shown("/chatSidebar")) << probe->dump();
  screenshot("14-both-panes");

  // The own row's button says it leaves, and leaves: the call ends and no
  // one is removed.
  // Where the row is now, with the chat above it.
  QJsonObject own;
  for (const QJsonValue r : probe->shown("/presentersList")["rows"].toArray())
    if (shown_name(r["text"].toString()) == "You") own = r.toObject();
  ASSERT_FALSE(own.isEmpty()) << probe->dump();
  // Its remove button is the row's rightmost, 24 points square, 8 in from the edge.
  const QJsonObject ownLeave{{"x", own["x"].toInt() + own["width"].toInt() - 8 - 24},
                             {"y", own["y"].toInt() + (own["height"].toInt() - 1) / 2 - 12},
                             {"width", 24},
                             {"height", 24}};
  std::string moved;
  EXPECT_TRUE(test_run({"xdotool", "mousemove", "--sync", std::to_string(ownLeave["x"].toInt() + 12),
                        std::to_string(ownLeave["y"].toInt() + 12)},
                       &moved))
      << moved;
  EXPECT_TRUE(probe->wait_shown("/qtooltip_label", shows("Leave meeting"), nullptr, 20)) << probe->dump();
  screenshot("15-own-row-leaves");
  EXPECT_TRUE(WidgetProbe::click(ownLeave));
  EXPECT_TRUE(wait_until([&] { return calls().empty(); }, std::chrono::seconds(30), std::chrono::milliseconds(200)))
      << callsText();
  EXPECT_TRUE(logged("Participants: user clicked kick participant on self")) << ui_log_end();
  EXPECT_EQ(recorded("\"what\": \"call_removed\"").size(), 2u);
  EXPECT_TRUE(recorded("\"what\": \"participant_left\"").empty());

  EXPECT_EQ(ui_log().find("Unexpected response type"), std::string::npos) << ui_log_end();
  stop_make_run(run);
}

}  // namespace
