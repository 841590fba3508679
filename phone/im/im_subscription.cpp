#include "phone/im/im_subscription.h"

#include <cstdlib>
#include <cstring>

#include "base/qzc/debug/debug.h"
#include "base/qzc/os/alloc.h"
#include "phone/common/controllerim/controller_im.h"
#include "phone/im/im_cloud_queue.h"
#include "phone/im/im_model.h"

namespace {

im_subscription *find(im_subscription_model *s, uint64_t id) {
  if (!s) return nullptr;
  for (auto *p = static_cast<im_subscription *>(dlist_head(&s->subscriptions)); p;
       p = static_cast<im_subscription *>(dlist_next_i(p)))
    if (p->conversation_id == id) return p;
  return nullptr;
}

uint32_t pending_state(im_subscription_model *s, uint64_t id) {
  return im_model_find_conversation(s->model, id) ? IM_SUBSCRIPTION_PENDING_LOADED : IM_SUBSCRIPTION_PENDING_UNLOADED;
}

bool is_pending(const im_subscription *p) {
  return p->state == IM_SUBSCRIPTION_PENDING_UNLOADED || p->state == IM_SUBSCRIPTION_PENDING_LOADED;
}

void clear_data(im_subscription_data *d) {
  small_free(d->sapi_token);
  small_free(d->storage_host);
  small_free(d->storage_uri_prefix);
  *d = {};
}

// The request is finished: its answer, if one still comes, finds no owner.
void drop_request(im_subscription *p) {
  if (!p->request) return;
  im_cloud_request *r = p->request;
  p->request = nullptr;
  r->user = nullptr;
  r->callback = nullptr;
  if (r->queue) im_cloud_request_finish(r);
  else im_cloud_request_free(r);
}

void free_subscription(im_subscription_model *s, im_subscription *p) {
  if (p->linked) dlist_remove_i(&s->subscriptions, p);
  p->linked = false;
  drop_request(p);
  p->state = IM_SUBSCRIPTION_NONE;
  clear_data(&p->data);
  free(p);
}

// Moves the answer's strings into the subscription.
void take_answer(im_subscription *p, im_cloud_request *r) {
  clear_data(&p->data);
  p->data.sapi_token = r->sapi_token;
  p->data.storage_host = r->storage_host;
  p->data.storage_uri_prefix = r->storage_uri_prefix;
  p->data.nonce = r->nonce;
  p->data.has_nonce = r->has_nonce;
  r->sapi_token = r->storage_host = r->storage_uri_prefix = nullptr;
}

void retry_fired(qzloop_timer *, void *arg);

void answered(im_cloud_request *r) {
  auto *p = static_cast<im_subscription *>(r->user);
  if (!p) {
    im_cloud_request_finish(r);
    return;
  }
  im_subscription_model *s = p->owner;
  uint64_t id = p->conversation_id;
  if (p->request != r) {
    QZ_WARN(DEBUG_IM, "Unexpected subscription request callback, expected %u, got %u.", p->request ? p->request->id : 0,
            r->id);
    im_cloud_request_finish(r);
    return;
  }
  p->request = nullptr;
  switch (r->response) {
    case IM_CLOUD_RESPONSE_SUCCESS:
      if (r->sapi_token) {
        take_answer(p, r);
      } else {
        QZ_WARN(DEBUG_IM, "Subscription to %llu response missing SAPI token, discarding.", static_cast<unsigned long long>(id));
        free_subscription(s, p);
      }
      break;
    case IM_CLOUD_RESPONSE_FAILURE:
      QZ_WARN(DEBUG_IM, "Subscription to %llu failed", static_cast<unsigned long long>(id));
      free_subscription(s, p);
      break;
    case IM_CLOUD_RESPONSE_RETRY:
      p->state = pending_state(s, id);
      if (!qzloop_timer_is_scheduled(&s->retry_timer)) {
        QZ_WARN(DEBUG_IM, "Scheduling subscription retry for %lldms", static_cast<long long>(IM_SUBSCRIPTION_RETRY_MS));
        qzloop_timer_schedule_rel(&s->retry_timer, qz_dur_from_ms(IM_SUBSCRIPTION_RETRY_MS), retry_fired, s);
      }
      break;
    case IM_CLOUD_RESPONSE_ABORTED: p->state = pending_state(s, id); break;
    default:
      QZ_WARN(DEBUG_IM, "Unexpected cloud response for %llu", static_cast<unsigned long long>(id));
      free_subscription(s, p);
      break;
  }
  im_cloud_request_finish(r);
}

error_code make_request(im_subscription_model *s, im_subscription *p) {
  uint64_t id = p->conversation_id;
  im_cloud_request *r = im_cloud_request_create(IM_REQUEST_ID_UNSET, IM_REQUEST_KIND_SUBSCRIBE);
  const im_conversation *c = im_model_find_conversation(s->model, id);
  if (r) r->message = controller_im_subscribe(id, c ? c->change_sequence : 0, p->super);
  if (!r || !r->message) {
    QZ_WARN(DEBUG_IM, "Failed to create request for subscribe to %llu", static_cast<unsigned long long>(id));
    if (r) im_cloud_request_free(r);
    return ERROR_UNKNOWN;
  }
  r->conversation_id = id;
  r->user = p;
  r->callback = answered;
  error_code err = im_cloud_request_submit(s->queue, r);
  if (err != ERROR_SUCCESS) {
    if (err == ERROR_NOT_CONNECTED)
      QZ_TRACE(DEBUG_IM, "Failed to submit subscription request for %llu, err = %p{error}", static_cast<unsigned long long>(id), &err);
    else
      QZ_WARN(DEBUG_IM, "Failed to submit subscription request for %llu, err = %p{error}", static_cast<unsigned long long>(id), &err);
    im_cloud_request_free(r);
    return err == ERROR_NOT_CONNECTED ? ERROR_SUCCESS : err;
  }
  drop_request(p);
  p->request = r;
  p->state = IM_SUBSCRIPTION_REQUESTED;
  return ERROR_SUCCESS;
}

void request_pending(im_subscription_model *s) {
  for (auto *p = static_cast<im_subscription *>(dlist_head(&s->subscriptions)); p;) {
    auto *next = static_cast<im_subscription *>(dlist_next_i(p));
    if (is_pending(p)) {
      error_code err = make_request(s, p);
      if (err != ERROR_SUCCESS) {
        QZ_WARN(DEBUG_IM, "Failed to make re-subscription request for %llu, err = %p{error}",
                static_cast<unsigned long long>(p->conversation_id), &err);
        free_subscription(s, p);
      }
    }
    p = next;
  }
}

void retry_fired(qzloop_timer *, void *arg) { request_pending(static_cast<im_subscription_model *>(arg)); }

im_subscription *create(im_subscription_model *s, uint64_t id, bool super) {
  auto *p = static_cast<im_subscription *>(calloc(1, sizeof(im_subscription)));
  if (!p) return nullptr;
  p->conversation_id = id;
  p->super = super;
  p->owner = s;
  p->state = pending_state(s, id);
  dlist_push_back_i(&s->subscriptions, p);
  p->linked = true;
  return p;
}

}  // namespace

im_subscription_model *im_subscription_model_create(im_model *model, im_cloud_queue *queue, qzloop *loop) {
  auto *s = static_cast<im_subscription_model *>(calloc(1, sizeof(im_subscription_model)));
  if (!s) return nullptr;
  dlist_init(&s->subscriptions);
  s->model = model;
  s->queue = queue;
  if (qzloop_timer_create(loop, "subscription_retry_timer", &s->retry_timer) != ERROR_SUCCESS) {
    QZ_WARN(DEBUG_IM, "Failed to create qzloop retry timer");
    free(s);
    return nullptr;
  }
  return s;
}

void im_subscription_model_free(im_subscription_model *s) {
  if (!s) return;
  while (auto *p = static_cast<im_subscription *>(dlist_head(&s->subscriptions))) free_subscription(s, p);
  qzloop_timer_destroy(&s->retry_timer);
  free(s);
}

error_code im_subscribe(im_subscription_model *s, uint64_t id, bool super) {
  im_subscription *p = find(s, id);
  if (p) {
    if (p->super == super) {
      QZ_TRACE(DEBUG_IM, "Not subscribing to %llu, subscription already exists", static_cast<unsigned long long>(id));
      return ERROR_SUCCESS;
    }
    QZ_DEBUG(DEBUG_IM, "Modifying subscription to %llu, super = %d", static_cast<unsigned long long>(id), super ? 1 : 0);
    p->super = super;
    if (p->state == IM_SUBSCRIPTION_REQUESTED || p->state == IM_SUBSCRIPTION_ACTIVE) return make_request(s, p);
    return ERROR_SUCCESS;
  }
  p = create(s, id, super);
  if (!p) return ERROR_OUT_OF_MEMORY;
  error_code err = make_request(s, p);
  if (err != ERROR_SUCCESS) free_subscription(s, p);
  return err;
}

error_code im_autosubscribe(im_subscription_model *s, uint64_t id, uint32_t request_id) {
  im_subscription *p = find(s, id);
  if (!p && !(p = create(s, id, true))) return ERROR_OUT_OF_MEMORY;
  im_cloud_request *r = im_cloud_request_create(request_id, IM_REQUEST_KIND_SUBSCRIBE);
  if (!r) {
    free_subscription(s, p);
    return ERROR_OUT_OF_MEMORY;
  }
  r->conversation_id = id;
  r->user = p;
  r->callback = answered;
  error_code err = im_cloud_request_wait(s->queue, r);
  if (err != ERROR_SUCCESS) {
    im_cloud_request_free(r);
    free_subscription(s, p);
    return err;
  }
  drop_request(p);
  p->request = r;
  p->state = IM_SUBSCRIPTION_REQUESTED;
  return ERROR_SUCCESS;
}

error_code im_resubscribe(im_subscription_model *s, uint64_t id, uint64_t change_sequence) {
  im_conversation *c = im_model_find_conversation(s->model, id);
  im_subscription *p = find(s, id);
  if (!c || !p) return ERROR_NOT_FOUND;
  if (c->change_sequence < change_sequence) return ERROR_INVALID_ARGUMENT;
  c->change_sequence = change_sequence;
  error_code err = make_request(s, p);
  if (err != ERROR_SUCCESS) free_subscription(s, p);
  return err;
}

error_code im_unsubscribe(im_subscription_model *s, uint64_t id) {
  im_subscription *p = find(s, id);
  if (!p) return ERROR_SUCCESS;
  if (p->state == IM_SUBSCRIPTION_REQUESTED || p->state == IM_SUBSCRIPTION_ACTIVE) {
    controller_message_t *m = controller_im_unsubscribe(id);
    error_code err = m ? im_cloud_request_submit_oneshot(s->queue, IM_REQUEST_KIND_GENERIC, m) : ERROR_OUT_OF_MEMORY;
    if (err != ERROR_SUCCESS)
      QZ_WARN(DEBUG_IM, "Failed to issue unsubscribe for %llu, err = %p{error}", static_cast<unsigned long long>(id), &err);
  }
  free_subscription(s, p);
  return ERROR_SUCCESS;
}

error_code im_subscription_update(im_subscription_model *s, uint64_t id) {
  im_subscription *p = find(s, id);
  if (!p) return ERROR_NOT_FOUND;
  if (p->state == IM_SUBSCRIPTION_REQUESTED && !p->request) {
    p->state = IM_SUBSCRIPTION_ACTIVE;
    QZ_INFO(DEBUG_IM, "Subscription to %llu completed", static_cast<unsigned long long>(id));
  }
  return ERROR_SUCCESS;
}

uint32_t im_subscription_state(im_subscription_model *s, uint64_t id) {
  const im_subscription *p = find(s, id);
  return p ? p->state : IM_SUBSCRIPTION_NONE;
}

bool im_subscription_is_super(im_subscription_model *s, uint64_t id) {
  const im_subscription *p = find(s, id);
  return p && p->super;
}

const im_subscription_data *im_subscription_data_get(im_subscription_model *s, uint64_t id) {
  const im_subscription *p = find(s, id);
  return p && p->state == IM_SUBSCRIPTION_ACTIVE ? &p->data : nullptr;
}

size_t im_subscription_model_size(im_subscription_model *s) { return s ? dlist_size(&s->subscriptions) : 0; }

error_code im_subscription_model_notify(im_subscription_model *s, uint32_t event) {
  if (event == IM_NOTIFY_DISCONNECTED) {
    for (auto *p = static_cast<im_subscription *>(dlist_head(&s->subscriptions)); p;
         p = static_cast<im_subscription *>(dlist_next_i(p)))
      if (p->state == IM_SUBSCRIPTION_REQUESTED || p->state == IM_SUBSCRIPTION_ACTIVE)
        p->state = pending_state(s, p->conversation_id);
    qzloop_timer_cancel(&s->retry_timer);
  } else if (event == IM_NOTIFY_END_OF_RESPONSES) {
    request_pending(s);
  }
  return ERROR_SUCCESS;
}
