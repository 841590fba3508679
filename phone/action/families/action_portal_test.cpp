// Portal pages: one request answers every waiting action, addresses are
// rewritten as Python reads them, and every ending frees the waiting record.

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "phone/action/families/action_portal.h"
#include "phone/common/ploop/ploop.h"
#include "tests/support/action_doubles_test.h"
#include "tests/support/action_test_support.h"
#include "tests/support/log_capture.h"
#include "tests/support/python_oracle.h"
#include "tests/support/test_clock.h"

namespace {

// Python builds the conferences URL around the Base64 of a JSON object.
std::string python_url(const std::string &object, const std::string &query) {
  // The object is parsed and written again with tight separators, so the token holds compact JSON
  // whatever spaces the test used. end='' keeps a newline out of the URL.
  return python_output(
      "import base64, json, sys\n"
      "token = base64.b64encode(json.dumps(json.loads(sys.argv[1]), separators=(',', ':')).encode()).decode()\n"
      "print('https://portal.test/c/' + token + sys.argv[2], end='')\n",
      {object, query});
}

// Python decodes the token of an address back to its JSON text.
std::string python_decode(const std::string &url) {
  // print puts a space between its two arguments, which is why the expected strings have one
  // between the JSON and the query.
  return python_output(
      "import base64, json, sys, urllib.parse\n"
      "u = sys.argv[1]; path = u.split('?')[0]\n"
      "obj = json.loads(base64.b64decode(path.rsplit('/', 1)[1]))\n"
      "print(json.dumps(obj, separators=(',', ':')), u[len(path):], end='')\n",
      {url});
}

// The bytes are posted with their length, the pair that url_received reads from word1 and word2.
void post_url(const std::string &url) { ploop_message_post_p_copied(PMSG_URL_RECEIVED, url.data(), url.size()); }

bool running(void *p) { return static_cast<action *>(p)->state != ACTION_STATE_PAUSED; }

class Portal : public ::testing::Test {
 protected:
  // One test turns pbx_sends off and several count the recorded requests, so each starts from
  // reset doubles.
  void SetUp() override { doubles().reset(); }
  // The first step must leave the action waiting; a handler that finished at once would fail here
  // and not later in finish.
  std::unique_ptr<test_action> start(const char *name) {
    auto t = std::make_unique<test_action>(std::string(R"({"action": ")") + name + "\"}");
    EXPECT_EQ(t->step(), ERROR_NO_DATA_YET);
    return t;
  }
  // Delivers the loop's messages, then finishes the action.
  std::string finish(test_action &t) {
    // The limit of 10 s is longer than the 5 s wait, so an action without a URL ends by its own
    // timer and shows up as a wrong reply. The step after it is the handler's second run, which
    // picks up the result.
    EXPECT_TRUE(run_loop_until(running, &t.a, qz_dur_from_secs(10)));
    t.step();
    EXPECT_EQ(t.a.state, ACTION_STATE_FINISHED);
    return t.reply();
  }
};

TEST(PageUri, RewritesThePageAsPythonReadsIt) {
  std::string url = python_url(R"({"page": "conferences", "x": 1, "y": {"z": [true]}})", "?lang=en&a=b");
  ASSERT_FALSE(url.empty());
  char out[4096];
  ASSERT_TRUE(make_page_uri(url.c_str(), "userProfile", out, sizeof out));
  // "page" comes last because it is removed and added again; the nested values and the query must
  // come through unchanged.
  EXPECT_EQ(python_decode(out), R"({"x":1,"y":{"z":[true]},"page":"userProfile"} ?lang=en&a=b)");
  EXPECT_EQ(std::string(out).rfind("https://portal.test/c/", 0), 0u);
}

// The rows follow the order of the checks in make_page_uri: no slash, an empty token, a last slash
// inside the query, a token that decodes to nothing, text that is not JSON, an array instead of an
// object, and an object without "page".
TEST(PageUri, RefusesAddressesWithoutAPageObject) {
  log_capture log(DEBUG_LEVEL_WARNING);
  std::string no_page = python_url(R"({"x": 1})", "");
  std::string array = python_url(R"([1, 2])", "");
  struct {
    std::string url;
    const char *warning;
  } rows[] = {
      {"nothing-here", "No slashes in conferences URL"},
      {"https://portal.test/c/", "No JSON in"},
      {"https://portal.test/c/eyJwYWdlIjoiYSJ9?next=/x", "No JSON in"},
      {"https://portal.test/c/!!!!", "Decoded JSON is empty from"},
      {"https://portal.test/c/bm90IGpzb24=", "Decoded string does not contain JSON"},
      {array, "Decoded string does not contain JSON"},
      {no_page, "Could not find page in JSON"},
  };
  for (const auto &r : rows) {
    char out[1024];
    EXPECT_FALSE(make_page_uri(r.url.c_str(), "userProfile", out, sizeof out)) << r.url;
    EXPECT_TRUE(log.has(r.warning)) << r.url;
  }
}

TEST_F(Portal, OneRequestAnswersEveryWaitingAction) {
  std::string url = python_url(R"({"page": "conferences", "x": 1})", "?lang=en");
  auto account = start("manage_account");
  auto add = start("add_conference_url");
  auto conferences = start("manage_conferences");
  // Three actions of different kinds wait, yet a single request went out, sent by the first of
  // them.
  EXPECT_EQ(doubles().take(), std::vector<std::string>{"manage_conferences"});
  post_url(url);
  std::string a = finish(*account), b = finish(*add), c = finish(*conferences);
  // The reply is a JSON string, so substr drops its two quotes before Python reads the address.
  EXPECT_EQ(python_decode(a.substr(1, a.size() - 2)), R"({"x":1,"page":"userProfile"} ?lang=en)");
  EXPECT_EQ(python_decode(b.substr(1, b.size() - 2)), R"({"x":1,"page":"addUserConference"} ?lang=en)");
  EXPECT_EQ(c, "\"" + url + "\"");
  // The next action asks again.
  auto again = start("manage_conferences");
  EXPECT_EQ(doubles().take(), std::vector<std::string>{"manage_conferences"});
  // This address has no token. manage_conferences passes it on as it is, since only the other two
  // actions rewrite it.
  post_url("https://support.test/help");
  EXPECT_EQ(finish(*again), R"("https://support.test/help")");
}

TEST_F(Portal, UnusableAddressesAndSchemes) {
  auto account = start("manage_account");
  auto conferences = start("manage_conferences");
  // One URL gives two outcomes: "plain" is a good enough address for manage_conferences, but it
  // does not decode to a JSON object for manage_account.
  post_url("https://portal.test/plain");
  EXPECT_EQ(finish(*conferences), R"("https://portal.test/plain")");
  EXPECT_EQ(finish(*account),
            R"({"error_code":7,"error_message":"Invalid state for action manage_account: Cannot mangle cloud URI \"https://portal.test/plain\" into account URI."})");
  EXPECT_EQ(account->status(), 409);
  auto refused = start("manage_conferences");
  // The scheme is checked before any callback runs, so even the action that needs no rewriting
  // gets an error.
  post_url("file:///etc/passwd");
  EXPECT_EQ(finish(*refused), R"({"error_code":7,"error_message":"Invalid state for action manage_conferences: URL is not a web page."})");
}

TEST_F(Portal, DisconnectionAndUnsentRequestsAnswerAtOnce) {
  auto a = start("manage_account");
  auto b = start("manage_conferences");
  // A value of 1 must not end the waits; the 0 posted next ends both of them.
  ploop_message_post_i(PMSG_EVSIP_CONNECTED, 1);
  ploop_next();
  EXPECT_EQ(a->a.state, ACTION_STATE_PAUSED);
  ploop_message_post_i(PMSG_EVSIP_CONNECTED, 0);
  EXPECT_EQ(finish(*a), R"({"error_code":9,"error_message":"PBX communication failure."})");
  EXPECT_EQ(finish(*b), R"({"error_code":9,"error_message":"PBX communication failure."})");
  // With the send refused, the record is ended inside the first step. The action therefore returns
  // ERROR_SUCCESS without a wait, and no loop turn is needed.
  doubles().pbx_sends = false;
  test_action unsent(R"({"action": "manage_conferences"})");
  EXPECT_EQ(unsent.step(), ERROR_SUCCESS);
  EXPECT_EQ(unsent.reply(), R"({"error_code":9,"error_message":"PBX communication failure."})");
  EXPECT_EQ(unsent.status(), 500);
}

TEST_F(Portal, TimedOutWaitEndsWithItsOwnError) {
  test_clock clock(ploop_get());
  // The first wait starts at 0 s and is due at 5 s, the second starts at 1 s and is due at 6 s.
  // After 1 s + 4 s the clock stands at 5 s, so only the first has run out.
  auto first = start("manage_conferences");
  clock.advance(qz_dur_from_secs(1));
  auto second = start("manage_account");
  // The second action joined the open wait, so it sent no request of its own.
  EXPECT_EQ(doubles().take().size(), 1u);
  clock.advance(qz_dur_from_ms(4000));
  ploop_next();
  EXPECT_EQ(first->a.state, ACTION_STATE_RUNNING);
  EXPECT_EQ(second->a.state, ACTION_STATE_PAUSED);
  first->step();
  EXPECT_EQ(first->reply(), R"({"error_code":12,"error_message":"Unknown error (Timed out)."})");
  EXPECT_EQ(first->status(), 500);
  // The other record still waits, and is answered alone.
  post_url("https://support.test/");
  ploop_next();
  second->step();
  EXPECT_EQ(second->a.state, ACTION_STATE_FINISHED);
  EXPECT_NE(second->a.error, 0);  // the support page has no page token
  // Moves the clock past 6 s, where the second record's timer would have been due.
  clock.advance(qz_dur_from_secs(10));
  ploop_next();  // no timer of an ended record is left to fire
}

}  // namespace
