#include "base/qzc/debug/debug.h"
#include "phone/common/imcrypt/im_crypt.h"
#include "phone/common/model/model.h"
#include "phone/common/ploop/ploop.h"
#include "phone/im/im_cloud_queue.h"
#include "phone/im/im_model.h"

// Stand-in until the messaging model is built: it holds the request queue,
// which follows the signalling connection, and starts the message counter.

namespace {

im_cloud_queue *queue;
int connected_slot = -1;

void connected(qzloop_message *message, void *) {
  if (queue) im_cloud_queue_notify(queue, message->word1 == 1 ? IM_NOTIFY_CONNECTED : IM_NOTIFY_DISCONNECTED);
}

}  // namespace

bool im_model_create() {
  if (!queue) queue = im_cloud_queue_create(16, 16);
  if (!queue) return false;
  if (connected_slot < 0 &&
      qzloop_message_listen(ploop_message_queue_get(), PMSG_EVSIP_CONNECTED, connected, nullptr, &connected_slot) !=
          ERROR_SUCCESS)
    return false;
  if (kv_store_async *settings = model_get_phone()->settings_store) {
    error_code err = im_crypt_counter_start(settings);
    if (err != ERROR_SUCCESS) QZ_WARN(DEBUG_IM, "Message counter not started: %p{error}", &err);
  }
  return true;
}

im_cloud_queue *im_cloud_queue_get() { return queue; }

bool im_search_cache_create() { return true; }

bool im_cloud_storage_init() { return true; }

// Stand-in key until the avatar store exists: the uid's bytes in hexadecimal,
// or the conversation id as it is.
void im_avatar_key_text(char *out, size_t size, const uint8_t *uid, const char *conversation_id) {
  static const char digits[] = "0123456789abcdef";
  size_t n = 0;
  if (uid) {
    for (size_t i = 0; i < 15 && n + 2 < size; i++) {
      out[n++] = digits[uid[i] >> 4];
      out[n++] = digits[uid[i] & 15];
    }
  } else if (conversation_id) {
    for (; conversation_id[n] && n + 1 < size; n++) out[n] = conversation_id[n];
  }
  if (size) out[n < size ? n : size - 1] = 0;
}
