// The meeting editor's retry loop against the recording fake: the retry id
// of each reply goes out in the next "conference_retry" for as long as the
// user asks, and stops at a reply without one or when the user cancels.

#include <gtest/gtest.h>

#include "phone/hollin/desktop/app/ecapi/EcapiHttpHandler.h"
#include "phone/hollin/desktop/app/ecapi/commands/MeetingCommands.h"
#include "tests/support/fake_local_api.h"

namespace {

TEST(MeetingRetries, EachReplysRetryIdGoesOutWhileTheUserAsks) {
  FakeLocalApi fake(R"({"actions": {
      "conference_create": [{"body": "{\"retry_id\": 4000000000}"}],
      "conference_update_series": [{"body": "{\"retry_id\": 9}"}],
      "conference_retry": [{"body": "{\"retry_id\": 6}"}, {"body": "{\"retry_id\": 7}"}, {"body": "{}"},
                           {"body": "{\"retry_id\": 11}"}]}})");
  ASSERT_NE(fake.port(), 0);
  EcapiHttpHandler::shared().setPort(fake.port());
  ConferenceSettings settings;
  settings.title = "Stand-up";
  settings.timezone = "UTC";
  int asked = 0;
  EXPECT_EQ(retryWhileAsked(ConferenceCreate(settings).send(), [&] { return ++asked, true; }), 3);
  EXPECT_EQ(asked, 3);  // the reply without an id ends the loop unasked
  // The user cancels at the second dialog.
  asked = 0;
  EXPECT_EQ(retryWhileAsked(ConferenceUpdateSeries("abc", settings).send(), [&] { return ++asked < 2; }), 1);
  EXPECT_EQ(asked, 2);
  EXPECT_EQ(fake.recorded("[r['json']['action'], r['json'].get('retry_id'), sorted(r['json'])]"),
            (std::vector<std::string>{
                R"(["conference_create", null, ["action", "conference", "request_tag"]])",
                R"(["conference_retry", 4000000000, ["action", "request_tag", "retry_id"]])",
                R"(["conference_retry", 6, ["action", "request_tag", "retry_id"]])",
                R"(["conference_retry", 7, ["action", "request_tag", "retry_id"]])",
                R"(["conference_update_series", null, ["action", "conference", "request_tag", "uid"]])",
                R"(["conference_retry", 9, ["action", "request_tag", "retry_id"]])",
            }));
}

}  // namespace
