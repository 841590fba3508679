#pragma once
// Conversation subscriptions: one per conversation id, sent through the
// request queue, re-sent after a reconnection and after the service asks
// for a retry. A subscription is active (4) once the service has answered
// and the conversation's first update cycle has arrived. Phone loop only.

#include <cstdint>

#include "base/qzc/debug/error.h"
#include "base/qzc/ds/dlist.h"
#include "base/qzloop/qzloop.h"
#include "base/qzloop/qzloop_timer.h"
#include "phone/common/imcrypt/im_crypt.h"

struct im_model;
struct im_cloud_queue;
struct im_cloud_request;
struct im_subscription_model;

enum : uint32_t {
  IM_SUBSCRIPTION_NONE = 0,
  IM_SUBSCRIPTION_PENDING_UNLOADED = 1,
  IM_SUBSCRIPTION_PENDING_LOADED = 2,
  IM_SUBSCRIPTION_REQUESTED = 3,
  IM_SUBSCRIPTION_ACTIVE = 4,
};

constexpr int64_t IM_SUBSCRIPTION_RETRY_MS = 2000;

struct im_subscription {
  dlist_node link;
  uint64_t conversation_id;
  uint32_t state;
  uint8_t super;
  im_cloud_request *request;  // the outstanding subscribe, or null
  im_subscription_data data;  // owned strings; handed out only while active
  bool linked;
  im_subscription_model *owner;
};

struct im_subscription_model {
  dlist subscriptions;
  im_model *model;
  im_cloud_queue *queue;
  qzloop_timer retry_timer;  // "subscription_retry_timer"
};

im_subscription_model *im_subscription_model_create(im_model *model, im_cloud_queue *queue, qzloop *loop);
void im_subscription_model_free(im_subscription_model *subscriptions);
error_code im_subscribe(im_subscription_model *subscriptions, uint64_t id, bool super);
error_code im_autosubscribe(im_subscription_model *subscriptions, uint64_t id, uint32_t request_id);
error_code im_resubscribe(im_subscription_model *subscriptions, uint64_t id, uint64_t change_sequence);
error_code im_unsubscribe(im_subscription_model *subscriptions, uint64_t id);
error_code im_subscription_update(im_subscription_model *subscriptions, uint64_t id);
uint32_t im_subscription_state(im_subscription_model *subscriptions, uint64_t id);
bool im_subscription_is_super(im_subscription_model *subscriptions, uint64_t id);
const im_subscription_data *im_subscription_data_get(im_subscription_model *subscriptions, uint64_t id);
size_t im_subscription_model_size(im_subscription_model *subscriptions);
error_code im_subscription_model_notify(im_subscription_model *subscriptions, uint32_t event);
