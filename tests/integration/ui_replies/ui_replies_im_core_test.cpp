// The messaging requests with typed replies against the real core signed in
// to the stand-in service's IM role: the chat and call lists, a subscribed
// conversation's detail and members decode to what Python reads in the same
// replies; the message pages reach the message page as the core wrote them;
// the service's notifications arrive as the records the screens show, a burst
// of more than ten whole; and the changed-avatars list, with a group picture
// uploaded to the avatar server and fetched back, decodes to what Python
// reads.

#include <gtest/gtest.h>

#include <algorithm>
#include <variant>

#include "phone/hollin/desktop/app/ecapi/EcapiHttpHandler.h"
#include "phone/hollin/desktop/app/ecapi/JsonConversion.h"
#include "phone/hollin/desktop/app/replies/Requests.h"
#include "tests/integration/im/im_api_fixture.h"
#include "tests/support/jpeg_photo.h"
#include "tests/support/ui_log_capture.h"
#include "tests/support/ui_reply_text.h"

namespace {

// Every test gets a core and service of its own, started in SetUp, and steers the service during
// the test by adding lines to a control file.
class ImRepliesFromTheCore : public ImApiFixture {
 protected:
  void SetUp() override {
    ImApiFixture::SetUp();
    // The path must be set before start_all, which hands it to the service as an argument.
    contactsControl = (root / "contacts_control.jsonl").string();
    start_all(im_with_cycle(), source_dir + "/tools/service/contacts.json",
              {"--contacts-control", contactsControl, "--avatar-port", "0"});
    // The typed requests go through the shared handler, so without this they would not go to the
    // core this test started.
    EcapiHttpHandler::shared().setPort(port);
  }
  // Adds one line to the control file by writing it whole again with the old lines first, so the
  // pushes keep their order. The push must be JSON without a line break, as each record takes one
  // line. A file that does not exist yet counts as empty.
  void notify(const std::string &push) {
    std::string old = std::filesystem::exists(contactsControl) ? read_file(contactsControl) : "";
    write_file(contactsControl, old + R"({"notification": )" + push + "}\n");
  }
  // What Python reads of the reply text, one line per script output line.
  std::vector<std::string> python(const char *script, const std::string &reply) {
    // The same file is overwritten on each call; the script has finished with it by the time its
    // output is returned.
    std::string file = (root / "reply.json").string();
    write_file(file, reply);
    return split_lines(python_output(script, {file}, "/usr/bin/python3"));
  }
  std::string contactsControl;
};

// The record of the reply as it came, kept in *raw for Python to read.
template <class Request>
std::optional<typename Request::ResponseType> readRaw(const Request &request, std::string *raw) {
  *raw = request.getRawResponse().value_or("");
  // The reason for a failed decode is dropped, since callers poll with this and print the raw
  // reply when they give up.
  std::string why;
  return readReplyRecord<typename Request::ResponseType>(*raw, request.action(), &why);
}

// One line per known result of a list page, after a line of the page.
std::vector<std::string> ours(const ImSearchResults &page) {
  // The lines must match what pythonPage prints character for character, so a change to one needs
  // the same change to the other. A page that is ready and has a total of 6 starts with "init 6";
  // without a total it is "init -".
  std::vector<std::string> out = {std::string(page.initialised ? "init" : "loading") + " " +
                                  (page.totalEntries ? std::to_string(*page.totalEntries) : "-")};
  for (const SearchResults::Result &r : page.results) {
    if (const auto *c = std::get_if<SearchResults::Conversation>(&r)) {
      // Only the presence of a preview is compared, as p or -, not its content.
      out.push_back("7:" + std::to_string(c->id) + ":" + c->convid + ":" + c->title + ":" +
                    std::to_string(c->unreadMessages) + ":" + std::to_string(c->lastActivity) + ":" +
                    (c->preview ? "p" : "-"));
    } else if (const auto *k = std::get_if<SearchResults::Call>(&r)) {
      out.push_back("3:" + std::to_string(k->id) + ":" + std::to_string(k->count) + ":" + std::to_string(k->outcome) +
                    ":" + std::to_string(k->duration) + ":" + std::to_string(k->time));
    } else {
      // The remaining kinds give kind:id. The script writes kind 2 as 1 and gives kind 15 the id 0
      // to agree with the records.
      out.push_back(std::to_string(resultType(r)) + ":" +
                    std::to_string(std::visit([](const auto &x) { return x.id; }, r)));
    }
  }
  return out;
}

// A reply may lack total_entries or results, so both are read with defaults. Kinds without a
// branch print nothing, so one of them in the decoded page would show up as an extra line.
const char *const pythonPage = R"(
import json, sys
r = json.load(open(sys.argv[1], encoding='utf-8'))
print(('init' if r['initialised'] else 'loading') + ' ' + str(r.get('total_entries', '-')))
for e in r.get('results', []):
    t = e['result_type']
    if t == 7:
        print('7:%d:%s:%s:%d:%d:%s' % (e['id'], e['conversation_id'], e['title'], e['unread_messages'],
                                    e['last_activity'], 'p' if isinstance(e.get('message_preview'), dict) else '-'))
    elif t == 3:
        print('3:%d:%d:%d:%d:%d' % (e['id'], e['count'], e['outcome'], e['duration'], e['time']))
    elif t in (1, 2, 15):
        print('%d:%d' % (1 if t == 2 else t, 0 if t == 15 else e['id']))
)";

TEST_F(ImRepliesFromTheCore, ChatAndCallListsDecodeAsPythonReadsThem) {
  UiLogCapture log;
  for (const char *type : {"all", "calls"}) {
    SCOPED_TRACE(type);
    ImSearchRequest request(type, 0);
    std::string raw;
    std::optional<ImSearchResults> page;
    // The lists fill in after the core has started, so the request is repeated until the page says
    // it is initialised and has at least 6 entries for all, or 5 for calls.
    ASSERT_TRUE(wait_for(
        [&] {
          // The page and the raw text come from one reply, so the comparison below cannot be upset
          // by a list that changes between two requests.
          page = readRaw(request, &raw);
          // The conversion to std::string makes this compare the text; two plain char pointers
          // would be compared as addresses.
          return page && page->initialised && page->results.size() >= (type == std::string("all") ? 6u : 5u);
        },
        60, std::string("the list ") + type))
        << raw;
    EXPECT_EQ(ours(*page), python(pythonPage, raw)) << raw;
    // The send path gives the same record.
    std::optional<ImSearchResults> sent = request.send();
    ASSERT_TRUE(sent);
    // This is a new request, so only the number of results is compared with the page above.
    EXPECT_EQ(sent->results.size(), page->results.size());
  }
  std::optional<ImSearchResults> all = ImSearchRequest("all", 0).send();
  ASSERT_TRUE(all);
  std::vector<std::string> titles;
  for (const auto &r : all->results)
    if (const auto *c = std::get_if<SearchResults::Conversation>(&r)) titles.push_back(c->title);
  // The dash and the é are outside ASCII, so finding these titles also shows that UTF-8 text comes
  // through unharmed.
  for (const char *title : {"Room 0 — café", "Room 5 — café"})
    EXPECT_NE(std::find(titles.begin(), titles.end(), title), titles.end()) << title;
  // A dropped element could be missed if only the sizes were looked at, so the log of all the
  // requests above is searched too.
  for (const std::string &line : log.after_sending()) {
    EXPECT_EQ(line.find("Dropped element"), std::string::npos) << line;
    EXPECT_EQ(line.find("Undecodable"), std::string::npos) << line;
  }
}

// One script reads both replies: with results it prints a line for each member, otherwise a single
// line for the detail. A missing email prints as None, which the C++ side copies with value_or.
const char *const pythonConversation = R"(
import json, sys
r = json.load(open(sys.argv[1], encoding='utf-8'))
if 'results' in r:
    for m in r['results']:
        print('%d:%s:%s:%d:%s' % (m['index'], m['name'], m.get('user_uid', ''), m['flags'], m.get('email')))
else:
    m = r['messages']
    s = r.get('self', {})
    print('%s:%s:%d:%d:%d:%d-%d:%s:%s/%d' % (r['conversation_id'], r['title'], r['type'], r['flags'], r['member_count'],
          m['start'], m['start'] + m['count'], r.get('member_flags', '-'), s.get('user_uid', '-'), s.get('read_index', -1)))
)";

TEST_F(ImRepliesFromTheCore, AConversationsDetailMembersAndMessages) {
  // The subscription is posted directly, as the test needs only its effect: the conversation's
  // messages start to load.
  post("/action", R"({"action":"im_subscribe","convid":9})");
  UiLogCapture log;
  ImDetailRequest detailRequest("9");
  std::string raw;
  std::optional<IMDetail> detail;
  ASSERT_TRUE(wait_for(
      [&] {
        detail = readRaw(detailRequest, &raw);
        // The optionals are checked before they are read, as early replies may have no range. The
        // end is start plus count, so a start of 0 with 4 messages gives 4.
        return detail && detail->messageRange && detail->messageRange->end == 4;
      },
      60, "conversation 9's messages"))
      << raw;
  ASSERT_TRUE(detail->selfSection);
  // The script prints a dash for missing member flags, so the same is done here.
  const std::string member = detail->memberFlags ? std::to_string(*detail->memberFlags) : "-";
  EXPECT_EQ(std::vector<std::string>{detail->id + ":" + detail->title + ":" + std::to_string(detail->type) + ":" +
                                     std::to_string(detail->flags) + ":" + std::to_string(detail->memberCount) + ":" +
                                     std::to_string(detail->messageRange->start) + "-" +
                                     std::to_string(detail->messageRange->end) + ":" + member + ":" +
                                     detail->selfSection->userUid.value_or("-") + "/" +
                                     std::to_string(detail->selfSection->readIndex)},
            python(pythonConversation, raw));
  // The avatar is not part of the compared line, so its presence is checked on its own.
  ASSERT_TRUE(detail->avatar);
  ASSERT_TRUE(detailRequest.send());

  ImMembersRequest membersRequest("9", std::nullopt, std::nullopt, std::nullopt);
  // The raw text and the record come from two requests, so the comparison relies on the members
  // staying the same in between.
  raw = membersRequest.getRawResponse().value_or("");
  std::optional<IMMembers> members = membersRequest.send();
  ASSERT_TRUE(members);
  std::vector<std::string> rows;
  for (const IMMembers::IMMember &m : members->results)
    rows.push_back(std::to_string(m.index) + ":" + m.name + ":" + m.userUid + ":" + std::to_string(m.flags) + ":" +
                   m.email.value_or("None"));
  EXPECT_EQ(rows, python(pythonConversation, raw)) << raw;
  // Without a fixed size, two empty lists would also pass as equal.
  ASSERT_EQ(rows.size(), 2u);

  // The message pages reach the message page as the core wrote them.
  auto asWritten = [&](const auto &request, const std::string &body) {
    SCOPED_TRACE(request.action());
    std::optional<std::string> text = request.getRawResponseString();
    // The expected text is the core's answer to the same query posted by hand. A missing text
    // becomes "none", so the failure shows both sides and nothing empty is dereferenced.
    EXPECT_EQ(text.value_or("none"), post("/action", body));
    return text.value_or("");
  };
  const std::string page =
      asWritten(IMMessagesRequest("9", 0, 50), R"({"action":"im_messages","convid":9,"start":0,"count":50})");
  // A known message must be in the page, or two equal error replies would satisfy the comparison.
  EXPECT_NE(page.find(R"("string":"@Bob yes")"), std::string::npos) << page;
  EXPECT_EQ(asWritten(IMMessagesDirtyRequest("9", 0, 0, 50),
                      R"({"action":"im_messages_dirty","convid":9,"start":0,"count":50,"dirty_sequence":0})"),
            R"({"dirty_sequence":0,"results":[]})");
  for (const std::string &line : log.after_sending()) EXPECT_EQ(line.find("ERROR"), std::string::npos) << line;
}

TEST_F(ImRepliesFromTheCore, ChangedAvatarsDecodeAsTheCoreListsThem) {
  post("/action", R"({"action":"im_subscribe","convid":9})");
  // The title appears in the detail only some time after the subscription, and the picture is set
  // once the conversation is known.
  ASSERT_TRUE(wait_for([&] { return post("/action", R"({"action":"im_detail","convid":9})").find("\"Team\"") !=
                                    std::string::npos; },
                       60, "conversation 9"));
  const std::string photo = jpeg_photo_make(root.string(), "photo", 640, 480);
  ASSERT_FALSE(photo.empty()) << "cjpeg";
  // The crop is a square of the photo's full height, 480 of its 640 columns, starting at the left
  // edge.
  post("/action", R"({"action":"im_set_avatar","convid":9,"path":")" + photo +
                      R"(","crop":{"x":0,"y":0,"w":480,"h":480}})");
  const std::string body = R"({"action":"im_avatars","start":0,"count":50,"change_sequence":0})";
  // The path is listed only when the picture has been uploaded and fetched back, so this wait gets
  // 90 seconds where the others get 60.
  ASSERT_TRUE(wait_for([&] { return post("/action", body).find("\"path\"") != std::string::npos; }, 90,
                       "a listed picture"));
  // The capture starts after the setup, so the check for errors at the end covers only the typed
  // requests.
  UiLogCapture log;
  ImAvatarsRequest request(0, 0, 50);
  std::string raw;
  std::optional<IMAvatars> avatars = readRaw(request, &raw);
  ASSERT_TRUE(avatars) << raw;
  std::vector<std::string> rows;
  for (const IMAvatars::Avatar &a : avatars->results)
    rows.push_back(a.target + ":" + std::to_string(a.type) + ":" + a.path.value_or("None"));
  EXPECT_EQ(rows, python("import json,sys\n"
                         "for r in json.load(open(sys.argv[1]))['results']:\n"
                         "    print('%s:%d:%s' % (r['target'], r['type'], r.get('path')))\n",
                         raw))
      << raw;
  ASSERT_EQ(rows.size(), 1u) << raw;
  // The row is target, type and path; the slash after the type means the path is absolute.
  EXPECT_EQ(rows[0].rfind("ImConvId-9:1:/", 0), 0u) << rows[0];
  ASSERT_TRUE(request.send());
  for (const std::string &line : log.after_sending()) EXPECT_EQ(line.find("ERROR"), std::string::npos) << line;
}

// A chat message without a text payload shows as a dash. Kinds other than 60 and 90 give just
// their number, so an unexpected one still turns up in the comparison.
std::string summary(const EcapiNotifications::Notification &n) {
  if (const auto *im = std::get_if<EcapiNotifications::ImNotification>(&n))
    return "60 " + im->conversation.id + " " + im->conversation.title + " " + std::to_string(im->message.index) +
           " " + (im->message.stringPayload ? im->message.stringPayload->content : "-");
  if (const auto *c = std::get_if<EcapiNotifications::ConferenceNotification>(&n))
    return "90 " + std::to_string(c->id) + " " + c->label + " " + std::to_string(c->startTime);
  return std::to_string(notificationType(n));
}

TEST_F(ImRepliesFromTheCore, NotificationsArriveAsTheScreensShowThem) {
  const char *pushes[] = {
      R"({"type": 1, "generic": {"title": "Welcome", "body": "Hello there"}})",
      R"({"type": 60, "unread_im": 3, "conversation": {"id": 9, "type": 1, "title": "Team", "unread": 3, "flags": 0},)"
      R"( "members": [{"index": 1, "name": "Bob", "flags": 4}], "message": {"index": 4, "origin": 1,)"
      R"( "time": 1700000100, "type": 0, "text": "See you at ten"}})",
      // A chat notification that carries no message.
      R"({"type": 60, "conversation": {"id": 9, "type": 1, "title": "Team", "unread": 3, "flags": 0}})",
      R"({"type": 90, "conference": {"id": 3, "label": "Weekly", "start_time": 1700003600, "end_time": 1700007200,)"
      R"( "state": 1, "conversation": 9}})",
      R"({"type": 7, "generic": {"title": "unknown kind", "body": "not shown"}})",
  };
  for (const char *p : pushes) notify(p);
  UiLogCapture log;
  std::optional<EcapiNotifications> seen;
  ASSERT_TRUE(wait_for(
      [&] {
        seen = NotificationsRequest(0).send();
        // The sequence counts all five pushes, including those that give no record, so 5 means the
        // service's whole list has been taken in.
        return seen && seen->changeSeq >= 5;
      },
      60, "the five notifications"));
  std::vector<std::string> shown;
  for (const auto &n : seen->results) shown.push_back(summary(n));
  // Only two of the five are left: the two generic ones and the chat notification without a
  // message give no record, and the log check below shows they are not treated as errors.
  EXPECT_EQ(shown, (std::vector<std::string>{"60 9 Team 4 See you at ten", "90 3 Weekly 1700003600"}));
  for (const std::string &line : log.after_sending()) EXPECT_EQ(line.find("ERROR"), std::string::npos) << line;

  // A burst of more than the core's default ten, read on from what was
  // seen: none lost.
  for (int i = 0; i < 14; i++)
    notify(R"({"type": 90, "conference": {"id": )" + std::to_string(100 + i) +
           R"(, "label": "Burst", "start_time": 1700003600, "end_time": 1700007200, "state": 1}})");
  // This comes from the last reply read and not from the core's present state, so pushes that have
  // already arrived still count as newer.
  const int64_t from = seen->changeSeq;
  ASSERT_TRUE(wait_for(
      [&] {
        // Every poll asks from the same point, so the last reply holds the whole burst and not
        // just its tail. Starting from 5, the wait ends at 19.
        seen = NotificationsRequest(from).send();
        return seen && seen->changeSeq >= from + 14;
      },
      60, "the burst"));
  shown.clear();
  for (const auto &n : seen->results) shown.push_back(summary(n));
  std::vector<std::string> burst;
  // The ids run from 100 to 113 in the order of the pushes, so a lost, doubled or reordered record
  // fails the comparison.
  for (int i = 0; i < 14; i++) burst.push_back("90 " + std::to_string(100 + i) + " Burst 1700003600");
  EXPECT_EQ(shown, burst);
}

}  // namespace
