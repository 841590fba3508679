// A new user signs up through the real core with the sign-in records, sent
// as the sign-in window sends them, while the state listener follows the
// pages: the configuration server (HTTPS on 127.0.0.1:443 in a network
// namespace of the test's own) first refuses the activation code, whose
// error is dismissed with "ok": false, which starts the flow again (the
// same address then has its e-mail sent again); a page record naming a page
// the core has left is refused with its invalid-state error; going back
// from the phone page shows the user page again; the flow ends done, and
// "signout" starts it again at the e-mail page.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "phone/hollin/desktop/app/ecapi/JsonRead.h"
#include "phone/hollin/desktop/app/ecapi/commands/PastaCommands.h"
#include "tests/integration/ui_state/listening.h"
#include "tests/support/sign_up_fixture.h"
#include "tests/support/ui_log_capture.h"

namespace {

class SignInRecords : public SignUpFixture {};

// The error code of a reply; 0 when it has none.
int64_t errorOf(const std::optional<JsonDocument> &reply) {
  return reply ? jsonInt64(reply->root().object().find("error_code")).value_or(0) : 0;
}

std::string describe(const Listening &l) {
  std::string out;
  std::pair<uint32_t, uint32_t> last{99, 99};
  for (const auto &s : l.model->states()) {
    std::pair<uint32_t, uint32_t> now{s->provisioning.status, s->provisioning.pasta.page};
    if (now != last) out += "(" + std::to_string(now.first) + ", " + std::to_string(now.second) + ") ";
    last = now;
  }
  return out;
}

TEST_F(SignInRecords, ANewUserSignsUpPageByPage) {
  QZ_IN_PRIVATE_NETNS_OR_RETURN();
  testApplication();
  std::string token = sign_up_token(60);
  ASSERT_FALSE(token.empty());
  pid_t core = start_sign_up("qzc0", "10.77.0.2/24", "10.77.0.1", R"({
    "signup": [{"status": 200, "body": {"user_status": "new", "allow_org_creation": true,
                "auth_token": )" + token + R"(, "suid": "S-NEW-8", "org_name": null}}],
    "resend_email": [{"status": 200, "body": {"user_status": "new", "allow_org_creation": true,
                      "suid": "S-NEW-8", "org_name": null}}],
    "check_activation_code": [{"status": 400, "body": {"error_code": "activation_code_incorrect"}},
                              {"status": 200, "body": {"request_phone_number": "optional"}}],
    "new_org": [{"status": 200, "body": {"addrs": [{"ipv4": "127.0.0.2"}],
                 "tunnel_settings": [{"protocol": "tcp", "port": 443}], "tunnel_keepalive": 6}}]})");
  ASSERT_GT(core, 0);
  UiLogCapture log;
  {
    Listening l(api_port);
    auto page = [&] { return l.model->last() ? l.model->last()->provisioning.pasta.page : 0u; };
    // The page shown while the core waits on it for the user.
    auto onPage = [&](uint32_t wanted) {
      bool ok = l.wait([&] { return page() == wanted && l.model->last()->provisioning.status == 5; },
                       std::chrono::seconds(60));
      EXPECT_TRUE(ok) << "page " << wanted << " never came; seen " << describe(l) << "\n"
                      << read_file(root / "out.txt");
      return ok;
    };
    ASSERT_TRUE(onPage(2));
    // A page the core is not on: refused, and nothing moves.
    EXPECT_EQ(errorOf(PastaPreviousPageCommand(5).send()), 7);
    EXPECT_EQ(errorOf(PastaEmailCommand("new@org.test").send()), 0);
    ASSERT_TRUE(onPage(4));
    EXPECT_EQ(errorOf(PastaActivateCommand("246813").send()), 0);
    // The server refuses the code: the page shows its error until it is
    // dismissed; with the dialog's second button the flow starts again.
    ASSERT_TRUE(l.wait([&] { return l.model->last()->provisioning.pasta.userError.error == 4; },
                       std::chrono::seconds(60)))
        << describe(l);
    EXPECT_EQ(errorOf(PastaClearErrorCommand(4, 4, false).send()), 0);
    ASSERT_TRUE(onPage(2));
    EXPECT_EQ(l.model->last()->provisioning.pasta.userError.error, 0u);
    EXPECT_EQ(errorOf(PastaClearErrorCommand(2, 4, true).send()), 7);  // no error left to dismiss
    EXPECT_EQ(errorOf(PastaEmailCommand("new@org.test").send()), 0);
    ASSERT_TRUE(onPage(4));
    EXPECT_EQ(errorOf(PastaActivateCommand("246813").send()), 0);
    ASSERT_TRUE(onPage(5));
    EXPECT_EQ(errorOf(PastaNewUserCommand::withSystemZone("Ada", "Lovelace").send()), 0);
    ASSERT_TRUE(onPage(6));
    EXPECT_EQ(errorOf(PastaPreviousPageCommand(6).send()), 0);
    ASSERT_TRUE(onPage(5));
    EXPECT_EQ(errorOf(PastaNewUserCommand::withSystemZone("Ada", "Lovelace").send()), 0);
    ASSERT_TRUE(onPage(6));
    EXPECT_EQ(errorOf(PastaSetPhoneCommand("+441234567").send()), 0);
    ASSERT_TRUE(onPage(7));
    EXPECT_EQ(errorOf(PastaNewOrgCommand("Analytical Engines").send()), 0);
    // Signed up: the status the sign-in window closes on, with the page
    // that offers invitations.
    ASSERT_TRUE(l.wait([&] { return page() == 12 && l.model->last()->provisioning.status == 3; },
                       std::chrono::seconds(60)))
        << describe(l);
    EXPECT_EQ(errorOf(PastaInviteCommand({"bo@org.test"}).send()), 0);
    // Signing out starts the flow again.
    EXPECT_EQ(errorOf(PastaSignOutCommand().send()), 0);
    EXPECT_TRUE(onPage(2)) << describe(l);
    kill(core, SIGTERM);  // lets the listener's waiting poll go
    EXPECT_EQ(wait_exit(core), 0);
  }
  std::string text = log.text();
  EXPECT_EQ(text.find("246813"), std::string::npos) << text;
  EXPECT_EQ(asked(), "signup []\ncheck_activation_code []\nresend_email []\ncheck_activation_code []\nnew_org []\n");
}

}  // namespace
