/*
 * Drives the contact push handlers, the contacts cache and the contact and state actions with
 * hand-built byte messages, and checks the records, callbacks and replies that result. Requests to
 * the service end in link-time replacements that append to one shared list; a test takes the
 * request id from its last entry, builds tagged items and hands them in through push. Routing
 * tests supply their own records through callbacks, while cache tests ask through a fixture or run
 * whole actions. Cache, request list and phone model outlive a single test, so state is cleared
 * before use and a changed model is put back.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/json/json.h"
#include "base/qzc/os/alloc.h"
#include "base/qzc/wc/qz_wcs.h"
#include "phone/action/action_contacts.h"
#include "phone/action/action_state.h"
#include "phone/action/contacts/action_contact.h"
#include "phone/common/evsip/controller_pbx.h"
#include "phone/common/model/model.h"
#include "tests/support/action_test_support.h"
#include "tests/support/test_clock.h"

namespace {

// What the cache asked of the service.
struct sent_request {
  // One layout serves four kinds of request. Fields a kind has no value for hold 0 or an empty
  // text, so a close fills only type and list.
  std::string kind;
  uint32_t type, request_id, sort;
  int32_t start, count;
  std::u32string search;
  uint32_t list, filter, fields, contact_id;
};
// In order of sending, closes included, so a size check counts those too. Tests read the last
// entry to learn the id that an answer must carry.
std::vector<sent_request> sent;
// The fixture does not empty this one; a test that counts names clears it first.
std::vector<std::u32string> personal_names;
bool service_reachable = true;

// Copies the text, so a recorded request stays valid after the caller's buffer is gone. Null
// becomes an empty text, and the cast relies on qz_wchar being 32 bits wide.
std::u32string wide(const qz_wchar *s) { return s ? std::u32string(reinterpret_cast<const char32_t *>(s)) : U""; }

}  // namespace

// The link wraps these (see CMakeLists.txt): requests are recorded, not sent.
extern "C" {
// The linker matches the mangled name literally, hence the C linkage. Its last letters encode the
// parameters (j unsigned int, i int, PKj pointer to const unsigned int), so a changed signature
// needs a changed name here and in the link options.
bool __wrap__Z29controller_pbx_fetch_contactsjjjiiPKjjjj(uint32_t type, uint32_t id, uint32_t sort, int32_t start,
                                                        int32_t count, const qz_wchar *search, uint32_t list,
                                                        uint32_t filter, uint32_t fields) {
  sent.push_back({"list", type, id, sort, start, count, wide(search), list, filter, fields, 0});
  return service_reachable;
}
// Recorded as a page of one starting at 0, to fit the list layout; the contact's id goes into the
// last field.
bool __wrap__Z37controller_pbx_fetch_detailed_contactjjjjPKjj(uint32_t type, uint32_t id, uint32_t sort,
                                                              uint32_t contact, const qz_wchar *, uint32_t list) {
  sent.push_back({"detail", type, id, sort, 0, 1, U"", list, 0, 0, contact});
  return service_reachable;
}
// The uid's bytes are not kept, so a test can see that such a request was made but not for whom.
bool __wrap__Z49controller_pbx_fetch_detailed_contact_by_user_uidjjjPKh(uint32_t type, uint32_t id, uint32_t sort,
                                                                       const uint8_t *) {
  sent.push_back({"uid", type, id, sort, 0, 1, U"", 0, 0, 0, 0});
  return service_reachable;
}
// Succeeds even while service_reachable is false; that switch affects the fetches and the new
// personal contact.
bool __wrap__Z33controller_pbx_close_contact_listjj(uint32_t type, uint32_t list) {
  sent.push_back({"close", type, 0, 0, 0, 0, U"", list, 0, 0, 0});
  return true;
}
bool __wrap__Z35controller_pbx_new_personal_contactPK15model_contact_t(const model_contact_t *c) {
  personal_names.push_back(wide(c->name));
  return service_reachable;
}
}

namespace {

// Most significant byte first: 2821 is 0x0B05 and becomes 00 00 0B 05. The casts are needed
// because a braced list does not allow narrowing to char.
std::string be32(uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}
// Key, length of the value in bytes, value. u32(2821, 3) is thus twelve bytes: the key, a length
// of 4, and 3. Values may themselves be items, which is how a number is nested in a contact.
std::string item(uint32_t key, const std::string &value) { return be32(key) + be32(static_cast<uint32_t>(value.size())) + value; }
std::string u32(uint32_t key, uint32_t v) { return item(key, be32(v)); }
// The terminating zero is part of the value and of its length, so text(2842, "1") has length 2.
std::string text(uint32_t key, const std::string &s) { return item(key, s + std::string(1, '\0')); }

// Handling is synchronous: when this returns, the callbacks have run and a test can check their
// effect at once.
void push(uint32_t key, uint32_t request_id, const std::string &value, bool utf8 = true) {
  state_update_push_contacts(key, request_id, reinterpret_cast<const uint8_t *>(value.data()),
                             static_cast<uint32_t>(value.size()), utf8);
}

// A directory entry as the service sends one.
std::string global_entry(uint32_t index, const std::string &name, int numbers = 1) {
  // The id is 1000 + index, so the two cannot be confused in a check. Each number repeats the key
  // 2837, with the texts "100", "101" and so on.
  std::string body = u32(2821, index) + u32(2824, 1000 + index) + text(2825, name);
  for (int i = 0; i < numbers; i++) body += item(2837, text(2842, "10" + std::to_string(i)));
  return body;
}

std::string list_info(uint32_t type, uint32_t total, uint32_t sequence) {
  return u32(2945, type) + u32(2947, total) + u32(2948, sequence);
}

// A consumer of its own: the records it hands out, and what it was told.
struct recording_consumer {
  // A fixed array, so the pointers handed out stay valid for the consumer's life. Records from
  // position used onwards have not been handed out.
  action_contact records[4] = {};
  int used = 0;
  std::vector<std::string> calls;
  // Set to false, the consumer refuses to provide a record, as one with no room left would.
  bool give = true;
  contacts_request_context *context = nullptr;

  // The way back from a callback to its consumer. attach stores the object's address, so a
  // consumer must not be moved or copied while its context is in use.
  static recording_consumer *of(contacts_request_context *c) { return static_cast<recording_consumer *>(c->user_data); }
  action_contact *next(uint32_t index, uint32_t id) {
    if (!give || used == 4) return nullptr;
    action_contact *c = &records[used++];
    c->index = index;
    c->id = id;
    return c;
  }
  // The lambdas capture nothing and find the consumer through the context. The two switches leave
  // a callback unset, to try a context that takes no summary or no removal.
  void attach(contacts_request_context *c, bool with_info = true, bool with_remove = true) {
    context = c;
    c->user_data = this;
    // A record already handed out for this index is reused, so a repeated push updates it. Only
    // the first used records are compared: the initial index of an unused one could match
    // otherwise.
    c->get_contact_by_index = [](uint32_t index, uint32_t, contacts_request_context *x) {
      for (auto &r : of(x)->records) {
        if (&r - of(x)->records < of(x)->used && r.index == index) return &r;
      }
      return of(x)->next(index, 0);
    };
    // Id 0 matches nothing, because records made by index start with id 0 and would all be taken
    // for the same contact. A new record has no index until the message brings one.
    c->get_contact_by_id = [](uint32_t id, uint32_t, contacts_request_context *x) {
      for (auto &r : of(x)->records) {
        if (&r - of(x)->records < of(x)->used && r.id == id && id) return &r;
      }
      return of(x)->next(CONTACT_NO_INDEX, id);
    };
    // Notes the index at the time of the call, so the entry also shows whether the index had
    // arrived before the contact was reported.
    c->push_contact = [](action_contact *contact, contacts_request_context *x) {
      of(x)->calls.push_back("contact " + std::to_string(contact->index));
    };
    if (with_info)
      c->push_list_info = [](const contacts_list_info *info, contacts_request_context *x) {
        of(x)->calls.push_back("info " + std::to_string(info->total));
      };
    if (with_remove)
      c->remove_contact = [](uint32_t id, uint32_t, contacts_request_context *x) {
        of(x)->calls.push_back("remove " + std::to_string(id));
      };
  }
  // Releases what parsing attached to the records. Tests free their handlers before the consumer
  // goes out of scope, since the context points into it.
  ~recording_consumer() {
    for (auto &r : records) action_contacts_clear_contact(&r);
  }
};

// One context is keyed by request id and one by type. Pushes for request 77 must reach the first
// alone, and those for 78 neither.
TEST(ContactRouting, RequestIdsAndPushedTypesReachTheirOwnContext) {
  contacts_request_context *asked = nullptr, *pushed = nullptr;
  ASSERT_EQ(action_contacts_evsip_create_handler(77, 0, &asked), ERROR_SUCCESS);
  ASSERT_EQ(action_contacts_evsip_create_handler(0, CONTACT_FAVOURITE + 100, &pushed), ERROR_SUCCESS);
  recording_consumer a, p;
  a.attach(asked);
  p.attach(pushed);
  push(2816, 77, global_entry(3, "\bSmith\b, Anna"));
  push(2944, 77, list_info(1, 9, 4));
  push(2816, 78, global_entry(4, "Nobody"));  // no context for 78
  EXPECT_EQ(a.calls, (std::vector<std::string>{"contact 3", "info 9"}));
  EXPECT_TRUE(p.calls.empty());
  // The bold markers of a UTF-8 name become bit 31.
  std::u32string name = wide(a.records[0].name);
  // The text has 13 bytes; the two markers are taken out, which leaves the 11 characters of
  // "Smith, Anna". Positions 0 to 4 are marked, and the comma at 5 is the first plain one.
  ASSERT_EQ(name.size(), 11u);
  EXPECT_EQ(name[0], U'S' | 0x80000000u);
  EXPECT_EQ(name[4], U'h' | 0x80000000u);
  EXPECT_EQ(name.substr(5), U", Anna");
  action_contacts_evsip_free_handler(77, 0);
  action_contacts_evsip_free_handler(0, CONTACT_FAVOURITE + 100);
}

// The order of items within a contact is not fixed, so a record must be found by whichever of id
// and index comes first.
TEST(ContactRouting, IdBeforeIndexNumbersAndDescriptions) {
  contacts_request_context *c = nullptr;
  ASSERT_EQ(action_contacts_evsip_create_handler(90, 0, &c), ERROR_SUCCESS);
  recording_consumer r;
  r.attach(c);
  // The id fetches the record; the index that follows is kept, a second one is not.
  push(2816, 90, u32(2824, 55) + u32(2821, 6) + u32(2821, 8) + item(2837, text(2842, "1")) +
                                item(2847, text(2842, "2")));
  // One record in all: the index 6 was put into the record fetched by id 55 and did not fetch
  // another.
  ASSERT_EQ(r.used, 1);
  EXPECT_EQ(r.records[0].index, 6u);
  EXPECT_EQ(r.records[0].type_id, 55u);
  EXPECT_TRUE(r.records[0].numbers[1].used);
  // Sent again with one number, the contact keeps one.
  push(2816, 90, u32(2824, 55) + item(2837, text(2842, "9")));
  // Id 55 finds the same record. The numbers are replaced as a whole, not merged, otherwise the
  // "2" of the first push would remain in slot 1.
  EXPECT_TRUE(r.records[0].numbers[0].used);
  EXPECT_FALSE(r.records[0].numbers[1].used);
  EXPECT_EQ(wide(r.records[0].numbers[0].number), U"9");
  // A truncated description of length 0 is an empty text; with a length
  // but no bytes the container is dropped.
  push(2815, 90, u32(2824, 56) + item(5137, be32(0)));
  // Id 56 is new, so a second record is taken. The value of item 5137 starts with a length of its
  // own, here 0, apart from the item's length of 4.
  ASSERT_EQ(r.used, 2);
  ASSERT_NE(r.records[1].description, nullptr);
  EXPECT_STREQ(r.records[1].description, "");
  // The number of calls shows the drop: a contact that was accepted would add an entry here.
  size_t before = r.calls.size();
  push(2815, 90, u32(2824, 56) + item(5137, be32(40)));
  EXPECT_EQ(r.calls.size(), before);
  action_contacts_evsip_free_handler(90, 0);
}

// These messages have no taker or make no sense for the context. Passing means that no callback
// ran and that the process is still there.
TEST(ContactRouting, WhatTheServiceCanSendNeverStopsTheProcess) {
  // No record from the consumer, a summary it cannot take, a removal it
  // cannot make: each is dropped.
  contacts_request_context *c = nullptr, *typed = nullptr;
  ASSERT_EQ(action_contacts_evsip_create_handler(91, 0, &c), ERROR_SUCCESS);
  ASSERT_EQ(action_contacts_evsip_create_handler(0, 11, &typed), ERROR_SUCCESS);
  recording_consumer r, t;
  r.attach(c, false);
  // Every lookup now returns null, so the contact pushed for request 91 has no record to go into.
  r.give = false;
  t.attach(typed, true, false);
  push(2816, 91, global_entry(1, "Ann"));
  push(2944, 91, list_info(1, 3, 1));
  // A removal is the list type followed by the contact id: contact 5 of type 11, whose context was
  // attached without a remove callback.
  push(1796, 0, be32(11) + be32(5));
  push(2950, 91, be32(0));
  push(2570, 0, be32(12345));
  EXPECT_TRUE(r.calls.empty());
  EXPECT_TRUE(t.calls.empty());
  action_contacts_evsip_free_handler(91, 0);
  action_contacts_evsip_free_handler(0, 11);
}

// The cache's tests share one cache, emptied before each.
class ContactsCache : public ::testing::Test {
 protected:
  // A function-local static runs its initialiser once, so the cache is created for the first test
  // and the result is checked again for each later one.
  void SetUp() override {
    static bool created = action_contacts_create_cache();
    ASSERT_TRUE(created);
    action_contacts_clear_cache(true);
    // Emptied after the cache, so that anything the clearing sends is not counted as the test's
    // own request.
    sent.clear();
    // Restored here because a test may leave it false when an assertion ends it early.
    service_reachable = true;
  }
  void TearDown() override { action_contacts_clear_cache(true); }

  // What one asker was told. The count of calls adds up, while total and indexes describe the
  // latest call.
  struct answer {
    int calls = 0;
    std::vector<uint32_t> indexes;
    uint32_t total = 0;
  };
  // Outlives the test's body: the cache calls back into it until TearDown.
  answer answers[40];
  int used_answers = 0;
  // Slots are not reused within a test, which may take at most 40. They lie in an array, so a
  // reference stays good when more are taken.
  answer &fresh() { return answers[used_answers++]; }
  // Copies the whole view in list order, not just the page that was asked for. After pages 0 to 4
  // and 5 to 6 of one view, indexes holds seven entries.
  static void collect(void *user, contacts_view *view) {
    auto *a = static_cast<answer *>(user);
    a->calls++;
    a->total = view->total;
    a->indexes.clear();
    for (auto *c = static_cast<action_contact *>(dlist_head(&view->contacts)); c;
         c = static_cast<action_contact *>(dlist_next_i(c)))
      a->indexes.push_back(c->index);
  }
  // The remaining arguments are fixed, so two asks differ only in range, type, view index and
  // search text. A result of ERROR_NO_DATA_YET means the callback comes later; ERROR_SUCCESS means
  // it has already run.
  error_code ask(answer *a, int64_t start, int64_t count, uint32_t type = CONTACT_GLOBAL, int32_t view_index = -1,
                 const char32_t *search = U"") {
    return action_contacts_search(type, start, count, 0, 0, view_index, 2, reinterpret_cast<const qz_wchar *>(search),
                                  false, 0, collect, a);
  }
  // The service answers the last request with indexes [first, end) of a list of total.
  void serve(uint32_t first, uint32_t end, uint32_t total, uint32_t sequence = 1) {
    // Must follow its ask directly: id and type come from the last request sent. Types 1 to 4 have
    // keys 2816 to 2819, others use 2816.
    uint32_t id = sent.back().request_id, type = sent.back().type;
    uint32_t key = type >= 1 && type <= 4 ? 2815 + type : 2816;
    // The summary goes first, so the total and sequence are known when the entries arrive. With
    // first equal to end, it is all that is sent.
    push(2944, id, list_info(type, total, sequence));
    for (uint32_t i = first; i < end; i++) push(key, id, global_entry(i, "Person " + std::to_string(i)));
  }
};

TEST_F(ContactsCache, RangesAreCheckedIn64Bits) {
  answer &a = fresh();
  // One above the limit; a count of 50 is accepted further down.
  EXPECT_EQ(ask(&a, 0, 51), ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(ask(&a, -1, 5), ERROR_INVALID_ARGUMENT);
  // Cut to 32 bits this start would be 0, a valid page, so the check has to come before any
  // conversion.
  EXPECT_EQ(ask(&a, INT64_C(0x100000000), 5), ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(ask(&a, 0, -3), ERROR_INVALID_ARGUMENT);
  EXPECT_TRUE(sent.empty());
  EXPECT_EQ(ask(&a, 0xFFFFFFF0, 50), ERROR_NO_DATA_YET);  // the end lies past 32 bits, and is not wrapped
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(static_cast<uint32_t>(sent[0].start), 0xFFFFFFF0u);
  serve(0, 0, 3);  // the list is short: nothing of the range exists
  EXPECT_EQ(a.calls, 1);
  // The view knows its total of 3 from the first answer but holds no records, so it still has to
  // ask.
  EXPECT_EQ(ask(&a, 0, 50), ERROR_NO_DATA_YET);
  EXPECT_EQ(sent.back().count, 50);
  action_contact *out[3];
  // Of the indexes 2 to 4 only 2 can exist in a list of 3, and it has not arrived.
  EXPECT_EQ(ask(&a, 2, 3), ERROR_NO_DATA_YET);
  contacts_view *fav = action_contacts_get_favourites();
  ASSERT_NE(fav, nullptr);
  // The favourites are held from the get above to the release below; pointers into the view are
  // used only in between.
  EXPECT_EQ(action_contacts_find_by_index_range(fav, INT64_C(0x100000000), 3, out), ERROR_NOT_FOUND);
  EXPECT_EQ(action_contacts_find_by_index_range(fav, -1, 3, out), ERROR_NOT_FOUND);
  action_contacts_release_favourites(fav);
}

TEST_F(ContactsCache, PagesFromTheCacheAndSequences) {
  answer &a = fresh();
  ASSERT_EQ(ask(&a, 0, 5), ERROR_NO_DATA_YET);
  serve(0, 5, 40, 7);
  // The answer comes once, when the fifth and last entry of the range is in, and not with each
  // entry.
  EXPECT_EQ(a.calls, 1);
  EXPECT_EQ(a.indexes.size(), 5u);
  // A repeated page asks nothing.
  answer &again = fresh();
  EXPECT_EQ(ask(&again, 0, 5), ERROR_SUCCESS);
  EXPECT_EQ(again.calls, 1);
  EXPECT_EQ(sent.size(), 1u);
  // Past the known end: answered at once, empty.
  answer &past = fresh();
  // Start 40 equals the total, so the range is known to be empty and no service is needed.
  EXPECT_EQ(ask(&past, 40, 5), ERROR_SUCCESS);
  EXPECT_EQ(sent.size(), 1u);
  // The same sequence keeps the view; a higher one empties it first.
  answer &more = fresh();
  ASSERT_EQ(ask(&more, 5, 2), ERROR_NO_DATA_YET);
  serve(5, 7, 40, 7);
  // The five records of the first page are still there beside 5 and 6.
  EXPECT_EQ(more.indexes.size(), 7u);
  ASSERT_EQ(ask(&more, 7, 2), ERROR_NO_DATA_YET);
  serve(7, 9, 40, 8);
  // Sequence 8 replaced 7, so the seven older records went and only 7 and 8 are left.
  EXPECT_EQ(more.indexes.size(), 2u);
  // An invalidation of the view's sequence makes the next query ask again.
  push(2570, 0, be32(8));
  answer &after = fresh();
  // The pages at 0, at 5 and at 7, and now the one at 7 again: four requests in all.
  EXPECT_EQ(ask(&after, 7, 2), ERROR_NO_DATA_YET);
  EXPECT_EQ(sent.size(), 4u);
}

// The clock is moved by hand, and time-outs take effect only when action_contacts_update_cache is
// called.
TEST_F(ContactsCache, TimeOutsDropsAndTheSeventeenthFetch) {
  internal_test_clock clock;
  answer &a = fresh();
  ASSERT_EQ(ask(&a, 0, 4), ERROR_NO_DATA_YET);
  uint32_t id = sent.back().request_id;
  // The list has ten entries and four were asked for, but only one is sent, so the fetch stays
  // open.
  push(2944, id, list_info(1, 10, 1));
  push(2816, id, global_entry(0, "Only one"));
  clock.advance(qz_dur_from_secs(4));
  action_contacts_update_cache();
  // At four seconds the fetch still waits; at five it is ended with the one record that came.
  EXPECT_EQ(a.calls, 0);
  clock.advance(qz_dur_from_secs(1));
  action_contacts_update_cache();
  EXPECT_EQ(a.calls, 1);
  EXPECT_EQ(a.indexes, (std::vector<uint32_t>{0}));
  // A request that cannot be sent answers at once.
  service_reachable = false;
  answer &dropped = fresh();
  EXPECT_EQ(ask(&dropped, 0, 4, CONTACT_PERSONAL), ERROR_UNKNOWN);
  // The callback runs although the call returns an error, so a caller must not treat the error as
  // a sign that it will not be called.
  EXPECT_EQ(dropped.calls, 1);
  service_reachable = true;
  // Sixteen outstanding: the seventeenth finishes the oldest.
  answer *many[17];
  for (auto &m : many) m = &fresh();
  // The searches alternate, which spreads the requests over two views: nine on one and eight on
  // the other. The limit of sixteen is thus reached by all views together, not by one alone.
  for (int i = 0; i < 17; i++) ASSERT_EQ(ask(many[i], 0, 1, CONTACT_PERSONAL, -1, i % 2 ? U"x" : U""), ERROR_NO_DATA_YET);
  EXPECT_EQ(many[0]->calls, 1);
  EXPECT_EQ(many[1]->calls, 0);
  EXPECT_EQ(many[16]->calls, 0);
}

TEST_F(ContactsCache, ACallEndingClearsRecentAndPersistentGlobalViews) {
  answer &recent = fresh(), &global = fresh(), &personal = fresh();
  ASSERT_EQ(ask(&recent, 0, 2, CONTACT_RECENT), ERROR_NO_DATA_YET);
  serve(0, 2, 2);
  ASSERT_EQ(ask(&global, 0, 2, CONTACT_GLOBAL, 1), ERROR_NO_DATA_YET);
  serve(0, 2, 2);
  ASSERT_EQ(ask(&personal, 0, 2, CONTACT_PERSONAL), ERROR_NO_DATA_YET);
  serve(0, 2, 2);
  size_t asked = sent.size();
  // A miss has a side effect: it sends a request, which the final count relies on, and leaves a
  // fetch waiting. Its answer therefore comes from the fixture and not from the lambda's stack.
  auto cached = [&](uint32_t type, int32_t index) {
    answer &a = fresh();
    return ask(&a, 0, 2, type, index) == ERROR_SUCCESS;
  };
  model_phone_t *phone = model_get_phone();
  model_call_t call = {};
  call.evsip_id = 5;
  // The model is shared and this points at a local variable, so it must be null again before the
  // test returns.
  phone->active_call = &call;
  action_contacts_update_cache();  // a call starts: the recent calls will change
  EXPECT_FALSE(cached(CONTACT_RECENT, -1));
  EXPECT_TRUE(cached(CONTACT_GLOBAL, 1));
  phone->active_call = nullptr;
  action_contacts_update_cache();  // it ends
  EXPECT_FALSE(cached(CONTACT_GLOBAL, 1));
  EXPECT_TRUE(cached(CONTACT_PERSONAL, -1));
  // One request for each view found empty: the recent calls, then the global view with index 1.
  EXPECT_EQ(sent.size(), asked + 2);
}

TEST_F(ContactsCache, ANewerSequenceInsideAContactKeepsTheRecordBeingFilled) {
  answer &a = fresh();
  ASSERT_EQ(ask(&a, 0, 2), ERROR_NO_DATA_YET);
  uint32_t id = sent.back().request_id;
  // The view starts at sequence 3, so the 4 inside the second contact is newer.
  push(2944, id, list_info(1, 2, 3));
  push(2816, id, global_entry(0, "Kept"));
  // The next contact brings a newer sequence after its index: the view is
  // emptied, but the record in hand survives, filled to its end.
  push(2816, id, u32(2821, 1) + u32(2948, 4) + u32(2824, 77) + text(2825, "Late"));
  // Index 1 is the last of the range and completes the fetch, even though index 0 went with the
  // older sequence.
  EXPECT_EQ(a.calls, 1);
  EXPECT_EQ(a.indexes, (std::vector<uint32_t>{1}));
}

TEST_F(ContactsCache, LongSearchesNeverShareAView) {
  // The texts first differ at their 64th character, so a key that kept only 63 would find them
  // equal and give one search the other's results.
  std::u32string prefix(63, U'a');
  std::u32string one = prefix + U"one", two = prefix + U"two";
  answer &a = fresh(), &b = fresh();
  ASSERT_EQ(ask(&a, 0, 2, CONTACT_OMNI, -1, one.c_str()), ERROR_NO_DATA_YET);
  ASSERT_EQ(ask(&b, 0, 2, CONTACT_OMNI, -1, two.c_str()), ERROR_NO_DATA_YET);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].search, one);
  EXPECT_EQ(sent[1].search, two);
}

TEST_F(ContactsCache, FavouritesPushedAndRemoved) {
  // Favourites come unasked, so the pushes carry CONTACT_NO_REQUEST in place of an id.
  for (uint32_t i = 0; i < 5; i++)
    push(2819, CONTACT_NO_REQUEST, u32(2821, i) + u32(2824, 500 + i) + text(2825, "Fav"));
  contacts_view *fav = action_contacts_get_favourites();
  ASSERT_NE(fav, nullptr);
  // No summary was sent; the total follows from the indexes 0 to 4 of the entries.
  EXPECT_EQ(fav->total, 5u);
  EXPECT_EQ(dlist_size(&fav->contacts), 5u);
  action_contacts_release_favourites(fav);
  // A push with an id only says nothing of the list's length.
  push(2819, CONTACT_NO_REQUEST, u32(2824, 999) + text(2825, "No index"));
  fav = action_contacts_get_favourites();
  EXPECT_EQ(fav->total, 5u);
  action_contacts_release_favourites(fav);
  // Removing index 2 frees 2, 3, 4 (and the one without index).
  push(1796, 0, be32(CONTACT_FAVOURITE) + be32(502));
  fav = action_contacts_get_favourites();
  std::vector<uint32_t> left;
  for (auto *c = static_cast<action_contact *>(dlist_head(&fav->contacts)); c;
       c = static_cast<action_contact *>(dlist_next_i(c)))
    left.push_back(c->index);
  action_contacts_release_favourites(fav);
  // The list is in order of use, which is not what this test is about, so the indexes are sorted
  // before comparing.
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<uint32_t>{0, 1}));
}

// Lookups by index keep the list's order of use: a page taken from the cache
// comes to the front in the order the list held it, and a record whose index
// came after its id is found by that index.
TEST_F(ContactsCache, LookupsByIndexKeepTheOrderOfUse) {
  answer &a = fresh();
  ASSERT_EQ(ask(&a, 0, 5), ERROR_NO_DATA_YET);
  serve(0, 5, 40);
  // Each record goes to the front as it arrives, so the last one leads.
  EXPECT_EQ(a.indexes, (std::vector<uint32_t>{4, 3, 2, 1, 0}));
  answer &again = fresh();
  ASSERT_EQ(ask(&again, 2, 2), ERROR_SUCCESS);
  // The page is walked in list order, 3 then 2, and each is moved to the front, which leaves 2
  // before 3.
  EXPECT_EQ(again.indexes, (std::vector<uint32_t>{2, 3, 4, 1, 0}));
  answer &page = fresh();
  ASSERT_EQ(ask(&page, 1, 3), ERROR_SUCCESS);
  // From 2, 3, 4, 1, 0 the page's records are met as 2, 3, 1. Moving each to the front in turn
  // gives 1, 3, 2, then the untouched 4 and 0.
  EXPECT_EQ(page.indexes, (std::vector<uint32_t>{1, 3, 2, 4, 0}));

  for (uint32_t i = 0; i < 3; i++)
    push(2819, CONTACT_NO_REQUEST, u32(2824, 700 + i) + u32(2821, 10 + i) + text(2825, "Fav"));
  push(2819, CONTACT_NO_REQUEST, u32(2824, 701) + u32(2821, 11) + text(2825, "Again"));
  contacts_view *fav = action_contacts_get_favourites();
  ASSERT_NE(fav, nullptr);
  // The second push for id 701 changed the record in place; a fourth record would mean that the
  // lookup had missed it.
  EXPECT_EQ(dlist_size(&fav->contacts), 3u);
  action_contact *found[3] = {};
  EXPECT_EQ(action_contacts_find_by_index_range(fav, 10, 3, found), ERROR_SUCCESS);
  for (uint32_t i = 0; i < 3; i++) {
    ASSERT_NE(found[i], nullptr);
    EXPECT_EQ(found[i]->type_id, 700 + i);
  }
  EXPECT_EQ(wide(found[1]->name), U"Again");
  action_contacts_release_favourites(fav);
}

// Runs an action until it finishes or pauses.
std::string run_action(test_action &t) {
  // All feature bits are set, so no reply in these tests depends on a missing permission.
  t.a.features = ~0ull;
  t.step();
  return t.reply();
}

TEST_F(ContactsCache, ContactsActionArguments) {
  struct {
    const char *args;
    const char *reply;
  } cases[] = {
      {R"({"action":"contacts","type":"help"})", R"(["global","personal","recent","favourite"])"},
      {R"({"action":"contacts","type":"nope"})", R"({"error_code":8,"error_message":"Invalid argument for action contacts: invalid contact type."})"},
      {R"({"action":"contacts","type":"recent","search":"x"})",
       R"({"error_code":8,"error_message":"Invalid argument for action contacts: search not allowed in type recent."})"},
      {R"({"action":"contacts","type":"recent","detail":true,"contactid":4})",
       R"({"error_code":8,"error_message":"Invalid argument for action contacts: detail not allowed in type recent."})"},
      {R"({"action":"contacts","type":"global","contactid":4})",
       R"({"error_code":8,"error_message":"Invalid argument for action contacts: contactid not allowed without detail."})"},
      {R"({"action":"contacts","type":"global","detail":true,"count":2})",
       R"({"error_code":8,"error_message":"Invalid argument for action contacts: count must be one to fetch a detailed contact."})"},
      {R"({"action":"contacts","type":"global","start":-1})",
       R"({"error_code":8,"error_message":"Invalid argument for action contacts: start must be nonnegative."})"},
      {R"({"action":"contacts","type":"global","sort":"up"})",
       R"({"error_code":8,"error_message":"Invalid argument for action contacts: sort must be first,last or last,first."})"},
      {R"({"action":"contacts","type":"global","count":51})",
       R"({"error_code":8,"error_message":"Invalid argument for action contacts: not very sure what, though."})"},
      {R"({"action":"add_favorite","type":"global","contactid":1,"number_type":6,"number":"1"})",
       R"({"error_code":8,"error_message":"Invalid argument for action add_favorite: number type not known."})"},
  };
  // Replies are compared as whole texts, so both the wording and the order of members are fixed by
  // these cases.
  for (const auto &c : cases) {
    test_action t(c.args);
    EXPECT_EQ(run_action(t), c.reply) << c.args;
  }
  // A refused argument must be caught before the cache asks the service.
  EXPECT_TRUE(sent.empty());
}

TEST_F(ContactsCache, ContactsActionMasksAndWaiting) {
  struct {
    const char *args;
    // The request expected at the service. With joinable_group a conversation request goes out as
    // type 5 with filter 0x800, while an explicit type_mask replaces the default filter of its
    // type.
    uint32_t type, filter;
  } cases[] = {
      {R"({"action":"contacts","type":"omni"})", 5, 0xF64C},
      {R"({"action":"contacts","type":"conversation"})", 7, 0x700},
      {R"({"action":"contacts","type":"conversation","joinable_group":true})", 5, 0x800},
      {R"({"action":"contacts","type":"omni","type_mask":6})", 5, 6},
  };
  for (const auto &c : cases) {
    // Each case must send exactly one request, so those of the case before are dropped.
    sent.clear();
    test_action t(c.args);
    run_action(t);
    ASSERT_EQ(sent.size(), 1u) << c.args;
    EXPECT_EQ(sent[0].type, c.type) << c.args;
    EXPECT_EQ(sent[0].filter, c.filter) << c.args;
    EXPECT_EQ(t.a.state, ACTION_STATE_PAUSED);
    action_contacts_clear_cache(false);  // finishes the fetch: the action resumes
    EXPECT_EQ(t.a.state, ACTION_STATE_RUNNING);
    // Resuming only makes the action runnable; the reply is written by this second step.
    t.step();
    EXPECT_EQ(t.a.state, ACTION_STATE_FINISHED);
  }
  // 32 waiting: the 33rd is refused.
  std::vector<std::unique_ptr<test_action>> waiting;
  // Starts 50 apart give every action a page of its own. They are held by pointer because a
  // waiting action has to keep its address while the vector grows.
  for (int i = 0; i < 32; i++) {
    waiting.push_back(std::make_unique<test_action>(
        R"({"action":"contacts","type":"global","start":)" + std::to_string(i * 50) + R"(,"count":50})"));
    run_action(*waiting.back());
  }
  test_action extra(R"({"action":"contacts","type":"global"})");
  EXPECT_EQ(run_action(extra), R"({"error_code":1,"error_message":"Unknown error (too many outstanding contact requests)."})");
  action_contacts_clear_cache(false);
  for (auto &w : waiting) {
    w->step();
    EXPECT_EQ(w->a.state, ACTION_STATE_FINISHED);
  }
}

// A record with most of what rendering reads; n varies its fields.
std::string rich_entry(uint32_t index, int n) {
  // The length 11 is given because the text contains zero bytes, at which a plain C string would
  // end.
  std::string uid = std::string("\x01\x00\x00\x00\x11\x22\x33\x44\x55\x66\x77", 11) + static_cast<char>(n) + "\xbe\xef\x7f";
  // Mixes what a writer can get wrong: quotes, line breaks, markers, characters beyond ASCII and
  // bytes that are not UTF-8. The name's literal is split before "ata" because a hex escape would
  // take the following a as one more digit.
  std::string body = u32(2821, index) + u32(2824, 3000 + index) + u32(2850, 0x11u << (n % 3)) +
                     text(2825, "Zo\xC3\xAB " + std::to_string(n) + " \x08Ng\xE2\x80\x99" "ata\x08") +
                     text(2827, n % 2 ? "a\"b@example.com" : "bad\xFF\xFEmail") + u32(2833, n % 2 ? 0x40u : 0x2u) +
                     item(2852, uid) + item(2862, be32(0) + be32(1700000000u + n)) + u32(2834, 99 + n) +
                     u32(2845, n) + u32(2831, 4) + u32(2832, 61) + u32(2859, 3) + text(2855, "ZN") + u32(2856, 7);
  // Between one and four numbers, each under the next key: n = 2 gives three, with keys 2837 to
  // 2839. Every second one has an empty text for 2857.
  for (int i = 0; i <= n % 4; i++)
    body += item(2837 + i, text(2842, "+44 20 7946 0" + std::to_string(100 + i)) + text(2843, "W\xC3\xB6rk\n" + std::to_string(i)) +
                               text(2857, i % 2 ? "" : "0" + std::to_string(i)));
  return body;
}

// Items 5121 and 5127 hold 64-bit values as two halves, the high one first, so the id is 900 +
// index.
std::string conversation_entry(uint32_t index, int n) {
  return u32(2821, index) + item(5121, be32(0) + be32(900 + index)) + u32(5122, n % 2) +
         text(5123, "Team \xE2\x98\x83 " + std::to_string(n)) + text(5124, "About \"" + std::to_string(n) + "\"") +
         u32(5126, n) + item(5127, be32(0) + be32(1600000000u)) + u32(5129, 1) + u32(5158, 2) + u32(5140, 3) +
         u32(5141, n % 3) + u32(5161, 0x40);
}

// The reply of a contacts or search action, written as the HTTP server
// writes it; the first run of a page may wait for the service.
std::string written_page(const std::string &args, bool as_text, uint64_t features,
                         const std::function<void()> &service, int options = JSON_CHARACTER_ESCAPES) {
  // as_text decides the path: false makes the shape 0, so the entries are built as a tree, while
  // true allows the kept texts unless the options indent.
  test_action t(args);
  t.a.features = features;
  t.a.response_as_text = as_text;
  t.a.response_json_options = options;
  t.step();
  // service runs only when the page is not in the cache. Callers that pass an empty function
  // expect it to be there, and get "<not finished>" if it is not.
  if (t.a.state == ACTION_STATE_PAUSED) {
    service();
    t.step();
  }
  if (t.a.state != ACTION_STATE_FINISHED) return "<not finished>";
  if (t.a.error) action_replace_with_error(&t.a, t.a.response);
  // The writer allocates this text; it is copied and then released with small_free.
  char *text = nullptr;
  if (arbitree_to_json_dynamic(t.a.response, &text, 0, options) != ERROR_SUCCESS) return "<unwritable>";
  std::string out = text;
  small_free(text);
  return out;
}

// Pages answered from records' kept texts are the bytes the tree gives, for
// every list, sort, field mask and caller; a record that changes is written
// again, and the kept text of one request shape never answers another.
TEST_F(ContactsCache, KeptTextsAnswerAsTheTreeDoes) {
  // Indexed by list type: 5 shares key 2816 with 1, and 7 has 2815. The zeros stand at types that
  // are not requested.
  const uint32_t keys[] = {0, 2816, 2817, 2818, 2819, 2816, 0, 2815};
  auto serve_rich = [&](uint32_t first, uint32_t end, uint32_t total, int variant) {
    return [=]() {
      // Read when the function runs, not when it is made, because the request is sent only once
      // the action has stepped.
      uint32_t id = sent.back().request_id, type = sent.back().type;
      push(2944, id, list_info(type, total, 1));
      for (uint32_t i = first; i < end; i++)
        push(keys[type], id, type == 7 ? conversation_entry(i, int(i) + variant) : rich_entry(i, int(i) + variant));
    };
  };
  // Pushed before the requests, since favourites are not fetched on demand. The favourite page
  // asks for 8 and finds these 6.
  for (uint32_t i = 0; i < 6; i++) push(2819, CONTACT_NO_REQUEST, rich_entry(i, int(i)));
  const char *requests[] = {
      R"({"action":"contacts","type":"global","start":0,"count":6})",
      R"({"action":"contacts","type":"global","start":2,"count":3,"sort":"first,last"})",
      R"({"action":"contacts","type":"personal","start":0,"count":5,"field_mask":3})",
      R"({"action":"contacts","type":"recent","start":1,"count":4})",
      R"({"action":"contacts","type":"omni","search":"zo","start":0,"count":6})",
      R"({"action":"contacts","type":"conversation","start":0,"count":5,"field_mask":262145})",
      R"({"action":"contacts","type":"favourite","start":0,"count":8})",
      R"({"action":"search_omni","search":"ng","start":0,"count":6})",
  };
  for (const char *args : requests) {
    // The feature bits are part of the shape, so a text kept for one caller must be written again
    // for the next one whose bits differ.
    for (uint64_t features : {~0ull, 0ull, 1ull << 13}) {
      // The first run may write the texts, the second copies them, and the third builds the tree
      // for comparison.
      std::string first = written_page(args, true, features, serve_rich(0, 6, 8, 0));
      EXPECT_NE(first.find(R"("results":[{"index")"), std::string::npos) << args << first;
      EXPECT_EQ(written_page(args, true, features, serve_rich(0, 6, 8, 0)), first) << args << features;
      EXPECT_EQ(written_page(args, false, features, serve_rich(0, 6, 8, 0)), first) << args << features;
    }
  }
  // Indented answers and byte escapes: never the texts kept for another way
  // of writing.
  const char *page = R"({"action":"contacts","type":"global","start":0,"count":6})";
  for (int options : {int{JSON_CHARACTER_ESCAPES | JSON_INDENT}, 0, int{JSON_CHARACTER_ESCAPES}}) {
    std::string tree = written_page(page, false, ~0ull, [] {}, options);
    // A record keeps one text with one key. The first run after a change of options has to replace
    // it and the second can copy it, so both are compared. Indented output has shape 0 and keeps
    // nothing.
    EXPECT_EQ(written_page(page, true, ~0ull, [] {}, options), tree) << options;
    EXPECT_EQ(written_page(page, true, ~0ull, [] {}, options), tree) << options;
  }
  // Shows that the two ways of writing do differ for this page, without which the comparisons
  // above would prove little.
  EXPECT_NE(written_page(page, true, ~0ull, [] {}, 0), written_page(page, true, ~0ull, [] {}, JSON_CHARACTER_ESCAPES));
  // The service sends records anew (a newer sequence empties the view; the
  // same sequence rewrites the records in place): the kept texts go.
  std::string before = written_page(page, true, ~0ull, [] {});
  // Index 6 was not served before, so asking for it opens a fetch whose id can carry the new
  // records.
  answer &more = fresh();
  ASSERT_EQ(ask(&more, 6, 1), ERROR_NO_DATA_YET);
  uint32_t id = sent.back().request_id;
  push(2944, id, list_info(1, 7, 1));
  // Seven records under the same sequence: 0 to 5 are rewritten in place and 6 is added. Record 0
  // now has n = 5 where it had 0, which is the "5" looked for below.
  for (uint32_t i = 0; i < 7; i++) push(2816, id, rich_entry(i, int(i) + 5));
  std::string after = written_page(page, true, ~0ull, [] {});
  EXPECT_NE(after, before);
  EXPECT_NE(after.find("Zo\xC3\xAB 5 "), std::string::npos) << after;
  EXPECT_EQ(written_page(page, false, ~0ull, [] {}), after);
  EXPECT_EQ(sent.back().request_id, id);  // all from the cache
}

TEST_F(ContactsCache, AddContactMarksTheLastNameBold) {
  personal_names.clear();
  test_action t(R"({"action":"add_contact","first_name":"","last_name":"Li","type":1,"number":"5"})");
  // An empty first name adds neither text nor a space, so the stored name below is just the two
  // marked letters.
  EXPECT_EQ(run_action(t), "{}");
  ASSERT_EQ(personal_names.size(), 1u);
  EXPECT_EQ(personal_names[0], (std::u32string{U'L' | 0x80000000u, U'i' | 0x80000000u}));
  test_action both(R"({"action":"add_contact","first_name":"Ann","last_name":"Li","numbers":[{"type":2,"number":"7"}]})");
  run_action(both);
  // The first name and the space stay plain; only the last name carries bit 31.
  EXPECT_EQ(personal_names[1], (std::u32string{U'A', U'n', U'n', U' ', U'L' | 0x80000000u, U'i' | 0x80000000u}));
}

TEST_F(ContactsCache, FavouritesStateListsThirtyTwo) {
  // A long-poll on the part, waiting from the current counter.
  state_update_poll();
  test_action first(R"({"action":"state","filter":"favorites"})");
  run_action(first);
  test_action waiter(R"({"action":"state","filter":"favorites","counter":)" +
                     std::to_string(action_state_global_counter_get()) + "}");
  run_action(waiter);
  EXPECT_EQ(waiter.a.state, ACTION_STATE_PAUSED);
  for (uint32_t i = 0; i < 40; i++)
    push(2819, CONTACT_NO_REQUEST,
         u32(2821, i) + u32(2824, 600 + i) + text(2825, "F") + u32(2833, 8) + item(2838, text(2842, "1")));
  // Pushes alone do not wake a long-poll; this pass notices the change and resumes it.
  state_update_poll();
  EXPECT_EQ(waiter.a.state, ACTION_STATE_RUNNING);
  waiter.step();
  test_action t(R"({"action":"state","filter":"favorites"})");
  std::string reply = run_action(t);
  size_t n = 0;
  // Counts favourites by their id members. Of the 40 pushed, 32 are listed.
  for (size_t at = reply.find("\"id\":"); at != std::string::npos; at = reply.find("\"id\":", at + 1)) n++;
  EXPECT_EQ(n, 32u) << reply;
  EXPECT_NE(reply.find(R"({"id":600,"display_name":"F","type":0,"number":"1","presence":2,"evsip_presence":8)"),
            std::string::npos)
      << reply;
}

TEST(StateParts, ImSearchInvalidateCountsOncePerPass) {
  test_action before(R"({"action":"state","filter":"im"})");
  std::string first = run_action(before);
  // Each invalidation raises the search sequence, but the part's counter moves once in the
  // following poll. Two calls therefore give +2 and +1.
  im_state_search_invalidate();
  im_state_search_invalidate();
  state_update_poll();
  test_action after(R"({"action":"state","filter":"im"})");
  std::string second = run_action(after);
  // Finds a number by its key from a given position, which the callers set to the start of the
  // "im" part so that a counter elsewhere in the reply is not taken. Without the key the result is
  // -1.
  auto value = [](const std::string &s, const std::string &key, size_t from = 0) {
    size_t at = s.find("\"" + key + "\":", from);
    return at == std::string::npos ? -1 : std::stoll(s.substr(at + key.size() + 3));
  };
  size_t im1 = first.find("\"im\":"), im2 = second.find("\"im\":");
  EXPECT_EQ(value(second, "search_sequence", im2), value(first, "search_sequence", im1) + 2) << first << second;
  EXPECT_EQ(value(second, "counter", im2), value(first, "counter", im1) + 1) << first << second;
  EXPECT_NE(second.find(R"("searches":{},"conversations":[],"avatars":{"change_sequence":0})"), std::string::npos)
      << second;
}

}  // namespace

namespace {

TEST(StateParts, ZelHelpFromTheServiceOrTheDictionary) {
  model_phone_t *phone = model_get_phone();
  // The model is shared by the process, so the help is copied here and put back at the end.
  model_presentation_help_t saved = phone->presentation_help;
  phone->presentation_help = {};
  // Enabled with no texts means that the service sent an empty help, which must not be filled in
  // from the dictionary.
  phone->presentation_help.enabled = 1;
  test_action sent_empty(R"({"action":"state","filter":"zel"})");
  EXPECT_NE(run_action(sent_empty).find(R"("help":{})"), std::string::npos) << sent_empty.reply();
  // Item 0 is left empty and does not appear in the reply, so "x" is the only one listed.
  phone->presentation_help.items[1][0] = 'x';
  test_action sent_item(R"({"action":"state","filter":"zel"})");
  EXPECT_NE(run_action(sent_item).find(R"("help":{"items":["x"]})"), std::string::npos) << sent_item.reply();
  // With enabled at 0 again the service has sent nothing, and the built-in heading and items are
  // used.
  phone->presentation_help = {};
  test_action built_in(R"({"action":"state","filter":"zel"})");
  std::string reply = run_action(built_in);
  EXPECT_NE(reply.find(R"("help":{"heading":")"), std::string::npos) << reply;
  EXPECT_NE(reply.find(R"("items":[)"), std::string::npos) << reply;
  phone->presentation_help = saved;
}

}  // namespace
