// The IM action queue on a model of its own: numbering around stored rows,
// state changes, the one retry timer and submissions refused.
#include "phone/action/action_state.h"
#include "phone/im/im_action.h"
#include "phone/im/im_store.h"
#include "phone/im/im_views.h"
#include "phone/im/model_test/im_model_test_support.h"
#include "tests/support/log_capture.h"
#include "tests/support/sqlite_fault_vfs.h"

namespace im_model_testing {
namespace {

constexpr uint64_t CONV = 9;

// Conversation 9 subscribed and active, with three texts.
void open_conversation(ModelTest &t) {
  t.take(CONV);
  t.settle();
  t.connect();
  t.answer_subscribe(0);
  push(5120, conversation(CONV, 7, 3));
  Body members = Body::items();
  members.u32_item(5201, 1).container(5152, member(0, "Ada", 12));
  push(5200, members);
  Body messages = Body::items();
  messages.u32_item(5206, 3);
  for (uint32_t i = 1; i <= 3; i++) messages.container(5168, text_message(i, 0, "text " + std::to_string(i)));
  push(5205, messages);
}

TEST_F(ModelTest, StoredActionsAreNumberedPastAndRowsThatCannotComeBackAreDeleted) {
  free_model();
  // A copy action whose conversation is not in im.db, and a type nobody knows.
  ASSERT_EQ(sql("insert into action_queue values (200, 7, 9, 1), (205, 42, 9, 2); select count(*) from action_queue;"),
            "2\n");
  make_model();
  im_action_cache *cache = im_action_cache_get();
  uint32_t n = 5;
  EXPECT_EQ(im_action_cache_count_by_type(cache, IM_ACTION_COPY_ATTACHMENT, &n), ERROR_NOT_INITIALISED);
  ASSERT_TRUE(run_until([&] { return cache->loaded; }));
  EXPECT_EQ(cache->next_id, 206u);
  ASSERT_TRUE(run_until([&] { return sql("select count(*) from action_queue;") == "0\n"; }));
  EXPECT_EQ(im_action_cache_count_by_type(cache, IM_ACTION_COPY_ATTACHMENT, &n), ERROR_SUCCESS);
  EXPECT_EQ(n, 0u);
}

TEST_F(ModelTest, SubmissionsBeforeTheLoadWaitAndAreNumberedAfterIt) {
  open_conversation(*this);
  im_action_cache *cache = im_action_cache_get();
  ASSERT_TRUE(run_until([&] { return cache->loaded; }));
  // A stored row with a high id, read by a second load that has not ended.
  im_action_dto row = {};
  row.id = 300;
  row.type = IM_ACTION_MIDRES_PREVIEW;
  row.conversation_id = 77;
  row.message_index = 1;
  bool stored = false;
  datastore_worker_submit(store.worker, datastore_im_store_action(&row, &stored, [](error_code err, void *user) {
                            *static_cast<bool *>(user) = err == ERROR_SUCCESS;
                          }));
  ASSERT_TRUE(run_until([&] { return stored; }));
  cache->loaded = cache->load_finished = false;
  ASSERT_EQ(im_action_cache_load(cache), ERROR_SUCCESS);
  im_action *a = nullptr, *b = nullptr;
  ASSERT_EQ(im_action_send_message_create(CONV, 2, &a), ERROR_SUCCESS);
  ASSERT_EQ(im_action_send_message_create(CONV, 3, &b), ERROR_SUCCESS);
  ASSERT_EQ(im_action_cache_submit(cache, a), ERROR_SUCCESS);
  ASSERT_EQ(im_action_cache_submit(cache, b), ERROR_SUCCESS);
  EXPECT_EQ(a->id, 0u);
  ASSERT_TRUE(run_until([&] {
    return sql("select id, message_index from action_queue where type = 0 order by id;") == "301|2\n302|3\n";
  }));
}

TEST_F(ModelTest, StateChangesAndRefusedSubmissionsAsATable) {
  open_conversation(*this);
  im_action_cache *cache = im_action_cache_get();
  ASSERT_TRUE(run_until([&] { return cache->loaded; }));
  im_action *a = nullptr, *b = nullptr, *lost = nullptr;
  ASSERT_EQ(im_action_send_message_create(CONV, 2, &a), ERROR_SUCCESS);
  ASSERT_EQ(im_action_send_message_create(CONV, 3, &b), ERROR_SUCCESS);
  ASSERT_EQ(im_action_send_message_create(CONV, 40, &lost), ERROR_SUCCESS);
  EXPECT_EQ(cache->next_id, IM_ACTION_FIRST_ID);
  ASSERT_EQ(im_action_cache_submit(cache, a), ERROR_SUCCESS);
  EXPECT_EQ(a->id, 128u);
  // A message the model does not hold: refused, and its id spent.
  EXPECT_EQ(im_action_cache_submit(cache, lost), ERROR_NOT_FOUND);
  EXPECT_EQ(cache->next_id, 130u);
  im_action_free(lost);
  ASSERT_EQ(im_action_cache_submit(cache, b), ERROR_SUCCESS);
  EXPECT_EQ(b->id, 130u);
  EXPECT_EQ(im_action_cache_submit(cache, a), ERROR_ALREADY_EXISTS);
  // Stored and listed. No message counter is reserved here, so the text
  // cannot be built yet: it waits for the queue's timer, not for an update
  // cycle that a quiet conversation never brings.
  ASSERT_TRUE(run_until([&] { return a->listed && b->listed; }));
  EXPECT_EQ(a->state, IM_CACHED_ACTION_STATE_PENDING);
  EXPECT_TRUE(qzloop_timer_is_scheduled(&cache->retry_timer));
  EXPECT_TRUE(rec().sent_of(3081).empty());
  im_action *found = nullptr;
  EXPECT_EQ(im_action_cache_find_in_progress(cache, CONV, 3, &found), ERROR_SUCCESS);
  EXPECT_EQ(found, b);
  // Two actions back to waiting within a second: one timer.
  qzloop_timer_cancel(&cache->retry_timer);
  im_action_cache_update_state(a, IM_CACHED_ACTION_STATE_IN_PROGRESS);
  im_action_cache_update_state(b, IM_CACHED_ACTION_STATE_IN_PROGRESS);
  {
    log_capture log(DEBUG_LEVEL_WARNING);
    im_action_cache_update_state(a, IM_CACHED_ACTION_STATE_PENDING);
    im_action_cache_update_state(b, IM_CACHED_ACTION_STATE_PENDING);
    EXPECT_EQ(log.count("schedule_retry for 1000ms"), 1);
    // The same state again changes nothing but a warning.
    im_action_cache_update_state(a, IM_CACHED_ACTION_STATE_PENDING);
    EXPECT_EQ(log.count("im_action (id=128,type=0) already in state 0"), 1);
  }
  EXPECT_TRUE(qzloop_timer_is_scheduled(&cache->retry_timer));
  uint32_t count = 0;
  EXPECT_EQ(im_action_cache_count_by_type(cache, IM_ACTION_SEND_MESSAGE, &count), ERROR_SUCCESS);
  EXPECT_EQ(count, 2u);
  // Done: out of every query at once, its row deleted, then freed; a
  // change after that is only a warning.
  {
    log_capture log(DEBUG_LEVEL_WARNING);
    im_action_cache_update_state(b, IM_CACHED_ACTION_STATE_DONE);
    im_action_cache_update_state(b, IM_CACHED_ACTION_STATE_PENDING);
    EXPECT_EQ(log.count("im_action (id=130,type=0) already done"), 1);
  }
  EXPECT_EQ(im_action_cache_find_in_progress(cache, CONV, 3, &found), ERROR_NOT_FOUND);
  EXPECT_EQ(im_action_cache_count_by_type(cache, IM_ACTION_SEND_MESSAGE, &count), ERROR_SUCCESS);
  EXPECT_EQ(count, 1u);
  ASSERT_TRUE(run_until([&] { return sql("select id from action_queue;") == "128\n"; }));
  EXPECT_EQ(cache->next_id, 131u);
}

// An action whose row cannot be written (a full disk) still runs from
// memory: it is queued, and its message is not marked failed, stopped or
// absent for want of a row.
TEST_F(ModelTest, AnActionWhoseRowCannotBeWrittenStillRuns) {
  sqlite_fault_vfs faults;
  ASSERT_TRUE(reopen_store());
  open_conversation(*this);
  im_action_cache *cache = im_action_cache_get();
  ASSERT_TRUE(run_until([&] {
    return cache->loaded && sql("select count(*) from messages;") == "3\n";
  }));
  settle(200);
  im_conversation *c = im_model_find_conversation(model, CONV);
  struct row {
    int32_t type;
    uint32_t message_index;
    uint32_t state;             // the message's, when a send, that it must not take
    uint32_t attachment_state;
  } rows[] = {
      {IM_ACTION_SEND_MESSAGE, 3, IM_MESSAGE_STATE_FAILED, 0},
      {IM_ACTION_REQUEST_ATTACHMENT, 2, 0, 2},
      {IM_ACTION_UPLOAD_ATTACHMENT, 2, 0, 2},
      {IM_ACTION_COPY_ATTACHMENT, 2, 0, 2},
      {IM_ACTION_MOVE_ATTACHMENT, 2, 0, 2},
      {IM_ACTION_DL_ATTACHMENT, 1, 0, 8},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.type);
    im_message *m = nullptr;
    ASSERT_EQ(im_messages_model_get(c->messages, r.message_index, &m), ERROR_SUCCESS);
    bool send = r.type == IM_ACTION_SEND_MESSAGE;
    // The texts stand in for attachments: only these keep an attachment
    // state in im.db.
    if (!send) m->type = IM_MESSAGE_ATTACHMENT;
    m->attachment_state = r.type == IM_ACTION_DL_ATTACHMENT ? 9 : 1;
    m->attachment_progress = 40;
    im_action *a = nullptr;
    ASSERT_EQ(im_action_from_dto(0, r.type, CONV, r.message_index, &a), ERROR_SUCCESS);
    // The one write let through must be this row's: the row before may
    // still store its message or its conversation, and on a busy machine
    // that store took the write and the action's row went in.
    ASSERT_TRUE(run_until([&] {
      return c->messages->outstanding_stores == 0 && !qzloop_timer_is_scheduled(&model->update_timer) &&
             store.worker->wait_idle(time_internal_clock()) == 0;
    }));
    rec().pushes.clear();
    sqlite_fault_vfs::failures = 0;
    sqlite_fault_vfs::writes_left = 1;
    log_capture log(DEBUG_LEVEL_INFO);
    ASSERT_EQ(im_action_cache_submit(cache, a), ERROR_SUCCESS);
    // Submitted as a stored one is, its row missing: what it then does is
    // its own (a copy of a missing file stops it, for one).
    const std::string id = "im_action (id=" + std::to_string(a->id) + ",type=" + std::to_string(r.type) + ") ";
    ASSERT_TRUE(run_until([&] { return log.has(id + "submit"); }));
    EXPECT_TRUE(log.has(id + "runs without its row"));
    EXPECT_GE(sqlite_fault_vfs::failures.load(), 1);
    if (send) {
      ASSERT_EQ(im_messages_model_get(c->messages, r.message_index, &m), ERROR_SUCCESS);
      EXPECT_NE(m->state, r.state);
    }
    EXPECT_EQ(sql("select count(*) from action_queue;"), "0\n");
  }
  free_model();
  store.stop();
}

}  // namespace
}  // namespace im_model_testing
