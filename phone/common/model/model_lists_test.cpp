// Contacts, favourites, history and voicemail, with the requests they send
// to the service recorded here in place of the signalling connection.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/qzc/wc/qz_wcs.h"
#include "phone/common/evsip/controller_pbx.h"
#include "phone/common/model/model.h"
#include "phone/common/model/model_contacts.h"
#include "phone/common/model/model_lists.h"
#include "tests/support/log_capture.h"

namespace {

// Drives the contact, favourite, history and voicemail lists through their public functions and
// handler table, with the signalling requests replaced by functions that append to a shared
// vector. A test opens a list, plays the service by setting a size or filling entries, then checks
// the cached state and the recorded requests. The fixture initialises the contact lists and
// empties the record before a test. For detail requests start holds the contact id, and for
// message requests type holds the tunnel id.
struct request {
  std::string kind;
  uint32_t type;
  int32_t start, count;
};
std::vector<request> sent;
// Makes the recorded fetch report failure, as if the connection had not taken the message.
bool refuse_fetch;

}  // namespace

// The signalling requests the model sends, recorded.
bool controller_pbx_fetch_contacts(uint32_t type, uint32_t, uint32_t, int32_t start, int32_t count, const qz_wchar *,
                                   uint32_t, uint32_t, uint32_t) {
  // Recorded before the refusal is looked at, so a refused fetch still adds to the count of sent
  // requests.
  sent.push_back({"fetch", type, start, count});
  return !refuse_fetch;
}
bool controller_pbx_fetch_detailed_contact(uint32_t type, uint32_t, uint32_t, uint32_t id, const qz_wchar *, uint32_t) {
  sent.push_back({"detail", type, static_cast<int32_t>(id), 0});
  return true;
}
bool controller_pbx_close_contact_list(uint32_t type, uint32_t) {
  sent.push_back({"close", type, 0, 0});
  return true;
}
// Messaging's contact cache, linked with the model, asks for these.
bool controller_pbx_fetch_detailed_contact_by_user_uid(uint32_t, uint32_t, uint32_t, const uint8_t *) { return false; }
bool controller_pbx_fetch_detailed_im_contact(uint32_t, uint64_t, uint32_t) { return false; }
// And its chat lists these.
bool controller_pbx_subscribe_contacts(uint32_t, uint32_t, uint32_t, int32_t, int32_t, uint32_t, uint32_t, uint32_t) {
  return false;
}
bool controller_pbx_clear_missed_call_count(uint32_t) { return false; }
bool controller_pbx_open_messages(uint32_t tunnel, uint32_t start, uint32_t count) {
  sent.push_back({"open_messages", tunnel, static_cast<int32_t>(start), static_cast<int32_t>(count)});
  return true;
}
bool controller_pbx_close_messages(uint32_t tunnel) {
  sent.push_back({"close_messages", tunnel, 0, 0});
  return true;
}

namespace {

// The position in the handler table is the list's identity here; HandlerTableNamesAndSlots pins
// that order for this reference and the ones further down.
const model_contact_list_handler &global = model_contact_list_handlers[0];

class ListsTest : public ::testing::Test {
 protected:
  // Initialises before clearing the record, so anything the initialisation might send is not
  // counted. The refusal flag needs resetting because OpenTwiceCloseTwice ends with it set.
  void SetUp() override {
    model_contacts_init();
    sent.clear();
    refuse_fetch = false;
  }
  // Opens the directory and reports its size.
  void open(uint32_t size) {
    ASSERT_TRUE(model_contacts_fetch_data(CONTACT_TYPE_GLOBAL, 1, nullptr, nullptr));
    model_contacts_global_set_size(size);
    // Drops the opening fetch, so that tests calling this count from zero afterwards.
    sent.clear();
  }
  model_contacts_window window() { return model_contacts_get_window(CONTACT_TYPE_GLOBAL); }
  // Plays the service delivering one entry: it asks for the slot, gives it the id 1000 + index and
  // completes it with update. Index 4 therefore gets id 1004. A failed assertion here leaves just
  // this helper, not the calling test. The index must lie inside the current window.
  void fill(uint32_t index) {
    void *e = global.find_by_index(index);
    ASSERT_NE(e, nullptr) << index;
    global.set_id(e, 1000 + index);
    global.update(e);
  }
};

// Compares the whole window: first and last bound the cached range, while low and high are the
// inner limits. For a full window the limits sit five entries inside, for example 85, 90, 109,
// 114.
void expect_window(model_contacts_window w, int32_t first, int32_t low, int32_t high, int32_t last) {
  EXPECT_EQ(w.first, first);
  EXPECT_EQ(w.low, low);
  EXPECT_EQ(w.high, high);
  EXPECT_EQ(w.last, last);
}

// Not every list fills every function pointer: favourites have no request id and history has no
// lookup by id, so code that goes through the table must know which list it holds.
TEST_F(ListsTest, HandlerTableNamesAndSlots) {
  const char *names[4] = {"GLOBAL", "PERSONAL", "FAVOURITE", "RECENT"};
  for (int i = 0; i < 4; i++) EXPECT_STREQ(model_contact_list_handlers[i].name, names[i]);
  EXPECT_NE(model_contact_list_handlers[2].set_presence, nullptr);
  EXPECT_EQ(model_contact_list_handlers[2].current_request_id, nullptr);
  EXPECT_NE(model_contact_list_handlers[3].set_duration, nullptr);
  EXPECT_EQ(model_contact_list_handlers[3].find_by_id, nullptr);
}

// Opening is counted. Two fetches send one request, the first release keeps the cache, and the
// second one closes the list, drops its entries and sends the close request.
TEST_F(ListsTest, OpenTwiceCloseTwice) {
  ASSERT_TRUE(model_contacts_fetch_data(CONTACT_TYPE_GLOBAL, 2, nullptr, nullptr));
  ASSERT_TRUE(model_contacts_fetch_data(CONTACT_TYPE_GLOBAL, 2, nullptr, nullptr));
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].start, 0);
  EXPECT_EQ(sent[0].count, 30);
  EXPECT_EQ(model_contacts_get_sort_order(CONTACT_TYPE_GLOBAL), 2u);
  EXPECT_NE(global.current_request_id(), 0u);
  model_contacts_global_set_size(100);
  fill(3);
  model_contacts_release_data(CONTACT_TYPE_GLOBAL);
  EXPECT_TRUE(model_contacts_index_is_valid(CONTACT_TYPE_GLOBAL, 3));  // still cached
  EXPECT_EQ(sent.size(), 1u);
  model_contacts_release_data(CONTACT_TYPE_GLOBAL);
  EXPECT_FALSE(model_contacts_index_is_valid(CONTACT_TYPE_GLOBAL, 3));
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].kind, "close");
  EXPECT_EQ(global.current_request_id(), 0u);
  // A closed list reports -1, which differs from an open list that is known to be empty.
  EXPECT_EQ(model_contacts_get_size(CONTACT_TYPE_GLOBAL), -1);
  // A refused fetch must not leave a request id behind, or the list would look open with no
  // request under way.
  refuse_fetch = true;
  EXPECT_FALSE(model_contacts_fetch_data(CONTACT_TYPE_GLOBAL, 2, nullptr, nullptr));
  EXPECT_EQ(global.current_request_id(), 0u);  // left closed
}

TEST_F(ListsTest, SmallListShrinksTheWindow) {
  open(12);
  // The opening window covers 30 entries; with a size of 12 it is cut to 0..11 and both inner
  // limits fall on 5. Shrinking needs no new request, because the first fetch already covered
  // these entries.
  expect_window(window(), 0, 5, 5, 11);
  EXPECT_TRUE(sent.empty());
  EXPECT_EQ(model_contacts_get_size(CONTACT_TYPE_GLOBAL), 12);
}

// The window holds 30 entries and moves in steps of five. A small move fetches just the entries
// that came into range, while a larger jump fetches the whole window again.
TEST_F(ListsTest, WindowSlides) {
  open(500);
  model_contacts_update_data(CONTACT_TYPE_GLOBAL, 100);  // a jump: everything again
  // The jump puts index 100 with 15 entries before it and 14 after: 100 - 15 = 85 and 85 + 29 =
  // 114.
  expect_window(window(), 85, 90, 109, 114);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].start, 85);
  EXPECT_EQ(sent[0].count, 30);

  model_contacts_reset_range(CONTACT_TYPE_GLOBAL);
  // Indexes 30, 35, 40 and 45 each push the window on by one step, so it goes from 0..29 through
  // 5..34, 10..39 and 15..44 to 20..49.
  for (int i = 0; i < 4; i++) model_contacts_update_data(CONTACT_TYPE_GLOBAL, 30 + 5 * i);
  expect_window(window(), 20, 25, 44, 49);
  for (int i = 20; i < 50; i++) fill(static_cast<uint32_t>(i));
  sent.clear();
  // Index 12 lies below the window at 20..49, yet the window moves back by one step only, to
  // 15..44. Entries 15 to 19 are requested, 45 to 49 are dropped, and 20 to 44 stay valid.
  model_contacts_update_data(CONTACT_TYPE_GLOBAL, 12);
  expect_window(window(), 15, 20, 39, 44);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].start, 15);
  EXPECT_EQ(sent[0].count, 5);
  for (int i = 45; i < 50; i++) EXPECT_FALSE(model_contacts_index_is_valid(CONTACT_TYPE_GLOBAL, i)) << i;
  EXPECT_TRUE(model_contacts_index_is_valid(CONTACT_TYPE_GLOBAL, 44));

  sent.clear();
  model_contacts_update_data(CONTACT_TYPE_GLOBAL, 3);  // more than one step away
  expect_window(window(), 0, 5, 24, 29);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].start, 0);
  EXPECT_EQ(sent[0].count, 30);
  // Index 20 is in the old and the new window, but a full refetch invalidates the overlap too.
  EXPECT_FALSE(model_contacts_index_is_valid(CONTACT_TYPE_GLOBAL, 20));

  // Near the end of the list the window stops at its last entry.
  sent.clear();
  model_contacts_update_data(CONTACT_TYPE_GLOBAL, 495);
  // Centring on 495 would give 480..509; the last entry is 499, so the window is moved back to
  // 470..499 and keeps its full length.
  expect_window(window(), 470, 475, 494, 499);
  EXPECT_EQ(sent[0].start, 470);
}

TEST_F(ListsTest, EntriesLiveInTheirSlot) {
  open(500);
  // Brings the window to 20..49, as in WindowSlides.
  for (int i = 0; i < 4; i++) model_contacts_update_data(CONTACT_TYPE_GLOBAL, 30 + 5 * i);
  void *e = global.find_by_index(37);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(model_contacts_find_by_index(CONTACT_TYPE_GLOBAL, 37), e);
  // Index 7 is exactly one window length below 37, so this would catch a lookup that answered with
  // the entry of 37 without checking the range.
  EXPECT_EQ(model_contacts_find_by_index(CONTACT_TYPE_GLOBAL, 7), nullptr);
  EXPECT_EQ(global.find_by_index(1000), nullptr);  // outside the window
}

TEST_F(ListsTest, UpdateCallbackOnceAndDetails) {
  // The callback is a lambda without captures, as a plain function pointer requires, so its
  // counter has to be static. It is set to zero on entry because a static keeps its value if the
  // test is repeated in one process.
  static int calls;
  calls = 0;
  ASSERT_TRUE(model_contacts_fetch_data(CONTACT_TYPE_GLOBAL, 1, nullptr,
                                        [](uint32_t type, model_contact_t *) { calls += type == 1; }));
  model_contacts_global_set_size(50);
  fill(4);
  // A second update of an entry that is already complete must not call back again.
  global.update(global.find_by_index(4));
  EXPECT_EQ(calls, 1);
  sent.clear();
  EXPECT_TRUE(model_contacts_fetch_detail(CONTACT_TYPE_GLOBAL, 1004));
  // Asking again for the detail already requested succeeds without a second message.
  EXPECT_TRUE(model_contacts_fetch_detail(CONTACT_TYPE_GLOBAL, 1004));
  EXPECT_EQ(sent.size(), 1u);
  EXPECT_TRUE(model_contacts_detail_is_valid(CONTACT_TYPE_GLOBAL, 4));
  model_contacts_release_detail(CONTACT_TYPE_GLOBAL);
  EXPECT_FALSE(model_contacts_detail_is_valid(CONTACT_TYPE_GLOBAL, 4));
  // No entry has the id 77, so there is nothing to fetch and the call fails.
  EXPECT_FALSE(model_contacts_fetch_detail(CONTACT_TYPE_GLOBAL, 77));
}

TEST_F(ListsTest, NumbersFillFiveSlots) {
  open(50);
  auto *e = static_cast<model_contact_t *>(global.find_by_index(1));
  log_capture log(DEBUG_LEVEL_WARNING);
  model_phone_number_t n = {};
  n.valid = 1;
  // Types 10 to 14 with the texts "0" to "4" take the five places; the sixth number, type 15,
  // finds none and is dropped with a warning.
  for (int i = 0; i < 6; i++) {
    n.type = static_cast<uint32_t>(10 + i);
    qz_mbstowcs(n.number, std::to_string(i).c_str(), MODEL_NUMBER_TEXT_LEN);
    global.set_number(e, &n);
  }
  EXPECT_TRUE(log.has("Contact has no free phone number"));
  EXPECT_EQ(e->numbers[4].type, 14u);
  // Type 12 with the text "2" equals the third number stored above except for its label, so the
  // label takes no part in the match.
  n.type = 12;
  qz_mbstowcs(n.number, "2", MODEL_NUMBER_TEXT_LEN);
  qz_mbstowcs(n.label, "home", MODEL_NUMBER_LABEL_LEN);
  global.set_number(e, &n);  // the same number again: replaced in place
  EXPECT_EQ(e->numbers[2].label[0], static_cast<qz_wchar>('h'));
}

TEST_F(ListsTest, PhotosAreBoundedAndReused) {
  open(50);
  // The source is 100 bytes longer than a photo buffer, so the returned totals show where the copy
  // stops.
  std::vector<uint8_t> bytes(MODEL_PHOTO_SIZE + 100, 7);
  void *first = global.find_by_index(0);
  global.set_photo_size(first, 10);
  EXPECT_EQ(global.add_photo_bytes(first, bytes.data(), 4), 4);
  // The return value is the total stored so far: 4 bytes are there, 6 more fit the announced 10,
  // and the rest of the 100 is ignored.
  EXPECT_EQ(global.add_photo_bytes(first, bytes.data(), 100), 10);  // never past the announced size
  // An announced size above the buffer: the photo is treated as absent.
  void *big = global.find_by_index(1);
  global.set_photo_size(big, MODEL_PHOTO_SIZE + 1);
  EXPECT_EQ(global.add_photo_bytes(big, bytes.data(), static_cast<uint32_t>(bytes.size())), -1);
  global.set_photo_size(big, MODEL_PHOTO_SIZE);
  EXPECT_EQ(global.add_photo_bytes(big, bytes.data(), static_cast<uint32_t>(bytes.size())),
            static_cast<int32_t>(MODEL_PHOTO_SIZE));
  // Ten buffers: the eleventh photo takes the oldest one from its entry.
  for (uint32_t i = 2; i < 11; i++) global.set_photo_size(global.find_by_index(i), 5);
  EXPECT_EQ(static_cast<model_contact_t *>(first)->photo, nullptr);
  EXPECT_NE(static_cast<model_contact_t *>(global.find_by_index(10))->photo, nullptr);
}

TEST_F(ListsTest, RibbonNeedsExactly108Bytes) {
  uint8_t data[112] = {};
  // Writes 27 four-byte entries, most significant byte first, where entry i is 256 + 2 * i. Entry
  // 5 therefore reads back as 266. The 28th entry stays zero and is sent just in the oversized
  // case.
  for (int i = 0; i < 27; i++) data[4 * i + 3] = static_cast<uint8_t>(i * 2), data[4 * i + 2] = 1;
  log_capture log(DEBUG_LEVEL_WARNING);
  model_contacts_global_set_ribbon_index(data, 108);
  EXPECT_TRUE(model_contacts_have_ribbon_index(CONTACT_TYPE_GLOBAL));
  EXPECT_EQ(model_contacts_ribbon_index_to_index(CONTACT_TYPE_GLOBAL, 5), 256 + 10);
  EXPECT_EQ(model_contacts_ribbon_index_to_index(CONTACT_TYPE_GLOBAL, 27), -1);
  // 104 bytes hold 26 entries, one too few, and the whole index is rejected instead of being kept
  // in part.
  model_contacts_personal_set_ribbon_index(data, 104);
  EXPECT_TRUE(log.has("Ribbon index shorter than expected (wanted an extra 1 entries)"));
  EXPECT_FALSE(model_contacts_have_ribbon_index(CONTACT_TYPE_PERSONAL));
  EXPECT_EQ(model_contacts_ribbon_index_to_index(CONTACT_TYPE_PERSONAL, 0), -1);
  model_contacts_personal_set_ribbon_index(data, 112);
  EXPECT_TRUE(log.has("Contact ribbon index larger than expected (extra 4 bytes)"));
}

TEST_F(ListsTest, PersonalResult) {
  model_phone_t *phone = model_get_phone();
  phone->personal_contacts_type = 2;
  phone->pushed.contacts_user_name[0] = 0;
  // With personal contacts of type 2, an empty user name gives 512 whatever the service has
  // reported.
  EXPECT_EQ(model_contacts_get_result(CONTACT_TYPE_PERSONAL), 512u);
  phone->pushed.contacts_user_name[0] = 'u';
  model_contact_list_handlers[1].update_result(7);
  EXPECT_EQ(model_contacts_get_result(CONTACT_TYPE_PERSONAL), 7u);
  EXPECT_EQ(model_contacts_get_result(CONTACT_TYPE_GLOBAL), 0u);
  // The stored 7 is still there, but another contacts type hides it and the result reads 0.
  phone->personal_contacts_type = 1;
  EXPECT_EQ(model_contacts_get_result(CONTACT_TYPE_PERSONAL), 0u);
  model_clear_contacts_password();
}

// ---- favourites, history, voicemail

const model_contact_list_handler &favourite = model_contact_list_handlers[2];
const model_contact_list_handler &recent = model_contact_list_handlers[3];

// Favourites are created by looking up an unknown id and join the list on their first update. The
// list is walked by index, and two favourites with the same index keep the order in which they
// were added here.
TEST_F(ListsTest, FavouritesInIndexOrder) {
  // The counts below are absolute, so favourites left from before would spoil them.
  model_favourites_delete_all();
  uint32_t indexes[3] = {3, 1, 1};
  void *slot[3];
  for (uint32_t i = 0; i < 3; i++) {
    slot[i] = favourite.find_by_id(50 + i);
    favourite.set_index(slot[i], indexes[i]);
    favourite.update(slot[i]);
  }
  // Updating a listed favourite again must not link or count it twice.
  favourite.update(slot[0]);
  EXPECT_EQ(model_favourites_get_size(), 3u);
  std::vector<void *> order;
  for (auto *f = model_favourites_get_first(); f; f = model_favourites_get_next(f)) order.push_back(f);
  EXPECT_EQ(order, (std::vector<void *>{slot[1], slot[2], slot[0]}));
  // One the service never completed is not counted, and deleting it keeps the count.
  void *partial = favourite.find_by_id(99);
  ASSERT_NE(partial, nullptr);
  model_favourites_delete_favourite(99);
  EXPECT_EQ(model_favourites_get_size(), 3u);
  model_favourites_delete_favourite(51);
  EXPECT_EQ(model_favourites_get_size(), 2u);
  log_capture log(DEBUG_LEVEL_WARNING);
  model_favourites_delete_favourite(51);
  EXPECT_TRUE(log.has("Failed to delete favourite (could find favourite with id 51)"));
  // Looking up an unknown id takes a slot, so these fourteen lookups on top of the two remaining
  // favourites use up the pool.
  for (uint32_t id = 100; id < 114; id++) favourite.find_by_id(id);
  EXPECT_TRUE(log.has("No free favourite slots"));
  model_reset_pbx_state();
  EXPECT_EQ(model_favourites_get_size(), 0u);
  EXPECT_EQ(model_favourites_get_first(), nullptr);
}

// The limit of 40 applies to the request, to the indexes that can be looked up (39 is the last)
// and to the reported size, even if the service announces 100.
TEST_F(ListsTest, HistoryFetchesAtMostForty) {
  ASSERT_TRUE(model_history_fetch_data(100));
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].type, CONTACT_TYPE_RECENT);
  EXPECT_EQ(sent[0].count, 40);
  EXPECT_NE(recent.current_request_id(), 0u);
  void *e = recent.find_by_index(39);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(recent.find_by_index(40), nullptr);
  recent.set_duration(e, 61);
  recent.update(e);
  EXPECT_TRUE(model_history_index_is_valid(39));
  EXPECT_EQ(model_history_find_by_index(39)->duration, 61u);
  model_history_set_size(100);
  EXPECT_EQ(model_history_get_size(), 40u);
  model_history_release_data();
  EXPECT_FALSE(model_history_index_is_valid(39));
  EXPECT_EQ(model_history_get_size(), 0u);
  EXPECT_EQ(sent.back().kind, "close");
  EXPECT_EQ(sent.back().type, CONTACT_TYPE_RECENT);
}

// The two opens and two closes send one request of each kind between them. A message is stored by
// its id, and its index is needed the first time it is seen.
TEST_F(ListsTest, VoicemailOpenCloseAndMessages) {
  EXPECT_EQ(model_messages_get_tunnel_id(), -1);
  ASSERT_TRUE(model_messages_open());
  ASSERT_TRUE(model_messages_open());
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].kind, "open_messages");
  EXPECT_EQ(sent[0].count, 30);
  int64_t tunnel = model_messages_get_tunnel_id();
  EXPECT_EQ(tunnel, static_cast<int64_t>(sent[0].type));

  model_message_t m = {};
  m.duration = 5;
  std::snprintf(m.uri, sizeof m.uri, "first");
  EXPECT_TRUE(model_messages_update_message(9, &m, 4));
  m.duration = 6;
  std::snprintf(m.uri, sizeof m.uri, "second");
  // An index of -1 means the update carries none: a known message keeps its place, while for the
  // unknown id 10 below there is no place to keep and the update fails.
  EXPECT_TRUE(model_messages_update_message(9, &m, -1));  // keeps index 4, takes the new values
  // Starts at 99 so that reading 0 afterwards proves the call wrote the slot number.
  uint32_t slot = 99;
  model_message_t *got = model_messages_get_by_index_ext(4, &slot);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(slot, 0u);
  EXPECT_EQ(got->duration, 6u);
  EXPECT_STREQ(got->uri, "second");
  log_capture log(DEBUG_LEVEL_WARNING);
  EXPECT_FALSE(model_messages_update_message(10, &m, -1));
  EXPECT_TRUE(log.has("Message has no index"));
  model_message_t out;
  model_messages_get_by_id(12345, &out);
  // An unknown id is reported through the record itself, so callers have to compare the id with
  // UINT32_MAX.
  EXPECT_EQ(out.id, UINT32_MAX);
  model_messages_delete_message(9);
  EXPECT_EQ(model_messages_get_by_index(4), nullptr);
  model_messages_delete_message(9);
  EXPECT_TRUE(log.has("Failed to delete message (could find message with id 9)"));

  model_messages_close();
  model_messages_close();
  EXPECT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].kind, "close_messages");
  EXPECT_EQ(model_messages_get_tunnel_id(), -1);
  ASSERT_TRUE(model_messages_open());
  // A new opening gets the next tunnel id, which tells its messages from those of the tunnel
  // closed before.
  EXPECT_EQ(model_messages_get_tunnel_id(), tunnel + 1);
  model_messages_close();
}

}  // namespace
