// The requests with typed replies against the real core signed in to the
// stand-in service with its contacts fixture: the six contact searches
// decode to what Python reads in the same replies, and the stand-in's page
// is what the service's own list rule gives; feedback gets its id; the
// core's refusals give one error-reply line and no record.

#include <gtest/gtest.h>


#include "phone/hollin/desktop/app/ecapi/JsonConversion.h"
#include "phone/hollin/desktop/app/replies/Requests.h"
#include "tests/support/ui_core_fixture.h"
#include "tests/support/ui_log_capture.h"

namespace {

const std::string source_dir = QZ_SOURCE_DIR;
const std::string contacts = source_dir + "/tools/service/contacts.json";

class RepliesFromTheCore : public UiCoreFixture {
 protected:
  std::vector<std::string> serviceArgs() const override { return {"--contacts", contacts}; }
};

// The known kinds of a page as kind:id, the total first; Global for 1 and 2.
std::string summary(const SearchResults &s) {
  std::string out = std::to_string(s.totalEntries);
  for (const auto &r : s.results) {
    uint64_t id = std::visit([](const auto &x) { return x.id; }, r);
    out += " " + std::to_string(resultType(r)) + ":" + std::to_string(id);
  }
  return out;
}

// For each reply file with its search and the contact kinds asked for: the
// known kinds as kind:id after the total, as Python reads the reply, and
// whether the page is the one the stand-in's own list rule gives.
const char *const pythonPages = R"(
import io, json, runpy, sys, contextlib
fixture, check = sys.argv[1], sys.argv[2]
rows = sys.argv[3:]
for at in range(0, len(rows), 3):
    path, search, kinds = rows[at:at + 3]
    r = json.load(open(path, encoding='utf-8'))
    out = [str(r['total_entries'])]
    for e in r['results']:
        t = e['result_type']
        if t in (1, 2, 3, 7, 15):
            out.append('%d:%d' % (1 if t == 2 else t, 0 if t == 15 else e['id']))
    said = io.StringIO()
    sys.argv = [check, fixture, path, '5', '0', '50', search, kinds]
    with contextlib.redirect_stdout(said):
        runpy.run_path(check, run_name='__main__')
    print(' '.join(out) + ' | ' + said.getvalue().strip())
)";

TEST_F(RepliesFromTheCore, TheSixSearchesDecodeAsPythonReadsThem) {
  // Connected once the service's favourites have come.
  ASSERT_TRUE(wait_for([&] {
    return run_curl({"http://127.0.0.1:" + std::to_string(port) + "/state?filter=favorites"}).output.find("\"id\"") !=
           std::string::npos;
  }, 60, "the favourites"));
  struct Row {
    std::unique_ptr<ContactSearchRequest> request;
    unsigned filter;  // the contact kinds the service is asked for
  };
  std::vector<Row> rows;
  const std::string longest(320, 'a');
  rows.push_back({std::make_unique<OmnisearchRequest>("an"), 0x8F704});
  for (const std::string &text : {std::string(""), longest}) {
    rows.push_back({std::make_unique<OmnisearchRequest>(text), 0x8F704});
    rows.push_back({std::make_unique<SearchGroupRequest>(text, 0), 0x30A00});
    rows.push_back({std::make_unique<ContactableSearchRequest>(text), 0x1000});
    rows.push_back({std::make_unique<CallableSearchRequest>(text), 0xF004});
    rows.push_back({std::make_unique<SearchMeetingRoomRequest>(text), 0x2000});
    rows.push_back({std::make_unique<SearchConferenceInvitableRequest>(text), 0x5000});
  }
  UiLogCapture log;
  std::vector<std::string> args = {contacts, source_dir + "/tests/integration/contacts/contacts_check.py"};
  std::vector<std::string> ours;
  for (size_t i = 0; i < rows.size(); i++) {
    const ContactSearchRequest &r = *rows[i].request;
    SCOPED_TRACE(r.action() + " (" + std::to_string(r.search.size()) + ")");
    std::optional<std::string> raw = r.getRawResponse();
    ASSERT_TRUE(raw);
    std::optional<JsonDocument> reply = jsonDataToDocument(*raw, r.action());
    ASSERT_TRUE(reply);
    std::string why;
    std::optional<SearchResults> page = SearchResults::decode(reply->root().object(), &why);
    ASSERT_TRUE(page) << why << *raw;
    ours.push_back(summary(*page) + " | ok");
    std::filesystem::path file = root / ("reply" + std::to_string(i) + ".json");
    std::ofstream(file) << *raw;
    args.insert(args.end(), {file.string(), r.search, std::to_string(rows[i].filter)});
  }
  EXPECT_EQ(split_lines(python_output(pythonPages, args, "/usr/bin/python3")), ours);
  EXPECT_NE(ours[1], "0 | ok");  // the empty search finds the directory
  std::optional<SearchResults> sent = OmnisearchRequest("an").send();
  ASSERT_TRUE(sent);
  EXPECT_GT(sent->results.size(), 0u);
  for (const std::string &line : log.after_sending())
    EXPECT_EQ(line.find("Dropped element"), std::string::npos) << line;
}

TEST_F(RepliesFromTheCore, FeedbackGetsItsIdAndRefusalsGiveNothing) {
  {
    UiLogCapture log;
    std::optional<SendFeedbackResponse> feedback = SendFeedbackRequest().send();
    ASSERT_TRUE(feedback);
    EXPECT_GE(feedback->ocrID.size(), 17u) << feedback->ocrID;
    EXPECT_EQ(feedback->ocrID.find_first_not_of("0123456789abcdef-"), std::string::npos) << feedback->ocrID;
    EXPECT_EQ(feedback->ocrID.find('-'), 8u) << feedback->ocrID;
    for (const std::string &line : log.after_sending()) EXPECT_EQ(line.find("ERROR"), std::string::npos) << line;
  }
  {
    // No meeting action has a handler in the core.
    UiLogCapture log;
    EXPECT_FALSE(GetConferenceDetails("abc", 7).send());
    std::vector<std::string> lines = log.after_sending();
    ASSERT_EQ(lines.size(), 1u) << log.text();
    EXPECT_EQ(lines[0].rfind("2 STATE send() | ERROR: Got invalid response to conference_detail request - Error 3, "
                             "Unknown action conference_detail_occurrence. Dump: ",
                             0),
              0u)
        << lines[0];
  }
  {
    UiLogCapture log;
    EXPECT_FALSE(ImDetailRequest("4242").send());
    std::vector<std::string> lines = log.after_sending();
    ASSERT_EQ(lines.size(), 1u) << log.text();
    EXPECT_EQ(lines[0].rfind("2 STATE send() | ERROR: Got invalid response to im_detail request - Error ", 0), 0u)
        << lines[0];
  }
}

}  // namespace
