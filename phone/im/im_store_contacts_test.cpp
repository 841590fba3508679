#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "phone/im/im_store.h"
#include "tests/support/ack_child.h"
#include "tests/support/im_store_test_support.h"
#include "tests/support/small_tmpfs.h"
#include "tests/support/sqlite_cli.h"
#include "tests/support/sqlite_fault_vfs.h"

namespace qz::phone::datastore::testing {
namespace {

void add_number(action_contact *c, size_t slot, uint32_t type, const char *number) {
  action_contact_number &n = c->numbers[slot];
  n.used = true;
  n.key = type;
  set_wide(n.number, CONTACT_NAME_LEN, number);
  set_wide(n.display_number, CONTACT_NAME_LEN, (std::string("+") + number).c_str());
  set_wide(n.label, CONTACT_LABEL_LEN, "work");
}

im_message_preview *preview_of(uint32_t message_index, const char *payload, std::vector<im_member *> members) {
  auto *p = zeroed_record<im_message_preview>();
  p->message = new_message(IM_MESSAGE_STRING, message_index);
  p->message->payload_string = text(payload);
  p->message->cloud_index = 0;  // a preview row keeps even a 0 cloud index
  p->member_count = (uint32_t)members.size();
  p->members = static_cast<im_member **>(small_alloc(members.size() * sizeof(im_member *) + 1));
  for (size_t i = 0; i < members.size(); i++) p->members[i] = members[i];
  return p;
}

action_contact *conversation_entry(uint32_t index, uint64_t conversation, const char *title,
                                   im_message_preview *preview = nullptr) {
  action_contact *c = new_contact();
  c->type = CONTACT_IM_CONVERSATION;
  c->index = index;
  c->conversation_id = conversation;
  c->conversation_type = IM_CONVERSATION_TYPE_GROUP;
  set_wide(c->name, CONTACT_NAME_LEN, title);
  c->unread = index + 1;
  c->conversation_flags = 0x10;
  c->member_flags = 0x20;
  c->last_activity = 1700000000 + index;
  c->preview = preview;
  return c;
}

action_contact *recent_entry(uint32_t index, uint32_t id, const char *name) {
  action_contact *c = new_contact();
  c->type = CONTACT_RECENT;
  c->index = index;
  c->id = c->type_id = id;
  set_wide(c->name, CONTACT_NAME_LEN, name);
  add_number(c, 0, 2, "5550100");
  c->call_time = 1700000000 + index;
  c->call_duration = 61;
  c->call_outcome = 2;
  c->call_count = 3;
  c->media_status = 1;
  return c;
}

// The stored content of a view as the core reads it back.
std::string view_text(const im_search_view *v) {
  if (!v) return "none";
  std::string out = std::to_string(v->total_entries) + "/" + std::to_string(v->badge_count) + "/" +
                    std::to_string(v->clear_timestamp) + ":";
  for (auto *c = static_cast<const action_contact *>(dlist_head(&v->entries)); c;
       c = static_cast<const action_contact *>(dlist_next_i(c))) {
    out += " " + std::to_string(c->type) + "#" + std::to_string(c->index) + "=" + narrow(c->name);
    if (c->type == CONTACT_RECENT) {
      out += "(" + std::to_string(c->id) + "," + narrow(c->numbers[0].number) + ")";
      continue;
    }
    out += "(" + std::to_string(c->conversation_id) + "," + std::to_string(c->last_activity) + "," +
           std::to_string(c->unread) + ")";
    if (const im_message_preview *p = c->preview) {
      out += "[" + opt(p->message->payload_string);
      for (uint32_t i = 0; i < p->member_count; i++) out += "," + opt(p->members[i]->name);
      out += "]";
    }
  }
  return out;
}

void free_view(im_search_view *view) { datastore_im_free_search_view(view); }

struct ImStoreContacts : ImStoreTest {
  error_code store_view(im_search_view *view) {
    im_outcome o;
    EXPECT_TRUE(run(datastore_im_store_search_view(view, &o, on_stored_view), o));
    free_view(view);
    return o.code;
  }
  std::string load_view(uint32_t type, error_code *code = nullptr) {
    im_outcome o;
    EXPECT_TRUE(run(datastore_im_load_search_view(type, &o, on_view), o));
    if (code) *code = o.code;
    return o.code == ERROR_SUCCESS ? view_text(o.view) : "code " + std::to_string(o.code);
  }
  error_code store_contact(uint64_t conversation, uint32_t member, action_contact *contact) {
    im_outcome o;
    EXPECT_TRUE(run(datastore_im_store_contact(conversation, member, contact, &o, on_contact), o));
    datastore_im_free_contact(contact);
    return o.code;
  }
  im_search_view *two_conversations() {
    im_search_view *v = new_view(0);
    v->total_entries = 40;
    v->badge_count = 3;
    v->clear_timestamp = 17;
    im_member *stored = new_member(0, "Ada");
    stored->stored = 1;  // unchanged in the model: a preview row all the same
    dlist_push_back_i(&v->entries, conversation_entry(0, 100, "First", preview_of(9, "hello", {stored})));
    dlist_push_back_i(&v->entries, conversation_entry(1, 101, "Second", preview_of(4, "bye", {new_member(1, "Bob")})));
    return v;
  }
};

TEST_F(ImStoreContacts, ContactNumbersFollowTheContact) {
  action_contact *c = new_contact();
  c->email = text("ada@example.test");
  c->avatar.type = 1;
  c->avatar.colour = 0x123456;
  c->avatar.initials = text("AL");
  c->has_avatar = true;
  c->has_user_uid = true;
  memset(c->user_uid, 0x11, sizeof c->user_uid);
  set_wide(c->name, CONTACT_NAME_LEN, "Ada Lovelace");
  add_number(c, 0, 1, "1001");
  add_number(c, 2, 3, "1003");
  ASSERT_EQ(store_contact(55, 2, c), ERROR_SUCCESS);
  EXPECT_EQ(sqlite_cli(file, "select type, number from contact_numbers order by rowid;"), "1|1001\n3|1003\n");

  dlist list;
  dlist_init(&list);
  dlist_push_back_i(&list, new_conversation(55, "duo"));
  im_outcome stored;
  stored.free_item = free_conversation;
  ASSERT_TRUE(run(datastore_im_store_conversations(&list, &stored, on_list), stored));
  im_outcome o;
  ASSERT_TRUE(run(datastore_im_load_conversation(55, &o, on_conversation), o));
  ASSERT_EQ(o.code, ERROR_SUCCESS);
  ASSERT_EQ(dlist_size(&o.conversation.contacts), 1u);
  auto *read = static_cast<action_contact *>(dlist_head(&o.conversation.contacts));
  EXPECT_EQ(read->type, (uint32_t)CONTACT_GLOBAL);
  EXPECT_EQ(read->index, 2u);
  EXPECT_TRUE(read->detailed);
  EXPECT_TRUE(read->has_duologue);
  EXPECT_EQ(read->duologue_id, 55u);
  EXPECT_FALSE(read->has_avatar) << "the avatar fields are filled, the flag is not";
  EXPECT_EQ(read->avatar.colour, 0x123456u);
  EXPECT_STREQ(read->avatar.initials, "AL");
  EXPECT_STREQ(read->email, "ada@example.test");
  EXPECT_EQ(narrow(read->name), "Ada Lovelace");
  EXPECT_TRUE(read->has_user_uid);
  // Slots 1 and 3 read back in slots 1 and 2, in row order.
  EXPECT_TRUE(read->numbers[0].used && read->numbers[1].used);
  EXPECT_FALSE(read->numbers[2].used);
  EXPECT_EQ(narrow(read->numbers[1].number), "1003");
  EXPECT_EQ(narrow(read->numbers[1].display_number), "+1003");
  EXPECT_EQ(narrow(read->numbers[1].label), "work");
  EXPECT_EQ(read->numbers[1].key, 3u);

  // Stored again with one number: the cascade leaves exactly that one.
  action_contact *again = new_contact();
  add_number(again, 4, 7, "2002");
  ASSERT_EQ(store_contact(55, 2, again), ERROR_SUCCESS);
  EXPECT_EQ(sqlite_cli(file, "select type, number from contact_numbers;"), "7|2002\n");
}

TEST_F(ImStoreContacts, RecentCallsViewReplacesItsEntries) {
  ASSERT_EQ(store_view(two_conversations()), ERROR_SUCCESS);
  im_search_view *three = new_view(CONTACT_RECENT);
  three->badge_count = 2;
  three->clear_timestamp = 1700000001;
  for (uint32_t i = 0; i < 3; i++) dlist_push_back_i(&three->entries, recent_entry(i, 900 + i, "Caller"));
  ASSERT_EQ(store_view(three), ERROR_SUCCESS);
  im_search_view *two = new_view(CONTACT_RECENT);
  two->total_entries = 2;
  action_contact *with_avatar = recent_entry(0, 800, "Zoe");
  with_avatar->has_avatar = true;
  with_avatar->avatar.colour = 0xABCDEF;
  with_avatar->avatar.initials = text("ZO");
  dlist_push_back_i(&two->entries, with_avatar);
  dlist_push_back_i(&two->entries, recent_entry(1, 801, "Yan"));
  ASSERT_EQ(store_view(two), ERROR_SUCCESS);
  // The entry after one with an avatar has none of its own.
  EXPECT_EQ(sqlite_cli(file, "select contact_index, ifnull(avatar_colour, 'null'), ifnull(avatar_initials, 'null') "
                             "from recent_contacts order by 1;"),
            "0|11259375|ZO\n1|null|null\n");
  EXPECT_EQ(sqlite_cli(file, "select count(*) from recent_contacts;"), "2\n");
  EXPECT_EQ(sqlite_cli(file, "select count(*) from conversation_contacts;"), "2\n") << "other views untouched";
  EXPECT_EQ(load_view(CONTACT_RECENT), "2/0/0: 3#0=Zoe(800,5550100) 3#1=Yan(801,5550100)");
}

TEST_F(ImStoreContacts, ConversationViewsAndTheirPreviews) {
  ASSERT_EQ(store_view(two_conversations()), ERROR_SUCCESS);
  EXPECT_EQ(load_view(0), "40/3/17: 7#0=First(100,1700000000,1)[hello,Ada] 7#1=Second(101,1700000001,2)[bye,Bob]");
  EXPECT_EQ(sqlite_cli(file, "select conversation_id, cloud_index from messages where for_preview = 1 order by 1;"),
            "100|0\n101|0\n");
  // Another list type names conversation 101 only, without a preview, and
  // a last activity above 32 bits: 101's preview goes, 100's stays.
  im_search_view *favourites = new_view(1);
  action_contact *entry = conversation_entry(0, 101, "Second");
  entry->last_activity = (1ull << 32) + 7;
  dlist_push_back_i(&favourites->entries, entry);
  ASSERT_EQ(store_view(favourites), ERROR_SUCCESS);
  EXPECT_EQ(load_view(1), "0/0/0: 7#0=Second(101,7,1)");
  EXPECT_EQ(sqlite_cli(file, "select conversation_id from messages where for_preview = 1;"), "100\n");
  EXPECT_EQ(sqlite_cli(file, "select conversation_id from members where for_preview = 1;"), "100\n");

  ASSERT_EQ(store_view(new_view(2)), ERROR_SUCCESS);
  EXPECT_EQ(load_view(2), "0/0/0:");
  error_code code = ERROR_SUCCESS;
  EXPECT_EQ(load_view(5, &code), "code 7");
}

// A title, display name or number with a character UTF-8 cannot carry goes
// in with U+FFFD in its place, so the view is still saved.
TEST_F(ImStoreContacts, UnconvertibleCharactersAreReplaced) {
  struct bad_case {
    const char *name;
    qz_wchar bad;
  };
  for (const bad_case &b : std::vector<bad_case>{{"lone surrogate", 0xD800}, {"beyond Unicode", 0x110000}}) {
    SCOPED_TRACE(b.name);
    im_search_view *chats = new_view(0);
    action_contact *entry = conversation_entry(0, 300, "ab");
    entry->name[1] = b.bad;
    dlist_push_back_i(&chats->entries, entry);
    ASSERT_EQ(store_view(chats), ERROR_SUCCESS);
    EXPECT_EQ(load_view(0), "0/0/0: 7#0=a\xEF\xBF\xBD(300,1700000000,1)");
    im_search_view *calls = new_view(CONTACT_RECENT);
    action_contact *call = recent_entry(0, 1, "xy");
    call->name[0] = b.bad;
    call->numbers[0].number[2] = b.bad;
    dlist_push_back_i(&calls->entries, call);
    ASSERT_EQ(store_view(calls), ERROR_SUCCESS);
    EXPECT_EQ(load_view(CONTACT_RECENT), "0/0/0: 3#0=\xEF\xBF\xBDy(1,55\xEF\xBF\xBD" "0100)");
  }
  // Bold marks of names (bit 31) leave the character itself.
  im_search_view *bold = new_view(0);
  action_contact *entry = conversation_entry(0, 301, "Bo");
  entry->name[0] |= 0x80000000u;
  dlist_push_back_i(&bold->entries, entry);
  ASSERT_EQ(store_view(bold), ERROR_SUCCESS);
  EXPECT_EQ(sqlite_cli(file, "select title from conversation_contacts where type = 0;"), "Bo\n");
}

// A write that fails half way (the Nth write of the file, for every N until
// one succeeds) leaves the view, its counts and previews as they were, and
// no part of a batch of messages.
struct ImStoreFaults : ImStoreContacts {
  sqlite_fault_vfs vfs;  // made before the worker opens im.db
  void TearDown() override {
    sqlite_fault_vfs::reset();
    ImStoreContacts::TearDown();
  }
};

TEST_F(ImStoreFaults, AFailedWriteKeepsWhatWasThere) {
  ASSERT_EQ(store_view(two_conversations()), ERROR_SUCCESS);
  const std::string before = load_view(0);
  int failures = 0;
  for (int n = 0; n < 60; n++) {
    im_search_view *changed = new_view(0);
    changed->total_entries = 99;
    dlist_push_back_i(&changed->entries, conversation_entry(0, 100, "Renamed", preview_of(10, "new", {})));
    sqlite_fault_vfs::writes_left = n;
    error_code code = store_view(changed);
    sqlite_fault_vfs::reset();
    if (code == ERROR_SUCCESS) break;
    failures++;
    ASSERT_EQ(load_view(0), before) << "after failing write " << n;
  }
  EXPECT_GT(failures, 0);
  EXPECT_EQ(load_view(0), "99/0/0: 7#0=Renamed(100,1700000000,1)[new]");

  failures = 0;
  for (int n = 0; n < 60; n++) {
    dlist list;
    dlist_init(&list);
    for (uint32_t i = 1; i <= 50; i++) {
      im_message *m = new_message(IM_MESSAGE_STRING, i);
      m->payload_string = text(std::string(300, 'a' + (char)(i % 26)).c_str());
      dlist_push_back_i(&list, m);
    }
    im_outcome o;
    o.free_item = free_message;
    sqlite_fault_vfs::writes_left = n;
    ASSERT_TRUE(run(datastore_im_store_messages(200 + n, &list, &o, on_list), o));
    sqlite_fault_vfs::reset();
    std::string rows = sqlite_cli(file, "select count(*) from messages where conversation_id = " +
                                            std::to_string(200 + n) + ";");
    if (o.code == ERROR_SUCCESS) {
      EXPECT_EQ(rows, "50\n");
      break;
    }
    failures++;
    ASSERT_EQ(rows, "0\n") << "after failing write " << n;
  }
  EXPECT_GT(failures, 0);
}

// The same on a file system that is full. The worker lives in the child:
// a worker thread of the parent would not follow it through fork.
struct ImStoreFullDisk : ImStoreContacts {
  void SetUp() override { ASSERT_TRUE(prepare()); }
};

TEST_F(ImStoreFullDisk, AFullDiskKeepsTheView) {
  int code = run_forked([&] {
    if (!mount_small_tmpfs(dir.path, "320k")) _exit(SMALL_TMPFS_SKIP);
    if (qzloop_create(&loop) != ERROR_SUCCESS || datastore_worker_create(loop, &folder, &worker) != ERROR_SUCCESS ||
        worker->connection().in_memory())
      _exit(2);
    if (store_view(two_conversations()) != ERROR_SUCCESS) _exit(3);
    const std::string before = load_view(0);
    // Fill the rest of the file system.
    FILE *filler = fopen((dir.path + "/filler").c_str(), "w");
    std::string block(4096, 'f');
    while (filler && fwrite(block.data(), 1, block.size(), filler) == block.size() && fflush(filler) == 0) {
    }
    if (filler) fclose(filler);
    bool failed = false;
    for (int round = 0; round < 20 && !failed; round++) {
      im_search_view *big = new_view(0);
      for (uint32_t i = 0; i < 200; i++)
        dlist_push_back_i(&big->entries, conversation_entry(i, 1000 + i, "A long enough title for the full disk",
                                                            preview_of(i, std::string(200, 'p').c_str(), {})));
      failed = store_view(big) != ERROR_SUCCESS;
    }
    if (!failed) _exit(4);
    if (load_view(0) != before) _exit(5);
    _exit(0);
  });
  if (code == SMALL_TMPFS_SKIP) GTEST_SKIP() << "no mount namespace here";
  EXPECT_EQ(code, 0);
}

}  // namespace
}  // namespace qz::phone::datastore::testing
