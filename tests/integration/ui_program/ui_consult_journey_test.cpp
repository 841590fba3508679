// Bringing someone into a call and handing a call over, as a user does it,
// through the real programs: make run in its loopback mode (the supervisor
// runs the core and the interface on the session's display, the stand-in
// answers dials and plays the service's part in consultations), the
// interface with the widget probe loaded, driven by xdotool where the
// widget tree says the controls are, a private sound server for the calls'
// devices. A voice call with Anna Smith, muted by the user, gets "+": Lena
// Çelik picked in the panel is dialled by voice in a consultation shown
// over the call, which keeps its time and its mute, then merged into a
// conference of three that the participants pane lists. In a second call
// with Anna a consultation with Grace Brown is cancelled, which leaves
// Anna's call as it was, then the call is transferred to Lena, whose
// consultation never shows Grace's screen. The chats list gains no
// conversation the user did not open, neither at the start nor from the
// calls. Screenshots of each step go to build/test/screens/UiConsultJourney/.

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <set>
#include <string>

#include "tests/support/make_run_journey.h"
#include "tests/support/private_netns.h"
#include "tests/support/shown_name.h"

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
    if (firstTime) dismissHint();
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
  void pickLena(const std::string &step, const QString &button) { pick(step, button, "Lena", "Lena Çelik"); }
  // The same for whoever `typed` finds as `name`.
  void pick(const std::string &step, const QString &button, const std::string &typed, const QString &name) {
    ASSERT_TRUE(probe->click_when_settled("callWindow", button)) << step << "\n" << probe->dump();
    // The panel slides in; its field is clicked where it comes to rest.
    ASSERT_TRUE(probe->wait_shown("/addParticipantSidebar/searchField")) << step << probe->dump();
    ASSERT_TRUE(probe->click_when_settled("callWindow", "searchField")) << step << probe->dump();
    EXPECT_TRUE(WidgetProbe::type(typed));
    QJsonObject person;
    ASSERT_TRUE(probe->wait_shown("/addParticipantSidebar", [&](const QJsonObject &panel) {
      for (const QJsonValue r : under(panel, "/resultTable")["rows"].toArray())
        if (person.isEmpty() && r["text"].toString().contains(name)) person = r.toObject();
      return !person.isEmpty();
    })) << step << "\n" << probe->dump() << (screenshot(step + "-failed"), "");
    screenshot(step + "-panel");
    dialsBefore = recorded("790 DIAL_BY_UID").size();
    EXPECT_TRUE(WidgetProbe::click(person));
  }

  // The consultation the last pick dialled, as the stand-in took it: by
  // voice (call type 1) from a voice call.
  void dialledByVoice(const std::string &step) {
    std::vector<std::string> dials;
    EXPECT_TRUE(wait_until([&] { return (dials = recorded("790 DIAL_BY_UID")).size() > dialsBefore; },
                           std::chrono::seconds(30), std::chrono::milliseconds(200)))
        << step << ": no consultation was dialled";
    if (dials.size() <= dialsBefore) return;
    EXPECT_NE(dials.back().find("791:u32=1 "), std::string::npos) << step << ": " << dials.back();
  }
  size_t dialsBefore = 0;

  // The consultation view from the moment it shows until `name` answers:
  // never anyone else's name or another kind of completion, in any sample;
  // a screenshot of the first. Gives the consultation's id.
  int64_t consultationOnlyEverShows(const std::string &step, int64_t main, const QString &name,
                                    const QString &caption) {
    std::set<std::string> names, captions;
    int64_t consultation = 0;
    bool first = true;
    EXPECT_TRUE(wait_until(
        [&] {
          const QJsonObject view = probe->shown("/consultationView");
          if (!view.isEmpty()) {
            names.insert(under(view, "/nameLabel")["text"].toString().toStdString());
            captions.insert(under(view, "/addToCallButtonText")["text"].toString().toStdString());
            if (first) screenshot(step + "-first");
            first = false;
          }
          for (const QJsonValue c : calls())
            if (c["parent"].toInteger() == main && c["state"].toInt() == 4 && parties(c.toObject()).size() == 1 &&
                parties(c.toObject())[0] == name.toStdString())
              consultation = c["id"].toInteger();
          return consultation != 0 && !view.isEmpty();
        },
        std::chrono::seconds(40), std::chrono::milliseconds(100)))
        << step << ": " << callsText() << "\n" << ui_log_end();
    names.erase("");
    captions.erase("");
    EXPECT_EQ(names, std::set<std::string>{name.toStdString()}) << step;
    EXPECT_EQ(captions, std::set<std::string>{caption.toStdString()}) << step;
    return consultation;
  }

  // The one-time hint at the plus button, on the first showing of a tab
  // with the button, put away.
  void dismissHint() {
    if (probe->wait_shown("/PlusMenuHintController/hint", nullptr, nullptr, 5)) {
      EXPECT_TRUE(WidgetProbe::key("Escape"));
      EXPECT_TRUE(wait_until([&] { return probe->shown("/PlusMenuHintController/hint").isEmpty(); },
                             std::chrono::seconds(10), std::chrono::milliseconds(200)));
    }
  }

  // The chats list holds the service's rooms alone: no conversation with a
  // person the user called or whose history row was selected, none
  // "started" without a word. Watched for a while: such a conversation
  // came a second after its cause.
  void noChatsNobodyOpened(const std::string &step) {
    EXPECT_TRUE(WidgetProbe::click(probe->shown("/chatButton")));
    dismissHint();
    const QString list = "/ChatsTabController/mainSplitView/listColumn/ChatListController/table";
    ASSERT_TRUE(probe->wait_shown(list)) << step << "\n" << probe->dump();
    std::string unmade;
    EXPECT_FALSE(wait_until(
        [&] {
          for (const QJsonValue r : probe->shown(list)["rows"].toArray()) {
            const QString text = r["text"].toString();
            for (const char *made : {"Anna Smith", "Lena Çelik", "Grace Brown", "Conversation started"})
              if (text.contains(QString::fromUtf8(made))) unmade = text.toStdString();
          }
          return !unmade.empty();
        },
        std::chrono::seconds(4), std::chrono::milliseconds(200)))
        << step << ": a conversation nobody opened: " << unmade;
    screenshot(step + "-chats");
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
  // The calls history selects its first row by itself, and the person's
  // details ask the service for their conversation: it stays out of the
  // chats list.
  ASSERT_TRUE(wait_until([&] { return !recorded("IM_CREATE_DUOLOGUE").empty(); }, std::chrono::seconds(30),
                         std::chrono::milliseconds(200)))
      << ui_log_end();
  ASSERT_NO_FATAL_FAILURE(noChatsNobodyOpened("00-start"));

  // A call with Anna, muted by the user.
  const int64_t first = callAnna("01-call", true);
  ASSERT_NE(first, 0);
  ASSERT_TRUE(probe->click_when_settled("callWindow", "muteButton")) << probe->dump();
  ASSERT_TRUE(wait_until([&] { return muted(); }, std::chrono::seconds(10), std::chrono::milliseconds(100)));
  screenshot("01-call-muted");

  // "+": Lena picked and dialled in a consultation shown over the call.
  ASSERT_NO_FATAL_FAILURE(pickLena("02-add", "addParticipantButton"));
  dialledByVoice("02-add");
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
          if (w["path"].toString().endsWith("/ParticipantMemberCell/name")) listed.push_back(shown_name(w["text"].toString()).toStdString());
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

  // A second call with Anna. A consultation with Grace Brown cancelled:
  // Grace's call ends, Anna's goes on in the window with its time running
  // on.
  const int64_t second = callAnna("05-call", false);
  ASSERT_NE(second, 0);
  ASSERT_NO_FATAL_FAILURE(pick("05-cancel", "transferCallButton", "Grace", "Grace Brown"));
  dialledByVoice("05-cancel");
  consultationOnlyEverShows("05-cancel-consultation", second, "Grace Brown", "Transfer");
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

  // Handed over to Lena: the consultation shows her from its first moment,
  // never Grace's screen; both calls end for the user.
  ASSERT_NO_FATAL_FAILURE(pickLena("06-transfer", "transferCallButton"));
  dialledByVoice("06-transfer");
  consultationOnlyEverShows("06-transfer-consultation", second, "Lena Çelik", "Transfer");
  consultationShown("06-transfer-consultation", second);
  screenshot("06-transfer-consultation");
  ASSERT_NO_FATAL_FAILURE(complete("07-transfer", "Transfer"));
  // The window's titles on its way out: the call's, or its end said once.
  std::set<std::string> titles;
  EXPECT_TRUE(wait_until(
      [&] {
        const QJsonObject window = probe->shown("/callWindow");
        if (!window.isEmpty()) titles.insert(window["title"].toString().section(" · ", 0, 0).toStdString());
        return calls().empty() && window.isEmpty();
      },
      std::chrono::seconds(30), std::chrono::milliseconds(100)))
      << callsText() << probe->dump();
  for (const std::string &t : titles)
    EXPECT_TRUE(t.rfind("Voice call with Anna Smith", 0) == 0 ||
                (t.rfind("Call ended", 0) == 0 && t.find("Call ended: Call ended") == std::string::npos))
        << t;
  screenshot("07-transferred");

  // Two calls and three consultations later, still no conversation the
  // user did not open.
  ASSERT_NO_FATAL_FAILURE(noChatsNobodyOpened("08-after-calls"));

  // No reply of the core was taken for a failure.
  EXPECT_EQ(ui_log().find("Unexpected response type"), std::string::npos);
  stop_make_run(run);
}

}  // namespace
