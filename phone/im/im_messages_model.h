#pragma once
// A conversation's window of messages: one run of local indexes, filled
// from im.db, from pushed update cycles and from the cloud history, with
// the catch-up that decides what to fetch next and the writes back to
// im.db. Phone loop only.

#include <cstdint>

#include "base/qzc/debug/error.h"
#include "base/qzc/ds/aa_tree.h"
#include "base/qzc/ds/dlist.h"
#include "base/qzloop/qzloop.h"
#include "base/qzloop/qzloop_timer.h"
#include "phone/im/im_records.h"

struct im_subscription_model;
struct im_cloud_queue;
struct im_action_cache;

constexpr uint32_t IM_MESSAGES_PAGE = 50;

enum : uint32_t {
  IM_MESSAGE_STATE_LOCAL = 0,
  IM_MESSAGE_STATE_CONFIRMED = 1,
  IM_MESSAGE_STATE_FAILED = 2,
  IM_MESSAGE_STATE_READ = 3,
};

enum : uint32_t {
  IM_TRANSFORM_CLOUD_TO_LOCAL = 0,
  IM_TRANSFORM_LOCAL_TO_CLOUD = 1,
  IM_TRANSFORM_AGGREGATE = 2,
};

struct im_messages_model {
  uint64_t conversation_id;
  dlist messages;  // the held run, ascending local index
  dlist buffered;  // pushed, waiting to merge
  aa_tree cloud_index_tree;  // of the model's index nodes
  uint32_t next_cloud_index;
  uint32_t prev_cloud_index;
  uint32_t message_count;
  uint8_t message_count_known;
  uint32_t read_index;
  uint8_t read_index_known;
  uint32_t delivered_index;
  uint32_t aggregate_read_index;
  uint8_t aggregate_read_known;
  uint8_t self_active;
  uint8_t fetching_newer;
  uint8_t older_fetch_outstanding;
  uint8_t fetching_older;
  uint16_t sapi_port;
  dlist fetches;
  qzloop_timer sapi_retry_timer;  // "sapi_retry_timer"
  qzloop_timer store_retry_timer;  // "im_store_retry_timer": messages whose write failed
  bool has_timer;
  uint32_t dirty_sequence;
  dlist pending_cloud_index_updates;
  uint8_t freed;
  uint32_t outstanding_stores;
  im_subscription_model *subscriptions;
  im_cloud_queue *cloud_queue;
  im_action_cache *action_cache;
  qzloop *loop;
  // Set while the conversation is incomplete: actions cannot name it until
  // the model holds it, so previews wait for its completion.
  uint8_t previews_wait;
};

using im_cloud_index_done_fn = void (*)(error_code err, void *user);

im_messages_model *im_messages_model_create(uint64_t conversation_id, im_subscription_model *subscriptions,
                                            im_cloud_queue *queue, im_action_cache *actions, qzloop *loop);
void im_messages_model_free(im_messages_model *model);
// The conversation is complete: the previews of the received attachments
// that waited for it are written now.
void im_messages_model_write_waiting_previews(im_messages_model *model);
// Takes the list (oldest first); 1 when the model already holds messages.
error_code im_messages_model_load(im_messages_model *model, dlist *messages);
uint32_t im_messages_model_start(const im_messages_model *model);
uint32_t im_messages_model_count(const im_messages_model *model);
bool im_messages_model_initialised(const im_messages_model *model);
error_code im_messages_model_get(const im_messages_model *model, uint32_t local_index, im_message **out);
error_code im_messages_model_get_range(const im_messages_model *model, uint32_t first, uint32_t n, im_message **out);
error_code im_messages_model_get_by_cloud_index(const im_messages_model *model, uint32_t cloud_index,
                                                im_message **out);
error_code im_messages_model_transform(const im_messages_model *model, uint32_t index, uint32_t direction,
                                       uint32_t *out);
uint32_t im_messages_model_dirty_sequence(const im_messages_model *model);
// Clones into a zeroed array of max_n slots.
error_code im_messages_model_dirty(const im_messages_model *model, uint32_t since, uint32_t from, uint32_t max_n,
                                   im_message **out);
error_code im_messages_model_set_message_count(im_messages_model *model, uint32_t count);
error_code im_messages_model_set_read_index(im_messages_model *model, uint32_t index);
error_code im_messages_model_set_delivered_index(im_messages_model *model, uint32_t index);
error_code im_messages_model_set_agg_read_index(im_messages_model *model, uint32_t index);
error_code im_messages_model_set_sapi_port(im_messages_model *model, uint16_t port);
error_code im_messages_model_set_self_active(im_messages_model *model, bool active);
// Takes every message of the list.
error_code im_messages_model_push(im_messages_model *model, dlist *messages);
error_code im_messages_model_update(im_messages_model *model);
// 3 when not initialised (the message is freed).
error_code im_messages_model_send(im_messages_model *model, im_message *message);
error_code im_messages_model_replace(im_messages_model *model, im_message *message);
error_code im_messages_model_update_cloud_index(im_messages_model *model, uint32_t local_index, uint32_t cloud_index,
                                                im_cloud_index_done_fn done, void *user);
error_code im_messages_model_fetch_older(im_messages_model *model);
bool im_messages_model_fetching_older(const im_messages_model *model);
bool im_messages_model_fetching_newer(const im_messages_model *model);
