#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "phone/im/im_store.h"
#include "tests/support/im_store_test_support.h"
#include "tests/support/log_capture.h"
#include "tests/support/sqlite_cli.h"

namespace qz::phone::datastore::testing {
namespace {

constexpr uint32_t MEMBER_TYPING = 1u << 7;

struct ImStoreConversations : ImStoreTest {
  error_code store(std::vector<im_conversation *> conversations) {
    dlist list;
    dlist_init(&list);
    for (im_conversation *c : conversations) dlist_push_back_i(&list, c);
    im_outcome o;
    o.free_item = free_conversation;
    EXPECT_TRUE(run(datastore_im_store_conversations(&list, &o, on_list), o));
    EXPECT_EQ(o.list.count, conversations.size());
    return o.code;
  }
  void store_messages(uint64_t id, uint32_t first, uint32_t count) {
    dlist list;
    dlist_init(&list);
    for (uint32_t i = first; i < first + count; i++) dlist_push_back_i(&list, new_message(IM_MESSAGE_STRING, i));
    im_outcome o;
    o.free_item = free_message;
    ASSERT_TRUE(run(datastore_im_store_messages(id, &list, &o, on_list), o));
    ASSERT_EQ(o.code, ERROR_SUCCESS);
  }
  static std::vector<im_member *> members(const im_conversation *c) {
    std::vector<im_member *> out;
    for (auto *m = static_cast<im_member *>(dlist_head(&c->members)); m; m = static_cast<im_member *>(dlist_next_i(m)))
      out.push_back(m);
    return out;
  }
};

TEST_F(ImStoreConversations, RowsAndMembersReadBackAsStored) {
  im_conversation *c = new_conversation(42, "Team");
  c->description = text("about things");
  c->avatar.type = 1;
  c->avatar.colour = 0x336699;
  c->avatar.initials = text("TM");
  c->cloud_message_count = 10;
  c->unread_messages = 2;
  c->aggregate_delivered_index = 8;
  c->aggregate_read_index = 7;
  c->last_activity = (1LL << 40) + 3;
  c->flags = 0x80000002u;
  c->permitted_actions = 0xFFFFFFFFu;
  c->change_sequence = 1ull << 50;
  c->ecapi_change_sequence = 77;
  c->dirty = 1;
  im_member *ada = new_member(0, "Ada");
  ada->has_user_uid = 1;
  memset(ada->user_uid, 0x5A, sizeof ada->user_uid);
  ada->flags = MEMBER_TYPING | 3;
  ada->has_presence = 1;
  ada->cloud_read_index = 4;
  ada->cloud_delivered_index = 5;
  ada->read_index = 6;
  ada->avatar.initials = text("AD");
  im_member *kept = new_member(1, "Kept");
  kept->stored = 1;  // stored and unchanged: not written again
  dlist_push_back_i(&c->members, ada);
  dlist_push_back_i(&c->members, kept);
  ASSERT_EQ(store({c}), ERROR_SUCCESS);
  EXPECT_EQ(sqlite_cli(file, "select member_index, flags, has_presence, for_preview from members;"), "0|3|0|0\n");
  EXPECT_EQ(sqlite_cli(file, "select flags, permitted_actions, hex(encryption_key) from conversations;"),
            "2147483650|4294967295|A0A1A2A3A4A5A6A7A8A9AAABACADAEAF\n");

  // A second store replaces the row; a member gone from memory keeps its
  // row, with the flags it was last stored with.
  im_conversation *again = new_conversation(42, "Team renamed");
  im_member *bob = new_member(2, "Bob");
  dlist_push_back_i(&again->members, bob);
  ASSERT_EQ(store({again}), ERROR_SUCCESS);
  EXPECT_EQ(sqlite_cli(file, "select count(*), title from conversations;"), "1|Team renamed\n");
  EXPECT_EQ(sqlite_cli(file, "select member_index, name from members order by 1;"), "0|Ada\n2|Bob\n");

  im_outcome o;
  ASSERT_TRUE(run(datastore_im_load_conversation(42, &o, on_conversation), o));
  ASSERT_EQ(o.code, ERROR_SUCCESS);
  ASSERT_NE(o.conversation.conversation, nullptr);
  const im_conversation *read = o.conversation.conversation;
  EXPECT_STREQ(read->title, "Team renamed");
  EXPECT_EQ(read->description, nullptr);
  EXPECT_FALSE(read->dirty);
  EXPECT_EQ(read->encryption_key[15], 0xAF);
  std::vector<im_member *> m = members(read);
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[0]->member_index, 0u);
  EXPECT_TRUE(m[0]->has_user_uid);
  EXPECT_EQ(m[0]->user_uid[14], 0x5A);
  EXPECT_EQ(m[0]->flags, 3u) << "typing is never stored";
  EXPECT_FALSE(m[0]->has_presence);
  EXPECT_EQ(m[0]->cloud_read_index, 4u);
  EXPECT_EQ(m[0]->cloud_delivered_index, 5u);
  EXPECT_EQ(m[0]->read_index, 6u);
  EXPECT_STREQ(m[0]->avatar.initials, "AD");
  EXPECT_STREQ(m[0]->address, "Ada@example.test");
  for (im_member *member : m) {
    EXPECT_TRUE(member->stored);
    EXPECT_FALSE(member->dirty);
  }
  EXPECT_FALSE(m[1]->has_user_uid);
}

TEST_F(ImStoreConversations, AllConversationFieldsRoundTrip) {
  im_conversation *c = new_conversation(43, "t");
  c->avatar.colour = 9;
  c->last_activity = -(1LL << 40);
  c->flags = 0x80000002u;
  c->change_sequence = ~0ull;
  c->ecapi_change_sequence = 1ull << 63;
  ASSERT_EQ(store({c}), ERROR_SUCCESS);
  im_outcome o;
  ASSERT_TRUE(run(datastore_im_load_conversation(43, &o, on_conversation), o));
  ASSERT_EQ(o.code, ERROR_SUCCESS);
  const im_conversation *r = o.conversation.conversation;
  EXPECT_EQ(r->avatar.colour, 9u);
  EXPECT_EQ(r->last_activity, -(1LL << 40));
  EXPECT_EQ(r->flags, 0x80000002u);
  EXPECT_EQ(r->change_sequence, ~0ull);
  EXPECT_EQ(r->ecapi_change_sequence, 1ull << 63);
  EXPECT_EQ(r->type, (uint32_t)IM_CONVERSATION_TYPE_GROUP);
}

TEST_F(ImStoreConversations, LoadsTheNewest250AscendingAndUnknownIsNotFound) {
  ASSERT_EQ(store({new_conversation(7, "big")}), ERROR_SUCCESS);
  store_messages(7, 1, 150);
  store_messages(7, 151, 150);
  im_outcome o;
  ASSERT_TRUE(run(datastore_im_load_conversation(7, &o, on_conversation), o));
  ASSERT_EQ(o.code, ERROR_SUCCESS);
  std::vector<im_message *> read = o.messages();
  ASSERT_EQ(read.size(), 250u);
  for (size_t i = 0; i < read.size(); i++) ASSERT_EQ(read[i]->message_index, 51 + i);

  im_outcome unknown;
  ASSERT_TRUE(run(datastore_im_load_conversation(8, &unknown, on_conversation), unknown));
  EXPECT_EQ(unknown.code, ERROR_NOT_FOUND);
  EXPECT_EQ(unknown.conversation.conversation_id, 8u);
  EXPECT_EQ(unknown.conversation.conversation, nullptr);
}

// Rows no writer of this store makes, each as the file could hold them,
// written by Python: the load ends as stated, with one log line, never with
// an assertion.
TEST_F(ImStoreConversations, DamagedRowsLoadWithoutFailingTheConversation) {
  if (python_output("import sqlite3; print('ok')") != "ok\n") GTEST_SKIP() << "python3 with sqlite3 is missing";
  struct damaged_case {
    const char *name;
    std::string sql;
    error_code code;
    const char *log;
    // What the loaded message 2 (or member 1) shows; empty: not looked at.
    std::string message;
  };
  const std::vector<damaged_case> cases = {
      {"metadata that is not JSON", "update messages set metadata = '{\"version\":' where message_index = 2;",
       ERROR_SUCCESS, "9/2 has metadata that does not read", "2|0|0|2|0|1700000000002|0|~|-"},
      {"metadata of the wrong form", "update messages set metadata = '{\"mentions\":[{\"start\":\"x\"}]}' "
                                     "where message_index = 2;",
       ERROR_SUCCESS, "9/2 has metadata that does not read", "2|0|0|2|0|1700000000002|0|~|-"},
      {"a 12-byte attachment IV",
       "update messages set type = 14, attachment_iv = x'000102030405060708090a0b', "
       "attachment_hash = x'000102030405060708090a0b0c0d0e0f' where message_index = 2;",
       ERROR_SUCCESS, "9/2 has an attachment IV or hash that is not 16 bytes", "2|0|0|2|8|1700000000002|-"},
      {"no attachment hash",
       "update messages set type = 14, attachment_iv = x'000102030405060708090a0b0c0d0e0f', attachment_hash = null "
       "where message_index = 2;",
       ERROR_SUCCESS, "9/2 has an attachment IV or hash that is not 16 bytes", "2|0|0|2|8|1700000000002|-"},
      {"a 15-byte conversation key", "update conversations set encryption_key = x'00010203040506070809' || "
                                     "x'0a0b0c0d0e';",
       ERROR_NOT_FOUND, "9 has no 16-byte key", ""},
      {"a text conversation key", "update conversations set encryption_key = '0123456789abcdef';", ERROR_NOT_FOUND,
       "9 has no 16-byte key", ""},
      {"a 10-byte member uid", "update members set user_uid = x'00010203040506070809';", ERROR_SUCCESS, "", "uid"},
  };
  for (const damaged_case &c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(sql("delete from conversations; delete from members; delete from messages;"), ERROR_SUCCESS);
    im_conversation *conversation = new_conversation(9, "d");
    im_member *member = new_member(1, "M");
    member->has_user_uid = 1;
    dlist_push_back_i(&conversation->members, member);
    ASSERT_EQ(store({conversation}), ERROR_SUCCESS);
    store_messages(9, 1, 3);
    settle();
    ASSERT_EQ(oracle({"exec", file, c.sql}), "");
    log_capture capture(DEBUG_LEVEL_WARNING);
    im_outcome o;
    ASSERT_TRUE(run(datastore_im_load_conversation(9, &o, on_conversation), o));
    EXPECT_EQ(o.code, c.code);
    if (*c.log) {
      EXPECT_EQ(capture.count(c.log), 1);
    }
    if (c.code != ERROR_SUCCESS) {
      EXPECT_EQ(o.conversation.conversation, nullptr);
      continue;
    }
    std::vector<im_message *> read = o.messages();
    ASSERT_EQ(read.size(), 3u) << "every row loads";
    if (c.message == "uid") {
      ASSERT_EQ(dlist_size(&o.conversation.conversation->members), 1u);
      EXPECT_FALSE(members(o.conversation.conversation)[0]->has_user_uid);
    } else {
      EXPECT_EQ(describe(*read[1]), c.message);
      EXPECT_EQ(split_lines(oracle({"describe", file, "9"}))[1], c.message) << "the oracle reads it alike";
    }
  }
}

}  // namespace
}  // namespace qz::phone::datastore::testing
