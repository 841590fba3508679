// Bringing someone into a call and handing a call over, as a user does it,
// through the real programs: make run in its loopback mode (the supervisor
// runs the core and the interface on the session's display, the stand-in
// answers dials and plays the service's part in consultations), the
// interface with the widget probe loaded, driven by xdotool where the
// widget tree says the controls are, a private sound server for the calls'
// devices. A call with Anna Smith, muted by the user, gets "+": Lena Çelik
// picked in the panel is dialled in a consultation shown over the call,
// which keeps its time and its mute, then merged into a conference of
// three that the participants pane lists. In a second call with Anna a
// consultation is cancelled, which leaves Anna's call as it was, then the call
// is transferred to Lena. Screenshots of each step go to
// build/test/screens/UiConsultJourney/.

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <string>

#include "tests/support/make_run_journey.h"
#include "tests/support/private_netns.h"

namespace {

class UiConsultJourney : public MakeRunJourney {
 protected:
  UiConsultJourney() : MakeRunJourney("UiConsultJourney") {}
  bool muted() const { return state("audio")["mute"].toBool(); }

  // The names of a call's parties, the user left out.
  static std::vector<std::string> parties(const QJsonObject &call) {
    std::vector<std::string> out;
    for (const QJsonValue p : call["participants"].toArray())
      if (!p["is_self"].toBool()) out.push_back(p["name"].toString().toStdString());
    return out;
  }

  // Anna Smith called from the calls tab's pane; the call connected and in
  // the call window. Gives the call's id.
  int64_t callAnna(const std::string &step, bool firstTime) {
    QJsonObject tab;
    EXPECT_TRUE(probe->wait_shown("/callsButton", nullptr, &tab)) << probe->dump();
    EXPECT_TRUE(WidgetProbe::click(tab));
    // The one-time hint at the plus button, on the tab's first showing.
    if (firstTime) {
      EXPECT_TRUE(probe->wait_shown("/PlusMenuHintController/hint")) << probe->dump();
      EXPECT_TRUE(WidgetProbe::key("Escape"));
    }
    QJsonObject rows;
    const QString list = "/CallsHistoryTabController/listColumn/listContainer/ChatListController/table";
    EXPECT_TRUE(probe->wait_shown(list, [](const QJsonObject &w) { return w["rows"].toArray().size() > 2; }, &rows))
        << probe->dump();
    QJsonObject anna;
    for (const QJsonValue r : rows["rows"].toArray())
      if (anna.isEmpty() && r["text"].toString().contains("Anna Smith")) anna = r.toObject();
    EXPECT_TRUE(WidgetProbe::click(anna)) << probe->dump();
    EXPECT_TRUE(probe->wait_shown("/contactDetail/contactTitle", shows("Anna Smith"))) << probe->dump();
    EXPECT_TRUE(WidgetProbe::click(probe->shown("/contactDetail/voiceBtn")));
    const int64_t id = connected_call(40);
    EXPECT_NE(id, 0) << step << ": " << callsText() << "\n" << ui_log_end();
    EXPECT_TRUE(probe->wait_shown("/callWindow", [](const QJsonObject &w) {
      return w["title"].toString().contains("Anna Smith");
    })) << step << "\n" << probe->dump();
    return id;
  }

  // "+" or the transfer button of the call window's top bar, then Lena
  // Çelik found in the panel and picked.
  void pickLena(const std::string &step, const QString &button) {
    ASSERT_TRUE(probe->click_when_settled("callWindow", button)) << step << "\n" << probe->dump();
    // The panel slides in; its field is clicked where it comes to rest.
    ASSERT_TRUE(probe->wait_shown("/addParticipantSidebar/searchField")) << step << probe->dump();
    ASSERT_TRUE(probe->click_when_settled("callWindow", "searchField")) << step << probe->dump();
    EXPECT_TRUE(WidgetProbe::type("Lena"));
    QJsonObject lena;
    ASSERT_TRUE(probe->wait_shown("/addParticipantSidebar", [&](const QJsonObject &panel) {
      for (const QJsonValue r : under(panel, "/resultTable")["rows"].toArray())
        if (lena.isEmpty() && r["text"].toString().contains("Lena Çelik")) lena = r.toObject();
      return !lena.isEmpty();
    })) << step << "\n" << probe->dump() << (screenshot(step + "-failed"), "");
    screenshot(step + "-panel");
    EXPECT_TRUE(WidgetProbe::click(lena));
  }

  // The consultation over the main call: Lena dialled by the stand-in as
  // the main call's consultation, shown with her name until she answers;
  // the main call keeps its name in the window. Gives the consultation's id.
  int64_t consultationShown(const std::string &step, int64_t main) {
    int64_t consultation = 0;
    EXPECT_TRUE(wait_until(
        [&] {
          for (const QJsonValue c : calls())
            if (c["parent"].toInteger() == main && c["state"].toInt() == 4 && parties(c.toObject()).size() == 1 &&
                parties(c.toObject())[0] == "Lena Çelik")
              consultation = c["id"].toInteger();
          return consultation != 0;
        },
        std::chrono::seconds(40), std::chrono::milliseconds(200)))
        << step << ": no answered consultation with Lena: " << callsText() << "\n" << ui_log_end();
    EXPECT_TRUE(probe->wait_shown("/consultationView/nameLabel", shows("Lena Çelik"))) << step << "\n"
                                                                                        << probe->dump();
    // Answered: the consultation's own timer runs.
    EXPECT_TRUE(probe->wait_shown("/consultationView/timeLabel", [](const QJsonObject &w) {
      return w["text"].toString().contains(':');
    })) << step << "\n" << probe->dump();
    EXPECT_TRUE(probe->shown("/addParticipantSidebar").isEmpty()) << step << ": the panel stays over the view";
    EXPECT_TRUE(probe->wait_shown("/callWindow", [](const QJsonObject &w) {
      return w["title"].toString().contains("Anna Smith");
    })) << step << "\n" << probe->dump();
    return consultation;
  }

  // The seconds the call window's title gives the main call ("… · 01:05").
  int shownSeconds() const {
    const QString title = probe->shown("/callWindow")["title"].toString();
    const QStringList time = title.section(' ', -1).split(':');
    if (time.size() < 2) return -1;
    int total = 0;
    for (const QString &part : time) total = total * 60 + part.toInt();
    return total;
  }

  // The completing button of the consultation view, once the consultation
  // permits it, with its caption.
  void complete(const std::string &step, const QString &caption) {
    QJsonObject button;
    ASSERT_TRUE(probe->wait_shown("/consultationView/addToCallButton",
                                  [](const QJsonObject &w) { return w["enabled"].toBool(); }, &button))
        << step << "\n" << probe->dump();
    EXPECT_TRUE(probe->wait_shown("/consultationView/addToCallButton/addToCallButtonText", shows(caption)))
        << step << "\n" << probe->dump();
    EXPECT_TRUE(WidgetProbe::click(button));
  }

  // The first shown widget inside `w` whose path ends with `suffix`.
  static QJsonObject under(const QJsonObject &w, const QString &suffix) {
    if (!w["visible"].toBool()) return {};
    if (w["path"].toString().endsWith(suffix)) return w;
    for (const QJsonValue c : w["children"].toArray())
      if (QJsonObject found = under(c.toObject(), suffix); !found.isEmpty()) return found;
    return {};
  }
};

TEST_F(UiConsultJourney, AddSomeoneToACallThenTransferAnother) {
  QZ_IN_PRIVATE_NETNS_OR_RETURN();
  ASSERT_TRUE(private_netns::add_default_route("qzconsult0", "10.207.0.2/24", "10.207.0.1"));
  UiSession session;
  ASSERT_TRUE(session.ready()) << "no Xvfb, openbox or dbus-daemon";
  run_on(session);
  ASSERT_TRUE(start_sound()) << "pulseaudio did not start";
  const std::unique_ptr<test_process> microphone = silent_microphone();
  pid_t run = start_make_run();
  ASSERT_NO_FATAL_FAILURE(wait_main_view_on_meetings());

  // A call with Anna, muted by the user.
  const int64_t first = callAnna("01-call", true);
  ASSERT_NE(first, 0);
  ASSERT_TRUE(probe->click_when_settled("callWindow", "muteButton")) << probe->dump();
  ASSERT_TRUE(wait_until([&] { return muted(); }, std::chrono::seconds(10), std::chrono::milliseconds(100)));
  screenshot("01-call-muted");

  // "+": Lena picked and dialled in a consultation shown over the call.
  ASSERT_NO_FATAL_FAILURE(pickLena("02-add", "addParticipantButton"));
  const int before = shownSeconds();
  const auto picked = std::chrono::steady_clock::now();
  const int64_t consultation = consultationShown("03-consultation", first);
  EXPECT_TRUE(muted()) << "the user's mute was cleared";
  // The main call's time runs on through the consultation.
  const auto waited = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - picked);
  EXPECT_GE(before, 0) << "the main call's time was not shown";
  EXPECT_GE(shownSeconds(), before + int(waited.count()) - 1) << "the main call's time went back";
  screenshot("03-consultation");

  // Merged: one call, a conference of the user, Anna and Lena; the pane
  // lists the two others, the toolbar counts all three.
  ASSERT_NO_FATAL_FAILURE(complete("04-merge", "Add to call"));
  QJsonObject conference;
  EXPECT_TRUE(wait_until(
      [&] {
        const QJsonArray now = calls();
        if (now.size() != 1) return false;
        conference = now[0].toObject();
        return conference["id"].toInteger() == first && parties(conference).size() == 2;
      },
      std::chrono::seconds(20), std::chrono::milliseconds(200)))
      << callsText();
  EXPECT_EQ(conference["participants"].toArray().size(), 3) << callsText();
  EXPECT_EQ(parties(conference), (std::vector<std::string>{"Anna Smith", "Lena Çelik"})) << callsText();
  EXPECT_TRUE(wait_until([&] { return probe->shown("/consultationView").isEmpty(); }, std::chrono::seconds(10),
                         std::chrono::milliseconds(200)))
      << probe->dump();
  EXPECT_TRUE(muted()) << "the user's mute was cleared by the merge";
  ASSERT_TRUE(probe->click_when_settled("callWindow", "participantsButton")) << probe->dump();
  std::vector<std::string> listed;
  EXPECT_TRUE(wait_until(
      [&] {
        listed.clear();
        std::function<void(const QJsonObject &)> names = [&](const QJsonObject &w) {
          if (w["path"].toString().endsWith("/ParticipantMemberCell/name")) listed.push_back(w["text"].toString().toStdString());
          for (const QJsonValue c : w["children"].toArray()) names(c.toObject());
        };
        names(probe->shown("/participantsSidebar"));
        return listed.size() == 2;
      },
      std::chrono::seconds(20), std::chrono::milliseconds(200)))
      << probe->dump();
  EXPECT_EQ(listed, (std::vector<std::string>{"Anna Smith", "Lena Çelik"})) << "the participants pane";
  EXPECT_TRUE(probe->wait_shown("/participantsButton/participantCount", shows("3"))) << probe->dump();
  screenshot("04-conference");
  hang_up(first);
  ASSERT_TRUE(wait_until([&] { return calls().empty() && probe->shown("/callWindow").isEmpty(); },
                         std::chrono::seconds(30), std::chrono::milliseconds(200)))
      << callsText();
  EXPECT_NE(consultation, first);

  // A second call with Anna. A consultation cancelled: Lena's call ends,
  // Anna's goes on in the window with its time running on.
  const int64_t second = callAnna("05-call", false);
  ASSERT_NE(second, 0);
  ASSERT_NO_FATAL_FAILURE(pickLena("05-cancel", "transferCallButton"));
  consultationShown("05-cancel-consultation", second);
  const int held = shownSeconds();
  EXPECT_TRUE(WidgetProbe::click(probe->shown("/consultationView/cancelButton")));
  EXPECT_TRUE(wait_until(
      [&] {
        const QJsonArray now = calls();
        return now.size() == 1 && now[0]["id"].toInteger() == second && now[0]["state"].toInt() == 4 &&
               probe->shown("/consultationView").isEmpty();
      },
      std::chrono::seconds(20), std::chrono::milliseconds(200)))
      << callsText() << probe->dump();
  EXPECT_TRUE(probe->wait_shown("/callInformationBox/callName", shows("Anna Smith"))) << probe->dump();
  EXPECT_GE(shownSeconds(), held) << "the main call's time went back";
  screenshot("05-cancelled");

  // Handed over to Lena: both calls end for the user.
  ASSERT_NO_FATAL_FAILURE(pickLena("06-transfer", "transferCallButton"));
  consultationShown("06-transfer-consultation", second);
  screenshot("06-transfer-consultation");
  ASSERT_NO_FATAL_FAILURE(complete("07-transfer", "Transfer"));
  EXPECT_TRUE(wait_until([&] { return calls().empty() && probe->shown("/callWindow").isEmpty(); },
                         std::chrono::seconds(30), std::chrono::milliseconds(200)))
      << callsText() << probe->dump();
  screenshot("07-transferred");

  // No reply of the core was taken for a failure.
  EXPECT_EQ(ui_log().find("Unexpected response type"), std::string::npos);
  stop_make_run(run);
}

}  // namespace
