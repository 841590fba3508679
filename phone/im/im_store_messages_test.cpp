#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "phone/im/im_store.h"
#include "tests/support/im_store_test_support.h"
#include "tests/support/log_capture.h"
#include "tests/support/sqlite_cli.h"

namespace qz::phone::datastore::testing {
namespace {

constexpr uint64_t CONVERSATION = 0x8000000000000123ull;  // above 2^63: stored as a negative integer

// One message of every way the row is written.
std::vector<im_message *> every_type() {
  std::vector<im_message *> out;
  im_message *s = new_message(IM_MESSAGE_STRING, 1);
  s->local = 1;
  s->origin = 3;
  s->payload_string = text("h\xC3\xA9llo, world");
  s->metadata.version = 1;
  s->metadata.reply.index = 9;
  s->metadata.reply.origin = 2;
  s->metadata.reply.type = 0;
  s->metadata.reply.timestamp = 1699999999000LL;
  s->metadata.reply.payload.string = text("the question");
  add_mention(s, 0, 4, 2);
  add_mention(s, 6, 9, 5);
  out.push_back(s);

  im_message *call = new_message(IM_MESSAGE_CALL, 2);
  call->cloud_index = 7;
  call->interstice_subject_index = 1;
  call->interstice_call_outcome = 3;
  call->interstice_call_redirect_reason = 4;
  call->interstice_call_media_status = 5;
  call->interstice_call_duration = (1LL << 32) + 5;
  call->interstice_call_start_time = -5;
  call->interstice_subject = call_party("1001", "10 01", "work");
  call->interstice_object = call_party("1002", "10 02", nullptr);
  call->interstice_original_target = call_party("1003", "10 03", "desk", "Front Desk");
  out.push_back(call);

  im_message *a = new_message(IM_MESSAGE_ATTACHMENT, 3);
  a->cloud_index = 8;
  a->origin = 1;
  a->payload_string = text("a picture");
  a->attachment_id = text("att-1");
  for (int i = 0; i < 16; i++) {
    a->attachment_iv.iv[i] = (uint8_t)i;
    a->attachment_hash[i] = (uint8_t)(0xF0 | i);
  }
  a->attachment_index = 4;
  a->attachment_path = text("store/ab/cd.jpg");
  a->attachment_state = 2;
  a->attachment_meta.mimetype = text("image/jpeg");
  a->attachment_meta.filename = text("cd.jpg");
  a->attachment_meta.filesize = 123456;
  a->attachment_meta.image.width = 640;
  a->attachment_meta.image.height = 480;
  a->attachment_preview = static_cast<uint8_t *>(small_alloc(3));
  a->attachment_preview[0] = 0xFF;
  a->attachment_preview[1] = 0x00;
  a->attachment_preview[2] = 0xD8;
  a->attachment_preview_length = 3;
  a->attachment_preview_path = text("store/previews/cd.jpg");
  a->attachment_max_file_size = 1LL << 40;
  out.push_back(a);

  out.push_back(new_message(IM_MESSAGE_DUMMY, 4));
  out.push_back(new_message(19, 5));

  im_message *i = new_message(IM_MESSAGE_TITLE_CHANGED, 6);
  i->cloud_index = 9;
  i->interstice_subject_index = 2;
  i->interstice_object_index = 3;
  i->interstice_title = text("New title");
  i->interstice_conv_flags = 0x80000001u;
  out.push_back(i);
  return out;
}

// What reading gives back of a message: the call's times keep 32 bits.
std::vector<std::string> expected_lines(const std::vector<im_message *> &messages) {
  std::vector<std::string> out;
  for (im_message *m : messages) {
    im_message copy = *m;
    copy.interstice_call_duration = (int32_t)(uint32_t)m->interstice_call_duration;
    copy.interstice_call_start_time = (int32_t)(uint32_t)m->interstice_call_start_time;
    out.push_back(describe(copy));
  }
  return out;
}

struct ImStoreMessages : ImStoreTest {
  void SetUp() override {
    ImStoreTest::SetUp();
    if (python_output("import sqlite3; print('ok')") != "ok\n") GTEST_SKIP() << "python3 with sqlite3 is missing";
  }
  error_code store(uint64_t conversation, const std::vector<im_message *> &messages) {
    dlist list;
    dlist_init(&list);
    for (im_message *m : messages) dlist_push_back_i(&list, m);
    im_outcome o;
    o.free_item = free_message;
    EXPECT_TRUE(run(datastore_im_store_messages(conversation, &list, &o, on_list), o));
    EXPECT_EQ(o.list.count, messages.size()) << "the list comes back whole";
    return o.code;
  }
  void store_conversation(uint64_t id) {
    dlist list;
    dlist_init(&list);
    dlist_push_back_i(&list, new_conversation(id, "chat"));
    im_outcome o;
    o.free_item = free_conversation;
    ASSERT_TRUE(run(datastore_im_store_conversations(&list, &o, on_list), o));
    ASSERT_EQ(o.code, ERROR_SUCCESS);
  }
  std::vector<std::string> loaded_lines(uint64_t id, error_code *code = nullptr) {
    im_outcome o;
    EXPECT_TRUE(run(datastore_im_load_conversation(id, &o, on_conversation), o));
    if (code) *code = o.code;
    std::vector<std::string> out;
    for (im_message *m : o.messages()) {
      EXPECT_TRUE(m->stored);
      out.push_back(describe(*m));
    }
    return out;
  }
};

TEST_F(ImStoreMessages, EveryTypeWrittenByTheCoreReadsTheSameInPython) {
  std::vector<im_message *> messages = every_type();
  std::vector<std::string> expected = expected_lines(messages);
  store_conversation(CONVERSATION);
  ASSERT_EQ(store(CONVERSATION, messages), ERROR_SUCCESS);
  EXPECT_EQ(split_lines(oracle({"describe", file, std::to_string((int64_t)CONVERSATION)})), expected);
  // The core reads back what it wrote, ascending and marked stored.
  EXPECT_EQ(loaded_lines(CONVERSATION), expected);
  // Column by column where the row's form matters: cloud index NULL while
  // unknown, 32-bit call times, the stub's columns empty, paths as given.
  EXPECT_EQ(sqlite_cli(file, "select message_index, cloud_index is null, metadata is null from messages "
                             "order by message_index;"),
            "1|1|0\n2|0|1\n3|0|1\n4|1|1\n5|1|1\n6|0|1\n");
  EXPECT_EQ(sqlite_cli(file, "select interstice_call_duration, interstice_call_start_time from messages "
                             "where type = 7;"),
            "5|-5\n");
  EXPECT_EQ(sqlite_cli(file, "select attachment_path, attachment_preview_path, length(attachment_iv), "
                             "json_extract(attachment_meta, '$.filename') from messages where type = 14;"),
            "store/ab/cd.jpg|store/previews/cd.jpg|16|cd.jpg\n");
  EXPECT_EQ(sqlite_cli(file, "select count(*) from messages where message_index in (4, 5) and origin is null "
                             "and payload_string is null and interstice_title is null;"),
            "2\n");
}

TEST_F(ImStoreMessages, EveryTypeWrittenByPythonReadsTheSameInTheCore) {
  std::vector<im_message *> messages = every_type();
  std::vector<std::string> args = {"write", file, "77"};
  for (im_message *m : messages) args.push_back(describe(*m));  // the full 64-bit duration goes in
  std::vector<std::string> expected = expected_lines(messages);
  for (im_message *m : messages) im_message_free(m);
  settle();
  ASSERT_EQ(oracle(args), "");
  EXPECT_EQ(loaded_lines(77), expected);
}

TEST_F(ImStoreMessages, CloudIndexUpdatesAndCulls) {
  store_conversation(5);
  std::vector<im_message *> batch;
  for (uint32_t index = 1; index <= 4; index++) {
    im_message *m = new_message(IM_MESSAGE_STRING, index);
    m->cloud_index = index == 4 ? 0 : 100 + index;  // the last one not yet accepted
    batch.push_back(m);
  }
  ASSERT_EQ(store(5, batch), ERROR_SUCCESS);
  struct update_case {
    uint32_t message_index;
    uint32_t cloud_index;
    error_code code;
  };
  for (const update_case &c : std::vector<update_case>{{3, 203, ERROR_SUCCESS}, {9, 1, ERROR_NOT_FOUND}}) {
    im_outcome o;
    ASSERT_TRUE(run(datastore_im_update_cloud_index(5, c.message_index, c.cloud_index, &o, on_done), o));
    EXPECT_EQ(o.code, c.code) << c.message_index;
  }
  // A cull without a completion keeps the named message and the one the
  // service has not accepted yet.
  datastore_worker_submit(worker, datastore_im_cull_messages(5, 203, nullptr, nullptr));
  settle();
  EXPECT_EQ(sqlite_cli(file, "select message_index, ifnull(cloud_index, 'null') from messages order by 1;"),
            "3|203\n4|null\n");
  im_outcome o;
  ASSERT_TRUE(run(datastore_im_cull_messages(5, 203, &o, on_done), o));
  EXPECT_EQ(o.code, ERROR_SUCCESS);
}

TEST_F(ImStoreMessages, AttachmentEdgeCases) {
  store_conversation(6);
  im_message *empty_path = new_message(IM_MESSAGE_ATTACHMENT, 1);
  empty_path->attachment_path = text("");
  im_message *corrupt_meta = new_message(IM_MESSAGE_ATTACHMENT, 2);
  corrupt_meta->attachment_meta.mimetype = text("image/png");
  corrupt_meta->attachment_meta.filename = text("x.png");
  corrupt_meta->attachment_preview = static_cast<uint8_t *>(small_alloc(1));
  corrupt_meta->attachment_preview[0] = 7;
  corrupt_meta->attachment_preview_length = 1;
  corrupt_meta->attachment_preview_path = text("store/p.png");
  corrupt_meta->attachment_max_file_size = 99;
  ASSERT_EQ(store(6, {empty_path, corrupt_meta}), ERROR_SUCCESS);
  EXPECT_EQ(sqlite_cli(file, "select ifnull(attachment_path, 'null') from messages where message_index = 1;"),
            "null\n");
  ASSERT_EQ(sql("update messages set attachment_meta = '{\"mimetype\":' where message_index = 2;"), ERROR_SUCCESS);
  log_capture capture(DEBUG_LEVEL_WARNING);
  im_outcome o;
  ASSERT_TRUE(run(datastore_im_load_conversation(6, &o, on_conversation), o));
  ASSERT_EQ(o.code, ERROR_SUCCESS);
  std::vector<im_message *> read = o.messages();
  ASSERT_EQ(read.size(), 2u);
  EXPECT_EQ(read[0]->attachment_path, nullptr);
  EXPECT_EQ(read[1]->attachment_meta.mimetype, nullptr);
  EXPECT_EQ(read[1]->attachment_preview, nullptr);
  EXPECT_EQ(read[1]->attachment_preview_path, nullptr);
  EXPECT_EQ(read[1]->attachment_max_file_size, 0);
  EXPECT_TRUE(capture.has("6/2 has attachment meta that does not read"));
}

}  // namespace
}  // namespace qz::phone::datastore::testing
