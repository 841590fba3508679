// A call to a member of a conversation through the one call entry point,
// as the command leaves the interface: the recording fake of the local API
// keeps the dial and passes every other request (the state long-poll, the
// audio setting of the call-start gate) to the real core behind it. The
// core's own dial of a member, up to the service, is tested with the group
// sidebar in the chats tab's suite on the core. A voicemail dial that the
// fake refuses in the core's words (its answer when a call is up and the
// service out of reach) is told in the program's alert, as is a link's dial
// that the core itself refuses on its last attempt.
#include <gtest/gtest.h>

#include <memory>

#include "phone/hollin/desktop/app/ecapi/EcapiHttpHandler.h"
#include "phone/hollin/desktop/app/shell/AppServices.h"
#include "tests/integration/ui_callscreens/call_screens_on_core.h"
#include "tests/support/fake_local_api.h"

namespace {

class DialMemberOnTheCore : public CallScreensOnTheCore {
 protected:
  void beforeSignIn() override {
    fake = std::make_unique<FakeLocalApi>(R"({"actions": {"dial_member": [{"status": 200, "body": "{}"}]}})", port);
    ASSERT_NE(fake->port(), 0) << "the fake local API did not start";
    EcapiHttpHandler::shared().setPort(fake->port());
  }
  void TearDown() override {
    CallScreensOnTheCore::TearDown();
    fake.reset();
  }
  std::vector<std::string> dials() const {
    std::vector<std::string> found;
    for (const std::string &line :
         fake->recorded("(r['json']['convid'], r['json']['member_index'], r['json']['call_type']) if "
                        "isinstance(r['json'], dict) and r['json'].get('action') == 'dial_member' else None"))
      if (line != "null") found.push_back(line);
    return found;
  }
  std::unique_ptr<FakeLocalApi> fake;
};

TEST_F(DialMemberOnTheCore, TheMembersDialGoesOutWithItsCallType) {
  const struct {
    bool audioOnly;
    const char *sent;
  } rows[] = {{true, R"(["conv-9", 2, 1])"}, {false, R"(["conv-9", 2, 0])"}};
  size_t n = 0;
  for (const auto &row : rows) {
    CallHelper::shared().initiateCall("conv-9", 2u, row.audioOnly);
    ASSERT_TRUE(turn([&] { return dials().size() > n; }, 90)) << log.text().substr(0, 8000);
    EXPECT_EQ(dials().at(n), row.sent);
    n++;
  }
  // The fake took the dials: no call came of them at the service.
  EXPECT_TRUE(records(service, "DIAL").empty());
}

class VoicemailRefusedOnTheCore : public RefusalsShown<CallScreensOnTheCore> {
 protected:
  void beforeSignIn() override {
    fake = std::make_unique<FakeLocalApi>(
        R"({"actions": {"dial_vvm": [{"status": 500, "body": "{\"error_code\":9,\"error_message\":\"PBX communication failure.\"}"}]}})",
        port);
    ASSERT_NE(fake->port(), 0) << "the fake local API did not start";
    EcapiHttpHandler::shared().setPort(fake->port());
  }
  void TearDown() override {
    RefusalsShown<CallScreensOnTheCore>::TearDown();
    fake.reset();
  }
  std::unique_ptr<FakeLocalApi> fake;
};

TEST_F(VoicemailRefusedOnTheCore, TheRefusalIsToldInAnAlert) {
  AlertSeen seen = alertAfter([] { CallHelper::shared().callVoicemail(); }, "voicemail_refused.png");
  ASSERT_FALSE(seen.text.isEmpty()) << log.text().substr(0, 8000);
  EXPECT_EQ(seen.text, "PBX communication failure.");
  EXPECT_EQ(seen.buttons, QStringList{"OK"});
  EXPECT_TRUE(turn([&] { return QApplication::activeModalWidget() == nullptr; }, 10)) << "the alert stayed";
  EXPECT_NE(log.text().find("The core refused the call: PBX communication failure."), std::string::npos);
}

// A link the core cannot read: the quiet retries (a core still starting
// would refuse them too) end in the core's own words in the alert.
using UrlDialRefusedOnTheCore = RefusalsShown<CallScreensOnTheCore>;

TEST_F(UrlDialRefusedOnTheCore, TheLastAttemptsRefusalIsToldInAnAlert) {
  AlertSeen seen = alertAfter(
      [] { AppServices::handleGetURLEvent("nowhere:x", {.firstMs = 0, .retryMs = 100, .attempts = 2}); },
      "url_dial_refused.png");
  ASSERT_FALSE(seen.text.isEmpty()) << log.text().substr(0, 8000);
  EXPECT_EQ(seen.text, "Unknown error (error: [13]Syntax error).");
  EXPECT_EQ(seen.buttons, QStringList{"OK"});
  EXPECT_TRUE(turn([&] { return QApplication::activeModalWidget() == nullptr; }, 10)) << "the alert stayed";
  const std::string said = "The core refused the call: Unknown error (error: [13]Syntax error).";
  const size_t first = log.text().find(said);
  EXPECT_NE(first, std::string::npos) << log.text().substr(0, 8000);
  EXPECT_EQ(log.text().find(said, first + 1), std::string::npos) << "only the last attempt is told";
}

}  // namespace
