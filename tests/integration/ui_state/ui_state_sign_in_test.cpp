// A new user signs up through the real core while the state listener of the
// user interface follows: the core has no stored sign-in, so it waits on
// the e-mail page; each page's input goes in with curl, as the sign-in
// window will send it, and the configuration server (HTTPS on 127.0.0.1:443
// inside a network namespace of the test's own) moves the core on. The root
// model must see every page in turn, then the sign-in done.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tests/integration/ecapi/curl_client.h"
#include "tests/integration/ui_state/listening.h"
#include "tests/support/python_oracle.h"
#include "tests/support/sign_up_fixture.h"

namespace {

class SignInPages : public SignUpFixture {
 protected:
  curl_result act(const std::string &body) {
    return run_curl({"-X", "POST", "-d", body, "http://127.0.0.1:" + std::to_string(api_port) + "/action"});
  }
};

// The (status, page) pairs the root model was handed, each change once.
std::vector<std::pair<uint32_t, uint32_t>> pagesSeen(const Listening &l) {
  std::vector<std::pair<uint32_t, uint32_t>> seen;
  for (const auto &s : l.model->states()) {
    std::pair<uint32_t, uint32_t> now{s->provisioning.status, s->provisioning.pasta.page};
    if (seen.empty() || seen.back() != now) seen.push_back(now);
  }
  return seen;
}

std::string describe(const std::vector<std::pair<uint32_t, uint32_t>> &seen) {
  std::string out;
  for (const auto &[status, page] : seen) out += "(" + std::to_string(status) + ", " + std::to_string(page) + ") ";
  return out;
}

TEST_F(SignInPages, TheRootModelFollowsEveryPageToTheEnd) {
  QZ_IN_PRIVATE_NETNS_OR_RETURN();
  testApplication();
  std::string token = sign_up_token(50);
  ASSERT_FALSE(token.empty());
  pid_t core = start_sign_up("qzs0", "10.79.0.2/24", "10.79.0.1", R"({
    "signup": [{"status": 200, "body": {"user_status": "new", "allow_org_creation": true,
                "auth_token": )" + token + R"(, "suid": "S-NEW-7", "org_name": null}}],
    "check_activation_code": [{"status": 200, "body": {"request_phone_number": "optional"}}],
    "new_org": [{"status": 200, "body": {"addrs": [{"ipv4": "127.0.0.2"}],
                 "tunnel_settings": [{"protocol": "tcp", "port": 443}], "tunnel_keepalive": 6}}]})");
  ASSERT_GT(core, 0);
  std::vector<std::pair<uint32_t, uint32_t>> seen;
  {
    Listening l(api_port);
    // Each page's input once the model shows the page, as a user would.
    struct Step {
      uint32_t page;
      std::string action;
    } steps[] = {
        {2, R"({"action": "pasta_email", "email": "new@org.test", "locale": "en"})"},
        {4, R"({"action": "pasta_activate", "code": "123456"})"},
        {5, R"({"action": "pasta_new_user", "firstname": "Ada", "secondname": "Lovelace", "timezone": "Europe/London",
                "locale": "en"})"},
        {6, R"({"action": "pasta_set_phone", "phone_number": "+441234567"})"},
        {7, R"({"action": "pasta_new_org", "org_name": "Analytical Engines", "org_subdomain": "engines"})"},
    };
    for (const Step &step : steps) {
      ASSERT_TRUE(l.wait([&] { return l.model->last() && l.model->last()->provisioning.pasta.page == step.page; },
                         std::chrono::seconds(60)))
          << "page " << step.page << " never came; seen " << describe(pagesSeen(l)) << "\n"
          << read_file(root / "out.txt");
      curl_result r = act(step.action);
      ASSERT_EQ(r.exit_code, 0) << r.output;
      EXPECT_EQ(r.output.find("error_code"), std::string::npos) << step.action << " -> " << r.output;
    }
    // Done: the status the sign-in window closes on.
    EXPECT_TRUE(l.wait([&] { return l.model->last() && l.model->last()->provisioning.status == 3; },
                       std::chrono::seconds(60)))
        << describe(pagesSeen(l)) << "\n"
        << read_file(root / "out.txt");
    seen = pagesSeen(l);
    kill(core, SIGTERM);  // lets the listener's waiting poll go
    EXPECT_EQ(wait_exit(core), 0);
  }
  // Every page in order, each once, and nothing else in between; the new
  // organisation's sign-in ends on the page that offers invitations.
  std::vector<uint32_t> pages;
  for (const auto &[status, page] : seen)
    if (pages.empty() || pages.back() != page) pages.push_back(page);
  EXPECT_EQ(pages, (std::vector<uint32_t>{2, 4, 5, 6, 7, 12})) << describe(seen);
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back().first, 3u) << describe(seen);
  // What the server was asked, in order.
  EXPECT_EQ(asked(), "signup []\ncheck_activation_code []\nnew_org []\n");
}

}  // namespace
