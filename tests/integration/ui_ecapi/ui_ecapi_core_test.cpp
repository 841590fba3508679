// The user interface's sends against the real core, signed in to the
// stand-in service, directly and through the recording fake that passes on
// what it does not answer.

#include <gtest/gtest.h>
#include <signal.h>

#include "phone/hollin/desktop/app/ecapi/EcapiCommand.h"
#include "phone/hollin/desktop/app/ecapi/EcapiHttpHandler.h"
#include "phone/hollin/desktop/app/ecapi/EcapiStringRequest.h"
#include "phone/hollin/desktop/app/ecapi/JsonConversion.h"
#include "phone/hollin/desktop/app/ecapi/JsonRead.h"
#include "tests/integration/ecapi/curl_client.h"
#include "tests/support/fake_local_api.h"
#include "tests/support/free_port.h"
#include "tests/support/ui_core_fixture.h"
#include "tests/support/ui_log_capture.h"

namespace {

// Adds nothing to the base: the port, the core's process id and the service used below are
// inherited, and gtest makes a fresh object for each test.
class UiSendsToCore : public UiCoreFixture {};

// Each block has a UiLogCapture of its own, so a line logged by one block's sends can't be counted
// in the next.
TEST_F(UiSendsToCore, CommandsStringRequestsAndErrorReplies) {
  {
    UiLogCapture log;
    JsonBuilder args;
    args.set("callid", 99);
    args.set("partid", 1);
    // A reply that carries an error_code still comes back from send() as a document. The failure
    // shows in its fields and in the one log line.
    std::optional<JsonDocument> reply = ActionCommand("make_presenter", args).send();
    ASSERT_TRUE(reply);
    JsonObjectView body = reply->root().object();
    EXPECT_EQ(body.find("error_code").integer(), 8);
    // The wording is taken from the reply itself, so the test fixes error code 8 and the log's
    // format but not the core's text.
    std::string message(body.find("error_message").string().value_or("<no message>"));
    EXPECT_EQ(log.after_sending(), std::vector<std::string>{"0 HTTP send() | make_presenter: error 8 (" + message + ")"});
  }
  {
    UiLogCapture log;
    // An empty result is no sign of failure here: the read on the next line gives "3", which shows
    // that the set took effect.
    EXPECT_FALSE(SettingsSet(ECAPI_SETTING_CHAT_WALLPAPER, 3).send());  // the core answers null
    EXPECT_EQ(SettingsGet(ECAPI_SETTING_CHAT_WALLPAPER).send(), std::optional<std::string>("3"));
    EXPECT_EQ(SettingsGet(ECAPI_SETTING_LAST_OPEN_TAB).send(), std::nullopt);
    EXPECT_EQ(log.after_sending(), std::vector<std::string>{}) << log.text();
  }
  {
    UiLogCapture log;
    EXPECT_EQ(CreateGroupRequest().send(), std::nullopt);
    std::vector<std::string> lines = log.after_sending();
    ASSERT_EQ(lines.size(), 1u) << log.text();
    // With a start position of 0, rfind can match at the beginning or not at all, so this is a
    // prefix test that leaves the rest of the error text open.
    EXPECT_EQ(lines[0].rfind("2 ECAPI send() | Error in im_create_group request. Error: {\"error_code\":9,", 0), 0u)
        << lines[0];
  }
  // Signed in, the core asks the service for the meetings page and makes
  // the account page's address from it.
  ASSERT_TRUE(wait_records(service, HELLO, 1, 60));
  std::optional<std::string> account;
  // The request is sent again until it gives a value. The lambda stores each result in account, so
  // the last one is there for the checks that follow.
  wait_for([&] { return (account = ManageAccountRequest().send()).has_value(); }, 60, "the account page");
  ASSERT_TRUE(account);
  EXPECT_EQ(account->rfind("https://" + service.address + "/c/", 0), 0u) << *account;
  // The part after the last slash is base64 of a JSON object. Python decodes it and prints its
  // page field; print adds the newline in the expected text.
  EXPECT_EQ(python_output("import base64, json, sys; print(json.loads(base64.b64decode(sys.argv[1].rsplit('/', 1)[1]))['page'])",
                          {*account}),
            "userProfile\n");
}

TEST_F(UiSendsToCore, TheFakePassesTheLongPollToTheCore) {
  // The script answers settings_get alone. Other requests go on to the core at port.
  FakeLocalApi fake(R"({"actions": {"settings_get": [{"body": "\"scripted\""}]}})", port);
  ASSERT_NE(fake.port(), 0);
  // The handler is shared by the whole process, so this redirects every later send until the port
  // is put back below.
  EcapiHttpHandler::shared().setPort(fake.port());
  EXPECT_EQ(SettingsGet(ECAPI_SETTING_CHAT_WALLPAPER).send(), std::optional<std::string>("scripted"));
  EXPECT_FALSE(SettingsSet(ECAPI_SETTING_LAST_OPEN_TAB, 2).send());
  HttpResult state = EcapiHttpHandler::shared().get("state?filter=all&counter=0&request_tag=stateCount_0");
  ASSERT_TRUE(state.data) << state.error.value_or("");
  std::optional<JsonDocument> document = jsonDataToDocument(*state.data, "STATE");
  ASSERT_TRUE(document);
  EXPECT_TRUE(jsonInt64(document->root().object().find("counter")));
  // Requests passed on to the core are recorded beside the scripted one, in the order sent: two
  // POSTs, then the GET with its query intact.
  EXPECT_EQ(fake.recorded("[r['method'], r['path']]"),
            (std::vector<std::string>{"[\"POST\", \"/action\"]", "[\"POST\", \"/action\"]",
                                      "[\"GET\", \"/state?filter=all&counter=0&request_tag=stateCount_0\"]"}));
  EcapiHttpHandler::shared().setPort(port);
  // Read straight from the core, the 2 shows that the set sent through the fake reached it.
  EXPECT_EQ(SettingsGet(ECAPI_SETTING_LAST_OPEN_TAB).send(), std::optional<std::string>("2"));
}

TEST_F(UiSendsToCore, DialUriWithTheCoreStoppedThrowsNoResponse) {
  EXPECT_FALSE(SettingsGet(ECAPI_SETTING_CHAT_WALLPAPER).send());  // the listener is seen to be ours
  kill(core, SIGTERM);
  // Waiting for the exit keeps the next send from racing a core that is still shutting down.
  EXPECT_EQ(wait_exit(core), 0);
  JsonBuilder args;
  args.set("uri", "quorvane:2002");
  // Stays empty if nothing is thrown, so the comparison at the end fails for a missing exception
  // as well as for a wrong kind.
  std::optional<EcapiError::Kind> got;
  try {
    ActionCommand("dial_uri", args).thowingSend();
  } catch (const EcapiError &e) {
    got = e.kind();
  }
  EXPECT_EQ(got, EcapiError::Kind::noResponse);
}

}  // namespace
