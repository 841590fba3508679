// The core with a messaging driver: at every end of the service's
// responses it submits the requests that the plan file ($HOME/im_driver_plan)
// names, through the real request queue, and prints each answer.
//   send N   N texts in conversation 9 (the stand-in fixture's key and nonce)
//   burst N  N create-group requests
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "phone/common/controllerim/controller_im.h"
#include "phone/common/imcrypt/im_crypt.h"
#include "phone/im/im_cloud_queue.h"
#include "phone/im/im_model.h"
#include "phone/im/im_records.h"

extern "C" void __real__Z21im_cloud_queue_notifyP14im_cloud_queuej(im_cloud_queue *queue, uint32_t event);

namespace {

int sent_texts;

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
  const char *home = getenv("HOME");
  std::string plan_file = std::string(home ? home : ".") + "/im_driver_plan";
  FILE *f = fopen(plan_file.c_str(), "r");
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
  if (event != IM_NOTIFY_END_OF_RESPONSES) return;
  // Sends wait for the message counter's first reserved block.
  if (im_crypt_counter_ready()) run_plan(queue);
  else im_crypt_counter_on_ready([](void *q) { run_plan(static_cast<im_cloud_queue *>(q)); }, queue);
}
