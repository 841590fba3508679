// The search records against the core's golden contact renderings, put in
// a page as the search actions send them, and against those elements
// changed one key at a time.
#include <gtest/gtest.h>

#include "phone/hollin/desktop/app/helpers/L10n.h"
#include "phone/hollin/desktop/app/replies/SearchResults.h"
#include "tests/support/ui_log_capture.h"
#include "tests/support/ui_reply_mutation.h"

namespace {

// One rendering of a result type as the core wrote it.
InPlaceReply rendering(int type, const char *variant = "level4_first_last") {
  // Each golden file holds several renderings of one contact, keyed by variant name.
  InPlaceReply all = goldenReply("contacts/type" + std::to_string(type) + ".json");
  JsonObjectView v = all.object().find(variant).object();
  // EXPECT and not ASSERT, since ASSERT returns without a value and so works only in void
  // functions.
  EXPECT_TRUE(v) << type << variant;
  return InPlaceReply(v);
}

// A page as the search actions write it: each element with its "index"
// and "match_mask" in front of the rendering.
InPlaceReply page(const std::vector<InPlaceReply> &elements, int64_t total) {
  // `total` is given apart from the elements, so a test can let the core's count differ from what
  // the page holds.
  JsonBuilder reply;
  reply.set("view_sequence", 1);
  reply.set("total_entries", total);
  JsonArrayWriter results = reply.array("results");
  for (size_t i = 0; i < elements.size(); i++) {
    JsonObjectWriter e = results.addObject();
    e.set("index", static_cast<int64_t>(i));
    e.set("match_mask", 0);
    for (const JsonMember &m : elements[i].object()) e.set(m.key, m.value);
  }
  return InPlaceReply(reply);
}

// Sets known texts for the three caller names, so that the expected strings below do not depend on
// the language in use.
void useEnglishCallerNames() {
  QHash<QString, QString> user{{"call_caller_withheld", "Withheld number"},
                               {"call_caller_unknown", "Unknown caller"},
                               {"call_caller_voicemail", "Voicemail"}};
  l10n::useTables(StringTables{user, std::nullopt, {}});
}

TEST(SearchReplies, EveryRenderingOfTheCoreDecodesInItsPlace) {
  // The user interface calls from the loopback address: level 4.
  for (const char *variant : {"level4_first_last", "level4_last_first"}) {
    SCOPED_TRACE(variant);
    std::vector<InPlaceReply> elements;
    // Types 4 and 6 have no record of their own, so five of these seven elements are left.
    for (int type : {1, 2, 3, 4, 6, 7, 15}) elements.push_back(rendering(type, variant));
    std::string why;
    UiLogCapture log;
    std::optional<SearchResults> s = SearchResults::decode(page(elements, 9), &why);
    ASSERT_TRUE(s) << why;
    // Elements of unknown types are skipped silently; a log line would mean that an element of a
    // known type failed to decode.
    EXPECT_TRUE(log.after_sending().empty()) << log.text();
    EXPECT_EQ(s->totalEntries, 9);  // as the core counts, dropped kinds included
    ASSERT_EQ(s->results.size(), 5u);
    std::vector<uint32_t> types;
    for (const auto &r : s->results) types.push_back(resultType(r));
    // The second 1 is the personal contact, sent as type 2: both kinds become a Global, whose
    // resultType stays at its default.
    EXPECT_EQ(types, (std::vector<uint32_t>{1, 1, 3, 7, 15}));

    const auto &g = std::get<SearchResults::Global>(s->results[0]);
    EXPECT_EQ(g.id, 41u);
    EXPECT_EQ(g.userUid, std::optional<std::string>("67305985-0c0b0a09080706050e0d0f"));
    EXPECT_EQ(g.displayName, "Smith Anna");
    // The two variants swap the first and last name, while the display name is the same in both.
    EXPECT_EQ(g.firstName + "|" + g.lastName, std::string(variant) == "level4_first_last" ? "Smith|Anna" : "Anna|Smith");
    ASSERT_EQ(g.numbers.size(), 2u);
    EXPECT_EQ(g.numbers[1].number, "07700 900002");
    EXPECT_EQ(g.numbers[1].type, 4u);
    EXPECT_EQ(g.avatar->colour(), 3u);
    EXPECT_EQ(g.avatar->targetId(), std::optional<std::string>("UID-67305985-0c0b0a09080706050e0d0f"));
    EXPECT_EQ(g.imPresence, std::optional<uint32_t>(0));
    EXPECT_TRUE(g.imCapable);
    EXPECT_FALSE(g.email);
    EXPECT_FALSE(g.duologueId);

    const auto &personal = std::get<SearchResults::Global>(s->results[1]);
    EXPECT_EQ(personal.resultType, 1u);
    // The kind the record no longer shows can still be read from the number's own JSON.
    EXPECT_EQ(personal.numbers.at(0).json->members().find("contact_type").integer(), 2);

    const auto &call = std::get<SearchResults::Call>(s->results[2]);
    EXPECT_EQ(call.count, 2u);
    EXPECT_EQ(call.duration, 95);
    // The call is the third element, so this is the place 2 that page() wrote in front of it.
    EXPECT_EQ(call.index, 2u);
    EXPECT_EQ(call.time, 1760000000);
    EXPECT_EQ(call.outcome, 1u);
    EXPECT_EQ(call.mediaStatus, 2u);
    EXPECT_EQ(call.number.displayNumber, "07700 900003");
    EXPECT_FALSE(call.searchSequence);  // only "im_search" numbers its entries
    EXPECT_EQ(call.avatar->type(), 1u);  // a placeholder of the PSTN kind
    EXPECT_EQ(call.avatar->initials(), "AA");

    const auto &c = std::get<SearchResults::Conversation>(s->results[3]);
    EXPECT_EQ(c.id, 880000000001u);
    EXPECT_EQ(c.convid, "880000000001");
    EXPECT_EQ(c.title, "Caf\xc3\xa9");
    EXPECT_EQ(c.unreadMessages, 2);
    EXPECT_EQ(c.lastActivity, 1760000000123);
    EXPECT_EQ(c.memberFlags, 1u);
    EXPECT_EQ(c.avatar->type(), 5u);
    ASSERT_TRUE(c.preview);
    // Type 13 is neither a text nor an attachment, so it goes through IMMessagePayload::parse. The
    // cast below checks which class came back, and stringPayload stays empty.
    EXPECT_EQ(c.preview->type, std::optional<uint32_t>(13));
    ASSERT_TRUE(c.preview->interstitialPayload);
    EXPECT_TRUE(dynamic_cast<const MessageInterstitial *>(c.preview->interstitialPayload.get()));
    EXPECT_FALSE(c.preview->stringPayload);
    EXPECT_TRUE(c.preview->members.empty());
    EXPECT_FALSE(c.preview->selfIndex);
    EXPECT_FALSE(c.typing);
    EXPECT_EQ(c.typingCount, 0);

    const auto &d = std::get<SearchResults::DialString>(s->results[4]);
    // DialString::decode does not read an id or a conversation id, so both keep their defaults.
    EXPECT_EQ(d.id, 0u);
    EXPECT_EQ(d.convid, "");
    EXPECT_EQ(d.number.number, "sip:room@example.org");
    EXPECT_EQ(d.avatar->type(), 1u);
  }
}

using Show = std::function<std::string(const SearchResults::Result &)>;

// One row of the table: the rendering of `type` gets its top-level `key` replaced or removed, and
// `show` prints what the decoded record then holds. It runs only if the element survived.
struct Mutation {
  int type;
  std::string key;
  std::optional<ReplyValue> value;  // none: dropped
  Show show;
  std::string expected;  // "dropped": the element is left out
};

// Prints an absent value as none and a string in quotes, so that an empty string and a missing one
// look different. The branch has to be `if constexpr`, because std::to_string has no overload for
// strings.
template <class T>
std::string opt(const std::optional<T> &v) {
  if (!v) return "none";
  if constexpr (std::is_same_v<T, std::string>) return "\"" + *v + "\"";
  else return std::to_string(*v);
}

// One key of a rendering changed at a time: the element is dropped where
// the key is required, and reads absent or defaulted where it is not.
TEST(SearchReplies, MutationsOfEachResultType) {
  // Needed for the rows whose name is a marker such as the one for a withheld number. A marker
  // with an extra letter is no marker and is shown as it stands.
  useEnglishCallerNames();
  auto none = std::optional<ReplyValue>();
  auto v = [](ReplyValue x) { return std::optional<ReplyValue>(std::move(x)); };
  // The avatar type at the end tells the source: 1 is the avatar of the golden contact, 5 the
  // placeholder that replaces one that does not read.
  Show global = [](const auto &r) {
    const auto &g = std::get<SearchResults::Global>(r);
    return g.displayName + " " + opt(g.userUid) + " " + opt(g.email) + " " + opt(g.imPresence) + " " +
           std::to_string(g.imCapable) + " n" + std::to_string(g.numbers.size()) + " av" + std::to_string(g.avatar->type());
  };
  // The number stands in brackets so that an empty one, left by a missing "number", still shows as
  // [].
  Show call = [](const auto &r) {
    const auto &c = std::get<SearchResults::Call>(r);
    return c.displayName + " " + std::to_string(c.time) + " " + opt(c.searchSequence) + " [" + c.number.number + "] " +
           opt(c.duologueId);
  };
  // The two digits after "t" are the typing flag and the typing count: t10 is typing with a count
  // of 0, t02 is not typing with a count of 2. They are read independently of each other.
  Show conv = [](const auto &r) {
    const auto &c = std::get<SearchResults::Conversation>(r);
    return c.title + " " + opt(c.memberCount) + " " + opt(c.description) + " t" + std::to_string(c.typing) +
           std::to_string(c.typingCount) + " " + opt(c.typingName) + " p" + std::to_string(c.preview.has_value()) +
           " av" + std::to_string(c.avatar->type());
  };
  // The id is printed to show that it stays 0 even when the element carries 99.
  Show dial = [](const auto &r) {
    const auto &d = std::get<SearchResults::DialString>(r);
    return std::to_string(d.id) + " [" + d.number.number + "] av" + std::to_string(d.avatar->type());
  };
  // This is 2 to the power of 32, one more than a uint32_t holds, so a required 32-bit field must
  // refuse it and not wrap it to 0.
  const ReplyValue big = 4294967296LL;
  // The same bad value ends differently by field: -1 drops the contact as its required "id", but
  // as the optional "im_presence" only reads as none. Required keys also refuse the wrong JSON
  // type, such as "0" for "time" or a number for "conversation_id". Truth values take 1 as true,
  // while "yes" is no truth value and leaves im_capable at false. A "numbers" that is no array
  // gives an empty list.
  std::vector<Mutation> rows = {
      {1, "display_name", v("\xc2\xa7WITHHELD"), global, "Withheld number \"67305985-0c0b0a09080706050e0d0f\" none 0 1 n2 av1"},
      {1, "display_name", v("\xc2\xa7WITHHELDx"), global, "\xc2\xa7WITHHELDx \"67305985-0c0b0a09080706050e0d0f\" none 0 1 n2 av1"},
      {1, "display_name", none, global, "dropped"},
      {1, "first_name", v(3), global, "dropped"},
      {1, "id", v(-1), global, "dropped"},
      {1, "id", v(2.5), global, "dropped"},
      {1, "user_uid", none, global, "Smith Anna none none 0 1 n2 av1"},
      {1, "email", v("a@example.org"), global, "Smith Anna \"67305985-0c0b0a09080706050e0d0f\" \"a@example.org\" 0 1 n2 av1"},
      {1, "im_presence", v(-1), global, "Smith Anna \"67305985-0c0b0a09080706050e0d0f\" none none 1 n2 av1"},
      {1, "im_capable", v("yes"), global, "Smith Anna \"67305985-0c0b0a09080706050e0d0f\" none 0 0 n2 av1"},
      {1, "im_capable", v(1), global, "Smith Anna \"67305985-0c0b0a09080706050e0d0f\" none 0 1 n2 av1"},
      {1, "numbers", v(jsonText("{}")), global, "Smith Anna \"67305985-0c0b0a09080706050e0d0f\" none 0 1 n0 av1"},
      {1, "avatar", v(jsonText("[]")), global, "Smith Anna \"67305985-0c0b0a09080706050e0d0f\" none 0 1 n2 av5"},
      {3, "display_name", v("\xc2\xa7VVM"), call, "Voicemail 1760000000 none [07700 900003] none"},
      {3, "time", v(0), call, "Smith Anna 0 none [07700 900003] none"},
      {3, "time", v("0"), call, "dropped"},
      {3, "number", none, call, "Smith Anna 1760000000 none [] none"},
      {3, "search_sequence", v(7), call, "Smith Anna 1760000000 7 [07700 900003] none"},
      {3, "duologue_id", v("12"), call, "Smith Anna 1760000000 none [07700 900003] \"12\""},
      {3, "count", v(-2), call, "dropped"},
      {3, "outcome", big, call, "dropped"},
      {3, "media_status", none, call, "dropped"},
      {7, "title", v("\xc2\xa7UNKNOWN"), conv, "Unknown caller none none t00 none p1 av5"},
      {7, "active_member_count", v(4), conv, "Caf\xc3\xa9 4 none t00 none p1 av5"},
      {7, "description", v("about"), conv, "Caf\xc3\xa9 none \"about\" t00 none p1 av5"},
      {7, "typing", v(true), conv, "Caf\xc3\xa9 none none t10 none p1 av5"},
      {7, "typing_count", v(2), conv, "Caf\xc3\xa9 none none t02 none p1 av5"},
      {7, "typing_count", none, conv, "dropped"},
      {7, "typing_name", v("Bo"), conv, "Caf\xc3\xa9 none none t00 \"Bo\" p1 av5"},
      {7, "message_preview", none, conv, "Caf\xc3\xa9 none none t00 none p0 av5"},
      {7, "message_preview", v(7), conv, "Caf\xc3\xa9 none none t00 none p0 av5"},
      {7, "member_flags", none, conv, "dropped"},
      {7, "conversation_id", v(880000000001LL), conv, "dropped"},
      {7, "flags", big, conv, "dropped"},
      {7, "last_activity", v(nullptr), conv, "dropped"},
      {15, "display_name", v("Other"), dial, "0 [sip:room@example.org] av1"},
      {15, "number", v("sip:x"), dial, "0 [] av1"},
      {15, "id", v(99), dial, "0 [sip:room@example.org] av1"},
  };
  for (const Mutation &m : rows) {
    std::string where = "type " + std::to_string(m.type) + " " + changeShown({m.key}, m.value);
    std::string why;
    // The page holds only the changed element, so whatever happens to it shows in the results
    // alone.
    std::optional<SearchResults> s = SearchResults::decode(page({changedReply(rendering(m.type), {m.key}, m.value)}, 1), &why);
    // Holds for the "dropped" rows too: a broken element never fails the page.
    ASSERT_TRUE(s) << where << why;
    // An empty result list is the sign of a dropped element, and results[0] may be touched only
    // when there is one.
    std::string got = s->results.empty() ? "dropped" : m.show(s->results[0]);
    EXPECT_EQ(got, m.expected) << where;
  }
}

TEST(SearchReplies, PagesAndWholeReplies) {
  std::string why;
  // The total is taken as sent and not compared with the elements, so 3 with an empty list is a
  // good page.
  auto s = SearchResults::decode(parsedReply(R"({"total_entries": 3, "results": []})"), &why);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->totalEntries, 3);
  EXPECT_TRUE(s->results.empty());
  // The page itself is refused in three cases: no total, a total that is a string, and results
  // that are no array.
  EXPECT_FALSE(SearchResults::decode(changedReply(page({rendering(1)}, 1), {"total_entries"}, std::nullopt), &why));
  EXPECT_FALSE(SearchResults::decode(parsedReply(R"({"total_entries": "3", "results": []})"), &why));
  EXPECT_FALSE(SearchResults::decode(parsedReply(R"({"total_entries": 3, "results": {}})"), &why));
  // Elements that are no objects, or of no known type, go without a line;
  // a broken one of a known type with one.
  UiLogCapture log;
  // Of the four elements the first and last decode. The second lacks its required title and is
  // logged; the third is of type 4 and vanishes without a line.
  s = SearchResults::decode(
      page({rendering(1), changedReply(rendering(7), {"title"}, std::nullopt), rendering(4), rendering(15)}, 4), &why);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->results.size(), 2u);
  std::vector<std::string> lines = log.after_sending();
  ASSERT_EQ(lines.size(), 1u) << log.text();
  // The element number counts from 0 over the array as sent, and the reason is the one the
  // record's own decode gave.
  EXPECT_EQ(lines[0], "1 STATE init(json:) | Dropped element 1 of \"results\": missing \"title\"");

  // The reply of a list that is not loaded: there is no "total_entries", so the page decode inside
  // finds no page, and yet the reply reads with an empty list.
  auto im = ImSearchResults::decode(parsedReply(R"({"local_start": 0, "local_count": 0, "badge_count": 0,
      "search_sequence": 0, "initialised": false, "results": []})"), &why);
  ASSERT_TRUE(im);
  EXPECT_FALSE(im->initialised);
  EXPECT_FALSE(im->totalEntries);
  EXPECT_TRUE(im->results.empty());
  // page() writes no "initialised", so the change adds the key, which makes a whole list reply out
  // of a search page.
  im = ImSearchResults::decode(changedReply(page({rendering(7), rendering(3)}, 2), {"initialised"}, true), &why);
  ASSERT_TRUE(im);
  EXPECT_TRUE(im->initialised);
  EXPECT_EQ(im->totalEntries, std::optional<int64_t>(2));
  EXPECT_EQ(im->results.size(), 2u);
  // "initialised" is the one key this reply cannot do without.
  EXPECT_FALSE(ImSearchResults::decode(parsedReply(R"({"results": []})"), &why));
}

// The chat list as the real core wrote it reads whole, with nothing dropped.
TEST(SearchReplies, TheCoresGoldenChatListReadsWhole) {
  // Started before the decode, so that a line about a dropped element would be caught and fail the
  // last check.
  UiLogCapture log;
  std::string why;
  std::optional<ImSearchResults> im = ImSearchResults::decode(goldenReply("im/im_search.json"), &why);
  ASSERT_TRUE(im) << why;
  EXPECT_TRUE(im->initialised);
  EXPECT_EQ(im->totalEntries, std::optional<int64_t>(6));
  ASSERT_EQ(im->results.size(), 6u);
  for (size_t i = 0; i < im->results.size(); i++) {
    // get_if gives null for another record type, where get would throw, so the failure can name
    // the element.
    const auto *c = std::get_if<SearchResults::Conversation>(&im->results[i]);
    ASSERT_TRUE(c) << i;
    // Title, id and unread count all follow from the position, which checks the order as well:
    // element 3 is "Room 3 — café", has the id 880000000003 and 3 unread messages.
    EXPECT_EQ(c->title, "Room " + std::to_string(i) + " — café");
    EXPECT_EQ(c->convid, std::to_string(880000000000 + i));
    EXPECT_EQ(c->unreadMessages, static_cast<int64_t>(i));
  }
  EXPECT_EQ(log.after_sending(), std::vector<std::string>{}) << log.text();
}

// The preview line of a chat: members, the user's own index and the three
// kinds of payload.
TEST(SearchReplies, MessagePreviews) {
  struct Row {
    // The JSON put in place of the golden "message_preview". The first rows vary the member list:
    // an entry without a name is not listed, a later entry replaces an earlier one at the same
    // index, and a second own entry without an index clears selfIndex. The next ones go through
    // the message types, and the last show what is required: "string" and "origin" for a text, a
    // type within 32 bits, and "flags" for each member.
    const char *preview;
    // The preview as the loop below spells it out, or "dropped" when it did not decode and took
    // the conversation with it.
    std::string expected;
  } rows[] = {
      {R"({})", "type 0 members self none"},
      {R"({"member_list": [{"index": 0, "flags": 8}, {"index": 1, "flags": 0, "name": "Bo Li", "first_name": "Bo",
          "last_name": "Li"}]})",
       "type 0 members 1=Bo Li/Bo/Li/0 self 0"},
      {R"({"member_list": [{"index": 0, "flags": 8}, {"index": 1, "flags": 0, "name": "Bo"}, {"flags": 8}, 5]})",
       "type 0 members 1=Bo///0 self none"},
      {R"({"member_list": [{"index": 1, "flags": 0, "name": "A"}, {"index": 1, "flags": 0, "name": "B"}]})",
       "type 0 members 1=B///0 self none"},
      {R"({"message": {"type": 0, "origin": 2, "payload": {"string": "hi"}}})", "type 0 string 2:hi members self none"},
      {R"({"message": {"type": 14, "origin": 1, "payload": {}}})",
       "type 14 string 1: attachment / members self none"},
      {R"({"message": {"type": 14, "origin": 1, "payload": {"string": "c", "metadata": {"mimetype": "image/png",
          "filename": "a.png"}}}})",
       "type 14 string 1:c attachment image/png/a.png members self none"},
      {R"({"message": {"type": 7, "payload": {"outcome": 2, "subject_index": 0, "media_status": 1, "duration": 30}}})",
       "type 7 call 30 members self none"},
      {R"({"message": {"type": 0, "origin": 2}})", "type 0 members self none"},
      {R"({"message": {"type": 0, "origin": 2, "payload": {}}})", "dropped"},
      {R"({"message": {"type": 0, "payload": {"string": "x"}}})", "dropped"},
      {R"({"message": {"type": 4294967296, "payload": {}}})", "dropped"},
      {R"({"member_list": [{"index": 1, "name": "A"}]})", "dropped"},
  };
  for (const Row &row : rows) {
    std::string why;
    // jsonText() puts the row in as JSON; as a plain string it would be no object, and the preview
    // would count as absent.
    auto s = SearchResults::decode(page({changedReply(rendering(7), {"message_preview"}, jsonText(row.preview))}, 1), &why);
    ASSERT_TRUE(s) << row.preview;
    std::string got = "dropped";
    if (!s->results.empty()) {
      // The preview can be dereferenced unchecked: each row is an object, so it either decodes or
      // drops the conversation, and then this branch is not reached.
      const auto &p = *std::get<SearchResults::Conversation>(s->results[0]).preview;
      got = "type " + opt(p.type);
      if (p.stringPayload) got += " string " + std::to_string(p.stringPayload->member) + ":" + p.stringPayload->content;
      // The slash is printed even when both names are empty, so an attachment without metadata
      // shows as "attachment /".
      if (p.attachmentPayload) got += " attachment " + p.attachmentPayload->mimeType + "/" + p.attachmentPayload->fileName;
      // The cast gives null both for an absent payload and for one of another class, so only a
      // call adds to the text.
      if (auto *c = dynamic_cast<const CallInterstitial *>(p.interstitialPayload.get())) got += " call " + opt(c->duration);
      got += " members";
      // The map is ordered by index, so the text does not depend on the order of the entries in
      // the JSON.
      for (const auto &[i, m] : p.members)
        got += " " + std::to_string(i) + "=" + m.fullName + "/" + m.firstName + "/" + m.lastName + "/" + std::to_string(m.flags);
      got += " self " + opt(p.selfIndex);
    }
    EXPECT_EQ(got, row.expected) << row.preview;
  }
}

}  // namespace
