// Calls as a user places them, through the real programs: make run in its
// loopback mode (the stand-in answers dials; the supervisor runs the core
// and the interface on the session's display), the interface being the
// test build's with its window probe, driven by xdotool where the widget
// tree says the controls are. A voice call from the calls tab's pane, from
// a number typed into the search field and from a one-to-one
// conversation's header each reaches the core's state and opens the
// call window; a group's header offers its meeting, not a call. A private
// sound server gives the calls their devices. Screenshots of each step go
// to build/test/screens/UiCallsJourney/.

#include <gtest/gtest.h>
#include <signal.h>

#include <string>

#include "tests/integration/ecapi/curl_client.h"
#include "tests/support/free_port.h"
#include "tests/support/private_netns.h"
#include "tests/support/process_fixture.h"
#include "tests/support/pulse_server.h"
#include "tests/support/ui_session.h"
#include "tests/support/ui_window_probe.h"
#include "tests/support/web_engine_environment.h"
#include "tests/support/wait.h"

namespace fs = std::filesystem;

namespace {

class UiCallsJourney : public ProcessFixture {
 protected:
  void SetUp() override {
    ProcessFixture::SetUp();
    web_engine_test_environment();
    for (const char *program : {"quorvane", "quorvane-c", "quorvane-u"}) install(program);
    fs::copy_file(fs::path(QZ_BIN_DIR) / "quorvane-u-app-probe", bin / "quorvane-u-app",
                  fs::copy_options::overwrite_existing);
    probe = std::make_unique<UiWindowProbe>(root / "probe");
  }
  std::string ui_log() const { return read_file(data / "Logs/ui_log.txt"); }
  bool logged(const std::string &text, int seconds = 60) {
    return wait_until([&] { return ui_log().find(text) != std::string::npos; }, std::chrono::seconds(seconds),
                      std::chrono::milliseconds(100));
  }
  void screenshot(const std::string &name) {
    fs::path out = UiSession::screens("UiCallsJourney") / (name + ".png");
    std::string said;
    test_run({"ffmpeg", "-loglevel", "error", "-y", "-f", "x11grab", "-video_size", "1280x800", "-i",
              getenv("DISPLAY"), "-frames:v", "1", out.string()},
             &said);
    EXPECT_TRUE(fs::exists(out)) << said;
  }
  // The calls the core lists now, "<id> <state>" each.
  std::vector<std::string> calls() const {
    JsonValue doc;
    std::string error;
    std::vector<std::string> out;
    if (!parseJson(run_curl({"http://127.0.0.1:" + std::to_string(api) + "/state?filter=calls"}).output, false, &doc,
                   &error) ||
        !doc.object())
      return {"unreadable"};
    const JsonValue *part = doc.object()->find("calls");
    const JsonValue *list = part && part->object() ? part->object()->find("list") : nullptr;
    if (list && list->array())
      for (const JsonValue &call : *list->array()) {
        const JsonValue *id = call.object() ? call.object()->find("id") : nullptr;
        const JsonValue *state = call.object() ? call.object()->find("state") : nullptr;
        if (id && state && id->isInteger() && state->isInteger())
          out.push_back(std::to_string(id->asInteger()) + " " + std::to_string(state->asInteger()));
      }
    return out;
  }
  // The call started by the click reaches the core and opens the call
  // window; the core is then told to hang up, as the window's own button
  // would.
  void callThenHangUp(const std::string &step) {
    std::string call;
    // The call-start gate may warn of a device (a camera the session
    // lacks); the user goes on without it.
    ASSERT_TRUE(wait_until(
        [&] {
          if (std::optional<ProbedWidget> ignore = probe->find("/QMessageBox/qt_msgbox_buttonbox/QPushButton", "Ignore"))
            UiWindowProbe::click(*ignore);
          std::vector<std::string> now = calls();
          // Connected (state 4), as the stand-in answers after its rings.
          if (now.size() == 1 && now[0].substr(now[0].find(' ')) == " 4") call = now[0].substr(0, now[0].find(' '));
          return !call.empty();
        },
        std::chrono::seconds(30), std::chrono::milliseconds(100)))
        << step << "\n" << ui_log().substr(ui_log().size() > 6000 ? ui_log().size() - 6000 : 0) << probe->dump();
    ASSERT_TRUE(probe->wait("/callWindow", nullptr, std::chrono::seconds(30))) << step << "\n" << probe->dump();
    screenshot(step + "-call");
    run_curl({"-d", R"({"action":"hangup","callid":)" + call + "}", "http://127.0.0.1:" + std::to_string(api) + "/action"});
    EXPECT_TRUE(wait_until([&] { return calls().empty() && !probe->find("/callWindow"); }, std::chrono::seconds(30),
                           std::chrono::milliseconds(100)))
        << step;
  }

  std::unique_ptr<UiWindowProbe> probe;
  std::unique_ptr<pulse_server> pulse;
  int api = 0;
};

TEST_F(UiCallsJourney, AVoiceCallFromEachScreenThatOffersOne) {
  QZ_IN_PRIVATE_NETNS_OR_RETURN();
  ASSERT_TRUE(private_netns::add_default_route("qzcalls0", "10.206.0.2/24", "10.206.0.1"));
  UiSession session;
  ASSERT_TRUE(session.ready()) << "no Xvfb, openbox or dbus-daemon";
  extra_environment.clear();
  for (const std::string &e : session.environment())
    if (e.rfind("XDG_RUNTIME_DIR=", 0) != 0) extra_environment.push_back(e);
  extra_environment.push_back(probe->environment());
  pulse = pulse_server_for_child({"spk0"}, {"mic0"}, &extra_environment);
  ASSERT_TRUE(pulse->ok()) << "pulseaudio did not start";
  // A microphone that hears silence, as fast as the server reads it.
  test_process microphone({"sh", "-c", "exec cat /dev/zero > \"$0\"", pulse->dir.path + "/mic0.fifo"});
  api = free_tcp_port();
  script(bin / "make-run", "exec setsid env QZ_RUN_NETWORK=loopback QZ_RUN_BIN='" + bin.string() + "' '" QZ_SOURCE_DIR
                           "/scripts/run' --control-ports " + std::to_string(api) + "," +
                           std::to_string(free_tcp_port()));
  pid_t run = start("make-run");
  ASSERT_TRUE(logged("Main view ready", 120)) << read_file(root / "out.txt") << ui_log();
  // The window has restored its last tab, the meetings tab on a first start.
  ASSERT_TRUE(logged("defaulting to meetings tab")) << ui_log();
  screenshot("00-main");

  // The calls tab: a person's entry fills the pane with the person.
  std::optional<ProbedWidget> tab = probe->wait("/callsButton");
  ASSERT_TRUE(tab) << probe->dump();
  UiWindowProbe::click(*tab);
  // The one-time hint at the plus button goes as a popover does.
  ASSERT_TRUE(probe->wait("/PlusMenuHintController/hint")) << probe->dump();
  UiWindowProbe::key("Escape");
  const std::string list = "/CallsHistoryTabController/listColumn/listContainer/ChatListController/table";
  std::optional<ProbedWidget> rows = probe->wait(list, [](const ProbedWidget &w) { return w.rows.size() > 2; });
  ASSERT_TRUE(rows) << probe->dump();
  ASSERT_NE(rows->rows[1].text.find("Lena Çelik"), std::string::npos) << rows->rows[1].text;
  UiWindowProbe::click(rows->rows[1]);
  std::optional<ProbedWidget> title =
      probe->wait("/contactDetail/contactTitle", [](const ProbedWidget &w) { return w.text == "Lena Çelik"; });
  ASSERT_TRUE(title) << probe->dump() << ui_log();
  EXPECT_TRUE(probe->find("/contactDetail/AvatarView"));
  // Her number is among the pane's addresses; each button has its words.
  EXPECT_TRUE(probe->wait("/address",
                         [](const ProbedWidget &w) { return w.text == "+44 20 7946 00110"; }))
      << probe->dump();
  for (const char *button : {"/voiceBtn/QLabel", "/videoBtn/QLabel", "/messageBtn/QLabel"})
    EXPECT_TRUE(probe->wait(button, [](const ProbedWidget &w) { return !w.text.empty(); })) << button;
  screenshot("01-calls-tab-pane");
  UiWindowProbe::click(*probe->find("/contactDetail/voiceBtn"));
  ASSERT_NO_FATAL_FAILURE(callThenHangUp("02-calls-tab"));

  // The list is scrolled down; choosing the shown tab again takes it to its top.
  UiWindowProbe::scrollDown(*rows, 10);
  ASSERT_TRUE(probe->wait(list, [](const ProbedWidget &w) { return w.scroll > 0; })) << probe->dump();
  UiWindowProbe::click(*probe->find("/callsButton"));
  EXPECT_TRUE(probe->wait(list, [](const ProbedWidget &w) { return w.scroll == 0; }));

  // A typed number: the field stays in view with what was typed, and its
  // one result offers the call a number of the telephone network gets.
  const std::string field = "/CallsHistoryTabController/listColumn/OmnisearchViewController/searchField";
  UiWindowProbe::click(*probe->find(field));
  UiWindowProbe::type("07700 900123");
  std::optional<ProbedWidget> results =
      probe->wait("/listContainer/OmnisearchResultsViewController/resultTable",
                 [](const ProbedWidget &w) { return w.rows.size() == 1 && w.rows[0].text.find("07700") != std::string::npos; });
  ASSERT_TRUE(results) << probe->dump();
  EXPECT_EQ(results->rows[0].tip, "Voice call");
  EXPECT_TRUE(probe->wait(field, [](const ProbedWidget &w) { return w.text == "07700 900123" && w.h > 0; }))
      << probe->dump();
  screenshot("03-search-number");
  UiWindowProbe::key("Return");
  ASSERT_NO_FATAL_FAILURE(callThenHangUp("04-search-number"));

  // The person's conversation from the pane; its header's phone button.
  UiWindowProbe::click(*probe->wait("/contactDetail/messageBtn"));
  ASSERT_TRUE(probe->wait("/TopbarController/chatTitle", [](const ProbedWidget &w) { return w.text == "Lena Çelik"; }))
      << probe->dump();
  screenshot("05-duologue-header");
  UiWindowProbe::click(*probe->find("/TopbarController/actionsStack/voiceCallButtonBacking"));
  ASSERT_NO_FATAL_FAILURE(callThenHangUp("06-duologue-header"));
  EXPECT_TRUE(logged("Voice calling member ")) << ui_log();

  // A group: its header has no phone button, and its other button offers
  // the group's meeting.
  UiWindowProbe::click(*probe->find("/chatButton"));
  std::optional<ProbedWidget> search = probe->wait("/listColumn/OmnisearchViewController/searchField");
  ASSERT_TRUE(search) << probe->dump();
  UiWindowProbe::click(*search);
  UiWindowProbe::type("Room 1");
  std::optional<ProbedWidget> found = probe->wait("/OmnisearchResultsViewController/resultTable", [](const ProbedWidget &w) {
    return !w.rows.empty() && w.rows[0].text == "Room 1 — café";
  });
  ASSERT_TRUE(found) << probe->dump();
  UiWindowProbe::click(found->rows[0]);
  ASSERT_TRUE(probe->wait("/TopbarController/chatTitle", [](const ProbedWidget &w) { return w.text == "Room 1 — café"; }))
      << probe->dump();
  EXPECT_FALSE(probe->find("/TopbarController/actionsStack/voiceCallButtonBacking"));
  std::optional<ProbedWidget> meeting = probe->find("/TopbarController/actionsStack/callButtonBacking/callButton");
  ASSERT_TRUE(meeting);
  EXPECT_TRUE(meeting->icon);
  UiWindowProbe::click(*meeting);
  EXPECT_TRUE(probe->wait("/TopbarMeetNowController/meetNowButton"));
  screenshot("07-group-header");
  UiWindowProbe::key("Escape");

  // No reply of the core was taken for a failure.
  EXPECT_EQ(ui_log().find("Unexpected response type"), std::string::npos) << ui_log();
  kill(-run, SIGINT);
  EXPECT_EQ(wait_exit(run), 0) << read_file(root / "out.txt");
}

}  // namespace
