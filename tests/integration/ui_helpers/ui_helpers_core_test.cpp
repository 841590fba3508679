// The version query of the about window and the start-up log line, against
// the real core signed in to the stand-in service, and against the recording
// fake for bodies the core never sends.

#include <gtest/gtest.h>

#include "phone/hollin/desktop/app/ecapi/EcapiHttpHandler.h"
#include "phone/hollin/desktop/app/states/VersionQuery.h"
#include "tests/integration/ecapi/curl_client.h"
#include "tests/support/fake_local_api.h"
#include "tests/support/free_port.h"
#include "tests/support/ui_core_fixture.h"
#include "tests/support/ui_log_capture.h"

namespace {

class VersionFromCore : public UiCoreFixture {};

TEST_F(VersionFromCore, TheCoresVersionTextAndRevision) {
  EcapiHttpHandler::shared().setPort(port);
  // What the core itself says, read by curl and Python's json.
  std::string body = run_curl({"http://127.0.0.1:" + std::to_string(port) + "/state?filter=version"}).output;
  std::vector<std::string> expected = split_lines(python_output(
      "import json, sys; v = json.loads(sys.argv[1])['version']; print(v['version_string']); print(v['revision'])",
      {body}));
  ASSERT_EQ(expected.size(), 2u) << body;
  VersionState v = fetchVersionState();
  ASSERT_TRUE(v.versionString);
  ASSERT_TRUE(v.revision);
  EXPECT_EQ(*v.versionString, expected[0]);
  EXPECT_EQ(std::to_string(*v.revision), expected[1]);
  EXPECT_FALSE(v.versionString->empty());
}

struct FakeCase {
  const char *answer;  // the fake's answer to every GET
  const char *why;
};

TEST_F(VersionFromCore, BodiesWithoutAVersionRecordGiveNothing) {
  const FakeCase cases[] = {
      {R"({"body": "{\"setup\": {\"counter\": 1}}"})", "no version member"},
      {R"({"body": "{\"version\": 3}"})", "version not an object"},
      {R"({"body": "{\"version\": {\"counter\": 1}}"})", "version without its keys"},
      {R"({"body": "not json"})", "not JSON"},
      {R"({"body": "[1, 2]"})", "not an object"},
      {R"({"close": true})", "no reply"},
  };
  for (const FakeCase &c : cases) {
    SCOPED_TRACE(c.why);
    FakeLocalApi fake(std::string(R"({"get": [)") + c.answer + "]}", port);
    ASSERT_GT(fake.port(), 0);
    EcapiHttpHandler::shared().setPort(fake.port());
    VersionState v = fetchVersionState();
    EXPECT_EQ(v.versionString, std::nullopt);
    EXPECT_EQ(v.revision, std::nullopt);
    EXPECT_EQ(fake.recorded("r['path']"), std::vector<std::string>{"\"/state?filter=version\""});
  }
}

}  // namespace
