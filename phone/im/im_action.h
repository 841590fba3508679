#pragma once
// The IM action queue: every user action on a message that must reach the
// service (a text to send, a read receipt; later the attachment work) lives
// in memory and as a row of im.db's action_queue until it is done, runs
// when its conversation's subscription is active, is retried after a
// second, and comes back after a restart. Phone loop only.

#include <cstdint>

#include "base/qzc/debug/error.h"
#include "base/qzc/ds/dlist.h"
#include "base/qzloop/qzloop.h"
#include "base/qzloop/qzloop_timer.h"

struct im_model;
struct im_conversation;
struct im_conversation_ref;
struct im_message;
struct im_subscription_data;
struct im_cloud_request;
struct im_action_cache;

enum : int32_t {
  IM_ACTION_SEND_MESSAGE = 0,
  IM_ACTION_SET_RECEIPTS = 1,
  IM_ACTION_REQUEST_ATTACHMENT = 2,
  IM_ACTION_UPLOAD_ATTACHMENT = 3,
  IM_ACTION_DL_ATTACHMENT = 4,
  IM_ACTION_SERIALISE_PREVIEW = 5,
  IM_ACTION_MIDRES_PREVIEW = 6,
  IM_ACTION_COPY_ATTACHMENT = 7,
  IM_ACTION_MOVE_ATTACHMENT = 8,
  IM_ACTION_TYPES = 9,
};

enum : int32_t {
  IM_CACHED_ACTION_STATE_PENDING = 0,
  IM_CACHED_ACTION_STATE_IN_PROGRESS = 1,
  IM_CACHED_ACTION_STATE_DONE = 2,
};

constexpr uint32_t IM_ACTION_FIRST_ID = 128;
constexpr int64_t IM_ACTION_RETRY_MS = 1000;

struct im_action;
using im_action_op = error_code (*)(im_action *action);
using im_action_exec_op = error_code (*)(im_action *action, const im_subscription_data *data);
using im_action_notify_op = error_code (*)(im_action *action, uint32_t event);

struct im_action {
  dlist_node link;
  uint32_t id;  // also the request id of what it sends
  int32_t type;
  uint64_t conversation_id;
  uint32_t message_index;
  im_action_op submitted;
  im_action_op loaded;
  im_action_exec_op exec;
  im_action_op cancel;
  im_action_notify_op notify;
  void (*destroy)(im_action *action);
  int32_t state;
  void (*update_state)(im_action *action, int32_t state);
  void (*complete_with)(im_action *action, im_action *successor);
  im_action_cache *cache;
  im_conversation_ref *conversation_ref;
  im_conversation *conversation;
  im_message *message;
  im_cloud_request *pending;
  uint32_t read_index;  // set receipts only
  // Attachment types: the worker's operation (0: none), and the back-off of
  // failed transfers, which progress resets.
  uint32_t attachment_op;
  int64_t retry_at_ms;
  int64_t backoff_ms;
  uint32_t checksum_failures;
  uint32_t download_failures;  // failed tries of a download, progress or not
  int64_t last_progress_ms;  // the last 9002 of the message
  // The queue's own: in its list, waiting for its row, or waiting for the
  // stored actions to load before it is numbered.
  uint8_t listed;
  uint8_t waiting_for_load;
};

struct im_action_cache {
  dlist actions;  // in insertion order
  dlist early;    // submitted before the stored actions loaded, in order
  uint32_t next_id;
  im_model *model;
  int64_t load_op;
  qzloop_timer retry_timer;  // "im_action_retry_timer"
  bool loaded;
  bool load_finished;  // loaded, or the load failed
  uint32_t in_flight;  // row writes and deletions not completed
  bool destroyed;      // freed by the last of them
};

error_code im_action_cache_create(im_model *model, qzloop *loop, im_action_cache **out);
void im_action_cache_destroy(im_action_cache *cache);
error_code im_action_cache_load(im_action_cache *cache);
// 23 when the action belongs to a queue already; 7 when its conversation or
// message is not held (the caller still owns the action then).
error_code im_action_cache_submit(im_action_cache *cache, im_action *action);
error_code im_action_cache_find_in_progress(im_action_cache *cache, uint64_t conversation_id, uint32_t message_index,
                                            im_action **out);
error_code im_action_cache_cancel(im_action_cache *cache, im_action *action);
void im_action_cache_update_state(im_action *action, int32_t state);
void im_action_cache_complete_with(im_action *action, im_action *successor);
// The retry timer in a second, unless it is already set.
void im_action_cache_schedule_retry(im_action_cache *cache);
// The unfinished action of that id, or null.
im_action *im_action_cache_find(im_action_cache *cache, uint32_t id);
// Frees an action that never joined a queue.
void im_action_free(im_action *action);

// A new pending action of the type, for the message, freed by `destroy`; 4
// when out of memory.
error_code im_action_make(int32_t type, uint64_t conversation_id, uint32_t message_index,
                          void (*destroy)(im_action *), im_action **out);
// The action types (each 0 or 4).
error_code im_action_send_message_create(uint64_t conversation_id, uint32_t message_index, im_action **out);
error_code im_action_set_receipts_create(uint64_t conversation_id, uint32_t message_index, im_action **out);
// A stored row: keeps its id; 2 for a type outside 0 to 8.
error_code im_action_from_dto(uint32_t id, int32_t type, uint64_t conversation_id, uint32_t message_index,
                              im_action **out);

// The held conversation and message of an action, looked up afresh; 7
// when either is gone.
error_code im_action_lookup(im_action *action, im_conversation **conversation, im_message **message);
