// The user interface program run whole: under the supervisor beside the
// real core, on a private X server with a window manager and session bus.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "phone/hollin/desktop/app/ecapi/EcapiHttpHandler.h"
#include "phone/hollin/desktop/app/ecapi/JsonConversion.h"
#include "phone/hollin/desktop/app/ecapi/commands/CallCommands.h"
#include "tests/integration/ecapi/curl_client.h"
#include "tests/support/free_port.h"
#include "tests/support/private_netns.h"
#include "tests/support/process_fixture.h"
#include "tests/support/ui_reply_text.h"
#include "tests/support/ui_session.h"
#include "tests/support/web_engine_environment.h"
#include "tests/support/wait.h"
#include "tests/support/widget_probe.h"

namespace fs = std::filesystem;

namespace {


class UiProgram : public ProcessFixture {
 protected:
  void SetUp() override {
    ProcessFixture::SetUp();
    // The user interface holds the chat page.
    web_engine_test_environment();
    for (const char *program : {"quorvane", "quorvane-c", "quorvane-u"}) install(program);
  }
  std::string ui_log() const { return read_file(data / "Logs/ui_log.txt"); }
  std::string supervisor_log() const { return read_file(data / "Logs/bm_log.txt"); }
  // The pid the user interface logged at its start; 0 before.
  pid_t ui_pid() const {
    std::string text = ui_log();
    size_t at = text.find("quorvane-u starting, pid ");
    return at == std::string::npos ? 0 : atoi(text.c_str() + at + 25);
  }
  // Where make run says its stand-in records what the client sends.
  fs::path make_run_record() const {
    const std::string out = read_file(root / "out.txt"), marker = "what the client sends is recorded in ";
    size_t at = out.find(marker);
    if (at == std::string::npos) return {};
    at += marker.size();
    return out.substr(at, out.find('\n', at) - at);
  }
  // The version field of the first HELLO recorded there, as hex (major and
  // minor, 16 bits each); empty before there is one.
  std::string hello_version() const {
    for (const std::string &line : read_lines(make_run_record())) {
      size_t head = line.find("\"head\": \"");
      if (line.find("\"action\": \"HELLO\"") != std::string::npos && head != std::string::npos)
        return line.substr(head + 9 + 8, 8);
    }
    return "";
  }
};

// Ctrl-C at a terminal reaches the supervisor and both children at once;
// all three end, the supervisor with 0.
TEST_F(UiProgram, StartsUnderTheSupervisorWithTheCoresPortAndEndsOnCtrlC) {
  UiSession session;
  ASSERT_TRUE(session.ready()) << "no Xvfb, openbox or dbus-daemon";
  extra_environment = session.environment();
  int port = free_tcp_port();
  std::string ports = std::to_string(port) + "," + std::to_string(free_tcp_port());
  pid_t supervisor = start("quorvane", {"--control-ports", ports, "quorvane://meet.example/2002?pin=4321"});
  ASSERT_TRUE(wait_until([&] { return ui_pid() != 0; }, std::chrono::seconds(60), std::chrono::milliseconds(50)))
      << supervisor_log() << read_file(root / "out.txt");
  std::string log = ui_log();
  EXPECT_NE(log.find("the core at http://127.0.0.1:" + std::to_string(port) + "/action"), std::string::npos) << log;
  EXPECT_NE(log.find("Dial URL given: quorvane://meet.example\n"), std::string::npos) << log;
  // The PIN is never logged; the ports are, and a port may hold its digits.
  std::string without_ports = log;
  for (const std::string &number : {std::to_string(port), ports.substr(ports.find(',') + 1)})
    for (size_t at; (at = without_ports.find(number)) != std::string::npos;) without_ports.erase(at, number.size());
  EXPECT_EQ(without_ports.find("4321"), std::string::npos) << log;
  pid_t ui = ui_pid();
  // The core's local API answers on its first port before the interrupt.
  ASSERT_TRUE(wait_api_answers("http://127.0.0.1:" + std::to_string(port), [&] { return alive(supervisor); }));
  // The state listener polls it; each document reaches the root model on
  // the main queue with its line.
  EXPECT_TRUE(wait_until([&] { return ui_log().find("New state : ") != std::string::npos; }, std::chrono::seconds(60),
                         std::chrono::milliseconds(100)))
      << ui_log();
  for (pid_t pid : {supervisor, ui}) kill(pid, SIGINT);
  EXPECT_EQ(wait_exit(supervisor), 0) << supervisor_log();
  log = ui_log();
  EXPECT_NE(log.find("Received signal 2, ending"), std::string::npos) << log;
  EXPECT_NE(log.find("quorvane-u ends with status 0"), std::string::npos) << log;
  EXPECT_NE(supervisor_log().find("Launching quorvane-u"), std::string::npos);
}

// A local process that fills the core's waiting places with its own polls,
// and polls again each time one is ended, never ends the poll of the user
// interface the supervisor started: its state keeps coming, and it never
// fails to fetch it.
TEST_F(UiProgram, ItsStatePollKeepsItsPlaceAgainstAFloodOfLocalPollers) {
  UiSession session;
  ASSERT_TRUE(session.ready()) << "no Xvfb, openbox or dbus-daemon";
  extra_environment = session.environment();
  int port = free_tcp_port();
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  pid_t supervisor = start("quorvane", {"--control-ports", std::to_string(port) + "," + std::to_string(free_tcp_port())});
  ASSERT_TRUE(wait_api_answers(base, [&] { return alive(supervisor); })) << supervisor_log();
  ASSERT_TRUE(wait_until([&] { return ui_log().find("New state : ") != std::string::npos; }, std::chrono::seconds(60),
                         std::chrono::milliseconds(100)))
      << ui_log();
  EXPECT_NE(ui_log().find("The supervisor's token: set"), std::string::npos) << ui_log();
  auto count = [](const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
  };
  auto counter = [&] {
    std::string reply = run_curl({base + "/state?filter=version"}).output;
    size_t at = reply.find("\"counter\":");
    return at == std::string::npos ? std::string("0") : reply.substr(at + 10, reply.find_first_of(",}", at) - at - 10);
  };
  const size_t states_before = count(ui_log(), "New state : ");
  // Before the core listened, the interface failed to fetch its state too.
  const size_t log_before = ui_log().size();
  constexpr int pollers = 300;
  std::vector<int> fds(pollers, -1);
  auto poll_again = [&](int i) {
    if (fds[i] >= 0) close(fds[i]);
    fds[i] = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    connect(fds[i], reinterpret_cast<sockaddr *>(&a), sizeof a);
  };
  const std::string request = "GET /state?filter=all&counter=" + counter() + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  for (int i = 0; i < pollers; i++) poll_again(i);
  std::vector<bool> sent(pollers, false);
  // Ten seconds of flood, with a change each second that the interface
  // takes and polls again after, when its poll is newest and others wait.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  auto next_change = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  size_t ended = 0, changes = 0;
  while (std::chrono::steady_clock::now() < end) {
    std::vector<pollfd> watch(pollers);
    for (int i = 0; i < pollers; i++) watch[i] = {fds[i], static_cast<short>(sent[i] ? POLLIN : POLLOUT), 0};
    ::poll(watch.data(), watch.size(), 50);
    for (int i = 0; i < pollers; i++) {
      if (!sent[i] && (watch[i].revents & POLLOUT)) {
        sent[i] = send(fds[i], request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size());
        if (!sent[i]) poll_again(i);
      } else if (sent[i] && (watch[i].revents & (POLLIN | POLLHUP | POLLERR))) {
        ended++;
        sent[i] = false;
        poll_again(i);
      }
    }
    if (std::chrono::steady_clock::now() >= next_change) {
      run_curl({"-d", R"({"action": "state_update"})", base + "/action"});
      next_change += std::chrono::seconds(1);
      changes++;
    }
  }
  for (int fd : fds)
    if (fd >= 0) close(fd);
  // The flood was real: other polls were ended for want of places.
  EXPECT_GT(ended, size_t{pollers});
  bool cleared = false;
  // The flood's lines may have turned the log over into phone_log.N.txt.
  for (const auto &entry : fs::directory_iterator(data / "Logs"))
    cleared = cleared || (entry.path().filename().string().rfind("phone_log", 0) == 0 &&
                          read_file(entry.path()).find("Clearing old request") != std::string::npos);
  EXPECT_TRUE(cleared);
  // And the interface's poll went on: a state for most changes, no failure.
  EXPECT_TRUE(wait_until([&] { return count(ui_log(), "New state : ") >= states_before + changes / 2; },
                         std::chrono::seconds(20), std::chrono::milliseconds(100)))
      << ui_log();
  const std::string during = ui_log().substr(log_before);
  EXPECT_EQ(during.find("Failed to fetch state"), std::string::npos) << during;
  EXPECT_EQ(during.find("too many simultaneous requests"), std::string::npos) << during;
  kill(supervisor, SIGTERM);
  EXPECT_EQ(wait_exit(supervisor), 0) << supervisor_log();
}

TEST_F(UiProgram, WithoutADisplayItSaysSoAndAnActivationWithNothingRunningFails) {
  extra_environment = {};
  EXPECT_EQ(wait_exit(start("quorvane-u", {"quorvane-u", "--control-port", "4000"})), 1);
  EXPECT_EQ(read_file(root / "out.txt"), "no display: set DISPLAY or WAYLAND_DISPLAY\n");
  fs::remove(root / "out.txt");
  // No running instance answers: the hand-over fails after its retries.
  EXPECT_EQ(wait_exit(start("quorvane-u", {"--activate", "quorvane:2002"})), 1);
  EXPECT_EQ(read_file(root / "out.txt"), "");
  EXPECT_FALSE(fs::exists(data / "Logs/ui_log.txt"));
  // Offscreen is a display as far as the program is concerned.
  extra_environment = {"QT_QPA_PLATFORM=offscreen"};
  pid_t ui = start("quorvane-u", {"quorvane-u", "--control-port", "4000"});
  ASSERT_TRUE(wait_until([&] { return ui_pid() == ui; }, std::chrono::seconds(60), std::chrono::milliseconds(50)));
  kill(ui, SIGTERM);
  EXPECT_EQ(wait_exit(ui), 0);
  EXPECT_EQ(wait_exit(start("quorvane-u", {"quorvane-u", "--control-port", "0"})), 2);
  // Asked for its options it lists them, display or none.
  extra_environment = {};
  fs::remove(root / "out.txt");
  EXPECT_EQ(wait_exit(start("quorvane-u", {"quorvane-u", "--help"})), 0);
  EXPECT_EQ(read_file(root / "out.txt").rfind("Usage: quorvane-u [option...] [URL]\n", 0), 0u)
      << read_file(root / "out.txt");
  EXPECT_NE(read_file(root / "out.txt").find("  --control-port N "), std::string::npos);
  // Its version, as the supervisor and the core print theirs.
  fs::remove(root / "out.txt");
  EXPECT_EQ(wait_exit(start("quorvane-u", {"quorvane-u", "--version"})), 0);
  EXPECT_EQ(read_file(root / "out.txt").rfind("Version quorvane 2.20.45 (136821) (", 0), 0u)
      << read_file(root / "out.txt");
}

// The desktop session the user interface's tests share: a window manager
// on the private display, and mocks answering on the private session bus.
TEST(UiSessionSetUp, WindowManagerAndMocksOnThePrivateBus) {
  UiSession session;
  ASSERT_TRUE(session.ready()) << "no Xvfb, openbox or dbus-daemon";
  std::string out;
  EXPECT_TRUE(wait_until([&] { return test_run({"xprop", "-root", "_NET_SUPPORTING_WM_CHECK"}, &out) &&
                                      out.find("window id") != std::string::npos; },
                         std::chrono::seconds(30), std::chrono::milliseconds(100)))
      << out;
  session.start_mock({"--template", "notification_daemon"});
  session.start_mock({"org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver", "org.freedesktop.ScreenSaver"});
  EXPECT_TRUE(wait_until(
      [&] {
        test_run({"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
                  "org.freedesktop.DBus.ListNames"},
                 &out);
        return out.find("\"org.freedesktop.Notifications\"") != std::string::npos &&
               out.find("\"org.freedesktop.ScreenSaver\"") != std::string::npos;
      },
      std::chrono::seconds(30), std::chrono::milliseconds(100)))
      << out;
  // The bus is the session's own, not one of the machine's.
  EXPECT_NE(std::string(getenv("DBUS_SESSION_BUS_ADDRESS")).find("unix:"), std::string::npos);
  EXPECT_EQ(std::string(getenv("QT_QPA_PLATFORM")), "xcb");
  EXPECT_TRUE(fs::is_directory(UiSession::screens("UiSessionSetUp")));
}

// make run on a machine without a display: the user interface runs on a
// private Xvfb, the core greets the stand-in at once, a dial sent to its
// control port the way the user interface sends it (a CallCommand) reaches
// the stand-in as the dial string, and Ctrl-C (SIGINT to the whole process
// group) ends the client with status 0. In a network namespace of its own,
// since the stand-in's signalling port is fixed, with a default route so
// that networking counts as configured; every service on loopback, where
// the test's own requests reach the core.
TEST_F(UiProgram, MakeRunStartsSignedInDialsWhatItIsSentAndCtrlCEndsIt) {
  QZ_IN_PRIVATE_NETNS_OR_RETURN();
  ASSERT_TRUE(private_netns::add_default_route("qzrun0", "10.204.0.2/24", "10.204.0.1"));
  int api = free_tcp_port();
  // A session of its own, as a terminal's foreground job has: its group id is its pid.
  script(bin / "make-run", "exec setsid env QZ_RUN_NETWORK=loopback QZ_RUN_BIN='" + bin.string() + "' '" QZ_SOURCE_DIR
                           "/scripts/run' --control-ports " + std::to_string(api) + "," +
                           std::to_string(free_tcp_port()));
  // Its data folder lies beside the programs, never in the user's profile.
  data = bin.parent_path() / "run-data/Quorvane/Quorvane";
  pid_t run = start("make-run");
  ASSERT_TRUE(wait_until([&] { return ui_pid() != 0; }, std::chrono::seconds(90), std::chrono::milliseconds(100)))
      << read_file(root / "out.txt");
  EXPECT_EQ(read_file(root / "out.txt").rfind("make run: the client's data folder is " + data.string() + " ", 0), 0u)
      << read_file(root / "out.txt");
  EXPECT_TRUE(fs::exists(data / "settings.dat"));
  EXPECT_FALSE(fs::exists(root / "home/.local/share/Quorvane"));
  EXPECT_FALSE(fs::exists(root / "data/Quorvane/Quorvane/settings.dat"));
  EXPECT_NE(ui_log().find("the core at http://127.0.0.1:" + std::to_string(api) + "/action"), std::string::npos)
      << ui_log();
  ASSERT_TRUE(wait_api_answers("http://127.0.0.1:" + std::to_string(api), [&] { return alive(run); }));
  std::string out = read_file(root / "out.txt");
  EXPECT_NE(out.find("make run: no display; the user interface runs on a private Xvfb display :"), std::string::npos)
      << out;
  // Where the stand-in records what the client sends, as make run says.
  const std::string marker = "what the client sends is recorded in ";
  size_t at = out.find(marker);
  ASSERT_NE(at, std::string::npos) << out;
  fs::path record = out.substr(at + marker.size(), out.find('\n', at) - at - marker.size());
  auto recorded = [&](const std::string &text) { return read_file(record).find(text) != std::string::npos; };
  ASSERT_TRUE(wait_until([&] { return recorded("\"action\": \"HELLO\""); }, std::chrono::seconds(60),
                         std::chrono::milliseconds(100)))
      << read_file(record);
  // A text to a person of the directory comes back from them a moment
  // later: under make run a new user sees a round trip.
  ASSERT_TRUE(wait_until([&] { return recorded("\"what\": \"IM_END_OF_RESPONSES\""); }, std::chrono::seconds(60),
                         std::chrono::milliseconds(100)));
  auto act = [&](const std::string &body) {
    return run_curl({"-d", body, "http://127.0.0.1:" + std::to_string(api) + "/action"}).output;
  };
  const std::string convid = act(R"({"action":"im_create_duologue","user_uid":"00000001-0177665544332211efbe7f"})");
  ASSERT_TRUE(convid.size() > 2 && convid.front() == '"') << convid;
  act(R"({"action":"im_send_message","convid":)" + convid.substr(1, convid.size() - 2) + R"(,"message":"Ping"})");
  EXPECT_TRUE(wait_until([&] { return recorded("\"event\": \"im_echoed\""); }, std::chrono::seconds(30),
                         std::chrono::milliseconds(100)))
      << read_file(record);
  EcapiHttpHandler::shared().setPort(api);
  std::optional<JsonDocument> reply = CallCommand::toDialString("2002", true).send();
  EXPECT_TRUE(!reply || !reply->root().object().contains("error_code")) << replyText(reply);
  // "2002" and the end of the string, with the call type audio only.
  EXPECT_TRUE(wait_until([&] { return recorded("515 DIGIT 791:u32=1 1536:u32=50 1536:u32=48 1536:u32=48 1536:u32=50"); },
                         std::chrono::seconds(30), std::chrono::milliseconds(100)))
      << read_file(record);
  // The call opens the call window, whose first showing builds its video
  // shaders on the main thread: seconds on a slow machine with software GL,
  // longer than the supervisor waits after Ctrl-C. A refused line answered
  // on the activation socket shows the interface's loop has turned since.
  ASSERT_TRUE(wait_until([&] { return ui_log().find("Setting call window visible=true") != std::string::npos; },
                         std::chrono::seconds(60), std::chrono::milliseconds(100)))
      << ui_log();
  const std::string listening = "Listening for activations on ";
  std::string log = ui_log();
  size_t sock_at = log.find(listening);
  ASSERT_NE(sock_at, std::string::npos) << log;
  sock_at += listening.size();
  std::string sock = log.substr(sock_at, log.find('\n', sock_at) - sock_at);
  std::string answer;
  test_run({"sh", "-c", "printf 'ping\\n' | exec socat -t 60 - UNIX-CONNECT:\"$0\"", sock}, &answer);
  EXPECT_EQ(answer, "error\n") << sock;
  kill(-run, SIGINT);
  EXPECT_EQ(wait_exit(run), 0) << read_file(root / "out.txt") << supervisor_log();
  EXPECT_NE(ui_log().find("quorvane-u ends with status 0"), std::string::npos) << ui_log() << supervisor_log();
}

// make run where the machine allows a network namespace: the client signs
// in the whole way a real start does, through the configuration server and
// then the stand-in behind its tunnel server, so the core learns the
// service's version from its upgrade server and greets it in that version
// (what do-not-disturb for a time needs). The user interface comes up on
// make run's own display, which only its namespace reaches; Ctrl-C ends it.
TEST_F(UiProgram, MakeRunSignsInThroughTheTunnelAndGreetsInTheServicesVersion) {
  QZ_IN_PRIVATE_NETNS_OR_RETURN();
  int tun = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  if (tun < 0) GTEST_SKIP() << "no TUN device here (/dev/net/tun cannot be opened)";
  close(tun);
  script(bin / "make-run", "exec setsid env QZ_RUN_BIN='" + bin.string() + "' '" QZ_SOURCE_DIR "/scripts/run'");
  data = bin.parent_path() / "run-data/Quorvane/Quorvane";
  pid_t run = start("make-run");
  ASSERT_TRUE(wait_until([&] { return ui_log().find("Main view ready") != std::string::npos || !alive(run); },
                         std::chrono::seconds(120), std::chrono::milliseconds(100)))
      << read_file(root / "out.txt") << ui_log();
  std::string out = read_file(root / "out.txt");
  EXPECT_NE(out.find("the client signs in through the stand-in's tunnel"), std::string::npos) << out;
  EXPECT_NE(out.find("(reachable only inside the network namespace)"), std::string::npos) << out;
  EXPECT_TRUE(wait_until([&] { return hello_version() == "0000000f"; }, std::chrono::seconds(30),
                         std::chrono::milliseconds(100)))
      << hello_version() << " in " << make_run_record();
  kill(-run, SIGINT);
  EXPECT_EQ(wait_exit(run), 0) << read_file(root / "out.txt") << supervisor_log();
  EXPECT_NE(ui_log().find("quorvane-u ends with status 0"), std::string::npos) << ui_log();
  EXPECT_EQ(read_file(root / "out.txt").find("violations of the protocol"), std::string::npos)
      << read_file(root / "out.txt");
}

// A voice call as a person makes it under make run in a desktop session,
// its windows read from the user interface's own widget tree: the call
// window comes up in front of the main window with the called party's
// name, avatar and the call's state, its title says voice; it has no chat
// button (no conversation) and its "+" opens the add-participant panel; a
// second start brings the call window (not the main window) to the front;
// Close Window closes it and hangs up. In a meeting the participants
// button opens its pane and the hang-up button ends it. A call the
// service rings with shows its window with the answer picture.
TEST_F(UiProgram, AVoiceCallShowsWhoIsCalledOpensItsPanesAndEndsFromItsWindow) {
  QZ_IN_PRIVATE_NETNS_OR_RETURN();
  ASSERT_TRUE(private_netns::add_default_route("qzcall0", "10.206.0.2/24", "10.206.0.1"));
  UiSession session;
  ASSERT_TRUE(session.ready()) << "no Xvfb, openbox or dbus-daemon";
  WidgetProbe probe(root);
  extra_environment.clear();
  for (const std::string &e : session.environment())
    if (e.rfind("XDG_RUNTIME_DIR=", 0) != 0) extra_environment.push_back(e);
  for (const std::string &e : probe.environment()) extra_environment.push_back(e);
  int api = free_tcp_port();
  const std::string ports = std::to_string(api) + "," + std::to_string(free_tcp_port());
  script(bin / "make-run", "exec setsid env QZ_RUN_NETWORK=loopback QZ_RUN_BIN='" + bin.string() + "' '" QZ_SOURCE_DIR
                           "/scripts/run' --control-ports " + ports);
  data = bin.parent_path() / "run-data/Quorvane/Quorvane";
  pid_t run = start("make-run");
  const fs::path shots = UiSession::screens("UiProgramCall");
  int step = 0;
  auto screenshot = [&](const std::string &name) {
    char number[8];
    snprintf(number, sizeof(number), "%02d-", ++step);
    fs::path out = shots / (number + name + ".png");
    std::string dummy;
    test_run({"ffmpeg", "-loglevel", "error", "-y", "-f", "x11grab", "-video_size", "1280x800", "-i",
              getenv("DISPLAY"), "-frames:v", "1", out.string()},
             &dummy);
    EXPECT_TRUE(fs::exists(out)) << dummy;
  };
  auto shown = [](const QJsonObject &w) { return w["visible"].toBool(); };
  ASSERT_TRUE(wait_until([&] { return ui_log().find("Main view ready") != std::string::npos || !alive(run); },
                         std::chrono::seconds(120), std::chrono::milliseconds(100)))
      << read_file(root / "out.txt") << ui_log();
  ASSERT_TRUE(probe.wait_for("MainWindow", "", shown)) << "the probe never answered";
  screenshot("main");

  // A voice call to a number, sent the way the interface sends it.
  EcapiHttpHandler::shared().setPort(api);
  std::optional<JsonDocument> reply = CallCommand::toDialString("2002", true).send();
  EXPECT_TRUE(!reply || !reply->root().object().contains("error_code")) << replyText(reply);
  ASSERT_TRUE(wait_until([&] { return probe.tree()["activeWindow"].toString() == "callWindow"; },
                         std::chrono::seconds(60), std::chrono::milliseconds(200)))
      << "the call window comes to the front: " << ui_log().substr(ui_log().size() > 6000 ? ui_log().size() - 6000 : 0);
  QJsonObject name;
  EXPECT_TRUE(probe.wait_for("callWindow", "callName", [](const QJsonObject &w) { return !w["text"].toString().isEmpty(); },
                             &name));
  screenshot("calling");
  QJsonObject window;
  ASSERT_TRUE(probe.wait_for("callWindow", "", [](const QJsonObject &w) {
    return w["title"].toString().startsWith("Voice call with ");
  }, &window)) << WidgetProbe::find(probe.tree("callWindow"), "callWindow", "")["title"].toString().toStdString() << "\n"
                << ui_log().substr(ui_log().size() > 12000 ? ui_log().size() - 12000 : 0);
  const QString who = name["text"].toString();
  EXPECT_TRUE(window["title"].toString().startsWith("Voice call with " + who + " · 00:"))
      << window["title"].toString().toStdString();
  const QJsonObject tree = probe.tree("callWindow");
  const QJsonObject avatar = WidgetProbe::find(tree, "callWindow", "callAvatar");
  EXPECT_TRUE(avatar["visible"].toBool());
  const QJsonObject face = avatar["properties"].toObject();
  EXPECT_TRUE(face["hasPicture"].toBool() || !face["initials"].toString().isEmpty() || !face["icon"].toString().isEmpty())
      << "a picture, initials or the kind's picture";
  EXPECT_TRUE(WidgetProbe::find(tree, "callWindow", "callStatusText")["text"].toString().contains(":"))
      << "the call's time";
  screenshot("in_call");

  // A call without a conversation has no chat button; its "+" opens the
  // panel that adds a person.
  EXPECT_FALSE(WidgetProbe::find(tree, "callWindow", "chatButton")["visible"].toBool());
  ASSERT_TRUE(probe.click_when_settled("callWindow", "addParticipantButton"));
  EXPECT_TRUE(probe.wait_for("callWindow", "addParticipantSidebar", shown, nullptr, 20));
  screenshot("add_participant");
  ASSERT_TRUE(probe.click_when_settled("callWindow", "cancelButton"));
  EXPECT_TRUE(probe.wait_for("callWindow", "", [](const QJsonObject &w) {
    return WidgetProbe::findIn(w, "addParticipantSidebar").isEmpty();
  }, nullptr, 20));

  // The main window in front; a second start gives the front back to the call.
  std::string out;
  test_run({"xdotool", "search", "--onlyvisible", "--name", "^Quorvane$", "windowactivate", "--sync"}, &out);
  ASSERT_TRUE(wait_until([&] { return probe.tree()["activeWindow"].toString() == "MainWindow"; },
                         std::chrono::seconds(20), std::chrono::milliseconds(200)));
  EXPECT_EQ(wait_exit(start("quorvane", {"--control-ports", ports})), 0) << read_file(root / "out.txt");
  EXPECT_TRUE(wait_until([&] { return probe.tree()["activeWindow"].toString() == "callWindow"; },
                         std::chrono::seconds(20), std::chrono::milliseconds(200)));

  // Close Window with the call in front closes the call window, which
  // hangs up at the service; the main window stays.
  const std::string marker = "what the client sends is recorded in ";
  const std::string said = read_file(root / "out.txt");
  size_t at = said.find(marker);
  ASSERT_NE(at, std::string::npos) << said;
  const fs::path record = said.substr(at + marker.size(), said.find('\n', at) - at - marker.size());
  auto ended = [&] {
    size_t n = 0;
    const std::string text = read_file(record);
    for (size_t from = text.find("778 ENDCALL"); from != std::string::npos; from = text.find("778 ENDCALL", from + 1)) n++;
    return n;
  };
  test_run({"xdotool", "key", "--clearmodifiers", "ctrl+w"}, &out);
  EXPECT_TRUE(wait_until([&] { return ended() == 1; }, std::chrono::seconds(30), std::chrono::milliseconds(100)));
  EXPECT_TRUE(probe.wait_for("callWindow", "", [](const QJsonObject &w) { return !w["visible"].toBool(); }, nullptr, 20));
  EXPECT_TRUE(WidgetProbe::find(probe.tree(), "MainWindow", "")["visible"].toBool())
      << ui_log().substr(ui_log().size() > 5000 ? ui_log().size() - 5000 : 0);
  screenshot("closed");

  // A meeting the service puts the user in: its participants button opens
  // the participants pane.
  std::string meeting;
  ASSERT_TRUE(test_run({"python3", "-c",
                        "import sys; sys.path.insert(0, '" QZ_SOURCE_DIR "/tools/service'); import scenarios_calls as s; "
                        "print(s.MEETING_CHAT_CALL[0][1].hex())"},
                       &meeting));
  write_file(record.parent_path() / "updates.hex", meeting);
  EXPECT_TRUE(probe.wait_for("callWindow", "", [](const QJsonObject &w) {
    return w["visible"].toBool() && w["title"].toString().startsWith("Meeting: ");
  }));
  ASSERT_TRUE(probe.click_when_settled("callWindow", "participantsButton"));
  EXPECT_TRUE(probe.wait_for("callWindow", "participantsContainer", shown, nullptr, 20));
  screenshot("participants_pane");
  // Its conversation is not one this client holds: no chat button. The
  // hang-up button ends the meeting at the service.
  EXPECT_FALSE(WidgetProbe::find(probe.tree("callWindow"), "callWindow", "chatButton")["visible"].toBool());
  ASSERT_TRUE(probe.click_when_settled("callWindow", "hangupButton"));
  EXPECT_TRUE(wait_until([&] { return ended() == 2; }, std::chrono::seconds(30), std::chrono::milliseconds(100)));
  screenshot("hung_up");
  EXPECT_TRUE(probe.wait_for("callWindow", "", [](const QJsonObject &w) { return !w["visible"].toBool(); }, nullptr, 20));

  // The service rings: the floating window shows the call with its answer
  // picture; declining it ends the call at the service.
  std::string hex;
  ASSERT_TRUE(test_run({"python3", "-c",
                        "import sys; sys.path.insert(0, '" QZ_SOURCE_DIR "/tools/service'); import scenarios_calls as s; "
                        "print(s.INCOMING[0][1].hex())"},
                       &hex));
  write_file(record.parent_path() / "updates.hex", meeting + hex);
  QJsonObject answer;
  EXPECT_TRUE(probe.wait_for("incomingCallWindow", "answerIcon", shown, &answer)) << ui_log().substr(0, 0);
  EXPECT_EQ(answer["properties"].toObject()["imageName"].toString(), "videoWhite");
  EXPECT_EQ(WidgetProbe::find(probe.tree("incomingCallWindow"), "incomingCallWindow", "name")["text"].toString(), "Cy Caller");
  screenshot("incoming");
  ASSERT_TRUE(WidgetProbe::click(WidgetProbe::find(probe.tree("incomingCallWindow"), "incomingCallWindow", "rejectButton")));
  EXPECT_TRUE(wait_until([&] { return read_file(record).find("779 REJECT") != std::string::npos; },
                         std::chrono::seconds(30), std::chrono::milliseconds(100)));
  EXPECT_TRUE(probe.wait_for("incomingCallWindow", "", [](const QJsonObject &w) { return !w["visible"].toBool(); },
                             nullptr, 30));
  kill(-run, SIGINT);
  EXPECT_EQ(wait_exit(run), 0) << read_file(root / "out.txt") << supervisor_log();
}

}  // namespace
