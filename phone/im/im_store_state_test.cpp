#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "phone/im/im_store.h"
#include "tests/support/im_store_test_support.h"
#include "tests/support/log_capture.h"
#include "tests/support/sqlite_cli.h"

namespace qz::phone::datastore::testing {
namespace {

struct ImStoreState : ImStoreTest {
  error_code store_action(uint32_t id, int32_t type) {
    im_action_dto a{};
    a.id = id;
    a.type = type;
    a.conversation_id = 1ull << 40;
    a.message_index = id * 10;
    im_outcome o;
    EXPECT_TRUE(run(datastore_im_store_action(&a, &o, on_done), o));
    return o.code;
  }
  std::string actions() {
    im_outcome o;
    o.free_item = free_small;
    EXPECT_TRUE(run(datastore_im_load_actions(&o, on_list), o));
    std::string out = std::to_string(o.code) + ":";
    for (im_action_dto *a : o.items<im_action_dto>())
      out += " " + std::to_string(a->id) + "/" + std::to_string(a->type) + "/" + std::to_string(a->message_index);
    return out;
  }
  void store_endpoint(const im_endpoint_dto &e) {
    datastore_worker_submit(worker, datastore_im_store_endpoint(&e, nullptr, nullptr));
    settle();
  }
  static im_endpoint_dto full_endpoint() {
    im_endpoint_dto e{};
    e.has_user_uid = 1;
    memset(e.user_uid, 0x42, sizeof e.user_uid);
    e.has_avatar = 1;
    set_wide(e.avatar_initials, CONTACT_NAME_LEN, "AE");
    e.avatar_colour = 0x336699;
    e.has_org = 1;
    strcpy(e.org_name, "Example Org");
    e.has_plan = 1;
    strcpy(e.plan_name, "Business");
    e.storage_limit_self = 1LL << 33;
    e.storage_limit_org = 1LL << 40;
    e.storage_used_self = 5;
    e.storage_used_org = 6;
    e.max_file_size = 1LL << 31;
    set_wide(e.user_display_name, CONTACT_NAME_LEN, "Ada Example");
    set_wide(e.number, CONTACT_NAME_LEN, "1001");
    e.capabilities = (1u << 8) | (1u << 12);
    e.dnd_end_time = 1700003600;
    e.evsip_major = 1;
    e.evsip_minor = 15;
    return e;
  }
};

TEST_F(ImStoreState, ActionQueue) {
  for (uint32_t id : {5u, 2u, 9u}) ASSERT_EQ(store_action(id, (int32_t)id - 3), ERROR_SUCCESS);
  EXPECT_EQ(actions(), "0: 2/-1/20 5/2/50 9/6/90");
  // An id already queued is refused and the queue keeps the first.
  EXPECT_EQ(store_action(5, 77), ERROR_UNKNOWN);
  EXPECT_EQ(actions(), "0: 2/-1/20 5/2/50 9/6/90");
  struct delete_case {
    uint32_t id;
    bool with_completion;
    const char *after;
  };
  for (const delete_case &d : std::vector<delete_case>{{5, true, "0: 2/-1/20 9/6/90"},
                                                       {12345, true, "0: 2/-1/20 9/6/90"},
                                                       {2, false, "0: 9/6/90"}}) {
    if (d.with_completion) {
      im_outcome o;
      ASSERT_TRUE(run(datastore_im_delete_action(d.id, &o, on_done), o));
      EXPECT_EQ(o.code, ERROR_SUCCESS) << d.id;
    } else {
      datastore_worker_submit(worker, datastore_im_delete_action(d.id, nullptr, nullptr));
      settle();
    }
    EXPECT_EQ(actions(), d.after) << d.id;
  }
  EXPECT_EQ(sqlite_cli(file, "select id, type, conversation_id, message_index from action_queue;"),
            "9|6|1099511627776|90\n");
}

TEST_F(ImStoreState, EndpointRow) {
  im_outcome empty;
  ASSERT_TRUE(run(datastore_im_load_endpoint(&empty, on_endpoint), empty));
  EXPECT_EQ(empty.code, ERROR_NOT_FOUND);

  im_endpoint_dto first = full_endpoint();
  store_endpoint(first);
  im_outcome o;
  ASSERT_TRUE(run(datastore_im_load_endpoint(&o, on_endpoint), o));
  ASSERT_EQ(o.code, ERROR_SUCCESS);
  EXPECT_EQ(memcmp(&o.endpoint, &first, sizeof first), 0) << "every field reads back; no self contact stored";
  EXPECT_EQ(o.endpoint.self_contact, nullptr);
  EXPECT_EQ(sqlite_cli(file, "select user_display_name, number, avatar_type, org_name, plan_name, max_file_size "
                             "from endpoint;"),
            "Ada Example|1001|0|Example Org|Business|2147483648\n");

  // The second store leaves one row, the second: without avatar,
  // organisation or plan, those columns hold NULL and the flags read clear.
  im_endpoint_dto second = full_endpoint();
  second.has_avatar = second.has_org = second.has_plan = 0;
  set_wide(second.number, CONTACT_NAME_LEN, "2002");
  store_endpoint(second);
  EXPECT_EQ(sqlite_cli(file, "select count(*), number, avatar_type is null, avatar_initials is null, org_name is null, "
                             "plan_name is null, storage_limit_self is null, max_file_size is null from endpoint;"),
            "1|2002|1|1|1|1|1|1\n");
  im_outcome again;
  ASSERT_TRUE(run(datastore_im_load_endpoint(&again, on_endpoint), again));
  ASSERT_EQ(again.code, ERROR_SUCCESS);
  EXPECT_FALSE(again.endpoint.has_avatar || again.endpoint.has_org || again.endpoint.has_plan);
  EXPECT_EQ(again.endpoint.storage_limit_self, 0);
  EXPECT_EQ(narrow(again.endpoint.number), "2002");

  // Whatever avatar type another writer left, the avatar reads present; the
  // self contact stored under (-1, -1) comes with the row.
  ASSERT_EQ(sql("update endpoint set avatar_type = 5, avatar_color = null;"), ERROR_SUCCESS);
  action_contact *self = new_contact();
  set_wide(self->name, CONTACT_NAME_LEN, "Me Myself");
  self->email = text("me@example.test");
  im_outcome stored;
  ASSERT_TRUE(run(datastore_im_store_contact((uint64_t)-1, (uint32_t)-1, self, &stored, on_contact), stored));
  datastore_im_free_contact(self);
  ASSERT_EQ(stored.code, ERROR_SUCCESS);
  EXPECT_EQ(sqlite_cli(file, "select name from contacts where conversation_id = -1 and member_index = -1;"),
            "Me Myself\n");
  im_outcome with_self;
  ASSERT_TRUE(run(datastore_im_load_endpoint(&with_self, on_endpoint), with_self));
  ASSERT_EQ(with_self.code, ERROR_SUCCESS);
  EXPECT_TRUE(with_self.endpoint.has_avatar);
  EXPECT_EQ(with_self.endpoint.avatar_colour, 0u);
  ASSERT_NE(with_self.endpoint.self_contact, nullptr);
  EXPECT_EQ(narrow(with_self.endpoint.self_contact->name), "Me Myself");
  EXPECT_EQ(with_self.endpoint.self_contact->duologue_id, (uint64_t)-1);
}

TEST_F(ImStoreState, EndpointTextsFromOtherWriters) {
  store_endpoint(full_endpoint());
  // A blob display name (raw characters), an organisation longer than its
  // field, a number that is not UTF-8 text: each read within its field.
  std::string long_org(300, 'o');
  ASSERT_EQ(sql("update endpoint set user_display_name = x'41000000420000004300000044', org_name = '" + long_org +
                "', number = x'ff';"),
            ERROR_SUCCESS);
  im_outcome o;
  ASSERT_TRUE(run(datastore_im_load_endpoint(&o, on_endpoint), o));
  ASSERT_EQ(o.code, ERROR_SUCCESS);
  EXPECT_EQ(narrow(o.endpoint.user_display_name), "ABCD") << "a cut last character is zero-filled";
  EXPECT_EQ(strlen(o.endpoint.org_name), IM_STORE_TEXT_BYTES - 1);
  EXPECT_EQ(o.endpoint.user_display_name[CONTACT_NAME_LEN - 1], 0u);
}

im_avatar_dto *avatar(uint32_t kind, uint8_t uid_byte, uint64_t conversation, uint32_t sequence) {
  auto *a = static_cast<im_avatar_dto *>(calloc(1, sizeof(im_avatar_dto)));
  a->key.kind = kind;
  if (kind == IM_AVATAR_KEY_USER)
    memset(a->key.user_uid, uid_byte, sizeof a->key.user_uid);
  else
    a->key.conversation_id = conversation;
  a->change_sequence = sequence;
  a->type = 1;
  return a;
}

TEST_F(ImStoreState, CustomAvatars) {
  datastore_worker_submit(worker, datastore_im_store_avatar(avatar(IM_AVATAR_KEY_USER, 0x33, 0, 1), nullptr, nullptr));
  datastore_worker_submit(worker,
                          datastore_im_store_avatar(avatar(IM_AVATAR_KEY_CONVERSATION, 0, 77, 2), nullptr, nullptr));
  im_outcome replaced;
  ASSERT_TRUE(run(datastore_im_store_avatar(avatar(IM_AVATAR_KEY_CONVERSATION, 0, 77, 3), &replaced, on_done),
                  replaced));
  EXPECT_EQ(replaced.code, ERROR_SUCCESS);
  EXPECT_EQ(sqlite_cli(file, "select key_type, hex(uid), conversation_id, change_sequence from custom_avatars "
                             "order by key_type;"),
            "0|333333333333333333333333333333|0|1\n1|00|77|3\n");

  // Rows of an unknown kind or with a uid of another length are skipped
  // with a line each, never trusted.
  ASSERT_EQ(sql("insert into custom_avatars values (5, x'00', 0, 1, 0);"
                "insert into custom_avatars values (0, x'00010203040506070809', 0, 1, 0);"),
            ERROR_SUCCESS);
  log_capture capture(DEBUG_LEVEL_WARNING);
  im_outcome o;
  o.free_item = free_malloc;
  ASSERT_TRUE(run(datastore_im_load_avatars(&o, on_list), o));
  ASSERT_EQ(o.code, ERROR_SUCCESS);
  std::vector<im_avatar_dto *> read = o.items<im_avatar_dto>();
  ASSERT_EQ(read.size(), 2u);
  EXPECT_EQ(read[0]->key.kind, (uint32_t)IM_AVATAR_KEY_USER);
  EXPECT_EQ(read[0]->key.user_uid[14], 0x33);
  EXPECT_EQ(read[1]->key.conversation_id, 77u);
  EXPECT_EQ(read[1]->change_sequence, 3u);
  EXPECT_EQ(read[1]->type, 1u);
  EXPECT_EQ(capture.count("Skipping a stored avatar of unknown key type 5"), 1);
  EXPECT_EQ(capture.count("Skipping a stored user avatar whose uid is 10 bytes"), 1);
}

}  // namespace
}  // namespace qz::phone::datastore::testing
