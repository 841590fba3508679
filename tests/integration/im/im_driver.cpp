// The core with a messaging driver: at every end of the service's
// responses it submits the requests that the plan file ($HOME/im_driver_plan)
// names, through the real request queue, and prints each answer.
//   send N   N texts in conversation 9 (the stand-in fixture's key and nonce)
//   burst N  N create-group requests
//   take N   a reference on conversation N, once, as soon as the model exists
//            (so before any connection); its load and the subscription's
//            state at each event are printed
//   hold_actions 1  the stored actions' load completes only once the file
//            $HOME/im_driver_release exists, so that sends made meanwhile
//            wait for it
//   fail_submit N   the first N send-message actions cannot be queued, as
//            when their row cannot be written
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/qzloop/qzloop_timer.h"
#include "phone/common/controllerim/controller_im.h"
#include "phone/common/imcrypt/im_crypt.h"
#include "phone/im/im_action.h"
#include "phone/im/im_cloud_queue.h"
#include "phone/im/im_model.h"
#include "phone/im/im_records.h"
#include "phone/im/im_store.h"
#include "phone/im/im_subscription.h"

extern "C" void __real__Z21im_cloud_queue_notifyP14im_cloud_queuej(im_cloud_queue *queue, uint32_t event);
extern "C" error_code __real__Z15im_model_createP6qzloopP20qzloop_message_queuePP8im_model(qzloop *loop,
                                                                                            qzloop_message_queue *queue,
                                                                                            im_model **out);
extern "C" error_code __real__Z22im_action_cache_submitP15im_action_cacheP9im_action(im_action_cache *cache,
                                                                                   im_action *action);
extern "C" datastore_op_handle *__real__Z25datastore_im_load_actionsPvPFv10error_codeS_P5dlistE(
    void *user_data, qz::phone::datastore::im_store_list_fn completion);

namespace {

int sent_texts;
constexpr int TAKEN_LIMIT = 16;
uint64_t taken[TAKEN_LIMIT];
int taken_count;

std::string home_file(const char *name) {
  const char *home = getenv("HOME");
  return std::string(home ? home : ".") + "/" + name;
}

std::string plan_file() { return home_file("im_driver_plan"); }

// The number the plan gives a word, or 0.
long long plan_value(const char *word) {
  FILE *f = fopen(plan_file().c_str(), "r");
  if (!f) return 0;
  char what[16];
  long long value = 0, found = 0;
  while (fscanf(f, "%15s %lld", what, &value) == 2)
    if (strcmp(what, word) == 0) found = value;
  fclose(f);
  return found;
}

// The held load of the stored actions: its rows and whom they go to.
struct held_load {
  qzloop_timer timer;
  qz::phone::datastore::im_store_list_fn completion;
  void *user;
  error_code err;
  dlist rows;
};
qzloop *driver_loop;
held_load held;

void release_when_asked(qzloop_timer *, void *) {
  if (access(home_file("im_driver_release").c_str(), F_OK) != 0) {
    qzloop_timer_schedule_rel(&held.timer, qz_dur_from_ms(50), release_when_asked, nullptr);
    return;
  }
  fprintf(stderr, "im driver: actions load released\n");
  held.completion(held.err, held.user, &held.rows);
}

void hold_load(error_code err, void *user, dlist *rows) {
  held.err = err;
  held.user = user;
  while (void *row = dlist_pop_front(rows)) dlist_push_back_i(&held.rows, row);
  fprintf(stderr, "im driver: actions load held\n");
  release_when_asked(nullptr, nullptr);
}

void loaded(error_code err, void *user) {
  auto id = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(user));
  fprintf(stderr, "im driver: loaded %llu: %d, subscription %u\n", static_cast<unsigned long long>(id), err,
          im_subscription_state(im_subscription_model_get(), id));
}

// The references live as long as the process: the core's own teardown
// returns them.
void take_references(im_model *model) {
  FILE *f = fopen(plan_file().c_str(), "r");
  if (!f) return;
  char what[16];
  unsigned long long id = 0;
  while (fscanf(f, "%15s %llu", what, &id) == 2) {
    if (strcmp(what, "take") != 0 || taken_count == TAKEN_LIMIT) continue;
    im_ref_options options = {};
    options.callback = loaded;
    options.user = reinterpret_cast<void *>(static_cast<uintptr_t>(id));
    im_conversation_ref *ref = nullptr;
    error_code err = im_model_take_ref(model, id, &options, &ref);
    fprintf(stderr, "im driver: took %llu: %d\n", id, err);
    if (err == ERROR_SUCCESS) taken[taken_count++] = id;
  }
  fclose(f);
}

void print_subscriptions(uint32_t event) {
  for (int i = 0; i < taken_count; i++)
    fprintf(stderr, "im driver: event %u subscription %llu %u\n", event, static_cast<unsigned long long>(taken[i]),
            im_subscription_state(im_subscription_model_get(), taken[i]));
}

void answered(im_cloud_request *r) {
  fprintf(stderr, "im driver: answer %u kind %u response %u result %llu error %u\n", r->id, r->kind, r->response,
          static_cast<unsigned long long>(r->result), r->error_code);
  im_cloud_request_finish(r);
}

void submit(im_cloud_queue *q, uint32_t kind, controller_message_t *m) {
  im_cloud_request *r = im_cloud_request_create(IM_REQUEST_ID_UNSET, kind);
  if (!r || !m) {
    fprintf(stderr, "im driver: could not build a request\n");
    free(r);
    return;
  }
  r->message = m;
  r->callback = answered;
  error_code err = im_cloud_request_submit(q, r);
  fprintf(stderr, "im driver: submitted kind %u: %d\n", kind, err);
  if (err != ERROR_SUCCESS) im_cloud_request_free(r);
}

void run_plan(im_cloud_queue *q) {
  FILE *f = fopen(plan_file().c_str(), "r");
  if (!f) return;
  char what[16];
  int count = 0;
  while (fscanf(f, "%15s %d", what, &count) == 2) {
    for (int i = 0; i < count; i++) {
      if (strcmp(what, "burst") == 0) {
        submit(q, IM_REQUEST_KIND_NEW_CONVERSATION, controller_im_create_group());
      } else if (strcmp(what, "send") == 0) {
        im_conversation c = {};
        c.id = 9;
        const uint8_t key[16] = {0x2b, 0x7e, 0x15, 0x16, 0x28, 0xae, 0xd2, 0xa6,
                                 0xab, 0xf7, 0x15, 0x88, 0x09, 0xcf, 0x4f, 0x3c};
        memcpy(c.encryption_key, key, sizeof key);
        im_subscription_data s = {1234605616436508552ull, true, nullptr, nullptr, nullptr};
        std::string text = "text " + std::to_string(++sent_texts);
        im_message m = {};
        m.type = IM_MESSAGE_STRING;
        m.payload_string = text.data();
        submit(q, IM_REQUEST_KIND_GENERIC, controller_im_send_message(&c, &s, &m));
      }
    }
  }
  fclose(f);
}

}  // namespace

extern "C" void __wrap__Z21im_cloud_queue_notifyP14im_cloud_queuej(im_cloud_queue *queue, uint32_t event) {
  __real__Z21im_cloud_queue_notifyP14im_cloud_queuej(queue, event);
  fprintf(stderr, "im driver: event %u\n", event);
  print_subscriptions(event);
  if (event != IM_NOTIFY_END_OF_RESPONSES) return;
  // Sends wait for the message counter's first reserved block.
  if (im_crypt_counter_ready()) run_plan(queue);
  else im_crypt_counter_on_ready([](void *q) { run_plan(static_cast<im_cloud_queue *>(q)); }, queue);
}

extern "C" datastore_op_handle *__wrap__Z25datastore_im_load_actionsPvPFv10error_codeS_P5dlistE(
    void *user_data, qz::phone::datastore::im_store_list_fn completion) {
  if (!driver_loop || plan_value("hold_actions") == 0 ||
      qzloop_timer_create(driver_loop, "im_driver_hold", &held.timer) != ERROR_SUCCESS)
    return __real__Z25datastore_im_load_actionsPvPFv10error_codeS_P5dlistE(user_data, completion);
  held.completion = completion;
  dlist_init(&held.rows);
  return __real__Z25datastore_im_load_actionsPvPFv10error_codeS_P5dlistE(user_data, hold_load);
}

extern "C" error_code __wrap__Z15im_model_createP6qzloopP20qzloop_message_queuePP8im_model(qzloop *loop,
                                                                                            qzloop_message_queue *queue,
                                                                                            im_model **out) {
  driver_loop = loop;
  error_code err = __real__Z15im_model_createP6qzloopP20qzloop_message_queuePP8im_model(loop, queue, out);
  if (err == ERROR_SUCCESS) take_references(im_model_get());
  return err;
}

extern "C" error_code __wrap__Z22im_action_cache_submitP15im_action_cacheP9im_action(im_action_cache *cache,
                                                                                   im_action *action) {
  static long long failed;
  if (action && action->type == IM_ACTION_SEND_MESSAGE && failed < plan_value("fail_submit")) {
    failed++;
    fprintf(stderr, "im driver: submit of action %u refused\n", action->id);
    return ERROR_IO;
  }
  return __real__Z22im_action_cache_submitP15im_action_cacheP9im_action(cache, action);
}
