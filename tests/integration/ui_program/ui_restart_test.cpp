// The restart the main window offers once an upgrade is downloaded, through
// the real programs: the launcher starts the supervisor, which starts the
// real core, signed in at the stand-in service, and the real user
// interface. The core never reports a downloaded upgrade itself, so the
// interface reaches it through the recording fake of the local API, which
// passes everything on and adds that value to the core's state when told.
// The restart ends the interface with 42, the supervisor stops the core and
// ends with 42, and the launcher starts everything again.

#include <signal.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/fake_local_api.h"
#include "tests/support/free_port.h"
#include "tests/support/signalling_fixture.h"
#include "tests/support/stored_sign_in.h"
#include "tests/support/ui_session.h"
#include "tests/support/wait.h"
#include "tests/support/web_engine_environment.h"

namespace fs = std::filesystem;

namespace {

size_t occurrences(const std::string &text, const std::string &what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

class UiRestart : public SignallingFixture {
 protected:
  std::string ui_log() const { return read_file(data / "Logs/ui_log.txt"); }
  std::string supervisor_log() const { return read_file(data / "Logs/bm_log.txt"); }
  bool logged(const std::string &text, size_t times = 1) {
    return wait_until([&] { return occurrences(ui_log(), text) >= times; }, std::chrono::seconds(90),
                      std::chrono::milliseconds(50));
  }
};

TEST_F(UiRestart, TheRestartButtonEndsWithFortyTwoAndTheLauncherStartsAgain) {
  UiSession session;
  ASSERT_TRUE(session.ready()) << "no Xvfb, openbox or dbus-daemon";
  web_engine_test_environment();
  for (const char *program : {"quorvane-launch", "quorvane", "quorvane-u"}) install(program);
  extra_environment.clear();
  for (const std::string &e : session.environment())
    if (e.rfind("XDG_RUNTIME_DIR=", 0) != 0) extra_environment.push_back(e);
  fs::create_directories(data);
  ASSERT_TRUE(write_stored_sign_in((data / "settings.dat").string()));
  const std::string source = QZ_SOURCE_DIR;
  Service service = start_service({"--contacts", source + "/tools/service/contacts.json", "--im",
                                   source + "/tools/service/im_conversations.json", "--storage-port", "0",
                                   "--history-port", "0", "--avatar-port", "0", "--answer-phone-state"});

  // The core listens on an address of its own; the fake, on the port the
  // interface is given, passes every request on to it.
  const std::string core_address = own_loopback();
  const int port = free_tcp_port();
  const fs::path upgrade = root / "tmp/upgrade_downloaded.json";
  FakeLocalApi front("{}", port,
                     {"--port", std::to_string(port), "--core-address", core_address, "--state-merge", upgrade.string()});
  ASSERT_EQ(front.port(), port);
  // The supervisor passes on at most 30 words: the loopback options with
  // this test's values in place, then the service's certificates.
  std::vector<std::string> args = service_options();
  for (size_t i = 0; i + 1 < args.size(); i += 2) {
    if (args[i] == "--pbx-ip") args[i + 1] = service.address;
    if (args[i] == "--control-bind-address") args[i + 1] = core_address;
    if (args[i] == "--control-ports")
      args[i + 1] = std::to_string(port) + "," + std::to_string(free_tcp_port(core_address.c_str()));
  }
  args.insert(args.end(), {"--service-ca-file", service.file("ca.pem").string(), "--client-cert-file",
                           service.file("client.pem").string(), "--client-key-file", service.file("client.key").string()});
  ASSERT_LE(args.size(), 30u);
  loopback_services = false;
  start("quorvane-launch", args);
  ASSERT_TRUE(logged("Main view ready")) << ui_log() << out() << supervisor_log();

  write_file(upgrade, R"({"setup": {"upgrade": 1}})");
  ASSERT_TRUE(logged("Upgrade available! Showing popover")) << ui_log();
  const fs::path shot = UiSession::screens("UiRestart") / "upgrade_popover.png";
  std::string said;
  test_run({"ffmpeg", "-loglevel", "error", "-y", "-f", "x11grab", "-video_size", "1280x800", "-i",
            getenv("DISPLAY"), "-frames:v", "1", shot.string()},
           &said);
  // The popover holds the keyboard, its button the focus.
  ASSERT_TRUE(test_run({"xdotool", "key", "space"}, &said)) << said;

  ASSERT_TRUE(wait_until([&] { return out().find("exit status was 42") != std::string::npos; },
                         std::chrono::seconds(60), std::chrono::milliseconds(50)))
      << out() << supervisor_log();
  // The supervisor ended the core in order, before it ended with 42 itself.
  const std::string supervisor = supervisor_log();
  EXPECT_NE(supervisor.find("exited with status 0x2a"), std::string::npos) << supervisor;
  EXPECT_NE(supervisor.find("Exiting with status 0x2a"), std::string::npos) << supervisor;
  EXPECT_EQ(supervisor.find("with SIGKILL"), std::string::npos) << supervisor;
  EXPECT_NE(out().find("Got \"reboot\" exit code"), std::string::npos) << out();
  // The restart wrote nothing after the log's last line: no orderly end.
  EXPECT_EQ(ui_log().find("quorvane-u ends with status"), std::string::npos) << ui_log();

  // Everything again: a second interface, which has asked for the version.
  // Either interface may ask before its core listens and log the revision
  // as unknown, so the line is counted, not its number.
  EXPECT_TRUE(logged("NEW INSTANCE OF APPLICATION", 2)) << ui_log() << out();
  EXPECT_EQ(occurrences(supervisor_log(), "Launching quorvane-c"), 2u) << supervisor_log();
}

}  // namespace
