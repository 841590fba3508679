// Signing out and in again under make run as it starts by default: in a
// network namespace of its own, through the stand-in's configuration server
// and tunnel, on the test's desktop session, driven by xdotool where the
// widget probe says the controls are. The activation code is the one make
// run names in its terminal, as a person running it reads it there.

#include <fcntl.h>
#include <unistd.h>

#include <regex>

#include "tests/support/make_run_journey.h"
#include "tests/support/private_netns.h"

namespace {

class SignOutJourney : public MakeRunJourney {
 protected:
  SignOutJourney() : MakeRunJourney("sign_out_journey") {}

  // The activation code make run tells the person at its terminal.
  std::string told_code() const {
    std::smatch found;
    const std::string out = read_file(root / "out.txt");
    return std::regex_search(out, found, std::regex("the activation code ([0-9]{6})")) ? found[1].str() : "";
  }
  // The operations the configuration server of the latest make run was asked.
  std::string asked_config() const {
    const std::string out = read_file(root / "out.txt"), marker = "what the client sends is recorded in ";
    const size_t at = out.rfind(marker);
    if (at == std::string::npos) return "";
    const std::filesystem::path record = out.substr(at + marker.size(), out.find('\n', at) - at - marker.size());
    std::string asked;
    std::istringstream in(read_file(record.parent_path() / "config/record.jsonl"));
    const std::regex operation("\"operation\": \"([a-z_]+)\"");
    std::smatch found;
    for (std::string line; std::getline(in, line);)
      if (line.find("\"event\": \"request\"") != std::string::npos && std::regex_search(line, found, operation))
        asked += found[1].str() + " ";
    return asked;
  }
  // The main window has shown its content and restored its last tab
  // since the first `from` characters of the log: a click on a tab before
  // that lands on the welcome splash or is undone.
  bool main_window_settled(size_t from) {
    return logged_after(from, "Main view ready", 180) && wait_until(
        [&] {
          const std::string log = ui_log();
          return log.find("defaulting to meetings tab", from) != std::string::npos ||
                 log.find("Opening app with the", from) != std::string::npos;
        },
        std::chrono::seconds(60), std::chrono::milliseconds(200));
  }
  // The interface logged `text` after the first `from` characters of its log.
  bool logged_after(size_t from, const std::string &text, int seconds) {
    return wait_until([&] { return ui_log().find(text, from) != std::string::npos; }, std::chrono::seconds(seconds),
                      std::chrono::milliseconds(200));
  }
  // The sign-in page `name`, alone in its window, no longer sliding in and
  // not waiting for the core: open for the person's input.
  bool settled_page(const QString &name) {
    QJsonObject before, now;
    return wait_until(
        [&] {
          before = now;
          now = probe->shown("/LoginViewController/" + name);
          if (now.isEmpty() || now["x"] != before["x"] || now["y"] != before["y"]) return false;
          for (const char *other : {"LoginEmailViewController", "LoginCodeEntryViewController"})
            if (name != other && !probe->shown(QString("/LoginViewController/") + other).isEmpty()) return false;
          return probe->shown("/LoginViewController/" + name + "/progressIndicator").isEmpty();
        },
        std::chrono::seconds(90), std::chrono::milliseconds(250));
  }
  // What the core logged of its sign-in, for a failure's message.
  std::string core_sign_in_log() const {
    std::string lines;
    std::istringstream in(read_file(data / "Logs/phone_log.txt"));
    for (std::string line; std::getline(in, line);)
      if (line.find("PROVISIONING") != std::string::npos || line.find("asta") != std::string::npos)
        lines += line + "\n";
    return lines.substr(lines.size() > 6000 ? lines.size() - 6000 : 0);
  }
  pid_t start_through_tunnel() {
    script(bin / "make-run", "exec setsid env QZ_RUN_BIN='" + bin.string() + "' '" QZ_SOURCE_DIR "/scripts/run'");
    return start("make-run");
  }
  // The session's desktop for make run, in this test's namespace; the
  // reason when there can be none.
  std::string start_desktop() {
    const int tun = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    if (tun < 0) return "no TUN device here (/dev/net/tun cannot be opened)";
    close(tun);
    // make run's own namespace reaches the session's display by its socket file.
    if (!private_netns::private_x_sockets()) return "no folder of X sockets of this namespace's own";
    session = std::make_unique<UiSession>();
    if (!session->ready()) return "no Xvfb, openbox or dbus-daemon";
    run_on(*session);
    return "";
  }
  // The account tab names the stand-in's user; `shot` is its screenshot.
  void expect_account_of_ada(const std::string &shot) {
    ASSERT_TRUE(probe->wait_shown("/accountButton")) << probe->dump();
    EXPECT_TRUE(WidgetProbe::click(probe->shown("/accountButton")));
    EXPECT_TRUE(probe->wait_shown("/AccountTabController/ContactOptionStackView/ContactOption/QWidget/address",
                                   shows("ada@example.test")))
        << probe->dump();
    screenshot(shot);
  }
  // Sign out from the account tab, confirmed; the e-mail page then shows
  // `offered` (the address it offers). Screenshots start with `step`.
  void sign_out(const std::string &step, const QString &offered) {
    expect_account_of_ada(step + "_account");
    QJsonObject signOut;
    ASSERT_TRUE(probe->wait_shown("/AccountTabController/signOutButton", nullptr, &signOut)) << probe->dump();
    EXPECT_TRUE(WidgetProbe::click(signOut));
    QJsonObject confirm;
    ASSERT_TRUE(probe->wait_shown("/QMessageBox/qt_msgbox_buttonbox/QPushButton", shows("Sign out"), &confirm))
        << probe->dump();
    screenshot(step + "_confirm_sign_out");
    EXPECT_TRUE(WidgetProbe::click(confirm));
    ASSERT_TRUE(probe->wait_shown("/emailField", shows(offered), nullptr, 90)) << probe->dump();
    ASSERT_TRUE(settled_page("LoginEmailViewController")) << probe->dump() << core_sign_in_log();
    screenshot(step + "_email_page");
  }
  // From the e-mail page: the address typed (over what the field offers),
  // Continue, and the code typed into the code page as make run told it;
  // the main window then welcomes the user back (its log grew from `from`).
  void sign_in(const std::string &step, size_t from) {
    ASSERT_TRUE(settled_page("LoginEmailViewController")) << probe->dump() << core_sign_in_log();
    EXPECT_TRUE(WidgetProbe::click(probe->shown("/LoginEmailViewController/emailField")));
    EXPECT_TRUE(WidgetProbe::key("ctrl+a"));
    EXPECT_TRUE(WidgetProbe::type("ada@example.test"));
    ASSERT_TRUE(probe->wait_shown("/emailField", shows("ada@example.test"))) << probe->dump();
    screenshot(step + "_email_typed");
    EXPECT_TRUE(WidgetProbe::click(probe->shown("/continueButton")));
    ASSERT_TRUE(settled_page("LoginCodeEntryViewController")) << probe->dump() << core_sign_in_log();
    EXPECT_TRUE(probe->wait_shown("/emailUsed", [](const QJsonObject &w) {
      return w["text"].toString().contains("ada@example.test");
    })) << probe->dump();
    screenshot(step + "_code_page");
    const std::string code = told_code();
    ASSERT_EQ(code.size(), 6u) << read_file(root / "out.txt");
    EXPECT_TRUE(WidgetProbe::click(probe->shown("/LoginCodeEntryViewController/digit1")));
    EXPECT_TRUE(WidgetProbe::type(code));
    welcomed_back(from, step + "_welcome_back");
  }

  // Signed in since the first `from` characters of the log: the main
  // window welcomes the user back over its content, then shows its tabs.
  void welcomed_back(size_t from, const std::string &shot) {
    ASSERT_TRUE(main_window_settled(from)) << asked_config() << core_sign_in_log();
    if (probe->wait_shown("/SplashExistingUserViewController/username", shows("Ada Example"), nullptr, 10))
      screenshot(shot);
    ASSERT_TRUE(logged_after(from, "Closing welcome splash", 60)) << ui_log_end();
  }

  std::unique_ptr<UiSession> session;
};

// Signed out in a running client, the person signs in again with the
// address and the code; started again, the client is signed in at once.
TEST_F(SignOutJourney, SignedOutTheUserSignsInAgainWithTheToldCodeAndStaysSignedInAfterARestart) {
  QZ_IN_PRIVATE_NETNS_OR_RETURN();
  const std::string unavailable = start_desktop();
  if (!unavailable.empty()) GTEST_SKIP() << unavailable;
  pid_t run = start_through_tunnel();
  ASSERT_TRUE(main_window_settled(0)) << read_file(root / "out.txt") << ui_log_end();
  screenshot("a1_signed_in");
  const size_t signedOutAt = ui_log().size();
  // The e-mail page offers the address just signed out of.
  sign_out("a2", "ada@example.test");
  if (HasFatalFailure()) return;
  sign_in("a3", signedOutAt);
  if (HasFatalFailure()) return;
  EXPECT_EQ(asked_config(), "settings signup activate ");
  expect_account_of_ada("a4_account_again");
  stop_make_run(run);

  // Started again with the same data folder it is signed in at once: the
  // settings question alone, no page of the sign-in.
  const size_t restartedAt = ui_log().size();
  run = start_through_tunnel();
  ASSERT_TRUE(main_window_settled(restartedAt)) << read_file(root / "out.txt") << ui_log_end();
  EXPECT_EQ(asked_config(), "settings ");
  EXPECT_EQ(ui_log().find("Window startup => signin", restartedAt), std::string::npos) << ui_log_end();
  expect_account_of_ada("a5_restarted_signed_in");
  stop_make_run(run);
}

// Quit while signed out, the next start has no address to offer: signing
// out forgot the stored one, and the one offered after it lived only in
// that run. The person signs in from the empty page.
TEST_F(SignOutJourney, QuitSignedOutTheNextStartSignsInFromAnEmptyEmailPage) {
  QZ_IN_PRIVATE_NETNS_OR_RETURN();
  const std::string unavailable = start_desktop();
  if (!unavailable.empty()) GTEST_SKIP() << unavailable;
  pid_t run = start_through_tunnel();
  ASSERT_TRUE(main_window_settled(0)) << read_file(root / "out.txt") << ui_log_end();
  sign_out("b1", "ada@example.test");
  if (HasFatalFailure()) return;
  stop_make_run(run);

  const size_t restartedAt = ui_log().size();
  run = start_through_tunnel();
  ASSERT_TRUE(logged_after(restartedAt, "Window startup => signin", 180)) << read_file(root / "out.txt") << ui_log_end();
  ASSERT_TRUE(probe->wait_shown("/emailField", shows(""))) << probe->dump();
  screenshot("b2_restarted_empty_email_page");
  sign_in("b3", restartedAt);
  if (HasFatalFailure()) return;
  // No stored address, so no settings question before the sign-up.
  EXPECT_EQ(asked_config(), "signup activate ");
  expect_account_of_ada("b4_signed_in");
  stop_make_run(run);
}

}  // namespace
