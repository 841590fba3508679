// The requests with typed replies against the recording fake of the core's
// local API: the bodies they send, read back by Python's json; replies as
// text for the message page; error replies, transport failures, meeting
// details the core has no handler for; and typed searches that overtake
// each other.

#include <gtest/gtest.h>

#include <QCoreApplication>

#include "phone/hollin/desktop/app/ecapi/EcapiHttpHandler.h"
#include "phone/hollin/desktop/app/replies/NewestReply.h"
#include "phone/hollin/desktop/app/replies/Requests.h"
#include "tests/support/fake_local_api.h"
#include "tests/support/free_port.h"
#include "tests/support/ui_log_capture.h"

namespace {

// Wraps the given fields as a list holding one answer, the form the script keeps for each action;
// the fields "body": "" become [{"body": ""}]. The list of two answers for search_groups is
// written out by hand.
std::string answer(const std::string &fields) { return "[{" + fields + "}]"; }

// The quotes carry backslashes because this text is spliced into a JSON string, the "body" of the
// conference_detail_occurrence answer. Parsing the script takes the backslashes off once, which
// leaves plain JSON.
const std::string details = R"({\"owner\": {\"email\": \"ann@example.org\"}, \"settings\": {\"title\": \"Weekly\", )"
                            R"(\"timezone\": \"UTC\", \"permanent\": true, \"participants\": []}})";

// One script for every test: each sends its own actions.
const std::string script =
    R"({"actions": {)"
    // {"results": [{"name": "a<U+2028>b"}], "x" : "c<U+2029>é"}
    R"("im_members": )" + answer(R"("body_hex": "7b22726573756c7473223a205b7b226e616d65223a202261e280a862227d5d2c20227822203a202263e280a9c3a9227d")") +
    R"(, "im_avatars": )" + answer(R"("body_hex": "7b22726573756c7473223a205b22ff225d7d")") +
    R"(, "im_messages": )" + answer(R"("body": "{ \"results\" :[] }")") +
    R"(, "im_messages_dirty": )" + answer(R"("body": "")") +
    R"(, "im_detail": )" + answer(R"("status": 400, "body": "{\"error_code\": 8, \"error_message\": \"Invalid argument for action im_detail: conversation 17 not found.\"}")") +
    R"(, "search_omni": )" + answer(R"("status": 500, "body": "{\"error_code\": 1, \"error_message\": \"Unknown error.\"}")") +
    R"(, "send_feedback": )" + answer(R"("status": 400, "body": "{\"error_code\": 3}")") +
    R"(, "conference_detail_occurrence": )" + answer(R"("body": ")" + details + R"(")") +
    R"(, "conference_detail_series": )" + answer(R"("body": "{\"settings\": {\"title\": \"x\"}}")") +
    R"(, "search_groups": [{"delay": 3, "body": "{\"total_entries\": 1, \"results\": []}"}, )"
    R"({"body": "{\"total_entries\": 2, \"results\": []}"}])"
    R"(}})";

// One fake serves the whole suite, so what it recorded for one test can still be there in the
// next. Each test therefore picks out its own requests by tag or convid, or counts the earlier
// ones first.
class RepliesFromTheFake : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { fake = new FakeLocalApi(script); }
  static void TearDownTestSuite() {
    delete fake;
    fake = nullptr;
  }
  // The handler is shared by the process, and the test of failures leaves it on a port where
  // nothing listens, so the port is set again before each test.
  void SetUp() override {
    // A fatal failure in SetUp skips the test body, so no request goes out without a fake to take
    // it.
    ASSERT_NE(fake->port(), 0) << "the fake did not start";
    EcapiHttpHandler::shared().setPort(fake->port());
  }
  static FakeLocalApi *fake;
};
// Null until SetUpTestSuite runs, as static storage starts at zero.
FakeLocalApi *RepliesFromTheFake::fake;

// Each record's body, as Python reads it, equals the one the requests'
// table gives: every number an integer, every id a text.
TEST_F(RepliesFromTheFake, EveryRecordSendsItsBody) {
  UiLogCapture log;
  // The order here is the order of the expected table below, so a new request needs its row at the
  // same place.
  std::vector<std::unique_ptr<EcapiRequestBase>> sent;
  // A start of 0 is a value and is sent, while an unset optional leaves its key out of the body
  // altogether.
  sent.push_back(std::make_unique<ImMembersRequest>("17", 0, std::nullopt, 5, "t1"));
  sent.push_back(std::make_unique<ImMembersRequest>("17", std::nullopt, std::nullopt, std::nullopt, "t2"));
  sent.push_back(std::make_unique<ImDetailRequest>("880000000001", "t3"));
  // An empty search still goes out as "search": "", with the start of 0 and count of 50 that the
  // caller did not give.
  sent.push_back(std::make_unique<OmnisearchRequest>("", "t4"));
  sent.push_back(std::make_unique<SearchMeetingRoomRequest>("room", "t5"));
  sent.push_back(std::make_unique<ContactableSearchRequest>("an", "t6"));
  sent.push_back(std::make_unique<CallableSearchRequest>("an", "t7"));
  sent.push_back(std::make_unique<SearchConferenceInvitableRequest>("an", "t8"));
  sent.push_back(std::make_unique<SearchGroupRequest>("g", 100, "t9"));
  // The 50 here is the start; the count in the body is the request's own 50.
  sent.push_back(std::make_unique<ImSearchRequest>("favourites", 50, "t10"));
  sent.push_back(std::make_unique<ImAvatarsRequest>(9, 0, 50, "t11"));
  // With no occurrence number the action is conference_detail_series and occur_id an empty text;
  // with 7, in the next request, it is conference_detail_occurrence and the integer 7.
  sent.push_back(std::make_unique<GetConferenceDetails>("abc", std::nullopt, "t12"));
  sent.push_back(std::make_unique<GetConferenceDetails>("abc", 7, "t13"));
  sent.push_back(std::make_unique<IMMessagesRequest>("12", 0, 50, "t14"));
  sent.push_back(std::make_unique<IMMessagesDirtyRequest>("12", 3, 0, 50, "t15"));
  sent.push_back(std::make_unique<NotificationsRequest>(0, "t16"));
  sent.push_back(std::make_unique<SendFeedbackRequest>("t17"));
  // The replies are thrown away, since several of these actions have no answer in the script; only
  // the recorded bodies matter here.
  for (const auto &r : sent) (void)r->getRawResponse();
  // The comparison is of text, so each row must have its keys in alphabetical order and the
  // spacing of Python's json.
  const char *const expected[] = {
      R"({"action": "im_members", "change_seq": 5, "convid": "17", "request_tag": "t1", "start": 0})",
      R"({"action": "im_members", "convid": "17", "request_tag": "t2"})",
      R"({"action": "im_detail", "convid": "880000000001", "request_tag": "t3"})",
      R"({"action": "search_omni", "count": 50, "request_tag": "t4", "search": "", "start": 0})",
      R"({"action": "search_meeting_rooms", "count": 50, "request_tag": "t5", "search": "room", "start": 0})",
      R"({"action": "search_imable_contacts", "count": 50, "request_tag": "t6", "search": "an", "start": 0})",
      R"({"action": "search_callable", "count": 50, "request_tag": "t7", "search": "an", "start": 0})",
      R"({"action": "search_conference_invitable", "count": 50, "request_tag": "t8", "search": "an", "start": 0})",
      R"({"action": "search_groups", "count": 50, "request_tag": "t9", "search": "g", "start": 100})",
      R"({"action": "im_search", "count": 50, "request_tag": "t10", "start": 50, "type": "favourites"})",
      R"({"action": "im_avatars", "change_sequence": 9, "count": 50, "request_tag": "t11", "start": 0})",
      R"({"action": "conference_detail_series", "occur_id": "", "request_tag": "t12", "uid": "abc"})",
      R"({"action": "conference_detail_occurrence", "occur_id": 7, "request_tag": "t13", "uid": "abc"})",
      R"({"action": "im_messages", "convid": "12", "count": 50, "request_tag": "t14", "start": 0})",
      R"({"action": "im_messages_dirty", "convid": "12", "count": 50, "dirty_sequence": 3, "request_tag": "t15", "start": 0})",
      R"({"action": "notifications", "change_seq": 0, "count": 50, "request_tag": "t16"})",
      R"({"action": "send_feedback", "request_tag": "t17"})",
  };
  // Default tags start with the process id, a digit, so a leading t marks this test's requests.
  // The others give None, which comes back as the text null and is left out below.
  std::vector<std::string> bodies = fake->recorded("r['json'] if r['json'].get('request_tag', '').startswith('t') else None");
  std::vector<std::string> ours;
  for (const std::string &b : bodies)
    if (b != "null") ours.push_back(b);
  // Comparing the whole lists also catches a body that is missing, sent twice or out of order.
  EXPECT_EQ(ours, std::vector<std::string>(std::begin(expected), std::end(expected)));
  // Without a tag of its own, a request carries this process's default tag.
  (void)ImDetailRequest("99").getRawResponse();
  // The tag is not known beforehand, so the request is found by convid 99, which no other request
  // in these tests uses.
  std::vector<std::string> tags = fake->recorded("r['json']['request_tag'] if r['json'].get('convid') == '99' else None");
  ASSERT_FALSE(tags.empty());
  // The recorded value is JSON text, so it begins with a quote: process 4321 must give a tag
  // starting "4321@. What follows the @ is left open.
  EXPECT_EQ(tags.back().rfind("\"" + std::to_string(getpid()) + "@", 0), 0u) << tags.back();
}

TEST_F(RepliesFromTheFake, RepliesAsTextForTheMessagePage) {
  UiLogCapture log;
  // Each of the two Unicode separators becomes a backslash and an n, which is valid inside a JSON
  // string where a bare line break is not. The space before the second colon stays, as the text is
  // not parsed and written anew.
  EXPECT_EQ(ImMembersRequest("17", std::nullopt, std::nullopt, std::nullopt).getRawResponseString(),
            std::optional<std::string>("{\"results\": [{\"name\": \"a\\nb\"}], \"x\" : \"c\\n\xc3\xa9\"}"));
  EXPECT_EQ(IMMessagesRequest("12", 0, 20).getRawResponseString(), std::optional<std::string>("{ \"results\" :[] }"));
  // An empty body is a reply and gives an empty text, unlike the next request, which gives no text
  // at all.
  EXPECT_EQ(IMMessagesDirtyRequest("12", 1, 0, 20).getRawResponseString(), std::optional<std::string>(""));
  // The scripted body holds the byte ff, which cannot occur in UTF-8.
  EXPECT_EQ(ImAvatarsRequest(0, 0, 50).getRawResponseString(), std::nullopt);
  // An error reply is the page's to judge.
  EXPECT_EQ(ImDetailRequest("17").getRawResponseString(),
            std::optional<std::string>("{\"error_code\": 8, \"error_message\": \"Invalid argument for action im_detail: "
                                       "conversation 17 not found.\"}"));
  std::vector<std::string> lines = log.after_sending();
  // Neither the error reply with status 400 nor the reply without a text may log a line on this
  // path.
  EXPECT_TRUE(lines.empty()) << log.text();
  // Python reads the page's text as the same document as the reply.
  std::optional<std::string> text = ImMembersRequest("17", std::nullopt, std::nullopt, std::nullopt).getRawResponseString();
  ASSERT_TRUE(text);
  // The four backslashes and n here reach Python's source as two and n, so its string holds one
  // backslash and n, which json.loads reads as a line break. Comparing parsed documents leaves
  // spacing out of account.
  EXPECT_EQ(python_output("import json, sys; print(json.loads(sys.argv[1]) == "
                          "json.loads('{\"results\": [{\"name\": \"a\\u2028b\"}], \"x\": \"c\\u2029\\u00e9\"}'.replace("
                          "'\\u2028', '\\\\n').replace('\\u2029', '\\\\n')))",
                          {*text}),
            "True\n");
}

TEST_F(RepliesFromTheFake, ErrorRepliesAndFailuresGiveNothing) {
  {
    // Each block has its own capture, so the counts of lines do not include those of the blocks
    // before.
    UiLogCapture log;
    EXPECT_FALSE(ImDetailRequest("17").send());
    std::vector<std::string> lines = log.after_sending();
    ASSERT_EQ(lines.size(), 1u) << log.text();
    // With a start of 0, rfind can match only at the beginning, so 0 means the line has this
    // prefix. The dump after it is not spelled out.
    EXPECT_EQ(lines[0].rfind("2 STATE send() | ERROR: Got invalid response to im_detail request - Error 8, Invalid "
                             "argument for action im_detail: conversation 17 not found. Dump: ",
                             0),
              0u)
        << lines[0];
    // The prefix does not contain error_code, so finding it shows that the reply itself was
    // dumped.
    EXPECT_NE(lines[0].find("error_code"), std::string::npos);
  }
  {
    UiLogCapture log;
    EXPECT_FALSE(OmnisearchRequest("x").send());
    std::vector<std::string> lines = log.after_sending();
    ASSERT_EQ(lines.size(), 1u) << log.text();
    // The fake answers this one with status 500, yet the line is built from the code and message
    // in the body just as for status 400.
    EXPECT_EQ(lines[0].rfind("2 STATE send() | ERROR: Got invalid response to search_omni request - Error 1, Unknown error.", 0), 0u);
  }
  {
    // Only one of the two keys: an ordinary reply.
    UiLogCapture log;
    std::optional<SendFeedbackResponse> feedback = SendFeedbackRequest().send();
    ASSERT_TRUE(feedback);
    // The reply has no such key, and the record is still made, with the field left empty.
    EXPECT_EQ(feedback->ocrID, "");
    EXPECT_TRUE(log.after_sending().empty()) << log.text();
  }
  {
    // Meeting details the fake serves in the core's stead.
    UiLogCapture log;
    std::optional<ConferenceDetails> d = GetConferenceDetails("abc", 7).send();
    ASSERT_TRUE(d);
    EXPECT_EQ(d->owner.email, "ann@example.org");
    EXPECT_EQ(d->settings.title, "Weekly");
    EXPECT_TRUE(d->settings.permanent);
    // The scripted series reply has settings with a title only, so decoding stops at the missing
    // timezone. The single line counted below also shows that the good reply before it logged
    // nothing.
    EXPECT_FALSE(GetConferenceDetails("abc", std::nullopt).send());
    std::vector<std::string> lines = log.after_sending();
    ASSERT_EQ(lines.size(), 1u) << log.text();
    EXPECT_EQ(lines[0].rfind("1 STATE send() | Undecodable reply to conference_detail request: in \"settings\": missing \"timezone\"", 0), 0u)
        << lines[0];
  }
  {
    // Nothing listens: one transport line, no error-reply line.
    UiLogCapture log;
    EcapiHttpHandler::shared().setPort(free_tcp_port());
    EXPECT_FALSE(OmnisearchRequest("x").send());
    // Only these two kinds are counted, so other lines about the failed connection do not break
    // the test. Each comparison adds 1 or 0.
    size_t transport = 0, errorReply = 0;
    for (const std::string &line : log.after_sending()) {
      transport += line.rfind("2 ECAPI getRawResponse() | Error in search_omni request. ", 0) == 0;
      errorReply += line.find("ERROR: Got invalid response") != std::string::npos;
    }
    EXPECT_EQ(transport, 1u) << log.text();
    EXPECT_EQ(errorReply, 0u) << log.text();
  }
}

// A search typed after another: only the newer one's record reaches the
// screen, on the main thread, whichever reply comes first.
TEST_F(RepliesFromTheFake, AnOlderSearchsReplyIsDropped) {
  // QCoreApplication keeps a reference to argc and uses argv for as long as it lives, so both are
  // locals declared before it.
  int argc = 1;
  char name[] = "test";
  char *argv[] = {name, nullptr};
  QCoreApplication app(argc, argv);
  UiLogCapture log;
  // Two workers let the second search run while the first still waits for its slow answer; with
  // one it would queue behind it and the replies could not cross.
  WorkerPool workers("search", 2);
  // The callbacks append to this by reference, so it is declared outside the block and outlives
  // the searches.
  std::vector<std::string> delivered;
  {
    NewestReply<SearchGroupRequest> searches(workers);
    auto count = [&] { return fake->recorded("1 if r['json'].get('action') == 'search_groups' else None"); };
    // The test of the bodies sends a search_groups request to the same fake, so the wait below
    // looks for a rise above this number and not for a first record.
    size_t before = 0;
    for (const auto &c : count()) before += c == "1";
    // This callback must not run; if it did, its entry would break the final comparison.
    searches.start(SearchGroupRequest("a", 0), [&](std::optional<SearchResults> r) {
      delivered.push_back(std::string("first ") + (MainQueue::isMainThread() ? "main" : "elsewhere"));
      (void)r;
    });
    // The first has its slow answer before the second is typed.
    ASSERT_TRUE(wait_until([&] {
      size_t n = 0;
      for (const auto &c : count()) n += c == "1";
      return n > before;
    }));
    searches.start(SearchGroupRequest("ab", 0), [&](std::optional<SearchResults> r) {
      delivered.push_back(std::string("second ") + (MainQueue::isMainThread() ? "main" : "elsewhere") + " " +
                          (r ? std::to_string(r->totalEntries) : "none"));
    });
    // Searches are numbered from 1, so the second is 2 and the log line looked for below names
    // search 1.
    EXPECT_EQ(searches.latest(), 2u);
    auto dropped = [&] {
      for (const std::string &l : log.after_sending())
        if (l.find("Dropped an older reply to search_groups (search 1)") != std::string::npos) return true;
      return false;
    };
    // Delivery to the main thread needs its events processed, hence the call inside the poll.
    // Waiting for the drop as well keeps the test from ending before the slow reply has come,
    // which would prove nothing.
    EXPECT_TRUE(wait_until([&] {
      QCoreApplication::processEvents();
      return !delivered.empty() && dropped();
    }));
  }
  // First the workers finish, then the events they may have queued are run; the other way round, a
  // late delivery would be missed.
  workers.drain();
  QCoreApplication::processEvents();
  EXPECT_EQ(delivered, std::vector<std::string>{"second main 2"});
}

}  // namespace
