// Sign-in page and provisioning-control actions: page checks, the locale
// walk, argument rules and what reaches the provisioning pages.

#include <gtest/gtest.h>

#include <string>

#include "phone/action/action_state.h"
#include "phone/action/families/action_pasta.h"
#include "phone/common/model/model.h"
#include "tests/support/action_doubles_test.h"
#include "tests/support/action_test_support.h"
#include "tests/support/log_capture.h"

namespace {

class Pasta : public ::testing::Test {
 protected:
  void SetUp() override { doubles().reset(); }
  void TearDown() override { doubles().poll_pushes(); }
  void waiting_on(int page) {
    doubles().provisioning_status = 5;
    doubles().pasta_page = page;
  }
};

TEST(Locale, WalkFindsTheServiceNumber) {
  log_capture log(DEBUG_LEVEL_WARNING);
  struct {
    const char *locale;
    int32_t number;
  } rows[] = {{"fr_CA", 3}, {"fr-FR", 2}, {"zh-Hant-TW", 9}, {"zh-TW", 9}, {"zh_Hans", 8}, {"pt-PT", 22},
              {"pt-BR", 15}, {"EN-us", 22}, {"en-US", 1}, {"en", 22}, {"ko", 23}, {"e", 22}, {"en-", 22}};
  for (const auto &r : rows) EXPECT_EQ(action_locale_number(r.locale), r.number) << r.locale;
  EXPECT_TRUE(log.has("Malformed locale region, using EN_INT"));
  EXPECT_TRUE(log.has("Unknown locale, using EN_INT"));
}

TEST_F(Pasta, PageActionsNeedTheirPage) {
  waiting_on(4);
  int status = 0;
  EXPECT_EQ(run_action(R"({"action": "pasta_email", "email": "a@b.test", "locale": "fr_CA"})", &status),
            R"({"error_code":7,"error_message":"Invalid state for action pasta_email: provisioning not awaiting email address [status 5, page 4]."})");
  EXPECT_EQ(status, 409);
  EXPECT_EQ(run_action(R"({"action": "pasta_activate", "code": "123456"})"), "null");
  EXPECT_EQ(run_action(R"({"action": "pasta_resend_email"})"), "null");
  waiting_on(2);
  EXPECT_EQ(run_action(R"({"action": "pasta_email", "email": "\u00e9@b.test", "locale": "fr_CA"})"), "null");
  EXPECT_EQ(run_action(R"({"action": "pasta_activate", "code": "123456"})"),
            R"({"error_code":7,"error_message":"Invalid state for action pasta_activate: provisioning not awaiting code [status 5, page 2]."})");
  doubles().provisioning_status = 1;
  EXPECT_NE(run_action(R"({"action": "pasta_email", "email": "a@b.test", "locale": "en"})").find("[status 1, page 2]"),
            std::string::npos);
  EXPECT_EQ(doubles().take(), (std::vector<std::string>{"activate 123456", "resend_email", "email \xc3\xa9@b.test 3"}));
  EXPECT_EQ(run_action(R"({"action": "pasta_activate", "code": "1234567890123456"})"),
            R"({"error_code":6,"error_message":"Argument \"code\" too long for action pasta_activate."})");
}

TEST_F(Pasta, NewUserOrgAndPhone) {
  waiting_on(5);
  const std::string user = R"({"action": "pasta_new_user", "firstname": "Ada", "secondname": "L", "timezone": "", )";
  EXPECT_EQ(run_action(user + R"("locale": "de", "latitude": 1.5})"), "null");
  EXPECT_EQ(run_action(user + R"("locale": "de", "latitude": 1.5, "longitude": -2.25})"), "null");
  EXPECT_EQ(run_action(user + R"("locale": "de", "latitude": "north", "longitude": 2.0})"),
            R"({"error_code":5,"error_message":"Wrong argument type for action pasta_new_user: latitude should be a floating-point value."})");
  EXPECT_EQ(run_action(R"({"action": "pasta_new_user", "firstname": "Ada", "secondname": "", "timezone": "", "locale": "de"})"),
            R"({"error_code":8,"error_message":"Invalid argument for action pasta_new_user: secondname length must be greater than 0."})");
  EXPECT_EQ(doubles().take(), (std::vector<std::string>{"new_user Ada|L||7|1|none",
                                                        "new_user Ada|L||7|1|1.500000,-2.250000"}));
  waiting_on(7);
  EXPECT_EQ(run_action(R"({"action": "pasta_new_org", "org_name": ""})"),
            R"({"error_code":8,"error_message":"Invalid argument for action pasta_new_org: org_name length must be greater than 0."})");
  EXPECT_EQ(run_action(R"({"action": "pasta_new_org", "org_name": "Acme", "org_subdomain": ""})"), "null");
  EXPECT_EQ(run_action(R"({"action": "pasta_new_org", "org_name": "Acme", "org_subdomain": "acme"})"), "null");
  waiting_on(6);
  doubles().phone_required = true;
  EXPECT_EQ(run_action(R"({"action": "pasta_set_phone", "phone_number": ""})"),
            R"({"error_code":8,"error_message":"Invalid argument for action pasta_set_phone: Phone number is required."})");
  doubles().phone_required = false;
  EXPECT_EQ(run_action(R"({"action": "pasta_set_phone", "phone_number": ""})"), "null");
  EXPECT_EQ(doubles().take(), (std::vector<std::string>{"new_org Acme|none", "new_org Acme|acme", "set_phone "}));
}

TEST_F(Pasta, InvitesClearErrorAndPageSteps) {
  std::string sixty;
  for (int i = 0; i < 60; i++) sixty += (i ? ", \"" : "\"") + std::to_string(i) + "@x.test\"";
  EXPECT_EQ(run_action(R"({"action": "pasta_invite", "emails": []})"),
            R"({"error_code":7,"error_message":"Invalid state for action pasta_invite: cannot invite (pasta page 2)."})");
  doubles().pasta_page = 12;
  EXPECT_EQ(run_action(R"({"action": "pasta_invite", "emails": [)" + sixty + "]}"), "null");
  EXPECT_EQ(run_action(R"({"action": "pasta_invite", "emails": ["a@x.test", 5]})"),
            R"({"error_code":5,"error_message":"Wrong argument type for action pasta_invite: emails element at index 1 not a string."})");
  EXPECT_EQ(run_action(R"({"action": "pasta_invite", "emails": "a@x.test"})"),
            R"({"error_code":5,"error_message":"Wrong argument type for action pasta_invite: emails should be an array."})");
  doubles().invites_result = 8;
  int status = 0;
  EXPECT_EQ(run_action(R"({"action": "pasta_invite", "emails": ["a@x.test"]})", &status), "null");
  EXPECT_EQ(status, 200);
  EXPECT_EQ(doubles().take(), (std::vector<std::string>{"invites 50 0@x.test..49@x.test", "invites 1 a@x.test..a@x.test"}));
  doubles().poll_pushes();
  EXPECT_EQ(doubles().pushed(STATE_TYPE_PROVISIONING), 1);

  doubles().pasta_error = 4;
  EXPECT_NE(run_action(R"({"action": "pasta_clear_error", "old_page": 11, "old_user_error": 4, "ok": true})").find(
                "PASTA page has changed"),
            std::string::npos);
  EXPECT_NE(run_action(R"({"action": "pasta_clear_error", "old_page": 12, "old_user_error": 3, "ok": true})").find(
                "No PASTA user_error"),
            std::string::npos);
  EXPECT_NE(run_action(R"({"action": "pasta_clear_error", "old_page": 4294967308, "old_user_error": 4, "ok": true})").find(
                "PASTA page has changed"),
            std::string::npos);
  EXPECT_EQ(run_action(R"({"action": "pasta_clear_error", "old_page": 12, "old_user_error": 4, "ok": false})"), "null");
  EXPECT_NE(run_action(R"({"action": "pasta_next_page", "old_page": 12})").find("PASTA page has changed"), std::string::npos);
  doubles().back_ok = true;
  EXPECT_EQ(run_action(R"({"action": "pasta_back", "old_page": 12})"), "null");
  EXPECT_EQ(doubles().take(), (std::vector<std::string>{"clear_error 0", "next_page 12", "back 12"}));
}

TEST_F(Pasta, ProvisioningControls) {
  struct {
    const char *json;
    const char *reply;
  } rows[] = {
      {R"({"action": "provision", "qcc": "12345678901"})",
       R"({"error_code":8,"error_message":"Invalid argument for action provision: invalid QCC: must be exactly 12 digits."})"},
      {R"({"action": "provision", "qcc": "12345678901a"})",
       R"({"error_code":8,"error_message":"Invalid argument for action provision: invalid QCC: must be exactly 12 digits."})"},
      {R"({"action": "provision", "qcc": "123456789012"})",
       R"({"error_code":7,"error_message":"Invalid state for action provision: provisioning already in progress."})"},
      {R"({"action": "signin", "username": "u", "password": "secret"})",
       R"({"error_code":7,"error_message":"Invalid state for action signin: provisioning not inactive [status 1]."})"},
      {R"({"action": "provisioning_dequiesce"})",
       R"({"error_code":7,"error_message":"Invalid state for action provisioning_dequiesce: not quiesced [status 1]."})"},
      {R"({"action": "set_zel_mac_address", "mac_address": "0a:1b:2c:3d:4e"})",
       R"({"error_code":8,"error_message":"Invalid argument for action set_zel_mac_address: invalid MAC address."})"},
      {R"({"action": "set_zel_mac_address", "mac_address": "0a:1b:2c:3d:4e:5f:60"})",
       R"({"error_code":8,"error_message":"Invalid argument for action set_zel_mac_address: invalid MAC address."})"},
      {R"({"action": "set_zel_mac_address", "mac_address": "0a:1b:2c:3d:4e:5g"})",
       R"({"error_code":8,"error_message":"Invalid argument for action set_zel_mac_address: invalid MAC address."})"},
  };
  log_capture log(DEBUG_LEVEL_TRACE);
  for (const auto &r : rows) EXPECT_EQ(run_action(r.json), r.reply) << r.json;
  EXPECT_FALSE(log.has("secret"));
  EXPECT_TRUE(doubles().take().empty());
  model_local_settings_t &local = model_get_phone()->local;
  local.auto_discovery = 1;
  EXPECT_EQ(run_action(R"({"action": "set_zel_mac_address", "mac_address": "0A:1b:2C:3d:4E:5f"})"), "null");
  EXPECT_EQ(local.auto_discovery, 0u);
  EXPECT_EQ(local.provisioning_ip, 0xFFFFFFFFu);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(local.zel_mac), 6), "\x0a\x1b\x2c\x3d\x4e\x5f");
  EXPECT_TRUE(log.has("Set Zel MAC address to 0A:1B:2C:3D:4E:5F."));
  doubles().provisioning_status = 4;
  for (const char *name : {"provisioning_quiesce", "provisioning_dequiesce", "reconnect", "signout"}) {
    EXPECT_EQ(run_action(std::string(R"({"action": ")") + name + "\"}"), "null") << name;
  }
  EXPECT_EQ(doubles().take(),
            (std::vector<std::string>{"save", "quiesce", "dequiesce", "evsip_restart", "sign_out"}));
  // Only the sign-out changes what the client shows, and it must see it.
  doubles().poll_pushes();
  EXPECT_EQ(doubles().pushed(STATE_TYPE_PROVISIONING), 1);
  EXPECT_EQ(doubles().pushed(STATE_TYPE_ACCOUNT), 1);
}

}  // namespace
